// HEIF, HEIC and AVIF as a row source over libheif: the primary image (or an embedded thumbnail) decoded whole, rows handed out of it.
#ifndef BRIMSEL_HEIF_SOURCE_H
#define BRIMSEL_HEIF_SOURCE_H

#include <stddef.h>

#include "codecs/row_source.h"

// The formats' entries in the table: "avif" for a file whose major brand
// is avif or avis (or that names AV1 brands and no HEVC one), before
// "heif" for any other; both are read by the same source.
extern const ImageFormat kFormatAvif;
extern const ImageFormat kFormatHeif;

// An ISO base media file whose ftyp box names a HEIF or AVIF brand (heic,
// heix, hevc, heim, heis, mif1, msf1, avif, avis) as its major brand or
// among the compatible brands within the first bytes given.
bool heif_matches(const unsigned char* head, size_t n);
bool avif_matches(const unsigned char* head, size_t n);

// Opens the file's primary image (grids composed, irot, imir and clap
// applied by libheif, so header.orientation is 1): 8-bit RGB, or RGBA with
// the alpha image's values, associated when the file says so. 10- and
// 12-bit samples become round(v * 255 / max). Colour: the ICC profile
// (colr prof or rICC) in header.icc, else an nclx box as header's cicp
// codes. start() decodes the embedded thumbnail instead of the primary
// when one covers the asked size with the primary's aspect ratio within
// 1 % and its alpha and colour description; 0 x 0 decodes the primary.
// Frames past held_frame_check's bound (the primary, its ispe before clap,
// or the thumbnail) fail with SOURCE_TOO_LARGE before decoding.
SourceStatus heif_source_open(const SourceInput* in, RowSource* out);

#endif
