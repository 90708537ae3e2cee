// The writer's zlib stream: libdeflate on pieces, joined with zlib's block-by-block decoder.
#include "codecs/deflate_pieces.h"

#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "base/alloc.h"

namespace {

const int kLevels = 10;
// Room after a compressed piece: an empty stored block with the byte that
// may carry its header (5), then the Adler-32 (4).
const size_t kTailRoom = 9;
const size_t kHeaderRoom = 2;

// One compressor per level and thread, kept for the thread's life: setting
// one up costs more than compressing a 256-pixel thumbnail.
struct CompressorCache {
  libdeflate_compressor* by_level[kLevels];
  ~CompressorCache() {
    for (int i = 0; i < kLevels; ++i) {
      if (by_level[i] != NULL) libdeflate_free_compressor(by_level[i]);
    }
  }
};
thread_local CompressorCache t_compressors;

libdeflate_compressor* thread_compressor(int level) {
  libdeflate_compressor*& slot = t_compressors.by_level[level];
  if (slot == NULL && core_alloc_permitted()) slot = libdeflate_alloc_compressor(level);
  return slot;
}

voidpf join_alloc(voidpf, uInt items, uInt size) {
  size_t bytes = 0;
  if (!checked_mul(items, size, &bytes)) return Z_NULL;
  return core_malloc(bytes);
}
void join_free(voidpf, voidpf address) { free(address); }

// zlib's header for a 32 KiB window, with the level hint libdeflate gives.
void zlib_header(int level, unsigned char out[2]) {
  unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (hint << 6);
  header += 31 - header % 31;
  out[0] = static_cast<unsigned char>(header >> 8);
  out[1] = static_cast<unsigned char>(header);
}

// Makes the complete raw deflate stream bytes[0, *size) go on: clears the
// final bit of its last block's header and pads its end to a byte boundary
// with an empty stored block, growing *size by at most 5. zlib's decoder,
// stopping after every block, tells where each block header sits and how
// many bits of the last byte the final block leaves unused. It decodes
// into the piece the stream was made from (out, out_size bytes), writing
// back the same bytes: one pass of memory, and no window copy per call.
DeflatePiecesStatus make_continuable(z_stream* zs, unsigned char* out, size_t out_size,
                                     unsigned char* bytes, size_t* size) {
  if (inflateReset(zs) != Z_OK) return DEFLATE_PIECES_FAILED;
  zs->next_in = bytes;
  zs->avail_in = static_cast<uInt>(*size);
  size_t header_byte = 0;  // the first block's header is the stream's first bit
  unsigned header_bit = 1;
  unsigned unused = 0;
  zs->next_out = out;
  zs->avail_out = static_cast<uInt>(out_size);
  for (;;) {
    int ret = inflate(zs, Z_BLOCK);  // the first call allocates the window
    if (ret == Z_MEM_ERROR) return DEFLATE_PIECES_NO_MEMORY;
    if (ret != Z_OK) return DEFLATE_PIECES_FAILED;
    if ((zs->data_type & 128) == 0) continue;  // stopped inside a block
    unused = static_cast<unsigned>(zs->data_type & 7);
    size_t consumed = *size - zs->avail_in;
    if (zs->data_type & 64) {  // the end of the final block
      if (zs->avail_in != 0) return DEFLATE_PIECES_FAILED;
      break;
    }
    if (unused != 0) {
      header_byte = consumed - 1;
      header_bit = 0x100u >> unused;
    } else {
      header_byte = consumed;
      header_bit = 1;
    }
  }
  bytes[header_byte] &= static_cast<unsigned char>(~header_bit);
  size_t n = *size;
  if (unused != 0) {
    bytes[n - 1] &= static_cast<unsigned char>((0x100u >> unused) - 1);
    // The stored block's three header bits: in the unused ones, or spilling
    // into one more byte whose rest the decoder skips.
    if (unused < 3) bytes[n++] = 0;
    memcpy(bytes + n, "\x00\x00\xff\xff", 4);
    n += 4;
  }
  *size = n;
  return DEFLATE_PIECES_OK;
}

// Compresses the filled piece and hands it to the sink; last adds the trailer.
DeflatePiecesStatus emit_piece(DeflatePieces* s, bool last) {
  s->adler = libdeflate_adler32(s->adler, s->piece, s->used);
  unsigned char* body = s->out + kHeaderRoom;
  size_t size = libdeflate_deflate_compress(s->compressor, s->piece, s->used, body,
                                            s->out_size - kHeaderRoom - kTailRoom);
  if (size == 0) return DEFLATE_PIECES_FAILED;
  if (!last) {
    if (s->join == NULL) {
      z_stream* zs = static_cast<z_stream*>(core_calloc(1, sizeof(z_stream)));
      if (zs == NULL) return DEFLATE_PIECES_NO_MEMORY;
      zs->zalloc = join_alloc;
      zs->zfree = join_free;
      if (inflateInit2(zs, -15) != Z_OK) {
        free(zs);
        return DEFLATE_PIECES_NO_MEMORY;
      }
      s->join = zs;
    }
    DeflatePiecesStatus joined =
        make_continuable(static_cast<z_stream*>(s->join), s->piece, s->used, body, &size);
    if (joined != DEFLATE_PIECES_OK) return joined;
  } else {
    for (int i = 0; i < 4; ++i) body[size++] = static_cast<unsigned char>(s->adler >> (24 - 8 * i));
  }
  unsigned char* start = body;
  if (!s->started) {
    start = s->out;
    zlib_header(s->level, start);
    size += kHeaderRoom;
    s->started = true;
  }
  s->used = 0;
  s->sink(s->context, start, size);
  return DEFLATE_PIECES_OK;
}

}  // namespace

DeflatePiecesStatus deflate_pieces_begin(DeflatePieces* s, int level, uint64_t total,
                                         size_t piece_size, DeflatePiecesSink sink,
                                         void* context) {
  memset(s, 0, sizeof *s);
  if (level < 0 || level >= kLevels || piece_size == 0) return DEFLATE_PIECES_FAILED;
  s->level = level;
  s->adler = 1;
  s->sink = sink;
  s->context = context;
  s->compressor = thread_compressor(level);
  if (s->compressor == NULL) return DEFLATE_PIECES_NO_MEMORY;
  s->piece_size = total < piece_size ? static_cast<size_t>(total) : piece_size;
  if (s->piece_size == 0) s->piece_size = 1;
  size_t bound = libdeflate_deflate_compress_bound(s->compressor, s->piece_size);
  s->out_size = bound + kHeaderRoom + kTailRoom;
  s->piece = static_cast<unsigned char*>(core_malloc(s->piece_size));
  if (s->piece != NULL) s->out = static_cast<unsigned char*>(core_malloc(s->out_size));
  if (s->out == NULL) {
    deflate_pieces_release(s);
    return DEFLATE_PIECES_NO_MEMORY;
  }
  return DEFLATE_PIECES_OK;
}

DeflatePiecesStatus deflate_pieces_room(DeflatePieces* s, unsigned char** at, size_t* room) {
  if (s->used == s->piece_size) {
    DeflatePiecesStatus status = emit_piece(s, false);
    if (status != DEFLATE_PIECES_OK) return status;
  }
  *at = s->piece + s->used;
  *room = s->piece_size - s->used;
  return DEFLATE_PIECES_OK;
}

DeflatePiecesStatus deflate_pieces_finish(DeflatePieces* s) { return emit_piece(s, true); }

void deflate_pieces_release(DeflatePieces* s) {
  if (s->join != NULL) {
    inflateEnd(static_cast<z_stream*>(s->join));
    free(s->join);
    s->join = NULL;
  }
  free(s->piece);
  s->piece = NULL;
  free(s->out);
  s->out = NULL;
}
