// The set of pixel blocks this module has handed out, each with its owner tag.
#ifndef BRIMSEL_BLOCK_REGISTRY_H
#define BRIMSEL_BLOCK_REGISTRY_H

#include <stddef.h>

// Not thread-safe by itself: the module touches it only with the interpreter
// lock held. A tag is an opaque pointer naming the one object that may hand
// the block back (the module uses the buffer object it made over the block).

// Records block with its tag; false when the registry cannot grow.
bool block_registry_add(void* block, const void* tag);
// True when block is live and was registered with exactly this tag.
bool block_registry_contains(const void* block, const void* tag);
// Forgets block; true when it was present.
bool block_registry_remove(const void* block);
// Number of live blocks (for tests).
size_t block_registry_size();

#endif
