// The printing calls of a chatty shared library, routed through filters that a thread can close for itself.
#include "codecs/quiet_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Silences a loaded library by overwriting its pointers to the C printing functions with filters
// defined here. Installing walks the loaded objects, takes the first whose file name starts with
// the prefix, and patches the matching slots of its relocation tables. From then on the library's
// prints land in the filters, which consult two counters raised by the scope objects: one per
// thread, one for the process. Scopes affect only patched libraries, and install must run after
// the library is loaded.
thread_local int t_quiet = 0;
// Scopes alive on any thread: a library's own worker threads (libjxl's
// runner) print on behalf of a quiet call too, so while one is alive the
// library is quiet everywhere.
int g_quiet_scopes = 0;

bool quiet() { return t_quiet > 0 || __atomic_load_n(&g_quiet_scopes, __ATOMIC_RELAXED) > 0; }

// The filters, one per printing function the library imports. Each prints
// as the original would (the fortified variants' flag only asks for
// checks), unless the calling thread is quiet.
int quiet_vfprintf_chk(FILE* fp, int, const char* format, va_list ap) {
  // Zero is a valid count of characters printed, so the library does not take the dropped line for
  // an output error.
  if (quiet()) return 0;
  return vfprintf(fp, format, ap);
}

int quiet_fprintf_chk(FILE* fp, int, const char* format, ...) {
  if (quiet()) return 0;
  va_list ap;
  va_start(ap, format);
  // Variable arguments cannot be passed on as "...", so the call goes through the va_list form.
  int n = vfprintf(fp, format, ap);
  va_end(ap);
  return n;
}

int quiet_printf_chk(int, const char* format, ...) {
  if (quiet()) return 0;
  va_list ap;
  va_start(ap, format);
  int n = vprintf(format, ap);
  va_end(ap);
  return n;
}

int quiet_vfprintf(FILE* fp, const char* format, va_list ap) {
  if (quiet()) return 0;
  return vfprintf(fp, format, ap);
}

int quiet_fprintf(FILE* fp, const char* format, ...) {
  if (quiet()) return 0;
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(fp, format, ap);
  va_end(ap);
  return n;
}

int quiet_fputs(const char* s, FILE* fp) {
  // fputs signals failure with EOF, so 0 reads as success.
  if (quiet()) return 0;
  return fputs(s, fp);
}

size_t quiet_fwrite(const void* p, size_t size, size_t n, FILE* fp) {
  // Claims all n items were written, so a caller checking for a short write sees none.
  if (quiet()) return n;
  return fwrite(p, size, n, fp);
}

struct Filter {
  const char* name;
  void* replacement;
};

// Names are compared whole with the library's symbol names. Each replacement must keep the
// parameters and return type of the function it stands for, since the library calls it directly
// through the slot.
const Filter kFilters[] = {
    {"__vfprintf_chk", reinterpret_cast<void*>(quiet_vfprintf_chk)},
    {"__fprintf_chk", reinterpret_cast<void*>(quiet_fprintf_chk)},
    {"__printf_chk", reinterpret_cast<void*>(quiet_printf_chk)},
    {"vfprintf", reinterpret_cast<void*>(quiet_vfprintf)},
    {"fprintf", reinterpret_cast<void*>(quiet_fprintf)},
    {"fputs", reinterpret_cast<void*>(quiet_fputs)},
    {"fwrite", reinterpret_cast<void*>(quiet_fwrite)},
};

void* filter_for(const char* name) {
  for (const Filter& f : kFilters) {
    if (strcmp(f.name, name) == 0) return f.replacement;
  }
  return NULL;
}

struct Search {
  const char* prefix;
  int patched;
  bool failed;
};

// A dynamic-section address: glibc relocates most of them in place, some
// loaders leave them as offsets.
uintptr_t dyn_address(ElfW(Addr) base, ElfW(Addr) value) {
  // With base 0x7f0000000000, a value of 0x3d8 is an offset and gets the base added, while
  // 0x7f00000003d8 is already an address and is returned unchanged.
  return value < base ? base + value : value;
}

void patch_table(ElfW(Addr) base, const ElfW(Rela)* rel, size_t bytes, const ElfW(Sym)* symbols,
                 const char* strings, const ElfW(Phdr)* relro, Search* search) {
  long page = sysconf(_SC_PAGESIZE);
  for (size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
    size_t index = ELF64_R_SYM(rel[i].r_info);
    // Symbol index 0 means the relocation names no symbol, as with relative ones.
    if (index == 0) continue;
    void* replacement = filter_for(strings + symbols[index].st_name);
    if (replacement == NULL) continue;
    void** slot = reinterpret_cast<void**>(base + rel[i].r_offset);
    // Rounds down to the page start, which mprotect requires: with 4096-byte pages, a slot at
    // 0x5018 gives 0x5000.
    uintptr_t start = reinterpret_cast<uintptr_t>(slot) & ~static_cast<uintptr_t>(page - 1);
    if (mprotect(reinterpret_cast<void*>(start), static_cast<size_t>(page), PROT_READ | PROT_WRITE) != 0) {
      search->failed = true;
      continue;
    }
    // Other threads may be calling through this slot, so the pointer is swapped in one atomic
    // store: they see the old function or the filter, never a mix.
    __atomic_store_n(slot, replacement, __ATOMIC_RELEASE);
    uintptr_t address = reinterpret_cast<uintptr_t>(slot);
    bool in_relro = relro != NULL && address >= base + relro->p_vaddr && address < base + relro->p_vaddr + relro->p_memsz;
    // The loader left RELRO pages read-only, so that is restored. Other pages stay writable,
    // because lazy binding still writes to them.
    if (in_relro) mprotect(reinterpret_cast<void*>(start), static_cast<size_t>(page), PROT_READ);
    ++search->patched;
  }
}

int visit(struct dl_phdr_info* info, size_t, void* data) {
  Search* search = static_cast<Search*>(data);
  const char* name = info->dlpi_name;
  const char* slash = name != NULL ? strrchr(name, '/') : NULL;
  const char* file = slash != NULL ? slash + 1 : name;
  // Returning 0 makes dl_iterate_phdr go on to the next object; returning 1 ends the walk.
  if (file == NULL || strncmp(file, search->prefix, strlen(search->prefix)) != 0) return 0;
  const ElfW(Dyn)* dyn = NULL;
  const ElfW(Phdr)* relro = NULL;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    } else if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
      relro = &info->dlpi_phdr[i];
    }
  }
  if (dyn == NULL) return 0;
  ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Sym)* symbols = NULL;
  const char* strings = NULL;
  const ElfW(Rela)* jmprel = NULL;
  const ElfW(Rela)* rela = NULL;
  size_t jmprel_bytes = 0, rela_bytes = 0;
  bool is_rela = true;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(dyn_address(base, d->d_un.d_ptr)); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(dyn_address(base, d->d_un.d_ptr)); break;
      case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela)*>(dyn_address(base, d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: jmprel_bytes = d->d_un.d_val; break;
      case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(dyn_address(base, d->d_un.d_ptr)); break;
      case DT_RELASZ: rela_bytes = d->d_un.d_val; break;
      case DT_PLTREL: is_rela = d->d_un.d_val == DT_RELA; break;
    }
  }
  // Only the 64-bit targets' RELA tables are read (x86-64, AArch64).
  if (symbols == NULL || strings == NULL || !is_rela || sizeof(void*) != 8) {
    search->failed = true;
    return 1;
  }
  // This table holds the slots for ordinary calls through the PLT; the other can hold function
  // addresses the library loads itself.
  if (jmprel != NULL) patch_table(base, jmprel, jmprel_bytes, symbols, strings, relro, search);
  if (rela != NULL) patch_table(base, rela, rela_bytes, symbols, strings, relro, search);
  return 1;
}

pthread_mutex_t g_install_lock = PTHREAD_MUTEX_INITIALIZER;
const int kMaxLibraries = 4;
const char* g_installed[kMaxLibraries];
bool g_result[kMaxLibraries];
int g_installed_count = 0;

}  // namespace

bool quiet_library_install(const char* soname_prefix) {
  pthread_mutex_lock(&g_install_lock);
  for (int i = 0; i < g_installed_count; ++i) {
    if (strcmp(g_installed[i], soname_prefix) == 0) {
      bool result = g_result[i];
      pthread_mutex_unlock(&g_install_lock);
      return result;
    }
  }
  Search search = {soname_prefix, 0, false};
  dl_iterate_phdr(visit, &search);
  // One slot that could not be made writable makes the result false, even if others were patched.
  bool result = search.patched > 0 && !search.failed;
  // Failures are remembered too, so a prefix tried before its library was loaded keeps returning
  // false. Past four prefixes nothing is recorded, and a repeated call patches again with the same
  // pointers.
  if (g_installed_count < kMaxLibraries) {
    // Keeps the pointer, not a copy, so the prefix must stay valid for later calls, as a string
    // literal does.
    g_installed[g_installed_count] = soname_prefix;
    g_result[g_installed_count] = result;
    ++g_installed_count;
  }
  pthread_mutex_unlock(&g_install_lock);
  return result;
}

QuietLibraryScope::QuietLibraryScope() {
  // Counting lets scopes nest. A scope must end on the thread that began it, or the per-thread
  // counts go wrong.
  ++t_quiet;
  __atomic_add_fetch(&g_quiet_scopes, 1, __ATOMIC_RELAXED);
}
QuietLibraryScope::~QuietLibraryScope() {
  __atomic_sub_fetch(&g_quiet_scopes, 1, __ATOMIC_RELAXED);
  --t_quiet;
}
