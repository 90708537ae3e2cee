// libpng's read callback: every chunk's claimed length is met by the input
// before libpng allocates for it.
#include "codecs/png_source.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <zlib.h>

#include "base/alloc.h"

namespace {

// The most bytes that deflate can produce from one byte of input: a
// length-258 match with a 1-bit length code and a 1-bit distance code.
const uint64_t kMaxInflateRatio = 1032;
// Room for stream and block headers; generous, since it only has to keep a
// real file from ever being refused.
const uint64_t kInflateSlack = 65536;
// The first size of the read-ahead buffer; it doubles as bytes arrive.
const size_t kFirstAhead = 65536;
// Lengths above this are not PNG lengths; libpng refuses them itself,
// without allocating.
const uint64_t kMaxChunkLength = 0x7fffffffu;

uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Makes sure that the next `need` bytes of the stream are in the read-ahead
// buffer, reading no further than that. A stream that ends first makes a
// libpng error.
void read_ahead(png_structp png, PngSource* src, uint64_t need) {
  size_t have = src->ahead_end - src->ahead_start;
  if (have >= need) return;
  if (src->ahead_start > 0) {
    memmove(src->ahead, src->ahead + src->ahead_start, have);
    src->ahead_start = 0;
    src->ahead_end = have;
  }
  while (src->ahead_end < need) {
    if (src->ahead_end == src->ahead_capacity) {
      uint64_t grown = src->ahead_capacity < kFirstAhead ? kFirstAhead : 2 * src->ahead_capacity;
      if (grown > need) grown = need;
      unsigned char* bigger = static_cast<unsigned char*>(core_malloc(static_cast<size_t>(grown)));
      if (bigger == NULL) {
        src->no_memory = true;
        png_error(png, "out of memory for a chunk read from a stream");
      }
      if (src->ahead_end > 0) memcpy(bigger, src->ahead, src->ahead_end);
      free(src->ahead);
      src->ahead = bigger;
      src->ahead_capacity = static_cast<size_t>(grown);
    }
    size_t got = fread(src->ahead + src->ahead_end, 1, src->ahead_capacity - src->ahead_end, src->fp);
    if (got == 0) png_error(png, "chunk claims more bytes than the stream holds");
    src->ahead_end += got;
  }
}

// The data of a text chunk, in pieces: from the read-ahead buffer, or
// from a regular file, read through a small buffer and then sought back,
// so that counting takes no memory of the file's size.
struct ChunkBytes {
  const unsigned char* memory;  // the whole data, or null: read from fp
  FILE* fp;
  uint64_t left;
  unsigned char buffer[16384];
};

// The next piece of at most the buffer's size; false at the end (or on a
// read error, when the count ends there: libpng then reports the file).
bool next_piece(ChunkBytes* c, const unsigned char** p, size_t* n) {
  if (c->left == 0) return false;
  size_t want = c->left < sizeof c->buffer ? static_cast<size_t>(c->left) : sizeof c->buffer;
  if (c->memory != NULL) {
    *p = c->memory;
    c->memory += want;
  } else {
    want = fread(c->buffer, 1, want, c->fp);
    if (want == 0) return false;
    *p = c->buffer;
  }
  c->left -= want;
  *n = want;
  return true;
}

// The bytes of a text chunk's text, inflated when it is compressed; counting
// stops a little past `most`. A chunk libpng would refuse (no keyword end,
// fields cut short) counts its stored bytes.
uint64_t text_size(const unsigned char* type, ChunkBytes* c, uint64_t most) {
  const uint64_t length = c->left;
  const unsigned char* p = NULL;
  size_t n = 0;
  if (!next_piece(c, &p, &n)) return 0;
  // The fields before the text: the keyword, then for zTXt the method, for
  // iTXt the compression flag and method, the language tag and the
  // translated keyword. They are looked for in the first piece.
  const int nul_fields = memcmp(type, "iTXt", 4) == 0 ? 3 : 1;
  size_t at = 0;
  bool compressed = false;
  for (int field = 0; field < nul_fields; ++field) {
    const unsigned char* z = at < n ? static_cast<const unsigned char*>(memchr(p + at, 0, n - at)) : NULL;
    if (z == NULL) return length;
    at = static_cast<size_t>(z - p) + 1;
    if (field == 0 && nul_fields == 3) {
      if (at + 2 > n) return length;
      compressed = p[at] != 0;
      at += 2;
    }
  }
  if (memcmp(type, "zTXt", 4) == 0) {
    compressed = true;
    at += 1;  // the method
    if (at > n) return length;
  }
  if (!compressed) return length - at;
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return length;
  unsigned char out[16384];
  uint64_t total = 0;
  z.next_in = const_cast<unsigned char*>(p + at);
  z.avail_in = static_cast<uInt>(n - at);
  for (;;) {
    if (z.avail_in == 0) {
      if (!next_piece(c, &p, &n)) break;
      z.next_in = const_cast<unsigned char*>(p);
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    int r = inflate(&z, Z_NO_FLUSH);
    total += sizeof out - z.avail_out;
    if ((r != Z_OK && r != Z_BUF_ERROR) || total > most) break;
    if (r == Z_BUF_ERROR && z.avail_in != 0) break;
  }
  inflateEnd(&z);
  return total;
}

bool is_text_chunk(const unsigned char* type) {
  return memcmp(type, "tEXt", 4) == 0 || memcmp(type, "zTXt", 4) == 0 ||
         memcmp(type, "iTXt", 4) == 0;
}

// The budget's count of a text chunk whose header has just passed, before
// libpng reads its data.
void count_text(png_structp png, PngSource* src, uint64_t length) {
  if (++src->text_chunks > kPngMaxTextChunks) png_error(png, "too many text chunks");
  const uint64_t left = kPngMaxTextBytes - src->text_bytes;
  // A text is at least its compressed bytes less a little (deflate's worst
  // case grows data by a few bytes a block).
  if (length > left + left / 8 + 1024) png_error(png, "text beyond the budget");
  ChunkBytes c;
  c.fp = src->fp;
  c.left = length;
  c.memory = NULL;
  off_t here = -1;
  if (src->ahead_end - src->ahead_start >= length) {
    c.memory = src->ahead + src->ahead_start;  // a stream's chunk, read ahead whole
  } else if (!src->sized || src->pos != src->next_header + 8 || (here = ftello(src->fp)) < 0) {
    // Not where the data starts (libpng reads headers alone, so this does
    // not happen): counted by its stored length.
    src->text_bytes += length < left ? length : left;
    return;
  }
  uint64_t size = text_size(src->header + 4, &c, left);
  if (here >= 0 && fseeko(src->fp, here, SEEK_SET) != 0) png_error(png, "Read Error");
  // libpng inflates into a buffer of its own that it keeps for the next
  // text, so what it holds is the texts and that buffer, as large as the
  // largest text: both count.
  const uint64_t largest = size > src->largest_text ? size : src->largest_text;
  if (size > left || src->text_bytes + size + largest > kPngMaxTextBytes) {
    png_error(png, "text beyond the budget");
  }
  src->text_bytes += size;
  src->largest_text = largest;
}

// Called once a chunk header has passed in full: the chunk must be able to
// end (data and CRC) inside what the input holds.
void check_claim(png_structp png, PngSource* src) {
  uint64_t length = be32(src->header);
  if (length > kMaxChunkLength) {
    src->next_header = UINT64_MAX;  // libpng's error comes next
    return;
  }
  uint64_t chunk_end = src->next_header + 8 + length + 4;
  // IDAT is read in small pieces whatever it claims: a cut one is image
  // data that ends early, read up to where it ends.
  bool idat = memcmp(src->header + 4, "IDAT", 4) == 0;
  if (src->sized) {
    if (!idat && chunk_end > src->size) png_error(png, "chunk claims more bytes than the file holds");
  } else if (!idat && chunk_end > src->pos) {
    read_ahead(png, src, chunk_end - src->pos);
  }
  if (src->budget_text && is_text_chunk(src->header + 4)) count_text(png, src, length);
  src->next_header = memcmp(src->header + 4, "IEND", 4) == 0 ? UINT64_MAX : chunk_end;
}

// Notes the header bytes among the n bytes just handed on from offset
// start, checking each header once it is whole.
void watch_headers(png_structp png, PngSource* src, const unsigned char* data, uint64_t start,
                   size_t n) {
  uint64_t end = start + n;
  while (src->next_header != UINT64_MAX && src->next_header < end) {
    uint64_t from = src->next_header > start ? src->next_header : start;
    uint64_t to = src->next_header + 8 < end ? src->next_header + 8 : end;
    memcpy(src->header + (from - src->next_header), data + (from - start),
           static_cast<size_t>(to - from));
    if (to < src->next_header + 8) return;  // the rest comes with the next read
    check_claim(png, src);
  }
}

void PNGCBAPI read_guarded(png_structp png, png_bytep data, size_t n) {
  PngSource* src = static_cast<PngSource*>(png_get_io_ptr(png));
  size_t got = 0;
  size_t have = src->ahead_end - src->ahead_start;
  if (have > 0) {
    got = have < n ? have : n;
    memcpy(data, src->ahead + src->ahead_start, got);
    src->ahead_start += got;
    if (src->ahead_start == src->ahead_end) src->ahead_start = src->ahead_end = 0;
  }
  if (got < n) got += fread(data + got, 1, n - got, src->fp);
  if (got < n) png_error(png, "Read Error");
  uint64_t start = src->pos;
  src->pos += n;
  watch_headers(png, src, data, start, n);
}

}  // namespace

void png_source_attach(png_structp png, PngSource* src, FILE* fp, size_t consumed) {
  memset(src, 0, sizeof *src);
  src->fp = fp;
  src->pos = consumed;
  src->next_header = 8;  // after the signature
  // The size is learnt one way only: fstat on the descriptor and ftell,
  // which does not move the stream. The PNG begins `consumed` bytes before
  // the stream's position, which need not be the start of the file.
  int fd = fileno(fp);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    long here = ftell(fp);
    if (here >= 0 && static_cast<uint64_t>(here) >= consumed &&
        static_cast<uint64_t>(here) <= static_cast<uint64_t>(st.st_size)) {
      src->sized = true;
      src->size = static_cast<uint64_t>(st.st_size) - (static_cast<uint64_t>(here) - consumed);
    }
  }
  png_set_read_fn(png, src, read_guarded);
}

void png_source_budget_text(PngSource* src) { src->budget_text = true; }

void png_source_release(PngSource* src) {
  free(src->ahead);
  src->ahead = NULL;
  src->ahead_start = src->ahead_end = src->ahead_capacity = 0;
}

bool png_source_data_fits(const PngSource* src, png_uint_32 width, png_uint_32 height,
                          int pixel_bits) {
  if (!src->sized || src->pos > src->size) return true;
  uint64_t left = src->size - src->pos;
  // A lower bound on the inflated size: the packed pixels alone, without the
  // filter bytes, for interlaced and plain images alike.
  uint64_t pixels = static_cast<uint64_t>(width) * height;  // < 2^62
  uint64_t bits = 0;
  if (__builtin_mul_overflow(pixels, static_cast<uint64_t>(pixel_bits), &bits)) return false;
  uint64_t most = 0;
  if (__builtin_mul_overflow(left, kMaxInflateRatio, &most)) return true;
  return bits / 8 <= most + kInflateSlack;
}
