# The fuzz targets and what each one needs besides the cores; shared by the
# replay build (tests/fuzz/replay.cmake) and the libFuzzer build
# (tests/fuzz/CMakeLists.txt). A target is built once its source exists.
set(BRIMSEL_FUZZ_TARGETS jpeg_decode png_decode png_roundtrip resize)
set(BRIMSEL_FUZZ_EXTRA_SOURCES_resize ${CMAKE_SOURCE_DIR}/tests/reference/reference_stretch.cpp)
set(BRIMSEL_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)

set(BRIMSEL_FUZZ_BUILT_TARGETS "")
foreach(name IN LISTS BRIMSEL_FUZZ_TARGETS)
  if(EXISTS ${BRIMSEL_FUZZ_DIR}/fuzz_${name}.cpp)
    list(APPEND BRIMSEL_FUZZ_BUILT_TARGETS ${name})
  endif()
endforeach()

if(NOT TARGET make_fuzz_seeds)
  add_executable(make_fuzz_seeds ${BRIMSEL_FUZZ_DIR}/make_fuzz_seeds.cpp)
  target_include_directories(make_fuzz_seeds PRIVATE ${BRIMSEL_FUZZ_DIR})
  target_include_directories(make_fuzz_seeds SYSTEM PRIVATE ${JPEG_INCLUDE_DIRS})
  target_link_libraries(make_fuzz_seeds PRIVATE ${JPEG_LIBRARIES} PkgConfig::PNG)
  target_compile_options(make_fuzz_seeds PRIVATE ${BRIMSEL_WARN_FLAGS})
endif()
