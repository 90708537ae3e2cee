// load_image and thumbnail on GIF and BMP files when memory runs out, driven from Python inside one
// process: every core allocation fails in turn; the call raises MemoryError, leaves the dict as
// it was and gives the lock back, until enough succeed and the image comes whole.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "base/alloc.h"
#include "python_env.h"

#include "../reference/gif_bmp_fixture.h"
#include "../reference/icc_profiles.h"
#include "../reference/png_bytes.h"

namespace {

using namespace gif_bmp_fixture;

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

void write_bytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
  fclose(f);
}

TEST(GifBmpMemory, EachCoreAllocationFailureIsAMemoryError) {
  png_bytes::TempDir dir;
  ASSERT_TRUE(run_python(kAttempt));
  // An interlaced frame smaller than its screen (held indices, transparent
  // rows); an RLE bitmap (held indices); a V5 bitmap with a profile (the
  // road's colour transform).
  GifSpec g;
  g.width = 30;
  g.height = 20;
  g.global_colours = 16;
  g.frames = {frame(3, 2, 17, 11, 16)};
  g.frames[0].interlace = true;
  BmpSpec rle;
  rle.bpp = 8;
  rle.compression = 1;
  rle.palette = palette(4);
  BmpSpec v5;
  v5.info_size = 124;
  v5.profile = icc_profiles::adobe_rgb();
  struct File {
    const char* name;
    Bytes bytes;
    bool buffers;  // the buffer forms too (the colour transform's many
                   // allocations are the same on both roads)
  } files[] = {
      {"interlaced.gif", make_gif(g), true},
      {"rle.bmp", make_bmp(rle, 24, 3, {24, 1, 0, 0, 20, 2, 0, 0, 24, 3, 0, 1}), true},
      {"profile.bmp", make_bmp(v5, 24, 16, direct_rows(v5, 24, 16, picture(24, 16))), false},
  };
  for (const File& f : files) {
    std::string path = dir.file(f.name);
    write_bytes(path, f.bytes);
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
      for (long k = 0; k < 2000 && !done; ++k) {
        SCOPED_TRACE(std::string(f.name) + " " + call + std::to_string(k));
        ASSERT_TRUE(run_python("DATA_ARGS = (" + args + ")\n"));
        core_alloc_fail_after(k);
        bool ran = run_python("outcome, same = attempt(*DATA_ARGS)\n");
        core_alloc_fail_after(-1);
        ASSERT_TRUE(ran);
        EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
        EXPECT_EQ("True", eval_python("same")) << "a failed call changed the dict";
        std::string outcome = eval_python("outcome");
        if (outcome == "ok") {
          done = true;
        } else {
          EXPECT_EQ("MemoryError: ", outcome);
        }
      }
      EXPECT_TRUE(done) << f.name << " " << c.fn;
    }
  }
}

}  // namespace
