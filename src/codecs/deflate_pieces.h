// One zlib stream made with libdeflate from pieces of bounded size.
#ifndef BRIMSEL_DEFLATE_PIECES_H
#define BRIMSEL_DEFLATE_PIECES_H

#include <stddef.h>
#include <stdint.h>

// libdeflate compresses whole buffers only. The writer fills a piece buffer
// of at most a few MiB; each full piece is compressed as raw deflate, and
// pieces are joined into one stream by clearing the final-block bit of every
// piece but the last and padding it to a byte boundary with an empty stored
// block. A piece loses only the window of the one before it.
enum DeflatePiecesStatus {
  DEFLATE_PIECES_OK = 0,
  DEFLATE_PIECES_NO_MEMORY,  // a buffer or the compressor could not be had
  DEFLATE_PIECES_FAILED,     // libdeflate or the join refused a piece (never expected)
};

// Receives the stream in order, one part per piece (the zlib header in the
// first, the Adler-32 in the last). It may leave by a long jump: everything
// the stream holds stays reachable from the record, for the release.
typedef void (*DeflatePiecesSink)(void* context, const unsigned char* bytes, size_t size);

struct DeflatePieces {
  unsigned char* piece;  // uncompressed bytes of the piece being filled
  size_t piece_size;     // its capacity
  size_t used;           // bytes in it
  unsigned char* out;    // a compressed piece, with room for the header, a join and the trailer
  size_t out_size;
  struct libdeflate_compressor* compressor;  // the thread's, for the level; not owned
  uint32_t adler;
  int level;
  bool started;  // the zlib header has gone out
  DeflatePiecesSink sink;
  void* context;
};

// The default piece size: 6 MiB, so that a save holds about 12 MiB at most
// (the piece and its compressed copy); images of up to 2 million RGB pixels
// are one piece.
#define DEFLATE_PIECES_DEFAULT_SIZE (size_t(6) << 20)

// Sets up a stream of level 0 (stored) to 9 (smallest) that will receive
// total bytes in all; the piece buffer is the smaller of total and
// piece_size. On failure the record holds nothing (release is still fine).
DeflatePiecesStatus deflate_pieces_begin(DeflatePieces* s, int level, uint64_t total,
                                         size_t piece_size, DeflatePiecesSink sink,
                                         void* context);
// Room for the next bytes: *room (at least 1) bytes at *at. A full piece is
// compressed and handed to the sink first.
DeflatePiecesStatus deflate_pieces_room(DeflatePieces* s, unsigned char** at, size_t* room);
// Counts n bytes written at the room's start.
inline void deflate_pieces_commit(DeflatePieces* s, size_t n) { s->used += n; }
// Compresses the last piece and hands it, with the trailer, to the sink.
DeflatePiecesStatus deflate_pieces_finish(DeflatePieces* s);
// Frees what the stream holds (not the thread's compressor); safe after any
// failure or long jump, and twice.
void deflate_pieces_release(DeflatePieces* s);

// Where a complete raw deflate stream's final block begins (a bit index,
// counted from the lowest bit of the first byte) and how many high bits of
// its last byte it leaves unused. False when bytes[0, size) is not exactly
// one such stream (damaged, short, or with bytes after its final block).
struct DeflateFinalBlock {
  uint64_t header_bit;
  unsigned unused_bits;
};
bool deflate_find_final_block(const unsigned char* bytes, size_t size, DeflateFinalBlock* out);

#endif
