// load_image and thumbnail on WebP and TIFF files when memory runs out, driven from Python inside
// one process: every core allocation fails in turn; the call raises MemoryError, leaves the dict
// as it was and gives the lock back, until enough succeed and the image comes whole.
#include <Python.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "python_env.h"

#include "../reference/icc_profiles.h"
#include "../reference/png_bytes.h"

namespace {

// picture makes a repeatable byte pattern that write_webp and write_tiff turn into three small
// files. For each file and call form, the test lets k = 0, 1, 2 and so on core allocations succeed
// and runs the call through the Python function attempt, which reports the outcome and whether the
// dict stayed equal. The first success ends that loop. The failure switch stays set after the
// call, so each round turns it off before its checks.
typedef std::vector<unsigned char> Bytes;

// The copy is shallow, which is enough to catch added, removed or replaced entries. free_image
// stands outside the try, so an error from it makes run_python return false instead of passing for
// an outcome of the call.
const char* kAttempt =
    "def attempt(call, *args):\n"
    "    d = {'width': 1, 'mode': 'L'}\n"
    "    before = dict(d)\n"
    "    try:\n"
    "        call(d, *args)\n"
    "    except Exception as e:\n"
    "        return '%s: %s' % (type(e).__name__, e), d == before\n"
    "    m.free_image(d)\n"
    "    return 'ok', True\n";

// The 13 per row keeps rows from simply continuing the ramp. With w = 37 and channels = 4 a row
// has 148 bytes, so byte 148 is 148 * 7 + 13 = 1049, stored as 25.
Bytes picture(unsigned w, unsigned h, unsigned channels) {
  Bytes px(static_cast<size_t>(w) * h * channels);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7 + i / (w * channels) * 13);
  return px;
}

// A failed encode returns 0, which the n > 0 test catches; out starts as NULL so that WebPFree has
// a valid argument then too.
bool write_webp(const std::string& path, unsigned w, unsigned h) {
  Bytes px = picture(w, h, 4);
  uint8_t* out = NULL;
  size_t n = WebPEncodeRGBA(px.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), 70, &out);
  FILE* f = fopen(path.c_str(), "wb");
  bool ok = f != NULL && n > 0 && fwrite(out, 1, n, f) == n;
  if (f != NULL) fclose(f);
  WebPFree(out);
  return ok;
}

// RGBA in separate planes with an Adobe RGB profile, or 16-bit grey in tiles.
bool write_tiff(const std::string& path, bool planes_with_profile) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == NULL) return false;
  const uint32_t w = 40, h = 24;
  uint16_t spp = planes_with_profile ? 4 : 1, bps = planes_with_profile ? 8 : 16;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, planes_with_profile ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // This orientation asks for a quarter turn, so the stored 40 x 24 is shown as 24 x 40.
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
  bool ok = true;
  if (planes_with_profile) {
    uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    // 24 rows make five strips per plane, the last with only 4 rows.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
    Bytes icc = icc_profiles::adobe_rgb();
    TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
    Bytes row = picture(w, 1, 1);
    // Rows go in order within a plane because LZW strips must be written sequentially. The same 40
    // bytes, one sample per pixel, serve every row of all four planes.
    for (uint16_t p = 0; p < spp; ++p) {
      for (uint32_t y = 0; y < h; ++y) ok = ok && TIFFWriteScanline(t, row.data(), y, p) >= 0;
    }
  } else {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    // A tile holds 16 * 16 * 2 = 512 bytes. The image takes 3 x 2 tiles, and those at the right
    // and bottom edges reach past it.
    Bytes tile = picture(static_cast<unsigned>(TIFFTileSize(t)), 1, 1);
    for (uint32_t y = 0; y < h; y += 16) {
      for (uint32_t x = 0; x < w; x += 16) ok = ok && TIFFWriteTile(t, tile.data(), x, y, 0, 0) >= 0;
    }
  }
  TIFFClose(t);
  return ok;
}

TEST(WebpTiffMemory, EachCoreAllocationFailureIsAMemoryError) {
  png_bytes::TempDir dir;
  ASSERT_TRUE(run_python(kAttempt));
  struct File {
    const char* name;
    bool buffers;  // the buffer forms too (the colour transform's many
                   // allocations are the same on both roads)
  } files[] = {{"alpha.webp", true}, {"planes-profile.tif", false}, {"tiles-grey16.tif", true}};
  ASSERT_TRUE(write_webp(dir.file(files[0].name), 37, 21));
  ASSERT_TRUE(write_tiff(dir.file(files[1].name), true));
  ASSERT_TRUE(write_tiff(dir.file(files[2].name), false));
  for (const File& f : files) {
    std::string path = dir.file(f.name);
    struct Call {
      const char* fn;
      bool buffer;
      const char* box;
    } calls[] = {{"m.load_image", false, ""}, {"m.thumbnail", false, ", 7, 5"},
                 {"m.load_image_buffer", true, ""}, {"m.thumbnail_buffer", true, ", 7, 5"}};
    for (const Call& c : calls) {
      if (c.buffer && !f.buffers) continue;
      std::string call = c.fn;
      std::string source = c.buffer ? "open('" + path + "', 'rb').read()" : "'" + path + "'";
      std::string args = call + ", " + source + c.box;
      bool done = false;
      long failed = 0;
      for (long k = 0; k < 2000 && !done; ++k) {
        SCOPED_TRACE(std::string(f.name) + " " + call + std::to_string(k));
        // For a thumbnail this is (m.thumbnail, 'path', 7, 5), which attempt turns into call(d,
        // 'path', 7, 5). It is built before the switch is set, so reading the file for a buffer
        // form is not part of the run under failure.
        ASSERT_TRUE(run_python("DATA_ARGS = (" + args + ")\n"));
        core_alloc_fail_after(k);
        bool ran = run_python("outcome, same = attempt(*DATA_ARGS)\n");
        // Must come before ASSERT_TRUE, which can leave the test, and before the checks that run
        // more Python.
        core_alloc_fail_after(-1);
        ASSERT_TRUE(ran);
        EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
        EXPECT_EQ("True", eval_python("same")) << "a failed call changed the dict";
        std::string outcome = eval_python("outcome");
        if (outcome == "ok") {
          done = true;
        } else {
          // The exception carries no message, hence the bare space after the colon.
          EXPECT_EQ("MemoryError: ", outcome);
          ++failed;
        }
      }
      // False when 2000 rounds pass without a success.
      EXPECT_TRUE(done) << f.name << " " << c.fn;
      EXPECT_GE(failed, 3) << f.name << " " << c.fn;  // the source's, the road's, the dict's
    }
  }
}

}  // namespace
