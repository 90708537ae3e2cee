// Runs a fuzz target over files without libFuzzer: the plain-executable half of every target.
//
// Each argument is a file or a directory (its regular files, sorted by name,
// not recursing). Every file is read into a heap block of exactly its length,
// so an address sanitizer sees any read past the input's end. A target that
// crashes ends the run; otherwise the exit status is 0 and one line says how
// many inputs were replayed. Each input's line gives its time, so that a slow
// input shows.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) {
    fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    return false;
  }
  std::string bytes;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  // An exact-length copy: the string's own buffer has slack past its end.
  uint8_t* exact = static_cast<uint8_t*>(malloc(bytes.size() ? bytes.size() : 1));
  if (exact == NULL) return false;
  memcpy(exact, bytes.data(), bytes.size());
  fprintf(stderr, "replay: %s (%zu bytes)", path.c_str(), bytes.size());
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  LLVMFuzzerTestOneInput(exact, bytes.size());
  clock_gettime(CLOCK_MONOTONIC, &end);
  fprintf(stderr, " %.3f s\n",
          static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9);
  free(exact);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
      fprintf(stderr, "replay: %s does not exist\n", arg.c_str());
      ok = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ok = replay_file(arg) && ok;
      ++replayed;
      continue;
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(arg.c_str())) {
      while (struct dirent* e = readdir(dir)) {
        std::string path = arg + "/" + e->d_name;
        if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          names.push_back(path);
        }
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& path : names) {
      ok = replay_file(path) && ok;
      ++replayed;
    }
  }
  printf("replayed %zu inputs\n", replayed);
  return ok ? 0 : 1;
}
