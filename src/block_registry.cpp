// Open-addressing hash set of live pixel blocks; grows by doubling, never throws.
#include "block_registry.h"

#include <stdint.h>
#include <stdlib.h>

#include "alloc.h"

namespace {

// Maps block addresses to tags by open addressing with linear probing, and never frees a block
// itself. Add, find and remove turn away null and the tombstone value, which mark slot states,
// then share one probe. Removal leaves a tombstone, and only an add can trigger the rebuild that
// clears them. The calls share unguarded globals, so callers must serialise them.
struct Slot {
  const void* block;  // null: empty; tombstone: removed
  const void* tag;
};

const void* const kTombstone = reinterpret_cast<const void*>(static_cast<uintptr_t>(1));

Slot* g_slots = NULL;
size_t g_capacity = 0;  // a power of two, or 0
size_t g_live = 0;
size_t g_used = 0;      // live + tombstones

size_t hash_pointer(const void* p) {
  uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

// Stops only at a match or an empty slot, so it relies on block_registry_add keeping some slots
// empty.
Slot* find_slot(const void* block) {
  if (g_capacity == 0) return NULL;
  size_t mask = g_capacity - 1;
  for (size_t i = hash_pointer(block) & mask;; i = (i + 1) & mask) {
    Slot* s = &g_slots[i];
    if (s->block == NULL) return NULL;
    if (s->block == block) return s;
  }
}

// Does not look for duplicates: the caller must know the block is absent.
void insert_fresh(Slot* slots, size_t capacity, const void* block, const void* tag) {
  size_t mask = capacity - 1;
  for (size_t i = hash_pointer(block) & mask;; i = (i + 1) & mask) {
    if (slots[i].block == NULL || slots[i].block == kTombstone) {
      slots[i].block = block;
      slots[i].tag = tag;
      return;
    }
  }
}

bool grow() {
  // Rehash into a table at most half full of live entries, dropping tombstones.
  size_t capacity = 64;
  while ((g_live + 1) * 2 > capacity) capacity *= 2;
  Slot* slots = static_cast<Slot*>(core_calloc(capacity, sizeof(Slot)));
  // The old table is still untouched here, so a failed growth loses no entry.
  if (slots == NULL) return false;
  for (size_t i = 0; i < g_capacity; ++i) {
    if (g_slots[i].block != NULL && g_slots[i].block != kTombstone)
      insert_fresh(slots, capacity, g_slots[i].block, g_slots[i].tag);
  }
  free(g_slots);
  g_slots = slots;
  g_capacity = capacity;
  g_used = g_live;
  return true;
}

}  // namespace

bool block_registry_add(void* block, const void* tag) {
  if (block == NULL || block == kTombstone) return false;
  Slot* existing = find_slot(block);
  if (existing != NULL) {
    // malloc handed the address out again: the old entry was released
    // without being forgotten.
    existing->tag = tag;
    return true;
  }
  // Keeps use to three quarters: with 64 slots the 48th entry fits (192 > 192 is false), the 49th
  // rebuilds.
  if (g_capacity == 0 || (g_used + 1) * 4 > g_capacity * 3) {
    if (!grow()) return false;
  }
  insert_fresh(g_slots, g_capacity, block, tag);
  ++g_live;
  ++g_used;
  return true;
}

const void* block_registry_find(const void* block) {
  if (block == NULL || block == kTombstone) return NULL;
  Slot* s = find_slot(block);
  return s != NULL ? s->tag : NULL;
}

bool block_registry_contains(const void* block, const void* tag) {
  // An absent block also yields null, so a null tag must not match.
  return tag != NULL && block_registry_find(block) == tag;
}

bool block_registry_remove(const void* block) {
  if (block == NULL || block == kTombstone) return false;
  Slot* s = find_slot(block);
  if (s == NULL) return false;
  // Null here would cut the probe chain and hide blocks placed beyond this slot.
  s->block = kTombstone;
  s->tag = NULL;
  --g_live;
  return true;
}

size_t block_registry_size() { return g_live; }
