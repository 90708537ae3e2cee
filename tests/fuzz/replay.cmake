# Every fuzz target built as a plain executable (tests/fuzz/replay_main.cpp)
# in the normal build. CTest replays the committed crashers of each target
# (tests/crashers/<target>/) and the seed corpus that make_fuzz_seeds writes.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

add_test(NAME fuzz_seeds.make
         COMMAND make_fuzz_seeds ${CMAKE_CURRENT_BINARY_DIR}/fuzz_seeds ${BRIMSEL_TESTDATA_DIR})
set_tests_properties(fuzz_seeds.make PROPERTIES FIXTURES_SETUP fuzz_seeds LABELS fuzz)

foreach(name IN LISTS BRIMSEL_FUZZ_BUILT_TARGETS)
  add_executable(fuzz_${name}_replay ${BRIMSEL_FUZZ_DIR}/fuzz_${name}.cpp
                 ${BRIMSEL_FUZZ_DIR}/replay_main.cpp ${BRIMSEL_FUZZ_EXTRA_SOURCES_${name}})
  target_include_directories(fuzz_${name}_replay PRIVATE ${BRIMSEL_FUZZ_DIR} ${CMAKE_SOURCE_DIR}/tests/reference)
  target_link_libraries(fuzz_${name}_replay PRIVATE brimsel_core)
  target_compile_options(fuzz_${name}_replay PRIVATE ${BRIMSEL_EXACT_FLAGS} ${BRIMSEL_WARN_FLAGS})
  # The kernel family the raster layer was built for: the resize target checks
  # that each of its paths is there and runs its own kernels.
  target_compile_definitions(fuzz_${name}_replay PRIVATE BRIMSEL_BUILD_KERNELS="${BRIMSEL_KERNELS}" ${BRIMSEL_KERNEL_DEFINES})
  set_target_properties(fuzz_${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)

  add_test(NAME fuzz_replay.${name}
           COMMAND fuzz_${name}_replay ${CMAKE_SOURCE_DIR}/tests/crashers/${name})
  add_test(NAME fuzz_seed_replay.${name}
           COMMAND fuzz_${name}_replay ${CMAKE_CURRENT_BINARY_DIR}/fuzz_seeds/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)
  set_tests_properties(fuzz_seed_replay.${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_seeds)
endforeach()
