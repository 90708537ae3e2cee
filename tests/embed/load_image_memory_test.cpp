// load_image, load_image_buffer and thumbnail_buffer when each core
// allocation fails in turn: MemoryError (or, where a failed allocation only
// costs work, the same result), the dict as it was, no block left
// registered, nothing printed, the lock held again, and a buffer's export
// let go (the bytearray resizes again).
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "base/alloc.h"
#include "python/block_owner.h"
#include "python_env.h"
#include "stdout_capture.h"

namespace {

// Runs `call` (Python source filling `out`) once cleanly to count its core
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
    EXPECT_EQ("True", eval_python("failure in (None, 'MemoryError')")) << eval_python("failure");
    EXPECT_EQ("True", eval_python("out == {'keep': 1} if failure else "
                                  "as_bytes(out['data']) == clean"));
    ASSERT_TRUE(run_python("if not failure: m.free_image(out)\n"));
    EXPECT_EQ(live_blocks, block_registry_size());
    EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
    // The export of the caller's bytes went with the call.
    EXPECT_TRUE(run_python("held.append(0)\ndel held[-1]\n"));
  }
}

TEST(LoadImageMemory, EachCoreAllocationFailureIsMemoryError) {
  ASSERT_TRUE(run_python(
      "import subprocess, tempfile, shutil\n"
      "fixtures = tempfile.mkdtemp(prefix='brimsel-embed-')\n"
      "subprocess.check_call([os.path.join(TOOLS_DIR, 'make_thumb_fixtures'), fixtures])\n"
      "def fixture(name):\n"
      "    return os.path.join(fixtures, name)\n"
      "def contents(name):\n"
      "    with open(fixture(name), 'rb') as f:\n"
      "        return f.read()\n"
      "held = bytearray()\n"
      // The first block handed out in the process grows the block registry.
      "w = {}\nm.load_image(w, fixture('upright.png'))\nm.free_image(w)\n"));
  const char* const files[] = {
      "orient6-le.jpg",           // EXIF: rows placed upright as they come
      "ycck-adobe.jpg",           // CMYK by the formula
      "rgba16.png",               // 16 bits
      "greyalpha16-interlaced.png",
      "gamma-45455-chrm-adobe.png",  // a transform on every row
  };
  for (const char* file : files) {
    const std::string f = std::string("'") + file + "'";
    each_allocation_fails(std::string("load_image of ") + file,
                          "m.load_image(out, fixture(" + f + "))");
    ASSERT_TRUE(run_python("held = bytearray(contents(" + f + "))\n"));
    each_allocation_fails(std::string("load_image_buffer of ") + file,
                          "m.load_image_buffer(out, held)");
    each_allocation_fails(std::string("thumbnail_buffer of ") + file,
                          "m.thumbnail_buffer(out, memoryview(held), 20, 20)");
  }
  EXPECT_TRUE(run_python("shutil.rmtree(fixtures)\n"));
}

}  // namespace
