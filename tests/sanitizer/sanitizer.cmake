# In a -DBRIMSEL_SANITIZE=ON build every target is compiled with ASan and
# UBSan (root CMakeLists). Here: the test executables get their built-in
# sanitizer settings, and the Python suites, which load the instrumented
# module into the uninstrumented interpreter, get the ASan runtime preloaded
# (it must come first in the process). Leak detection is off for them: the
# interpreter keeps its objects at exit, the suites start tool processes, and
# leaks through the module are proven by the leak runner (scripts/hardening.sh
# leaks) and by LeakSanitizer in native_tests and embed_tests.
if(BRIMSEL_SANITIZE)
  target_sources(native_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  if(TARGET embed_tests)
    target_sources(embed_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  endif()
  if(TARGET embed_tests_py3)
    target_sources(embed_tests_py3 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  endif()

  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(asan_runtime_name libasan.so)
  else()
    set(asan_runtime_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${asan_runtime_name}
                  OUTPUT_VARIABLE BRIMSEL_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${BRIMSEL_ASAN_RUNTIME}")
    message(FATAL_ERROR "BRIMSEL_SANITIZE: the ASan runtime ${asan_runtime_name} was not found")
  endif()
  foreach(test IN LISTS BRIMSEL_PY_TEST_NAMES)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "LD_PRELOAD=${BRIMSEL_ASAN_RUNTIME}"
      "ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endif()
