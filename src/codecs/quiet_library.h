// Silencing a shared library that prints on stderr with no switch to stop it (libjxl 0.7's failure trail).
#ifndef BRIMSEL_QUIET_LIBRARY_H
#define BRIMSEL_QUIET_LIBRARY_H

// libjxl 0.7, as Debian builds it, prints a line on stderr for every step
// of a failure ("lib/jxl/decode.cc:1182: frame processing failed"), and has
// no setting to stop it. quiet_library_install routes that library's own
// calls to the C library's printing functions (its entries in the global
// offset table, nothing else's) through filters that drop whatever it
// prints while a QuietLibraryScope is alive (on any thread: the library's
// own worker threads print for the call too), and pass everything else on
// as before. Installed once per process (thread-safe, later calls do
// nothing); false when the library is not loaded or its tables could not
// be changed, and the library then prints as it did.
bool quiet_library_install(const char* soname_prefix);

// While one is alive, what the quieted libraries print is dropped.
struct QuietLibraryScope {
  QuietLibraryScope();
  ~QuietLibraryScope();
  QuietLibraryScope(const QuietLibraryScope&) = delete;
  QuietLibraryScope& operator=(const QuietLibraryScope&) = delete;
};

#endif
