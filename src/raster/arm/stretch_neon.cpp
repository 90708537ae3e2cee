// The stretch kernels on 4-lane NEON vectors: Advanced SIMD is part of every
// AArch64 processor. Multiplies and adds are separate instructions
// (vmulq_f32, vaddq_f32); the build's -ffp-contract=off keeps the compiler
// from fusing them into fmla, which rounds once instead of twice.
#include <arm_neon.h>
#include <stdint.h>
#include <string.h>

namespace {

struct Neon {
  static const int L = 4;
  typedef float32x4_t F;
  typedef int32x4_t I;
  static const int kBandRows = 8, kGreyBandRows = 8;
  // Output columns summed at once, per band count: enough sums in flight to
  // cover the latency of the adds.
  static const int kGreyColumns = 4, kRgbColumns = 2, kRgbaColumns = 2;
  static const size_t kTileFloats = 12288;  // 48 KiB
  // No register ring: its gain is unmeasured on ARM64 processors, and the
  // tile kernel gives the same bytes.
  static const int kRingSums = 0;
  static F zero() { return vdupq_n_f32(0.0f); }
  static F set1(float x) { return vdupq_n_f32(x); }
  static F load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, F v) { vst1q_f32(p, v); }
  static F add(F a, F b) { return vaddq_f32(a, b); }
  static F mul(F a, F b) { return vmulq_f32(a, b); }
  static F min(F a, F b) { return vminq_f32(a, b); }
  static F max(F a, F b) { return vmaxq_f32(a, b); }
  // fcvtzs: toward zero, saturating outside the int32 range.
  static I truncate(F v) { return vcvtq_s32_f32(v); }
  static F from_bytes(const unsigned char* p) {
    uint32_t word;
    memcpy(&word, p, 4);
    uint16x8_t w = vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(word)));
    return vcvtq_f32_u32(vmovl_u16(vget_low_u16(w)));
  }
  static void store_bytes(I i, unsigned char* out) {
    uint16x4_t h = vqmovun_s32(i);
    uint8x8_t b = vqmovn_u16(vcombine_u16(h, h));
    uint32_t word = vget_lane_u32(vreinterpret_u32_u8(b), 0);
    memcpy(out, &word, 4);
  }
  // The saturating narrows take a negative integer to 0.
  static void pack4_bytes(I a, I b, I c, I d, unsigned char* out) {
    uint16x8_t ab = vcombine_u16(vqmovun_s32(a), vqmovun_s32(b));
    uint16x8_t cd = vcombine_u16(vqmovun_s32(c), vqmovun_s32(d));
    vst1q_u8(out, vcombine_u8(vqmovn_u16(ab), vqmovn_u16(cd)));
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

}  // namespace

#include "raster/stretch_kernels.h"

const StretchKernels kStretchNeon = stretch_kernels<Neon>();
