// WebP and TIFF thumbnails to a 256 box against libvips' thumbnail and OpenCV's imread + INTER_AREA: time and peak memory.
//
//   taskset -c CPU build/bench/brimsel_webp_tiff_bench ROUNDS FILE...
//
// Every run is a child process of its own (fork), so its peak resident size
// (wait4's ru_maxrss) is that run's alone: the module's thumbnail_file, then
// libvips' vips_thumbnail into memory, then OpenCV's imread and an area
// resize, alternating in each round. Prints one Markdown row per file: the
// fastest time of each and its largest peak, and the ratios of the module's
// time to each peer's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "peers.h"
#include "road/thumbnail.h"

namespace {

const int kBox = 256;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The thumbnail's size, which OpenCV is given.
bool module_thumbnail(const char* path, uint32_t* w, uint32_t* h) {
  ThumbnailImage img;
  int codec = 0;
  if (thumbnail_file(path, kBox, kBox, &img, &codec) != THUMBNAIL_OK) return false;
  *w = img.width;
  *h = img.height;
  free(img.data);
  return true;
}

// Runs one peer in a child: seconds (negative on failure) and peak MiB;
// the module's run also gives the thumbnail's size (*w, *h), which OpenCV's
// runs take.
bool run_child(int runner, const char* path, uint32_t* w, uint32_t* h, const char* argv0, double* seconds,
               double* peak_mib) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (runner > 0 && !peers_init(argv0)) _exit(1);
    double t = now();
    uint32_t tw = 0, th = 0;
    bool ok = runner == 0   ? module_thumbnail(path, &tw, &th)
              : runner == 1 ? vips_thumbnail_memory(path, kBox)
                            : opencv_thumbnail(path, 1, static_cast<int>(*w), static_cast<int>(*h));
    t = now() - t;
    if (!ok) t = -1;
    double message[3] = {t, static_cast<double>(tw), static_cast<double>(th)};
    if (write(fds[1], message, sizeof message) != sizeof message) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double message[3] = {-1, 0, 0};
  if (read(fds[0], message, sizeof message) != sizeof message) message[0] = -1;
  close(fds[0]);
  double t = message[0];
  if (runner == 0 && t >= 0) {
    *w = static_cast<uint32_t>(message[1]);
    *h = static_cast<uint32_t>(message[2]);
  }
  int status = 0;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *seconds = t;
  *peak_mib = usage.ru_maxrss / 1024.0;
  return t >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: brimsel_webp_tiff_bench ROUNDS FILE...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  const char* names[3] = {"module", "libvips", "OpenCV"};
  printf("| file | MB | module s | MiB | libvips s | MiB | OpenCV s | MiB | module / libvips | module / OpenCV |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (int i = 2; i < argc; ++i) {
    const char* path = argv[i];
    // The parent decodes nothing: every child starts from the same small process.
    uint32_t w = 0, h = 0;
    double best[3] = {1e9, 1e9, 1e9}, peak[3] = {0, 0, 0};
    bool ok[3] = {true, true, true};
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        double t = 0, mib = 0;
        if (!ok[k] || (k == 2 && w == 0)) continue;
        if (!run_child(k, path, &w, &h, argv[0], &t, &mib)) {
          fprintf(stderr, "%s: %s failed\n", path, names[k]);
          ok[k] = false;
          continue;
        }
        if (t < best[k]) best[k] = t;
        if (mib > peak[k]) peak[k] = mib;
      }
    }
    struct stat st;
    double mb = stat(path, &st) == 0 ? st.st_size / 1e6 : 0;
    const char* base = strrchr(path, '/');
    printf("| %s | %.1f |", base ? base + 1 : path, mb);
    for (int k = 0; k < 3; ++k) {
      if (ok[k]) {
        printf(" %.3f | %.0f |", best[k], peak[k]);
      } else {
        printf(" - | - |");
      }
    }
    for (int k = 1; k < 3; ++k) {
      if (ok[k]) {
        printf(" %.2f |", best[0] / best[k]);
      } else {
        printf(" - |");
      }
    }
    printf("\n");
    fflush(stdout);
  }
  return 0;
}
