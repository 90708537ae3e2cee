// What a piece of code prints on file descriptor 1, for exact stdout checks.
#ifndef BRIMSEL_TEST_STDOUT_CAPTURE_H
#define BRIMSEL_TEST_STDOUT_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

// Runs fn with the file descriptors `fds` (1, or 1 and 2) redirected to one
// scratch file and returns what was written there. C stdio is flushed on
// both sides, so printf and puts lines land in the capture in order.
template <typename Fn>
std::string capture_fds(std::initializer_list<int> fds, Fn fn) {
  fflush(stdout);
  fflush(stderr);
  char path[] = "/tmp/brimsel-stdout-XXXXXX";
  int fd = mkstemp(path);
  int saved[3] = {-1, -1, -1};
  for (int f : fds) {
    saved[f] = dup(f);
    dup2(fd, f);
  }
  fn();
  fflush(stdout);
  fflush(stderr);
  for (int f : fds) {
    dup2(saved[f], f);
    close(saved[f]);
  }
  std::string text;
  char buf[512];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return text;
}

template <typename Fn>
std::string capture_stdout(Fn fn) {
  return capture_fds({1}, fn);
}

// What fn writes on stdout and stderr together.
template <typename Fn>
std::string capture_output(Fn fn) {
  return capture_fds({1, 2}, fn);
}

#endif
