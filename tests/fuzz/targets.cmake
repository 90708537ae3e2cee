# The fuzz targets and what each one needs besides the cores; shared by the
# replay build (tests/fuzz/replay.cmake) and the libFuzzer build
# (tests/fuzz/CMakeLists.txt). A target is built once the core entry points
# it calls are declared (so that a tree without that core still builds).
set(BRIMSEL_FUZZ_TARGETS jpeg_decode png_decode png_roundtrip resize thumbnail icc_exif gif_decode bmp_decode
    heif_decode jxl_decode webp_decode
    tiff_decode jpeg_file icc_prepare jpeg_fast)
set(BRIMSEL_FUZZ_NEEDS_jpeg_decode "codecs/jpeg_loader.h:jpeg_load_stream")
set(BRIMSEL_FUZZ_NEEDS_png_decode "codecs/png_loader.h:png_load_file" "codecs/png_loader.h:png_load_stream")
set(BRIMSEL_FUZZ_NEEDS_png_roundtrip "codecs/png_loader.h:png_load_file" "codecs/png_writer.h:png_save_file")
set(BRIMSEL_FUZZ_NEEDS_resize "raster/resize.h:resize_pixels")
set(BRIMSEL_FUZZ_NEEDS_thumbnail "road/thumbnail.h:thumbnail_file")
set(BRIMSEL_FUZZ_NEEDS_icc_exif "codecs/exif.h:exif_orientation" "codecs/icc_chunks.h:icc_assemble"
    "color/color_manage.h:color_transform_from_icc")
set(BRIMSEL_FUZZ_NEEDS_jpeg_file "codecs/jpeg_loader.h:jpeg_load_file")
set(BRIMSEL_FUZZ_NEEDS_jpeg_fast "codecs/jpeg_fast.h:jpeg_fast_eighth")
set(BRIMSEL_FUZZ_NEEDS_icc_prepare "color/color_manage.h:color_transform_from_icc")
set(BRIMSEL_FUZZ_NEEDS_gif_decode "codecs/row_source.h:image_format_of")
set(BRIMSEL_FUZZ_NEEDS_bmp_decode "codecs/row_source.h:image_format_of")
set(BRIMSEL_FUZZ_NEEDS_heif_decode "codecs/heif_source.h:heif_source_open")
set(BRIMSEL_FUZZ_NEEDS_jxl_decode "codecs/jxl_source.h:jxl_source_open")
set(BRIMSEL_FUZZ_NEEDS_webp_decode "codecs/webp_source.h:webp_open")
set(BRIMSEL_FUZZ_NEEDS_tiff_decode "codecs/tiff_source.h:tiff_open")
set(BRIMSEL_FUZZ_EXTRA_SOURCES_resize ${CMAKE_SOURCE_DIR}/tests/reference/reference_stretch.cpp)
set(BRIMSEL_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)

set(BRIMSEL_FUZZ_BUILT_TARGETS "")
foreach(name IN LISTS BRIMSEL_FUZZ_TARGETS)
  set(ready TRUE)
  foreach(need IN LISTS BRIMSEL_FUZZ_NEEDS_${name})
    string(REPLACE ":" ";" need "${need}")
    list(GET need 0 header)
    list(GET need 1 symbol)
    set(found "")
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/${header})
      file(STRINGS ${CMAKE_SOURCE_DIR}/src/${header} found REGEX "${symbol}\\(")
    endif()
    if(NOT found)
      set(ready FALSE)
    endif()
  endforeach()
  if(ready)
    list(APPEND BRIMSEL_FUZZ_BUILT_TARGETS ${name})
  endif()
endforeach()

if(NOT TARGET make_fuzz_seeds)
  # The seed maker writes WebP containers with libwebp's muxer.
  pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)
  add_executable(make_fuzz_seeds ${BRIMSEL_FUZZ_DIR}/make_fuzz_seeds.cpp)
  target_include_directories(make_fuzz_seeds PRIVATE ${BRIMSEL_FUZZ_DIR})
  target_include_directories(make_fuzz_seeds SYSTEM PRIVATE ${JPEG_INCLUDE_DIRS})
  target_link_libraries(make_fuzz_seeds PRIVATE ${JPEG_LIBRARIES} PkgConfig::PNG PkgConfig::LCMS2 PkgConfig::GIF
                        PkgConfig::HEIF PkgConfig::JXL
                        PkgConfig::WEBP PkgConfig::WEBPMUX PkgConfig::TIFF)
  target_compile_options(make_fuzz_seeds PRIVATE ${BRIMSEL_WARN_FLAGS})
endif()
