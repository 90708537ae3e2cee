"""The edges of the thumbnail road as Python sees them: a progressive JPEG out
of proportion to its size is ValueError("image too large"), a text bomb fails
load_png as a damaged file and costs the thumbnail nothing, a profile whose
pipeline lists one element thousands of times counts as no profile."""
from __future__ import print_function

import struct
import unittest
import zlib

import _brimsel_imagelib as lib

import hardening_support as h
import support


def mpet_profile(listings):
    """A version 4 RGB display profile whose D2B0..D2B2 tags are one
    multiProcessElements chain listing a 3 x 3 matrix `listings` times."""
    elem = b"matf" + b"\0" * 4 + struct.pack(">HH", 3, 3) + b"".join(
        struct.pack(">f", v) for v in [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0])
    mpet = (b"mpet" + b"\0" * 4 + struct.pack(">HHI", 3, 3, listings) +
            b"".join(struct.pack(">II", 16 + 8 * listings, len(elem)) for _ in range(listings)) + elem)
    wtpt = b"XYZ " + b"\0" * 4 + struct.pack(">iii", 63190, 65536, 54061)
    table_end = 128 + 4 + 4 * 12
    wtpt_at = table_end + (len(mpet) + 3) // 4 * 4
    table = b"".join(sig + struct.pack(">II", table_end, len(mpet)) for sig in (b"D2B0", b"D2B1", b"D2B2"))
    table += b"wtpt" + struct.pack(">II", wtpt_at, len(wtpt))
    body = struct.pack(">I", 4) + table + mpet + b"\0" * (wtpt_at - table_end - len(mpet)) + wtpt
    header = bytearray(128)
    header[0:4] = struct.pack(">I", 128 + len(body))
    header[8:12] = b"\x04\x30\0\0"
    header[12:24] = b"mntrRGB XYZ "
    header[36:40] = b"acsp"
    header[68:80] = struct.pack(">iii", 63190, 65536, 54061)
    return bytes(header) + body


def thumb(path, box=(32, 32)):
    d = {}
    lib.thumbnail(d, path, box[0], box[1])
    try:
        return d["mode"], d["width"], d["height"], bytes(d["data"][:])
    finally:
        lib.free_image(d)


class ThumbnailEdgesTest(unittest.TestCase):

    def test_a_progressive_claim_out_of_proportion_is_too_large(self):
        with support.TempDir() as tmp:
            small = tmp.join("p.jpg")
            support.run_tool("make_jpeg", small, 64, 64, 3, 90, 3, 1)  # flat, progressive
            with open(small, "rb") as f:
                data = bytearray(f.read())
            at = data.find(b"\xff\xc2")
            self.assertGreater(at, 0)
            data[at + 5:at + 9] = struct.pack(">HH", 20000, 20000)
            claim = tmp.join("claim.jpg")
            h.write_file(claim, bytes(data))
            with self.assertRaises(ValueError) as cm:
                thumb(claim)
            self.assertEqual("image too large", str(cm.exception))
            self.assertEqual("RGB", thumb(small)[0])

    def test_a_text_bomb_fails_load_png_and_costs_the_thumbnail_nothing(self):
        z = zlib.compress(b"x" * 7900000, 9)
        bomb = h.png_bytes(8, 8, before=[(b"zTXt", b"Comment\0\0" + z)] * 9)
        fine = h.png_bytes(8, 8, before=[(b"zTXt", b"Comment\0\0" + z)] * 2)
        with support.TempDir() as tmp:
            path = tmp.join("bomb.png")
            h.write_file(path, bomb)
            d = {}
            with self.assertRaises(RuntimeError) as cm:
                lib.load_png(d, path)
            self.assertEqual("setjmp failed in load_png", str(cm.exception))
            self.assertEqual({}, d)
            self.assertEqual(("RGB", 8, 8), thumb(path)[:3])
            ok = tmp.join("fine.png")
            h.write_file(ok, fine)
            lib.load_png(d, ok)
            try:
                self.assertEqual(7900000, len(d["info"]["Comment"]))
            finally:
                lib.free_image(d)

    def test_a_profile_of_too_many_elements_counts_as_none(self):
        with support.TempDir() as tmp:
            results = []
            for listings in [0, 2, 2000]:
                before = [(b"iCCP", b"x\0\0" + zlib.compress(mpet_profile(listings)))] if listings else []
                path = tmp.join("chain-%d.png" % listings)
                h.write_file(path, h.png_bytes(40, 30, before=before))
                results.append(thumb(path, (20, 20)))
            # Two listings convert (the profile is used); 2000 count as no profile.
            self.assertNotEqual(results[0], results[1])
            self.assertEqual(results[0], results[2])


if __name__ == "__main__":
    unittest.main()
