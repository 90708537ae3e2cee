// JPEG fixture writer: gradients and LCG noise, compressed by libjpeg.
#include "jpeg_fixture.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

namespace {

// Turns a recipe into a reproducible JPEG: the recipe is checked, an explicit scan script is built
// if it asks for one, the pixels are generated, and libjpeg compresses them into a stdio stream.
// The path and in-memory entry points are wrappers that open a stream, hand it to the stream
// writer and close it. Vectors stay with the stream writer while compress sees only raw pointers,
// because a libjpeg error jumps back into compress by longjmp.
struct FixtureErrorManager {
  // Must stay the first member: libjpeg holds a pointer to pub, and the error handler casts it
  // back to the whole struct to reach jump.
  jpeg_error_mgr pub;
  jmp_buf jump;
};

extern "C" void fixture_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  // libjpeg does not expect error_exit to return, so control goes back to the setjmp in compress,
  // which cleans up and reports false.
  longjmp(reinterpret_cast<FixtureErrorManager*>(cinfo->err)->jump, 1);
}

// libjpeg's encoder takes point transforms (Ah, Al) up to 10 for 8-bit samples.
const int kMostRefinements = 10;
const int kAcCoefficients = 63;

void add_scan(std::vector<jpeg_scan_info>* script, int component, int ss, int se, int ah, int al) {
  jpeg_scan_info scan;
  memset(&scan, 0, sizeof scan);
  scan.comps_in_scan = 1;
  scan.component_index[0] = component;
  scan.Ss = ss;
  scan.Se = se;
  scan.Ah = ah;
  scan.Al = al;
  script->push_back(scan);
}

// The AC scans of one component, count of them (1 to 63 * 11): bands of
// coefficients while there are at most 63, then single coefficients, each
// sent first at a point transform and refined down to 0. With full_band
// (count at most 11), all 63 coefficients go in every scan instead.
void add_ac_scans(std::vector<jpeg_scan_info>* script, int component, int count, bool full_band) {
  if (full_band) {
    // For count 3 the scans have (Ah, Al) of (0, 2), (2, 1) and (1, 0), so each refinement starts
    // at the bit where the previous scan stopped.
    add_scan(script, component, 1, kAcCoefficients, 0, count - 1);
    for (int ah = count - 1; ah > 0; --ah) add_scan(script, component, 1, kAcCoefficients, ah, ah - 1);
    return;
  }
  if (count <= kAcCoefficients) {
    int start = 1;
    for (int b = 0; b < count; ++b) {
      // The first 63 % count bands take one extra coefficient, so the bands cover 1 to 63 without
      // gap or overlap. Count 4 gives widths 16, 16, 16, 15.
      int width = kAcCoefficients / count + (b < kAcCoefficients % count ? 1 : 0);
      add_scan(script, component, start, start + width - 1, 0, 0);
      start += width;
    }
    return;
  }
  int extra = count - kAcCoefficients;
  for (int k = 1; k <= kAcCoefficients; ++k) {
    // Refinements beyond one scan per coefficient go to the lowest coefficients first: count 65
    // leaves extra 2, so coefficients 1 and 2 get one refinement each and the rest are sent whole.
    int refinements = extra / kAcCoefficients + (k - 1 < extra % kAcCoefficients ? 1 : 0);
    add_scan(script, component, k, k, 0, refinements);
    for (int ah = refinements; ah > 0; --ah) add_scan(script, component, k, k, ah, ah - 1);
  }
}

// A valid progressive script of exactly count scans: one interleaved DC scan
// and its refinements (as many as asked for, and more when the AC scans alone
// cannot make up the count), then the AC scans shared out over the components.
std::vector<jpeg_scan_info> progressive_script(int components, int count, int dc_refinements,
                                               bool full_band) {
  std::vector<jpeg_scan_info> script;
  int most_ac = kAcCoefficients * (kMostRefinements + 1) * components;
  // Keeps at least one AC scan for each component: 6 scans of 3 components allow at most 2 DC
  // refinements.
  if (dc_refinements > count - 1 - components) dc_refinements = count - 1 - components;
  if (dc_refinements > kMostRefinements) dc_refinements = kMostRefinements;
  // Raises the DC share when the AC scans are at their limit: with 1 component and 704 scans, 703
  // remain after the first, 693 can be AC, so 10 must be DC refinements.
  if (count - 1 - dc_refinements > most_ac) dc_refinements = count - 1 - most_ac;
  int ac = count - 1 - dc_refinements;
  jpeg_scan_info dc;
  // Zeroing leaves Ss and Se at 0, which makes this a DC-only scan, and Ah at 0, which marks the
  // first pass.
  memset(&dc, 0, sizeof dc);
  dc.comps_in_scan = components;
  for (int c = 0; c < components; ++c) dc.component_index[c] = c;
  dc.Al = dc_refinements;
  script.push_back(dc);
  for (int ah = dc_refinements; ah > 0; --ah) {
    dc.Ah = ah;
    dc.Al = ah - 1;
    script.push_back(dc);
  }
  for (int c = 0; c < components; ++c) {
    // The first components absorb the remainder: 10 AC scans over 3 components are split 4, 3, 3.
    add_ac_scans(&script, c, ac / components + (c < ac % components ? 1 : 0), full_band);
  }
  return script;
}

// Arms setjmp: only the libjpeg structs and plain pointers live here.
bool compress(FILE* file, const JpegFixtureRecipe& recipe, const unsigned char* pixels,
              const jpeg_scan_info* script, int script_scans) {
  jpeg_compress_struct cinfo;
  FixtureErrorManager jerr;
  memset(&cinfo, 0, sizeof cinfo);  // nothing for destroy to free if create fails
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = fixture_error_exit;
  // Set before the create call, since that call can already report an error through the handler.
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(recipe.width);
  cinfo.image_height = static_cast<JDIMENSION>(recipe.height);
  cinfo.input_components = recipe.components;
  cinfo.in_color_space = recipe.components == 1   ? JCS_GRAYSCALE
                         : recipe.components == 4 ? JCS_CMYK
                                                : JCS_RGB;
  // Needs in_color_space to be set already, and resets the sampling, script, coding and restart
  // settings, so the recipe's overrides must come after it.
  jpeg_set_defaults(&cinfo);  // RGB becomes YCbCr, grey and CMYK stay as they are
  jpeg_set_quality(&cinfo, recipe.quality, TRUE);
  if (recipe.full_chroma) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  if (script != NULL) {
    // Only the pointer is stored, so the caller's script must outlive the compression. An explicit
    // script takes precedence over the progressive flag.
    cinfo.scan_info = script;
    cinfo.num_scans = script_scans;
  } else if (recipe.progressive) {
    jpeg_simple_progression(&cinfo);
  }
  cinfo.arith_code = recipe.arithmetic ? TRUE : FALSE;
  cinfo.restart_interval = static_cast<unsigned int>(recipe.restart_interval);
  jpeg_start_compress(&cinfo, TRUE);
  size_t row_bytes = static_cast<size_t>(recipe.width) * static_cast<size_t>(recipe.components);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the next
  // row.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * row_bytes);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::vector<unsigned char> jpeg_fixture_pixels(const JpegFixtureRecipe& recipe) {
  std::vector<unsigned char> pixels(static_cast<size_t>(recipe.width) * recipe.height * recipe.components);
  // Seeding from the size alone makes equal sizes repeat the same noise, whatever the pattern or
  // quality.
  uint32_t state = 0x2545F491u ^ static_cast<uint32_t>(recipe.width * 7919 + recipe.height);
  size_t at = 0;
  for (int y = 0; y < recipe.height; ++y) {
    for (int x = 0; x < recipe.width; ++x) {
      for (int c = 0; c < recipe.components; ++c) {
        // Each channel ramps along its own direction so that a transposed,
        // mirrored or channel-swapped decode shows.
        int w = recipe.width > 1 ? recipe.width - 1 : 1;
        // A one-pixel side uses a divisor of 1 to avoid dividing by zero; its coordinate is 0
        // anyway.
        int h = recipe.height > 1 ? recipe.height - 1 : 1;
        int ramp;
        switch (c % 4) {
          case 0: ramp = 255 * x / w; break;
          case 1: ramp = 255 * y / h; break;
          case 2: ramp = 255 - 255 * x / w; break;
          default: ramp = 128 + 127 * (x - y) / (w + h); break;
        }
        // Steps once per sample even for patterns that ignore it. The noise comes from the top
        // byte because the low bits of such a generator repeat with short periods.
        state = state * 1664525u + 1013904223u;
        int noise = static_cast<int>(state >> 24) - 128;  // -128..127
        int v;
        switch (recipe.pattern) {
          case JPEG_PATTERN_GRADIENT: v = ramp; break;
          case JPEG_PATTERN_NOISE: v = noise + 128; break;
          case JPEG_PATTERN_FLAT: v = 128; break;
          // Scales the noise to -24..23, which can push a ramp value outside a byte, hence the
          // clamp below.
          default: v = ramp + noise * 24 / 128; break;
        }
        pixels[at++] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return pixels;
}

int jpeg_fixture_max_scans(int components) {
  // One DC band plus 63 AC coefficients per component, each sent once and refined up to 10 times:
  // 704 for one component, 2090 for three.
  return (kMostRefinements + 1) * (1 + kAcCoefficients * components);
}

bool write_jpeg_fixture_stream(FILE* file, const JpegFixtureRecipe& recipe) {
  // A positive scan count needs one DC scan and one AC scan per component. Refusal happens before
  // anything is written to the stream.
  if (recipe.width <= 0 || recipe.height <= 0 ||
      (recipe.components != 1 && recipe.components != 3 && recipe.components != 4) ||
      recipe.restart_interval < 0 || recipe.dc_refinements < 0 ||
      (recipe.scans > 0 && (recipe.scans < 1 + recipe.components ||
                            recipe.scans > jpeg_fixture_max_scans(recipe.components))) ||
      (recipe.full_band_ac && recipe.scans - 1 - recipe.dc_refinements >
                                  (kMostRefinements + 1) * recipe.components))
    return false;
  std::vector<jpeg_scan_info> script;
  if (recipe.scans > 0) {
    script = progressive_script(recipe.components, recipe.scans, recipe.dc_refinements,
                                recipe.full_band_ac);
  } else if (recipe.separate_scans) {
    // Each scan spans coefficients 0 to 63 at full precision, which libjpeg treats as sequential
    // rather than progressive.
    for (int c = 0; c < recipe.components; ++c) add_scan(&script, c, 0, kAcCoefficients, 0, 0);
  }
  std::vector<unsigned char> pixels = jpeg_fixture_pixels(recipe);
  return compress(file, recipe, pixels.data(), script.empty() ? NULL : script.data(),
                  static_cast<int>(script.size()));
}

bool write_jpeg_fixture(const std::string& path, const JpegFixtureRecipe& recipe) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == NULL) return false;
  bool ok = write_jpeg_fixture_stream(file, recipe);
  // fclose comes first so that the file is closed even after a failed write, and an error while
  // flushing also yields false.
  return fclose(file) == 0 && ok;
}

// An empty result signals failure; the temporary file disappears when closed.
std::vector<unsigned char> encode_jpeg_fixture(const JpegFixtureRecipe& recipe) {
  std::vector<unsigned char> bytes;
  FILE* file = tmpfile();
  if (file == NULL) return bytes;
  if (write_jpeg_fixture_stream(file, recipe) && fflush(file) == 0) {
    // The stream stands at its end after writing, so its position is the size; ftell's -1 on error
    // becomes an empty result. The rewind is also required before switching from writing to
    // reading.
    long size = ftell(file);
    rewind(file);
    bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
    if (!bytes.empty() && fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
  }
  fclose(file);
  return bytes;
}
