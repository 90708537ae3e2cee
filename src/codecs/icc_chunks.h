// ICC profile assembly from the APP2 segments of a JPEG file.
#ifndef BRIMSEL_ICC_CHUNKS_H
#define BRIMSEL_ICC_CHUNKS_H

#include <stddef.h>

// One APP2 segment's payload (after the marker and its length field).
struct IccPiece {
  const unsigned char* data;
  size_t size;
};

// Joins the ICC profile carried by the payloads that start with
// "ICC_PROFILE\0", a sequence number (1-based) and a piece count: in
// sequence order, whatever order the pieces come in. Payloads without that
// signature (other APP2 uses) are passed over. Returns false, with no
// profile, when there is no ICC piece, or when the pieces disagree on the
// count, a number is 0 or beyond the count, a number comes twice or one is
// missing, or the profile would be empty. On success *out is a block from
// core_malloc that the caller frees, *out_size its length. *no_memory tells
// a failed allocation from an absent or broken profile.
bool icc_assemble(const IccPiece* pieces, size_t count, unsigned char** out, size_t* out_size,
                  bool* no_memory);

#endif
