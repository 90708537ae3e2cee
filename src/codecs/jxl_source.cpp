// JPEG XL over libjxl: the file read into memory, the header at open, the first frame decoded whole at start.
//
// libjxl 0.7 hands out a frame's pixels group by group (256 x 256), in any
// order, only once the whole frame is decoded into its own planes: no row
// is complete before the last group. So the frame goes into one 8-bit
// block of the source's (the decoder converts and rounds into it), and
// read() copies rows out of that.
#include "codecs/jxl_source.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/pool.h"
#include "codecs/held_frame.h"
#include "codecs/quiet_library.h"

namespace {

const size_t kMaxFileBytes = size_t(1) << 30;

struct JxlState {
  const unsigned char* data;
  size_t size;
  bool data_owned;
  JxlDecoder* dec;
  void* runner;  // libjxl's thread runner, when the module may use threads
  JxlBasicInfo info;
  JxlPixelFormat format;
  unsigned char* icc;
  unsigned char* pixels;
  size_t row_bytes;
  uint32_t next_row;
  bool decoded;
};

JxlState* state_of(RowSource* s) { return static_cast<JxlState*>(s->state); }

void release(JxlState* st) {
  if (st->dec != NULL) JxlDecoderDestroy(st->dec);
  if (st->runner != NULL) JxlThreadParallelRunnerDestroy(st->runner);
  if (st->data_owned) free(const_cast<unsigned char*>(st->data));
  free(st->icc);
  free(st->pixels);
  free(st);
}

void jxl_close(RowSource* s) {
  if (s->state != NULL) release(state_of(s));
  s->state = NULL;
}

// libjxl says only that it failed; the step it failed at is the reason.
SourceStatus step_failed(RowSource* s, JxlDecoderStatus status, const char* during) {
  if (status == JXL_DEC_NEED_MORE_INPUT) {
    char text[kSourceTextSize];
    snprintf(text, sizeof text, "file ends before %s", during);
    return source_fail(s, text);
  }
  char text[kSourceTextSize];
  snprintf(text, sizeof text, "invalid %s", during);
  return source_fail(s, text);
}

SourceStatus jxl_start(RowSource* s, uint32_t want_width, uint32_t want_height, uint32_t* width,
                       uint32_t* height) {
  JxlState* st = state_of(s);
  if (st->decoded) return source_fail(s, "already started");
  size_t expected = 0;
  if (!checked_mul(st->row_bytes, st->info.ysize, &expected)) return SOURCE_TOO_LARGE;
  QuietLibraryScope quiet;
  for (;;) {
    JxlDecoderStatus status = JxlDecoderProcessInput(st->dec);
    if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      size_t need = 0;
      if (JxlDecoderImageOutBufferSize(st->dec, &st->format, &need) != JXL_DEC_SUCCESS || need != expected) {
        return source_fail(s, "frame buffer of an unexpected size");
      }
      if (st->pixels == NULL) {
        st->pixels = static_cast<unsigned char*>(core_malloc(need));
        if (st->pixels == NULL) return SOURCE_NO_MEMORY;
      }
      if (JxlDecoderSetImageOutBuffer(st->dec, &st->format, st->pixels, need) != JXL_DEC_SUCCESS) {
        return source_fail(s, "frame buffer refused");
      }
    } else if (status == JXL_DEC_FRAME) {
      continue;
    } else if (status == JXL_DEC_FULL_IMAGE) {
      break;
    } else {
      return step_failed(s, status, status == JXL_DEC_SUCCESS ? "frame (none in the file)" : "frame");
    }
  }
  st->decoded = true;
  st->next_row = 0;
  *width = st->info.xsize;
  *height = st->info.ysize;
  return SOURCE_OK;
}

SourceStatus jxl_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  JxlState* st = state_of(s);
  if (!st->decoded || count > st->info.ysize - st->next_row) return source_fail(s, "read past the image");
  for (uint32_t r = 0; r < count; ++r) {
    memcpy(rows[r], st->pixels + static_cast<size_t>(st->next_row++) * st->row_bytes, st->row_bytes);
  }
  return SOURCE_OK;
}

// The frames after the first are not read: a preview shows the first.
SourceStatus jxl_finish(RowSource* s) { return SOURCE_OK; }

const RowSourceOps kJxlOps = {jxl_start, jxl_read, jxl_finish, jxl_close};

// When the pixels are coded in XYB and the original space is an ICC
// profile, libjxl would hand out linear sRGB, which 8 bits cannot carry:
// sRGB is asked for instead. Any other image comes in its own space.
SourceStatus choose_output_space(RowSource* s, JxlState* st) {
  if (st->info.uses_original_profile) return SOURCE_OK;
  JxlColorEncoding original;
  if (JxlDecoderGetColorAsEncodedProfile(st->dec, NULL, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &original) ==
      JXL_DEC_SUCCESS) {
    return SOURCE_OK;
  }
  JxlColorEncoding srgb;
  memset(&srgb, 0, sizeof srgb);
  srgb.color_space = st->info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
  srgb.white_point = JXL_WHITE_POINT_D65;
  srgb.primaries = JXL_PRIMARIES_SRGB;
  srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  srgb.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
  if (JxlDecoderSetPreferredColorProfile(st->dec, &srgb) != JXL_DEC_SUCCESS) {
    return source_fail(s, "colour space refused");
  }
  return SOURCE_OK;
}

SourceStatus read_icc(RowSource* s, JxlState* st) {
  size_t n = 0;
  if (JxlDecoderGetICCProfileSize(st->dec, NULL, JXL_COLOR_PROFILE_TARGET_DATA, &n) != JXL_DEC_SUCCESS ||
      n == 0) {
    return SOURCE_OK;  // no profile libjxl can give: the pixels are taken as sRGB
  }
  st->icc = static_cast<unsigned char*>(core_malloc(n));
  if (st->icc == NULL) return SOURCE_NO_MEMORY;
  if (JxlDecoderGetColorAsICCProfile(st->dec, NULL, JXL_COLOR_PROFILE_TARGET_DATA, st->icc, n) !=
      JXL_DEC_SUCCESS) {
    return source_fail(s, "colour profile unreadable");
  }
  s->header.icc = st->icc;
  s->header.icc_size = n;
  return SOURCE_OK;
}

SourceStatus open_header(const SourceInput* in, RowSource* out, JxlState* st) {
  bool owned = false;
  SourceStatus status = source_read_all(in, kMaxFileBytes, &st->data, &st->size, &owned);
  if (status != SOURCE_OK) return status == SOURCE_FAILED ? source_fail(out, "read error") : status;
  st->data_owned = owned;
  quiet_library_install("libjxl.so");
  QuietLibraryScope quiet;
  st->dec = JxlDecoderCreate(NULL);
  if (st->dec == NULL) return SOURCE_NO_MEMORY;
  // As many threads as the module lets one call use (set_threads): libjxl's
  // runner with that many workers, the caller waiting. The bytes are the
  // same for every count; a runner that cannot start leaves one thread.
  int threads = pool_threads();
  if (threads > 1) {
    st->runner = JxlThreadParallelRunnerCreate(NULL, static_cast<size_t>(threads));
    if (st->runner != NULL &&
        JxlDecoderSetParallelRunner(st->dec, JxlThreadParallelRunner, st->runner) != JXL_DEC_SUCCESS) {
      return source_fail(out, "decoder set-up failed");
    }
  }
  // The stored orientation is kept and reported: the road turns the
  // small output. Associated alpha stays associated.
  if (JxlDecoderSubscribeEvents(st->dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME |
                                             JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetKeepOrientation(st->dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(st->dec, JXL_FALSE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(st->dec, st->data, st->size) != JXL_DEC_SUCCESS) {
    return source_fail(out, "decoder set-up failed");
  }
  // The input is not closed: a file that ends early then asks for more,
  // which tells a cut file from a damaged one.
  bool have_info = false;
  for (;;) {
    JxlDecoderStatus d = JxlDecoderProcessInput(st->dec);
    if (d == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(st->dec, &st->info) != JXL_DEC_SUCCESS) {
        return source_fail(out, "invalid header");
      }
      // libjxl holds every channel of the frame as 32-bit values, twice
      // over for a lossy frame (coefficients, then pixels: a 16-bit RGBA
      // frame measured 42 bytes a pixel), then converts into our 8-bit
      // block (at most 4 channels), which the road copies.
      uint64_t channels = static_cast<uint64_t>(st->info.num_color_channels) + st->info.num_extra_channels;
      status = held_frame_check(st->info.xsize, st->info.ysize, 8 * channels + 8, st->size);
      if (status != SOURCE_OK) return status;
      have_info = true;
    } else if (d == JXL_DEC_COLOR_ENCODING && have_info) {
      break;
    } else {
      return step_failed(out, d, have_info ? "colour description" : "header");
    }
  }
  SourceHeader& h = out->header;
  h.width = st->info.xsize;
  h.height = st->info.ysize;
  if (h.width == 0 || h.height == 0) return source_fail(out, "image has no size");
  bool grey = st->info.num_color_channels == 1;
  bool alpha = st->info.alpha_bits > 0;
  h.layout.kind = grey ? (alpha ? PIXELS_GREY_ALPHA : PIXELS_GREY) : (alpha ? PIXELS_RGBA : PIXELS_RGB);
  h.layout.bits = 8;
  h.premultiplied = alpha && st->info.alpha_premultiplied;
  h.orientation = st->info.orientation >= 1 && st->info.orientation <= 8 ? static_cast<int>(st->info.orientation) : 1;
  st->format.num_channels = static_cast<uint32_t>(pixel_kind_channels(h.layout.kind));
  st->format.data_type = JXL_TYPE_UINT8;
  st->format.endianness = JXL_NATIVE_ENDIAN;
  st->format.align = 0;
  st->row_bytes = static_cast<size_t>(h.width) * st->format.num_channels;
  status = choose_output_space(out, st);
  if (status != SOURCE_OK) return status;
  return read_icc(out, st);
}

}  // namespace

bool jxl_matches(const unsigned char* head, size_t n) {
  static const unsigned char kBox[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (n >= 2 && head[0] == 0xFF && head[1] == 0x0A) return true;
  return n >= sizeof kBox && memcmp(head, kBox, sizeof kBox) == 0;
}

SourceStatus jxl_source_open(const SourceInput* in, RowSource* out) {
  memset(&out->header, 0, sizeof out->header);
  out->ops = &kJxlOps;
  out->state = NULL;
  JxlState* st = static_cast<JxlState*>(core_calloc(1, sizeof(JxlState)));
  if (st == NULL) return SOURCE_NO_MEMORY;
  SourceStatus status = open_header(in, out, st);
  if (status != SOURCE_OK) {
    release(st);
    out->header.icc = NULL;
    out->header.icc_size = 0;
    return status;
  }
  out->state = st;
  return SOURCE_OK;
}

const ImageFormat kFormatJxl = {"jxl", jxl_matches, jxl_source_open};
