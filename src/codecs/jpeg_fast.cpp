// Baseline JPEG entropy decoding and libjpeg-turbo's 1/8 output stage, with restart segments side by side.
#include "codecs/jpeg_fast.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

#include "base/alloc.h"
#include "base/pool.h"

namespace {

unsigned g_min_parts = 0;
uint64_t g_taken = 0;  // atomically

const int kLookBits = 10;
// A valid 8-bit file's DC coefficients lie within about +-1024; beyond
// this libjpeg's 16-bit coefficients would wrap, which is not worth copying.
const int kMaxDc = 2047;

const size_t kPadding = 4096;
const int kMultiBits = 12;
const uint16_t kMultiBitsMask = 15;
const int kMultiStepShift = 4;
const uint16_t kMultiEob = 1 << 11;
const uint16_t kSkipBits = 31;
const int kStepShift = 5;
const uint16_t kEob = 1 << 12;
const uint16_t kZrl = 1 << 13;

// One Huffman table: a lookup of the first kLookBits bits, and libjpeg's
// canonical limits for the longer codes.
struct Huffman {
  uint16_t fast[1 << kLookBits];  // (length << 8) | value; 0 for longer codes or none
  // For an AC table, what skipping the coefficient takes: its code's and
  // value's bits (kSkipBits), the step in zigzag order (run + 1, 16 for a
  // run of 16 zeros) and the end-of-block and 16-zeros marks; 0 as in fast.
  uint16_t skip[1 << kLookBits];
  // Over kMultiBits bits: every whole skip they hold, up to and with an end
  // of block: their bits (kMultiBitsMask), their steps summed, the mark
  // kMultiEob; 0 where the first does not fit.
  uint16_t multi[1 << 12];
  int32_t maxcode[18];
  int32_t valoffset[18];
  uint8_t values[256];
};

// The table as libjpeg derives it; false where libjpeg would refuse it (or
// a DC table names a category no 8-bit file has).
bool build_huffman(const JHUFF_TBL* t, bool dc, Huffman* h) {
  if (t == NULL) return false;
  uint8_t sizes[257];
  uint32_t codes[257];
  int p = 0;
  for (int l = 1; l <= 16; ++l) {
    int n = t->bits[l];
    if (p + n > 256) return false;
    while (n-- > 0) sizes[p++] = static_cast<uint8_t>(l);
  }
  sizes[p] = 0;
  int count = p;
  uint32_t code = 0;
  int si = sizes[0];
  p = 0;
  while (sizes[p] != 0) {
    while (sizes[p] == si) codes[p++] = code++;
    if (code >= (1u << si)) return false;
    code <<= 1;
    ++si;
  }
  p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (t->bits[l] != 0) {
      h->valoffset[l] = p - static_cast<int32_t>(codes[p]);
      p += t->bits[l];
      h->maxcode[l] = static_cast<int32_t>(codes[p - 1]);
    } else {
      h->maxcode[l] = -1;
    }
  }
  h->maxcode[17] = 0x7fffffff;
  memcpy(h->values, t->huffval, 256);
  if (dc) {
    for (int i = 0; i < count; ++i) {
      if (t->huffval[i] > 11) return false;
    }
  }
  memset(h->fast, 0, sizeof h->fast);
  memset(h->skip, 0, sizeof h->skip);
  for (int i = 0; i < count && sizes[i] <= kLookBits; ++i) {
    int l = sizes[i];
    uint32_t first = codes[i] << (kLookBits - l);
    uint16_t entry = static_cast<uint16_t>((l << 8) | t->huffval[i]);
    int rs = t->huffval[i], run = rs >> 4, size = rs & 15;
    uint16_t skip = size != 0   ? static_cast<uint16_t>((l + size) | ((run + 1) << kStepShift))
                    : run == 15 ? static_cast<uint16_t>(l | (16 << kStepShift) | kZrl)
                                : static_cast<uint16_t>(l | kEob);
    for (uint32_t j = 0; j < (1u << (kLookBits - l)); ++j) {
      h->fast[first + j] = entry;
      h->skip[first + j] = skip;
    }
  }
  if (!dc) {
    for (uint32_t i = 0; i < (1u << kMultiBits); ++i) {
      int used = 0, step = 0;
      uint16_t eob = 0;
      while (used < kMultiBits) {
        uint32_t rest = (i << used) & ((1u << kMultiBits) - 1);
        uint16_t e = h->skip[rest >> (kMultiBits - kLookBits)];
        if (e == 0 || (e & kSkipBits) > kMultiBits - used) break;
        used += e & kSkipBits;
        if (e & kEob) {
          eob = kMultiEob;
          break;
        }
        step += (e >> kStepShift) & 127;
      }
      h->multi[i] = used == 0 ? 0
                              : static_cast<uint16_t>(used | (step << kMultiStepShift) | eob);
    }
  }
  return true;
}

// Bits of one restart segment, unstuffed, top bit first. Loads may read up
// to 8 bytes past the segment (the next one's, or the zero padding after
// the last); a decode that used them is refused at the segment's end.
struct Bits {
  const uint8_t* start;
  const uint8_t* p;  // next byte to load
  uint64_t acc;      // valid bits at the top
  int n;             // how many
};

inline void refill(Bits* b) {
  uint64_t w;
  memcpy(&w, b->p, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  b->acc |= w >> b->n;
  int take = (63 - b->n) >> 3;
  b->p += take;
  b->n += take * 8;
}

inline void consume(Bits* b, int k) {
  b->acc <<= k;
  b->n -= k;
}

// The next symbol, or -1 for bits that are no code. Needs 16 bits loaded.
inline int decode(Bits* b, const Huffman* h) {
  uint16_t e = h->fast[b->acc >> (64 - kLookBits)];
  if (e != 0) {
    consume(b, e >> 8);
    return e & 255;
  }
  for (int l = kLookBits + 1; l <= 16; ++l) {
    int32_t code = static_cast<int32_t>(b->acc >> (64 - l));
    if (code <= h->maxcode[l]) {
      consume(b, l);
      return h->values[(code + h->valoffset[l]) & 255];
    }
  }
  return -1;
}

// s (1..15) bits as a signed value, the standard's extension.
inline int extend(Bits* b, int s) {
  uint32_t v = static_cast<uint32_t>(b->acc >> (64 - s));
  consume(b, s);
  return v < (1u << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v);
}

// libjpeg's post-IDCT range limit: the low 10 bits as a signed value,
// centred and clamped.
inline uint8_t limit_idct(int64_t v) {
  int w = static_cast<int>(v & 1023);
  if (w >= 512) w -= 1024;
  w += 128;
  return static_cast<uint8_t>(w < 0 ? 0 : w > 255 ? 255 : w);
}

inline int64_t descale(int64_t x, int n) { return (x + (int64_t(1) << (n - 1))) >> n; }

// The 2x2 reduced inverse DCT of libjpeg (jidctred.c), which reads rows
// and columns 0, 1, 3, 5 and 7, in two steps: what the AC coefficients give
// (idct_2x2_ac), then the outputs with the DC (idct_2x2_out), so that a
// block decoded before its DC prediction is known can be finished later.
// The DC enters both passes' even part only, as z0 << 15, which the first
// pass's descale by 13 leaves whole: ws[r][0] = 4 * z0 + descale(+-tmp0, 13).
//
// libjpeg-turbo may run this in 16-bit vector lanes, which agree with the C
// code only while the dequantized coefficients and the first pass's results
// fit in 16 bits and the results need no more than the clamp (the C table
// wraps beyond +-512, lanes saturate); both steps refuse values beyond those
// bounds, which no undamaged photograph comes near.
const int64_t k0720959822 = 5906, k0850430095 = 6967, k1272758580 = 10426, k3624509785 = 29692;

inline bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

// part: the first pass's column-0 terms without the DC (e0, e1), and the
// second pass's odd parts (t0, t1), each for output rows 0 and 1.
bool idct_2x2_ac(const int16_t* coef, const int32_t* quant, int32_t part[4]) {
  int64_t ws[2][8];
  for (int col = 0; col < 8; ++col) {
    if (col == 2 || col == 4 || col == 6) continue;
    int64_t z[8];
    for (int row = 0; row < 8; ++row) {
      if (row == 2 || row == 4 || row == 6 || (row == 0 && col == 0)) continue;
      z[row] = static_cast<int64_t>(coef[row * 8 + col]) * quant[row * 8 + col];
      if (!fits16(z[row])) return false;
    }
    int64_t tmp0 = z[7] * -k0720959822 + z[5] * k0850430095 + z[3] * -k1272758580 + z[1] * k3624509785;
    if (col == 0) {
      part[0] = static_cast<int32_t>(descale(tmp0, 13));
      part[1] = static_cast<int32_t>(descale(-tmp0, 13));
      continue;
    }
    int64_t tmp10 = z[0] * (int64_t(1) << 15);
    ws[0][col] = descale(tmp10 + tmp0, 13);
    ws[1][col] = descale(tmp10 - tmp0, 13);
    if (!fits16(ws[0][col]) || !fits16(ws[1][col])) return false;
  }
  for (int row = 0; row < 2; ++row) {
    const int64_t* w = ws[row];
    part[2 + row] = static_cast<int32_t>(w[7] * -k0720959822 + w[5] * k0850430095 +
                                         w[3] * -k1272758580 + w[1] * k3624509785);
  }
  return true;
}

bool idct_2x2_out(int dc, int32_t quant0, const int32_t part[4], uint8_t* out, size_t stride) {
  int64_t z0 = static_cast<int64_t>(static_cast<int16_t>(dc)) * quant0;
  if (!fits16(z0)) return false;
  for (int row = 0; row < 2; ++row) {
    int64_t w0 = 4 * z0 + part[row];
    if (!fits16(w0)) return false;
    int64_t tmp10 = w0 * (int64_t(1) << 15);
    int64_t a = descale(tmp10 + part[2 + row], 20), b = descale(tmp10 - part[2 + row], 20);
    if (a < -512 || a > 511 || b < -512 || b > 511) return false;
    out[row * stride] = limit_idct(a);
    out[row * stride + 1] = limit_idct(b);
  }
  return true;
}

// The 1x1 inverse DCT: the DC alone, with the same bound.
inline bool idct_1x1_out(int dc, int32_t quant0, uint8_t* out) {
  int64_t v = descale(static_cast<int64_t>(static_cast<int16_t>(dc)) * quant0, 3);
  if (v < -512 || v > 511) return false;
  *out = limit_idct(v);
  return true;
}

// Zigzag position k's place in natural order.
const uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct Comp {
  int h, v;      // blocks per MCU
  int ssize;     // output samples per block side: 1, or 2 for 4:2:0 chroma
  const Huffman* dc;
  const Huffman* ac;
  int32_t quant[64];  // natural order
  uint8_t* plane;     // its samples at 1/8
  size_t stride;
};

struct Segment {
  size_t offset;  // into the unstuffed data
  size_t length;
};

struct Decode {
  Comp comps[3];
  int ncomps;
  bool interleaved;
  unsigned mcus_per_row;
  unsigned mcu_rows;
  uint64_t mcus;
  unsigned restart_interval;  // MCUs a segment; 0: one segment
  const uint8_t* data;        // unstuffed
  const Segment* segments;
  unsigned nsegments;
  unsigned parts;
  bool failed[256];  // per part
};

// The AC codes of a block whose AC coefficients do not count, skipped;
// false on bits that are no code or a run past the block.
inline bool skip_ac(Bits* b, const Comp* c) {
  // Skips two to a load of the bit buffer (25 bits at most each), or
  // several at once while they cannot reach the block's end.
  const uint16_t* skip = c->ac->skip;
  const uint16_t* multi = c->ac->multi;
  int k = 1;
  uint16_t e = 0;
  for (;;) {
    if (b->n < 32) refill(b);
    uint16_t m = multi[b->acc >> (64 - kMultiBits)];
    int step = (m >> kMultiStepShift) & 127;
    if (m != 0 && k + step < 64) {
      consume(b, m & kMultiBitsMask);
      k += step;
      if (m & kMultiEob) {
        e = kEob;
        break;
      }
      continue;
    }
    e = skip[b->acc >> (64 - kLookBits)];
    if (e == 0) break;
    consume(b, e & kSkipBits);
    if (e & kEob) break;
    k += (e >> kStepShift) & 127;
    if (k >= 64) break;
  }
  if (e == 0) {
    // A code longer than the lookup: the rest of the block symbol by symbol.
    while (k < 64) {
      if (b->n < 32) refill(b);
      int rs = decode(b, c->ac);
      if (rs < 0) return false;
      int r = rs >> 4, z = rs & 15;
      if (z != 0) {
        k += r;
        if (k > 63) return false;
        consume(b, z);
        ++k;
      } else {
        if (r != 15) break;
        k += 16;
      }
    }
  } else if (k > 64 && !(e & kZrl)) {
    return false;  // a coefficient past the block's last
  }
  return true;
}

// The AC coefficients of a 2x2 block, through to the AC step of its IDCT.
inline bool read_ac_2x2(Bits* b, const Comp* c, int32_t part[4]) {
  int16_t coef[64];
  for (int i = 0; i < 64; ++i) coef[i] = 0;
  for (int k = 1; k < 64;) {
    if (b->n < 32) refill(b);
    int rs = decode(b, c->ac);
    if (rs < 0) return false;
    int r = rs >> 4, z = rs & 15;
    if (z != 0) {
      k += r;
      if (k > 63) return false;
      coef[kNatural[k]] = static_cast<int16_t>(extend(b, z));
      ++k;
    } else {
      if (r != 15) break;
      k += 16;
    }
  }
  return idct_2x2_ac(coef, c->quant, part);
}

// The DC difference added to *pred; false on bits that are no code.
inline bool read_dc(Bits* b, const Comp* c, int* pred) {
  if (b->n < 32) refill(b);
  int s = decode(b, c->dc);
  if (s < 0) return false;
  if (s != 0) *pred += extend(b, s);
  return true;
}

// Decodes one block of c at block (bx, by) of its plane; false where the
// entropy decode fails or a value leaves the bounds above.
inline bool decode_block(Bits* b, const Comp* c, int* pred, unsigned bx, unsigned by) {
  if (!read_dc(b, c, pred)) return false;
  int dc = *pred;
  if (dc > kMaxDc || dc < -kMaxDc) return false;
  if (c->ssize == 1) {
    return skip_ac(b, c) && idct_1x1_out(dc, c->quant[0], c->plane + size_t(by) * c->stride + bx);
  }
  int32_t part[4];
  return read_ac_2x2(b, c, part) &&
         idct_2x2_out(dc, c->quant[0], part, c->plane + size_t(by) * 2 * c->stride + size_t(bx) * 2,
                      c->stride);
}

bool decode_segment(const Decode* d, unsigned index) {
  const Segment& seg = d->segments[index];
  Bits b;
  b.start = d->data + seg.offset;
  b.p = b.start;
  b.acc = 0;
  b.n = 0;
  uint64_t first = d->restart_interval == 0 ? 0 : uint64_t(index) * d->restart_interval;
  uint64_t last = d->restart_interval == 0 ? d->mcus : first + d->restart_interval;
  if (last > d->mcus) last = d->mcus;
  int pred[3] = {0, 0, 0};
  for (uint64_t m = first; m < last; ++m) {
    unsigned mx = static_cast<unsigned>(m % d->mcus_per_row);
    unsigned my = static_cast<unsigned>(m / d->mcus_per_row);
    if (!d->interleaved) {
      if (!decode_block(&b, &d->comps[0], &pred[0], mx, my)) return false;
      continue;
    }
    for (int ci = 0; ci < d->ncomps; ++ci) {
      const Comp* c = &d->comps[ci];
      for (int y = 0; y < c->v; ++y) {
        for (int x = 0; x < c->h; ++x) {
          if (!decode_block(&b, c, &pred[ci], mx * c->h + x, my * c->v + y)) return false;
        }
      }
    }
  }
  // Every byte of the segment used, none past it: libjpeg would warn of
  // either (data left over, or data that ran out).
  uint64_t used = uint64_t(b.p - b.start) * 8 - b.n;
  return (used + 7) / 8 == seg.length;
}

void decode_part(void* context, unsigned part) {
  Decode* d = static_cast<Decode*>(context);
  unsigned from = static_cast<unsigned>(uint64_t(d->nsegments) * part / d->parts);
  unsigned to = static_cast<unsigned>(uint64_t(d->nsegments) * (part + 1) / d->parts);
  for (unsigned i = from; i < to; ++i) {
    if (!decode_segment(d, i)) {
      d->failed[part] = true;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// One segment on several threads: the data is cut into parts at guessed
// MCU starts. A Huffman decoder started at a wrong bit soon falls into step
// with the true decode (the codes resynchronise), and once two decoders
// stand at an MCU start at the same bit they decode alike from there on,
// but for their DC predictions, which differ by a constant per component.
// Each part records the bit of every MCU start it reaches and, per MCU, the
// blocks' DC predictions and their AC terms (no output yet). Then each part
// decodes on past its end until one of its MCU starts is one the next part
// recorded: from that point the next part's records are true. The parts'
// records are placed by counting MCUs from the first, their DC values
// corrected by the known offsets, and only then turned into samples.

struct Start {
  uint64_t bit;
  int32_t pred[3];
};

// A growing array of T, from core_malloc.
template <typename T>
bool grow(T** items, size_t* capacity, size_t needed) {
  if (needed <= *capacity) return true;
  size_t cap = *capacity * 2 > needed ? *capacity * 2 : needed + 64;
  size_t bytes = 0;
  if (!checked_mul(cap, sizeof(T), &bytes)) return false;
  T* bigger = static_cast<T*>(core_malloc(bytes));
  if (bigger == NULL) return false;
  if (*capacity != 0) memcpy(bigger, *items, *capacity * sizeof(T));
  free(*items);
  *items = bigger;
  *capacity = cap;
  return true;
}

struct Part {
  const Decode* d;
  uint64_t from;  // the bit its decode starts at (or a few after, on retries)
  uint64_t to;    // it stops at its first MCU start at or past this
  Bits bits;      // the decode's state at its last start
  int pred[3];
  // Its own decode: MCU starts, and the records of the MCUs between them
  // (the last start is where it stopped, not decoded).
  Start* starts;
  size_t nstarts, cap_starts;
  int32_t* recs;
  size_t cap_recs;  // in int32s
  // Its decode on past its end: starts and records from the stop on.
  Start* more;
  size_t nmore, cap_more;
  int32_t* more_recs;
  size_t cap_more_recs;
  size_t sync;      // the first of its starts that is true (set when placed)
  unsigned met;     // the part its decode past the stop met (count: none, it ran to the end)
  size_t met_index; // which of that part's starts
  size_t end_more;  // where it met it, in `more`
  size_t own_end;   // its records that count: own [sync, own_end), more [0, more_end)
  size_t more_end;
  bool placed;
  bool ended;       // its decode stopped at the end of the data
  bool failed;
  bool no_memory;
  uint64_t base;    // the MCU number of its start 0
  int64_t offset[3];
};

struct Speculation {
  Decode* d;
  Part* parts;
  unsigned count;
  uint64_t bits;     // of the data
  size_t length;     // bytes of the data
  int record;        // int32s a record of one MCU
};

inline uint64_t used_bits(const Bits* b) { return uint64_t(b->p - b->start) * 8 - b->n; }

void bits_at(Bits* b, const uint8_t* data, uint64_t bit) {
  b->start = data;
  b->p = data + bit / 8;
  b->acc = 0;
  b->n = 0;
  refill(b);
  consume(b, static_cast<int>(bit % 8));
}

// One MCU's entropy decode into rec: a mark of failure, then per block its
// DC prediction, and for a 2x2 block the four AC terms. A decode started at
// a wrong bit meets bits that are no code, runs past a block's end or values
// out of bounds; it must go on all the same, the same way from the same
// bit, until it falls into step: such an MCU is marked and ends where the
// failure left the bits (one bit on at least). A marked MCU among the true
// ones declines the file.
void decode_mcu_record(const Decode* d, Bits* b, int* pred, int32_t* rec, int record) {
  uint64_t start = used_bits(b);
  int32_t* mark = rec++;
  *mark = 0;
  for (int ci = 0; ci < d->ncomps && *mark == 0; ++ci) {
    const Comp* c = &d->comps[ci];
    int blocks = c->h * c->v;
    for (int k = 0; k < blocks; ++k) {
      bool ok = read_dc(b, c, &pred[ci]);
      // Beyond this the sums could overflow; no true file comes near it.
      if (pred[ci] > (1 << 28) || pred[ci] < -(1 << 28)) {
        pred[ci] = 0;
        ok = false;
      }
      *rec++ = pred[ci];
      if (ok && c->ssize == 1) {
        ok = skip_ac(b, c);
      } else if (ok) {
        ok = read_ac_2x2(b, c, rec);
        rec += 4;
      }
      if (!ok) {
        *mark = 1;
        break;
      }
    }
  }
  if (*mark != 0) {
    memset(mark + 1, 0, sizeof(int32_t) * (record - 1));
    if (used_bits(b) == start) consume(b, 1);
  }
  if (b->n < 0) b->n = 0;  // a failed decode may have taken bits it had not loaded
}

bool push_start(Start** list, size_t* n, size_t* cap, uint64_t bit, const int* pred) {
  if (!grow(list, cap, *n + 1)) return false;
  Start& s = (*list)[(*n)++];
  s.bit = bit;
  for (int i = 0; i < 3; ++i) s.pred[i] = pred[i];
  return true;
}

// A part's own decode, from its first bit to its stop.
void speculate_part(void* context, unsigned index) {
  Speculation* sp = static_cast<Speculation*>(context);
  Part* part = &sp->parts[index];
  const Decode* d = sp->d;
  Bits b;
  bits_at(&b, d->data, part->from);
  int pred[3] = {0, 0, 0};
  part->nstarts = 0;
  for (;;) {
    uint64_t pos = used_bits(&b);
    if (!push_start(&part->starts, &part->nstarts, &part->cap_starts, pos, pred)) {
      part->no_memory = true;
      return;
    }
    if (pos >= part->to) break;
    if (part->nstarts > d->mcus + 1) {
      part->ended = true;  // more MCUs than the image has: past its end, or never in step
      break;
    }
    if (!grow(&part->recs, &part->cap_recs, part->nstarts * size_t(sp->record))) {
      part->no_memory = true;
      return;
    }
    decode_mcu_record(d, &b, pred, part->recs + (part->nstarts - 1) * size_t(sp->record), sp->record);
  }
  part->bits = b;
  for (int i = 0; i < 3; ++i) part->pred[i] = pred[i];
  if (index + 1 == sp->count) part->met = sp->count;
}

// Part `index` decodes on past its stop until it stands at an MCU start
// that a later part recorded: the next one's, or where the next never fell
// into step, one after it (the span between is decoded again here, in
// order), or to the end of the data.
void meet_next(void* context, unsigned index) {
  Speculation* sp = static_cast<Speculation*>(context);
  Part* part = &sp->parts[index];
  const Decode* d = sp->d;
  part->met = sp->count;
  if (part->no_memory) return;
  Bits b = part->bits;
  int pred[3] = {part->pred[0], part->pred[1], part->pred[2]};
  part->nmore = 0;
  unsigned target = index + 1;
  size_t q = 0;
  for (;;) {
    uint64_t pos = used_bits(&b);
    if (!push_start(&part->more, &part->nmore, &part->cap_more, pos, pred)) {
      part->no_memory = true;
      return;
    }
    while (target < sp->count) {
      const Part* next = &sp->parts[target];
      while (q < next->nstarts && next->starts[q].bit < pos) ++q;
      if (q < next->nstarts) break;
      ++target;
      q = 0;
    }
    if (target < sp->count && sp->parts[target].starts[q].bit == pos) {
      part->met = target;
      part->met_index = q;
      part->end_more = part->nmore - 1;
      return;
    }
    if (pos >= sp->bits || part->nmore > d->mcus + 1) {
      part->end_more = part->nmore - 1;  // at the end of the data
      return;
    }
    if (!grow(&part->more_recs, &part->cap_more_recs, part->nmore * size_t(sp->record))) {
      part->no_memory = true;
      return;
    }
    decode_mcu_record(d, &b, pred, part->more_recs + (part->nmore - 1) * size_t(sp->record), sp->record);
  }
}

// The samples of one MCU from its record, with the true DC values.
bool output_mcu(const Decode* d, uint64_t m, const int32_t* rec, const int64_t* offset) {
  if (*rec++ != 0) return false;  // a failed decode among the true MCUs
  unsigned mx = static_cast<unsigned>(m % d->mcus_per_row);
  unsigned my = static_cast<unsigned>(m / d->mcus_per_row);
  for (int ci = 0; ci < d->ncomps; ++ci) {
    const Comp* c = &d->comps[ci];
    for (int y = 0; y < c->v; ++y) {
      for (int x = 0; x < c->h; ++x) {
        int64_t dc = *rec++ + offset[ci];
        if (dc > kMaxDc || dc < -kMaxDc) return false;
        unsigned bx = mx * c->h + x, by = my * c->v + y;
        if (c->ssize == 1) {
          if (!idct_1x1_out(static_cast<int>(dc), c->quant[0], c->plane + size_t(by) * c->stride + bx)) {
            return false;
          }
        } else {
          if (!idct_2x2_out(static_cast<int>(dc), c->quant[0], rec,
                            c->plane + size_t(by) * 2 * c->stride + size_t(bx) * 2, c->stride)) {
            return false;
          }
          rec += 4;
        }
      }
    }
  }
  return true;
}

void output_part(void* context, unsigned index) {
  Speculation* sp = static_cast<Speculation*>(context);
  Part* part = &sp->parts[index];
  const Decode* d = sp->d;
  if (!part->placed) return;
  for (size_t i = part->sync; i < part->own_end; ++i) {
    if (!output_mcu(d, part->base + i, part->recs + i * size_t(sp->record), part->offset)) {
      part->failed = true;
      return;
    }
  }
  uint64_t first_more = part->base + part->nstarts - 1;
  for (size_t i = 0; i < part->more_end; ++i) {
    if (!output_mcu(d, first_more + i, part->more_recs + i * size_t(sp->record), part->offset)) {
      part->failed = true;
      return;
    }
  }
}

// Whether the MCU start `end`, the image's last MCU's end, is where the
// data ends (libjpeg would warn of bits missing or bytes left over).
bool ends_the_data(const Speculation* sp, uint64_t end) {
  return end <= sp->bits && (end + 7) / 8 == sp->length;
}

// Places the parts from the first along the chain of meetings: numbers
// their MCUs, carries the DC offsets across each meeting, and says which of
// each part's records count. False where the chain does not reach the
// image's last MCU exactly at the data's end.
bool place_parts(Speculation* sp, uint64_t* redone) {
  const Decode* d = sp->d;
  uint64_t mcus = d->mcus;
  unsigned cur = 0;
  Part* a = &sp->parts[0];
  a->base = 0;
  a->sync = 0;
  *redone = 0;
  for (;;) {
    a->placed = true;
    if (a->base + a->sync > mcus) return false;
    if (cur + 1 == sp->count) {
      // The last part: its own decode runs to the end.
      uint64_t k = mcus - a->base;
      if (k >= a->nstarts) return false;
      a->own_end = static_cast<size_t>(k);
      a->more_end = 0;
      return ends_the_data(sp, a->starts[k].bit);
    }
    a->own_end = a->nstarts - 1;
    uint64_t first_more = a->base + a->nstarts - 1;
    if (first_more > mcus) return false;
    if (a->met == sp->count) {
      uint64_t k = mcus - first_more;
      if (k >= a->nmore) return false;
      a->more_end = static_cast<size_t>(k);
      *redone += a->more[k].bit - a->more[0].bit;
      return ends_the_data(sp, a->more[k].bit);
    }
    a->more_end = a->end_more;
    uint64_t meet = first_more + a->end_more;
    if (meet > mcus) return false;
    Part* b = &sp->parts[a->met];
    if (meet < a->met_index) return false;
    b->base = meet - a->met_index;
    b->sync = a->met_index;
    const Start& theirs = b->starts[b->sync];
    const Start& ours = a->more[a->end_more];
    for (int c = 0; c < 3; ++c) b->offset[c] = a->offset[c] + ours.pred[c] - theirs.pred[c];
    *redone += (ours.bit - a->more[0].bit) + (theirs.bit - b->from);
    cur = a->met;
    a = b;
  }
}

uint64_t g_redone_ppm = 0;  // atomically

// 0 when every sample is written, 1 to decline, 2 when memory ran out.
int decode_speculative(Decode* d, size_t length, unsigned count) {
  Speculation sp;
  sp.d = d;
  sp.length = length;
  sp.bits = uint64_t(length) * 8;
  sp.count = count;
  sp.record = 1;
  for (int ci = 0; ci < d->ncomps; ++ci) {
    sp.record += d->comps[ci].h * d->comps[ci].v * (d->comps[ci].ssize == 1 ? 1 : 5);
  }
  sp.parts = static_cast<Part*>(core_calloc(count, sizeof(Part)));
  if (sp.parts == NULL) return 2;
  for (unsigned i = 0; i < count; ++i) {
    Part* part = &sp.parts[i];
    part->d = d;
    part->from = sp.bits * i / count;
    part->to = i + 1 == count ? sp.bits : sp.bits * (i + 1) / count;
  }
  int result = 1;
  bool no_memory = false;
  pool_run(count, speculate_part, &sp);
  if (count > 1) pool_run(count - 1, meet_next, &sp);
  for (unsigned i = 0; i < count; ++i) no_memory |= sp.parts[i].no_memory;
  if (no_memory) {
    result = 2;
  } else {
    uint64_t redone = 0;
    bool placed = place_parts(&sp, &redone);
    if (placed) {
      pool_run(count, output_part, &sp);
      for (unsigned i = 0; i < count; ++i) placed &= !sp.parts[i].failed;
    }
    if (placed) {
      result = 0;
      __atomic_store_n(&g_redone_ppm, sp.bits == 0 ? 0 : redone * 1000000 / sp.bits, __ATOMIC_RELAXED);
    }
  }
  for (unsigned i = 0; i < count; ++i) {
    free(sp.parts[i].starts);
    free(sp.parts[i].recs);
    free(sp.parts[i].more);
    free(sp.parts[i].more_recs);
  }
  free(sp.parts);
  return result;
}

// The entropy-coded data from `from`, unstuffed into out (room for every
// byte to its end), cut at its restart markers; false unless the markers
// are RST0, RST1, ... in turn and the data ends at EOI.
bool unstuff(const uint8_t* from, const uint8_t* end, uint8_t* out, Segment* segments,
             unsigned most, unsigned* count) {
  uint8_t* o = out;
  size_t start = 0;
  unsigned n = 0;
  int expected = 0;
  const uint8_t* p = from;
  for (;;) {
    const uint8_t* ff = static_cast<const uint8_t*>(memchr(p, 0xFF, static_cast<size_t>(end - p)));
    if (ff == NULL) return false;
    memcpy(o, p, static_cast<size_t>(ff - p));
    o += ff - p;
    p = ff + 1;
    while (p < end && *p == 0xFF) ++p;  // fill bytes
    if (p >= end) return false;
    int c = *p++;
    if (c == 0) {
      *o++ = 0xFF;
      continue;
    }
    if (n == most) return false;
    if (c == 0xD9) {
      segments[n].offset = start;
      segments[n].length = static_cast<size_t>(o - out) - start;
      *count = n + 1;
      return true;
    }
    if (c != 0xD0 + expected) return false;
    expected = (expected + 1) & 7;
    segments[n].offset = start;
    segments[n].length = static_cast<size_t>(o - out) - start;
    start = static_cast<size_t>(o - out);
    ++n;
  }
}

// libjpeg-turbo's YCbCr to RGB tables (jdcolor.c).
struct ColourTables {
  int cr_r[256], cb_b[256];
  int64_t cr_g[256], cb_g[256];
};

void colour_tables(ColourTables* t) {
  const int64_t one_half = int64_t(1) << 15;
  const int64_t fix_1_40200 = static_cast<int64_t>(1.40200 * 65536 + 0.5);
  const int64_t fix_1_77200 = static_cast<int64_t>(1.77200 * 65536 + 0.5);
  const int64_t fix_0_71414 = static_cast<int64_t>(0.71414 * 65536 + 0.5);
  const int64_t fix_0_34414 = static_cast<int64_t>(0.34414 * 65536 + 0.5);
  for (int i = 0; i < 256; ++i) {
    int64_t x = i - 128;
    t->cr_r[i] = static_cast<int>((fix_1_40200 * x + one_half) >> 16);
    t->cb_b[i] = static_cast<int>((fix_1_77200 * x + one_half) >> 16);
    t->cr_g[i] = -fix_0_71414 * x;
    t->cb_g[i] = -fix_0_34414 * x + one_half;
  }
}

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void jpeg_fast_set_min_parts(unsigned parts) { g_min_parts = parts; }

uint64_t jpeg_fast_taken() { return __atomic_load_n(&g_taken, __ATOMIC_RELAXED); }

unsigned jpeg_fast_redone_ppm() {
  return static_cast<unsigned>(__atomic_load_n(&g_redone_ppm, __ATOMIC_RELAXED));
}

JpegFastResult jpeg_fast_eighth(jpeg_decompress_struct* cinfo, const unsigned char* bytes,
                                size_t size, unsigned char* out, size_t stride) {
  // What the decode takes: libjpeg's own choices at this scale, read back.
  if (cinfo->progressive_mode || cinfo->arith_code || cinfo->data_precision != 8) {
    return JPEG_FAST_DECLINED;
  }
  if (cinfo->scale_num * 8 != cinfo->scale_denom || cinfo->err->num_warnings != 0) {
    return JPEG_FAST_DECLINED;
  }
  // On one thread libjpeg-turbo's own decoder is the faster; ours pays
  // only where its parts run side by side (restart segments, or parts of
  // one segment split by speculation).
  bool forced = g_min_parts > 0;
  if (!forced && pool_threads() <= 1) return JPEG_FAST_DECLINED;
  int n = cinfo->num_components;
  bool grey = n == 1 && cinfo->jpeg_color_space == JCS_GRAYSCALE &&
              cinfo->out_color_space == JCS_GRAYSCALE && cinfo->output_components == 1;
  bool ycc = n == 3 && cinfo->jpeg_color_space == JCS_YCbCr && cinfo->out_color_space == JCS_RGB &&
             cinfo->output_components == 3;
  if (!grey && !ycc) return JPEG_FAST_DECLINED;
  if (cinfo->comps_in_scan != n || cinfo->Ss != 0 || cinfo->Se != 63 || cinfo->Ah != 0 ||
      cinfo->Al != 0) {
    return JPEG_FAST_DECLINED;
  }
  if (cinfo->quantize_colors || !cinfo->do_fancy_upsampling || cinfo->CCIR601_sampling ||
      cinfo->src == NULL || cinfo->src->next_input_byte < bytes ||
      cinfo->src->next_input_byte > bytes + size) {
    return JPEG_FAST_DECLINED;
  }
  jpeg_component_info* luma = &cinfo->comp_info[0];
  int max_h = cinfo->max_h_samp_factor, max_v = cinfo->max_v_samp_factor;
  if (grey && (luma->h_samp_factor != 1 || luma->v_samp_factor != 1)) return JPEG_FAST_DECLINED;
  if (ycc) {
    // Luma at the top factors (1x1, 2x1, 1x2, 2x2, 4x1), chroma at 1x1.
    int h = luma->h_samp_factor, v = luma->v_samp_factor;
    bool real = (h == 1 && v == 1) || (h == 2 && v == 1) || (h == 1 && v == 2) ||
                (h == 2 && v == 2) || (h == 4 && v == 1);
    if (!real || h != max_h || v != max_v) return JPEG_FAST_DECLINED;
    for (int i = 1; i < 3; ++i) {
      if (cinfo->comp_info[i].h_samp_factor != 1 || cinfo->comp_info[i].v_samp_factor != 1) {
        return JPEG_FAST_DECLINED;
      }
    }
  }
  Decode* d = static_cast<Decode*>(core_calloc(1, sizeof(Decode)));
  Huffman* tables = static_cast<Huffman*>(core_malloc(sizeof(Huffman) * 6));
  uint8_t* planes[3] = {NULL, NULL, NULL};
  uint8_t* clean = NULL;
  Segment* segments = NULL;
  JpegFastResult result = JPEG_FAST_NO_MEMORY;
  if (d == NULL || tables == NULL) goto done;
  result = JPEG_FAST_DECLINED;
  d->ncomps = n;
  d->interleaved = n > 1;
  for (int i = 0; i < n; ++i) {
    jpeg_component_info* ci = cinfo->cur_comp_info[i];
    if (ci != &cinfo->comp_info[i]) goto done;  // the scan's order is the frame's
    Comp* c = &d->comps[i];
    c->h = d->interleaved ? ci->h_samp_factor : 1;
    c->v = d->interleaved ? ci->v_samp_factor : 1;
    c->ssize = ci->DCT_scaled_size;
    int want = i > 0 && max_h == 2 && max_v == 2 ? 2 : 1;
    if (c->ssize != want) goto done;
    if (ci->dc_tbl_no < 0 || ci->dc_tbl_no >= NUM_HUFF_TBLS || ci->ac_tbl_no < 0 ||
        ci->ac_tbl_no >= NUM_HUFF_TBLS || ci->quant_tbl_no < 0 || ci->quant_tbl_no >= NUM_QUANT_TBLS) {
      goto done;
    }
    if (!build_huffman(cinfo->dc_huff_tbl_ptrs[ci->dc_tbl_no], true, &tables[2 * i]) ||
        !build_huffman(cinfo->ac_huff_tbl_ptrs[ci->ac_tbl_no], false, &tables[2 * i + 1])) {
      goto done;
    }
    c->dc = &tables[2 * i];
    c->ac = &tables[2 * i + 1];
    const JQUANT_TBL* q = cinfo->quant_tbl_ptrs[ci->quant_tbl_no];
    if (q == NULL) goto done;
    for (int k = 0; k < 64; ++k) {
      if (q->quantval[k] > 32767) goto done;
      c->quant[k] = q->quantval[k];
    }
  }
  if (d->interleaved) {
    d->mcus_per_row = (cinfo->image_width + 8 * max_h - 1) / (8 * max_h);
    d->mcu_rows = (cinfo->image_height + 8 * max_v - 1) / (8 * max_v);
  } else {
    d->mcus_per_row = luma->width_in_blocks;
    d->mcu_rows = luma->height_in_blocks;
  }
  d->mcus = uint64_t(d->mcus_per_row) * d->mcu_rows;
  if (d->mcus == 0) goto done;
  for (int i = 0; i < n; ++i) {
    Comp* c = &d->comps[i];
    uint64_t w = uint64_t(d->mcus_per_row) * c->h * c->ssize;
    uint64_t h = uint64_t(d->mcu_rows) * c->v * c->ssize;
    size_t bytes_needed = 0;
    if (!checked_mul(w, h, &bytes_needed)) goto done;
    planes[i] = static_cast<uint8_t*>(core_malloc(bytes_needed));
    if (planes[i] == NULL) {
      result = JPEG_FAST_NO_MEMORY;
      goto done;
    }
    c->plane = planes[i];
    c->stride = static_cast<size_t>(w);
  }
  {
    d->restart_interval = cinfo->restart_interval;
    uint64_t expected = d->restart_interval == 0
                            ? 1
                            : (d->mcus + d->restart_interval - 1) / d->restart_interval;
    if (expected > (uint64_t(1) << 26)) goto done;
    const uint8_t* from = cinfo->src->next_input_byte;
    size_t rest = static_cast<size_t>(bytes + size - from);
    clean = static_cast<uint8_t*>(core_malloc(rest + kPadding));
    segments = static_cast<Segment*>(core_malloc(sizeof(Segment) * (expected + 1)));
    if (clean == NULL || segments == NULL) {
      result = JPEG_FAST_NO_MEMORY;
      goto done;
    }
    unsigned count = 0;
    if (!unstuff(from, bytes + size, clean, segments, static_cast<unsigned>(expected) + 1, &count) ||
        count != expected) {
      goto done;
    }
    // Zeros after the data, for the loads of the last segment's end (and of
    // a speculative decode running past it, one MCU at most).
    size_t total = segments[count - 1].offset + segments[count - 1].length;
    memset(clean + total, 0, kPadding);
    d->data = clean;
    d->segments = segments;
    d->nsegments = count;
    unsigned threads = static_cast<unsigned>(pool_threads());
    unsigned parts = threads > 1 ? threads * 4 : 1;
    if (parts < g_min_parts) parts = g_min_parts;
    if (parts > count) parts = count;
    if (parts > 256) parts = 256;
    d->parts = parts;
    if (count == 1) {
      // No restart markers: the one segment in speculative parts, each of
      // 32 KiB at least (1 KiB under the test hook, to split small files).
      size_t part_bytes = g_min_parts > 0 ? 1024 : 32768;
      unsigned most = static_cast<unsigned>(segments[0].length / part_bytes) + 1;
      if (parts == 1 && (threads > 1 || g_min_parts > 1)) parts = threads > 1 ? threads : g_min_parts;
      if (parts > most) parts = most;
      if (parts == 1 && !forced) goto done;  // one part: libjpeg's decoder is the faster
      if (parts > 64) parts = 64;
      int guessed = decode_speculative(d, segments[0].length, parts);
      if (guessed == 2) result = JPEG_FAST_NO_MEMORY;
      if (guessed != 0) goto done;
      (void)forced;
    } else {
      pool_run(parts, decode_part, d);
      for (unsigned i = 0; i < parts; ++i) {
        if (d->failed[i]) goto done;
      }
    }
  }
  {
    // The output stage: grey as it is, YCbCr through libjpeg-turbo's
    // tables, chroma repeated where it has fewer samples than luma.
    unsigned ow = cinfo->output_width, oh = cinfo->output_height;
    const Comp* y = &d->comps[0];
    if (grey) {
      for (unsigned row = 0; row < oh; ++row) memcpy(out + row * stride, y->plane + row * y->stride, ow);
    } else {
      ColourTables t;
      colour_tables(&t);
      const Comp* cb = &d->comps[1];
      const Comp* cr = &d->comps[2];
      unsigned hx = static_cast<unsigned>(max_h / (cb->h * cb->ssize));
      unsigned vx = static_cast<unsigned>(max_v / (cb->v * cb->ssize));
      if (hx == 0) hx = 1;
      if (vx == 0) vx = 1;
      for (unsigned row = 0; row < oh; ++row) {
        const uint8_t* py = y->plane + size_t(row) * y->stride;
        const uint8_t* pb = cb->plane + size_t(row / vx) * cb->stride;
        const uint8_t* pr = cr->plane + size_t(row / vx) * cr->stride;
        uint8_t* o = out + size_t(row) * stride;
        for (unsigned x = 0; x < ow; ++x) {
          int lum = py[x];
          int b = pb[x / hx], r = pr[x / hx];
          o[0] = clamp255(lum + t.cr_r[r]);
          o[1] = clamp255(lum + static_cast<int>((t.cb_g[b] + t.cr_g[r]) >> 16));
          o[2] = clamp255(lum + t.cb_b[b]);
          o += 3;
        }
      }
    }
  }
  result = JPEG_FAST_DONE;
  __atomic_add_fetch(&g_taken, 1, __ATOMIC_RELAXED);
done:
  free(segments);
  free(clean);
  for (int i = 0; i < 3; ++i) free(planes[i]);
  free(tables);
  free(d);
  return result;
}
