// A save killed at any point leaves the old file with its old bytes or the
// whole new one, and no other name: a child saving is sent SIGKILL at random
// points of the save, and the directory is read after each kill.
//
// The normal suite kills a 1500 x 1000 save 25 times; the hardening run
// (scripts/hardening.sh kills) sets BRIMSEL_KILL_FULL=1 for a 6000 x 4000
// save killed 100 times. BRIMSEL_KILL_RUNS overrides the count.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/file_replace.h"
#include "codecs/png_writer.h"
#include "png_bytes.h"

namespace {

using png_bytes::Bytes;

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A photograph-like RGB image: smooth gradients under a little noise, so
// the encoder works about as hard as on a real one.
std::vector<unsigned char> pixels_of(uint32_t width, uint32_t height) {
  std::vector<unsigned char> p(static_cast<size_t>(width) * height * 3);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      unsigned char* px = &p[(static_cast<size_t>(y) * width + x) * 3];
      int noise = static_cast<int>((seed >> 24) & 7);
      px[0] = static_cast<unsigned char>((x * 255 / width + noise) & 255);
      px[1] = static_cast<unsigned char>((y * 255 / height + noise) & 255);
      px[2] = static_cast<unsigned char>(((x + y) / 8 + noise) & 255);
    }
  }
  return p;
}

// Saves in a child and, when kill_after >= 0, kills it that many seconds
// after the fork. Returns whether the child ran to its end.
bool save_in_child(const std::string& path, const std::vector<unsigned char>& pixels,
                   uint32_t width, uint32_t height, double kill_after) {
  fflush(NULL);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    PngSaveStatus status = png_save_file(path.c_str(), pixels.data(), width, height, 2,
                                         static_cast<size_t>(width) * 3, NULL, 0);
    _exit(status == PNG_SAVE_OK ? 0 : 1);
  }
  if (kill_after >= 0) {
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(kill_after);
    wait.tv_nsec = static_cast<long>((kill_after - static_cast<double>(wait.tv_sec)) * 1e9);
    nanosleep(&wait, NULL);
    kill(child, SIGKILL);
  }
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

TEST(SaveKill, KilledSaveLeavesOldOrWholeNewFile) {
  bool full = getenv("BRIMSEL_KILL_FULL") != NULL;
  uint32_t width = full ? 6000 : 1500;
  uint32_t height = full ? 4000 : 1000;
  int runs = full ? 100 : 25;
  if (const char* n = getenv("BRIMSEL_KILL_RUNS")) runs = atoi(n);
  std::vector<unsigned char> pixels = pixels_of(width, height);

  png_bytes::TempDir dir;
  std::string path = dir.file("f");
  const Bytes old_bytes = {'o', 'l', 'd'};
  // The whole save once, unkilled, replacing a file: its bytes and its time.
  ASSERT_TRUE(png_bytes::write_file(path, old_bytes));
  double start = now_seconds();
  ASSERT_TRUE(save_in_child(path, pixels, width, height, -1));
  double whole = now_seconds() - start;
  Bytes new_bytes;
  ASSERT_TRUE(png_bytes::read_file(path, &new_bytes));
  ASSERT_GT(new_bytes.size(), 1000u);

  std::mt19937 random(static_cast<uint32_t>(time(NULL)));
  std::uniform_real_distribution<double> at(0.0, whole * 1.1);
  int kept_old = 0, got_new = 0, nothing = 0, between = 0;
  for (int i = 0; i < runs; ++i) {
    // Every fourth run saves where nothing stands.
    bool replacing = i % 4 != 0;
    unlink(path.c_str());
    if (replacing) {
      ASSERT_TRUE(png_bytes::write_file(path, old_bytes));
    }
    double when = at(random);
    save_in_child(path, pixels, width, height, when);
    std::string names = png_bytes::listing(dir.file(""));
    SCOPED_TRACE("run " + std::to_string(i) + ", killed at " + std::to_string(when) + " s of " +
                 std::to_string(whole) + ", listing '" + names + "'");
    if (!replacing && names.empty()) {
      ++nothing;
      continue;
    }
    // A replacing save names its whole file with linkat, then renames it over
    // the target: a kill between those two calls leaves the old file and the
    // whole new one beside it under its temporary name. Linux has no call that
    // links an unnamed file over an existing name, so that window is the one
    // state besides these two; a loaded machine can stop the child inside it.
    if (replacing && names != "f ") {
      std::string temp = names.substr(0, names.find(' '));
      ASSERT_EQ(".f.", temp.substr(0, 3));
      ASSERT_EQ(temp + " f ", names);
      Bytes target, left;
      ASSERT_TRUE(png_bytes::read_file(path, &target));
      ASSERT_TRUE(png_bytes::read_file(dir.file(temp), &left));
      ASSERT_TRUE(target == old_bytes);
      ASSERT_TRUE(left == new_bytes) << "a temporary file of " << left.size() << " bytes";
      unlink(dir.file(temp).c_str());
      ++between;
      continue;
    }
    ASSERT_EQ("f ", names);
    Bytes now;
    ASSERT_TRUE(png_bytes::read_file(path, &now));
    if (replacing && now == old_bytes) {
      ++kept_old;
    } else {
      ASSERT_TRUE(now == new_bytes) << "a file of " << now.size() << " bytes";
      ++got_new;
    }
  }
  printf(
      "%d kills of a %ux%u save (%.3f s whole): old kept %d, new whole %d, nothing %d, "
      "between link and rename %d\n",
      runs, width, height, whole, kept_old, got_new, nothing, between);
}

}  // namespace
