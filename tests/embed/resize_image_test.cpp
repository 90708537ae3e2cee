// resize_image when the raster core runs out of memory after the lock is
// released: one MemoryError, the core's word on stdout, both dicts unchanged,
// the lock held again, and nothing allocated kept.
#include <Python.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "base/alloc.h"
#include "python_env.h"
#include "stdout_capture.h"

namespace {


TEST(ResizeImageEmbedded, EveryCoreAllocationFailureIsAMemoryError) {
  ASSERT_TRUE(run_python(
      "px = bytearray((i * 7) & 255 for i in range(12 * 10 * 4))\n"
      "d = {'width': 12, 'height': 10, 'mode': 'RGBA', 'data': view(px)}\n"
      "def state():\n"
      "    return (sorted((k, v) for k, v in d.items() if k != 'data'), as_bytes(d['data']),\n"
      "            sorted(out.items()))\n"
      // The first block handed out in the process grows the block registry.
      "w = {}\nm.resize_image(d, w, 1, 1, 0)\nm.free_image(w)\n"));
  long n = 0;
  for (;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    ASSERT_TRUE(run_python("out = {'keep': 1, 'data': None}\nbefore = state()\n"));
    bool ran = false;
    std::string printed = capture_stdout([&] {
      core_alloc_fail_after(n);
      ran = run_python(
          "try:\n"
          "    m.resize_image(d, out, 5, 7, 1)\n"
          "    err = None\n"
          "except MemoryError as e:\n"
          "    err = 'MemoryError:' + str(e)\n");
      core_alloc_fail_after(-1);
    });
    ASSERT_TRUE(ran);
    EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
    if (eval_python("err") == "None") {
      EXPECT_EQ("", printed);
      EXPECT_EQ("(5, 7, 140, 'RGBA', 1)",
                eval_python("(out['width'], out['height'], out['data_size'], out['mode'], "
                            "out['keep'])"));
      ASSERT_TRUE(run_python("m.free_image(out)\n"));
      break;
    }
    EXPECT_EQ("MemoryError:", eval_python("err"));
    EXPECT_EQ("MemoryError\n", printed);
    EXPECT_EQ("True", eval_python("state() == before"));
    ASSERT_LT(n, 50);
  }
  EXPECT_EQ(8, n);  // wrapper 2, output 3, two weight tables (one with the kernel scratch), row ring
}

}  // namespace
