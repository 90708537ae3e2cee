// The writer's zlib stream: libdeflate on pieces, joined where a walk over each piece's symbols finds its final block.
#include "codecs/deflate_pieces.h"

#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>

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
// with an empty stored block, growing *size by at most 5.
DeflatePiecesStatus make_continuable(unsigned char* bytes, size_t* size) {
  DeflateFinalBlock final_block;
  if (!deflate_find_final_block(bytes, *size, &final_block)) return DEFLATE_PIECES_FAILED;
  bytes[final_block.header_bit / 8] &= static_cast<unsigned char>(~(1u << (final_block.header_bit % 8)));
  size_t n = *size;
  unsigned unused = final_block.unused_bits;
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
    DeflatePiecesStatus joined = make_continuable(body, &size);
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
  free(s->piece);
  s->piece = NULL;
  free(s->out);
  s->out = NULL;
}

// Walks a complete raw deflate stream without producing its output: each
// block's header is read and its Huffman codes are built, then every symbol
// is skipped with its extra bits (a length with its distance). The join
// needs only where the final block's header sits and how many bits of the
// last byte the stream leaves unused; nothing is copied or checked against
// a window, so a piece costs a small part of an inflate.
namespace {

const int kLitBits = 12;   // first-level lookup of the literal/length code
const int kDistBits = 8;   // and of the distance code
const int kMaxCodeBits = 15;

// A lookup entry: the bits the symbol takes with its extra bits in the low
// byte, its kind above; 0 sends the symbol to the canonical decoder (a code
// longer than the lookup, or none at all).
enum SymbolKind : uint16_t {
  kLiteral = 0,
  kEnd = 1 << 8,
  kLength = 2 << 8,   // a distance follows
  kInvalid = 3 << 8,
};

const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

uint16_t litlen_kind(unsigned symbol, unsigned* extra) {
  *extra = 0;
  if (symbol < 256) return kLiteral;
  if (symbol == 256) return kEnd;
  if (symbol > 285) return kInvalid;
  *extra = kLengthExtra[symbol - 257];
  return kLength;
}

uint16_t dist_kind(unsigned symbol, unsigned* extra) {
  *extra = symbol < 4 ? 0 : (symbol - 2) / 2;
  return symbol < 30 ? kLiteral : kInvalid;
}

// One canonical code: counts per length and the symbols in code order, for
// the codes the lookup leaves out, and the lookup itself.
struct Code {
  uint16_t count[kMaxCodeBits + 1];
  uint16_t symbol[288];
  uint16_t lookup[1 << kLitBits];
};

// Builds the code of n lengths; false when the lengths over-subscribe it.
// An incomplete code is kept: a symbol it lacks fails when it is met.
bool build_code(Code* c, const uint8_t* lengths, unsigned n, int lookup_bits, bool is_dist) {
  memset(c->count, 0, sizeof c->count);
  for (unsigned i = 0; i < n; ++i) c->count[lengths[i]]++;
  c->count[0] = 0;
  int left = 1;
  uint16_t offset[kMaxCodeBits + 2];
  offset[1] = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    left = (left << 1) - c->count[len];
    if (left < 0) return false;
    offset[len + 1] = static_cast<uint16_t>(offset[len] + c->count[len]);
  }
  for (unsigned i = 0; i < n; ++i) {
    if (lengths[i] != 0) c->symbol[offset[lengths[i]]++] = static_cast<uint16_t>(i);
  }
  memset(c->lookup, 0, sizeof(uint16_t) << lookup_bits);
  // Canonical codes in order; each short one fills every lookup slot whose
  // low bits are its bits reversed (deflate sends codes from their top bit).
  unsigned code = 0;
  unsigned k = 0;
  for (int len = 1; len <= lookup_bits; ++len) {
    for (unsigned j = 0; j < c->count[len]; ++j, ++k, ++code) {
      unsigned reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      unsigned extra = 0;
      unsigned symbol = c->symbol[k];
      uint16_t kind = is_dist ? dist_kind(symbol, &extra) : litlen_kind(symbol, &extra);
      uint16_t entry = static_cast<uint16_t>(kind | (len + extra));
      for (unsigned slot = reversed; slot < (1u << lookup_bits); slot += 1u << len) {
        c->lookup[slot] = entry;
      }
    }
    code <<= 1;
  }
  return true;
}

struct BitReader {
  const unsigned char* data;
  size_t size;
  size_t pos;       // next byte to load
  uint64_t bits;    // loaded, unread bits, the next one lowest
  unsigned count;   // how many
  size_t overrun;   // zero bytes loaded past the end

  // At least 56 bits loaded.
  void refill() {
    if (pos + 8 <= size) {
      uint64_t word;
      memcpy(&word, data + pos, 8);
      bits |= le64(word) << count;
      pos += (63 - count) >> 3;
      count |= 56;
      return;
    }
    while (count <= 56) {
      uint64_t byte = 0;
      if (pos < size) byte = data[pos];
      else ++overrun;
      ++pos;
      bits |= byte << count;
      count += 8;
    }
  }
  static uint64_t le64(uint64_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(w);
#else
    return w;
#endif
  }
  unsigned take(unsigned n) {  // n <= 32, with that many loaded
    unsigned v = static_cast<unsigned>(bits & ((uint64_t(1) << n) - 1));
    bits >>= n;
    count -= n;
    return v;
  }
  void skip(unsigned n) {
    bits >>= n;
    count -= n;
  }
  uint64_t consumed_bits() const { return uint64_t(pos) * 8 - count; }
  bool past_end() const { return consumed_bits() > uint64_t(size) * 8; }
};

// The symbol of a code whose lookup entry was 0, bit by bit from the top
// of the code; -1 when the code lacks it. Needs 15 bits loaded.
int slow_symbol(const Code* c, BitReader* in) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code |= static_cast<int>(in->take(1));
    int count = c->count[len];
    if (code - count < first) return c->symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

// Skips one symbol's bits and extra bits; the kind comes back, kInvalid
// for a symbol the stream cannot hold. Needs 20 bits (28 for a distance).
uint16_t skip_symbol(const Code* c, int lookup_bits, bool is_dist, BitReader* in) {
  uint16_t entry = c->lookup[in->bits & ((1u << lookup_bits) - 1)];
  if (entry != 0) {
    in->skip(entry & 0xff);
    return entry & 0xff00;
  }
  int symbol = slow_symbol(c, in);
  if (symbol < 0) return kInvalid;
  unsigned extra = 0;
  uint16_t kind = is_dist ? dist_kind(static_cast<unsigned>(symbol), &extra)
                          : litlen_kind(static_cast<unsigned>(symbol), &extra);
  in->skip(extra);
  return kind;
}

const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                      11, 4, 12, 3, 13, 2, 14, 1, 15};

struct WalkCodes {
  Code litlen;
  // Over the same 12 bits: the bits of every whole literal they begin with
  // (kind kLiteral), or, where they begin with another symbol, that
  // symbol's entry. Most of a piece is literals, a few bits each.
  uint16_t literals[1 << kLitBits];
  Code dist;
  Code lengths;  // the code-length code of a dynamic block
};

void build_literal_runs(WalkCodes* w) {
  const uint16_t* single = w->litlen.lookup;
  for (unsigned i = 0; i < (1u << kLitBits); ++i) {
    uint16_t entry = single[i];
    if (entry == 0 || (entry & 0xff00) != kLiteral) {
      w->literals[i] = entry;
      continue;
    }
    // A literal's entry is its code's length alone (no extra bits); the
    // next one counts only if its code lies wholly within the known bits.
    unsigned used = entry & 0xff;
    for (;;) {
      uint16_t next = single[i >> used];
      if (next == 0 || (next & 0xff00) != kLiteral || used + (next & 0xff) > kLitBits) break;
      used += next & 0xff;
    }
    w->literals[i] = static_cast<uint16_t>(kLiteral | used);
  }
}

bool read_dynamic_codes(WalkCodes* w, BitReader* in) {
  in->refill();
  unsigned nlit = in->take(5) + 257;
  unsigned ndist = in->take(5) + 1;
  unsigned nlen = in->take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  uint8_t lengths[320];
  memset(lengths, 0, 19);
  for (unsigned i = 0; i < nlen; ++i) {
    in->refill();
    lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in->take(3));
  }
  // At most 316 code-length symbols a block: the canonical decoder alone.
  if (!build_code(&w->lengths, lengths, 19, 0, true)) return false;
  unsigned n = 0;
  while (n < nlit + ndist) {
    in->refill();
    int symbol = slow_symbol(&w->lengths, in);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[n++] = static_cast<uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      if (n == 0) return false;
      value = lengths[n - 1];
      repeat = 3 + in->take(2);
    } else if (symbol == 17) {
      repeat = 3 + in->take(3);
    } else {
      repeat = 11 + in->take(7);
    }
    if (n + repeat > nlit + ndist) return false;
    memset(lengths + n, value, repeat);
    n += repeat;
  }
  if (lengths[256] == 0) return false;  // no end of block
  if (in->past_end()) return false;
  if (!build_code(&w->litlen, lengths, nlit, kLitBits, false) ||
      !build_code(&w->dist, lengths + nlit, ndist, kDistBits, true)) {
    return false;
  }
  build_literal_runs(w);
  return true;
}

void fixed_codes(WalkCodes* w) {
  uint8_t lengths[320];
  memset(lengths, 8, 144);
  memset(lengths + 144, 9, 112);
  memset(lengths + 256, 7, 24);
  memset(lengths + 280, 8, 8);
  memset(lengths + 288, 5, 30);
  build_code(&w->litlen, lengths, 288, kLitBits, false);
  build_code(&w->dist, lengths + 288, 30, kDistBits, true);
  build_literal_runs(w);
}

// Skips the symbols of one Huffman block up to its end of block: up to
// three runs of literals per load of the bit buffer (12 bits each), then
// whatever symbol ends them.
bool skip_block(const WalkCodes* w, BitReader* in) {
  const unsigned mask = (1u << kLitBits) - 1;
  for (;;) {
    in->refill();
    if (in->pos > in->size + 8) return false;  // zeros past the end
    uint16_t entry = w->literals[in->bits & mask];
    if (entry != 0 && (entry & 0xff00) == kLiteral) {
      in->skip(entry & 0xff);
      entry = w->literals[in->bits & mask];
      if (entry != 0 && (entry & 0xff00) == kLiteral) {
        in->skip(entry & 0xff);
        entry = w->literals[in->bits & mask];
        if (entry != 0 && (entry & 0xff00) == kLiteral) {
          in->skip(entry & 0xff);
          continue;
        }
      }
      in->refill();  // a length and its distance take up to 48 bits
    }
    uint16_t kind;
    if (entry != 0) {
      in->skip(entry & 0xff);
      kind = entry & 0xff00;
    } else {
      kind = skip_symbol(&w->litlen, kLitBits, false, in);
    }
    if (kind == kLiteral) continue;
    if (kind == kLength) {
      if (skip_symbol(&w->dist, kDistBits, true, in) != kLiteral) return false;
      if (in->past_end()) return false;
      continue;
    }
    if (kind == kEnd) return !in->past_end();
    return false;
  }
}

}  // namespace

bool deflate_find_final_block(const unsigned char* bytes, size_t size, DeflateFinalBlock* out) {
  WalkCodes codes;
  WalkCodes* w = &codes;
  BitReader in = {bytes, size, 0, 0, 0, 0};
  bool ok = false;
  bool have_fixed = false;
  for (;;) {
    in.refill();
    uint64_t header = in.consumed_bits();
    unsigned final_block = in.take(1);
    unsigned type = in.take(2);
    if (type == 0) {
      in.skip(in.count & 7);  // to the byte boundary
      unsigned len = in.take(16);
      unsigned nlen = in.take(16);
      if ((len ^ 0xffffu) != nlen) break;
      // The loaded bytes are whole now; drop them and step over the data.
      size_t at = in.pos - in.count / 8;
      if (at > size || size - at < len) break;
      in.pos = at + len;
      in.bits = 0;
      in.count = 0;
    } else if (type == 1) {
      if (!have_fixed) fixed_codes(w);
      have_fixed = true;
      if (!skip_block(w, &in)) break;
    } else if (type == 2) {
      have_fixed = false;
      if (!read_dynamic_codes(w, &in) || !skip_block(w, &in)) break;
    } else {
      break;
    }
    if (in.past_end()) break;
    if (final_block) {
      uint64_t end = in.consumed_bits();
      if ((end + 7) / 8 != size) break;  // bytes after the final block
      out->header_bit = header;
      out->unused_bits = static_cast<unsigned>((8 - end % 8) % 8);
      ok = true;
      break;
    }
  }
  return ok;
}
