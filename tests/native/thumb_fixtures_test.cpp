// The thumbnail fixtures are what their manifest says, read back with
// libjpeg and libpng: the EXIF reader, the ICC assembly and the colour
// transforms on real files' markers, and the stored pictures turned upright
// by hand against upright.png. Then the same cores on the profiles of the
// shared real files, when they are there.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "color/color_manage.h"
#include "codecs/exif.h"
#include "codecs/icc_chunks.h"
#include "icc_reference.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// One manifest line: the first two words fill name and kind, and the remaining key=value words go
// into keys. Values stay text, so each test converts them itself.
struct Entry {
  std::string name, kind;
  std::map<std::string, std::string> keys;
  bool has(const char* k) const { return keys.count(k) > 0; }
  // map::at throws on an absent key, so has is asked first and a missing key reads as an empty
  // string. Tests that must tell absent from empty call has themselves.
  std::string get(const char* k) const { return has(k) ? keys.at(k) : ""; }
};

// Returns the whole file. One that cannot be opened gives the same empty result as an empty one,
// which the shared-file test uses to decide whether to skip.
Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return out;
  unsigned char buf[65536];
  // With an item size of 1, n counts bytes, so a short last block is kept: a 70000-byte file
  // arrives as 65536 and then 4464 bytes.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// A decoded JPEG with its pixels packed row after row, channels bytes each and no padding.
// adobe_transform is -1 when there is no Adobe marker, because 0 is a real transform value.
struct Decoded {
  unsigned w = 0, h = 0, channels = 0;
  Bytes px;
  std::vector<Bytes> app1, app2;
  bool adobe = false;
  int adobe_transform = -1;
};

// Decodes from memory and copies out everything the tests need, so nothing in the result points
// into libjpeg's storage.
Decoded decode_jpeg(const Bytes& file) {
  Decoded d;
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  // libjpeg's standard error manager prints a message and exits the process on a fatal error, so
  // there is no failure return for callers to check.
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, file.data(), file.size());
  // Markers are read by jpeg_read_header, so saving has to be requested before it. The 0xFFFF
  // limit is large enough for any segment, so no payload is cut.
  jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&c, TRUE);
  // Only APP1 and APP2 were asked for, so whatever is not APP1 in this list is APP2. File order is
  // kept within each group. The payloads are copied because the list is freed with the
  // decompressor.
  for (jpeg_saved_marker_ptr m = c.marker_list; m != NULL; m = m->next) {
    Bytes payload(m->data, m->data + m->data_length);
    (m->marker == JPEG_APP0 + 1 ? d.app1 : d.app2).push_back(payload);
  }
  d.adobe = c.saw_Adobe_marker;
  d.adobe_transform = c.saw_Adobe_marker ? c.Adobe_transform : -1;
  // libjpeg has no conversion from these two spaces to RGB. It turns YCCK into CMYK but leaves the
  // ink values as stored, so files with inverted inks stay inverted in px.
  if (c.jpeg_color_space == JCS_YCCK || c.jpeg_color_space == JCS_CMYK) c.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&c);
  // The output dimensions are final only once decompression has started, so the buffer is sized
  // here and not after the header.
  d.w = c.output_width;
  d.h = c.output_height;
  d.channels = c.output_components;
  d.px.resize(static_cast<size_t>(d.w) * d.h * d.channels);
  while (c.output_scanline < c.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh on
    // each turn.
    JSAMPROW row = &d.px[static_cast<size_t>(c.output_scanline) * d.w * d.channels];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return d;
}

// What the tests compare with the manifest. The defaults stand for "not in the file": gamma stays
// 0 without a gAMA chunk and iccp stays empty without a profile.
struct PngInfo {
  bool ok = false;
  unsigned w = 0, h = 0;
  int color_type = -1, bit_depth = 0, interlace = 0;
  bool trns = false, srgb = false;
  uint32_t gamma = 0;
  Bytes iccp;
  Bytes rgb;  // 8-bit RGB pixels, for the 8-bit RGB files only
};

// The libpng part, with nothing that has a destructor (libpng may long-jump).
bool read_png_info(FILE* f, PngInfo* out, unsigned char** rgb, size_t* rgb_size) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  // Both pointers change after setjmp and are read again after a long jump. Without volatile their
  // values would be indeterminate there, and the cleanup could free the wrong address.
  unsigned char* volatile pixels = NULL;
  png_bytep* volatile rows = NULL;
  // The null tests come first because png_jmpbuf needs a valid png. A later libpng error lands
  // here a second time, and this one branch releases whatever had been allocated by then.
  if (png == NULL || info == NULL || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    free(pixels);
    free(rows);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_uint_32 w, h;
  png_get_IHDR(png, info, &w, &h, &out->bit_depth, &out->color_type, &out->interlace, NULL, NULL);
  out->w = w;
  out->h = h;
  out->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  out->srgb = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
  png_fixed_point g = 0;
  // libpng gives gamma as an integer scaled by 100000, so a file gamma of 0.45455 is stored as
  // 45455.
  if (png_get_gAMA_fixed(png, info, &g)) out->gamma = static_cast<uint32_t>(g);
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 length;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length)) {
    // The profile belongs to info and goes away with it, so the bytes are copied before the read
    // struct is destroyed.
    out->iccp.assign(profile, profile + length);
  }
  if (out->color_type == PNG_COLOR_TYPE_RGB && out->bit_depth == 8) {
    if (out->interlace) png_set_interlace_handling(png);
    pixels = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * h * 3));
    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * h));
    // Each row pointer covers a full-width row of the one pixel block. An interlaced picture needs
    // this, since its passes fill in the same rows again and again.
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels + static_cast<size_t>(y) * w * 3;
    png_read_image(png, rows);
    *rgb = pixels;
    *rgb_size = static_cast<size_t>(w) * h * 3;
    // The caller owns the block now. Clearing the local pointer keeps the error branch from
    // freeing it as well.
    pixels = NULL;
  }
  png_destroy_read_struct(&png, &info, NULL);
  free(rows);
  return true;
}

PngInfo read_png(const std::string& path) {
  PngInfo p;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return p;
  unsigned char* rgb = NULL;
  size_t rgb_size = 0;
  // The raw buffer is filled by the C-style helper and turned into a vector only after it returns,
  // so no long jump can skip a destructor. rgb stays NULL on failure and for files that are not
  // 8-bit RGB, and free accepts that.
  p.ok = read_png_info(f, &p, &rgb, &rgb_size);
  fclose(f);
  if (rgb != NULL) p.rgb.assign(rgb, rgb + rgb_size);
  free(rgb);
  return p;
}

// Where the stored pixel (sx, sy) lands once EXIF orientation o is applied.
void place(int o, unsigned sw, unsigned sh, unsigned sx, unsigned sy, unsigned* dx, unsigned* dy) {
  // Orientations 5 to 8 swap the sides. For a stored 4x3 picture with o = 6 the result is 3x4:
  // stored (0, 0) goes to (2, 0), the top right corner, and stored (3, 0) goes to (2, 3), a
  // quarter turn clockwise. With o = 8 the same corner goes to (0, 3), the bottom left.
  unsigned w = o >= 5 ? sh : sw, h = o >= 5 ? sw : sh;
  switch (o) {
    case 2: *dx = w - 1 - sx; *dy = sy; break;
    case 3: *dx = w - 1 - sx; *dy = h - 1 - sy; break;
    case 4: *dx = sx; *dy = h - 1 - sy; break;
    case 5: *dx = sy; *dy = sx; break;
    case 6: *dx = sh - 1 - sy; *dy = sx; break;
    case 7: *dx = sh - 1 - sy; *dy = sw - 1 - sx; break;
    case 8: *dx = sy; *dy = sw - 1 - sx; break;
    default: *dx = sx; *dy = sy; break;
  }
}

// The fixtures are generated once for the whole suite and shared through static members, since
// googletest builds a new fixture object for each test. Tests should treat entries_ and the
// generated files as read-only.
class ThumbFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/brimsel-thumb-fixtures-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    std::string cmd = std::string(BRIMSEL_TOOLS_DIR) + "/make_thumb_fixtures " + dir_;
    ASSERT_EQ(0, system(cmd.c_str()));
    // One read supplies the address and the other the length. Both temporaries live to the end of
    // this declaration, by which time the string has copied the bytes.
    std::istringstream lines(std::string(reinterpret_cast<char*>(read_file(dir_ + "/manifest.txt").data()),
                                         read_file(dir_ + "/manifest.txt").size()));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      Entry e;
      words >> e.name >> e.kind;
      std::string kv;
      while (words >> kv) {
        // The split is at the first '=', so a value may contain more of them but no spaces. In a
        // word without '=', eq is npos and eq + 1 wraps to 0, which makes the whole word both key
        // and value; has then still works for it.
        size_t eq = kv.find('=');
        e.keys[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      entries_.push_back(e);
    }
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static std::string dir_;
  static std::vector<Entry> entries_;
};
std::string ThumbFixtures::dir_;
std::vector<Entry> ThumbFixtures::entries_;

TEST_F(ThumbFixtures, OrientedJpegsShowTheUprightPictureAndSayHowToTurnIt) {
  PngInfo upright = read_png(path("upright.png"));
  ASSERT_TRUE(upright.ok);
  int checked = 0;
  for (const Entry& e : entries_) {
    if (e.kind != "jpeg" || !e.has("orientation")) continue;
    SCOPED_TRACE(e.name);
    Decoded d = decode_jpeg(read_file(path(e.name)));
    int o = atoi(e.get("orientation").c_str());
    // 1 is the upright orientation, and it stands when no APP1 segment holds EXIF data.
    int found = 1;
    for (const Bytes& p : d.app1) {
      // APP1 also carries other data such as XMP, so the six-byte signature is checked before
      // parsing. The first EXIF segment decides.
      if (p.size() >= 6 && memcmp(p.data(), "Exif\0\0", 6) == 0) {
        found = exif_orientation(p.data(), p.size(), true);
        break;
      }
    }
    EXPECT_EQ(o, found);
    ASSERT_EQ(3u, d.channels);
    // Only the areas are compared, because a quarter turn swaps width and height. The bounds
    // checks on dx and dy below catch a wrong shape.
    ASSERT_EQ(upright.w * upright.h, d.w * d.h);
    int worst = 0;
    for (unsigned sy = 0; sy < d.h; ++sy) {
      for (unsigned sx = 0; sx < d.w; ++sx) {
        unsigned dx, dy;
        place(o, d.w, d.h, sx, sy, &dx, &dy);
        ASSERT_LT(dx, upright.w);
        ASSERT_LT(dy, upright.h);
        for (int c = 0; c < 3; ++c) {
          int a = d.px[(static_cast<size_t>(sy) * d.w + sx) * 3 + c];
          int b = upright.rgb[(static_cast<size_t>(dy) * upright.w + dx) * 3 + c];
          worst = std::max(worst, abs(a - b));
        }
      }
    }
    // Quality 100, 4:4:4: only the sharp edges of the mark ring a little.
    EXPECT_LE(worst, 24);
    ++checked;
  }
  // Without a minimum count, a manifest with no matching entries would let the loop pass without
  // testing anything.
  EXPECT_GE(checked, 16);
}

TEST_F(ThumbFixtures, ProfilesInJpegsAssembleAndConvertLikeTheReference) {
  for (const Entry& e : entries_) {
    if (e.kind != "jpeg" || !e.has("app2")) continue;
    SCOPED_TRACE(e.name);
    Decoded d = decode_jpeg(read_file(path(e.name)));
    std::vector<IccPiece> pieces;
    // The pieces point into d.app2, so d has to outlive them and p has to be a reference; a copy
    // would leave dangling pointers.
    for (const Bytes& p : d.app2) pieces.push_back({p.data(), p.size()});
    // The manifest's count includes the piece left out of a "missing" file. The bool subtracts 1
    // for such names: app2=3 then means 2 pieces are expected.
    EXPECT_EQ(static_cast<size_t>(atoi(e.get("app2").c_str())) - (e.name.find("missing") != std::string::npos),
              pieces.size());
    unsigned char* icc = NULL;
    size_t icc_size = 0;
    bool no_memory = false;
    bool whole = icc_assemble(pieces.data(), pieces.size(), &icc, &icc_size, &no_memory);
    EXPECT_EQ(e.has("profile"), whole);
    if (!whole) continue;
    // The assembled buffer comes from malloc and is the caller's to free, so it is copied into a
    // vector and released before any assertion can leave the test.
    Bytes assembled(icc, icc + icc_size);
    free(icc);
    EXPECT_EQ(read_file(path(e.get("profile"))), assembled);

    icc_reference::Layout ref_layout = icc_reference::RGB;
    ASSERT_TRUE(icc_reference::parse_layout(e.get("layout").c_str(), &ref_layout));
    // Indexed by the reference's layout value, so the order here must follow the enum in
    // icc_reference.
    const ColorLayout layouts[] = {COLOR_GREY, COLOR_GREY_ALPHA, COLOR_RGB, COLOR_RGBA, COLOR_CMYK, COLOR_CMYK_INVERTED};
    ColorLayout in = layouts[ref_layout];
    EXPECT_EQ(e.has("adobe"), d.adobe);
    if (e.has("adobe")) {
      EXPECT_EQ(atoi(e.get("adobe").c_str()), d.adobe_transform);
    }
    ColorTransform* t = NULL;
    ColorLayout out;
    size_t n = d.px.size() / color_layout_bytes(in);
    ColorPrepare r = color_transform_from_icc(assembled.data(), assembled.size(), in, &t, &out, n);
    if (e.get("colour") != "icc") {
      EXPECT_EQ(COLOR_NOTHING_TO_DO, r);
      continue;
    }
    ASSERT_EQ(COLOR_TRANSFORM_READY, r);
    // The transform chooses the output layout, which may have a different number of bytes per
    // pixel from the input, so got is sized from out.
    Bytes got(n * color_layout_bytes(out)), want;
    color_transform_pixels(t, d.px.data(), got.data(), n);
    color_transform_free(t);
    ASSERT_TRUE(icc_reference::convert(assembled.data(), assembled.size(), ref_layout, d.px.data(), n, &want));
    ASSERT_EQ(want.size(), got.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, abs(got[i] - want[i]));
    // One step of rounding difference per byte is allowed: 121 against a reference of 120 passes,
    // 122 does not.
    EXPECT_LE(worst, 1);
  }
}

TEST_F(ThumbFixtures, PngsHaveTheHeadersAndChunksTheManifestNames) {
  std::map<std::string, int> per_type;
  for (const Entry& e : entries_) {
    if (e.kind != "png") continue;
    SCOPED_TRACE(e.name);
    PngInfo p = read_png(path(e.name));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(e.get("size"), std::to_string(p.w) + "x" + std::to_string(p.h));
    EXPECT_EQ(atoi(e.get("color_type").c_str()), p.color_type);
    EXPECT_EQ(atoi(e.get("bit_depth").c_str()), p.bit_depth);
    EXPECT_EQ(e.get("interlace") == "1", p.interlace != 0);
    EXPECT_EQ(e.get("trns") == "1", p.trns);
    EXPECT_EQ(e.has("srgb"), p.srgb);
    EXPECT_EQ(e.has("gamma") ? static_cast<uint32_t>(atoi(e.get("gamma").c_str())) : 0u, p.gamma);
    EXPECT_EQ(e.has("profile"), !p.iccp.empty());
    if (e.has("profile")) {
      EXPECT_EQ(read_file(path(e.get("profile"))), p.iccp);
    }
    // Counts files under a key such as "2/8", colour type before bit depth, for the coverage check
    // after the loop.
    per_type[e.get("color_type") + "/" + e.get("bit_depth")]++;
  }
  // Every legal colour type and depth.
  for (const char* t : {"0/1", "0/2", "0/4", "0/8", "0/16", "2/8", "2/16", "3/1", "3/2", "3/4", "3/8", "4/8",
                        "4/16", "6/8", "6/16"}) {
    // Indexing the map with a type that was never counted inserts 0, so a gap fails here under its
    // own name.
    EXPECT_GT(per_type[t], 0) << t;
  }
}

TEST_F(ThumbFixtures, OnlyTheSrgbProfileIsFoundToBeSrgb) {
  for (const Entry& e : entries_) {
    if (e.kind != "icc") continue;
    SCOPED_TRACE(e.name);
    Bytes icc = read_file(path(e.name));
    EXPECT_EQ(std::to_string(icc.size()), e.get("bytes"));
    // This reads the manifest key named kind, not the field e.kind, which is "icc" for all entries
    // that get this far.
    EXPECT_EQ(e.get("kind") == "rgb-srgb", color_profile_is_srgb(icc.data(), icc.size()));
  }
}

TEST_F(ThumbFixtures, TheBigPictureIsWrittenRowByRow) {
  // Written into the suite's directory, so the teardown removes it. entries_ was filled earlier,
  // so the other tests do not see this file.
  std::string big = path("big.png");
  std::string cmd = std::string(BRIMSEL_TOOLS_DIR) + "/make_thumb_fixtures --big 3000 2 " + big;
  ASSERT_EQ(0, system(cmd.c_str()));
  PngInfo p = read_png(big);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(3000u, p.w);
  EXPECT_EQ(2u, p.h);
  EXPECT_EQ(PNG_COLOR_TYPE_RGB, p.color_type);
  EXPECT_EQ(0, p.interlace);
}

// Profiles other programs embedded: the sRGB ones are found to be sRGB
// (the compact "c2" profile of photo sites, a version 2 "black scaled" one),
// and the others convert like the reference.
TEST(SharedFiles, RealProfilesAreReadAsTheyAre) {
  std::string dir = std::string(BRIMSEL_TESTDATA_DIR) + "/";
  if (read_file(dir + "jpeg/ycck.jpg").empty()) GTEST_SKIP() << "no shared test files";
  struct Case {
    const char* file;
    bool srgb;
    ColorLayout layout;  // as libjpeg delivers the pixels
    ColorPrepare expected;
  };
  const Case cases[] = {
      {"jpeg/jpg-srgb-icc.jpg", true, COLOR_GREY, COLOR_NOTHING_TO_DO},  // an RGB profile on grey
      {"photos/alfred-schrock-shoE2y51uX0-unsplash.jpg", true, COLOR_RGB, COLOR_NOTHING_TO_DO},
      {"jpeg/concert.jpg", false, COLOR_GREY, COLOR_TRANSFORM_READY},  // Gray Gamma 2.2
      {"jpeg/ycck.jpg", false, COLOR_CMYK_INVERTED, COLOR_TRANSFORM_READY},  // U.S. Web Coated (SWOP)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes file = read_file(dir + c.file);
    ASSERT_FALSE(file.empty());
    Decoded d = decode_jpeg(file);
    std::vector<IccPiece> pieces;
    for (const Bytes& p : d.app2) pieces.push_back({p.data(), p.size()});
    unsigned char* icc = NULL;
    size_t size = 0;
    bool no_memory = false;
    ASSERT_TRUE(icc_assemble(pieces.data(), pieces.size(), &icc, &size, &no_memory));
    Bytes profile(icc, icc + size);
    free(icc);
    EXPECT_EQ(c.srgb, color_profile_is_srgb(profile.data(), profile.size()));
    // Checks that libjpeg delivered the layout the case names before n is derived from the channel
    // count; a mismatch would make the conversion read the pixels with the wrong stride.
    ASSERT_EQ(color_layout_bytes(c.layout), d.channels);
    size_t n = d.px.size() / d.channels;
    ColorTransform* t = NULL;
    ColorLayout out;
    ASSERT_EQ(c.expected, color_transform_from_icc(profile.data(), profile.size(), c.layout, &t, &out, n));
    // No transform was made, which is the expected outcome for the sRGB cases, so there is nothing
    // to convert or free.
    if (t == NULL) continue;
    Bytes got(n * color_layout_bytes(out)), want;
    color_transform_pixels(t, d.px.data(), got.data(), n);
    color_transform_free(t);
    // Only the grey and inverted CMYK cases reach this point. A new case in another layout that
    // yields a transform would need its own mapping here.
    const icc_reference::Layout ref = c.layout == COLOR_GREY ? icc_reference::GREY : icc_reference::CMYK_INVERTED;
    ASSERT_TRUE(icc_reference::convert(profile.data(), profile.size(), ref, d.px.data(), n, &want));
    ASSERT_EQ(want.size(), got.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, abs(got[i] - want[i]));
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
