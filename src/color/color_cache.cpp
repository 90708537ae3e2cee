// The process-wide cache of prepared transforms: a list under one lock,
// most recently returned first. A kept transform is taken out of the list
// while it is used, so no two threads ever share one (Little CMS keeps a
// one-pixel cache in each), and put back when it is released.
#include "color/color_cache.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"

namespace {

// What a result was made from: the profile's bytes, or a PNG's gamma
// chunks written out as bytes; the input layout; and the class of pixel
// counts that picks the same tables (see transform_flags in
// color_manage.cpp: up to 10000 pixels, up to 2^20, more or unknown).
struct Key {
  unsigned char* bytes;  // core_malloc'd copy, owned by the entry
  size_t size;
  uint64_t hash;
  int kind;  // 0 ICC, 1 gamma
  ColorLayout in;
  int pixel_class;
};

struct Entry {
  Entry* next;
  Entry* prev;
  Key key;
  ColorPrepare result;    // COLOR_TRANSFORM_READY or COLOR_NOTHING_TO_DO
  ColorTransform* t;      // the transform of a READY entry, kept or handed out
  ColorLayout out_layout;
  size_t bytes;           // what the entry holds, for the budget
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Entry* g_first = NULL;  // most recently returned first
Entry* g_last = NULL;
size_t g_entries = 0;
size_t g_bytes = 0;
uint64_t g_hits = 0;
uint64_t g_misses = 0;
bool g_exit_registered = false;
bool g_closed = false;  // after exit began: nothing is kept any more

// The entries handed out, so that a release finds its key: a transform
// holds no room for one, and the caller sees only ColorTransform.
Entry* g_out_first = NULL;

int pixel_class(size_t pixels) {
  if (pixels == 0 || pixels > (size_t(1) << 20)) return 2;
  return pixels > 10000 ? 1 : 0;
}

uint64_t fnv1a(const unsigned char* p, size_t n) {
  uint64_t h = UINT64_C(1469598103934665603);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * UINT64_C(1099511628211);
  return h;
}

bool same_key(const Key& a, const Key& b) {
  return a.hash == b.hash && a.size == b.size && a.kind == b.kind && a.in == b.in &&
         a.pixel_class == b.pixel_class && memcmp(a.bytes, b.bytes, a.size) == 0;
}

void unlink_from(Entry** first, Entry** last, Entry* e) {
  if (e->prev != NULL) e->prev->next = e->next; else *first = e->next;
  if (e->next != NULL) {
    e->next->prev = e->prev;
  } else if (last != NULL) {
    *last = e->prev;
  }
  e->next = e->prev = NULL;
}

void push_front(Entry** first, Entry** last, Entry* e) {
  e->prev = NULL;
  e->next = *first;
  if (*first != NULL) (*first)->prev = e;
  *first = e;
  if (last != NULL && *last == NULL) *last = e;
}

void entry_free(Entry* e) {
  if (e == NULL) return;
  color_transform_free(e->t);
  free(e->key.bytes);
  free(e);
}

// Under the lock: unlinks the least recently returned entries past the
// bounds into a list that the caller frees after unlocking.
Entry* take_excess() {
  Entry* doomed = NULL;
  while (g_last != NULL && (g_entries > kColorCacheMaxEntries || g_bytes > kColorCacheMaxBytes)) {
    Entry* e = g_last;
    unlink_from(&g_first, &g_last, e);
    --g_entries;
    g_bytes -= e->bytes;
    e->next = doomed;
    doomed = e;
  }
  return doomed;
}

void free_list(Entry* e) {
  while (e != NULL) {
    Entry* next = e->next;
    entry_free(e);
    e = next;
  }
}

void clear_at_exit() {
  pthread_mutex_lock(&g_lock);
  g_closed = true;
  pthread_mutex_unlock(&g_lock);
  color_cache_clear();
}

// Under the lock: keeps the entry (first in the list), within the bounds.
Entry* keep(Entry* e) {
  if (g_closed) {
    e->next = NULL;
    return e;  // freed by the caller
  }
  if (!g_exit_registered) g_exit_registered = atexit(clear_at_exit) == 0;
  push_front(&g_first, &g_last, e);
  ++g_entries;
  g_bytes += e->bytes;
  return take_excess();
}

// The result kept for the key, or false (a miss). A kept transform is
// taken out of the list and into the handed-out list.
bool lookup(const Key& key, ColorPrepare* result, ColorTransform** out, ColorLayout* out_layout) {
  pthread_mutex_lock(&g_lock);
  for (Entry* e = g_first; e != NULL; e = e->next) {
    if (!same_key(e->key, key)) continue;
    ++g_hits;
    *result = e->result;
    *out_layout = e->out_layout;
    if (e->result == COLOR_TRANSFORM_READY) {
      unlink_from(&g_first, &g_last, e);
      --g_entries;
      g_bytes -= e->bytes;
      *out = e->t;  // the entry stays with it, handed out
      push_front(&g_out_first, NULL, e);
    }
    pthread_mutex_unlock(&g_lock);
    return true;
  }
  ++g_misses;
  pthread_mutex_unlock(&g_lock);
  return false;
}

// A new entry for the key (its bytes copied); null when memory runs out,
// and then the result is simply not kept.
Entry* new_entry(const Key& key, ColorPrepare result, ColorLayout out_layout) {
  Entry* e = static_cast<Entry*>(core_calloc(1, sizeof(Entry)));
  if (e == NULL) return NULL;
  e->key = key;
  e->key.bytes = static_cast<unsigned char*>(core_malloc(key.size ? key.size : 1));
  if (e->key.bytes == NULL) {
    free(e);
    return NULL;
  }
  memcpy(e->key.bytes, key.bytes, key.size);
  e->result = result;
  e->out_layout = out_layout;
  e->bytes = sizeof(Entry) + key.size;
  return e;
}

template <typename Prepare>
ColorPrepare through_cache(const Key& key, ColorTransform** out, ColorLayout* out_layout,
                           Prepare prepare) {
  ColorPrepare result = COLOR_NOTHING_TO_DO;
  if (lookup(key, &result, out, out_layout)) return result;
  result = prepare(out, out_layout);
  if (result == COLOR_NO_MEMORY) return result;
  Entry* e = new_entry(key, result, *out_layout);
  if (e == NULL) return result;  // not kept: release frees it
  pthread_mutex_lock(&g_lock);
  Entry* doomed = NULL;
  if (result == COLOR_TRANSFORM_READY) {
    e->t = *out;
    push_front(&g_out_first, NULL, e);  // kept when it comes back
  } else {
    doomed = keep(e);
  }
  pthread_mutex_unlock(&g_lock);
  free_list(doomed);
  return result;
}

}  // namespace

ColorPrepare color_cache_from_icc(const unsigned char* icc, size_t size, ColorLayout in,
                                  ColorTransform** out, ColorLayout* out_layout, size_t pixels) {
  *out = NULL;
  *out_layout = in;
  if (icc == NULL || size == 0) return color_transform_from_icc(icc, size, in, out, out_layout, pixels);
  Key key = {const_cast<unsigned char*>(icc), size, fnv1a(icc, size), 0, in, pixel_class(pixels)};
  return through_cache(key, out, out_layout, [&](ColorTransform** t, ColorLayout* layout) {
    return color_transform_from_icc(icc, size, in, t, layout, pixels);
  });
}

ColorPrepare color_cache_from_gamma(uint32_t png_gamma, const ColorChromaticities* chrm_or_null,
                                    ColorLayout in, ColorTransform** out, ColorLayout* out_layout,
                                    size_t pixels) {
  *out = NULL;
  *out_layout = in;
  unsigned char bytes[sizeof png_gamma + 1 + sizeof(ColorChromaticities)];
  memset(bytes, 0, sizeof bytes);
  memcpy(bytes, &png_gamma, sizeof png_gamma);
  bytes[sizeof png_gamma] = chrm_or_null != NULL;
  if (chrm_or_null != NULL) memcpy(bytes + sizeof png_gamma + 1, chrm_or_null, sizeof *chrm_or_null);
  Key key = {bytes, sizeof bytes, fnv1a(bytes, sizeof bytes), 1, in, pixel_class(pixels)};
  return through_cache(key, out, out_layout, [&](ColorTransform** t, ColorLayout* layout) {
    return color_transform_from_gamma(png_gamma, chrm_or_null, in, t, layout, pixels);
  });
}

void color_cache_release(ColorTransform* t) {
  if (t == NULL) return;
  pthread_mutex_lock(&g_lock);
  Entry* e = g_out_first;
  while (e != NULL && e->t != t) e = e->next;
  Entry* doomed = NULL;
  if (e != NULL) {
    unlink_from(&g_out_first, NULL, e);
    e->bytes = sizeof(Entry) + e->key.size + color_transform_bytes(t);
    doomed = keep(e);
  }
  pthread_mutex_unlock(&g_lock);
  if (e == NULL) {
    color_transform_free(t);  // made elsewhere, or its entry could not be had
    return;
  }
  free_list(doomed);
}

ColorCacheStats color_cache_stats() {
  pthread_mutex_lock(&g_lock);
  ColorCacheStats s = {g_entries, g_bytes, g_hits, g_misses};
  pthread_mutex_unlock(&g_lock);
  return s;
}

void color_cache_clear() {
  pthread_mutex_lock(&g_lock);
  Entry* all = g_first;
  g_first = g_last = NULL;
  g_entries = 0;
  g_bytes = 0;
  pthread_mutex_unlock(&g_lock);
  free_list(all);
}
