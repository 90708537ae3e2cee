// What a piece of code prints on file descriptor 1, for exact stdout checks.
#ifndef BRIMSEL_TEST_STDOUT_CAPTURE_H
#define BRIMSEL_TEST_STDOUT_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// Runs fn with fd 1 redirected to a scratch file and returns what was
// written there. C stdio is flushed on both sides, so printf and puts lines
// land in the capture in order.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  fflush(stdout);
  char path[] = "/tmp/brimsel-stdout-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  char buf[512];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return text;
}

#endif
