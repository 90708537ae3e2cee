// PNG decoding core: path in, pixels, output description, text pairs and a status out.
#ifndef BRIMSEL_PNG_LOADER_H
#define BRIMSEL_PNG_LOADER_H

#endif
