// Seeds of the HEIF/AVIF and JPEG XL targets, encoded here with libheif's and libjxl's own encoders.
// Part of make_fuzz_seeds (which provides write_file and pattern).
#ifndef BRIMSEL_HEIF_JXL_SEEDS_H
#define BRIMSEL_HEIF_JXL_SEEDS_H

#include <jxl/encode.h>
#include <libheif/heif.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

// x265 keeps a few blocks of each encoder it opens (x265_malloc inside
// libx265, none of ours): the sanitizer build's leak check leaves them be.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace heif_jxl_seeds {

// The profile is borrowed: icc points at the caller's vector, which must outlive the encoding, and
// NULL means none.
struct HeifSeed {
  const char* name;
  heif_compression_format codec;
  int width, height;
  bool alpha;
  int bits;         // 8 or 10
  int thumbnail;    // bounding box of an embedded thumbnail, 0 for none
  bool nclx;        // a BT.2020 PQ description
  const std::vector<uint8_t>* icc;
};

// Callback for heif_context_write, which hands back as `user` the vector given to it. Appending
// keeps the result right however many calls the file arrives in.
inline heif_error collect(heif_context*, const void* data, size_t size, void* user) {
  std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(user);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  heif_error ok = {heif_error_Ok, heif_suberror_Unspecified, "ok"};
  return ok;
}

// Gives the finished file, or an empty vector when setup or the main encoding fails. write_seeds
// skips empty results, so a libheif built without one of the codecs costs those seeds but does not
// stop the run.
inline std::vector<uint8_t> encode_heif(const HeifSeed& s, const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = NULL;
  heif_image* img = NULL;
  bool wide = s.bits > 8;
  heif_chroma chroma = s.alpha ? (wide ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA)
                               : (wide ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB);
  // The order matters: the plane is added to the image made just before it, and || stops at the
  // first failure so that no step works on a missing object.
  if (heif_context_get_encoder_for_format(ctx, s.codec, &enc).code != heif_error_Ok ||
      heif_image_create(s.width, s.height, heif_colorspace_RGB, chroma, &img).code != heif_error_Ok ||
      heif_image_add_plane(img, heif_channel_interleaved, s.width, s.height, s.bits).code != heif_error_Ok) {
    heif_context_free(ctx);
    return out;
  }
  // The library may pad its rows, so samples are placed by stride and not by width times channels.
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  int channels = s.alpha ? 4 : 3;
  // The source index runs on across rows and wraps at the end of px, which therefore must not be
  // empty.
  size_t k = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width * channels; ++x) {
      uint8_t v = px[k++ % px.size()];
      if (wide) {
        // Widens 8 bits to 10, with the column filling the two new low bits, so the top value is
        // 255 * 4 + 3 = 1023. For v = 200 and x = 5 the sample is 801, or 0x321, stored low byte
        // first as 0x21, 0x03.
        uint16_t w = static_cast<uint16_t>(v * 4 + (x & 3));
        plane[y * stride + 2 * x] = static_cast<uint8_t>(w);
        plane[y * stride + 2 * x + 1] = static_cast<uint8_t>(w >> 8);
      } else {
        plane[y * stride + x] = v;
      }
    }
  // The codes are BT.2020 primaries, the PQ transfer curve and the BT.2020 non-constant luminance
  // matrix. They only label the image; the samples written above are not converted.
  if (s.nclx) {
    heif_color_profile_nclx* n = heif_nclx_color_profile_alloc();
    heif_nclx_color_profile_set_color_primaries(n, 9);
    heif_nclx_color_profile_set_transfer_characteristics(n, 16);
    heif_nclx_color_profile_set_matrix_coefficients(n, 9);
    heif_image_set_nclx_color_profile(img, n);
    heif_nclx_color_profile_free(n);
  }
  if (s.icc != NULL) heif_image_set_raw_color_profile(img, "prof", s.icc->data(), s.icc->size());
  heif_encoder_set_lossy_quality(enc, 40);
  heif_image_handle* handle = NULL;
  // On failure `out` stays empty and control still reaches the releases at the end.
  if (heif_context_encode_image(ctx, img, enc, NULL, &handle).code == heif_error_Ok) {
    if (s.thumbnail > 0) {
      heif_image_handle* thumb = NULL;
      // Uses the same encoder, and so the same quality, as the main image. A thumbnail that could
      // not be made leaves thumb NULL, and the file is then written without one.
      heif_context_encode_thumbnail(ctx, img, handle, enc, NULL, s.thumbnail, &thumb);
      if (thumb != NULL) heif_image_handle_release(thumb);
    }
    heif_image_handle_release(handle);
    heif_writer writer = {1, collect};
    heif_context_write(ctx, &writer, &out);
  }
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

// Channels 1 to 4 mean grey, grey with alpha, RGB and RGBA. The orientation uses EXIF's values 1
// to 8, and more than one frame makes an animation.
struct JxlSeed {
  const char* name;
  uint32_t width, height, channels, bits;
  bool lossless;
  int orientation;
  int frames;
};

// Follows libjxl's order: image info and colour first, then the frames, then closing the input and
// draining the output. Any failure gives an empty vector, which write_seeds skips.
inline std::vector<uint8_t> encode_jxl(const JxlSeed& s, const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out;
  JxlEncoder* enc = JxlEncoderCreate(NULL);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = s.width;
  info.ysize = s.height;
  info.bits_per_sample = s.bits;
  // JPEG XL counts alpha as an extra channel, not a colour one: 2 channels become 1 colour and 1
  // extra, 4 become 3 and 1.
  info.num_color_channels = s.channels >= 3 ? 3 : 1;
  bool alpha = s.channels == 2 || s.channels == 4;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? s.bits : 0;
  // Lossless coding needs the original colour space kept; otherwise libjxl converts the samples to
  // its own XYB space.
  info.uses_original_profile = s.lossless ? JXL_TRUE : JXL_FALSE;
  info.orientation = static_cast<JxlOrientation>(s.orientation);
  if (s.frames > 1) {
    info.have_animation = JXL_TRUE;
    // Ten ticks a second, so the duration of 1 tick set on each frame lasts a tenth of a second.
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
  }
  JxlColorEncoding colour;
  memset(&colour, 0, sizeof colour);
  colour.color_space = info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
  colour.white_point = JXL_WHITE_POINT_D65;
  colour.primaries = JXL_PRIMARIES_SRGB;
  colour.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  colour.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
  if (JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS ||
      JxlEncoderSetColorEncoding(enc, &colour) != JXL_ENC_SUCCESS) {
    JxlEncoderDestroy(enc);
    return out;
  }
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, NULL);
  if (s.lossless) {
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  } else {
    JxlEncoderSetFrameDistance(settings, 2.0f);
  }
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 3);
  // The final 0 asks for no row alignment, so the frame buffer must be tightly packed, as the loop
  // below builds it.
  JxlPixelFormat format = {s.channels, s.bits == 16 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_LITTLE_ENDIAN, 0};
  size_t samples = static_cast<size_t>(s.width) * s.height * s.channels;
  for (int f = 0; f < s.frames; ++f) {
    if (s.frames > 1) {
      JxlFrameHeader header;
      JxlEncoderInitFrameHeader(&header);
      header.duration = 1;
      JxlEncoderSetFrameHeader(settings, &header);
    }
    std::vector<uint8_t> frame;
    for (size_t i = 0; i < samples; ++i) {
      // Adding 40 per frame makes the frames differ, and the cast wraps: 230 in the third frame is
      // 310, stored as 54.
      uint8_t v = static_cast<uint8_t>(px[i % px.size()] + f * 40);
      frame.push_back(v);
      // The second byte is the high one, as the format is little-endian: v = 10 at i = 3 gives 10,
      // 9, which reads as 2314.
      if (s.bits == 16) frame.push_back(static_cast<uint8_t>(v ^ i));
    }
    if (JxlEncoderAddImageFrame(settings, &format, frame.data(), frame.size()) != JXL_ENC_SUCCESS) {
      JxlEncoderDestroy(enc);
      return out;
    }
  }
  // Tells the encoder that no more frames come; without it the drain loop could not end in
  // JXL_ENC_SUCCESS.
  JxlEncoderCloseInput(enc);
  out.resize(4096);
  uint8_t* next = out.data();
  size_t avail = out.size();
  JxlEncoderStatus st;
  while ((st = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    // Resizing may move the buffer, so the write position is kept as an offset and the pointer
    // rebuilt from it.
    size_t used = static_cast<size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  // Trims the unused tail, or empties the result on an encoder error so that no partial file
  // becomes a seed.
  out.resize(st == JXL_ENC_SUCCESS ? static_cast<size_t>(next - out.data()) : 0);
  JxlEncoderDestroy(enc);
  return out;
}

// Each seed starts with the target's box byte (fuzz_input.h).
template <typename Write>
void write_seeds(const std::string& out, const std::vector<uint8_t>& px, const std::vector<uint8_t>& icc,
                 Write write_file) {
  const HeifSeed heifs[] = {
      {"hevc-rgb-24x16", heif_compression_HEVC, 24, 16, false, 8, 0, false, NULL},
      {"hevc-rgba-thumb", heif_compression_HEVC, 40, 30, true, 8, 16, false, NULL},
      {"hevc-10bit-icc", heif_compression_HEVC, 16, 16, false, 10, 0, false, &icc},
      {"av1-rgb-nclx", heif_compression_AV1, 24, 16, false, 8, 0, true, NULL},
      {"av1-rgba-thumb", heif_compression_AV1, 32, 24, true, 8, 8, false, NULL},
  };
  // Box byte of the next HEIF seed. It alternates between 0 and 8, and changes only after a
  // successful encoding, so a skipped seed shifts the values of those after it.
  uint8_t box = 0;
  for (const HeifSeed& s : heifs) {
    std::vector<uint8_t> file = encode_heif(s, px);
    if (file.empty()) continue;
    file.insert(file.begin(), box);
    box = static_cast<uint8_t>(box == 0 ? 8 : 0);
    write_file(out + "/heif_decode/" + s.name, file);
  }
  // The 300-pixel width spans more than one of JPEG XL's 256-pixel groups.
  const JxlSeed jxls[] = {
      {"lossless-rgb", 24, 16, 3, 8, true, 1, 1},    {"lossless-rgba16", 16, 12, 4, 16, true, 1, 1},
      {"lossy-rgb-300x20", 300, 20, 3, 8, false, 1, 1}, {"grey-orient6", 17, 9, 1, 8, true, 6, 1},
      {"greyalpha-lossy", 20, 20, 2, 8, false, 3, 1}, {"animated-rgba", 16, 16, 4, 8, true, 1, 3},
  };
  for (const JxlSeed& s : jxls) {
    std::vector<uint8_t> file = encode_jxl(s, px);
    if (file.empty()) continue;
    file.insert(file.begin(), 0);
    write_file(out + "/jxl_decode/" + s.name, file);
  }
}

}  // namespace heif_jxl_seeds

#endif
