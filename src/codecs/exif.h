// EXIF reading core: the Orientation tag of a JPEG APP1 or PNG eXIf payload.
#ifndef BRIMSEL_EXIF_H
#define BRIMSEL_EXIF_H

#include <stddef.h>

// The EXIF Orientation (1..8) of IFD0 in a TIFF-structured EXIF payload,
// little-endian ("II") or big-endian ("MM"). With has_exif_prefix the payload
// must start with "Exif\0\0", as a JPEG APP1 segment's does; without it the
// TIFF header comes first, as in a PNG eXIf chunk. Anything missing, broken,
// truncated, of another type than one SHORT, or outside 1..8 gives 1. Reads
// only inside [data, data + size).
int exif_orientation(const unsigned char* data, size_t size, bool has_exif_prefix);

#endif
