// Writes the thumbnail suites' fixtures: JPEGs stored turned for every EXIF
// orientation, CMYK and YCCK JPEGs, JPEGs and PNGs with ICC profiles built
// here by Little CMS, PNGs of every colour type and depth, gamma chunks.
//
//   make_thumb_fixtures OUTDIR
//   make_thumb_fixtures --big W H OUT.png
//
// The first form fills OUTDIR and writes OUTDIR/manifest.txt, one line per
// file: "NAME KIND KEY=VALUE ...". KIND is jpeg, png or icc. Keys:
//   size=WxH            the stored size
//   upright=NAME        the picture this file shows once turned upright
//                       (for the orientation files: upright.png)
//   orientation=N       the EXIF Orientation a reader must take (1 for the
//                       broken EXIF payloads)
//   layout=L            the samples as libjpeg delivers them, or as the PNG
//                       holds them: grey, grey-alpha, rgb, rgba, cmyk
//                       (0 = no ink) or cmyk-inverted (255 = no ink: Adobe
//                       marker, and YCCK once decoded)
//   adobe=T             an Adobe APP14 marker with colour transform T
//                       (0 none, 2 YCCK); absent: no marker
//   profile=NAME.icc    the ICC profile the file carries (JPEG APP2, PNG
//                       iCCP), as a file in OUTDIR; reference=NAME.icc is
//                       the profile to convert with for the expected colour
//                       (the same, or for gAMA/cHRM files the profile those
//                       chunks describe, built here)
//   colour=C            what the thumbnail must do about colour: none (no
//                       profile, or sRGB), icc (convert through the
//                       reference profile), formula (CMYK without a
//                       profile: convert_image's formula)
//   app2=N order=O      the profile's APP2 pieces and the order written
//   color_type=C bit_depth=D trns=0|1 interlace=0|1   a PNG's header
//   gamma=G chrm=wx,wy,rx,ry,gx,gy,bx,by srgb=1       a PNG's colour chunks
//   mode=M              the mode a thumbnail of the file has (L, RGB, RGBA)
// The icc lines name the profiles (a kind=... key says what each stands for).
//
// The second form writes a W x H 8-bit RGB PNG without interlacing, a row at
// a time, so that it costs a row of memory (for the memory tests).
#include <errno.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <lcms2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../reference/exif_blob.h"
#include "../reference/icc_profiles.h"
#include "../reference/png_fixture.h"  // channels_of

namespace {

typedef std::vector<unsigned char> Bytes;

std::string g_dir;
FILE* g_manifest = NULL;

void fail(const std::string& what) {
  fprintf(stderr, "make_thumb_fixtures: %s\n", what.c_str());
  exit(1);
}

void write_file(const std::string& name, const Bytes& bytes) {
  std::string path = g_dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    fail("cannot write " + path);
  }
}

void manifest(const std::string& name, const char* kind, const std::string& keys) {
  fprintf(g_manifest, "%s %s %s\n", name.c_str(), kind, keys.c_str());
}

std::string size_key(unsigned w, unsigned h) { return "size=" + std::to_string(w) + "x" + std::to_string(h); }

// ---------------------------------------------------------------------------
// Pictures.

struct Picture {
  unsigned w, h, channels;
  Bytes px;
  unsigned char* at(unsigned x, unsigned y) { return &px[(static_cast<size_t>(y) * w + x) * channels]; }
};

// The asymmetric picture of the orientation tests: four quadrants of
// distinct colours and an off-centre mark near the top-left corner, so every
// turn and flip gives a different picture.
Picture upright_picture() {
  Picture p = {48, 32, 3, Bytes(48 * 32 * 3)};
  const unsigned char quadrant[4][3] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 220, 60}};
  for (unsigned y = 0; y < p.h; ++y) {
    for (unsigned x = 0; x < p.w; ++x) {
      int q = (x >= p.w / 2 ? 1 : 0) + (y >= p.h / 2 ? 2 : 0);
      unsigned char* o = p.at(x, y);
      memcpy(o, quadrant[q], 3);
      if (x >= 4 && x < 12 && y >= 4 && y < 12) o[0] = o[1] = o[2] = 250;  // the mark
      if (x >= 16 && x < 20 && y >= 4 && y < 8) o[0] = o[1] = o[2] = 10;
    }
  }
  return p;
}

// The stored picture of orientation o: turned so that applying o gives the
// upright one (EXIF: 0th row / 0th column positions).
Picture stored_for(const Picture& u, int o) {
  bool swap = o >= 5;
  Picture s = {swap ? u.h : u.w, swap ? u.w : u.h, u.channels, Bytes(u.px.size())};
  for (unsigned sy = 0; sy < s.h; ++sy) {
    for (unsigned sx = 0; sx < s.w; ++sx) {
      unsigned dx = sx, dy = sy;
      switch (o) {
        case 2: dx = u.w - 1 - sx; break;
        case 3: dx = u.w - 1 - sx; dy = u.h - 1 - sy; break;
        case 4: dy = u.h - 1 - sy; break;
        case 5: dx = sy; dy = sx; break;
        case 6: dx = s.h - 1 - sy; dy = sx; break;
        case 7: dx = s.h - 1 - sy; dy = s.w - 1 - sx; break;
        case 8: dx = sy; dy = s.w - 1 - sx; break;
        default: break;
      }
      memcpy(s.at(sx, sy), const_cast<Picture&>(u).at(dx, dy), u.channels);
    }
  }
  return s;
}

// A colour chart: 8 x 6 flat patches of 8 x 8 pixels (each a whole JPEG
// block, so a quality-100 4:4:4 file keeps it closely), saturated and mixed
// colours, greys and dark tones.
Picture colour_chart(unsigned channels) {
  Picture p = {64, 48, channels, Bytes(64 * 48 * channels)};
  for (unsigned y = 0; y < p.h; ++y) {
    for (unsigned x = 0; x < p.w; ++x) {
      unsigned i = (y / 8) * 8 + x / 8;  // patch 0..47
      unsigned char* o = p.at(x, y);
      for (unsigned c = 0; c < channels; ++c) {
        unsigned v;
        if (channels == 1) {
          v = i * 255 / 47;
        } else if (i < 8) {
          v = (i >> c) & 1 ? 255 : 0;  // the corners of the cube (CMYK: single and paired inks)
        } else {
          v = (i * (37 + 29 * c) + c * 71) % 256;
        }
        o[c] = static_cast<unsigned char>(v);
      }
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// JPEG.

struct Marker {
  int code;  // JPEG_APP0 + n
  Bytes payload;
};

enum JpegColour { J_GREY, J_RGB, J_CMYK, J_YCCK };

Bytes encode_jpeg(const Picture& p, JpegColour colour, bool adobe_marker, const std::vector<Marker>& markers) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = NULL;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = p.w;
  c.image_height = p.h;
  c.input_components = static_cast<int>(p.channels);
  c.in_color_space = colour == J_GREY ? JCS_GRAYSCALE : colour == J_RGB ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  if (colour == J_YCCK) jpeg_set_colorspace(&c, JCS_YCCK);
  if (colour == J_CMYK) jpeg_set_colorspace(&c, JCS_CMYK);
  if (colour == J_CMYK || colour == J_YCCK) c.write_Adobe_marker = adobe_marker;
  jpeg_set_quality(&c, 100, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;  // 4:4:4, so colours stay sharp
    c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  for (const Marker& m : markers) {
    jpeg_write_marker(&c, m.code, m.payload.data(), static_cast<unsigned>(m.payload.size()));
  }
  size_t stride = static_cast<size_t>(p.w) * p.channels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&p.px[c.next_scanline * stride]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(mem, mem + mem_size);
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

Marker exif_marker(const Bytes& payload) { return {JPEG_APP0 + 1, payload}; }

// The profile as APP2 pieces, written in the order given (1-based numbers).
std::vector<Marker> icc_markers(const Bytes& icc, int pieces, const std::vector<int>& order) {
  std::vector<Bytes> payloads = icc_profiles::app2_payloads(icc, pieces);
  std::vector<Marker> out;
  for (int seq : order) out.push_back({JPEG_APP0 + 2, payloads[seq - 1]});
  return out;
}

std::vector<int> in_order(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// ---------------------------------------------------------------------------
// PNG.

struct PngSpec {
  unsigned w, h;
  int color_type, bit_depth;
  bool interlace;
  Bytes rows;                    // packed rows as stored
  std::vector<png_color> palette;
  Bytes palette_alpha;           // tRNS of a palette image
  bool trns_colour;
  png_color_16 trns;             // tRNS of a grey or RGB image
  const Bytes* iccp;
  uint32_t gamma;                // 0: no gAMA
  const double* chrm;            // 8 values or null
  bool srgb;
};

PngSpec png_spec(unsigned w, unsigned h, int color_type, int bit_depth) {
  PngSpec s;
  s.w = w;
  s.h = h;
  s.color_type = color_type;
  s.bit_depth = bit_depth;
  s.interlace = false;
  s.trns_colour = false;
  memset(&s.trns, 0, sizeof s.trns);
  s.iccp = NULL;
  s.gamma = 0;
  s.chrm = NULL;
  s.srgb = false;
  return s;
}

// The libpng part, with nothing that has a destructor: libpng may long-jump.
bool write_png_stream(FILE* f, const PngSpec& s, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return false;
  png_infop info = png_create_info_struct(png);
  if (info == NULL || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, s.w, s.h, s.bit_depth, s.color_type,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) {
    png_set_PLTE(png, info, const_cast<png_colorp>(s.palette.data()), static_cast<int>(s.palette.size()));
  }
  if (!s.palette_alpha.empty()) {
    png_set_tRNS(png, info, const_cast<png_bytep>(s.palette_alpha.data()),
                 static_cast<int>(s.palette_alpha.size()), NULL);
  }
  if (s.trns_colour) png_set_tRNS(png, info, NULL, 0, const_cast<png_color_16p>(&s.trns));
  if (s.iccp != NULL) {
    png_set_iCCP(png, info, "fixture profile", PNG_COMPRESSION_TYPE_BASE, s.iccp->data(),
                 static_cast<png_uint_32>(s.iccp->size()));
  }
  if (s.srgb) png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  if (s.gamma != 0) png_set_gAMA_fixed(png, info, s.gamma);
  if (s.chrm != NULL) {
    png_set_cHRM(png, info, s.chrm[0], s.chrm[1], s.chrm[2], s.chrm[3], s.chrm[4], s.chrm[5], s.chrm[6],
                 s.chrm[7]);
  }
  png_write_info(png, info);
  if (s.interlace) png_set_interlace_handling(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

void write_png(const std::string& name, const PngSpec& s) {
  size_t rowbytes = s.rows.size() / s.h;
  std::vector<png_bytep> rows(s.h);
  for (unsigned y = 0; y < s.h; ++y) rows[y] = const_cast<png_bytep>(&s.rows[y * rowbytes]);
  std::string path = g_dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) fail("cannot write " + path);
  bool ok = write_png_stream(f, s, rows.data());
  if (fclose(f) != 0 || !ok) fail("libpng failed on " + path);
}

// Sample c of pixel (x, y) for a PNG of the type, at the stored depth:
// colour from the upright picture (grey: its luminance), alpha rising
// left to right from 0 to full; 16-bit samples vary in their low byte so
// that rounding to 8 bits is seen; low depths quantise.
unsigned png_sample(Picture& u, int color_type, int depth, unsigned x, unsigned y, int c) {
  const unsigned char* rgb = u.at(x % u.w, y % u.h);
  int ch = png_fixture::channels_of(color_type);
  bool alpha = color_type == PNG_COLOR_TYPE_GRAY_ALPHA || color_type == PNG_COLOR_TYPE_RGB_ALPHA;
  unsigned v8;
  if (alpha && c == ch - 1) {
    v8 = x * 255 / (u.w - 1);
  } else if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    v8 = (rgb[0] * 77 + rgb[1] * 150 + rgb[2] * 29 + 128) >> 8;
    v8 = (v8 + x * 2) & 255;  // a ramp across, so the grey levels differ in each quadrant
  } else {
    v8 = rgb[c];
  }
  if (depth == 16) {
    int low = static_cast<int>((x * 37 + y * 11 + c * 5) % 200) - 100;
    int v = static_cast<int>(v8) * 257 + low;
    return static_cast<unsigned>(v < 0 ? 0 : v > 65535 ? 65535 : v);
  }
  return v8 >> (8 - depth);
}

Bytes pack_rows(Picture& u, int color_type, int depth, unsigned w, unsigned h,
                unsigned (*index)(unsigned, unsigned, int)) {
  int ch = png_fixture::channels_of(color_type);
  size_t rowbytes = (static_cast<size_t>(w) * ch * depth + 7) / 8;
  Bytes out(rowbytes * h, 0);
  for (unsigned y = 0; y < h; ++y) {
    unsigned char* row = &out[y * rowbytes];
    for (unsigned x = 0; x < w; ++x) {
      for (int c = 0; c < ch; ++c) {
        unsigned v = index ? index(x, y, depth) : png_sample(u, color_type, depth, x, y, c);
        size_t i = static_cast<size_t>(x) * ch + c;
        if (depth == 16) {
          row[2 * i] = static_cast<unsigned char>(v >> 8);
          row[2 * i + 1] = static_cast<unsigned char>(v & 255);
        } else if (depth == 8) {
          row[i] = static_cast<unsigned char>(v);
        } else {
          int per = 8 / depth;
          row[i / per] = static_cast<unsigned char>(row[i / per] | (v << (8 - depth * (1 + i % per))));
        }
      }
    }
  }
  return out;
}

// Palette index of (x, y): quadrants first, then finer stripes as the depth allows.
unsigned palette_index(unsigned x, unsigned y, int depth) {
  unsigned q = (x >= 24 ? 1 : 0) + (y >= 16 ? 2 : 0);
  unsigned n = 1u << depth;
  return (q + 4 * ((x / 3 + y / 5) % 64)) % n;
}

std::vector<png_color> fixture_palette(int depth) {
  std::vector<png_color> pal(1u << depth);
  for (size_t i = 0; i < pal.size(); ++i) {
    pal[i].red = static_cast<png_byte>(i % 4 == 0 || i % 4 == 3 ? 220 - i / 4 : 40 + i / 8);
    pal[i].green = static_cast<png_byte>(i % 4 == 1 || i % 4 == 3 ? 200 - i / 4 : 60 + i / 8);
    pal[i].blue = static_cast<png_byte>(i % 4 == 2 ? 220 - i / 4 : 60 + i / 4);
  }
  return pal;
}

const char* png_mode(int color_type, bool trns) {
  if (color_type == PNG_COLOR_TYPE_GRAY) return trns ? "RGBA" : "L";
  if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA || color_type == PNG_COLOR_TYPE_RGB_ALPHA) return "RGBA";
  return trns ? "RGBA" : "RGB";
}

std::string png_keys(const PngSpec& s, bool trns) {
  return size_key(s.w, s.h) + " color_type=" + std::to_string(s.color_type) + " bit_depth=" +
         std::to_string(s.bit_depth) + " trns=" + (trns ? "1" : "0") + " interlace=" + (s.interlace ? "1" : "0") +
         " mode=" + png_mode(s.color_type, trns);
}

// A PNG of the type and depth with the picture's content.
PngSpec typed_png(Picture& u, int color_type, int depth, bool trns, bool interlace) {
  PngSpec s = png_spec(u.w, u.h, color_type, depth);
  s.interlace = interlace;
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    s.rows = pack_rows(u, color_type, depth, u.w, u.h, palette_index);
    s.palette = fixture_palette(depth);
    if (trns) {
      // The first entries fade from clear to opaque; the rest stay opaque.
      size_t n = (s.palette.size() + 1) / 2;
      for (size_t i = 0; i < n; ++i) s.palette_alpha.push_back(static_cast<unsigned char>(i * 255 / n));
    }
  } else {
    s.rows = pack_rows(u, color_type, depth, u.w, u.h, NULL);
    if (trns) {
      // The colour of pixel (30, 20), inside the lower right quadrant, is transparent.
      s.trns_colour = true;
      if (color_type == PNG_COLOR_TYPE_GRAY) {
        s.trns.gray = static_cast<png_uint_16>(png_sample(u, color_type, depth, 30, 20, 0));
      } else {
        s.trns.red = static_cast<png_uint_16>(png_sample(u, color_type, depth, 30, 20, 0));
        s.trns.green = static_cast<png_uint_16>(png_sample(u, color_type, depth, 30, 20, 1));
        s.trns.blue = static_cast<png_uint_16>(png_sample(u, color_type, depth, 30, 20, 2));
      }
    }
  }
  return s;
}

const char* type_name(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return "grey";
    case PNG_COLOR_TYPE_RGB: return "rgb";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "greyalpha";
    default: return "rgba";
  }
}

// ---------------------------------------------------------------------------

void write_profiles(std::vector<std::pair<std::string, Bytes>>* profiles) {
  struct P {
    const char* name;
    Bytes (*make)();
    const char* kind;
  };
  const P list[] = {
      {"adobe-rgb.icc", icc_profiles::adobe_rgb, "rgb"},
      {"display-p3.icc", icc_profiles::display_p3, "rgb"},
      {"generic-rgb-18.icc", icc_profiles::generic_rgb_18, "rgb"},
      {"srgb.icc", icc_profiles::srgb, "rgb-srgb"},
      {"grey-dot-gain-20.icc", icc_profiles::grey_dot_gain_20, "grey"},
      {"cmyk-print.icc", icc_profiles::cmyk_print, "cmyk"},
  };
  for (const P& p : list) {
    Bytes b = p.make();
    if (b.empty()) fail(std::string("Little CMS could not build ") + p.name);
    write_file(p.name, b);
    manifest(p.name, "icc", std::string("kind=") + p.kind + " bytes=" + std::to_string(b.size()));
    profiles->push_back({p.name, b});
  }
}

const Bytes& profile(const std::vector<std::pair<std::string, Bytes>>& profiles, const char* name) {
  for (const auto& p : profiles) {
    if (p.first == name) return p.second;
  }
  fail(std::string("no profile ") + name);
  return profiles[0].second;
}

void write_orientation_jpegs(const Picture& upright) {
  for (int big = 0; big < 2; ++big) {
    for (int o = 1; o <= 8; ++o) {
      Picture s = stored_for(upright, o);
      std::string name = "orient" + std::to_string(o) + (big ? "-be.jpg" : "-le.jpg");
      write_file(name, encode_jpeg(s, J_RGB, false, {exif_marker(exif_blob::with_orientation(big != 0, o))}));
      manifest(name, "jpeg", size_key(s.w, s.h) + " orientation=" + std::to_string(o) +
                                 " upright=upright.png layout=rgb colour=none mode=RGB");
    }
  }
  // Broken EXIF: every one reads as orientation 1, so the stored picture
  // is the upright one. Most would say 6 if read carelessly.
  Bytes good = exif_blob::with_orientation(false, 6);
  Bytes truncated(good.begin(), good.begin() + 6 + 8 + 2 + 24 + 6);
  Bytes bad_offset = exif_blob::make(true, {{0x0112, 3, 1, 6}}, true, 8);
  bad_offset[6 + 4] = 0x7F;  // IFD0 offset far past the end
  struct Broken {
    const char* name;
    Bytes payload;
  } broken[] = {
      {"exif-truncated-ifd.jpg", truncated},
      {"exif-bad-offset.jpg", bad_offset},
      {"exif-orientation0.jpg", exif_blob::make(false, {{0x0112, 3, 1, 0}})},
      {"exif-orientation9.jpg", exif_blob::make(true, {{0x0112, 3, 1, 9}})},
      {"exif-wrong-type.jpg", exif_blob::make(false, {{0x0112, 4, 1, 6}})},
  };
  for (const Broken& b : broken) {
    write_file(b.name, encode_jpeg(upright, J_RGB, false, {exif_marker(b.payload)}));
    manifest(b.name, "jpeg", size_key(upright.w, upright.h) +
                                 " orientation=1 upright=upright.png layout=rgb colour=none mode=RGB");
  }
  // An XMP APP1 before the EXIF one: the reader must find the EXIF payload.
  const char xmp_head[] = "http://ns.adobe.com/xap/1.0/";
  Bytes xmp(xmp_head, xmp_head + sizeof xmp_head);
  const char body[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><tiff:Orientation>3</tiff:Orientation></x:xmpmeta>";
  xmp.insert(xmp.end(), body, body + sizeof body - 1);
  Picture s = stored_for(upright, 6);
  write_file("xmp-then-exif6.jpg",
             encode_jpeg(s, J_RGB, false, {{JPEG_APP0 + 1, xmp}, exif_marker(exif_blob::with_orientation(true, 6))}));
  manifest("xmp-then-exif6.jpg", "jpeg",
           size_key(s.w, s.h) + " orientation=6 upright=upright.png layout=rgb colour=none mode=RGB");
}

void write_cmyk_jpegs(const std::vector<std::pair<std::string, Bytes>>& profiles) {
  // The chart's four samples are ink amounts; Adobe-marked files store them
  // inverted, as Photoshop writes them.
  Picture ink = colour_chart(4);
  Picture inverted = ink;
  for (unsigned char& v : inverted.px) v = static_cast<unsigned char>(255 - v);
  const Bytes& cmyk = profile(profiles, "cmyk-print.icc");
  std::string size = size_key(ink.w, ink.h);
  write_file("cmyk-adobe.jpg", encode_jpeg(inverted, J_CMYK, true, {}));
  manifest("cmyk-adobe.jpg", "jpeg", size + " layout=cmyk-inverted adobe=0 colour=formula mode=RGB");
  write_file("cmyk-plain.jpg", encode_jpeg(ink, J_CMYK, false, {}));
  manifest("cmyk-plain.jpg", "jpeg", size + " layout=cmyk colour=formula mode=RGB");
  write_file("ycck-adobe.jpg", encode_jpeg(inverted, J_YCCK, true, {}));
  manifest("ycck-adobe.jpg", "jpeg", size + " layout=cmyk-inverted adobe=2 colour=formula mode=RGB");
  write_file("cmyk-adobe-profile.jpg", encode_jpeg(inverted, J_CMYK, true, icc_markers(cmyk, 2, in_order(2))));
  manifest("cmyk-adobe-profile.jpg", "jpeg",
           size + " layout=cmyk-inverted adobe=0 profile=cmyk-print.icc reference=cmyk-print.icc colour=icc "
                  "app2=2 order=1,2 mode=RGB");
  write_file("cmyk-plain-profile.jpg", encode_jpeg(ink, J_CMYK, false, icc_markers(cmyk, 2, in_order(2))));
  manifest("cmyk-plain-profile.jpg", "jpeg",
           size + " layout=cmyk profile=cmyk-print.icc reference=cmyk-print.icc colour=icc app2=2 order=1,2 mode=RGB");
  write_file("ycck-adobe-profile.jpg", encode_jpeg(inverted, J_YCCK, true, icc_markers(cmyk, 2, in_order(2))));
  manifest("ycck-adobe-profile.jpg", "jpeg",
           size + " layout=cmyk-inverted adobe=2 profile=cmyk-print.icc reference=cmyk-print.icc colour=icc "
                  "app2=2 order=1,2 mode=RGB");
}

void write_profile_jpegs(const std::vector<std::pair<std::string, Bytes>>& profiles) {
  Picture chart = colour_chart(3);
  std::string size = size_key(chart.w, chart.h);
  struct J {
    const char* name;
    const char* profile;
    int pieces;
    std::vector<int> order;
    const char* colour;
  };
  const J list[] = {
      {"adobe-rgb.jpg", "adobe-rgb.icc", 1, {1}, "icc"},
      {"adobe-rgb-split3.jpg", "adobe-rgb.icc", 3, {1, 2, 3}, "icc"},
      {"adobe-rgb-split4-shuffled.jpg", "adobe-rgb.icc", 4, {3, 1, 4, 2}, "icc"},
      {"display-p3.jpg", "display-p3.icc", 1, {1}, "icc"},
      {"generic-rgb-18.jpg", "generic-rgb-18.icc", 1, {1}, "icc"},
      {"srgb-profile.jpg", "srgb.icc", 1, {1}, "none"},
  };
  for (const J& j : list) {
    std::string order;
    for (int k : j.order) order += (order.empty() ? "" : ",") + std::to_string(k);
    write_file(j.name, encode_jpeg(chart, J_RGB, false, icc_markers(profile(profiles, j.profile), j.pieces, j.order)));
    manifest(j.name, "jpeg", size + " layout=rgb profile=" + j.profile + " reference=" + j.profile +
                                 " colour=" + j.colour + " app2=" + std::to_string(j.pieces) + " order=" + order +
                                 " mode=RGB");
  }
  // The same pieces with one missing: no profile.
  std::vector<Marker> partial = icc_markers(profile(profiles, "adobe-rgb.icc"), 3, {1, 3});
  write_file("adobe-rgb-piece-missing.jpg", encode_jpeg(chart, J_RGB, false, partial));
  manifest("adobe-rgb-piece-missing.jpg", "jpeg", size + " layout=rgb app2=3 order=1,3 colour=none mode=RGB");
  Picture grey = colour_chart(1);
  write_file("grey-dot-gain.jpg",
             encode_jpeg(grey, J_GREY, false, icc_markers(profile(profiles, "grey-dot-gain-20.icc"), 1, {1})));
  manifest("grey-dot-gain.jpg", "jpeg",
           size + " layout=grey profile=grey-dot-gain-20.icc reference=grey-dot-gain-20.icc colour=icc app2=1 "
                  "order=1 mode=L");
  // An RGB profile in a grey file does not fit: ignored.
  write_file("grey-rgb-profile.jpg",
             encode_jpeg(grey, J_GREY, false, icc_markers(profile(profiles, "adobe-rgb.icc"), 1, {1})));
  manifest("grey-rgb-profile.jpg", "jpeg",
           size + " layout=grey profile=adobe-rgb.icc colour=none app2=1 order=1 mode=L");
}

void write_typed_pngs(Picture& upright) {
  struct T {
    int color_type;
    std::vector<int> depths;
  };
  const T types[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                     {PNG_COLOR_TYPE_RGB, {8, 16}},
                     {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                     {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                     {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
  for (const T& t : types) {
    for (int d : t.depths) {
      bool can_trns = t.color_type == PNG_COLOR_TYPE_GRAY || t.color_type == PNG_COLOR_TYPE_RGB ||
                      t.color_type == PNG_COLOR_TYPE_PALETTE;
      for (int variant = 0; variant < 3; ++variant) {
        bool trns = variant == 1, interlace = variant == 2;
        if (trns && !can_trns) continue;
        // Interlaced: one per type, at its deepest and shallowest depth.
        if (interlace && d != t.depths.front() && d != t.depths.back()) continue;
        PngSpec s = typed_png(upright, t.color_type, d, trns, interlace);
        std::string name = std::string(type_name(t.color_type)) + std::to_string(d) + (trns ? "-trns" : "") +
                           (interlace ? "-interlaced" : "") + ".png";
        write_png(name, s);
        manifest(name, "png", png_keys(s, trns) + " colour=none");
      }
    }
  }
}

void write_colour_pngs(Picture& upright, const std::vector<std::pair<std::string, Bytes>>& profiles) {
  Picture chart = colour_chart(3);
  auto chart_png = [&](int color_type) {
    PngSpec s = png_spec(chart.w, chart.h, color_type, 8);
    if (color_type == PNG_COLOR_TYPE_RGB) {
      s.rows = chart.px;
    } else {
      s.rows.clear();
      for (size_t i = 0; i < chart.px.size(); i += 3) {
        s.rows.insert(s.rows.end(), chart.px.begin() + i, chart.px.begin() + i + 3);
        s.rows.push_back(static_cast<unsigned char>((i / 3) % chart.w * 255 / (chart.w - 1)));
      }
    }
    return s;
  };
  PngSpec iccp = chart_png(PNG_COLOR_TYPE_RGB);
  iccp.iccp = &profile(profiles, "adobe-rgb.icc");
  write_png("iccp-adobe-rgb.png", iccp);
  manifest("iccp-adobe-rgb.png", "png",
           png_keys(iccp, false) + " layout=rgb profile=adobe-rgb.icc reference=adobe-rgb.icc colour=icc");
  PngSpec iccp_rgba = chart_png(PNG_COLOR_TYPE_RGB_ALPHA);
  iccp_rgba.iccp = &profile(profiles, "display-p3.icc");
  write_png("iccp-display-p3-rgba.png", iccp_rgba);
  manifest("iccp-display-p3-rgba.png", "png",
           png_keys(iccp_rgba, false) + " layout=rgba profile=display-p3.icc reference=display-p3.icc colour=icc");
  PngSpec iccp_srgb = chart_png(PNG_COLOR_TYPE_RGB);
  iccp_srgb.iccp = &profile(profiles, "srgb.icc");
  write_png("iccp-srgb.png", iccp_srgb);
  manifest("iccp-srgb.png", "png", png_keys(iccp_srgb, false) + " layout=rgb profile=srgb.icc colour=none");

  // gAMA (and cHRM) without sRGB or iCCP: the reference is the profile the
  // chunks describe, built here.
  static const double kAdobeChrm[8] = {0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
  struct G {
    const char* name;
    uint32_t gamma;
    const double* chrm;
    const char* reference;
    int color_type;
  };
  const G list[] = {
      {"gamma-100000.png", 100000, NULL, "gamma-100000.icc", PNG_COLOR_TYPE_RGB},
      {"gamma-45455.png", 45455, NULL, "gamma-45455.icc", PNG_COLOR_TYPE_RGB},
      {"gamma-45455-chrm-adobe.png", 45455, kAdobeChrm, "gamma-45455-chrm-adobe.icc", PNG_COLOR_TYPE_RGB},
      {"grey-gamma-100000.png", 100000, NULL, "grey-gamma-100000.icc", PNG_COLOR_TYPE_GRAY},
  };
  for (const G& g : list) {
    cmsToneCurve* curve = cmsBuildGamma(NULL, 100000.0 / g.gamma);
    const double* c = g.chrm;
    cmsCIExyY white = c ? cmsCIExyY{c[0], c[1], 1.0} : icc_profiles::kD65;
    Bytes ref;
    if (g.color_type == PNG_COLOR_TYPE_GRAY) {
      ref = icc_profiles::save(cmsCreateGrayProfile(&white, curve), g.reference);
      cmsFreeToneCurve(curve);
    } else {
      cmsCIExyYTRIPLE prim = c ? cmsCIExyYTRIPLE{{c[2], c[3], 1}, {c[4], c[5], 1}, {c[6], c[7], 1}}
                               : icc_profiles::kSrgbPrimaries;
      ref = icc_profiles::matrix_shaper(g.reference, white, prim, curve);
    }
    write_file(g.reference, ref);
    manifest(g.reference, "icc", std::string("kind=") + (g.color_type == PNG_COLOR_TYPE_GRAY ? "grey" : "rgb") +
                                     " bytes=" + std::to_string(ref.size()));
    PngSpec s = g.color_type == PNG_COLOR_TYPE_GRAY ? typed_png(upright, PNG_COLOR_TYPE_GRAY, 8, false, false)
                                                     : chart_png(PNG_COLOR_TYPE_RGB);
    s.gamma = g.gamma;
    s.chrm = g.chrm;
    write_png(g.name, s);
    std::string keys = png_keys(s, false) + (g.color_type == PNG_COLOR_TYPE_GRAY ? " layout=grey" : " layout=rgb") +
                       " gamma=" + std::to_string(g.gamma);
    if (c) {
      keys += " chrm=";
      for (int i = 0; i < 8; ++i) {
        char v[32];
        snprintf(v, sizeof v, "%s%.5f", i ? "," : "", c[i]);
        keys += v;
      }
    }
    manifest(g.name, "png", keys + " reference=" + g.reference + " colour=icc");
  }
  // An sRGB chunk (with the gAMA and cHRM libpng writes beside it): nothing to do.
  PngSpec srgb = chart_png(PNG_COLOR_TYPE_RGB);
  srgb.srgb = true;
  write_png("srgb-chunk.png", srgb);
  manifest("srgb-chunk.png", "png", png_keys(srgb, false) + " layout=rgb srgb=1 gamma=45455 colour=none");

  // A PNG under a JPEG's name: read by content.
  PngSpec named = typed_png(upright, PNG_COLOR_TYPE_RGB, 8, false, false);
  write_png("png-named.jpg", named);
  manifest("png-named.jpg", "png", png_keys(named, false) + " upright=upright.png colour=none");
}

// Rows of a large RGB picture, one at a time: a smooth gradient with a grid.
int write_big(unsigned w, unsigned h, const char* path) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  unsigned char* row = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * 3));
  if (png == NULL || info == NULL || row == NULL || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    free(row);
    fclose(f);
    return 1;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      bool grid = x % 500 < 4 || y % 500 < 4;
      row[3 * x] = grid ? 0 : static_cast<unsigned char>(static_cast<uint64_t>(x) * 255 / (w > 1 ? w - 1 : 1));
      row[3 * x + 1] = grid ? 0 : static_cast<unsigned char>(static_cast<uint64_t>(y) * 255 / (h > 1 ? h - 1 : 1));
      row[3 * x + 2] = grid ? 0 : 128;
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  free(row);
  return fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--big") == 0) {
    unsigned w = static_cast<unsigned>(strtoul(argv[2], NULL, 10));
    unsigned h = static_cast<unsigned>(strtoul(argv[3], NULL, 10));
    if (w == 0 || h == 0) return 2;
    return write_big(w, h, argv[4]);
  }
  if (argc != 2) {
    fprintf(stderr, "usage: make_thumb_fixtures OUTDIR\n       make_thumb_fixtures --big W H OUT.png\n");
    return 2;
  }
  g_dir = argv[1];
  if (mkdir(g_dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + g_dir);
  g_manifest = fopen((g_dir + "/manifest.txt").c_str(), "w");
  if (g_manifest == NULL) fail("cannot write the manifest");

  Picture upright = upright_picture();
  PngSpec u = png_spec(upright.w, upright.h, PNG_COLOR_TYPE_RGB, 8);
  u.rows = upright.px;
  write_png("upright.png", u);
  manifest("upright.png", "png", png_keys(u, false) + " colour=none");

  std::vector<std::pair<std::string, Bytes>> profiles;
  write_profiles(&profiles);
  write_orientation_jpegs(upright);
  write_cmyk_jpegs(profiles);
  write_profile_jpegs(profiles);
  write_typed_pngs(upright);
  write_colour_pngs(upright, profiles);
  if (fclose(g_manifest) != 0) fail("cannot write the manifest");
  return 0;
}
