// GIF as a row source over giflib: the first frame composed on the logical screen.
#include <gif_lib.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "codecs/row_source.h"

namespace {

// LZW gives at most one string per code, of at most 4093 pixels (the table
// has 4096 entries and each adds one pixel to an older one), and a code
// takes at least 12 bits once strings are that long: no byte of a GIF
// yields more than 2731 pixels. A frame claiming more cannot be filled.
const uint64_t kMaxPixelsPerByte = 2731;
// That many come only from a stream that keeps using a full table, which is
// how LZW bombs are made. An encoder that starts its table afresh when it
// fills (giflib, ImageMagick, every common one) yields at most about 1490
// pixels a byte, and only for a frame of one colour (giflib: 1452);
// pictures stay far below, and the screen around a small frame costs no
// bytes at all. So a frame, and the screen it is composed on, past 2^24
// pixels may have at most 1024 pixels a byte of the file, or they are out
// of proportion to it: a 64 KiB file gives at most 64 Mi pixels, which
// stream through the road in well under a second. Only a nearly flat
// canvas past 16 Mi pixels is refused with them.
const uint64_t kFreePixels = uint64_t(1) << 24;
const uint64_t kPixelsPerByte = 1024;
// Room for the headers and block lengths of a frame, in pixels.
const uint64_t kFrameSlackPixels = 65536;

struct GifState {
  FILE* fp;
  GifFileType* gif;
  uint32_t width, height;         // the screen as delivered
  uint32_t left, top;             // the frame's place, clipped to the screen
  uint32_t frame_width, frame_height;  // the frame as stored
  uint32_t shown_width, shown_height;  // the part of the frame on the screen
  bool interlaced;
  bool alpha;                     // RGBA rather than RGB
  unsigned char palette[256][4];  // every index, RGBA
  unsigned char* line;            // one frame row of indices
  // An interlaced frame's shown part, a row each, made as giflib delivers the
  // row: what is held stays in proportion to the pixels the file has given,
  // however large a frame or screen it claims.
  unsigned char** held;
  bool decoded;                   // an interlaced frame's passes have been read
  uint32_t next_row;              // the next screen row read() delivers
  uint32_t frame_rows_read;       // frame rows taken from giflib (plain frames)
};

int read_from_file(GifFileType* gif, GifByteType* bytes, int n) {
  FILE* fp = static_cast<FILE*>(gif->UserData);
  return n > 0 ? static_cast<int>(fread(bytes, 1, static_cast<size_t>(n), fp)) : 0;
}

SourceStatus gif_failed(RowSource* s, const GifState* st) {
  if (st->gif != NULL && st->gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return SOURCE_NO_MEMORY;
  const char* text = st->gif != NULL ? GifErrorString(st->gif->Error) : NULL;
  return source_fail(s, text != NULL ? text : "Failed to read from given file");
}

// Takes the next frame row from giflib into `to` (frame_width indices).
SourceStatus next_frame_line(RowSource* s, GifState* st, unsigned char* to) {
  if (DGifGetLine(st->gif, to, static_cast<int>(st->frame_width)) != GIF_OK) return gif_failed(s, st);
  return SOURCE_OK;
}

// Decodes an interlaced frame, its rows in GIF's four passes, keeping the
// part of each row that lies on the screen.
SourceStatus hold_interlaced(RowSource* s, GifState* st) {
  st->decoded = true;
  if (st->shown_height > 0 && st->shown_width > 0) {
    st->held = static_cast<unsigned char**>(core_calloc(st->shown_height, sizeof(unsigned char*)));
    if (st->held == NULL) return SOURCE_NO_MEMORY;
  }
  static const uint32_t kStart[4] = {0, 4, 2, 1};
  static const uint32_t kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (uint32_t y = kStart[pass]; y < st->frame_height; y += kStep[pass]) {
      SourceStatus status = next_frame_line(s, st, st->line);
      if (status != SOURCE_OK) return status;
      if (st->held == NULL || y >= st->shown_height) continue;
      unsigned char* row = static_cast<unsigned char*>(core_malloc(st->shown_width));
      if (row == NULL) return SOURCE_NO_MEMORY;
      memcpy(row, st->line, st->shown_width);
      st->held[y] = row;
    }
  }
  return SOURCE_OK;
}

// A transparent row, or a frame row's indices put on the screen.
void compose_row(const GifState* st, const unsigned char* indices, unsigned char* out) {
  int bpp = st->alpha ? 4 : 3;
  if (indices == NULL) {
    memset(out, 0, static_cast<size_t>(st->width) * bpp);
    return;
  }
  memset(out, 0, static_cast<size_t>(st->left) * bpp);
  unsigned char* p = out + static_cast<size_t>(st->left) * bpp;
  if (st->alpha) {
    for (uint32_t x = 0; x < st->shown_width; ++x, p += 4) memcpy(p, st->palette[indices[x]], 4);
  } else if (st->shown_width > 0) {
    // Four bytes a pixel, the fourth overwritten by the next pixel's red:
    // one store each; the last pixel takes its three.
    uint32_t last = st->shown_width - 1;
    for (uint32_t x = 0; x < last; ++x, p += 3) memcpy(p, st->palette[indices[x]], 4);
    memcpy(p, st->palette[indices[last]], 3);
    p += 3;
  }
  uint32_t right = st->left + st->shown_width;
  memset(p, 0, static_cast<size_t>(st->width - right) * bpp);
}

SourceStatus gif_start(RowSource* s, uint32_t, uint32_t, uint32_t* width, uint32_t* height) {
  GifState* st = static_cast<GifState*>(s->state);
  *width = st->width;
  *height = st->height;
  return SOURCE_OK;
}

SourceStatus gif_read(RowSource* s, unsigned char* const* rows, uint32_t count) {
  GifState* st = static_cast<GifState*>(s->state);
  if (count > st->height - st->next_row) return source_fail(s, "read past the last row");
  if (st->interlaced && !st->decoded && st->shown_height > 0 && st->frame_width > 0) {
    SourceStatus status = hold_interlaced(s, st);
    if (status != SOURCE_OK) return status;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t y = st->next_row;
    const unsigned char* indices = NULL;
    if (y >= st->top && y - st->top < st->shown_height && st->frame_width > 0) {
      uint32_t fy = y - st->top;
      if (st->interlaced) {
        indices = st->held != NULL ? st->held[fy] : st->line;
      } else {
        SourceStatus status = next_frame_line(s, st, st->line);
        if (status != SOURCE_OK) return status;
        ++st->frame_rows_read;
        indices = st->line;
      }
    }
    compose_row(st, indices, rows[i]);
    ++st->next_row;
  }
  return SOURCE_OK;
}

// What read() left of the frame (its rows below the screen, or rows not
// asked for) is still decoded, so that a damaged frame fails as it would in
// a whole decode.
SourceStatus gif_finish(RowSource* s) {
  GifState* st = static_cast<GifState*>(s->state);
  if (st->interlaced) {
    if (!st->decoded && st->frame_width > 0 && st->frame_height > 0) return hold_interlaced(s, st);
    return SOURCE_OK;
  }
  if (st->frame_width == 0) return SOURCE_OK;
  for (; st->frame_rows_read < st->frame_height; ++st->frame_rows_read) {
    SourceStatus status = next_frame_line(s, st, st->line);
    if (status != SOURCE_OK) return status;
  }
  return SOURCE_OK;
}

void gif_close(RowSource* s) {
  GifState* st = static_cast<GifState*>(s->state);
  if (st == NULL) return;
  if (st->gif != NULL) {
    int error = 0;
    DGifCloseFile(st->gif, &error);
  }
  free(st->line);
  if (st->held != NULL) {
    for (uint32_t y = 0; y < st->shown_height; ++y) free(st->held[y]);
    free(st->held);
  }
  free(st);
  s->state = NULL;
}

const RowSourceOps kGifOps = {gif_start, gif_read, gif_finish, gif_close};

// Reads the records before the first image: the last Graphic Control
// Extension among them gives the transparent index. Leaves giflib at the
// frame's pixel data.
SourceStatus read_to_first_frame(RowSource* s, GifState* st, int* transparent) {
  *transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(st->gif, &type) != GIF_OK) return gif_failed(s, st);
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(st->gif) != GIF_OK) return gif_failed(s, st);
      return SOURCE_OK;
    }
    if (type == TERMINATE_RECORD_TYPE) return source_fail(s, "no image in the file");
    if (type != EXTENSION_RECORD_TYPE) return source_fail(s, "Wrong record type detected");
    int code = 0;
    GifByteType* block = NULL;
    if (DGifGetExtension(st->gif, &code, &block) != GIF_OK) return gif_failed(s, st);
    if (code == GRAPHICS_EXT_FUNC_CODE && block != NULL) {
      GraphicsControlBlock gcb;
      if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) *transparent = gcb.TransparentColor;
    }
    while (block != NULL) {
      if (DGifGetExtensionNext(st->gif, &block) != GIF_OK) return gif_failed(s, st);
    }
  }
}

void fill_palette(GifState* st, const ColorMapObject* map, int transparent) {
  // Indices past the colour table are black; a file without any table is
  // read with a grey ramp.
  for (int i = 0; i < 256; ++i) {
    unsigned char v = map == NULL ? static_cast<unsigned char>(i) : 0;
    st->palette[i][0] = st->palette[i][1] = st->palette[i][2] = v;
    st->palette[i][3] = 255;
  }
  if (map != NULL && map->Colors != NULL) {
    int n = map->ColorCount < 256 ? map->ColorCount : 256;
    for (int i = 0; i < n; ++i) {
      st->palette[i][0] = map->Colors[i].Red;
      st->palette[i][1] = map->Colors[i].Green;
      st->palette[i][2] = map->Colors[i].Blue;
    }
  }
  if (transparent >= 0 && transparent < 256) memset(st->palette[transparent], 0, 4);
}

SourceStatus gif_open(const SourceInput* in, RowSource* out) {
  GifState* st = static_cast<GifState*>(core_calloc(1, sizeof(GifState)));
  if (st == NULL) return SOURCE_NO_MEMORY;
  out->ops = &kGifOps;
  out->state = st;
  st->fp = in->fp;
  // giflib allocates with malloc itself: its structures count as one core
  // allocation, so tests can fail them too.
  if (!core_alloc_permitted()) {
    gif_close(out);
    return SOURCE_NO_MEMORY;
  }
  int error = 0;
  st->gif = DGifOpen(in->fp, read_from_file, &error);
  if (st->gif == NULL) {
    const char* text = GifErrorString(error);
    gif_close(out);
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return SOURCE_NO_MEMORY;
    return source_fail(out, text != NULL ? text : "Failed to read from given file");
  }
  int transparent = NO_TRANSPARENT_COLOR;
  SourceStatus status = read_to_first_frame(out, st, &transparent);
  if (status != SOURCE_OK) {
    gif_close(out);
    return status;
  }
  const GifImageDesc& desc = st->gif->Image;
  if (desc.Left < 0 || desc.Top < 0 || desc.Width < 0 || desc.Height < 0) {
    gif_close(out);
    return source_fail(out, "frame outside the screen");
  }
  st->frame_width = static_cast<uint32_t>(desc.Width);
  st->frame_height = static_cast<uint32_t>(desc.Height);
  st->interlaced = desc.Interlace;
  // A screen of no size (some encoders write 0 x 0) is the frame's extent.
  uint32_t screen_w = st->gif->SWidth > 0 ? static_cast<uint32_t>(st->gif->SWidth) : 0;
  uint32_t screen_h = st->gif->SHeight > 0 ? static_cast<uint32_t>(st->gif->SHeight) : 0;
  if (screen_w == 0 || screen_h == 0) {
    screen_w = static_cast<uint32_t>(desc.Left) + st->frame_width;
    screen_h = static_cast<uint32_t>(desc.Top) + st->frame_height;
  }
  if (screen_w == 0 || screen_h == 0) {
    gif_close(out);
    return source_fail(out, "image of no size");
  }
  st->width = screen_w;
  st->height = screen_h;
  st->left = static_cast<uint32_t>(desc.Left) < screen_w ? static_cast<uint32_t>(desc.Left) : screen_w;
  st->top = static_cast<uint32_t>(desc.Top) < screen_h ? static_cast<uint32_t>(desc.Top) : screen_h;
  st->shown_width = screen_w - st->left < st->frame_width ? screen_w - st->left : st->frame_width;
  st->shown_height = screen_h - st->top < st->frame_height ? screen_h - st->top : st->frame_height;

  uint64_t screen_pixels = static_cast<uint64_t>(screen_w) * screen_h;
  uint64_t frame_pixels = static_cast<uint64_t>(st->frame_width) * st->frame_height;
  if (in->size > 0) {
    uint64_t bytes = static_cast<uint64_t>(in->size);
    if (frame_pixels > bytes * kMaxPixelsPerByte + kFrameSlackPixels) {
      gif_close(out);
      return source_fail(out, "frame larger than the file can hold");
    }
    uint64_t most = bytes * kPixelsPerByte > kFreePixels ? bytes * kPixelsPerByte : kFreePixels;
    if (frame_pixels > most || screen_pixels > most) {
      gif_close(out);
      return SOURCE_TOO_LARGE;
    }
  } else if (screen_pixels > kSourceMaxHeldPixels) {
    // From a stream of unknown length nothing bounds the screen but this.
    gif_close(out);
    return SOURCE_TOO_LARGE;
  }
  if (st->interlaced && frame_pixels > kSourceMaxHeldPixels) {
    gif_close(out);
    return SOURCE_TOO_LARGE;
  }
  if (st->frame_width > 0) {
    st->line = static_cast<unsigned char*>(core_malloc(st->frame_width));
    if (st->line == NULL) {
      gif_close(out);
      return SOURCE_NO_MEMORY;
    }
  }
  const ColorMapObject* map = desc.ColorMap != NULL ? desc.ColorMap : st->gif->SColorMap;
  fill_palette(st, map, transparent);
  bool covers = st->left == 0 && st->top == 0 && st->shown_width == screen_w && st->shown_height == screen_h;
  st->alpha = transparent != NO_TRANSPARENT_COLOR || !covers;

  SourceHeader& h = out->header;
  memset(&h, 0, sizeof h);
  h.width = screen_w;
  h.height = screen_h;
  h.layout.kind = st->alpha ? PIXELS_RGBA : PIXELS_RGB;
  h.layout.bits = 8;
  h.premultiplied = false;
  h.orientation = 1;
  return SOURCE_OK;
}

bool gif_matches(const unsigned char* head, size_t n) {
  return n >= 6 && (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0);
}

}  // namespace

extern const ImageFormat kFormatGif;
const ImageFormat kFormatGif = {"gif", gif_matches, gif_open};
