// The pixel blocks this module has handed to image dicts and not yet released, each with its owner tag.
#ifndef BRIMSEL_BLOCK_REGISTRY_H
#define BRIMSEL_BLOCK_REGISTRY_H

#include <stddef.h>

// Not thread-safe by itself: the module touches it only with the interpreter
// lock held. A tag is an opaque pointer naming the one object that owns the
// block (the module uses the block's owner object).
//
// An entry stays from the hand-out until the memory is released, also after
// free_image (whether the module still takes a block is its owner's state).
// Growth goes through the core allocator, so tests can make it fail.

// Records a tracked block with its tag; false when the registry cannot grow.
bool block_registry_add(void* block, const void* tag);
// The tag of a tracked block; null when the block is absent.
const void* block_registry_find(const void* block);
// True when block is tracked and was registered with exactly this tag.
bool block_registry_contains(const void* block, const void* tag);
// Forgets block (its memory is about to be released); true when it was present.
bool block_registry_remove(const void* block);
// Number of blocks handed out and not yet released, freed dicts' included.
size_t block_registry_size();

#endif
