// load_jpeg when each core allocation fails in turn: MemoryError, the dict as
// it was, no block left registered, and the interpreter lock held again.
#include <Python.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "base/alloc.h"
#include "python/block_owner.h"
#include "python_env.h"
#include "stdout_capture.h"

namespace {


PyObject* main_value(const char* name) {
  return PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name);
}

// Calls m.load_jpeg(d, jpeg_path, 0, 0) straight from C, so that the thread
// state can be compared on either side of the call.
PyObject* call_load(PyThreadState** after) {
  PyObject* load = PyObject_GetAttrString(main_value("m"), "load_jpeg");
  PyObject* result = PyObject_CallFunction(load, const_cast<char*>("Osii"), main_value("d"),
                                           text_of(main_value("jpeg_path")).c_str(), 0, 0);
  *after = PyThreadState_Get();
  Py_DECREF(load);
  return result;
}

TEST(JpegMemory, EachCoreAllocationFailureIsMemoryError) {
  ASSERT_TRUE(run_python(
      "import subprocess, tempfile, shutil\n"
      "jpeg_dir = tempfile.mkdtemp(prefix='brimsel-embed-')\n"
      "jpeg_path = os.path.join(jpeg_dir, 'f.jpg')\n"
      "subprocess.check_call([os.path.join(TOOLS_DIR, 'make_jpeg'), jpeg_path, '50', '40', '3'])\n"
      "d = {'extra': 1, 'mode': 'x'}\n"
      "before = dict(d)\n"));
  PyThreadState* mine = PyThreadState_Get();
  ASSERT_NE(nullptr, mine);

  // The first block handed out in the process grows the block registry.
  ASSERT_TRUE(run_python("w = {}\nm.load_jpeg(w, jpeg_path, 0, 0)\nm.free_image(w)\n"));
  // A clean load then shows how many core allocations one load makes.
  uint64_t count_before = core_alloc_count();
  PyThreadState* after = NULL;
  PyObject* result = NULL;
  std::string printed = capture_stdout([&] { result = call_load(&after); });
  ASSERT_NE(nullptr, result);
  Py_DECREF(result);
  EXPECT_EQ(mine, after);
  EXPECT_EQ("50 -- 40\n50 ++ 40\nJPEG loading done\n", printed);
  const long allocations = static_cast<long>(core_alloc_count() - count_before);
  ASSERT_GE(allocations, 2);
  ASSERT_TRUE(run_python("m.free_image(d)\nd = dict(before)\n"));

  size_t live_blocks = block_registry_size();
  for (long k = 0; k < allocations; ++k) {
    SCOPED_TRACE("core allocation " + std::to_string(k) + " fails");
    core_alloc_fail_after(k);
    printed = capture_stdout([&] { result = call_load(&after); });
    core_alloc_fail_after(-1);
    EXPECT_EQ(nullptr, result);
    EXPECT_EQ(mine, after);  // the lock is ours again
    ASSERT_NE(nullptr, PyErr_Occurred());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
    PyErr_Clear();
    EXPECT_EQ("50 -- 40\n50 ++ 40\n", printed);
    EXPECT_EQ("True", eval_python("d == before and d['mode'] is before['mode']"));
    EXPECT_EQ(live_blocks, block_registry_size());
    EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
  }

  core_alloc_fail_after(allocations);
  printed = capture_stdout([&] { result = call_load(&after); });
  core_alloc_fail_after(-1);
  ASSERT_NE(nullptr, result);
  Py_DECREF(result);
  EXPECT_EQ("RGB 6000", eval_python("'%s %d' % (d['mode'], d['data_size'])"));
  EXPECT_TRUE(run_python("m.free_image(d)\nshutil.rmtree(jpeg_dir)\n"));
}

}  // namespace
