// png_load_stream reads a PNG from the stream's current position, which need not be its start.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codecs/png_loader.h"
#include "codecs/png_writer.h"

namespace {

std::vector<unsigned char> read_all(const std::string& path) {
  std::vector<unsigned char> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// A small RGB PNG behind a prefix of unrelated bytes, both in a file and in
// memory. Before the fix, the chunk-length check read the chunk headers at
// offsets counted from the start of the stream, found the prefix there and
// refused the valid file.
TEST(PngStreamOffset, LoadsFromTheCurrentPosition) {
  char dir[] = "/tmp/brimsel-offset-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string png_path = std::string(dir) + "/a.png";
  const unsigned char pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PngSaveText text = {"Title", "offset", 6};
  ASSERT_EQ(PNG_SAVE_OK, png_save_file(png_path.c_str(), pixels, 2, 2, 2, 6, &text, 1));
  std::vector<unsigned char> bytes(13, 'P');
  std::vector<unsigned char> png = read_all(png_path);
  bytes.insert(bytes.end(), png.begin(), png.end());
  std::string prefixed_path = std::string(dir) + "/prefixed.bin";
  FILE* out = fopen(prefixed_path.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), out));
  fclose(out);

  for (int in_memory = 0; in_memory < 2; ++in_memory) {
    SCOPED_TRACE(in_memory ? "fmemopen" : "file");
    FILE* f = in_memory ? fmemopen(bytes.data(), bytes.size(), "rb") : fopen(prefixed_path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, fseek(f, 13, SEEK_SET));
    PngImage img;
    ASSERT_EQ(PNG_LOAD_OK, png_load_stream(f, &img));
    fclose(f);
    EXPECT_EQ(2u, img.width);
    EXPECT_EQ(2u, img.height);
    ASSERT_EQ(12u, img.data_size);
    EXPECT_EQ(0, memcmp(pixels, img.data, 12));
    ASSERT_EQ(1u, img.text_count);
    EXPECT_STREQ("offset", img.texts[0].text);
    free(img.data);
    free(img.texts);
  }

  // The check itself still holds behind a prefix: a chunk claiming more
  // than the rest of the file is refused. The size comes from fstat, so the
  // check needs a file (a memory stream is left to libpng).
  std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + 13 + 33 + 8);
  memcpy(&cut[13 + 33], "\x00\x10\x00\x00tEXt", 8);
  std::string cut_path = std::string(dir) + "/cut.bin";
  out = fopen(cut_path.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(cut.size(), fwrite(cut.data(), 1, cut.size(), out));
  fclose(out);
  FILE* f = fopen(cut_path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, fseek(f, 13, SEEK_SET));
  PngImage img;
  EXPECT_EQ(PNG_LOAD_LIBPNG_ERROR, png_load_stream(f, &img));
  fclose(f);
  unlink(cut_path.c_str());

  unlink(png_path.c_str());
  unlink(prefixed_path.c_str());
  rmdir(dir);
}

}  // namespace
