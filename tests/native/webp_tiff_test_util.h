// Helpers of the WebP and TIFF source tests: a scratch folder, running the formats' own tools, PAM files, and reading a source whole.
#ifndef BRIMSEL_WEBP_TIFF_TEST_UTIL_H
#define BRIMSEL_WEBP_TIFF_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/alloc.h"
#include "codecs/row_source.h"

namespace wt_test {

typedef std::vector<unsigned char> Bytes;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/brimsel-source-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != NULL ? made : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command quietly; true when it exits 0.
inline bool run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool have_tool(const char* name) {
  return run(std::string("command -v ") + name);
}

inline Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

inline bool write_file(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

struct Picture {
  unsigned w = 0, h = 0, channels = 0, bytes_per_sample = 1;
  Bytes px;
};

// A PAM file (P7) with its width, height, depth and 8- or 16-bit samples.
inline bool write_pam(const std::string& path, const Picture& p) {
  const char* tuple = p.channels == 1 ? "GRAYSCALE" : p.channels == 2 ? "GRAYSCALE_ALPHA"
                      : p.channels == 3 ? "RGB" : "RGB_ALPHA";
  char head[256];
  snprintf(head, sizeof head, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", p.w, p.h,
           p.channels, p.bytes_per_sample == 2 ? 65535u : 255u, tuple);
  Bytes out(head, head + strlen(head));
  out.insert(out.end(), p.px.begin(), p.px.end());
  return write_file(path, out);
}

// Reads a PAM (P7) or binary PNM (P5, P6) file, as dwebp and ImageMagick write them.
inline bool read_pnm(const std::string& path, Picture* p) {
  Bytes f = read_file(path);
  if (f.size() < 3 || f[0] != 'P') return false;
  size_t pos = 2;
  unsigned maxval = 255;
  auto token = [&](std::string* t) {
    t->clear();
    while (pos < f.size()) {
      if (f[pos] == '#') {
        while (pos < f.size() && f[pos] != '\n') ++pos;
      } else if (isspace(f[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    while (pos < f.size() && !isspace(f[pos])) t->push_back(static_cast<char>(f[pos++]));
    return !t->empty();
  };
  std::string t;
  if (f[1] == '7') {
    while (token(&t) && t != "ENDHDR") {
      std::string v;
      token(&v);
      if (t == "WIDTH") p->w = atoi(v.c_str());
      if (t == "HEIGHT") p->h = atoi(v.c_str());
      if (t == "DEPTH") p->channels = atoi(v.c_str());
      if (t == "MAXVAL") maxval = atoi(v.c_str());
      if (t == "TUPLTYPE") continue;
    }
  } else if (f[1] == '5' || f[1] == '6') {
    p->channels = f[1] == '5' ? 1 : 3;
    if (!token(&t)) return false;
    p->w = atoi(t.c_str());
    if (!token(&t)) return false;
    p->h = atoi(t.c_str());
    if (!token(&t)) return false;
    maxval = atoi(t.c_str());
  } else {
    return false;
  }
  ++pos;  // the one whitespace byte before the samples
  p->bytes_per_sample = maxval > 255 ? 2 : 1;
  size_t n = static_cast<size_t>(p->w) * p->h * p->channels * p->bytes_per_sample;
  if (pos + n > f.size()) return false;
  p->px.assign(f.begin() + pos, f.begin() + pos + n);
  return true;
}

// A source opened on bytes in memory (as the buffer forms give them) or on
// a FILE* (a regular file, or a pipe-like stream without data).
struct Opened {
  RowSource src;
  SourceStatus status;
  FILE* fp = NULL;
  bool open = false;
  ~Opened() {
    if (open && src.ops != NULL) src.ops->close(&src);
    if (fp != NULL) fclose(fp);
  }
};

inline SourceStatus open_memory(const ImageFormat* format, const Bytes& data, Opened* o) {
  SourceInput in = {NULL, data.data(), data.size()};
  o->status = format->open(&in, &o->src);
  o->open = o->status == SOURCE_OK;
  return o->status;
}

// Through fmemopen: a stream with no data pointer and no descriptor.
inline SourceStatus open_stream(const ImageFormat* format, const Bytes& data, Opened* o) {
  o->fp = fmemopen(const_cast<unsigned char*>(data.data()), data.size(), "rb");
  SourceInput in = {o->fp, NULL, 0};
  o->status = format->open(&in, &o->src);
  o->open = o->status == SOURCE_OK;
  return o->status;
}

inline SourceStatus open_path(const ImageFormat* format, const std::string& path, Opened* o) {
  o->fp = fopen(path.c_str(), "rb");
  if (o->fp == NULL) return SOURCE_FAILED;
  fseek(o->fp, 0, SEEK_END);
  long size = ftell(o->fp);
  rewind(o->fp);
  SourceInput in = {o->fp, NULL, static_cast<size_t>(size)};
  o->status = format->open(&in, &o->src);
  o->open = o->status == SOURCE_OK;
  return o->status;
}

// start, then every row in batches of `batch`, then finish.
inline SourceStatus read_all(RowSource* s, uint32_t want_w, uint32_t want_h, Picture* out,
                             uint32_t batch = 7) {
  uint32_t w = 0, h = 0;
  SourceStatus st = s->ops->start(s, want_w, want_h, &w, &h);
  if (st != SOURCE_OK) return st;
  size_t row = static_cast<size_t>(w) * pixel_layout_bytes(s->header.layout);
  out->w = w;
  out->h = h;
  out->channels = pixel_kind_channels(s->header.layout.kind);
  out->bytes_per_sample = s->header.layout.bits == 16 ? 2 : 1;
  out->px.assign(row * h, 0);
  for (uint32_t y = 0; y < h; y += batch) {
    uint32_t n = h - y < batch ? h - y : batch;
    std::vector<unsigned char*> rows(n);
    for (uint32_t i = 0; i < n; ++i) rows[i] = &out->px[(y + i) * row];
    st = s->ops->read(s, rows.data(), n);
    if (st != SOURCE_OK) return st;
  }
  return s->ops->finish(s);
}

inline const ImageFormat* format_of(const Bytes& data) {
  return image_format_of(data.data(), data.size() < kFormatHeadBytes ? data.size() : kFormatHeadBytes);
}

// Opens and reads with the n-th core allocation failing, for n = 0, 1, ...
// until one run succeeds: every run fails cleanly (no memory) or succeeds
// with the expected pixels. Returns the number of failing runs.
inline int fail_each_allocation(const Bytes& data, const Picture& expected, uint32_t want_w = 0,
                                uint32_t want_h = 0) {
  const ImageFormat* format = format_of(data);
  for (long n = 0; n < 1000; ++n) {
    SCOPED_TRACE(n);
    Opened o;
    Picture got;
    core_alloc_fail_after(n);
    SourceStatus st = open_memory(format, data, &o);
    if (st == SOURCE_OK) st = read_all(&o.src, want_w, want_h, &got);
    core_alloc_fail_after(-1);
    if (st == SOURCE_OK) {
      EXPECT_EQ(expected.px, got.px);
      return static_cast<int>(n);
    }
    EXPECT_EQ(SOURCE_NO_MEMORY, st) << o.src.reason;
  }
  ADD_FAILURE() << "never succeeded";
  return -1;
}

}  // namespace wt_test

#endif
