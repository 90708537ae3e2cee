// The HEIF/AVIF and JPEG XL row sources read directly: fixtures encoded by
// heif-enc, avifenc, cjxl and libjxl's encoder from pictures of known
// content, checked against the pictures themselves where the coding is
// lossless and against heif-convert, avifdec and djxl where it is not.
#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/pool.h"
#include "codecs/heif_source.h"
#include "codecs/jxl_source.h"
#include "codecs/row_source.h"
#include "color/color_manage.h"
#include "icc_profiles.h"
#include "raster/resize.h"
#include "road/road.h"
#include "road/thumbnail.h"
#include "stdout_capture.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Picture {
  unsigned w = 0, h = 0, channels = 0, bits = 8;
  std::vector<unsigned> px;  // samples, row by row
  unsigned at(unsigned x, unsigned y, unsigned c) const { return px[(static_cast<size_t>(y) * w + x) * channels + c]; }
};

// A picture no rotation or mirror leaves alone: every sample differs with
// x and y, and alpha (when there is one) varies too.
Picture pattern(unsigned w, unsigned h, unsigned channels, unsigned bits, bool smooth = false) {
  Picture p;
  p.w = w;
  p.h = h;
  p.channels = channels;
  p.bits = bits;
  unsigned max = (1u << bits) - 1;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      for (unsigned c = 0; c < channels; ++c) {
        unsigned v8 = (x * 255 / (w - 1) * (c == 0) + y * 255 / (h - 1) * (c == 1) + ((x * 7 + y * 13) % 256) * (c == 2)) % 256;
        if (c == 3 || (channels == 2 && c == 1)) v8 = 40 + (x + 2 * y) % 200;
        if (channels <= 2 && c == 0) v8 = (x * 11 + y * 5) % 256;
        // Smooth: gradients only, which chroma subsampling and scaling keep.
        if (smooth) v8 = c == 0 ? x * 255 / (w - 1) : c == 1 ? y * 255 / (h - 1) : c == 2 ? (x + y) * 255 / (w + h - 2) : 128 + x * 100 / w;
        unsigned v = bits == 8 ? v8 : (v8 * 257 + x * 3 + y) % (max + 1);
        p.px.push_back(v);
      }
  return p;
}

bool write_png(const std::string& path, const Picture& p, const Bytes& icc = Bytes()) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  int type = p.channels == 1 ? PNG_COLOR_TYPE_GRAY : p.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
             : p.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, p.w, p.h, static_cast<int>(p.bits), type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!icc.empty()) {
    png_set_iCCP(png, info, "icc", 0, icc.data(), static_cast<png_uint_32>(icc.size()));
  }
  png_write_info(png, info);
  size_t bps = p.bits == 16 ? 2 : 1;
  Bytes row(static_cast<size_t>(p.w) * p.channels * bps);
  for (unsigned y = 0; y < p.h; ++y) {
    for (size_t i = 0; i < static_cast<size_t>(p.w) * p.channels; ++i) {
      unsigned v = p.px[static_cast<size_t>(y) * p.w * p.channels + i];
      if (bps == 2) {
        row[2 * i] = static_cast<unsigned char>(v >> 8);
        row[2 * i + 1] = static_cast<unsigned char>(v);
      } else {
        row[i] = static_cast<unsigned char>(v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  return fclose(f) == 0;
}

// A PNG read back as it is stored (16-bit samples kept), palettes expanded.
Picture read_png(const std::string& path) {
  Picture p;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return p;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    fclose(f);
    return Picture();
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_expand(png);
  png_read_update_info(png, info);
  p.w = png_get_image_width(png, info);
  p.h = png_get_image_height(png, info);
  p.channels = png_get_channels(png, info);
  p.bits = png_get_bit_depth(png, info);
  size_t rb = png_get_rowbytes(png, info);
  Bytes row(rb);
  for (unsigned y = 0; y < p.h; ++y) {
    png_read_row(png, row.data(), NULL);
    for (size_t i = 0; i < static_cast<size_t>(p.w) * p.channels; ++i) {
      p.px.push_back(p.bits == 16 ? (row[2 * i] << 8 | row[2 * i + 1]) : row[i]);
    }
  }
  png_destroy_read_struct(&png, &info, NULL);
  fclose(f);
  return p;
}

Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}


// Fixtures are kept in the build tree between runs, under a name that
// holds a hash of the commands that make them: every test is a process of
// its own, and encoding HEVC and AV1 is slow. A fixture is written beside
// its name and renamed, so tests running at once never see half of one.
std::string fixture_dir() {
  std::string dir = std::string(BRIMSEL_TOOLS_DIR) + "/../heif_jxl_fixtures";
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string hash_of(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Makes (once) the file `name` from a PNG of `p` (with `icc` when given) by
// `command`, in which IN and OUT stand for the paths; returns its path, or
// "" when the tool failed.
std::string make_fixture(const std::string& name, const Picture& p, const std::string& command,
                         const Bytes& icc = Bytes()) {
  std::string content;
  for (unsigned v : p.px) content += std::to_string(v) + ",";
  std::string key = command + "|" + hash_of(content) + "|" + std::to_string(p.w) + "x" + std::to_string(p.h) + "x" +
                    std::to_string(p.channels) + "@" + std::to_string(p.bits) + "|" + std::to_string(icc.size()) + "|v2";
  std::string dir = fixture_dir();
  std::string out = dir + "/" + hash_of(key) + "-" + name;
  struct stat st;
  if (stat(out.c_str(), &st) == 0) return out;
  std::string tmp = out + "." + std::to_string(getpid());
  std::string in = tmp + ".png";
  if (!write_png(in, p, icc)) return "";
  std::string cmd = command;
  size_t at;
  while ((at = cmd.find("IN")) != std::string::npos) cmd.replace(at, 2, in);
  while ((at = cmd.find("OUT")) != std::string::npos) cmd.replace(at, 3, tmp);
  cmd = "(" + cmd + ") >/dev/null 2>&1";
  int rc = system(cmd.c_str());
  unlink(in.c_str());
  if (rc != 0 || rename(tmp.c_str(), out.c_str()) != 0) {
    unlink(tmp.c_str());
    return "";
  }
  return out;
}

// A reference decoder's PNG of a fixture ("heif-convert IN OUT", OUT a .png).
Picture reference_decode(const std::string& file, const std::string& tool) {
  std::string out = file + "." + std::to_string(getpid()) + ".ref.png";
  std::string cmd = tool + " " + file + " " + out + " >/dev/null 2>&1";
  Picture p;
  if (system(cmd.c_str()) == 0) p = read_png(out);
  unlink(out.c_str());
  return p;
}

struct Decoded {
  SourceStatus status = SOURCE_FAILED;
  std::string reason;
  SourceHeader header;
  Bytes icc;
  unsigned w = 0, h = 0, channels = 0;
  Bytes px;
  unsigned at(unsigned x, unsigned y, unsigned c) const { return px[(static_cast<size_t>(y) * w + x) * channels + c]; }
};

// Opens `bytes` by content (from memory when `in_memory`, else as a stream)
// and reads every row at the size start() picks for want_w x want_h.
Decoded decode(const Bytes& bytes, uint32_t want_w = 0, uint32_t want_h = 0, bool in_memory = true) {
  Decoded d;
  memset(&d.header, 0, sizeof d.header);
  const ImageFormat* format = image_format_of(bytes.data(), bytes.size() < kFormatHeadBytes ? bytes.size() : kFormatHeadBytes);
  if (format == NULL) {
    d.reason = "no format";
    return d;
  }
  FILE* fp = fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
  SourceInput in = {fp, in_memory ? bytes.data() : NULL, in_memory ? bytes.size() : 0};
  RowSource s;
  memset(&s, 0, sizeof s);
  d.status = format->open(&in, &s);
  if (d.status == SOURCE_OK) {
    d.header = s.header;
    if (s.header.icc != NULL) d.icc.assign(s.header.icc, s.header.icc + s.header.icc_size);
    uint32_t w = 0, h = 0;
    d.status = s.ops->start(&s, want_w, want_h, &w, &h);
    if (d.status == SOURCE_OK) {
      d.w = w;
      d.h = h;
      d.channels = static_cast<unsigned>(pixel_kind_channels(s.header.layout.kind));
      size_t row = static_cast<size_t>(w) * d.channels;
      d.px.assign(row * h, 0);
      // Two rows a call, then the odd last one: reads of any count.
      for (uint32_t y = 0; y < h && d.status == SOURCE_OK; y += 2) {
        unsigned char* rows[2] = {&d.px[row * y], y + 1 < h ? &d.px[row * (y + 1)] : NULL};
        d.status = s.ops->read(&s, rows, y + 1 < h ? 2 : 1);
      }
      if (d.status == SOURCE_OK) d.status = s.ops->finish(&s);
    }
    s.ops->close(&s);
  }
  d.reason = s.reason;
  fclose(fp);
  return d;
}

unsigned to8(unsigned v, unsigned bits) {
  unsigned max = (1u << bits) - 1;
  return (v * 510 + max) / (2 * max);
}

// Largest difference between a decode and a picture (at 8 bits).
int max_difference(const Decoded& d, const Picture& p) {
  if (d.w != p.w || d.h != p.h || d.channels != p.channels) return 1000;
  int worst = 0;
  for (unsigned y = 0; y < p.h; ++y)
    for (unsigned x = 0; x < p.w; ++x)
      for (unsigned c = 0; c < p.channels; ++c) {
        int diff = abs(static_cast<int>(d.at(x, y, c)) - static_cast<int>(to8(p.at(x, y, c), p.bits)));
        if (diff > worst) worst = diff;
      }
  return worst;
}

double mean_difference(const Decoded& d, const Picture& p) {
  if (d.w != p.w || d.h != p.h || d.channels != p.channels) return 1000;
  double sum = 0;
  for (unsigned y = 0; y < p.h; ++y)
    for (unsigned x = 0; x < p.w; ++x)
      for (unsigned c = 0; c < p.channels; ++c) sum += abs(static_cast<int>(d.at(x, y, c)) - static_cast<int>(to8(p.at(x, y, c), p.bits)));
  return sum / (static_cast<double>(p.w) * p.h * p.channels);
}

#define NEED_FIXTURE(path) \
  if ((path).empty()) { FAIL() << "the encoder failed to make " #path; }

// ---------------------------------------------------------------- signatures

TEST(HeifJxlSignature, FormatsByContent) {
  struct Case {
    const char* name;
    Bytes head;
    const char* format;  // null: none
  };
  auto ftyp = [](const char* major, std::vector<const char*> compatible) {
    Bytes b = {0, 0, 0, static_cast<unsigned char>(16 + 4 * compatible.size()), 'f', 't', 'y', 'p'};
    b.insert(b.end(), major, major + 4);
    b.insert(b.end(), {0, 0, 0, 0});
    for (const char* c : compatible) b.insert(b.end(), c, c + 4);
    return b;
  };
  const Case cases[] = {
      {"heic major", ftyp("heic", {"mif1", "heic"}), "heif"},
      {"mif1 major, heic compatible", ftyp("mif1", {"heic"}), "heif"},
      {"heix", ftyp("heix", {}), "heif"},
      {"msf1 sequence", ftyp("msf1", {"hevc"}), "heif"},
      {"avif major", ftyp("avif", {"mif1", "miaf", "MA1B"}), "avif"},
      {"avis", ftyp("avis", {"msf1", "avif"}), "avif"},
      {"mif1 with avif only", ftyp("mif1", {"miaf", "avif"}), "avif"},
      {"mif1 with heic and avif", ftyp("mif1", {"heic", "avif"}), "heif"},
      {"an MP4", ftyp("isom", {"iso2", "mp41"}), NULL},
      {"a QuickTime file", ftyp("qt  ", {"qt  "}), NULL},
      {"ftyp too short", Bytes{0, 0, 0, 8, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}, NULL},
      {"JPEG XL codestream", Bytes{0xFF, 0x0A, 0xFA}, "jxl"},
      {"JPEG XL container", Bytes{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 20}, "jxl"},
      {"JPEG XL container cut", Bytes{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A}, NULL},
      {"one byte", Bytes{0xFF}, NULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageFormat* f = image_format_of(c.head.data(), c.head.size());
    if (c.format == NULL) {
      EXPECT_TRUE(f == NULL) << (f ? f->name : "");
    } else {
      ASSERT_TRUE(f != NULL);
      EXPECT_STREQ(f->name, c.format);
    }
  }
}

// ---------------------------------------------------------------- HEIF, AVIF

// Lossless HEVC and AV1 in RGB (matrix 0, 4:4:4) give the picture back
// exactly, so every sample of every row is checked, through memory and
// through a stream; 10- and 12-bit samples come out as round(v * 255 / max).
TEST(HeifSource, LosslessPixelsExactly) {
  struct Case {
    const char* name;
    unsigned channels, bits;
    const char* command;
    unsigned out_bits;  // bits the file keeps
    int tolerance;      // heif-enc's RGB to GBR planes round; AV1 keeps RGB exactly
  };
  const Case cases[] = {
      {"HEIC RGB", 3, 8, "heif-enc -L -p chroma=444 --matrix_coefficients=0 IN -o OUT.heic && mv OUT.heic OUT", 8, 1},
      {"HEIC RGBA", 4, 8, "heif-enc -L -p chroma=444 --matrix_coefficients=0 IN -o OUT.heic && mv OUT.heic OUT", 8, 1},
      {"AVIF RGB", 3, 8, "avifenc -l -s 10 IN OUT.avif && mv OUT.avif OUT", 8, 0},
      {"AVIF RGBA", 4, 8, "avifenc -l -s 10 IN OUT.avif && mv OUT.avif OUT", 8, 0},
      {"AVIF 10-bit", 3, 16, "avifenc -l -s 10 -d 10 IN OUT.avif && mv OUT.avif OUT", 10, 0},
      {"AVIF 12-bit RGBA", 4, 16, "avifenc -l -s 10 -d 12 IN OUT.avif && mv OUT.avif OUT", 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = pattern(23, 17, c.channels, c.bits);
    std::string path = make_fixture(std::string("lossless-") + std::to_string(c.channels) + "-" + std::to_string(c.bits) + "-" +
                                        (strstr(c.name, "HEIC") ? "heic" : "avif"), p, c.command);
    NEED_FIXTURE(path);
    Bytes file = read_file(path);
    // What the file holds: the 16-bit PNG's samples cut to out_bits.
    Picture expected = p;
    if (c.bits == 16) {
      expected.bits = c.out_bits;
      unsigned max = (1u << c.out_bits) - 1;
      for (unsigned& v : expected.px) v = (v * max * 2 + 65535) / (2 * 65535);
    }
    for (bool in_memory : {true, false}) {
      SCOPED_TRACE(in_memory ? "from memory" : "from a stream");
      Decoded d = decode(file, 0, 0, in_memory);
      ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
      EXPECT_EQ(d.header.orientation, 1);
      EXPECT_EQ(d.header.layout.kind, c.channels == 4 ? PIXELS_RGBA : PIXELS_RGB);
      EXPECT_EQ(d.header.layout.bits, 8);
      EXPECT_FALSE(d.header.premultiplied);
      EXPECT_LE(max_difference(d, expected), c.tolerance);
    }
    // Exactly what libheif's own tool makes of the file (8-bit files only:
    // heif-convert writes deeper ones shifted, not scaled).
    if (c.out_bits == 8) {
      EXPECT_EQ(max_difference(decode(file), reference_decode(path, "heif-convert")), 0);
    }
  }
}

// Lossy files equal libheif's own tools (heif-convert writes what libheif
// decodes) within a level, and the picture within the coding's error.
TEST(HeifSource, LossyMatchesReferenceDecoders) {
  struct Case {
    const char* name;
    unsigned channels;
    const char* command;
    const char* reference;
  };
  const Case cases[] = {
      {"HEIC", 3, "heif-enc -q 90 IN -o OUT.heic && mv OUT.heic OUT", "heif-convert"},
      {"HEIC alpha", 4, "heif-enc -q 90 IN -o OUT.heic && mv OUT.heic OUT", "heif-convert"},
      {"AVIF 4:2:0", 3, "avifenc -s 10 -y 420 --min 10 --max 10 IN OUT.avif && mv OUT.avif OUT", "avifdec -u nearest"},
      {"AVIF alpha", 4, "avifenc -s 10 --min 10 --max 10 IN OUT.avif && mv OUT.avif OUT", "avifdec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = pattern(40, 30, c.channels, 8, true);
    std::string path = make_fixture(std::string("lossy-") + (strstr(c.name, "HEIC") ? "heic" : "avif"), p, c.command);
    NEED_FIXTURE(path);
    Decoded d = decode(read_file(path));
    ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
    Picture ref = reference_decode(path, c.reference);
    ASSERT_EQ(ref.w, p.w);
    ASSERT_EQ(ref.channels, c.channels);
    EXPECT_LE(max_difference(d, ref), 1);
    EXPECT_LT(mean_difference(d, p), 6.0);
  }
}

// libheif applies irot and imir (the file's transformations are the
// picture), so the header says orientation 1 and the rows are turned: a
// quarter turn anticlockwise per irot step, then the mirror.
TEST(HeifSource, EveryRotationAndMirrorByContent) {
  Picture p = pattern(12, 7, 3, 8);
  for (int irot = 0; irot < 4; ++irot) {
    for (int imir = -1; imir <= 1; ++imir) {
      SCOPED_TRACE("irot " + std::to_string(irot) + " imir " + std::to_string(imir));
      std::string cmd = "avifenc -l -s 10 --irot " + std::to_string(irot) +
                        (imir >= 0 ? " --imir " + std::to_string(imir) : std::string()) + " IN OUT.avif && mv OUT.avif OUT";
      std::string path = make_fixture("turn-" + std::to_string(irot) + std::to_string(imir) + ".avif", p, cmd);
      NEED_FIXTURE(path);
      Decoded d = decode(read_file(path));
      ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
      EXPECT_EQ(d.header.orientation, 1);
      // Where stored pixel (x, y) lands.
      Picture turned;
      bool swap = irot % 2 == 1;
      turned.w = swap ? p.h : p.w;
      turned.h = swap ? p.w : p.h;
      turned.channels = 3;
      turned.px.assign(static_cast<size_t>(p.w) * p.h * 3, 0);
      for (unsigned y = 0; y < p.h; ++y)
        for (unsigned x = 0; x < p.w; ++x) {
          unsigned tx = x, ty = y;
          for (int r = 0; r < irot; ++r) {  // a quarter turn anticlockwise in a frame of (fw, fh)
            unsigned fw = r % 2 == 0 ? p.w : p.h;
            unsigned nx = ty, ny = fw - 1 - tx;
            tx = nx;
            ty = ny;
          }
          if (imir == 0) ty = turned.h - 1 - ty;
          if (imir == 1) tx = turned.w - 1 - tx;
          for (unsigned c = 0; c < 3; ++c) turned.px[(static_cast<size_t>(ty) * turned.w + tx) * 3 + c] = p.at(x, y, c);
        }
      EXPECT_EQ(max_difference(d, turned), 0);
    }
  }
}

// Alpha is associated when the file says so (heif-enc and avifenc mark
// it), straight otherwise; a clean aperture (clap) crops the picture.
TEST(HeifSource, AlphaAssociationAndCleanAperture) {
  Picture p = pattern(16, 12, 4, 8);
  struct Case {
    const char* name;
    const char* command;
    bool premultiplied;
  };
  const Case cases[] = {
      {"heic-straight", "heif-enc -q 90 IN -o OUT.heic && mv OUT.heic OUT", false},
      {"heic-premultiplied", "heif-enc -q 90 --premultiplied-alpha IN -o OUT.heic && mv OUT.heic OUT", true},
      {"avif-premultiplied", "avifenc -s 10 -p IN OUT.avif && mv OUT.avif OUT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make_fixture(c.name, p, c.command);
    NEED_FIXTURE(path);
    Decoded d = decode(read_file(path));
    ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
    EXPECT_EQ(d.header.layout.kind, PIXELS_RGBA);
    EXPECT_EQ(d.header.premultiplied, c.premultiplied);
  }
  Picture q = pattern(12, 8, 3, 8);
  std::string path = make_fixture("clap.avif", q, "avifenc -l -s 10 --crop 2,2,8,4 IN OUT.avif && mv OUT.avif OUT");
  NEED_FIXTURE(path);
  Decoded d = decode(read_file(path));
  ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
  Picture crop;
  crop.w = 8;
  crop.h = 4;
  crop.channels = 3;
  for (unsigned y = 2; y < 6; ++y)
    for (unsigned x = 2; x < 10; ++x)
      for (unsigned c = 0; c < 3; ++c) crop.px.push_back(q.at(x, y, c));
  EXPECT_EQ(d.header.width, 8u);
  EXPECT_EQ(d.header.height, 4u);
  EXPECT_EQ(max_difference(d, crop), 0);
}

// An ICC profile (colr prof) reaches the header whole; an nclx box reaches
// it as its code points; a file with neither has neither.
TEST(HeifSource, ColourDescription) {
  Picture p = pattern(16, 16, 3, 8);
  icc_profiles::Bytes adobe = icc_profiles::adobe_rgb();
  std::string heic_icc = make_fixture("icc.heic", p, "heif-enc -q 80 IN -o OUT.heic && mv OUT.heic OUT", adobe);
  std::string avif_icc = make_fixture("icc.avif", p, "avifenc -s 10 IN OUT.avif && mv OUT.avif OUT", adobe);
  std::string heic_pq = make_fixture("pq.avif", p, "avifenc -s 10 --cicp 9/16/9 IN OUT.avif && mv OUT.avif OUT");
  std::string avif_p3 = make_fixture("p3.avif", p, "avifenc -s 10 --cicp 12/13/6 IN OUT.avif && mv OUT.avif OUT");
  NEED_FIXTURE(heic_icc);
  NEED_FIXTURE(avif_icc);
  NEED_FIXTURE(heic_pq);
  NEED_FIXTURE(avif_p3);
  for (const std::string& path : {heic_icc, avif_icc}) {
    SCOPED_TRACE(path);
    Decoded d = decode(read_file(path));
    ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
    EXPECT_TRUE(d.icc == adobe);
    EXPECT_FALSE(d.header.has_cicp);
  }
  struct Nclx {
    std::string path;
    int primaries, transfer;
  };
  for (const Nclx& n : {Nclx{heic_pq, 9, 16}, Nclx{avif_p3, 12, 13}}) {
    SCOPED_TRACE(n.path);
    Decoded d = decode(read_file(n.path));
    ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
    EXPECT_TRUE(d.icc.empty());
    EXPECT_TRUE(d.header.has_cicp);
    EXPECT_EQ(d.header.cicp_primaries, n.primaries);
    EXPECT_EQ(d.header.cicp_transfer, n.transfer);
  }
}

// heif-enc -t 64 stores a 64 x 48 thumbnail of a 256 x 192 picture. A box
// it covers decodes the thumbnail; a larger one, and 0 x 0, the primary.
TEST(HeifSource, EmbeddedThumbnailWhereItCoversTheBox) {
  Picture p = pattern(256, 192, 3, 8, true);
  std::string path = make_fixture("thumb.heic", p, "heif-enc -q 85 -t 64 IN -o OUT.heic && mv OUT.heic OUT");
  NEED_FIXTURE(path);
  Bytes file = read_file(path);
  struct Case {
    uint32_t want_w, want_h;
    unsigned w, h;
  };
  const Case cases[] = {{0, 0, 256, 192}, {64, 48, 64, 48}, {32, 10, 64, 48}, {65, 1, 256, 192},
                        {1, 49, 256, 192}, {256, 192, 256, 192}};
  Decoded primary = decode(file);
  ASSERT_EQ(primary.status, SOURCE_OK) << primary.reason;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.want_w) + "x" + std::to_string(c.want_h));
    Decoded d = decode(file, c.want_w, c.want_h);
    ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
    EXPECT_EQ(d.header.width, 256u);
    EXPECT_EQ(d.header.height, 192u);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    if (d.w == 64) {
      // The thumbnail shows the picture: each pixel near the mean of its
      // 4 x 4 block of the primary.
      double sum = 0;
      for (unsigned y = 0; y < 48; ++y)
        for (unsigned x = 0; x < 64; ++x)
          for (unsigned ch = 0; ch < 3; ++ch) {
            unsigned block = 0;
            for (unsigned j = 0; j < 4; ++j)
              for (unsigned i = 0; i < 4; ++i) block += primary.at(x * 4 + i, y * 4 + j, ch);
            sum += fabs(d.at(x, y, ch) - block / 16.0);
          }
      EXPECT_LT(sum / (64 * 48 * 3), 8.0);
    } else {
      EXPECT_TRUE(d.px == primary.px);
    }
  }
}

// Where a box holding a size is found in a fixture; -1 for none.
long find_box(const Bytes& b, const char* type) {
  for (size_t i = 4; i + 4 <= b.size(); ++i) {
    if (memcmp(&b[i], type, 4) == 0) return static_cast<long>(i - 4);
  }
  return -1;
}

void put32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 24);
  b[at + 1] = static_cast<unsigned char>(v >> 16);
  b[at + 2] = static_cast<unsigned char>(v >> 8);
  b[at + 3] = static_cast<unsigned char>(v);
}

// Sets the size every item's ispe box claims.
void set_every_ispe(Bytes& b, uint32_t w, uint32_t h) {
  for (size_t i = 4; i + 16 <= b.size(); ++i) {
    if (memcmp(&b[i], "ispe", 4) != 0) continue;
    put32(b, i + 8, w);
    put32(b, i + 12, h);
  }
}

// A small file that claims a huge picture is refused before anything is
// decoded, and a damaged one fails with libheif's reason; nothing is
// printed either way.
TEST(HeifSource, ClaimsAndDamage) {
  Picture p = pattern(64, 64, 3, 8);
  std::string path = make_fixture("small.heic", p, "heif-enc -q 50 IN -o OUT.heic && mv OUT.heic OUT");
  NEED_FIXTURE(path);
  Bytes good = read_file(path);
  long ispe = find_box(good, "ispe");
  ASSERT_GT(ispe, 0);
  struct Case {
    const char* name;
    uint32_t w, h;
    SourceStatus status;
  };
  // ispe: size, type, version and flags, width, height.
  const Case cases[] = {
      {"65535 x 65535, past libheif's limit", 65535, 65535, SOURCE_TOO_LARGE},
      {"16384 x 16384, within libheif's limit, out of proportion", 16384, 16384, SOURCE_TOO_LARGE},
      {"30000 x 8, a side past what a small file may claim", 30000, 8, SOURCE_TOO_LARGE},
      {"4000 x 8", 4000, 8, SOURCE_FAILED},  // the stream's own size then disagrees
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    set_every_ispe(b, c.w, c.h);
    Decoded d;
    std::string printed = capture_fds({1, 2}, [&] { d = decode(b); });
    EXPECT_EQ(d.status, c.status) << d.reason;
    EXPECT_EQ(printed, "");
  }
  struct Damage {
    const char* name;
    size_t keep;  // bytes kept
  };
  const Damage damage[] = {{"cut in the meta box", 200}, {"cut in the image data", good.size() - 100}, {"ftyp only", 24}};
  for (const Damage& c : damage) {
    SCOPED_TRACE(c.name);
    Bytes b(good.begin(), good.begin() + static_cast<long>(c.keep));
    Decoded d;
    std::string printed = capture_fds({1, 2}, [&] { d = decode(b); });
    EXPECT_EQ(d.status, SOURCE_FAILED);
    EXPECT_NE(d.reason, "");
    EXPECT_EQ(printed, "");
  }
}

// Every core allocation of open, start and read failing in turn: each
// ends in SOURCE_NO_MEMORY with everything released, until all succeed.
void every_allocation_failing(const Bytes& file, uint32_t want) {
  bool done = false;
  for (long n = 0; n < 64 && !done; ++n) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(n));
    core_alloc_fail_after(n);
    Decoded d = decode(file, want, want);
    core_alloc_fail_after(-1);
    if (d.status == SOURCE_OK) {
      done = true;
    } else {
      EXPECT_EQ(d.status, SOURCE_NO_MEMORY) << d.reason;
    }
  }
  EXPECT_TRUE(done);
}

TEST(HeifSource, EachAllocationFailingInTurn) {
  Picture p = pattern(16, 12, 4, 8);
  icc_profiles::Bytes adobe = icc_profiles::adobe_rgb();
  std::string path = make_fixture("alloc.heic", p, "heif-enc -q 80 -t 8 IN -o OUT.heic && mv OUT.heic OUT", adobe);
  NEED_FIXTURE(path);
  every_allocation_failing(read_file(path), 0);
  every_allocation_failing(read_file(path), 8);
}

// ---------------------------------------------------------------- JPEG XL

struct JxlFrame {
  Picture picture;
};

// Encodes frames with libjxl's encoder: lossless, with the given
// orientation and alpha association; several frames make an animation.
Bytes encode_jxl(const std::vector<Picture>& frames, int orientation, bool premultiplied) {
  const Picture& p = frames[0];
  JxlEncoder* enc = JxlEncoderCreate(NULL);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = p.w;
  info.ysize = p.h;
  info.bits_per_sample = p.bits;
  info.num_color_channels = p.channels >= 3 ? 3 : 1;
  bool alpha = p.channels == 2 || p.channels == 4;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? p.bits : 0;
  info.alpha_premultiplied = premultiplied;
  info.uses_original_profile = JXL_TRUE;
  info.orientation = static_cast<JxlOrientation>(orientation);
  if (frames.size() > 1) {
    info.have_animation = JXL_TRUE;
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  Bytes out;
  if (JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS) return out;

  JxlColorEncoding colour;
  memset(&colour, 0, sizeof colour);
  colour.color_space = info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
  colour.white_point = JXL_WHITE_POINT_D65;
  colour.primaries = JXL_PRIMARIES_SRGB;
  colour.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  colour.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
  JxlEncoderSetColorEncoding(enc, &colour);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, NULL);
  JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
  JxlPixelFormat format = {p.channels, p.bits == 16 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  for (const Picture& f : frames) {
    if (frames.size() > 1) {
      JxlFrameHeader header;
      JxlEncoderInitFrameHeader(&header);
      header.duration = 1;
      JxlEncoderSetFrameHeader(settings, &header);
    }
    std::vector<uint16_t> wide;
    Bytes narrow;
    for (unsigned v : f.px) {
      wide.push_back(static_cast<uint16_t>(v));
      narrow.push_back(static_cast<unsigned char>(v));
    }
    const void* data = p.bits == 16 ? static_cast<const void*>(wide.data()) : narrow.data();
    size_t size = p.bits == 16 ? wide.size() * 2 : narrow.size();
    if (JxlEncoderAddImageFrame(settings, &format, data, size) != JXL_ENC_SUCCESS) return Bytes();
  }
  JxlEncoderCloseInput(enc);
  out.resize(4096);
  uint8_t* next = out.data();
  size_t avail = out.size();
  JxlEncoderStatus st;
  while ((st = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    size_t used = static_cast<size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  out.resize(st == JXL_ENC_SUCCESS ? static_cast<size_t>(next - out.data()) : 0);
  JxlEncoderDestroy(enc);
  return out;
}

// The profile libjxl gives an sRGB file changes no level (for grey: one
// with sRGB's curve).
void expect_srgb(const Decoded& d) {
  if (d.icc.empty() || color_profile_is_srgb(d.icc.data(), d.icc.size())) return;
  ColorLayout in = d.channels == 1 ? COLOR_GREY : d.channels == 2 ? COLOR_GREY_ALPHA : d.channels == 3 ? COLOR_RGB : COLOR_RGBA;
  ColorTransform* t = NULL;
  ColorLayout out;
  ColorPrepare prep = color_transform_from_icc(d.icc.data(), d.icc.size(), in, &t, &out);
  if (prep == COLOR_NOTHING_TO_DO) return;
  ASSERT_EQ(prep, COLOR_TRANSFORM_READY);
  Bytes converted(d.px.size());
  color_transform_pixels(t, d.px.data(), converted.data(), d.w * d.h);
  color_transform_free(t);
  for (size_t i = 0; i < d.px.size(); ++i) ASSERT_LE(abs(converted[i] - d.px[i]), 1) << i;
}

// Lossless files give the picture exactly: every layout, 16-bit samples
// rounded to 8, from memory and from a stream; cjxl's lossless files too.
TEST(JxlSource, LosslessPixelsExactly) {
  struct Case {
    const char* name;
    unsigned channels, bits;
    PixelKind kind;
  };
  const Case cases[] = {{"grey", 1, 8, PIXELS_GREY},         {"grey+alpha", 2, 8, PIXELS_GREY_ALPHA},
                        {"RGB", 3, 8, PIXELS_RGB},           {"RGBA", 4, 8, PIXELS_RGBA},
                        {"RGB 16-bit", 3, 16, PIXELS_RGB},   {"RGBA 16-bit", 4, 16, PIXELS_RGBA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = pattern(300, 21, c.channels, c.bits);  // two groups across
    Bytes file = encode_jxl({p}, 1, false);
    ASSERT_FALSE(file.empty());
    for (bool in_memory : {true, false}) {
      SCOPED_TRACE(in_memory ? "from memory" : "from a stream");
      Decoded d = decode(file, 0, 0, in_memory);
      ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
      EXPECT_EQ(d.header.layout.kind, c.kind);
      EXPECT_EQ(d.header.layout.bits, 8);
      EXPECT_EQ(d.header.orientation, 1);
      EXPECT_EQ(max_difference(d, p), 0);
      expect_srgb(d);
    }
  }
  Picture p = pattern(40, 30, 4, 8);
  std::string path = make_fixture("lossless-cjxl.jxl", p, "cjxl -d 0 -e 3 IN OUT.jxl && mv OUT.jxl OUT");
  NEED_FIXTURE(path);
  Decoded d = decode(read_file(path));
  ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
  EXPECT_EQ(max_difference(d, p), 0);
  EXPECT_EQ(max_difference(d, reference_decode(path, "djxl")), 0);
}

// Lossy cjxl files equal djxl's output within a level.
TEST(JxlSource, LossyMatchesDjxl) {
  for (unsigned channels : {3u, 4u}) {
    SCOPED_TRACE(channels);
    Picture p = pattern(70, 50, channels, 8, true);
    std::string path = make_fixture("lossy-" + std::to_string(channels) + ".jxl", p, "cjxl -d 1 -e 3 IN OUT.jxl && mv OUT.jxl OUT");
    NEED_FIXTURE(path);
    Decoded d = decode(read_file(path));
    ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
    expect_srgb(d);
    Picture ref = reference_decode(path, "djxl");
    EXPECT_LE(max_difference(d, ref), 1);
    EXPECT_LT(mean_difference(d, p), 6.0);
  }
}

// The header's orientation is reported and the stored pixels delivered as
// stored (the road turns them); alpha association is reported as coded.
TEST(JxlSource, OrientationReportedAndPixelsAsStored) {
  Picture p = pattern(9, 5, 3, 8);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    Decoded d = decode(encode_jxl({p}, o, false));
    ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
    EXPECT_EQ(d.header.orientation, o);
    EXPECT_EQ(d.header.width, 9u);
    EXPECT_EQ(max_difference(d, p), 0);
  }
  // libjxl 0.7's encoder and cjxl cannot write associated alpha, so only
  // straight alpha is seen here.
  Decoded straight = decode(encode_jxl({pattern(9, 5, 4, 8)}, 1, false));
  ASSERT_EQ(straight.status, SOURCE_OK) << straight.reason;
  EXPECT_FALSE(straight.header.premultiplied);
}

// libjxl's runner on the module's thread count (set_threads) gives the
// same bytes as one thread: a lossy file of several groups each way.
TEST(JxlSource, TheSameBytesOnAnyNumberOfThreads) {
  Picture p = pattern(600, 520, 4, 8);
  std::string path = make_fixture("threads.jxl", p, "cjxl -d 1.5 -e 3 IN OUT.jxl && mv OUT.jxl OUT");
  NEED_FIXTURE(path);
  Bytes file = read_file(path);
  pool_set_threads(1);
  Decoded one = decode(file);
  ASSERT_EQ(one.status, SOURCE_OK) << one.reason;
  for (int threads : {2, 4, 7}) {
    SCOPED_TRACE(threads);
    pool_set_threads(threads);
    Decoded many = decode(file);
    ASSERT_EQ(many.status, SOURCE_OK) << many.reason;
    EXPECT_TRUE(many.px == one.px);
  }
  pool_set_threads(1);
  // Damage found on a worker thread is as quiet as on the caller.
  Bytes cut(file.begin(), file.end());
  for (size_t i = cut.size() / 3; i < cut.size(); i += 97) cut[i] ^= 0x55;
  pool_set_threads(4);
  Decoded d;
  std::string printed = capture_fds({1, 2}, [&] { d = decode(cut); });
  pool_set_threads(1);
  EXPECT_NE(d.status, SOURCE_OK);
  EXPECT_EQ(printed, "");
}

// An animation gives its first frame.
TEST(JxlSource, FirstFrameOfAnAnimation) {
  Picture first = pattern(20, 10, 3, 8);
  Picture second = first;
  for (unsigned& v : second.px) v = 255 - v;
  Decoded d = decode(encode_jxl({first, second, second}, 1, false));
  ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
  EXPECT_EQ(max_difference(d, first), 0);
}

// A profile the file carries comes to the header (cjxl keeps the original
// profile of a lossless file).
TEST(JxlSource, IccProfileOfThePixels) {
  Picture p = pattern(16, 16, 3, 8);
  icc_profiles::Bytes adobe = icc_profiles::adobe_rgb();
  std::string path = make_fixture("icc.jxl", p, "cjxl -d 0 -e 3 IN OUT.jxl && mv OUT.jxl OUT", adobe);
  NEED_FIXTURE(path);
  Decoded d = decode(read_file(path));
  ASSERT_EQ(d.status, SOURCE_OK) << d.reason;
  EXPECT_TRUE(d.icc == adobe);
  EXPECT_EQ(max_difference(d, p), 0);
}

// A codestream whose size header claims 2^30 x 2^30 is refused from its
// header; damaged files fail with a reason; nothing is printed.
TEST(JxlSource, ClaimsAndDamage) {
  // FF 0A, then the SizeHeader (div8 0, height: selector 3 and 30 bits,
  // ratio 0, width: selector 3 and 30 bits), then all_default metadata,
  // least significant bit first.
  std::vector<int> bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bits.push_back((v >> i) & 1);
  };
  put(0, 1);
  put(3, 2);
  put((1u << 30) - 1, 30);
  put(0, 3);
  put(3, 2);
  put((1u << 30) - 1, 30);
  put(1, 1);
  Bytes huge = {0xFF, 0x0A};
  for (size_t i = 0; i < bits.size(); i += 8) {
    unsigned char byte = 0;
    for (size_t j = 0; j < 8 && i + j < bits.size(); ++j) byte |= static_cast<unsigned char>(bits[i + j] << j);
    huge.push_back(byte);
  }
  huge.resize(huge.size() + 64, 0);
  Decoded d;
  std::string printed = capture_fds({1, 2}, [&] { d = decode(huge); });
  EXPECT_EQ(d.status, SOURCE_TOO_LARGE) << d.reason;
  EXPECT_EQ(printed, "");

  Bytes good = encode_jxl({pattern(64, 64, 3, 8)}, 1, false);
  struct Damage {
    const char* name;
    size_t keep;
    const char* reason;
  };
  const Damage damage[] = {{"signature only", 2, "file ends before header"},
                           {"cut in the frame", good.size() / 2, "file ends before frame"}};
  for (const Damage& c : damage) {
    SCOPED_TRACE(c.name);
    Bytes b(good.begin(), good.begin() + static_cast<long>(c.keep));
    printed = capture_fds({1, 2}, [&] { d = decode(b); });
    EXPECT_EQ(d.status, SOURCE_FAILED);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(printed, "");
  }
  Bytes flipped = good;
  for (size_t i = 20; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
  printed = capture_fds({1, 2}, [&] { d = decode(flipped); });
  EXPECT_NE(d.status, SOURCE_OK);
  EXPECT_EQ(printed, "");
}

TEST(JxlSource, EachAllocationFailingInTurn) {
  Picture p = pattern(16, 12, 4, 8);
  std::string path = make_fixture("alloc.jxl", p, "cjxl -d 0 -e 3 IN OUT.jxl && mv OUT.jxl OUT", icc_profiles::adobe_rgb());
  NEED_FIXTURE(path);
  every_allocation_failing(read_file(path), 0);
}

// ---------------------------------------------------------------- on the road

struct RoadResult {
  RoadStatus status = ROAD_SOURCE_FAILED;
  RoadReport report;
  unsigned w = 0, h = 0, channels = 0;
  Bytes px;
  unsigned at(unsigned x, unsigned y, unsigned c) const { return px[(static_cast<size_t>(y) * w + x) * channels + c]; }
};

// road_load (box 0) or road_thumbnail of a file in memory.
RoadResult on_road(const Bytes& file, uint32_t box_w = 0, uint32_t box_h = 0) {
  RoadResult r;
  RoadInput in = {NULL, file.data(), file.size()};
  RoadImage img;
  memset(&r.report, 0, sizeof r.report);
  r.status = box_w == 0 ? road_load(&in, &img, &r.report) : road_thumbnail(&in, box_w, box_h, &img, &r.report);
  if (r.status == ROAD_OK) {
    r.w = img.width;
    r.h = img.height;
    r.channels = static_cast<unsigned>(img.channels);
    r.px.assign(img.data, img.data + img.data_size);
    free(img.data);
  }
  return r;
}

// An nclx description is converted: Display P3 by code points gives what
// Little CMS makes of the lossless picture with a Display P3 profile.
TEST(HeifRoad, NclxColourToSrgb) {
  Picture p = pattern(20, 10, 3, 8);
  std::string path = make_fixture("p3-lossless.avif", p, "avifenc -l -s 10 --cicp 12/13/0 IN OUT.avif && mv OUT.avif OUT");
  NEED_FIXTURE(path);
  RoadResult r = on_road(read_file(path));
  ASSERT_EQ(r.status, ROAD_OK) << r.report.reason;
  EXPECT_STREQ(r.report.format->name, "avif");
  icc_profiles::Bytes p3 = icc_profiles::display_p3();
  ColorTransform* t = NULL;
  ColorLayout out;
  ASSERT_EQ(color_transform_from_icc(p3.data(), p3.size(), COLOR_RGB, &t, &out), COLOR_TRANSFORM_READY);
  Bytes stored, expected(p.px.size());
  for (unsigned v : p.px) stored.push_back(static_cast<unsigned char>(v));
  color_transform_pixels(t, stored.data(), expected.data(), p.w * p.h);
  color_transform_free(t);
  ASSERT_EQ(r.px.size(), expected.size());
  int worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, abs(r.px[i] - expected[i]));
  EXPECT_LE(worst, 1);
  EXPECT_FALSE(r.px == stored);
}

// The thumbnail road takes the embedded thumbnail when it covers the
// output: kept at its size for a box it fits, and the primary's load
// resized otherwise.
TEST(HeifRoad, ThumbnailFromTheEmbeddedThumbnail) {
  Picture p = pattern(256, 192, 3, 8, true);
  std::string path = make_fixture("thumb.heic", p, "heif-enc -q 85 -t 64 IN -o OUT.heic && mv OUT.heic OUT");
  NEED_FIXTURE(path);
  Bytes file = read_file(path);
  Decoded thumb = decode(file, 64, 48);
  ASSERT_EQ(thumb.w, 64u);
  RoadResult small = on_road(file, 64, 64);
  ASSERT_EQ(small.status, ROAD_OK) << small.report.reason;
  EXPECT_EQ(small.w, 64u);
  EXPECT_EQ(small.h, 48u);
  EXPECT_TRUE(small.px == thumb.px);
  RoadResult smaller = on_road(file, 32, 32);
  ASSERT_EQ(smaller.status, ROAD_OK);
  ResizeResult rr;
  ASSERT_TRUE(resize_pixels("RGB", thumb.px.data(), 64, 48, 32, 24, 1, &rr));
  EXPECT_TRUE(Bytes(rr.data, rr.data + rr.data_size) == smaller.px);
  free(rr.data);

  RoadResult whole = on_road(file);
  ASSERT_EQ(whole.status, ROAD_OK);
  RoadResult large = on_road(file, 100, 100);
  ASSERT_EQ(large.status, ROAD_OK);
  ASSERT_TRUE(resize_pixels("RGB", whole.px.data(), 256, 192, 100, 75, 1, &rr));
  EXPECT_TRUE(Bytes(rr.data, rr.data + rr.data_size) == large.px);
  free(rr.data);
}

// JPEG XL's orientation is applied by the road: the upright picture by
// content for each of the eight.
TEST(JxlRoad, EveryOrientationUpright) {
  Picture p = pattern(9, 5, 3, 8);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    RoadResult r = on_road(encode_jxl({p}, o, false));
    ASSERT_EQ(r.status, ROAD_OK) << r.report.reason;
    EXPECT_STREQ(r.report.format->name, "jxl");
    bool swap = o >= 5;
    ASSERT_EQ(r.w, swap ? 5u : 9u);
    ASSERT_EQ(r.h, swap ? 9u : 5u);
    // The stored pixel shown at upright (x, y), by the EXIF meaning of o.
    int worst = 0;
    for (unsigned y = 0; y < r.h; ++y)
      for (unsigned x = 0; x < r.w; ++x) {
        unsigned sx = x, sy = y;
        switch (o) {
          case 2: sx = 8 - x; break;
          case 3: sx = 8 - x; sy = 4 - y; break;
          case 4: sy = 4 - y; break;
          case 5: sx = y; sy = x; break;
          case 6: sx = y; sy = 4 - x; break;
          case 7: sx = 8 - y; sy = 4 - x; break;
          case 8: sx = 8 - y; sy = x; break;
        }
        for (unsigned c = 0; c < 3; ++c) worst = std::max(worst, abs(static_cast<int>(r.at(x, y, c)) - static_cast<int>(p.at(sx, sy, c))));
      }
    EXPECT_EQ(worst, 0);
  }
}

// A claim past the bound reaches the road as too large; damage as the
// library's reason.
TEST(HeifJxlRoad, RefusalsAndReasons) {
  Picture p = pattern(64, 64, 3, 8);
  std::string path = make_fixture("small.heic", p, "heif-enc -q 50 IN -o OUT.heic && mv OUT.heic OUT");
  NEED_FIXTURE(path);
  Bytes b = read_file(path);
  long ispe = find_box(b, "ispe");
  ASSERT_GT(ispe, 0);
  set_every_ispe(b, 16384, 16384);
  EXPECT_EQ(on_road(b).status, ROAD_TOO_LARGE);
  EXPECT_EQ(on_road(b, 256, 256).status, ROAD_TOO_LARGE);
  Bytes cut(b.begin(), b.begin() + 200);
  RoadResult r = on_road(cut);
  EXPECT_EQ(r.status, ROAD_SOURCE_FAILED);
  EXPECT_STRNE(r.report.reason, "");
  Bytes jxl = encode_jxl({p}, 1, false);
  jxl.resize(jxl.size() / 2);
  r = on_road(jxl, 32, 32);
  EXPECT_EQ(r.status, ROAD_SOURCE_FAILED);
  EXPECT_STREQ(r.report.reason, "file ends before frame");
}

// ---------------------------------------------------------------- nclx colour

// A transform from code points: sRGB's and BT.709's need none; Display P3
// by code equals Display P3 by profile within a level; PQ's reference white
// and HLG's 75 % signal become white, brighter codes clip.
TEST(CicpTransform, FromCodePoints) {
  ColorTransform* t = NULL;
  ColorLayout out;
  for (int transfer : {1, 2, 6, 13, 14, 15}) {
    for (int primaries : {1, 2}) {
      EXPECT_EQ(color_transform_from_cicp(primaries, transfer, COLOR_RGB, &t, &out), COLOR_NOTHING_TO_DO);
    }
  }
  EXPECT_EQ(color_transform_from_cicp(9, 13, COLOR_GREY, &t, &out), COLOR_NOTHING_TO_DO);
  EXPECT_EQ(color_transform_from_cicp(9, 13, COLOR_CMYK, &t, &out), COLOR_NOTHING_TO_DO);

  Bytes ramp;
  for (int i = 0; i < 256; ++i) {
    ramp.insert(ramp.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i),
                             static_cast<unsigned char>((i * 7) % 256)});
  }
  ASSERT_EQ(color_transform_from_cicp(12, 13, COLOR_RGB, &t, &out), COLOR_TRANSFORM_READY);
  EXPECT_EQ(out, COLOR_RGB);
  Bytes by_code(ramp.size());
  color_transform_pixels(t, ramp.data(), by_code.data(), 256);
  color_transform_free(t);
  icc_profiles::Bytes p3 = icc_profiles::display_p3();
  ASSERT_EQ(color_transform_from_icc(p3.data(), p3.size(), COLOR_RGB, &t, &out), COLOR_TRANSFORM_READY);
  Bytes by_profile(ramp.size());
  color_transform_pixels(t, ramp.data(), by_profile.data(), 256);
  color_transform_free(t);
  for (size_t i = 0; i < ramp.size(); ++i) {
    ASSERT_LE(abs(by_code[i] - by_profile[i]), 1) << i;
  }

  struct Level {
    int transfer;
    double signal;
    int grey;  // what a neutral pixel of that signal becomes
  };
  // PQ 0.5807 is 203 cd/m2; HLG 0.75 its reference; both are white.
  const Level levels[] = {{16, 0.5807, 255}, {16, 0.9, 255}, {16, 0.0, 0}, {18, 0.75, 255}, {18, 1.0, 255},
                          {18, 0.0, 0},      {8, 0.5, 188},  {4, 0.5, 128}};
  for (const Level& l : levels) {
    SCOPED_TRACE(std::to_string(l.transfer) + " at " + std::to_string(l.signal));
    ASSERT_EQ(color_transform_from_cicp(1, l.transfer, COLOR_RGB, &t, &out), COLOR_TRANSFORM_READY);
    unsigned char v = static_cast<unsigned char>(l.signal * 255 + 0.5);
    unsigned char px[3] = {v, v, v}, res[3];
    color_transform_pixels(t, px, res, 1);
    color_transform_free(t);
    EXPECT_LE(abs(res[0] - l.grey), 1);
    EXPECT_LE(abs(res[1] - l.grey), 1);
  }
}

}  // namespace
