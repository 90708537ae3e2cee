// EXIF payloads made by hand for the orientation tests and the JPEG fixtures.
// Header-only: the native tests and make_thumb_fixtures both include it.
#ifndef BRIMSEL_TEST_EXIF_BLOB_H
#define BRIMSEL_TEST_EXIF_BLOB_H

#include <stdint.h>

#include <vector>

namespace exif_blob {

struct Entry {
  uint16_t tag;
  uint16_t type;   // 3 SHORT, 4 LONG, ...
  uint32_t count;
  uint32_t value;  // a SHORT sits in the first two bytes of the field
};

class Writer {
 public:
  explicit Writer(bool big_endian) : big_(big_endian) {}
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) {
    if (big_) {
      u8(v >> 8);
      u8(v & 0xFF);
    } else {
      u8(v & 0xFF);
      u8(v >> 8);
    }
  }
  void u32(uint32_t v) {
    if (big_) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  }
  std::vector<uint8_t> bytes;

 private:
  bool big_;
};

// "Exif\0\0" (with prefix), a TIFF header in the byte order asked for whose
// IFD0 sits at ifd_offset (8 puts it right after the header; larger values
// leave zero padding), then IFD0 with the entries and a zero next-IFD link.
inline std::vector<uint8_t> make(bool big_endian, const std::vector<Entry>& entries, bool prefix = true,
                                 uint32_t ifd_offset = 8) {
  Writer w(big_endian);
  if (prefix) {
    for (char c : {'E', 'x', 'i', 'f', '\0', '\0'}) w.u8(static_cast<uint8_t>(c));
  }
  const size_t base = w.bytes.size();
  w.u8(big_endian ? 'M' : 'I');
  w.u8(big_endian ? 'M' : 'I');
  w.u16(42);
  w.u32(ifd_offset);
  while (w.bytes.size() - base < ifd_offset && ifd_offset <= 4096) w.u8(0);
  w.u16(static_cast<uint16_t>(entries.size()));
  for (const Entry& e : entries) {
    w.u16(e.tag);
    w.u16(e.type);
    w.u32(e.count);
    if (e.type == 3 && e.count == 1) {
      w.u16(static_cast<uint16_t>(e.value));
      w.u16(0);
    } else {
      w.u32(e.value);
    }
  }
  w.u32(0);
  return w.bytes;
}

// The usual camera payload: a few tags around Orientation (0x0112).
inline std::vector<uint8_t> with_orientation(bool big_endian, uint16_t orientation, bool prefix = true) {
  return make(big_endian,
              {{0x010F, 2, 4, 0}, {0x0110, 2, 4, 0}, {0x0112, 3, 1, orientation}, {0x011A, 5, 1, 0}},
              prefix);
}

}  // namespace exif_blob

#endif
