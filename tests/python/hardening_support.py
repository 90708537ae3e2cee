"""Fixtures for the hardening suites: PNG files built byte by byte, JPEG files from cjpeg.

PNG files are assembled here from chunks with correct CRCs, so a test can
state any header it likes (zero or huge dimensions, bad depths) and still get
past libpng's checksum test. JPEG files come from Debian's cjpeg (installed by
scripts/setup.sh) fed with a PGM/PPM written here; their SOF marker can then
be rewritten to claim other dimensions.
"""
import os
import struct
import subprocess
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def as_bytes(text):
    """Bytes as they are; a str of Python 3 by its Latin-1 code points."""
    return text if isinstance(text, bytes) else text.encode("latin-1")


def png_chunk(kind, payload):
    kind, payload = as_bytes(kind), as_bytes(payload)
    crc = zlib.crc32(kind + payload) & 0xffffffff
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", crc)


def png_ihdr(width, height, bit_depth, color_type, interlace=0):
    return png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth,
                                         color_type, 0, 0, interlace))


def pattern_bytes(n, seed=1):
    """n deterministic bytes (a small LCG), the same on every machine (str in 2.7)."""
    out = bytearray(n)
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out[i] = (x >> 16) & 0xff
    return bytes(out)


def png_bytes(width, height, bit_depth=8, color_type=2, pixels=None, before=(), after=(),
              plte=None, idat=None):
    """A complete PNG file. pixels: raw scanline bytes without filter bytes
    (made from pattern_bytes when None); before/after: (kind, payload) chunks
    placed before and after IDAT; idat: the IDAT payload itself, overriding."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    rowbytes = (width * channels * bit_depth + 7) // 8
    if idat is None:
        pixels = pattern_bytes(rowbytes * height) if pixels is None else as_bytes(pixels)
        raw = b"".join(b"\0" + pixels[y * rowbytes:(y + 1) * rowbytes] for y in range(height))
        idat = zlib.compress(raw)
    out = [PNG_SIGNATURE, png_ihdr(width, height, bit_depth, color_type)]
    if plte is not None:
        out.append(png_chunk(b"PLTE", plte))
    out += [png_chunk(k, p) for k, p in before]
    out.append(png_chunk(b"IDAT", idat))
    out += [png_chunk(k, p) for k, p in after]
    out.append(png_chunk(b"IEND", b""))
    return b"".join(out)


def png_interlaced_iccp(width, height, iccp):
    """An interlaced 8-bit RGB PNG with an iCCP chunk: every Adam7 pass as
    rows of filter type 0, pixels from pattern_bytes."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
              (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        w = (width - x0 + dx - 1) // dx if width > x0 else 0
        rows = (height - y0 + dy - 1) // dy if height > y0 else 0
        if w and rows:
            raw += b"".join(b"\0" + pattern_bytes(w * 3, seed=y + x0) for y in range(rows))
    return b"".join([PNG_SIGNATURE, png_ihdr(width, height, 8, 2, interlace=1),
                     png_chunk(b"iCCP", iccp), png_chunk(b"IDAT", zlib.compress(raw)),
                     png_chunk(b"IEND", b"")])


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(as_bytes(data))
    return path


def jpeg_bytes(tmp, width, height, grey=False, extra_args=()):
    """A JPEG made by cjpeg from a deterministic PGM (grey) or PPM."""
    components = 1 if grey else 3
    header = ("P%d\n%d %d\n255\n" % (5 if grey else 6, width, height)).encode("ascii")
    src = write_file(os.path.join(tmp, "src.p%cm" % ("g" if grey else "p")),
                     header + pattern_bytes(width * height * components, seed=width + height))
    out = os.path.join(tmp, "made.jpg")
    subprocess.check_call(["cjpeg", "-quality", "85"] + list(extra_args) + ["-outfile", out, src])
    with open(out, "rb") as f:
        return f.read()


def jpeg_sof_offset(data):
    """Offset of the first SOFn marker (FF C0..C2): its precision byte is at +4."""
    i = 2
    while i + 4 <= len(data):
        if data[i:i + 1] != b"\xff":
            raise ValueError("marker expected at %d" % i)
        marker = bytearray(data[i + 1:i + 2])[0]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xc0, 0xc1, 0xc2):
            return i
        i += 2 + length
    raise ValueError("no SOF marker")


def jpeg_sos(data):
    """(start, end) of the first SOS marker segment: the header ends there."""
    i = 2
    while i + 4 <= len(data):
        marker = bytearray(data[i + 1:i + 2])[0]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker == 0xda:
            return i, i + 2 + length
        i += 2 + length
    raise ValueError("no SOS marker")


def jpeg_with_size(data, width, height):
    """The same JPEG with its SOF claiming width x height."""
    sof = jpeg_sof_offset(data)
    return data[:sof + 5] + struct.pack(">HH", height, width) + data[sof + 9:]


def flip_bit(data, bit):
    i = bit // 8
    return data[:i] + bytes(bytearray([bytearray(data[i:i + 1])[0] ^ (1 << (bit % 8))])) + data[i + 1:]
