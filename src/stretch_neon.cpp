// The stretch kernels on 4-lane NEON vectors: Advanced SIMD is part of every
// AArch64 processor. Multiplies and adds are separate instructions
// (vmulq_f32, vaddq_f32); the build's -ffp-contract=off keeps the compiler
// from fusing them into fmla, which rounds once instead of twice.
#include <arm_neon.h>
#include <stdint.h>
#include <string.h>

#include "stretch_fast.h"

namespace {

struct V {
  static const int L = 4;
  typedef float32x4_t F;
  // Output columns summed at once, per band count: enough sums in flight to
  // cover the latency of the adds.
  static const int kGreyColumns = 4, kRgbColumns = 2, kRgbaColumns = 2;
  static const size_t kTileFloats = 12288;  // 48 KiB
  static F zero() { return vdupq_n_f32(0.0f); }
  static F set1(float x) { return vdupq_n_f32(x); }
  static F load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, F v) { vst1q_f32(p, v); }
  static void prefetch(const unsigned char* p) { __builtin_prefetch(p, 0, 3); }
  static void prefetch_l2(const unsigned char* p) { __builtin_prefetch(p, 0, 2); }
  static F add(F a, F b) { return vaddq_f32(a, b); }
  static F mul(F a, F b) { return vmulq_f32(a, b); }
  static F from_bytes(const unsigned char* p) {
    uint32_t word;
    memcpy(&word, p, 4);
    uint16x8_t w = vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(word)));
    return vcvtq_f32_u32(vmovl_u16(vget_low_u16(w)));
  }
  // acc * norm + 0.5, then at most 255, truncated toward zero (fcvtzs);
  // the saturating narrows below take the negative integers to 0, which
  // gives the bytes of the scalar clamp (0 below 0.5, 255 from 255 on).
  static int32x4_t round_clamp_high(F acc, F norm) {
    F v = vaddq_f32(vmulq_f32(acc, norm), vdupq_n_f32(0.5f));
    return vcvtq_s32_f32(vminq_f32(v, vdupq_n_f32(255.0f)));
  }
  static uint8x16_t bytes16(F a, F b, F c, F d, const float* norms) {
    uint16x8_t ab = vcombine_u16(vqmovun_s32(round_clamp_high(a, set1(norms[0]))),
                                 vqmovun_s32(round_clamp_high(b, set1(norms[1]))));
    uint16x8_t cd = vcombine_u16(vqmovun_s32(round_clamp_high(c, set1(norms[2]))),
                                 vqmovun_s32(round_clamp_high(d, set1(norms[3]))));
    return vcombine_u8(vqmovn_u16(ab), vqmovn_u16(cd));
  }
  static void finish(F acc, float norm, unsigned char* out) {
    uint16x4_t h = vqmovun_s32(round_clamp_high(acc, set1(norm)));
    uint8x8_t b = vqmovn_u16(vcombine_u16(h, h));
    vst1_lane_u32(reinterpret_cast<uint32_t*>(static_cast<void*>(out)), vreinterpret_u32_u8(b), 0);
  }
  static void pack4(F a, F b, F c, F d, float norm, unsigned char* out) {
    const float norms[4] = {norm, norm, norm, norm};
    pack4(a, b, c, d, norms, out);
  }
  // The same with a factor per vector.
  static void pack4(F a, F b, F c, F d, const float* norms, unsigned char* out) {
    vst1q_u8(out, bytes16(a, b, c, d, norms));
  }
  // dst[r][pos + q] = otile[q * 4 + r] for q < n and the first `rows` rows:
  // a four-way de-interleaving load.
  static void unfill(const unsigned char* otile, size_t n, unsigned char* const* dst, size_t pos,
                     int rows) {
    size_t q = 0;
    for (; q + 16 <= n; q += 16) {
      uint8x16x4_t z = vld4q_u8(otile + q * 4);
      for (int r = 0; r < rows; ++r) vst1q_u8(dst[r] + pos + q, z.val[r]);
    }
    for (const unsigned char* o = otile + q * 4; q < n; ++q, o += 4)
      for (int r = 0; r < rows; ++r) dst[r][pos + q] = o[r];
  }
  // tile[q * 4 + r] = src[r][q0 + q] for q < n: the four rows' bytes zipped
  // into position order, then widened to floats.
  static void fill(const unsigned char* const* src, size_t q0, size_t n, float* tile) {
    size_t q = 0;
    for (; q + 16 <= n; q += 16) {
      uint8x16_t x0 = vld1q_u8(src[0] + q0 + q), x1 = vld1q_u8(src[1] + q0 + q);
      uint8x16_t x2 = vld1q_u8(src[2] + q0 + q), x3 = vld1q_u8(src[3] + q0 + q);
      uint8x16_t t0 = vzip1q_u8(x0, x1), t1 = vzip2q_u8(x0, x1);
      uint8x16_t t2 = vzip1q_u8(x2, x3), t3 = vzip2q_u8(x2, x3);
      // u[k] holds positions 4k .. 4k + 3, rows 0..3 each.
      uint8x16_t u[4] = {
          vreinterpretq_u8_u16(vzip1q_u16(vreinterpretq_u16_u8(t0), vreinterpretq_u16_u8(t2))),
          vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(t0), vreinterpretq_u16_u8(t2))),
          vreinterpretq_u8_u16(vzip1q_u16(vreinterpretq_u16_u8(t1), vreinterpretq_u16_u8(t3))),
          vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(t1), vreinterpretq_u16_u8(t3)))};
      float* out = tile + q * 4;
      for (int k = 0; k < 4; ++k) {
        uint16x8_t lo = vmovl_u8(vget_low_u8(u[k])), hi = vmovl_u8(vget_high_u8(u[k]));
        vst1q_f32(out + 16 * k, vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo))));
        vst1q_f32(out + 16 * k + 4, vcvtq_f32_u32(vmovl_u16(vget_high_u16(lo))));
        vst1q_f32(out + 16 * k + 8, vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi))));
        vst1q_f32(out + 16 * k + 12, vcvtq_f32_u32(vmovl_u16(vget_high_u16(hi))));
      }
    }
    for (; q < n; ++q)
      for (int r = 0; r < 4; ++r) tile[q * 4 + r] = static_cast<float>(src[r][q0 + q]);
  }
};

#include "stretch_kernels.h"

}  // namespace

const StretchKernels kStretchNeon = {8, 8, horizontal_scratch, horizontal, vertical_row, vertical_scratch,
                                     vertical, vertical_row_pair};
