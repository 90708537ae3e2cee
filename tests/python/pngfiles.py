"""PNG files read at the byte level, as the tests' own oracle: chunks, the
header, the text a decoder must report, and fixture files made by make_png.

Chunk types, keywords and texts are bytes here (str in Python 2.7)."""
import struct
import zlib

import support
# One chunk writer for every suite: a chunk with its CRC, and IHDR.
from hardening_support import PNG_SIGNATURE as SIGNATURE
from hardening_support import png_chunk as chunk
from hardening_support import png_ihdr as ihdr


def chunks(path):
    """[(type, data)] after the signature, stopping at a chunk cut short."""
    with open(path, "rb") as f:
        raw = f.read()
    out = []
    at = 8
    while at + 12 <= len(raw):
        length, = struct.unpack(">I", raw[at:at + 4])
        kind = raw[at + 4:at + 8]
        if at + 12 + length > len(raw):
            break
        out.append((kind, raw[at + 8:at + 8 + length]))
        at += 12 + length
    return out


def header(path):
    """(width, height, bit_depth, color_type, has_trns) as the file stores them."""
    found = chunks(path)
    width, height, depth, color_type = struct.unpack(">IIBB", found[0][1][:10])
    trns = False
    for kind, _ in found:
        if kind == b"IDAT":
            break
        if kind == b"tRNS":
            trns = True
    return width, height, depth, color_type, trns


def delivered(path):
    """What the loader must report: color_type, channels, bit_depth, mode, data_size.

    Palette becomes RGB, low-depth grey 8 bits, and a tRNS chunk an alpha
    channel; everything else comes as stored."""
    width, height, depth, color_type, trns = header(path)
    trns = trns and color_type in (0, 2, 3)
    if color_type == 3:
        color_type, depth = 2, 8
    if color_type == 0 and depth < 8:
        depth = 8
    if trns:
        color_type += 4
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[color_type]
    mode = {(0, 1, 8): "L", (2, 3, 8): "RGB", (6, 4, 8): "RGBA"}.get(
        (color_type, channels, depth), "?")
    return color_type, channels, depth, mode, width * height * channels * depth // 8


def text_chunks(path):
    """[(kind, keyword, text)] of the tEXt, zTXt and iTXt chunks in file order, as bytes."""
    out = []
    for kind, data in chunks(path):
        if kind == b"tEXt":
            key, text = data.split(b"\0", 1)
        elif kind == b"zTXt":
            key, rest = data.split(b"\0", 1)
            text = zlib.decompress(rest[1:])
        elif kind == b"iTXt":
            key, rest = data.split(b"\0", 1)
            compressed = rest[0:1] == b"\x01"
            _language, _translated, text = rest[2:].split(b"\0", 2)
            if compressed:
                text = zlib.decompress(text)
        else:
            continue
        out.append((kind, key, text))
    return out


def texts(path):
    """[(keyword, text)] of the text chunks in file order, as the file stores them (bytes)."""
    return [(key, text) for _kind, key, text in text_chunks(path)]


def as_info_text(kind, raw):
    """A keyword or text as load_png reports it: the bytes themselves in
    Python 2.7; in Python 3 a str decoded as Latin-1 (keywords, tEXt, zTXt)
    or, for an iTXt text, as UTF-8 keeping undecodable bytes as surrogates."""
    if str is bytes:
        return raw
    if kind == b"iTXt":
        return raw.decode("utf-8", "surrogateescape")
    return raw.decode("latin-1")


def info_of(path):
    """The "info" dict a loader must give: of two equal keywords the later wins."""
    return dict((as_info_text(b"tEXt", key), as_info_text(kind, text))
                for kind, key, text in text_chunks(path))


def make(path, color_type, bit_depth, *options):
    """A fixture from the make_png tool (see tests/tools/make_png.cpp)."""
    support.run_tool("make_png", path, color_type, bit_depth, *options)
    return path
