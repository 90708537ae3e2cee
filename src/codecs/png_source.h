// The bytes libpng decodes, read through a guard that holds the cost of any
// stream to what it really contains.
#ifndef BRIMSEL_PNG_SOURCE_H
#define BRIMSEL_PNG_SOURCE_H

#include <png.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// A chunk's header names its length, and libpng allocates that many bytes
// (and fills them as they arrive) for any chunk it keeps: a 99-byte file
// that claims a 1.9 GB iTXt would cost 1.9 GB before it fails. The source
// watches every chunk header as it passes to libpng and, before libpng sees
// it, makes sure the claim can be met:
// - from a regular file, whose size is known, a chunk other than IDAT
//   must end inside the file;
// - from any other stream (a pipe, a FIFO, a memory stream), every chunk
//   other than IDAT is read ahead whole into the source's own buffer, so a
//   claim is believed only once its bytes have arrived. The buffer grows
//   with what arrives, never with what is claimed, so memory follows the
//   input. IDAT is left alone: libpng reads it in small pieces whatever its
//   length.
// A claim that fails is a libpng error (png_error), before any allocation.
//
// The record lives in the decoding call's frame (or in a row reader on the
// heap); its address is given to libpng before setjmp is armed and never
// changes, and the guard changes the record only through that address, so
// the record is sound after a long jump. Every decoding function attaches
// it the same way: png_source_attach, then png_set_sig_bytes.
struct PngSource {
  FILE* fp;
  bool sized;            // a regular file: size is known
  uint64_t size;         // bytes from the PNG's first byte to the end of the file
  uint64_t pos;          // bytes of the PNG handed on so far (the signature included)
  uint64_t next_header;  // offset of the next chunk header; UINT64_MAX once none is watched
  unsigned char header[8];
  unsigned char* ahead;  // read ahead from a stream and not yet handed on
  size_t ahead_start;
  size_t ahead_end;
  size_t ahead_capacity;
  bool no_memory;  // the read-ahead buffer could not grow
  // The text budget (png_source_budget_text): text chunks met so far and
  // the bytes of their texts once inflated.
  bool budget_text;
  uint32_t text_chunks;
  uint64_t text_bytes;
  uint64_t largest_text;
};

// Text chunks are part of load_png's result, so every text of a real file
// is kept; but libpng inflates each zTXt and iTXt up to 8 MB and keeps up
// to 1000 of them, so a file of a few hundred kilobytes could cost
// gigabytes. With the budget on, the source counts the text chunks as their
// headers pass and inflates each compressed one itself (into a small
// buffer, keeping nothing) before libpng reads it: past kPngMaxTextChunks
// chunks, or past kPngMaxTextBytes bytes of text in all (counting libpng's
// working buffer, as large as the largest text, once more), the file fails
// as a damaged one does (png_error), before libpng inflates that chunk.
const uint32_t kPngMaxTextChunks = 1000;
const uint64_t kPngMaxTextBytes = uint64_t(64) << 20;

// Turns the text budget on; call after png_source_attach.
void png_source_budget_text(PngSource* src);

// Makes libpng read fp through src. The caller has already read the first
// `consumed` bytes of the PNG signature from fp (and tells libpng with
// png_set_sig_bytes). Makes no libpng error; release with png_source_release.
void png_source_attach(png_structp png, PngSource* src, FILE* fp, size_t consumed);

// Frees what the source holds; the stream stays open.
void png_source_release(PngSource* src);

// False when the image's packed pixels cannot be inflated out of what is
// left of a regular file, even at deflate's highest ratio: libpng would
// fail on such a file ("Not enough image data"), but only after the whole
// pixel block had been allocated. A stream whose size is not known passes;
// the block allocation then decides.
bool png_source_data_fits(const PngSource* src, png_uint_32 width, png_uint_32 height,
                          int pixel_bits);

#endif
