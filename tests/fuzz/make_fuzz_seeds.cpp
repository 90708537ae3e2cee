// Writes the seed corpora of the fuzz targets: small JPEG and PNG files and structured byte strings.
//
// make_fuzz_seeds OUT_DIR [TESTDATA_DIR]
// creates OUT_DIR/<target>/ for every target. With TESTDATA_DIR, its JPEG and
// PNG files are added as seeds too (cut to 64 KiB; the copies stay in the
// build tree). Everything else is made here with libjpeg and libpng from a
// fixed pattern, so the seeds are the same on every machine.
#include <dirent.h>
#include <errno.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"
// The test fixtures' writer, for progressions of an exact number of scans.
#include "../reference/jpeg_fixture.cpp"
#include "../../src/codecs/jpeg_loader.h"  // JPEG_LOAD_MAX_SCANS only
#include "../../src/base/pixel_format.h"  // the colour layouts of the icc_prepare seeds
#include "../reference/exif_blob.h"
#include "../reference/icc_profiles.h"
#include "gif_bmp_seeds.h"
#include "heif_jxl_seeds.h"

namespace {

// Limit for imported files only; it counts the target's prefix bytes as well as the file's own.
const size_t kMaxSeedBytes = 65536;

// State shared by everything that draws noise. The fixed start makes runs repeatable, but the
// bytes a seed gets depend on all draws before it: adding, removing or moving a seed changes the
// noise in later ones.
uint32_t g_lcg = 12345;
// Steps a linear congruential generator modulo 2^32 and returns bits 16 to 23, since the lowest
// bits of such a generator repeat after short periods. The first call moves the state from 12345
// to 3554416254 and returns 220.
uint8_t next_byte() {
  g_lcg = g_lcg * 1103515245u + 12345u;
  return static_cast<uint8_t>(g_lcg >> 16);
}

// Makes one level only, so a parent must be created before its children. A directory that is
// already there is accepted, which lets the tool run again over an old corpus.
void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    perror(path.c_str());
    exit(1);
  }
}

// Replaces an existing file. A failed open or a short write ends the program with status 1, so
// callers need no check of their own.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    perror(path.c_str());
    exit(1);
  }
  fclose(f);
}

// Tightly packed, interleaved samples: a slope across x, y and channel plus noise of 0 to 15,
// wrapped to a byte. At x = 30, y = 20, c = 2 with noise 5 the sum 395 is stored as 139. Callers
// that just need n bytes ask for an n by 1 picture of one channel.
std::vector<uint8_t> pattern(unsigned w, unsigned h, unsigned channels) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      for (unsigned c = 0; c < channels; ++c)
        px[(static_cast<size_t>(y) * w + x) * channels + c] =
            static_cast<uint8_t>(x * 7 + y * 3 + c * 60 + (next_byte() & 15));
  return px;
}

// restart_rows counts rows of MCUs between restart markers, with 0 for none.
struct JpegSeed {
  const char* name;
  unsigned w, h;
  int components;  // 1 grey, 3 YCbCr, 4 CMYK
  int quality;
  bool progressive;
  bool arithmetic;
  int restart_rows;
};

// Has no error path because libjpeg's standard error manager, installed here, prints a message and
// exits the process on a fatal error.
std::vector<uint8_t> encode_jpeg(const JpegSeed& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = NULL;
  unsigned long mem_size = 0;
  // The library allocates this buffer and replaces it as it grows; it belongs to this function,
  // which frees it after copying.
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = s.w;
  c.image_height = s.h;
  c.input_components = s.components;
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 3 ? JCS_RGB : JCS_CMYK;
  // Chooses the file's colour space from in_color_space, so that must be set before. It also
  // resets scans, arithmetic coding and restarts, so those settings must come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&c);
  c.arith_code = s.arithmetic ? TRUE : FALSE;
  c.restart_in_rows = s.restart_rows;
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> px = pattern(s.w, s.h, static_cast<unsigned>(s.components));
  while (c.next_scanline < c.image_height) {
    // libjpeg advances next_scanline itself with each row written, which both ends the loop and
    // picks the next row.
    JSAMPROW row = &px[static_cast<size_t>(c.next_scanline) * s.w * s.components];
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Flushes the last bytes and sets the final mem and mem_size; the copy must wait until after it.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(mem, mem + mem_size);
  free(mem);
  return out;
}

// The last three fields have defaults, so the table in main can stop after text_after. icc is
// borrowed and must outlive the encoding.
struct PngSeed {
  const char* name;
  unsigned w, h;
  int color_type;
  int bit_depth;
  bool interlaced;
  bool trns;
  bool text_after;
  // Colour and orientation chunks, for the thumbnail seeds.
  const std::vector<uint8_t>* icc = nullptr;
  int exif_orientation = 0;
  png_fixed_point gamma = 0;
};

// The JPEG with APP1 EXIF and APP2 ICC segments (the profile in `pieces`
// parts) right after its SOI.
std::vector<uint8_t> jpeg_with_exif_and_icc(const std::vector<uint8_t>& jpeg, int orientation,
                                            bool big_endian, const std::vector<uint8_t>& icc,
                                            int pieces) {
  std::vector<uint8_t> segments;
  auto segment = [&](uint8_t marker, const std::vector<uint8_t>& payload) {
    // A JPEG segment's length counts its own two bytes but not the marker, so 100 bytes of payload
    // are stored as 102, or 0x00 0x66. The field is 16 bits wide, which limits a payload to 65533
    // bytes.
    size_t length = payload.size() + 2;
    segments.insert(segments.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8),
                                     static_cast<uint8_t>(length)});
    segments.insert(segments.end(), payload.begin(), payload.end());
  };
  segment(0xE1, exif_blob::with_orientation(big_endian, static_cast<uint16_t>(orientation)));
  // Rounded up so that the pieces cover the whole profile with a shorter last one: 11 bytes in 2
  // pieces become 6 and 5.
  size_t step = (icc.size() + pieces - 1) / pieces;
  for (int k = 0; k < pieces; ++k) {
    // The ICC signature with its terminating zero, then the piece's number, counted from 1, and
    // the number of pieces. A reader needs both to join the profile again.
    std::vector<uint8_t> app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                 static_cast<uint8_t>(k + 1), static_cast<uint8_t>(pieces)};
    size_t from = k * step, to = std::min(icc.size(), from + step);
    app2.insert(app2.end(), icc.begin() + from, icc.begin() + to);
    segment(0xE2, app2);
  }
  std::vector<uint8_t> out;
  out.reserve(jpeg.size() + segments.size());
  // The first two bytes are the SOI marker. The segments libjpeg wrote itself follow the inserted
  // ones, so EXIF comes first in the file.
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// libpng's write callback; the io pointer is the output vector that encode_png registered.
void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Memory needs no flush, but a function must still be given: libpng's default one would treat the
// io pointer as a FILE.
void png_flush_nothing(png_structp) {}

std::vector<uint8_t> encode_png(const PngSeed& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. The branch ends the process, so nothing built
  // further down is used after a jump.
  if (setjmp(png_jmpbuf(png))) {
    fprintf(stderr, "make_fuzz_seeds: libpng failed on %s\n", s.name);
    exit(1);
  }
  png_set_write_fn(png, &out, png_write_to_vector, png_flush_nothing);
  png_set_IHDR(png, info, s.w, s.h, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
    // All 256 entries are filled, but just 1 << bit_depth go into the file, 16 of them at depth 4.
    // The generator advances 256 steps either way.
    for (int i = 0; i < 256; ++i) palette[i] = {static_cast<png_byte>(i), next_byte(), 200};
    png_set_PLTE(png, info, palette, 1 << s.bit_depth);
  }
  png_byte alpha[4] = {0, 128, 255, 7};
  png_color_16 trans_colour = {0, 1, 2, 3, 1};
  if (s.trns) {
    if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
      // Gives alpha 0 and 128 to the first two palette entries; PNG treats entries beyond the list
      // as opaque.
      png_set_tRNS(png, info, alpha, 2, NULL);
    } else {
      // One colour is made transparent: grey level 1 for grey images, or red 1, green 2, blue 3
      // for RGB. libpng picks the fields by colour type.
      png_set_tRNS(png, info, NULL, 0, &trans_colour);
    }
  }
  if (s.icc != nullptr) {
    png_set_iCCP(png, info, "seed", PNG_COMPRESSION_TYPE_BASE, s.icc->data(),
                 static_cast<png_uint_32>(s.icc->size()));
  }
  std::vector<uint8_t> exif;
  if (s.exif_orientation != 0) {
    // Even orientations are written big-endian and odd ones little-endian, so both byte orders
    // occur among the seeds.
    exif = exif_blob::with_orientation(s.exif_orientation % 2 == 0,
                                       static_cast<uint16_t>(s.exif_orientation), false);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  }
  // gAMA holds the exponent times 100000, so 45455 stands for about 1/2.2.
  if (s.gamma != 0) png_set_gAMA_fixed(png, info, s.gamma);
  png_text before[2] = {};
  before[0].compression = PNG_TEXT_COMPRESSION_NONE;
  before[0].key = const_cast<char*>("Title");
  before[0].text = const_cast<char*>("seed");
  before[1].compression = PNG_TEXT_COMPRESSION_zTXt;
  before[1].key = const_cast<char*>("Comment");
  before[1].text = const_cast<char*>("compressed comment text");
  // Set before png_write_info so that both texts land ahead of the image data, one plain and one
  // compressed.
  png_set_text(png, info, before, 2);
  png_write_info(png, info);
  int channels = s.color_type == PNG_COLOR_TYPE_RGB ? 3
                 : s.color_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                 : s.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  // Rounds up to whole bytes for depths below 8: 13 grey pixels at 1 bit take (13 + 7) / 8 = 2
  // bytes.
  size_t rowbytes = (static_cast<size_t>(s.w) * channels * s.bit_depth + 7) / 8;
  std::vector<uint8_t> px(rowbytes * s.h);
  // Random bytes are valid for palette images too, because the table has an entry for each index
  // the bit depth can express.
  for (auto& b : px) b = next_byte();
  std::vector<png_bytep> rows(s.h);
  for (unsigned y = 0; y < s.h; ++y) rows[y] = &px[y * rowbytes];
  // Takes whole rows even for interlaced files; libpng makes the seven Adam7 passes from them,
  // which is why the full picture is built first.
  png_write_image(png, rows.data());
  if (s.text_after) {
    // Added after the pixels, so png_write_end puts this iTXt chunk behind the image data, where a
    // reader meets it only at the end.
    png_text after = {};
    after.compression = PNG_ITXT_COMPRESSION_NONE;
    after.key = const_cast<char*>("Author");
    after.text = const_cast<char*>("after the image data");
    png_set_text(png, info, &after, 1);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Seeds for the byte-string targets: a header of parameters, then pixels.
std::vector<uint8_t> structured_seed(const std::vector<uint8_t>& header, size_t pixels) {
  // `pixels` counts bytes, not pixels: a header of 4 and a count of 6 give a 10-byte seed.
  std::vector<uint8_t> out = header;
  for (size_t i = 0; i < pixels; ++i) out.push_back(next_byte());
  return out;
}

// Copies matching files of one directory, without descending into subdirectories. Test data is
// optional, so a directory that can't be opened is passed over, as is a file that can't be.
void import_testdata(const std::string& from, const std::string& to, const char* suffix,
                     const std::vector<uint8_t>& prefix) {
  DIR* dir = opendir(from.c_str());
  if (dir == NULL) return;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // Compares the last four characters without regard to case, so suffix must be four long, and a
    // name ending in .jpeg does not match .jpg.
    if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, suffix) != 0) continue;
    FILE* f = fopen((from + "/" + name).c_str(), "rb");
    if (f == NULL) continue;
    std::vector<uint8_t> bytes = prefix;
    uint8_t chunk[4096];
    size_t n;
    // Reads whole chunks and may pass the limit, hence the cut below. With a 2-byte prefix, 16
    // full chunks reach 65538 bytes and are cut to 65536, leaving 65534 from the file.
    while (bytes.size() < kMaxSeedBytes && (n = fread(chunk, 1, sizeof chunk, f)) > 0)
      bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    if (bytes.size() > kMaxSeedBytes) bytes.resize(kMaxSeedBytes);
    // The name prefix keeps imports apart from the generated seeds. Several PNG directories feed
    // one target, so a file name found in two of them keeps the later copy.
    write_file(to + "/testdata-" + name, bytes);
  }
  closedir(dir);
}

}  // namespace

// icc_exif: flags, then 16-bit length-prefixed pieces (fuzz_input.h). Each
// seed ends in 0xFF (the length of an empty last piece), so that it makes
// no allocation fail.
void add_piece(std::vector<uint8_t>* seed, const std::vector<uint8_t>& piece) {
  // Length first, high byte leading: 300 bytes are announced as 0x01 0x2C. A piece must stay below
  // 65536 bytes or its length would wrap.
  seed->push_back(static_cast<uint8_t>(piece.size() >> 8));
  seed->push_back(static_cast<uint8_t>(piece.size() & 0xFF));
  seed->insert(seed->end(), piece.begin(), piece.end());
}

void write_icc_exif_seeds(const std::string& dir) {
  // The name carries the byte order by TIFF's own marks, mm for big-endian and ii for
  // little-endian; with three orientations each this makes six files.
  for (int big = 0; big < 2; ++big) {
    for (uint16_t o : {1, 6, 8}) {
      std::vector<uint8_t> seed = {2};
      add_piece(&seed, exif_blob::with_orientation(big != 0, o));
      add_piece(&seed, exif_blob::with_orientation(big != 0, o, false));
      seed.push_back(0xFF);
      write_file(dir + "/exif-" + (big ? "mm-" : "ii-") + std::to_string(o), seed);
    }
  }
  struct P {
    const char* name;
    std::vector<uint8_t> icc;
    uint8_t flags;  // layout COLOR_GREY + flags % 6
    int pieces;
  };
  const P profiles[] = {
      {"adobe-rgb", icc_profiles::adobe_rgb(), 2, 1},
      {"adobe-rgba-split", icc_profiles::adobe_rgb(), 3, 3},
      {"srgb", icc_profiles::srgb(), 2, 1},
      {"grey", icc_profiles::grey_dot_gain_20(), 0, 1},
      {"grey-alpha-optimised", icc_profiles::grey_gamma22(), 0x41, 1},
      {"cmyk-inverted-split", icc_profiles::cmyk_print_sized(5, 9), 5, 2},
  };
  for (const P& p : profiles) {
    std::vector<uint8_t> seed = {p.flags};
    // One profile gives two seeds: here split into APP2 payloads, each with its own length, and
    // below as a single piece.
    for (const auto& piece : icc_profiles::app2_payloads(p.icc, p.pieces)) add_piece(&seed, piece);
    seed.push_back(0xFF);
    write_file(dir + "/icc-" + p.name, seed);
    // The bare profile, not in APP2 pieces.
    std::vector<uint8_t> bare = {p.flags};
    add_piece(&bare, p.icc);
    bare.push_back(0xFF);
    write_file(dir + "/bare-" + p.name, bare);
  }
  // Gamma mode: 45455 with Adobe RGB's chromaticities (as bytes / 255).
  std::vector<uint8_t> gamma = {0x80 | 2};
  // The first four bytes are the gamma, big-endian: 0xB1 * 256 + 0x8F = 45455. The rest are x, y
  // pairs for white, red, green and blue; white's 80 / 255 is about 0.314, near the exact 0.3127.
  add_piece(&gamma, {0, 0, 0xB1, 0x8F, 80, 84, 163, 84, 54, 181, 38, 15});
  gamma.push_back(0xFF);
  write_file(dir + "/gamma-45455-chrm", gamma);
}

// WebP seeds: libwebp's encoder, and its muxer for the chunks and frames.
std::vector<uint8_t> encode_webp(unsigned w, unsigned h, bool alpha, bool lossless, float quality) {
  std::vector<uint8_t> px = pattern(w, h, alpha ? 4 : 3);
  uint8_t* encoded = NULL;
  int stride = static_cast<int>(w * (alpha ? 4 : 3));
  // On failure the encoder returns 0 and `encoded` stays NULL, which gives an empty vector. The
  // lossless calls take no quality, so the argument has no effect there.
  size_t n = lossless ? (alpha ? WebPEncodeLosslessRGBA(px.data(), w, h, stride, &encoded)
                               : WebPEncodeLosslessRGB(px.data(), w, h, stride, &encoded))
                      : (alpha ? WebPEncodeRGBA(px.data(), w, h, stride, quality, &encoded)
                               : WebPEncodeRGB(px.data(), w, h, stride, quality, &encoded));
  std::vector<uint8_t> out(encoded, encoded + n);
  WebPFree(encoded);
  return out;
}

// Takes over the mux and deletes it whether or not assembly works, so a caller must not touch it
// afterwards. A failed assembly gives an empty vector.
std::vector<uint8_t> assemble(WebPMux* mux) {
  WebPData whole = {NULL, 0};
  std::vector<uint8_t> out;
  if (WebPMuxAssemble(mux, &whole) == WEBP_MUX_OK) out.assign(whole.bytes, whole.bytes + whole.size);
  WebPDataClear(&whole);
  WebPMuxDelete(mux);
  return out;
}

std::vector<uint8_t> webp_with_chunks(const std::vector<uint8_t>& still, const std::vector<uint8_t>& icc,
                                      int orientation) {
  WebPMux* mux = WebPMuxNew();
  WebPData image = {still.data(), still.size()};
  // The final 1 here and in the chunk calls below makes the mux copy the data, so it does not
  // depend on the vectors staying alive.
  WebPMuxSetImage(mux, &image, 1);
  WebPData profile = {icc.data(), icc.size()};
  WebPMuxSetChunk(mux, "ICCP", &profile, 1);
  std::vector<uint8_t> exif = exif_blob::with_orientation(false, static_cast<uint16_t>(orientation), false);
  WebPData e = {exif.data(), exif.size()};
  WebPMuxSetChunk(mux, "EXIF", &e, 1);
  return assemble(mux);
}

// Two frames; the first smaller than the canvas and placed inside it.
std::vector<uint8_t> webp_animation() {
  std::vector<uint8_t> small = encode_webp(12, 8, true, false, 60);
  std::vector<uint8_t> big = encode_webp(32, 24, false, true, 0);
  WebPMux* mux = WebPMuxNew();
  // One record serves both frames: the second push changes the picture and offsets and keeps the
  // 100 ms duration and the blending. The mux copies each bitstream.
  WebPMuxFrameInfo frame;
  memset(&frame, 0, sizeof frame);
  frame.id = WEBP_CHUNK_ANMF;
  frame.bitstream = {small.data(), small.size()};
  // WebP stores frame offsets halved, so they must be even. No canvas size is set, so it comes
  // from the frames: the small one reaches 18 by 12, the big one makes it 32 by 24.
  frame.x_offset = 6;
  frame.y_offset = 4;
  frame.duration = 100;
  frame.blend_method = WEBP_MUX_BLEND;
  WebPMuxPushFrame(mux, &frame, 1);
  frame.bitstream = {big.data(), big.size()};
  frame.x_offset = 0;
  frame.y_offset = 0;
  WebPMuxPushFrame(mux, &frame, 1);
  // A background of 0 and a loop count of 0, which means repeating without end.
  WebPMuxAnimParams params = {0, 0};
  WebPMuxSetAnimationParams(mux, &params);
  return assemble(mux);
}

// TIFF seeds, written by libtiff into a file and read back.
struct TiffSeed {
  const char* name;
  uint32_t w, h;
  uint16_t bps, spp, photometric, compression;
  bool separate;
  uint32_t tile;  // 0: strips of 4 rows
  bool big;
  uint16_t orientation;
  uint16_t extra;  // first extra sample's kind (when spp has one)
};

// Leaves nothing at `path`: the file is written there, read into memory and removed. The tags must
// be set before any size is asked for or data written, as libtiff computes both from them.
std::vector<uint8_t> encode_tiff(const std::string& path, const TiffSeed& s, const std::vector<uint8_t>* icc) {
  // "w8" selects BigTIFF with its 64-bit offsets; "w" makes a classic file.
  TIFF* t = TIFFOpen(path.c_str(), s.big ? "w8" : "w");
  if (t == NULL) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // This setting belongs to the JPEG codec, so it comes after the compression tag. It lets libtiff
  // take RGB rows and do the YCbCr conversion and subsampling itself.
  if (s.compression == COMPRESSION_JPEG && s.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (s.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  if (icc != NULL) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc->size()), icc->data());
  // Samples beyond the colour ones are declared as extra: RGB with 4 samples has 4 - 3 = 1, while
  // CMYK with 4 has none.
  int colour = s.photometric == PHOTOMETRIC_RGB || s.photometric == PHOTOMETRIC_YCBCR ? 3
               : s.photometric == PHOTOMETRIC_SEPARATED                               ? 4
                                                                                      : 1;
  if (s.spp > colour) {
    uint16_t kinds[4] = {s.extra, 0, 0, 0};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(s.spp - colour), kinds);
  }
  // Three tables of 2^bps entries in one block, red then green then blue: 768 values at 8 bits.
  // The multiplication wraps in 16 bits, so entry 16 is 65584 - 65536 = 48.
  std::vector<uint16_t> map(static_cast<size_t>(3) << s.bps);
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint16_t>(i * 4099);
    TIFFSetField(t, TIFFTAG_COLORMAP, &map[0], &map[map.size() / 3], &map[2 * map.size() / 3]);
  }
  // With separate planes each sample is stored on its own, so the picture is written once per
  // sample.
  int planes = s.separate ? s.spp : 1;
  if (s.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
    // One tile's bytes serve for the whole picture. Tiles at the edges are written in full: 40 by
    // 20 pixels with 16-pixel tiles take 3 * 2 = 6 tiles.
    std::vector<uint8_t> tile = pattern(static_cast<unsigned>(TIFFTileSize(t)), 1, 1);
    for (int p = 0; p < planes; ++p) {
      for (uint32_t y = 0; y < s.h; y += s.tile) {
        for (uint32_t x = 0; x < s.w; x += s.tile) TIFFWriteTile(t, tile.data(), x, y, 0, static_cast<uint16_t>(p));
      }
    }
  } else {
    // JPEG strips must be a multiple of the MCU height, which is 16 rows with libtiff's default 2
    // by 2 subsampling.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.compression == COMPRESSION_JPEG ? 16 : 4);
    std::vector<uint8_t> row = pattern(static_cast<unsigned>(TIFFScanlineSize(t)), 1, 1);
    // Plane outside, row inside: compressed strips have to be written from their first row on, so
    // rows of different planes can't be mixed.
    for (int p = 0; p < planes; ++p) {
      for (uint32_t y = 0; y < s.h; ++y) TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(p));
    }
  }
  // Writes the remaining data and the directory; read any earlier, the file would be incomplete.
  TIFFClose(t);
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  // The temporary file lies inside the corpus directory and would otherwise be taken for a seed.
  remove(path.c_str());
  return out;
}

// A row source seed: the wanted size, the file, and a last byte that keeps
// every allocation succeeding (see fuzz_input.h).
void write_source_seed(const std::string& path, uint8_t want_w, uint8_t want_h, std::vector<uint8_t> file) {
  file.insert(file.begin(), {want_w, want_h});
  file.push_back(0xff);
  write_file(path, file);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR [TESTDATA_DIR]\n");
    return 2;
  }
  std::string out = argv[1];
  make_dir(out);
  // write_file does not create directories, so a new target's name must be added here before seeds
  // are written for it.
  for (const char* t : {"jpeg_decode", "png_decode", "png_roundtrip", "resize", "thumbnail", "icc_exif",
                        "gif_decode", "bmp_decode", "heif_decode", "jxl_decode",
                        "webp_decode", "tiff_decode", "jpeg_file", "icc_prepare", "jpeg_fast"}) {
    make_dir(out + "/" + t);
  }

  // The thumbnail seeds below pick entries 2, 5 and 6 by index, so keep the order or change those
  // uses too.
  const JpegSeed jpegs[] = {
      {"grey-17x9", 17, 9, 1, 90, false, false, 0},
      {"rgb-33x21", 33, 21, 3, 75, false, false, 0},
      {"rgb-64x48-progressive", 64, 48, 3, 80, true, false, 0},
      {"rgb-40x24-arithmetic", 40, 24, 3, 70, false, true, 0},
      {"rgb-48x32-restart", 48, 32, 3, 85, false, false, 1},
      {"cmyk-16x16", 16, 16, 4, 90, false, false, 0},
      {"grey-200x120-progressive", 200, 120, 1, 50, true, false, 0},
  };
  // jpeg_decode inputs start with the two target bytes (see fuzz_input.h).
  const uint8_t targets[][2] = {{0, 0}, {4, 4}, {0x80, 3}, {2, 100}};
  // Cycles through `targets` and is not reset between the two loops: the seven seeds here leave it
  // at 7, so the scan seeds start with entry 7 % 4 = 3.
  int k = 0;
  for (const JpegSeed& s : jpegs) {
    std::vector<uint8_t> file = encode_jpeg(s);
    const uint8_t* t = targets[k++ % 4];
    file.insert(file.begin(), t, t + 2);
    write_file(out + "/jpeg_decode/" + s.name, file);
    write_file(out + "/jpeg_file/" + s.name, file);  // the same layout
    // Overwrites the two prefix bytes and leaves the JPEG behind them. k has already been
    // advanced, so the first seed gets 1 and 3, the seventh 7 and 21.
    file[0] = static_cast<uint8_t>(k);      // threads
    file[1] = static_cast<uint8_t>(k * 3);  // parts
    write_file(out + "/jpeg_fast/" + s.name, file);
  }
  // Progressions at the loader's scan limit and one scan past it.
  for (int scans : {JPEG_LOAD_MAX_SCANS, JPEG_LOAD_MAX_SCANS + 1}) {
    for (int components : {1, 3}) {
      JpegFixtureRecipe recipe;
      recipe.width = 24;
      recipe.height = 16;
      recipe.components = components;
      recipe.pattern = JPEG_PATTERN_NOISE;
      recipe.scans = scans;
      // The three-component files use arithmetic coding and the grey ones Huffman, so both scan
      // counts occur with both coders.
      recipe.arithmetic = components == 3;
      std::vector<uint8_t> file = encode_jpeg_fixture(recipe);
      const uint8_t* t = targets[k++ % 4];
      file.insert(file.begin(), t, t + 2);
      write_file(out + "/jpeg_decode/scans-" + std::to_string(scans) + "-" +
                     std::to_string(components), file);
    }
  }

  const PngSeed pngs[] = {
      {"grey1", 13, 7, PNG_COLOR_TYPE_GRAY, 1, false, false, false},
      {"grey2-trns", 9, 9, PNG_COLOR_TYPE_GRAY, 2, false, true, false},
      {"grey4-interlaced", 11, 5, PNG_COLOR_TYPE_GRAY, 4, true, false, true},
      {"grey8", 8, 8, PNG_COLOR_TYPE_GRAY, 8, false, false, false},
      {"grey16-trns", 6, 5, PNG_COLOR_TYPE_GRAY, 16, false, true, false},
      {"rgb8-trns", 10, 6, PNG_COLOR_TYPE_RGB, 8, false, true, true},
      {"rgb16-interlaced", 9, 9, PNG_COLOR_TYPE_RGB, 16, true, false, false},
      {"palette4-trns", 12, 4, PNG_COLOR_TYPE_PALETTE, 4, false, true, false},
      {"palette8", 7, 7, PNG_COLOR_TYPE_PALETTE, 8, true, false, true},
      {"greyalpha8", 5, 5, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, false},
      {"rgba8", 16, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, true},
      {"rgba16", 4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false, false},
  };
  // No prefix goes in front, so these seeds are plain PNG files; the import below passes an empty
  // prefix for the same target.
  for (const PngSeed& s : pngs) write_file(out + "/png_decode/" + s.name + ".png", encode_png(s));

  // png_roundtrip: width, height, mode, chunk count, then chunk and pixel bytes.
  write_file(out + "/png_roundtrip/l-3x2", structured_seed({3, 2, 0, 0}, 6));
  write_file(out + "/png_roundtrip/rgb-5x4-texts", structured_seed({5, 4, 1, 2, 5, 7, 3, 9}, 140));
  write_file(out + "/png_roundtrip/rgba-16x9-text", structured_seed({16, 9, 2, 1, 40, 200}, 900));
  // resize: mode, input width, height, output width, height, filter, pixels.
  const uint8_t resizes[][6] = {{0, 4, 1, 2, 1, 0}, {1, 40, 30, 20, 15, 1}, {2, 10, 10, 30, 20, 3},
                                {0, 9, 1, 5, 1, 1}, {1, 2, 1, 4, 1, 2},   {2, 60, 30, 10, 10, 1}};
  k = 0;
  for (const auto& r : resizes) {
    // The amount is the same for each case, whatever size its header gives: more than 4 by 1
    // pixels need, fewer than 60 by 30.
    write_file(out + "/resize/case-" + std::to_string(k++),
               structured_seed(std::vector<uint8_t>(r, r + 6), 400));
  }

  // thumbnail: the box (each side 1 + a byte), then a file with EXIF
  // orientation and a colour profile or gamma.
  {
    // The PNG recipes below keep a pointer to this vector, so it has to live until they are
    // encoded.
    const std::vector<uint8_t> adobe = icc_profiles::adobe_rgb();
    const std::vector<uint8_t> grey = icc_profiles::grey_dot_gain_20();
    // A side is one more than its byte, so 15, 15 asks for a 16 by 16 box and 7, 3 for 8 by 4.
    auto thumb = [&](const std::string& name, uint8_t bw, uint8_t bh, std::vector<uint8_t> file) {
      file.insert(file.begin(), {bw, bh});
      write_file(out + "/thumbnail/" + name, file);
    };
    thumb("rgb-exif6-adobe-2-pieces", 15, 15,
          jpeg_with_exif_and_icc(encode_jpeg(jpegs[2]), 6, false, adobe, 2));
    // The box is 200 by 200 and the picture 200 by 120, so it fits without being reduced.
    thumb("grey-exif3-mm-grey-profile", 199, 199,
          jpeg_with_exif_and_icc(encode_jpeg(jpegs[6]), 3, true, grey, 1));
    // An RGB profile in a four-component file, so the profile and the pixels disagree.
    thumb("cmyk-exif8-adobe-mismatch", 7, 3,
          jpeg_with_exif_and_icc(encode_jpeg(jpegs[5]), 8, false, adobe, 1));
    PngSeed rgb = {"rgb8", 40, 30, PNG_COLOR_TYPE_RGB, 8, false, false, false};
    rgb.icc = &adobe;
    rgb.exif_orientation = 5;
    thumb("png-rgb8-exif5-iccp", 9, 9, encode_png(rgb));
    PngSeed grey_alpha = {"ga16", 20, 20, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false, false};
    grey_alpha.gamma = 45455;
    grey_alpha.exif_orientation = 2;
    thumb("png-ga16-gamma", 2, 2, encode_png(grey_alpha));
    PngSeed rgba = {"rgba16", 17, 13, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false, true};
    rgba.exif_orientation = 7;
    thumb("png-rgba16-interlaced-exif7", 7, 1, encode_png(rgba));
    PngSeed palette = {"pal", 33, 11, PNG_COLOR_TYPE_PALETTE, 4, false, true, false};
    palette.icc = &adobe;
    thumb("png-palette-trns-adobe", 63, 63, encode_png(palette));
  }

  write_icc_exif_seeds(out + "/icc_exif");
  // icc_prepare: a flags byte (layout, few pixels), then the profile.
  {
    struct Prepare {
      const char* name;
      // A function pointer, so each profile is built when its turn comes in the loop.
      std::vector<uint8_t> (*make)();
      uint8_t flags;
    };
    const Prepare prepares[] = {
        {"adobe-rgb", icc_profiles::adobe_rgb, COLOR_RGB - COLOR_GREY},
        {"adobe-rgba-few", icc_profiles::adobe_rgb, (COLOR_RGBA - COLOR_GREY) | 0x40},
        {"cmyk-inverted", icc_profiles::cmyk_print, COLOR_CMYK_INVERTED - COLOR_GREY},
        {"cmyk-few", icc_profiles::cmyk_print, (COLOR_CMYK - COLOR_GREY) | 0x40},
        {"grey", icc_profiles::grey_dot_gain_20, 0},
        {"srgb", icc_profiles::srgb, COLOR_RGB - COLOR_GREY},
    };
    for (const Prepare& p : prepares) {
      std::vector<uint8_t> file = p.make();
      file.insert(file.begin(), p.flags);
      write_file(out + "/icc_prepare/" + p.name, file);
    }
  }
  gif_bmp_seeds::write_all(out, icc_profiles::adobe_rgb(), write_file);
  // One block of 64 * 64 * 4 = 16384 samples serves all these seeds. The 300 by 20 RGB picture
  // needs 18000 and starts again from the front.
  heif_jxl_seeds::write_seeds(out, pattern(64, 64, 4), icc_profiles::adobe_rgb(), write_file);

  {
    const std::string w = out + "/webp_decode/";
    const std::vector<uint8_t> adobe = icc_profiles::adobe_rgb();
    write_source_seed(w + "lossy-rgb", 0, 0, encode_webp(40, 30, false, false, 75));
    write_source_seed(w + "lossy-rgba-reduced", 9, 7, encode_webp(40, 30, true, false, 60));
    write_source_seed(w + "lossless-rgb", 5, 0, encode_webp(23, 17, false, true, 0));
    write_source_seed(w + "lossless-rgba", 0, 0, encode_webp(16, 16, true, true, 0));
    write_source_seed(w + "chunks-icc-exif6", 3, 3, webp_with_chunks(encode_webp(24, 16, false, false, 80), adobe, 6));
    write_source_seed(w + "animation", 0, 0, webp_animation());

    const std::string t = out + "/tiff_decode/";
    const std::vector<uint8_t> cmyk = icc_profiles::cmyk_print_sized(3, 5);
    const TiffSeed tiffs[] = {
        {"grey1-g4", 40, 9, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, false, 0, false, 0, 0},
        {"grey4-packbits", 21, 7, 4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, false, 0, false, 3, 0},
        {"palette8-lzw", 17, 11, 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, false, 0, false, 0, 0},
        {"rgb8-lzw", 33, 10, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, false, 0, false, 6, 0},
        {"rgba16-deflate-planes", 12, 9, 16, 4, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, true, 0, false, 0,
         EXTRASAMPLE_UNASSALPHA},
        {"ga8-tiles", 40, 20, 8, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false, 16, false, 8,
         EXTRASAMPLE_ASSOCALPHA},
        {"cmyk8-tiles-planes", 20, 20, 8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_LZW, true, 16, false, 0, 0},
        {"ycbcr-jpeg", 32, 16, 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, false, 0, false, 0, 0},
        {"grey16-bigtiff-zstd", 10, 10, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ZSTD, false, 0, true, 0, 0},
        {"rgb2", 9, 5, 2, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, false, 0, false, 0, 0},
    };
    for (const TiffSeed& s : tiffs) {
      // Two entries get a profile: the separated one a CMYK profile, and the RGB one with
      // orientation 6 Adobe RGB.
      bool with_icc = s.photometric == PHOTOMETRIC_SEPARATED || s.orientation == 6;
      const std::vector<uint8_t>* icc = !with_icc ? NULL : s.photometric == PHOTOMETRIC_SEPARATED ? &cmyk : &adobe;
      write_source_seed(t + s.name, 0, 0, encode_tiff(t + s.name + ".tmp", s, icc));
    }
  }

  // Imports draw nothing from the generator, so the made seeds are the same with or without this
  // argument.
  if (argc > 2) {
    std::string td = argv[2];
    // The prefixes differ because the targets read them differently: 31, 31 is a 32 by 32
    // thumbnail box, while jpeg_decode takes its two target bytes.
    import_testdata(td + "/jpeg", out + "/thumbnail", ".jpg", {31, 31});
    import_testdata(td + "/jpeg", out + "/jpeg_decode", ".jpg", {0, 0});
    import_testdata(td + "/photos", out + "/jpeg_decode", ".jpg", {16, 16});
    // Nested directories are named one by one because import_testdata looks at a single level.
    for (const char* sub : {"/pngsuite", "/libpng-testpngs", "/libpng-testpngs/crashers",
                            "/libpng-testpngs/badpal", "/libpng-testpngs/png-3", "/png-extra"}) {
      import_testdata(td + sub, out + "/png_decode", ".png", {});
    }
  }
  return 0;
}
