// HEIF, HEIC and AVIF over libheif: the file read into memory, one image decoded whole, its rows handed out.
//
// libheif decodes an image only whole (a grid's tiles into one picture),
// so start() decodes the chosen image into libheif's own interleaved plane
// and read() converts rows out of it. libheif works from the file's bytes
// in place (read without copy): they stay with the source until close.
#include "codecs/heif_source.h"

#include <libheif/heif.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/pool.h"
#include "codecs/held_frame.h"

namespace {

// A HEIF file is read whole; past this it is refused as too large.
const size_t kMaxFileBytes = size_t(1) << 30;
// libheif's own limit, either axis, on each item's ispe and on a grid's
// composed canvas (which the grid box states apart from the ispe).
const uint64_t kMaxItemSide = 32768;
const uint64_t kMinItemSide = 4096;
// The cheapest bytes a pixel can cost (8-bit RGB), for the side limit.
const uint64_t kCheapestPixelCost = 13;

// The side limit for a file of `size` bytes: a square at the limit costs at
// most what held_frame_check allows the file at the cheapest cost a pixel,
// never less than kMinItemSide. So a grid box that claims more than its
// image's ispe cannot make libheif allocate past the bound either.
int item_side_limit(size_t size) {
  uint64_t pixels = (kHeldFrameBytesFree + kHeldFrameBytesPerByte * static_cast<uint64_t>(size)) / kCheapestPixelCost;
  uint64_t side = kMinItemSide;
  while (side < kMaxItemSide && (side + 1) * (side + 1) <= pixels) ++side;
  return static_cast<int>(side);
}
// How many thumbnails are looked at.
const int kMaxThumbnails = 8;

struct HeifState {
  const unsigned char* data;
  size_t size;
  bool data_owned;
  heif_context* ctx;
  heif_image_handle* primary;
  heif_image_handle* thumbnail;  // the one decoded instead of the primary, if any
  heif_image* image;
  const uint8_t* plane;
  int stride;
  int max_value;  // of a sample: 255, 1023, 4095
  bool wide;      // 16-bit little-endian samples
  uint32_t width;
  uint32_t height;
  uint32_t next_row;
  unsigned char* icc;
  heif_color_profile_nclx* nclx;
};

HeifState* state_of(RowSource* s) { return static_cast<HeifState*>(s->state); }

void release(HeifState* st) {
  if (st->image != NULL) heif_image_release(st->image);
  if (st->thumbnail != NULL) heif_image_handle_release(st->thumbnail);
  if (st->primary != NULL) heif_image_handle_release(st->primary);
  if (st->ctx != NULL) heif_context_free(st->ctx);
  if (st->nclx != NULL) heif_nclx_color_profile_free(st->nclx);
  if (st->data_owned) free(const_cast<unsigned char*>(st->data));
  free(st->icc);
  free(st);
}

void heif_close(RowSource* s) {
  if (s->state != NULL) release(state_of(s));
  s->state = NULL;
}

// libheif's message as the reason, on one line (some of its messages end
// in a line break).
SourceStatus fail_with(RowSource* s, const heif_error& err) {
  const char* message = err.message != NULL && err.message[0] != '\0' ? err.message : "libheif failed";
  char text[kSourceTextSize];
  size_t n = 0;
  for (const char* c = message; *c != '\0' && n + 1 < sizeof text; ++c) text[n++] = *c == '\n' ? ' ' : *c;
  while (n > 0 && text[n - 1] == ' ') --n;
  text[n] = '\0';
  return source_fail(s, text);
}

// The bytes a pixel costs while an image decodes: the codec's planes,
// libheif's planes (a grid's composed picture) and the interleaved picture
// (each at 2 bytes a sample past 8 bits), and the road's 8-bit copy.
uint64_t cost_per_pixel(const heif_image_handle* h) {
  uint64_t sample = heif_image_handle_get_luma_bits_per_pixel(h) > 8 ? 2 : 1;
  uint64_t channels = heif_image_handle_has_alpha_channel(h) ? 4 : 3;
  return sample * channels * 3 + 4;
}

// The frame an image handle would decode to: its size after the
// transformations, and before them (ispe), which a grid or a clap may make
// far larger.
SourceStatus check_frame(const heif_image_handle* h, size_t file_size) {
  int w = heif_image_handle_get_width(h);
  int ht = heif_image_handle_get_height(h);
  if (w <= 0 || ht <= 0) return SOURCE_FAILED;
  uint64_t cost = cost_per_pixel(h);
  SourceStatus st = held_frame_check(static_cast<uint64_t>(w), static_cast<uint64_t>(ht), cost, file_size);
  if (st != SOURCE_OK) return st;
  int iw = heif_image_handle_get_ispe_width(h);
  int ih = heif_image_handle_get_ispe_height(h);
  if (iw > 0 && ih > 0) {
    st = held_frame_check(static_cast<uint64_t>(iw), static_cast<uint64_t>(ih), cost, file_size);
  }
  return st;
}

// Whether a thumbnail shows the primary's picture as the header describes
// it: the same alpha, and the same colour description. SOURCE_OK with
// *same set, or SOURCE_NO_MEMORY (a failed allocation must not pick other
// pixels).
SourceStatus same_description(const HeifState* st, const heif_image_handle* t, bool* same) {
  *same = false;
  const heif_image_handle* p = st->primary;
  if (heif_image_handle_has_alpha_channel(t) != heif_image_handle_has_alpha_channel(p) ||
      heif_image_handle_is_premultiplied_alpha(t) != heif_image_handle_is_premultiplied_alpha(p)) {
    return SOURCE_OK;
  }
  heif_color_profile_type pt = heif_image_handle_get_color_profile_type(p);
  heif_color_profile_type tt = heif_image_handle_get_color_profile_type(t);
  if (pt != tt) return SOURCE_OK;
  if (pt == heif_color_profile_type_prof || pt == heif_color_profile_type_rICC) {
    size_t n = heif_image_handle_get_raw_color_profile_size(t);
    if (n != heif_image_handle_get_raw_color_profile_size(p) || st->icc == NULL) return SOURCE_OK;
    unsigned char* bytes = static_cast<unsigned char*>(core_malloc(n));
    if (bytes == NULL) return SOURCE_NO_MEMORY;
    heif_error err = heif_image_handle_get_raw_color_profile(t, bytes);
    *same = err.code == heif_error_Ok && memcmp(bytes, st->icc, n) == 0;
    free(bytes);
    return SOURCE_OK;
  }
  if (pt == heif_color_profile_type_nclx) {
    heif_color_profile_nclx* n = NULL;
    heif_error err = heif_image_handle_get_nclx_color_profile(t, &n);
    *same = err.code == heif_error_Ok && n != NULL && st->nclx != NULL &&
            n->color_primaries == st->nclx->color_primaries &&
            n->transfer_characteristics == st->nclx->transfer_characteristics &&
            n->matrix_coefficients == st->nclx->matrix_coefficients &&
            n->full_range_flag == st->nclx->full_range_flag;
    if (n != NULL) heif_nclx_color_profile_free(n);
    return SOURCE_OK;
  }
  *same = true;
  return SOURCE_OK;
}

// The smallest embedded thumbnail that covers want_width x want_height with
// the primary's aspect ratio within 1 % and its description, into *best
// (null for none).
SourceStatus pick_thumbnail(HeifState* st, uint32_t want_width, uint32_t want_height, heif_image_handle** best) {
  *best = NULL;
  if (want_width == 0 && want_height == 0) return SOURCE_OK;
  heif_item_id ids[kMaxThumbnails];
  int count = heif_image_handle_get_list_of_thumbnail_IDs(st->primary, ids, kMaxThumbnails);
  double aspect = static_cast<double>(st->width) / st->height;
  uint64_t best_pixels = 0;
  for (int i = 0; i < count; ++i) {
    heif_image_handle* t = NULL;
    heif_error err = heif_image_handle_get_thumbnail(st->primary, ids[i], &t);
    if (err.code != heif_error_Ok || t == NULL) continue;
    int w = heif_image_handle_get_width(t);
    int h = heif_image_handle_get_height(t);
    uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    bool fits = w > 0 && h > 0 && static_cast<uint32_t>(w) >= want_width &&
                static_cast<uint32_t>(h) >= want_height &&
                fabs(static_cast<double>(w) / h - aspect) <= 0.01 * aspect &&
                (*best == NULL || pixels < best_pixels) && check_frame(t, st->size) == SOURCE_OK;
    bool same = false;
    SourceStatus status = fits ? same_description(st, t, &same) : SOURCE_OK;
    if (status != SOURCE_OK) {
      heif_image_handle_release(t);
      if (*best != NULL) heif_image_handle_release(*best);
      *best = NULL;
      return status;
    }
    if (fits && same) {
      if (*best != NULL) heif_image_handle_release(*best);
      *best = t;
      best_pixels = pixels;
    } else {
      heif_image_handle_release(t);
    }
  }
  return SOURCE_OK;
}

SourceStatus heif_start(RowSource* s, uint32_t want_width, uint32_t want_height, uint32_t* width,
                        uint32_t* height) {
  HeifState* st = state_of(s);
  if (st->image != NULL) return source_fail(s, "already started");
  SourceStatus picked = pick_thumbnail(st, want_width, want_height, &st->thumbnail);
  if (picked != SOURCE_OK) return picked;
  const heif_image_handle* h = st->thumbnail != NULL ? st->thumbnail : st->primary;
  int bits = heif_image_handle_get_luma_bits_per_pixel(h);
  bool alpha = s->header.layout.kind == PIXELS_RGBA;
  st->wide = bits > 8;
  heif_chroma chroma = alpha ? (st->wide ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA)
                             : (st->wide ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB);
  heif_decoding_options* options = heif_decoding_options_alloc();
  if (options == NULL) return SOURCE_NO_MEMORY;
  options->ignore_transformations = 0;
  options->convert_hdr_to_8bit = 0;
  heif_error err = heif_decode_image(h, &st->image, heif_colorspace_RGB, chroma, options);
  heif_decoding_options_free(options);
  if (err.code != heif_error_Ok) {
    st->image = NULL;
    return err.code == heif_error_Memory_allocation_error && err.subcode != heif_suberror_Security_limit_exceeded
               ? SOURCE_NO_MEMORY
               : fail_with(s, err);
  }
  int w = heif_image_get_width(st->image, heif_channel_interleaved);
  int ht = heif_image_get_height(st->image, heif_channel_interleaved);
  int range = heif_image_get_bits_per_pixel_range(st->image, heif_channel_interleaved);
  st->plane = heif_image_get_plane_readonly(st->image, heif_channel_interleaved, &st->stride);
  if (st->plane == NULL || w <= 0 || ht <= 0 || range < 8 || range > 16 || (range > 8) != st->wide) {
    return source_fail(s, "decoded image has no interleaved plane");
  }
  if (st->thumbnail == NULL &&
      (static_cast<uint32_t>(w) != s->header.width || static_cast<uint32_t>(ht) != s->header.height)) {
    return source_fail(s, "decoded image differs in size from its header");
  }
  st->max_value = (1 << range) - 1;
  st->width = static_cast<uint32_t>(w);
  st->height = static_cast<uint32_t>(ht);
  st->next_row = 0;
  *width = st->width;
  *height = st->height;
  return SOURCE_OK;
}

SourceStatus heif_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  HeifState* st = state_of(s);
  if (st->image == NULL || count > st->height - st->next_row) return source_fail(s, "read past the image");
  size_t samples = static_cast<size_t>(st->width) * pixel_kind_channels(s->header.layout.kind);
  uint32_t max = static_cast<uint32_t>(st->max_value);
  for (uint32_t r = 0; r < count; ++r) {
    const uint8_t* in = st->plane + static_cast<size_t>(st->next_row++) * static_cast<size_t>(st->stride);
    unsigned char* out = rows[r];
    if (!st->wide) {
      memcpy(out, in, samples);
      continue;
    }
    // round(v * 255 / max), halves up, in integers.
    for (size_t i = 0; i < samples; ++i) {
      uint32_t v = static_cast<uint32_t>(in[2 * i]) | (static_cast<uint32_t>(in[2 * i + 1]) << 8);
      if (v > max) v = max;
      out[i] = static_cast<unsigned char>((v * 510 + max) / (2 * max));
    }
  }
  return SOURCE_OK;
}

SourceStatus heif_finish(RowSource* s) { return SOURCE_OK; }

const RowSourceOps kHeifOps = {heif_start, heif_read, heif_finish, heif_close};

bool brand_is_heif(const unsigned char* b) {
  static const char kBrands[][5] = {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "avif", "avis"};
  for (const char* brand : kBrands) {
    if (memcmp(b, brand, 4) == 0) return true;
  }
  return false;
}

bool brand_is_av1(const unsigned char* b) { return memcmp(b, "avif", 4) == 0 || memcmp(b, "avis", 4) == 0; }

bool brand_is_hevc(const unsigned char* b) { return brand_is_heif(b) && !brand_is_av1(b) &&
                                                    memcmp(b, "mif1", 4) != 0 && memcmp(b, "msf1", 4) != 0; }

// The brands of an ftyp box within the first n bytes: `each` sees the major
// brand, then the compatible ones; false when the box is not there.
template <typename F>
bool for_each_brand(const unsigned char* head, size_t n, F each) {
  if (n < 16 || memcmp(head + 4, "ftyp", 4) != 0) return false;
  uint32_t box = (static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
                 (static_cast<uint32_t>(head[2]) << 8) | head[3];
  if (box < 16) return false;
  each(head + 8);
  size_t end = box < n ? box : n;
  for (size_t at = 16; at + 4 <= end; at += 4) each(head + at);
  return true;
}

// Reads the colour description of the primary into the header.
SourceStatus read_colour(RowSource* s, HeifState* st) {
  heif_color_profile_type type = heif_image_handle_get_color_profile_type(st->primary);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    size_t n = heif_image_handle_get_raw_color_profile_size(st->primary);
    if (n == 0) return SOURCE_OK;
    st->icc = static_cast<unsigned char*>(core_malloc(n));
    if (st->icc == NULL) return SOURCE_NO_MEMORY;
    heif_error err = heif_image_handle_get_raw_color_profile(st->primary, st->icc);
    if (err.code != heif_error_Ok) return fail_with(s, err);
    s->header.icc = st->icc;
    s->header.icc_size = n;
  } else if (type == heif_color_profile_type_nclx) {
    // libheif refuses code points it does not know, after allocating the
    // description it hands out: the picture is then taken as sRGB.
    heif_error err = heif_image_handle_get_nclx_color_profile(st->primary, &st->nclx);
    if (err.code != heif_error_Ok || st->nclx == NULL) {
      if (st->nclx != NULL) heif_nclx_color_profile_free(st->nclx);
      st->nclx = NULL;
      return err.code == heif_error_Memory_allocation_error ? SOURCE_NO_MEMORY : SOURCE_OK;
    }
    s->header.has_cicp = true;
    s->header.cicp_primaries = static_cast<int>(st->nclx->color_primaries);
    s->header.cicp_transfer = static_cast<int>(st->nclx->transfer_characteristics);
  }
  return SOURCE_OK;
}

SourceStatus open_primary(const SourceInput* in, RowSource* out, HeifState* st) {
  bool owned = false;
  SourceStatus status = source_read_all(in, kMaxFileBytes, &st->data, &st->size, &owned);
  if (status != SOURCE_OK) return status == SOURCE_FAILED ? source_fail(out, "read error") : status;
  st->data_owned = owned;
  st->ctx = heif_context_alloc();
  if (st->ctx == NULL) return SOURCE_NO_MEMORY;
  heif_context_set_maximum_image_size_limit(st->ctx, item_side_limit(st->size));
  // A grid's tiles on as many threads as the module lets one call use
  // (set_threads); with one, on the calling thread.
  int threads = pool_threads();
  heif_context_set_max_decoding_threads(st->ctx, threads > 1 ? threads : 0);
  heif_error err = heif_context_read_from_memory_without_copy(st->ctx, st->data, st->size, NULL);
  if (err.code != heif_error_Ok) {
    return err.subcode == heif_suberror_Security_limit_exceeded ? SOURCE_TOO_LARGE : fail_with(out, err);
  }
  err = heif_context_get_primary_image_handle(st->ctx, &st->primary);
  if (err.code != heif_error_Ok) {
    st->primary = NULL;
    return fail_with(out, err);
  }
  status = check_frame(st->primary, st->size);
  if (status == SOURCE_FAILED) return source_fail(out, "image has no size");
  if (status != SOURCE_OK) return status;
  SourceHeader& h = out->header;
  h.width = static_cast<uint32_t>(heif_image_handle_get_width(st->primary));
  h.height = static_cast<uint32_t>(heif_image_handle_get_height(st->primary));
  st->width = h.width;
  st->height = h.height;
  bool alpha = heif_image_handle_has_alpha_channel(st->primary) != 0;
  h.layout.kind = alpha ? PIXELS_RGBA : PIXELS_RGB;
  h.layout.bits = 8;
  h.premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(st->primary) != 0;
  h.orientation = 1;
  return read_colour(out, st);
}

}  // namespace

bool heif_matches(const unsigned char* head, size_t n) {
  bool heif = false;
  return for_each_brand(head, n, [&](const unsigned char* b) { heif = heif || brand_is_heif(b); }) && heif;
}

bool avif_matches(const unsigned char* head, size_t n) {
  bool av1 = false, hevc = false;
  if (!for_each_brand(head, n, [&](const unsigned char* b) {
        av1 = av1 || brand_is_av1(b);
        hevc = hevc || brand_is_hevc(b);
      })) {
    return false;
  }
  return brand_is_av1(head + 8) || (av1 && !hevc);
}

SourceStatus heif_source_open(const SourceInput* in, RowSource* out) {
  memset(&out->header, 0, sizeof out->header);
  out->ops = &kHeifOps;
  out->state = NULL;
  HeifState* st = static_cast<HeifState*>(core_calloc(1, sizeof(HeifState)));
  if (st == NULL) return SOURCE_NO_MEMORY;
  SourceStatus status = open_primary(in, out, st);
  if (status != SOURCE_OK) {
    release(st);
    out->header.icc = NULL;
    out->header.icc_size = 0;
    return status;
  }
  out->state = st;
  return SOURCE_OK;
}

const ImageFormat kFormatAvif = {"avif", avif_matches, heif_source_open};
const ImageFormat kFormatHeif = {"heif", heif_matches, heif_source_open};
