// ICC APP2 assembly: a profile split over segments, checked before it is joined.
#include "codecs/icc_chunks.h"

#include <string.h>

#include "base/alloc.h"

namespace {

const unsigned char kSignature[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
const size_t kHeader = 14;  // signature, sequence number, count

bool is_icc_piece(const IccPiece& p) {
  return p.data != NULL && p.size >= kHeader && memcmp(p.data, kSignature, sizeof kSignature) == 0;
}

}  // namespace

bool icc_assemble(const IccPiece* pieces, size_t count, unsigned char** out, size_t* out_size,
                  bool* no_memory) {
  *out = NULL;
  *out_size = 0;
  *no_memory = false;
  // Each number 1..n names exactly one piece: where it sits among the
  // payloads, or none yet. 255 numbers at most, so the table is fixed.
  size_t where[256];
  int n = 0;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!is_icc_piece(pieces[i])) continue;
    int seq = pieces[i].data[12];
    int of = pieces[i].data[13];
    if (n == 0) {
      if (of == 0) return false;
      n = of;
      for (int k = 1; k <= n; ++k) where[k] = count;
    }
    if (of != n || seq < 1 || seq > n || where[seq] != count) return false;
    where[seq] = i;
    if (__builtin_add_overflow(total, pieces[i].size - kHeader, &total)) return false;
  }
  if (n == 0 || total == 0) return false;
  for (int k = 1; k <= n; ++k) {
    if (where[k] == count) return false;
  }
  unsigned char* block = static_cast<unsigned char*>(core_malloc(total));
  if (block == NULL) {
    *no_memory = true;
    return false;
  }
  size_t at = 0;
  for (int k = 1; k <= n; ++k) {
    const IccPiece& p = pieces[where[k]];
    memcpy(block + at, p.data + kHeader, p.size - kHeader);
    at += p.size - kHeader;
  }
  *out = block;
  *out_size = total;
  return true;
}
