// Built-in sanitizer settings for the test executables of a -DBRIMSEL_SANITIZE=ON build.
//
// The runtimes look these weak hooks up when they start, so the settings hold
// for every way the executables are run: CTest, the build's own test listing,
// or by hand.

extern "C" {

// UndefinedBehaviorSanitizer findings are errors (the build also passes
// -fno-sanitize-recover); a stack trace says where.
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

const char* __asan_default_options() { return "strict_string_checks=1:detect_stack_use_after_return=1"; }

// Python 2.7 does not free every object at Py_Finalize, so LeakSanitizer would
// report the interpreter's own objects at exit in embed_tests. Each name below
// is one of the interpreter's object allocators, found at the top of those
// reports. None of them ever calls back into an extension, so a block that the
// module or a core allocates (core_malloc, libjpeg's and libpng's allocators)
// never has one of them on its stack and is still reported. Python objects
// that the module would leak by a missing reference drop are invisible here
// (they live in the interpreter's own pools) and are checked by the leak
// runner (tests/valgrind) instead. LeakSanitizer matches these as substrings
// of function names.
const char* __lsan_default_suppressions() {
  return "leak:_PyObject_GC_Malloc\n"
         "leak:PyString_FromString\n"
         "leak:PyList_New\n"
         "leak:list_resize\n"
         "leak:dictresize\n"
         "leak:type_new\n"
         "leak:PyThread_allocate_lock\n"
         "leak:_ctypes_alloc_format_string\n"
         "leak:prepare_s\n";
}

}  // extern "C"
