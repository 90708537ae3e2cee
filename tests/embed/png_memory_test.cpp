// load_png and save_png when memory runs out, driven from Python inside one
// process: every core allocation and libpng's structure allocations fail in
// turn; the call raises, leaves the dict as it was, and the lock is back.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "base/alloc.h"
#include "python_env.h"

#define MALLOC_HOOK_IMPLEMENTATION
#include "../reference/malloc_hook.h"
#include "../reference/png_bytes.h"
#include "../reference/png_fixture.h"

namespace {

// Runs call(d, path) and gives "ok" or "ExceptionName: message", and
// whether d still equals its copy taken before the call. A loaded image is
// freed again.
const char* kRunCall =
    "def attempt(call, d, path):\n"
    "    before = dict(d)\n"
    "    try:\n"
    "        call(d, path)\n"
    "    except Exception as e:\n"
    "        return '%s: %s' % (type(e).__name__, e), d == before\n"
    "    if 'data' in d:\n"
    "        m.free_image(d)\n"
    "    return 'ok', True\n";

std::string py_text(const std::string& s) { return "'" + s + "'"; }

class PngMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_python(kRunCall));
    png_fixture::Recipe recipe;
    recipe.color_type = PNG_COLOR_TYPE_PALETTE;
    recipe.bit_depth = 4;
    recipe.trns = true;
    recipe.interlace = false;
    recipe.width = 9;
    recipe.height = 5;
    recipe.texts = {{png_fixture::TEXT_tEXt, "k", "v", false}};
    path_ = dir_.file("in.png");
    ASSERT_TRUE(png_fixture::write(path_.c_str(), recipe));
    ASSERT_TRUE(run_python(
        "def load(d, path):\n    m.load_png(d, path)\n"
        "def save(d, path):\n    m.save_png(SOURCE, path, [('tEXt', 'a', 'b'), ('tEXt', 'c', 'd')])\n"
        "SOURCE = {}\nm.load_png(SOURCE, " + py_text(path_) + ")\n"));
  }
  void TearDown() override {
    core_alloc_fail_after(-1);
    malloc_hook::disarm();
    run_python("m.free_image(SOURCE)\n");
  }

  // Calls fn ("load" or "save") on a filled dict with the given path and
  // returns the outcome; checks the dict and that the lock came back.
  std::string attempt(const char* fn, const std::string& path) {
    bool ran = run_python("outcome, same = attempt(" + std::string(fn) +
                          ", {'width': 1, 'mode': 'L', 'info': {}}, " + py_text(path) + ")\n");
    core_alloc_fail_after(-1);
    malloc_hook::disarm();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
    EXPECT_EQ("True", eval_python("same")) << "a failed call changed the dict";
    return eval_python("outcome");
  }

  png_bytes::TempDir dir_;
  std::string path_;
};

// load_png takes three core blocks (pixels, row table, text copy);
// save_png five (the pairs, libpng's text records, the new file's names,
// the image data's piece and its compressed copy) once the thread has its
// compressor, which the first save makes (the native writer tests fail
// that one too).
TEST_F(PngMemory, EachCoreAllocationFailureIsAMemoryError) {
  ASSERT_EQ("ok", attempt("save", dir_.file("warm.png")));
  struct Call {
    const char* fn;
    long allocations;
  };
  const Call calls[] = {{"load", 3}, {"save", 5}};
  for (const Call& c : calls) {
    for (long k = 0; k <= c.allocations; ++k) {
      SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(k));
      std::string target = c.fn[0] == 'l' ? path_ : dir_.file("out.png");
      core_alloc_fail_after(k);
      std::string outcome = attempt(c.fn, target);
      if (k < c.allocations) {
        EXPECT_EQ("MemoryError: ", outcome);
      } else {
        EXPECT_EQ("ok", outcome);
      }
    }
  }
}

// libpng's first two allocations are its two structures: each failure has
// its own message; a save leaves the old file as it was.
TEST_F(PngMemory, LibpngStructureFailuresHaveTheirMessages) {
  if (!malloc_hook::available()) GTEST_SKIP() << "malloc is owned by a sanitizer";
  struct Case {
    const char* fn;
    long fail_at;
    const char* outcome;
  };
  const Case cases[] = {
      {"load", 0, "RuntimeError: png_create_read_struct failed"},
      {"load", 1, "RuntimeError: png_create_info_struct failed"},
      {"save", 0, "RuntimeError: png_create_write_struct failed"},
      {"save", 1, "RuntimeError: png_create_info_struct failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.fail_at));
    bool save = c.fn[0] == 's';
    std::string target = save ? dir_.file("out.png") : path_;
    if (save) {
      ASSERT_TRUE(png_bytes::write_file(target, png_bytes::Bytes({'o', 'l', 'd'})));
    }
    malloc_hook::arm(c.fail_at, false);
    EXPECT_EQ(c.outcome, attempt(c.fn, target));
    if (save) {
      png_bytes::Bytes left;
      ASSERT_TRUE(png_bytes::read_file(target, &left));
      EXPECT_EQ(png_bytes::Bytes({'o', 'l', 'd'}), left);
    }
  }
}

// Any later libpng allocation failure is libpng's error (or, where libpng
// only warns and drops a chunk, a success), never a crash or a changed dict.
TEST_F(PngMemory, LaterLibpngAllocationFailuresAreCodecErrors) {
  if (!malloc_hook::available()) GTEST_SKIP() << "malloc is owned by a sanitizer";
  struct Call {
    const char* fn;
    const char* error;
  };
  const Call calls[] = {{"load", "RuntimeError: setjmp failed in load_png"},
                        {"save", "RuntimeError: error writing png"}};
  for (const Call& c : calls) {
    std::string target = c.fn[0] == 's' ? dir_.file("out.png") : path_;
    malloc_hook::arm(-1, false);
    ASSERT_EQ("ok", attempt(c.fn, target));
    long total = malloc_hook::libpng_calls();
    int errors = 0;
    for (long k = 2; k < total; ++k) {
      SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(k));
      malloc_hook::arm(k, false);
      std::string outcome = attempt(c.fn, target);
      if (outcome != "ok") {
        EXPECT_EQ(c.error, outcome);
        ++errors;
      }
    }
    EXPECT_GT(errors, 0) << c.fn;
  }
}

}  // namespace
