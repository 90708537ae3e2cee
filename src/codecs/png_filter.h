// PNG row filters for the writer: the five filter types and the per-row choice.
#ifndef BRIMSEL_PNG_FILTER_H
#define BRIMSEL_PNG_FILTER_H

#include <stddef.h>
#include <stdint.h>

enum RowFilter {  // the PNG filter type bytes
  ROW_FILTER_NONE = 0,
  ROW_FILTER_SUB = 1,
  ROW_FILTER_UP = 2,
  ROW_FILTER_AVERAGE = 3,
  ROW_FILTER_PAETH = 4,
};

// The filter whose output has the smallest sum of absolute values, each
// byte read as a signed difference (libpng's heuristic); ties go to the lower
// type. prev is the row above, or null for the first row (read as zeros).
// bpp is the bytes per pixel (1 to 4).
RowFilter png_choose_filter(const unsigned char* row, const unsigned char* prev, size_t len,
                                int bpp);

// Writes bytes [begin, end) of the row filtered with type into out (end -
// begin bytes), so a row can be filtered in several spans.
void png_filter_span(RowFilter type, const unsigned char* row, const unsigned char* prev,
                     size_t begin, size_t end, int bpp, unsigned char* out);

#endif
