// JPEG fixture writer for the tests: deterministic pixels compressed with libjpeg.
#ifndef BRIMSEL_TEST_JPEG_FIXTURE_H
#define BRIMSEL_TEST_JPEG_FIXTURE_H

#include <stdio.h>

#include <string>
#include <vector>

// Pixel patterns. All are deterministic functions of the size and position.
enum JpegFixturePattern {
  JPEG_PATTERN_GRADIENT = 0,        // smooth ramps, one direction per channel
  JPEG_PATTERN_GRADIENT_NOISE = 1,  // the ramps plus seeded LCG noise of +-24
  JPEG_PATTERN_NOISE = 2,           // LCG noise alone
  JPEG_PATTERN_FLAT = 3,            // every sample 128 (the least data a size can take)
};

struct JpegFixtureRecipe {
  int width;
  int height;
  int components;  // 1 grey, 3 RGB (stored as YCbCr), 4 CMYK (stored as is)
  int quality = 90;
  int pattern = JPEG_PATTERN_GRADIENT_NOISE;
  bool progressive = false;  // libjpeg's own progressive script
  // When positive: progressive with exactly this many scans, from a valid
  // script (one interleaved DC scan, then AC bands per component, split by
  // successive approximation once single coefficients run out). At least
  // 1 + components and at most jpeg_fixture_max_scans(components).
  int scans = 0;
  // Interleaved DC refinement scans among those (up to 10, as many as fit).
  int dc_refinements = 0;
  // Every AC scan carries all 63 coefficients: a component's AC scans are one
  // band sent at a point transform and refined down to 0 (at most 11 scans
  // a component).
  bool full_band_ac = false;
  // Sequential (scans 0), one scan per component instead of one interleaved scan.
  bool separate_scans = false;
  bool arithmetic = false;   // arithmetic instead of Huffman coding
  int restart_interval = 0;  // MCUs between restart markers (0: none)
  bool full_chroma = false;  // every component sampled 1x1 (RGB is 2x2 luma otherwise)
};

// The most scans a valid script of the fixture writer can have.
int jpeg_fixture_max_scans(int components);

// The interleaved samples the writer compresses: width * components bytes a
// row, rows top to bottom.
std::vector<unsigned char> jpeg_fixture_pixels(const JpegFixtureRecipe& recipe);

// Compresses the pattern into an open stream / a new file / memory. False
// (with libjpeg's message on stderr) when libjpeg refuses the parameters.
bool write_jpeg_fixture_stream(FILE* file, const JpegFixtureRecipe& recipe);
bool write_jpeg_fixture(const std::string& path, const JpegFixtureRecipe& recipe);
std::vector<unsigned char> encode_jpeg_fixture(const JpegFixtureRecipe& recipe);

#endif
