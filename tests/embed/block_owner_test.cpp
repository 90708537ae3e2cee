// When a handed-out pixel block is released, seen from the registry of live
// owners (which forgets a block exactly when its memory is freed), the
// registry itself, and what happens when it cannot grow.
#include "python/block_owner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/alloc.h"
#include "python_env.h"

#if PY_MAJOR_VERSION >= 3
extern "C" PyObject* PyInit__brimsel_imagelib(void);
#else
extern "C" void init_brimsel_imagelib(void);
#endif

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

// Without free_image: the block goes with the last Python reference, whatever
// it is, and the module holds none. The collector stays off, so nothing is
// left to a cycle.
TEST(BlockOwner, MemoryGoesWithTheLastReferenceWithoutFreeImage) {
  ASSERT_TRUE(run_python(kSetup));
  ASSERT_TRUE(run_python(
      "import gc, tempfile, threading\n"
      "gc.disable()\n"
      "png_dir = tempfile.mkdtemp()\n"
      "png = os.path.join(png_dir, 'a.png')\n"
      "m.save_png(src, png, [])\n"
      "big = {'width': 1200, 'height': 800, 'mode': 'RGB',\n"
      "       'data': view(bytearray(range(240)) * (1200 * 800 * 3 // 240))}\n"));
  size_t base = live();
  struct Row {
    const char* name;
    const char* take;    // makes d and whatever else refers to its block
    const char* drop;    // drops d (no free_image)
    size_t held;         // blocks still live after drop
    const char* finish;  // drops the rest
  };
  const Row rows[] = {
      {"drop the dict", "d = fill()", "del d", 0, ""},
      {"a copy of the dict", "d = fill()\nheld = dict(d)", "del d", 1, "del held"},
      {"a buffer made from data", "d = fill()\nheld = view(d['data'])", "del d", 1, "del held"},
      {"a memoryview", "d = fill()\nheld = memoryview(d['data'])", "del d", 1, "del held"},
      {"a slice of a memoryview", "d = fill()\nheld = memoryview(d['data'])[5:9]", "del d", 1,
       "del held"},
      {"data alone", "d = fill()\nheld = d['data']", "del d", 1, "del held"},
      {"a raw ctypes view",
       "import ctypes\nd = fill()\nheld = (ctypes.c_char * 384).from_buffer(d['data'])", "del d",
       1, "del held"},
      {"the dict cleared", "d = fill()", "d.clear()", 0, "del d"},
      {"data replaced", "d = fill()", "d['data'] = None", 0, "del d"},
      {"a reload into the filled dict", "d = {}\nm.load_png(d, png)\nfirst = d['data']",
       "m.load_png(d, png)\ndel first", 1, "del d"},
      {"a reload, the old data kept", "d = {}\nm.load_png(d, png)\nfirst = d['data']",
       "m.load_png(d, png)", 2, "del first\ndel d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(run_python(std::string(row.take) + "\n"));
    ASSERT_TRUE(run_python(std::string(row.drop) + "\n"));
    EXPECT_EQ(base + row.held, live());
    ASSERT_TRUE(run_python(std::string(row.finish) + "\n"));
    EXPECT_EQ(base, live()) << "released with the last reference";
  }

  // A call running on another thread holds the block (through its
  // arguments and its view) after this thread has let go of the dict.
  ASSERT_TRUE(run_python(
      "d = {}\nm.resize_image(big, d, 1200, 800, 0)\nout = {}\n"
      "t = threading.Thread(target=m.resize_image, args=(d, out, 1100, 700, 3))\n"
      "t.start()\ndel d\n"));
  size_t during = live();
  EXPECT_TRUE(during == base + 1 || during == base + 2) << during - base;
  ASSERT_TRUE(run_python("t.join()\ndel t\nexpected = {}\nm.resize_image(big, expected, 1100, 700, 3)\n"
                         "same = as_bytes(out['data']) == as_bytes(expected['data'])\n"
                         "del out, expected\n"));
  EXPECT_EQ("True", eval_python("same"));
  EXPECT_EQ(base, live());
  ASSERT_TRUE(run_python("os.remove(png)\nos.rmdir(png_dir)\ndel big\ngc.enable()\n"));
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

// The importer's entry point run again (a second interpreter import of the
// same library would do so): the owner type is set up once, so the owners
// alive before keep their type, and their blocks work and go as before.
TEST(BlockOwner, ASecondModuleInitLeavesTheOwnerTypeAlone) {
  ASSERT_TRUE(run_python(kSetup));
  size_t base = live();
  ASSERT_TRUE(run_python("d = fill()\nimport ctypes\n"
                         "addr = ctypes.addressof((ctypes.c_char * 1).from_buffer(d['data']))\n"));
  PyObject* ns = PyModule_GetDict(PyImport_AddModule("__main__"));
  void* block = PyLong_AsVoidPtr(PyDict_GetItemString(ns, "addr"));
  const PyObject* owner = static_cast<const PyObject*>(block_registry_find(block));
  ASSERT_NE(nullptr, owner);
  PyTypeObject* type = Py_TYPE(owner);
  const PyTypeObject saved = *type;
#if PY_MAJOR_VERSION >= 3
  PyObject* again = PyInit__brimsel_imagelib();
  ASSERT_NE(nullptr, again);
  Py_DECREF(again);
#else
  init_brimsel_imagelib();
  ASSERT_FALSE(PyErr_Occurred());
#endif
  EXPECT_EQ(type, Py_TYPE(owner));
  EXPECT_EQ(Py_REFCNT(&saved), Py_REFCNT(type));
  EXPECT_EQ(saved.tp_flags, type->tp_flags);
  EXPECT_EQ(saved.tp_dict, type->tp_dict);
  ASSERT_TRUE(run_python("o = {}\nm.resize_image(d, o, 3, 3, 1)\nm.free_image(o)\n"
                         "m.free_image(d)\ndel d, o\n"));
  EXPECT_EQ(base, live());
}

int g_tag_a;

TEST(BlockRegistry, LiveBlockIsFoundOnlyWithItsOwnTag) {
  void* block = malloc(16);
  size_t before = block_registry_size();
  ASSERT_TRUE(block_registry_add(block, &g_tag_a));
  EXPECT_EQ(before + 1, block_registry_size());
  EXPECT_EQ(&g_tag_a, block_registry_find(block));
  EXPECT_EQ(nullptr, block_registry_find(static_cast<char*>(block) + 1));
  EXPECT_TRUE(block_registry_remove(block));
  EXPECT_EQ(nullptr, block_registry_find(block));
  EXPECT_FALSE(block_registry_remove(block));  // a second hand-back finds nothing
  EXPECT_EQ(before, block_registry_size());
  free(block);
}

TEST(BlockRegistry, NullIsNeverRegistered) {
  EXPECT_FALSE(block_registry_add(NULL, &g_tag_a));
  EXPECT_EQ(nullptr, block_registry_find(NULL));
  EXPECT_FALSE(block_registry_remove(NULL));
}

// Many blocks force several rehashes with tombstones in between; every live
// block must still be found and every removed one gone.
TEST(BlockRegistry, SurvivesGrowthAndChurn) {
  const int n = 5000;
  static void* blocks[n];
  size_t before = block_registry_size();
  for (int i = 0; i < n; ++i) {
    blocks[i] = malloc(8);
    ASSERT_TRUE(block_registry_add(blocks[i], &blocks[i]));
  }
  for (int i = 0; i < n; i += 2) ASSERT_TRUE(block_registry_remove(blocks[i]));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i % 2 == 1 ? &blocks[i] : nullptr, block_registry_find(blocks[i]));
  }
  for (int i = 1; i < n; i += 2) ASSERT_TRUE(block_registry_remove(blocks[i]));
  EXPECT_EQ(before, block_registry_size());
  for (int i = 0; i < n; ++i) free(blocks[i]);
}

}  // namespace
