// When a handed-out pixel block is released, seen from the block registry
// (which forgets a block exactly when its memory is freed), and what happens
// when the registry itself cannot grow.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "alloc.h"
#include "block_registry.h"
#include "python_env.h"

namespace {

const char* kSetup =
    "src = {'width': 16, 'height': 8, 'mode': 'RGB', 'data': view((bytearray(range(256)) * 2)[:384])}\n"
    "def fill():\n"
    "    d = {'keep': 1}\n"
    "    m.resize_image(src, d, 16, 8, 0)\n"
    "    return d\n";

size_t live() { return block_registry_size(); }

// The block goes at free_image itself when nothing else refers to it, and
// with the last copy or view otherwise.
TEST(BlockOwner, MemoryGoesWithTheLastReference) {
  ASSERT_TRUE(run_python(kSetup));
  size_t base = live();

  ASSERT_TRUE(run_python("d = fill()\n"));
  EXPECT_EQ(base + 1, live());
  ASSERT_TRUE(run_python("m.free_image(d)\n"));
  EXPECT_EQ(base, live()) << "no copy: released at free_image";

  struct Holder {
    const char* name;
    const char* take;
  };
  const Holder holders[] = {
      {"a copy of the dict", "held = dict(d)"},
      {"a buffer made from data", "held = view(d['data'])"},
      {"a memoryview", "held = memoryview(d['data'])"},
      {"a raw ctypes view", "import ctypes\nheld = (ctypes.c_char * 384).from_buffer(d['data'])"},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.name);
    ASSERT_TRUE(run_python("d = fill()\n" + std::string(h.take) + "\nm.free_image(d)\n"));
    EXPECT_EQ(base + 1, live()) << "still referred to";
    ASSERT_TRUE(run_python("del held\n"));
    EXPECT_EQ(base, live()) << "released with the last reference";
  }
}

// Reference counts of the owner (seen through the registry), the buffer and
// the dict come back to where they were after each kind of use.
TEST(BlockOwner, ReferenceCountsComeBack) {
  ASSERT_TRUE(run_python(kSetup));
  ASSERT_TRUE(run_python(
      "import sys\nd = fill()\ndata = d['data']\n"
      "import ctypes\n"
      "addr = ctypes.addressof((ctypes.c_char * 1).from_buffer(data))\n"));
  PyObject* ns = PyModule_GetDict(PyImport_AddModule("__main__"));
  void* block = PyLong_AsVoidPtr(PyDict_GetItemString(ns, "addr"));
  const PyObject* owner = static_cast<const PyObject*>(block_registry_find(block));
  ASSERT_NE(nullptr, owner);
  Py_ssize_t owner_refs = Py_REFCNT(owner);
  std::string start = eval_python("(sys.getrefcount(d), sys.getrefcount(data))");
  const char* uses[] = {
      "dict(d)",
      "view(data)[0:4]",
      "memoryview(data)[0]",
      "as_bytes(data)",
      "o = {}\nm.resize_image(d, o, 3, 3, 1)\nm.free_image(o)",
      "try:\n    m.save_png(d, '/nonexistent/x.png', [('tEXt', 'k', 'v')])\nexcept IOError:\n    pass",
      "try:\n    m.resize_image(d, {'data': 1}, 3, 3, 1)\nexcept ValueError:\n    pass",
  };
  for (const char* use : uses) {
    SCOPED_TRACE(use);
    ASSERT_TRUE(run_python(std::string(use) + "\n"));
    EXPECT_EQ(owner_refs, Py_REFCNT(owner));
    EXPECT_EQ(start, eval_python("(sys.getrefcount(d), sys.getrefcount(data))"));
  }
  ASSERT_TRUE(run_python("m.free_image(d)\ndel data\n"));
}

// The first hand-out, and every later one that finds the registry full,
// grows it through the core allocator: when that fails the call is a
// MemoryError, the dict is as it was and the block is released.
TEST(BlockOwner, RegistryGrowthFailureIsAMemoryError) {
  ASSERT_TRUE(run_python(kSetup));
  ASSERT_TRUE(run_python("kept = []\nw = fill()\nkept.append(w)\n"));
  uint64_t before = core_alloc_count();
  ASSERT_TRUE(run_python("kept.append(fill())\n"));
  const long per_call = static_cast<long>(core_alloc_count() - before);  // no growth here

  int failures = 0;
  for (int i = 0; i < 5000 && failures == 0; ++i) {
    ASSERT_TRUE(run_python("d = {'keep': 1, 'data': None}\nbefore = dict(d)\n"));
    size_t blocks = live();
    core_alloc_fail_after(per_call);  // everything but a registry growth succeeds
    std::string error;
    bool ok = run_python("m.resize_image(src, d, 16, 8, 0)\n", &error);
    core_alloc_fail_after(-1);
    if (ok) {
      ASSERT_TRUE(run_python("kept.append(d)\n"));
      continue;
    }
    PyErr_Clear();
    ++failures;
    EXPECT_EQ("MemoryError: ", error);
    EXPECT_EQ("True", eval_python("d == before and d['data'] is None"));
    EXPECT_EQ(blocks, live()) << "the block was not released";
  }
  EXPECT_EQ(1, failures) << "the registry never had to grow";
  ASSERT_TRUE(run_python("for k in kept:\n    m.free_image(k)\ndel kept[:]\n"));
}

}  // namespace
