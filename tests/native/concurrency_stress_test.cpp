// The cores on many threads at once give what one thread gives; scripts/hardening.sh races runs this under helgrind and drd.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "exif_blob.h"
#include "icc_profiles.h"
#include "raster/imaging.h"
#include "jpeg_fixture.h"
#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"
#include "raster/resize.h"
#include "road/thumbnail.h"

namespace {

// FNV-1a over everything a job produced, so runs compare cheaply.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  void add_int(long v) { add(&v, sizeof v); }
};

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/brimsel-stress-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
};

// One job: load a JPEG (scaled or not), resize it, save it as PNG with a text
// chunk into the job's own file, load that back; every result goes into the
// digest. Each step's status is part of it too.
uint64_t run_job(const std::vector<std::string>& jpegs, const std::string& dir, int job) {
  Digest d;
  // The thumbnail road first: rows into the ring, orientation, a profile.
  ThumbnailImage thumb;
  int codec = 0;
  ThumbnailStatus ts = thumbnail_file(jpegs[job % jpegs.size()].c_str(),
                                      20 + static_cast<uint32_t>(job % 7), 17, &thumb, &codec);
  d.add_int(ts);
  if (ts == THUMBNAIL_OK) {
    d.add(thumb.data, thumb.data_size);
    d.add_int(thumb.width);
    d.add_int(thumb.height);
    free(thumb.data);
  }
  JpegImage jpeg;
  int target = job % 2 ? 16 : 0;
  JpegLoadStatus js = jpeg_load_file(jpegs[job % jpegs.size()].c_str(), target, target, &jpeg);
  d.add_int(js);
  if (js != JPEG_LOAD_OK) return d.h;
  d.add(jpeg.data, jpeg.data_size);
  const char* mode = jpeg.components == 1 ? "L" : "RGB";
  int bpp = jpeg.components;
  uint32_t ow = jpeg.width / 2 + static_cast<uint32_t>(job % 5) + 1;
  uint32_t oh = jpeg.height / 3 + 1;
  ResizeResult resized;
  bool ok = resize_pixels(mode, jpeg.data, jpeg.width, jpeg.height, ow, oh,
                          static_cast<uint32_t>(job % 4), &resized);
  d.add_int(ok);
  if (ok) {
    d.add(resized.data, static_cast<size_t>(resized.data_size));
    std::string path = dir + "/job" + std::to_string(job) + ".png";
    std::string text = "job " + std::to_string(job);
    PngSaveText chunk = {"Comment", text.c_str(), text.size()};
    PngSaveStatus ss = png_save_file(path.c_str(), resized.data, ow, oh, bpp == 1 ? 0 : 2,
                                     static_cast<size_t>(ow) * bpp, &chunk, 1);
    d.add_int(ss);
    PngImage png;
    PngLoadStatus ls = png_load_file(path.c_str(), &png);
    d.add_int(ls);
    if (ls == PNG_LOAD_OK) {
      d.add(png.data, png.data_size);
      for (size_t i = 0; i < png.text_count; ++i) {
        d.add(png.texts[i].key, strlen(png.texts[i].key));
        d.add(png.texts[i].text, strlen(png.texts[i].text));
      }
      free(png.data);
      free(png.texts);
    }
    free(resized.data);
  }
  free(jpeg.data);
  return d.h;
}

TEST(ConcurrencyStress, CoresOnManyThreadsMatchOneThread) {
  Scratch scratch;
  std::vector<std::string> jpegs;
  const JpegFixtureRecipe recipes[] = {{160, 120, 3}, {97, 61, 1}, {200, 64, 3, 80, JPEG_PATTERN_NOISE, true}};
  for (size_t i = 0; i < sizeof recipes / sizeof recipes[0]; ++i) {
    jpegs.push_back(scratch.dir + "/in" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(write_jpeg_fixture(jpegs.back(), recipes[i]));
  }
  // One more, stored turned (EXIF 6) with an Adobe RGB profile in APP2.
  {
    std::vector<unsigned char> file = encode_jpeg_fixture(recipes[0]);
    std::vector<unsigned char> exif = exif_blob::with_orientation(false, 6);
    std::vector<unsigned char> icc = icc_profiles::adobe_rgb();
    std::vector<unsigned char> segments;
    auto segment = [&](unsigned char marker, const std::vector<unsigned char>& head,
                       const std::vector<unsigned char>& body) {
      size_t length = head.size() + body.size() + 2;
      segments.insert(segments.end(), {0xFF, marker, static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(length)});
      segments.insert(segments.end(), head.begin(), head.end());
      segments.insert(segments.end(), body.begin(), body.end());
    };
    segment(0xE1, {}, exif);
    segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1}, icc);
    file.insert(file.begin() + 2, segments.begin(), segments.end());
    jpegs.push_back(scratch.dir + "/tagged.jpg");
    FILE* f = fopen(jpegs.back().c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(file.size(), fwrite(file.data(), 1, file.size(), f));
    ASSERT_EQ(0, fclose(f));
    ThumbnailImage t;
    int codec = 0;
    ASSERT_EQ(THUMBNAIL_OK, thumbnail_file(jpegs.back().c_str(), 20, 17, &t, &codec));
    EXPECT_EQ(13u, t.width);  // 120 x 160 once upright
    EXPECT_EQ(17u, t.height);
    free(t.data);
  }
  const int kJobs = 60;
  const int kThreads = 6;

  // The JPEG loader prints its progress lines; keep them out of the log.
  fflush(stdout);
  int saved = dup(1);
  FILE* devnull = fopen("/dev/null", "w");
  ASSERT_NE(nullptr, devnull);
  dup2(fileno(devnull), 1);

  std::vector<uint64_t> alone(kJobs), together(kJobs);
  for (int j = 0; j < kJobs; ++j) alone[j] = run_job(jpegs, scratch.dir, j);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = t; j < kJobs; j += kThreads) together[j] = run_job(jpegs, scratch.dir, j);
    });
  }
  for (std::thread& th : threads) th.join();

  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(devnull);
  for (int j = 0; j < kJobs; ++j) EXPECT_EQ(alone[j], together[j]) << "job " << j;
}

}  // namespace
