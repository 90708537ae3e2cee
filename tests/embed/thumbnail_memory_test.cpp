// thumbnail and convert_image when each core allocation fails in turn:
// MemoryError (or, where a failed allocation only costs speed, the same
// result), the dict as it was, no block left registered, nothing printed,
// and the interpreter lock held again.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "base/alloc.h"
#include "python/block_owner.h"
#include "python_env.h"
#include "stdout_capture.h"

namespace {

// Runs `call` (Python source that assigns `r`) once cleanly to count its core
// allocations and keep its result, then with each allocation failing.
void each_allocation_fails(const std::string& name, const std::string& call) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(run_python("out = {'keep': 1}\n" + call + "\nclean = as_bytes(out['data'])\n"
                         "m.free_image(out)\n"));
  uint64_t before = core_alloc_count();
  ASSERT_TRUE(run_python("out = {'keep': 1}\n" + call + "\nm.free_image(out)\n"));
  const long allocations = static_cast<long>(core_alloc_count() - before);
  ASSERT_GE(allocations, 1);
  size_t live_blocks = block_registry_size();
  for (long k = 0; k < allocations; ++k) {
    SCOPED_TRACE("core allocation " + std::to_string(k) + " fails");
    ASSERT_TRUE(run_python("out = {'keep': 1}\nfailure = None\n"));
    core_alloc_fail_after(k);
    std::string printed = capture_stdout([&] {
      ASSERT_TRUE(run_python("try:\n"
                             "    " + call + "\n"
                             "except Exception as e:\n"
                             "    failure = type(e).__name__\n"));
    });
    core_alloc_fail_after(-1);
    EXPECT_EQ("", printed);
    EXPECT_EQ("True", eval_python("failure in (None, 'MemoryError')"))
        << eval_python("failure");
    EXPECT_EQ("True", eval_python("out == {'keep': 1} if failure else "
                                  "as_bytes(out['data']) == clean"));
    ASSERT_TRUE(run_python("if not failure: m.free_image(out)\n"));
    EXPECT_EQ(live_blocks, block_registry_size());
    EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
  }
}

TEST(ThumbnailMemory, EachCoreAllocationFailureIsMemoryError) {
  ASSERT_TRUE(run_python(
      "import subprocess, tempfile, shutil\n"
      "fixtures = tempfile.mkdtemp(prefix='brimsel-embed-')\n"
      "subprocess.check_call([os.path.join(TOOLS_DIR, 'make_thumb_fixtures'), fixtures])\n"
      "def fixture(name):\n"
      "    return os.path.join(fixtures, name)\n"
      // The first block handed out in the process grows the block registry.
      "w = {}\nm.thumbnail(w, fixture('upright.png'), 5, 5)\nm.free_image(w)\n"));
  // (The colour transforms' own allocations, some two hundred a profile,
  // are the colour core's tests' to fail one by one; one profile of each
  // container stands for them here.)
  const struct {
    const char* file;
    bool both_boxes;  // also a box the image fits, kept without a resample
  } cases[] = {
      {"orient6-le.jpg", true},          // EXIF, turned after the resample
      {"ycck-adobe.jpg", true},          // YCCK by the formula
      {"rgba16.png", true},              // 16 bits, premultiplied
      {"greyalpha16-interlaced.png", true},
      {"adobe-rgb-split3.jpg", false},   // a profile in three APP2 pieces
      {"gamma-45455-chrm-adobe.png", false},
  };
  for (const auto& c : cases) {
    for (const char* box : {"20, 20", "500, 500"}) {
      each_allocation_fails(std::string(c.file) + " in " + box,
                            "m.thumbnail(out, fixture('" + std::string(c.file) + "'), " + box + ")");
      if (!c.both_boxes) break;
    }
  }
  ASSERT_TRUE(run_python("d = {}\nm.load_png(d, fixture('rgba16.png'))\n"));
  each_allocation_fails("convert_image of 16-bit RGBA", "m.convert_image(d, out, 'L')");
  EXPECT_TRUE(run_python("m.free_image(d)\nshutil.rmtree(fixtures)\n"));
}

}  // namespace
