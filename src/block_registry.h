// The pixel blocks this module has handed to image dicts and not yet released, each with its owner tag.
#ifndef BRIMSEL_BLOCK_REGISTRY_H
#define BRIMSEL_BLOCK_REGISTRY_H

#include <stddef.h>

// Not thread-safe by itself: the module touches it only with the interpreter
// lock held. A tag is an opaque pointer naming the one object that owns the
// block (the module uses the block's owner object).
//
// An entry is tracked from the hand-out until it is revoked (free_image took
// the block out of the module's hands), and stays present, revoked, until
// the memory is released. Growth goes through the core allocator, so tests
// can make it fail.

// Records a tracked block with its tag; false when the registry cannot grow.
bool block_registry_add(void* block, const void* tag);
// The tag of a tracked block; null when the block is absent or revoked.
const void* block_registry_find(const void* block);
// True when block is tracked and was registered with exactly this tag.
bool block_registry_contains(const void* block, const void* tag);
// Tracked -> revoked; true when the block was tracked. Never allocates.
bool block_registry_revoke(const void* block);
// Revoked -> tracked again, undoing a revoke whose caller failed. Never allocates.
bool block_registry_unrevoke(const void* block);
// Forgets block (its memory is about to be released); true when it was present.
bool block_registry_remove(const void* block);
// Number of blocks handed out and not yet released, revoked ones included.
size_t block_registry_size();

#endif
