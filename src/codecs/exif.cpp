// EXIF Orientation reader: every read is checked against the payload's end.
#include "codecs/exif.h"

#include <stdint.h>
#include <string.h>

namespace {

const uint16_t kOrientationTag = 0x0112;
const uint16_t kTypeShort = 3;
const size_t kEntrySize = 12;

struct Tiff {
  const unsigned char* data;  // the TIFF header; offsets count from here
  size_t size;
  bool big_endian;

  bool u16(size_t at, uint16_t* v) const {
    if (at > size || size - at < 2) return false;
    const unsigned char* p = data + at;
    *v = big_endian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
    return true;
  }
  bool u32(size_t at, uint32_t* v) const {
    if (at > size || size - at < 4) return false;
    const unsigned char* p = data + at;
    *v = big_endian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                    : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    return true;
  }
};

}  // namespace

int exif_orientation(const unsigned char* data, size_t size, bool has_exif_prefix) {
  if (data == NULL) return 1;
  if (has_exif_prefix) {
    if (size < 6 || memcmp(data, "Exif\0\0", 6) != 0) return 1;
    data += 6;
    size -= 6;
  }
  if (size < 8) return 1;
  Tiff t = {data, size, false};
  if (memcmp(data, "II", 2) == 0) {
    t.big_endian = false;
  } else if (memcmp(data, "MM", 2) == 0) {
    t.big_endian = true;
  } else {
    return 1;
  }
  uint16_t magic = 0;
  uint32_t ifd = 0;
  uint16_t count = 0;
  if (!t.u16(2, &magic) || magic != 42 || !t.u32(4, &ifd) || !t.u16(ifd, &count)) return 1;
  // The entries follow the count; a directory cut short still yields the
  // entries that are whole.
  size_t first = static_cast<size_t>(ifd) + 2;
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = first + static_cast<size_t>(i) * kEntrySize;
    uint16_t tag = 0, type = 0, value = 0;
    uint32_t n = 0;
    if (!t.u16(at, &tag) || !t.u16(at + 2, &type) || !t.u32(at + 4, &n)) return 1;
    if (tag != kOrientationTag) continue;
    // One SHORT sits in the first two bytes of the entry's value field.
    if (type != kTypeShort || n != 1 || !t.u16(at + 8, &value)) return 1;
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}
