// PNG encoding core: pixels, size, mode and text pairs in, a status out.
#ifndef BRIMSEL_PNG_WRITER_H
#define BRIMSEL_PNG_WRITER_H

#endif
