"""PNG files read at the byte level, as the tests' own oracle: chunks, the
header, the text a decoder must report, and fixture files made by make_png."""
import struct
import zlib

import support

SIGNATURE = "\x89PNG\r\n\x1a\n"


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


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))


def ihdr(width, height, bit_depth, color_type, interlace=0):
    return chunk("IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0,
                                     interlace))


def header(path):
    """(width, height, bit_depth, color_type, has_trns) as the file stores them."""
    found = chunks(path)
    width, height, depth, color_type = struct.unpack(">IIBB", found[0][1][:10])
    trns = False
    for kind, _ in found:
        if kind == "IDAT":
            break
        if kind == "tRNS":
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


def texts(path):
    """[(keyword, text)] of the tEXt, zTXt and iTXt chunks in file order."""
    out = []
    for kind, data in chunks(path):
        if kind == "tEXt":
            key, text = data.split("\0", 1)
        elif kind == "zTXt":
            key, rest = data.split("\0", 1)
            text = zlib.decompress(rest[1:])
        elif kind == "iTXt":
            key, rest = data.split("\0", 1)
            compressed = rest[0] == "\x01"
            _language, _translated, text = rest[2:].split("\0", 2)
            if compressed:
                text = zlib.decompress(text)
        else:
            continue
        out.append((key, text))
    return out


def info_of(path):
    """The "info" dict a loader must give: of two equal keywords the later wins."""
    return dict(texts(path))


def make(path, color_type, bit_depth, *options):
    """A fixture from the make_png tool (see tests/tools/make_png.cpp)."""
    support.run_tool("make_png", path, color_type, bit_depth, *options)
    return path
