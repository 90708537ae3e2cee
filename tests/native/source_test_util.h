// Reading a file through the format table's row source, three ways, and ImageMagick's decode of it to compare.
#ifndef BRIMSEL_SOURCE_TEST_UTIL_H
#define BRIMSEL_SOURCE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codecs/row_source.h"

namespace source_test {

// Helpers for checking a decoder. A test puts bytes on disk with write_file inside a TempDir,
// decode() pushes them through open, start, read, finish and close as a file, a pipe or memory,
// and magick_pixels() gives the pixels to hold the result against. Failures mostly come back as
// empty buffers, zero sizes or a status, so callers must check those before comparing.
typedef std::vector<unsigned char> Bytes;

// A file that cannot be opened gives the same empty result as an empty file.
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

// ASSERT_NE returns from this function only, so the calling test carries on after a failure here
// unless it checks for one.
inline void write_file(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
  }
  fclose(f);
}

inline bool have_magick() {
  // -1 means not asked yet; the shell runs once per process and later calls reuse the answer.
  static int found = -1;
  if (found < 0) found = system("convert -version >/dev/null 2>&1") == 0 ? 1 : 0;
  return found == 1;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/brimsel-source-XXXXXX";
    // mkdtemp rewrites the X's of pattern in place. An empty path_ marks failure, which keeps the
    // destructor from running rm.
    path_ = mkdtemp(pattern) != NULL ? pattern : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command quietly; true when it succeeded.
inline bool run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// ImageMagick's pixels of a file's first image: `map` is "RGB" or "RGBA",
// `options` go between the input and the output (e.g. "-coalesce").
inline Bytes magick_pixels(const std::string& path, const char* map, unsigned* w, unsigned* h,
                           const std::string& options = "") {
  Bytes out;
  std::string size_cmd = "convert '" + path + "[0]' " + options + " -format '%w %h' info:- 2>/dev/null";
  FILE* p = popen(size_cmd.c_str(), "r");
  if (p == NULL) return out;
  if (fscanf(p, "%u %u", w, h) != 2) *w = *h = 0;
  pclose(p);
  std::string lower = map;
  // Shifts capitals only, "RGBA" to "rgba", which then names the raw output format, so map must be
  // all capitals.
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  std::string cmd = "convert '" + path + "[0]' " + options + " -depth 8 " + lower + ":- 2>/dev/null";
  p = popen(cmd.c_str(), "r");
  if (p == NULL) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// Fully transparent pixels compare as 0, 0, 0, 0: their colour is nobody's.
inline void clear_transparent(Bytes* rgba) {
  for (size_t i = 0; i + 3 < rgba->size(); i += 4) {
    if ((*rgba)[i + 3] == 0) (*rgba)[i] = (*rgba)[i + 1] = (*rgba)[i + 2] = 0;
  }
}

enum How { FROM_FILE, FROM_PIPE, FROM_MEMORY };
inline const char* how_name(How how) {
  return how == FROM_FILE ? "file" : how == FROM_PIPE ? "pipe" : "memory";
}

struct Decoded {
  SourceStatus status = SOURCE_FAILED;  // of the first call that failed
  std::string reason;
  const char* format = "";
  uint32_t width = 0, height = 0;
  PixelKind kind = PIXELS_GREY;
  int channels = 0;
  Bytes pixels;
  Bytes icc;
};

// Opens `bytes` through the format table and reads every row, a few at a time.
inline Decoded decode(const Bytes& bytes, How how, const std::string& path = "") {
  Decoded d;
  // The format is picked from the head of `bytes` in all three modes, so for a file or pipe `path`
  // must hold those same bytes.
  const ImageFormat* format = image_format_of(bytes.data(), bytes.size() < kFormatHeadBytes ? bytes.size() : kFormatHeadBytes);
  if (format == NULL) {
    d.reason = "unknown format";
    return d;
  }
  d.format = format->name;
  SourceInput in;
  in.fp = NULL;
  in.data = NULL;
  in.size = 0;
  if (how == FROM_FILE) {
    in.fp = fopen(path.c_str(), "rb");
    in.size = bytes.size();
  } else if (how == FROM_PIPE) {
    // A pipe leaves size at 0 and data NULL: the source gets a stream of unstated length that
    // cannot seek.
    in.fp = popen(("cat '" + path + "'").c_str(), "r");
  } else {
    in.data = bytes.data();
    in.size = bytes.size();
    in.fp = fmemopen(const_cast<unsigned char*>(bytes.data()), bytes.size(), "rb");
  }
  if (in.fp == NULL) {
    d.reason = "cannot open";
    return d;
  }
  RowSource s;
  memset(&s, 0, sizeof s);
  SourceStatus status = format->open(&in, &s);
  if (status == SOURCE_OK) {
    if (s.header.icc != NULL) d.icc.assign(s.header.icc, s.header.icc + s.header.icc_size);
    d.kind = s.header.layout.kind;
    d.channels = pixel_layout_bytes(s.header.layout);
    status = s.ops->start(&s, 0, 0, &d.width, &d.height);
    if (status == SOURCE_OK) {
      size_t row = static_cast<size_t>(d.width) * d.channels;
      // Filled with 0xEE so that rows the source leaves unwritten don't pass for black.
      d.pixels.assign(row * d.height, 0xEE);
      std::vector<unsigned char*> rows(d.height);
      for (uint32_t y = 0; y < d.height; ++y) rows[y] = d.pixels.data() + y * row;
      for (uint32_t y = 0; y < d.height && status == SOURCE_OK;) {
        // Seven rows per call, the last call taking the rest: 16 rows are read as 7, 7 and 2.
        uint32_t n = d.height - y < 7 ? d.height - y : 7;
        status = s.ops->read(&s, rows.data() + y, n);
        y += n;
      }
      if (status == SOURCE_OK) status = s.ops->finish(&s);
    }
    // Close runs only after a successful open, whatever failed later, and before the stream under
    // it is closed.
    s.ops->close(&s);
  }
  d.status = status;
  d.reason = s.reason;
  if (how == FROM_PIPE) {
    // A popen stream must end with pclose, which also waits for cat to exit.
    pclose(in.fp);
  } else {
    fclose(in.fp);
  }
  return d;
}

}  // namespace source_test

#endif
