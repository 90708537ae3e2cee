// EXIF Orientation reader: every orientation in both byte orders, and the
// broken payloads that must read as 1 without a read outside the payload.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codecs/exif.h"
#include "exif_blob.h"

namespace {

// Copies the payload into a block of its exact length, so that an address
// sanitizer sees any read past the end.
int orientation_of(const std::vector<uint8_t>& payload, bool prefix) {
  unsigned char* exact = static_cast<unsigned char*>(malloc(payload.size() ? payload.size() : 1));
  if (!payload.empty()) memcpy(exact, payload.data(), payload.size());
  int o = exif_orientation(exact, payload.size(), prefix);
  free(exact);
  return o;
}

TEST(ExifOrientation, EveryValueInBothByteOrdersWithAndWithoutThePrefix) {
  for (int big = 0; big < 2; ++big) {
    for (int prefix = 0; prefix < 2; ++prefix) {
      for (uint16_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE(std::string(big ? "MM" : "II") + (prefix ? " with Exif prefix" : " bare") +
                     " orientation " + std::to_string(o));
        EXPECT_EQ(o, orientation_of(exif_blob::with_orientation(big != 0, o, prefix != 0), prefix != 0));
      }
    }
  }
}

TEST(ExifOrientation, BrokenPayloadsReadAsOne) {
  using exif_blob::Entry;
  using exif_blob::make;
  std::vector<uint8_t> good_le = exif_blob::with_orientation(false, 6);
  std::vector<uint8_t> good_be = exif_blob::with_orientation(true, 6);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool prefix;
  };
  std::vector<Case> cases = {
      {"empty", {}, true},
      {"prefix only", {'E', 'x', 'i', 'f', 0, 0}, true},
      {"no Exif prefix where one is expected", exif_blob::with_orientation(false, 6, false), true},
      {"prefix where the TIFF header is expected", good_le, false},
      {"byte order mark neither II nor MM", {}, true},
      {"wrong TIFF magic", {}, true},
      {"IFD offset past the end", make(false, {{0x0112, 3, 1, 6}}, true, 0xFFFFFFF0u), true},
      {"IFD offset just past the end", {}, true},
      {"directory cut inside the orientation entry", {}, true},
      {"directory count larger than the entries present", {}, true},
      {"orientation 0", make(false, {{0x0112, 3, 1, 0}}), true},
      {"orientation 9", make(true, {{0x0112, 3, 1, 9}}), true},
      {"orientation 0xFFFF", make(true, {{0x0112, 3, 1, 0xFFFF}}), true},
      {"orientation as LONG", make(false, {{0x0112, 4, 1, 6}}), true},
      {"orientation with count 2", make(true, {{0x0112, 3, 2, 6}}), true},
      {"no orientation tag", make(false, {{0x010F, 2, 4, 0}, {0x0131, 2, 4, 0}}), true},
      {"no entries", make(false, {}), true},
  };
  cases[4].payload = good_le;
  cases[4].payload[6] = 'X';
  cases[5].payload = good_be;
  cases[5].payload[9] = 43;
  // The IFD offset is the payload's TIFF length: the count's first byte is out.
  cases[7].payload = good_le;
  uint32_t tiff_len = static_cast<uint32_t>(good_le.size() - 6);
  memcpy(&cases[7].payload[10], &tiff_len, 4);  // little-endian host and file
  // 6 (prefix) + 8 (header) + 2 (count) + 2 entries, then half of the third.
  cases[8].payload.assign(good_le.begin(), good_le.begin() + 6 + 8 + 2 + 24 + 6);
  cases[9].payload = good_be;
  cases[9].payload[6 + 8] = 0;
  cases[9].payload[6 + 9] = 200;  // 200 entries claimed, four present
  cases[9].payload[6 + 8 + 2 + 24 + 1] = 0x13;  // the orientation entry's tag -> 0x0113
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(1, orientation_of(c.payload, c.prefix));
  }
  // Every cut of a good payload reads 1 or the right value, never anything else.
  for (size_t n = 0; n <= good_be.size(); ++n) {
    std::vector<uint8_t> cut(good_be.begin(), good_be.begin() + n);
    int o = orientation_of(cut, true);
    SCOPED_TRACE(n);
    EXPECT_TRUE(o == 1 || (o == 6 && n >= 6 + 8 + 2 + 24 + 10));
  }
  EXPECT_EQ(1, exif_orientation(NULL, 100, true));
}

TEST(ExifOrientation, DirectoryAfterPaddingAndTagsAfterOrientationAreFound) {
  // IFD0 placed away from the header, as writers that put the thumbnail
  // first do; the orientation entry comes last.
  std::vector<uint8_t> p = exif_blob::make(true, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, 8}}, true, 300);
  EXPECT_EQ(8, orientation_of(p, true));
}

}  // namespace
