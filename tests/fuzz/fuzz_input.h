// Reading a fuzz input as a stream of parameter bytes followed by payload bytes.
//
// Input layouts of the targets (every field one byte unless stated):
//   jpeg_decode:   target width (signed), target height (signed), JPEG file.
//   png_decode:    the PNG file itself.
//   gif_decode, bmp_decode: the GIF or BMP file itself.
//   png_roundtrip: width-1, height-1, mode (L, RGB, RGBA by value mod 3),
//                  chunk count (mod 5); per chunk a key length and a text
//                  length, whose bytes follow; then pixel bytes (repeated to
//                  fill the image).
//   resize:        mode, input width, input height, output width, output
//                  height (each taken as 1 + value), filter (mod 4); then
//                  pixel bytes (repeated to fill the image).
//   icc_exif:      flags (layout = COLOR_GREY + flags mod 6; bit 6: optimised
//                  transform; bit 7: gamma mode), then pieces, each a
//                  16-bit big-endian length and its bytes. Every piece goes
//                  to the EXIF reader; all go to the ICC assembly, whose
//                  profile (or else the first piece) gets a transform. In
//                  gamma mode the first piece holds the gamma (32 bits) and
//                  eight cHRM bytes (value / 255).
//   heif_decode:   the wanted box's side (0: full size; else the box that
//                  may pick an embedded thumbnail), then the HEIF/AVIF file.
//   jxl_decode:    one byte (the same layout as heif_decode), then the JPEG
//                  XL file.
//   webp_decode,
//   tiff_decode:   wanted width, wanted height (0 x 0: the full size), then
//                  the file, decoded from memory, a stream and a regular
//                  file. The seeds end in one byte more (0xFF) past the file.
//   jpeg_fast:     thread count (1 + value mod 8), least parts (1 + value
//                  mod 16), then the JPEG file.
// Reading past the end yields zeros, so every input is usable.
//
// Every target also makes the cores' allocations fail when the input's last
// byte is below 16: that many core allocations succeed, the later ones fail
// (core_alloc_fail_after). Valid JPEG, PNG and GIF files end in 0xD9, 0x82
// and 0x3B, so the seeds decode normally and mutations reach the failure
// paths (the BMP seeds end in a pixel of their own choosing).
#ifndef BRIMSEL_FUZZ_INPUT_H
#define BRIMSEL_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size), pos_(0) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // Up to n bytes from the current position (fewer at the end).
  const uint8_t* take(size_t n, size_t* got) {
    size_t left = size_ - pos_;
    *got = n < left ? n : left;
    const uint8_t* p = data_ + pos_;
    pos_ += *got;
    return p;
  }

  const uint8_t* rest(size_t* got) { return take(size_ - pos_, got); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
};

// The allocation-failure switch an input asks for, or -1 for none.
inline long fail_after_from(const uint8_t* data, size_t size) {
  return size > 0 && data[size - 1] < 16 ? static_cast<long>(data[size - 1]) : -1;
}

// Fills dst with the source bytes repeated (zeros when there are none).
inline void fill_repeated(uint8_t* dst, size_t n, const uint8_t* src, size_t src_size) {
  for (size_t i = 0; i < n; ++i) dst[i] = src_size ? static_cast<uint8_t>(src[i % src_size] + i / src_size) : 0;
}

#endif
