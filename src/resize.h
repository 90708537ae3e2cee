// Two-pass resize on plain pointers: the raster core behind resize_image.
#ifndef BRIMSEL_RESIZE_H
#define BRIMSEL_RESIZE_H

#endif
