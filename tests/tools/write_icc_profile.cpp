// Writes one of the test profiles of icc_profiles.h as an .icc file, for the
// Python suites' colour fixtures.
//
//   write_icc_profile adobe_rgb|display_p3|generic_rgb_18|srgb|grey_dot_gain_20|cmyk_print OUT.icc
#include <stdio.h>
#include <string.h>

#include "../reference/icc_profiles.h"

// Looks up the first argument in a table of profile builders, runs the matching one and writes its
// bytes to the second argument's path. Exits with 0 on success, 1 if the profile is empty or the
// write fails, 2 on bad usage.
int main(int argc, char** argv) {
  struct {
    const char* name;
    icc_profiles::Bytes (*make)();
  } const kProfiles[] = {
      {"adobe_rgb", icc_profiles::adobe_rgb},
      {"display_p3", icc_profiles::display_p3},
      {"generic_rgb_18", icc_profiles::generic_rgb_18},
      {"srgb", icc_profiles::srgb},
      {"grey_dot_gain_20", icc_profiles::grey_dot_gain_20},
      {"cmyk_print", icc_profiles::cmyk_print},
  };
  for (const auto& p : kProfiles) {
    // A wrong argument count skips every entry and so ends at the usage text; testing argc first
    // keeps a missing argv[1] from reaching strcmp.
    if (argc != 3 || strcmp(argv[1], p.name) != 0) continue;
    icc_profiles::Bytes bytes = p.make();
    FILE* f = fopen(argv[2], "wb");
    bool ok = f != NULL && !bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may only be flushed here, so a full disk can fail fclose after fwrite
    // succeeded.
    if (f != NULL && fclose(f) != 0) ok = false;
    if (!ok) fprintf(stderr, "write_icc_profile: could not write %s\n", argv[2]);
    return ok ? 0 : 1;
  }
  fprintf(stderr, "usage: write_icc_profile adobe_rgb|display_p3|generic_rgb_18|srgb|"
                  "grey_dot_gain_20|cmyk_print OUT.icc\n");
  return 2;
}
