// Byte-level helpers for the PNG tests: scratch files, chunk lists, and
// hand-made files (signature, chunks with their CRC, a stored zlib stream).
#ifndef BRIMSEL_TEST_PNG_BYTES_H
#define BRIMSEL_TEST_PNG_BYTES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace png_bytes {

typedef std::vector<unsigned char> Bytes;

// A scratch directory, removed with its files at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/brimsel-png-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != NULL ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool read_file(const std::string& path, Bytes* out) {
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == NULL) return false;
  out->clear();
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(fp);
  return true;
}

inline bool write_file(const std::string& path, const Bytes& bytes) {
  FILE* fp = fopen(path.c_str(), "wb");
  if (fp == NULL) return false;
  bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return fclose(fp) == 0 && ok;
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The names in a directory, sorted, each followed by a space ("" when it
// is empty or gone): a failed save must leave no new name behind.
inline std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

inline uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<unsigned char>(v >> s));
}

inline uint32_t get32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

inline const Bytes& signature() {
  static const Bytes sig = {137, 80, 78, 71, 13, 10, 26, 10};
  return sig;
}

inline void put_chunk(Bytes* b, const char* type, const Bytes& data) {
  put32(b, static_cast<uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  b->insert(b->end(), typed.begin(), typed.end());
  put32(b, crc32(typed.data(), typed.size()));
}

inline Bytes ihdr(uint32_t width, uint32_t height, int bit_depth, int color_type, int interlace) {
  Bytes d;
  put32(&d, width);
  put32(&d, height);
  d.push_back(static_cast<unsigned char>(bit_depth));
  d.push_back(static_cast<unsigned char>(color_type));
  d.push_back(0);
  d.push_back(0);
  d.push_back(static_cast<unsigned char>(interlace));
  return d;
}

// A valid zlib stream holding raw as stored (uncompressed) blocks.
inline Bytes zlib_stored(const Bytes& raw) {
  Bytes z = {0x78, 0x01};
  size_t at = 0;
  do {
    size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<unsigned char>(n & 0xFF));
    z.push_back(static_cast<unsigned char>(n >> 8));
    z.push_back(static_cast<unsigned char>(~n & 0xFF));
    z.push_back(static_cast<unsigned char>((~n >> 8) & 0xFF));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(&z, (b << 16) | a);
  return z;
}

struct Chunk {
  std::string type;
  size_t offset;  // of the length field
  uint32_t length;
};

// The chunks after the signature, in file order (stops at a cut-off chunk).
inline std::vector<Chunk> chunks(const Bytes& file) {
  std::vector<Chunk> out;
  size_t at = 8;
  while (at + 12 <= file.size()) {
    Chunk c;
    c.offset = at;
    c.length = get32(file, at);
    c.type.assign(file.begin() + at + 4, file.begin() + at + 8);
    if (at + 12 + c.length > file.size()) break;
    out.push_back(c);
    at += 12 + c.length;
  }
  return out;
}

}  // namespace png_bytes

#endif
