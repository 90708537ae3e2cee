// Prints, one line per path, which ways of running the stretch this build
// has on this processor, and why each other one cannot run here: the
// forced-path tests run exactly the paths marked "runs" and skip the rest.
//
//   stretch_paths
#include <stdio.h>

#include "raster/stretch_fast.h"

int main() {
  printf("stretch paths here (the forced-path tests run each one that runs, and skip the others):\n");
  for (int path = STRETCH_PATH_SCALAR; path < STRETCH_PATH_COUNT; ++path) {
    const char* why = stretch_path_unavailable(path);
    if (why == NULL) {
      printf("  %-7s runs\n", stretch_path_name(path));
    } else {
      printf("  %-7s not run: %s\n", stretch_path_name(path), why);
    }
  }
  printf("  automatic choice: %s\n", stretch_path_name(stretch_chosen_path()));
  return 0;
}
