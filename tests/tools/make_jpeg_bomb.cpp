// make_jpeg_bomb OUT WIDTH HEIGHT COMPONENTS(1|3|4) SCANS [options]: writes a
// small file that claims a large multi-scan image, to measure what hostile
// progressive files cost the decoder (SCANS 1: one sequential scan).
//
//   --data tiny   (default) each scan carries the data of a 16 x 16 image
//                 only; the decoder runs out of data after a few blocks and
//                 goes through the rest of the scan on nothing
//   --data empty  each scan is its header alone
//   --data real   the whole claimed image is encoded (flat grey: the least
//                 data that size can take; small only with --arith)
//   --repeat dc   every scan repeats the first, interleaved DC scan (every
//                 component's blocks in each scan; the decoder only warns of
//                 the bogus progression)
//   --repeat ac   the DC scan, then every other scan repeats the first
//                 component's AC scan (all 63 coefficients, a scan header
//                 of 10 bytes)
//   --repeat all  (default) the scans of a valid script, cycled when SCANS
//                 exceeds what a valid script can have
//   --repeat dcrefine  a valid script that refines the interleaved DC scan
//                 as often as libjpeg's encoder allows, then the AC scans
//   --repeat refine  a valid script whose AC scans all carry the 63
//                 coefficients: one band per component, refined (SCANS at
//                 most 1 + 11 x COMPONENTS)
//   --sequential  a sequential file of one scan per component (not
//                 progressive); SCANS beyond the components repeat them
//   --arith       arithmetic coding          --restart N  restart interval in MCUs
//   --subsampled  RGB with 2x2 luma (default: every component 1x1)
//
// libjpeg writes the scans; the tool then copies the stored size into the
// frame header and strings the scans together. Table markers are written
// with the script's first round of scans only, so that a scan costs its
// header and data alone; repeats decode with whatever tables are in force.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The tools are built one file each; the writer is shared with native_tests.
#include "../reference/jpeg_fixture.cpp"

namespace {

const int kTinySide = 16;

bool parse_int(const char* text, long low, long high, int* value) {
  char* end = NULL;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *value = static_cast<int>(v);
  return true;
}

size_t marker_length(const std::vector<unsigned char>& b, size_t at) {
  return at + 3 < b.size() ? (static_cast<size_t>(b[at + 2]) << 8 | b[at + 3]) : 0;
}

struct Scan {
  size_t begin;  // the tables written for the scan, or its SOS marker
  size_t sos;    // its SOS marker
  size_t data;   // first byte of entropy-coded data
  size_t end;    // the marker after the data
};

// Splits libjpeg's output into the part up to the frame header's end, the
// scans (each with the table markers written just before it) and the rest.
bool split(const std::vector<unsigned char>& b, size_t* frame_end, size_t* sof_at,
           std::vector<Scan>* scans) {
  size_t at = 2;  // after SOI
  size_t scan_begin = 0;
  *frame_end = 0;
  while (at + 2 <= b.size()) {
    if (b[at] != 0xFF) return false;
    unsigned char m = b[at + 1];
    if (m == 0xD9) return *frame_end != 0 && !scans->empty();
    if (at + 4 > b.size()) return false;
    size_t length = marker_length(b, at);
    if (length < 2 || at + 2 + length > b.size()) return false;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      *sof_at = at;
      *frame_end = at + 2 + length;
      scan_begin = *frame_end;
    }
    at += 2 + length;
    if (m != 0xDA) continue;
    Scan scan;
    scan.begin = scan_begin;
    scan.sos = at - 2 - length;
    scan.data = at;
    // Entropy-coded data runs to the first marker that is neither a
    // stuffed zero nor a restart marker.
    while (at + 1 < b.size() &&
           !(b[at] == 0xFF && b[at + 1] != 0x00 && (b[at + 1] < 0xD0 || b[at + 1] > 0xD7))) {
      ++at;
    }
    scan.end = at;
    scans->push_back(scan);
    scan_begin = at;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr,
            "usage: %s OUT WIDTH HEIGHT COMPONENTS(1|3|4) SCANS [--data tiny|empty|real] "
            "[--repeat all|dc|ac|dcrefine|refine] [--arith] [--restart N] [--subsampled] "
            "[--sequential]\n",
            argv[0]);
    return 2;
  }
  int width = 0, height = 0, components = 0, scans = 0, restart = 0;
  bool ok = parse_int(argv[2], 1, 65500, &width) && parse_int(argv[3], 1, 65500, &height) &&
            parse_int(argv[4], 1, 4, &components) && components != 2 &&
            parse_int(argv[5], 1, 1000000, &scans);
  const char* data = "tiny";
  const char* repeat = "all";
  bool arith = false, subsampled = false, sequential = false;
  for (int i = 6; ok && i < argc; ++i) {
    if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      data = argv[++i];
      ok = strcmp(data, "tiny") == 0 || strcmp(data, "empty") == 0 || strcmp(data, "real") == 0;
    } else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = argv[++i];
      ok = strcmp(repeat, "all") == 0 || strcmp(repeat, "dc") == 0 ||
           strcmp(repeat, "ac") == 0 || strcmp(repeat, "dcrefine") == 0 ||
           strcmp(repeat, "refine") == 0;
    } else if (strcmp(argv[i], "--restart") == 0 && i + 1 < argc) {
      ok = parse_int(argv[++i], 0, 65535, &restart);
    } else if (strcmp(argv[i], "--arith") == 0) {
      arith = true;
    } else if (strcmp(argv[i], "--subsampled") == 0) {
      subsampled = true;
    } else if (strcmp(argv[i], "--sequential") == 0) {
      sequential = true;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    fprintf(stderr, "make_jpeg_bomb: bad arguments (run without any for usage)\n");
    return 2;
  }

  bool real = strcmp(data, "real") == 0;
  // Scans from `repeated` on repeat that one scan of the script.
  size_t repeated = strcmp(repeat, "dc") == 0 ? 0 : strcmp(repeat, "ac") == 0 ? 1 : SIZE_MAX;
  JpegFixtureRecipe recipe;
  recipe.width = real ? width : kTinySide;
  recipe.height = real ? height : kTinySide;
  recipe.components = components;
  recipe.pattern = real ? JPEG_PATTERN_FLAT : JPEG_PATTERN_NOISE;
  recipe.arithmetic = arith;
  recipe.restart_interval = restart;
  recipe.full_chroma = !subsampled;
  int most = jpeg_fixture_max_scans(components);
  recipe.scans = repeated != SIZE_MAX ? 1 + components : (scans < most ? scans : most);
  if (recipe.scans < 1 + components) recipe.scans = 1 + components;
  if (scans == 1) recipe.scans = 0;  // one sequential scan
  if (strcmp(repeat, "dcrefine") == 0) recipe.dc_refinements = 10;
  if (strcmp(repeat, "refine") == 0) recipe.full_band_ac = true;
  if (sequential) {
    recipe.scans = 0;
    recipe.separate_scans = true;
  }
  std::vector<unsigned char> encoded = encode_jpeg_fixture(recipe);

  size_t frame_end = 0, sof_at = 0;
  std::vector<Scan> parts;
  if (encoded.empty() || !split(encoded, &frame_end, &sof_at, &parts)) {
    fprintf(stderr, "make_jpeg_bomb: libjpeg's output could not be split into scans\n");
    return 1;
  }
  std::vector<unsigned char> out(encoded.begin(), encoded.begin() + frame_end);
  out[sof_at + 5] = static_cast<unsigned char>(height >> 8);
  out[sof_at + 6] = static_cast<unsigned char>(height & 0xFF);
  out[sof_at + 7] = static_cast<unsigned char>(width >> 8);
  out[sof_at + 8] = static_cast<unsigned char>(width & 0xFF);
  bool empty = strcmp(data, "empty") == 0;
  for (size_t k = 0; k < static_cast<size_t>(scans); ++k) {
    size_t part = k < repeated ? k % parts.size() : repeated;
    // Tables come with the script's first round only.
    bool first_round = k < parts.size() && (k < repeated || k == repeated);
    const Scan& s = parts[part];
    size_t from = first_round ? s.begin : s.sos;
    out.insert(out.end(), encoded.begin() + from, encoded.begin() + (empty ? s.data : s.end));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);

  FILE* f = fopen(argv[1], "wb");
  if (f == NULL || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    fprintf(stderr, "make_jpeg_bomb: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
