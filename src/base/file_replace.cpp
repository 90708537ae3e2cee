// A new file beside the target, renamed over it only once it is whole.
#include "base/file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/alloc.h"

namespace {

#ifdef O_PATH
// Only named in the *at calls: needs no read permission on the directory.
const int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The new file's name: "." + up to this much of the target's name + "." +
// 16 random hex digits + ".tmp", well inside any file system's name limit.
const size_t kBaseKept = 64;
const size_t kTempExtra = 1 + 16 + 4;  // what follows the kept name
// Names tried before giving up when each one is taken already.
const int kTempAttempts = 16;

FileReplaceStatus open_in_place(const char* path, FileReplace* out) {
  out->fp = fopen(path, "wb");
  return out->fp != NULL ? FILE_REPLACE_OK : FILE_REPLACE_OPEN_FAILED;
}

// 16 hex digits nobody can guess, so another user of a shared directory
// cannot claim the name first; O_EXCL makes a taken name harmless anyway.
void random_digits(char* out) {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    bits = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 16) ^ reinterpret_cast<uintptr_t>(out);
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) out[i] = kHex[(bits >> (4 * i)) & 15];
}

// Creates the new file in dir_fd, named into temp (which has room for
// "." + kBaseKept bytes of base + kTempExtra + NUL). existing is the file it replaces, or null.
// Returns the descriptor, or -1 with errno set.
int create_temp(int dir_fd, const char* base, const struct stat* existing, char* temp) {
  size_t kept = strlen(base);
  if (kept > kBaseKept) kept = kBaseKept;
  temp[0] = '.';
  memcpy(temp + 1, base, kept);
  char* digits = temp + 1 + kept + 1;
  digits[-1] = '.';
  memcpy(digits + 16, ".tmp", 5);
  // A new file gets 0666 less the umask from open itself, as fopen's file
  // would; one that replaces a file starts private and takes its mode below.
  mode_t mode = existing != NULL ? 0600 : 0666;
  int fd = -1;
  for (int i = 0; i < kTempAttempts && fd < 0; ++i) {
    random_digits(digits);
    fd = openat(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0 || existing == NULL) return fd;
  // The owner first: changing it may clear the set-id bits that the mode
  // then restores. Only root may give a file away, so a failure to keep the
  // owner is not one; a failure to keep the mode is.
  struct stat now;
  if (fstat(fd, &now) == 0 && (now.st_uid != existing->st_uid || now.st_gid != existing->st_gid)) {
    if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      (void)!fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
    }
  }
  if (fchmod(fd, existing->st_mode & 07777) != 0) {
    int saved = errno;
    close(fd);
    unlinkat(dir_fd, temp, 0);
    errno = saved;
    return -1;
  }
  return fd;
}

// Whether a failure to make the new file leaves the path itself worth
// trying: a directory that refuses new entries may still hold a file that
// can be written, and a path too long for one more name may still be opened.
bool worth_writing_in_place(int error) {
  return error == EACCES || error == EPERM || error == ENAMETOOLONG;
}

}  // namespace

FileReplaceStatus file_replace_open(const char* path, FileReplace* out) {
  out->fp = NULL;
  out->dir_fd = -1;
  out->names = NULL;
  out->target = NULL;
  out->temp = NULL;
  out->replaces = false;

  struct stat st;
  const struct stat* existing = &st;
  const char* target = path;
  char resolved[PATH_MAX];
  if (stat(path, &st) != 0) {
    struct stat link;
    // Nothing there (and no dangling link, which a plain open would follow
    // to create the file it names): a new file. Anything else is left to
    // the open in place, which fails as it would have.
    if (errno != ENOENT || lstat(path, &link) == 0) return open_in_place(path, out);
    existing = NULL;
  } else {
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return open_in_place(path, out);
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      if (realpath(path, resolved) == NULL) return open_in_place(path, out);
      target = resolved;
    }
  }

  // The directory part (up to the last '/') and the name within it.
  const char* slash = strrchr(target, '/');
  size_t dir_len = slash == NULL ? 1 : (slash == target ? 1 : static_cast<size_t>(slash - target));
  const char* base = slash == NULL ? target : slash + 1;
  size_t base_len = strlen(base);
  if (base_len == 0) return open_in_place(path, out);

  size_t kept = base_len > kBaseKept ? kBaseKept : base_len;
  size_t block_size = (dir_len + 1) + (base_len + 1) + (1 + kept + kTempExtra + 1);
  char* block = static_cast<char*>(core_malloc(block_size));
  if (block == NULL) return FILE_REPLACE_NO_MEMORY;
  char* dir = block;
  if (slash == NULL) {
    dir[0] = '.';
  } else {
    memcpy(dir, target, dir_len);
  }
  dir[dir_len] = '\0';
  char* name = dir + dir_len + 1;
  memcpy(name, base, base_len + 1);
  char* temp = name + base_len + 1;

  int dir_fd = open(dir, kDirFlags);
  int fd = dir_fd < 0 ? -1 : create_temp(dir_fd, name, existing, temp);
  if (fd < 0) {
    int error = errno;
    if (dir_fd >= 0) close(dir_fd);
    free(block);
    if (existing != NULL && worth_writing_in_place(error)) return open_in_place(path, out);
    return FILE_REPLACE_OPEN_FAILED;
  }
  FILE* fp = fdopen(fd, "wb");
  if (fp == NULL) {
    close(fd);
    unlinkat(dir_fd, temp, 0);
    close(dir_fd);
    free(block);
    return FILE_REPLACE_NO_MEMORY;
  }
  out->fp = fp;
  out->dir_fd = dir_fd;
  out->names = block;
  out->target = name;
  out->temp = temp;
  out->replaces = existing != NULL;
  return FILE_REPLACE_OK;
}

bool file_replace_finish(FileReplace* file, bool keep) {
  FILE* fp = file->fp;
  file->fp = NULL;
  if (file->names == NULL) {
    // Small files sit in the stdio buffer until here: a failed close means
    // the file on disk is not the one that was written.
    bool closed = fp == NULL || fclose(fp) == 0;
    return closed || !keep;
  }
  bool done = keep;
  // A replacing file goes to the disk before the rename: a file system may
  // otherwise commit the rename before the data, and a crash in between
  // would leave an empty file where the old one stood.
  if (done) done = fflush(fp) == 0 && (!file->replaces || fsync(fileno(fp)) == 0 || errno == EINVAL);
  if (fclose(fp) != 0) done = false;
  if (done) done = renameat(file->dir_fd, file->temp, file->dir_fd, file->target) == 0;
  if (!done) unlinkat(file->dir_fd, file->temp, 0);
  close(file->dir_fd);
  free(file->names);
  file->dir_fd = -1;
  file->names = NULL;
  file->target = NULL;
  file->temp = NULL;
  return done || !keep;
}
