// Hostile inputs at the thumbnail road's edges, each made here with the
// format's own encoder and bounded in time and peak memory: a progressive
// JPEG claiming far more coefficients than its bytes could hold, text
// bombs, interlaced low-bit palettes.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "jpeg_fixture.h"
#include "road/thumbnail.h"

namespace {

typedef std::vector<unsigned char> Bytes;

bool under_instrumentation() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#endif
#endif
  const char* preload = getenv("LD_PRELOAD");
  return preload != NULL && strstr(preload, "vgpreload") != NULL;
}

long vm_hwm_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kib;
}

// Runs `work` in a child process and gives its peak resident growth in MiB
// (VmHWM after, against the resident size once the peak was reset), and
// the seconds it took; false when the child could not tell.
bool measure_in_child(const std::function<void()>& work, double* grown_mib, double* seconds) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear != NULL) {
      fputs("5", clear);  // resets VmHWM to the resident size now
      fclose(clear);
    }
    long before = vm_hwm_kib();
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    work();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long after = vm_hwm_kib();
    double result[2] = {(after - before) / 1024.0,
                        (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9};
    if (write(fds[1], result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(2);
    _exit(before < 0 || after < 0 ? 3 : 0);
  }
  close(fds[1]);
  double result[2] = {0, 0};
  ssize_t got = read(fds[0], result, sizeof result);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return false;
  }
  *grown_mib = result[0];
  *seconds = result[1];
  return true;
}

std::string temp_path(const std::string& name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != NULL ? dir : "/tmp") + "/edges_" + std::to_string(getpid()) + "_" +
         name;
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f != NULL);
  ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
  fclose(f);
}

// The frame header's size fields of the first SOFn marker, rewritten.
void patch_jpeg_size(Bytes* jpeg, unsigned width, unsigned height) {
  for (size_t i = 2; i + 9 < jpeg->size(); ++i) {
    unsigned char m = (*jpeg)[i + 1];
    if ((*jpeg)[i] == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      (*jpeg)[i + 5] = static_cast<unsigned char>(height >> 8);
      (*jpeg)[i + 6] = static_cast<unsigned char>(height);
      (*jpeg)[i + 7] = static_cast<unsigned char>(width >> 8);
      (*jpeg)[i + 8] = static_cast<unsigned char>(width);
      return;
    }
  }
  ADD_FAILURE() << "no frame header";
}

// A progressive file of 2 KB claiming 20000 x 20000 would hold 1.2 GB of
// coefficients until its last scan: refused before any of it is allocated.
// The same claim in a baseline file streams (its rows are decoded from
// nothing, as damage is) and is not refused; nor is a progressive file
// whose buffer stays under the bound.
TEST(ThumbnailEdges, ProgressiveOutOfProportionIsRefused) {
  struct Case {
    const char* name;
    bool progressive;
    int components;
    unsigned width, height;
    ThumbnailStatus want;
  } cases[] = {
      {"progressive 20000 x 20000", true, 3, 20000, 20000, THUMBNAIL_TOO_LARGE},
      {"progressive grey 20000 x 20000", true, 1, 20000, 20000, THUMBNAIL_TOO_LARGE},
      {"progressive 64 x 64", true, 3, 64, 64, THUMBNAIL_OK},
      {"baseline 20000 x 20000", false, 3, 20000, 20000, THUMBNAIL_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegFixtureRecipe recipe;
    recipe.width = 64;
    recipe.height = 64;
    recipe.components = c.components;
    recipe.progressive = c.progressive;
    recipe.pattern = JPEG_PATTERN_FLAT;
    Bytes jpeg = encode_jpeg_fixture(recipe);
    patch_jpeg_size(&jpeg, c.width, c.height);
    std::string path = temp_path("claim.jpg");
    write_bytes(path, jpeg);
    double grown = 0, seconds = 0;
    ThumbnailStatus status = THUMBNAIL_OK;
    int codec = 0;
    auto run = [&] {
      ThumbnailImage out;
      status = thumbnail_file(path.c_str(), 256, 256, &out, &codec);
      if (status == THUMBNAIL_OK) free(out.data);
    };
    run();
    EXPECT_EQ(c.want, status);
    if (c.want == THUMBNAIL_TOO_LARGE && !under_instrumentation()) {
      ASSERT_TRUE(measure_in_child(run, &grown, &seconds));
      EXPECT_LT(grown, 16.0);
      EXPECT_LT(seconds, 1.0);
    }
    unlink(path.c_str());
  }
}

}  // namespace
