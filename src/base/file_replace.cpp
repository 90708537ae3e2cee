// A new file beside the target, unnamed while it is written, named and renamed over the target only
// once it is whole.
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

bool g_unnamed_allowed = true;
int g_fail_step[3] = {0, 0, 0};

// The test hook's injected failure of a step, once.
bool injected_failure(FileReplaceStep step) {
  int error = g_fail_step[step];
  if (error == 0) return false;
  g_fail_step[step] = 0;
  errno = error;
  return true;
}

// A plain "wb" open, by the path: an existing file is opened without
// O_CREAT, so a file that may be written is written even where a create
// would be refused (fs.protected_regular in a sticky directory).
int open_for_writing(const char* path) {
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd;
}

FileReplaceStatus open_in_place(const char* path, FileReplace* out) {
  int fd = open_for_writing(path);
  if (fd < 0) return FILE_REPLACE_OPEN_FAILED;
  out->fp = fdopen(fd, "wb");
  if (out->fp == NULL) {
    close(fd);
    return FILE_REPLACE_NO_MEMORY;
  }
  return FILE_REPLACE_OK;
}

// Whether path reaches what it names through /proc: a descriptor's link
// (/dev/stdout -> /proc/self/fd/1, /dev/fd/N) names the caller's open file,
// which only an open by that path writes, and a file of /proc itself can
// only be written in place. Follows the chain of links of the last name;
// lstat resolves the others (so /dev/fd/1 is seen as /proc/self/fd/1).
bool goes_through_proc(const char* path) {
  struct stat proc;
  if (stat("/proc/self", &proc) != 0) return false;
  char current[PATH_MAX];
  char link[PATH_MAX];
  size_t length = strlen(path);
  if (length >= sizeof current) return false;
  memcpy(current, path, length + 1);
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(current, &st) != 0) return false;
    if (st.st_dev == proc.st_dev) return true;
    if (!S_ISLNK(st.st_mode)) return false;
    ssize_t n = readlink(current, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    if (link[0] == '/') {
      memcpy(current, link, static_cast<size_t>(n) + 1);
    } else {
      // Relative to the link's own directory.
      char* slash = strrchr(current, '/');
      size_t keep = slash == NULL ? 0 : static_cast<size_t>(slash - current) + 1;
      if (keep + static_cast<size_t>(n) + 1 > sizeof current) return false;
      memcpy(current + keep, link, static_cast<size_t>(n) + 1);
    }
  }
  return false;
}

// Whether the file at path is a mount point (a file bind-mounted there): a
// rename over it would fail with EBUSY.
bool is_mount_root(const char* path) {
#if defined(STATX_ATTR_MOUNT_ROOT)
  struct statx stx;
  if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  (void)path;
  return false;
#endif
}

// A sticky directory lets only the file's owner, the directory's owner
// (and root) replace a file; anyone with write permission may still write it.
bool sticky_keeps_others_out(int dir_fd, const struct stat* existing) {
  struct stat dir;
  if (fstat(dir_fd, &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return false;
  uid_t me = geteuid();
  return me != 0 && me != existing->st_uid && me != dir.st_uid;
}

// 16 hex digits nobody can guess, so another user of a shared directory
// cannot claim the name first; O_EXCL (and linkat's EEXIST) makes a taken
// name harmless anyway.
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

// Writes ".<base>.<16 new random digits>.tmp" into temp (room for "." +
// kBaseKept bytes of base + kTempExtra + NUL).
void temp_name(const char* base, char* temp) {
  size_t kept = strlen(base);
  if (kept > kBaseKept) kept = kBaseKept;
  temp[0] = '.';
  memcpy(temp + 1, base, kept);
  char* digits = temp + 1 + kept + 1;
  digits[-1] = '.';
  random_digits(digits);
  memcpy(digits + 16, ".tmp", 5);
}

// The owner first: changing it may clear the set-id bits that the mode then
// restores. Only root may give a file away, so a failure to keep the owner
// is not one; a failure to keep the mode is.
bool take_mode_of(int fd, const struct stat* existing) {
  struct stat now;
  if (fstat(fd, &now) == 0 && (now.st_uid != existing->st_uid || now.st_gid != existing->st_gid)) {
    if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      (void)!fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
    }
  }
  return fchmod(fd, existing->st_mode & 07777) == 0;
}

// A new file gets 0666 less the umask from open itself, as fopen's file
// would; one that replaces a file starts private and takes its mode after.
mode_t create_mode(const struct stat* existing) { return existing != NULL ? 0600 : 0666; }

// Creates the unnamed new file in dir_fd. Returns the descriptor, or -1 with
// errno set (EOPNOTSUPP, EISDIR or EINVAL where the file system or kernel
// has no O_TMPFILE).
int create_unnamed(int dir_fd, const struct stat* existing) {
#ifdef O_TMPFILE
  if (injected_failure(FILE_REPLACE_STEP_CREATE)) return -1;
  int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, create_mode(existing));
  if (fd < 0) return -1;
  if (existing != NULL && !take_mode_of(fd, existing)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
#else
  (void)dir_fd;
  (void)existing;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Creates the named new file in dir_fd, its name written into temp.
// Returns the descriptor, or -1 with errno set.
int create_named(int dir_fd, const char* base, const struct stat* existing, char* temp) {
  if (injected_failure(FILE_REPLACE_STEP_CREATE)) return -1;
  int fd = -1;
  for (int i = 0; i < kTempAttempts && fd < 0; ++i) {
    temp_name(base, temp);
    fd = openat(dir_fd, temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode(existing));
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0 || existing == NULL) return fd;
  if (!take_mode_of(fd, existing)) {
    int saved = errno;
    close(fd);
    unlinkat(dir_fd, temp, 0);
    errno = saved;
    return -1;
  }
  return fd;
}

// Whether a failure to make the new file leaves the path itself worth
// trying: a directory that refuses new entries (no permission, or no free
// inode while the file's own blocks may still be rewritten) may still hold a
// file that can be written, and a path too long for one more name may still
// be opened.
bool worth_writing_in_place(int error) {
  return error == EACCES || error == EPERM || error == ENAMETOOLONG || error == ENOSPC ||
         error == EDQUOT;
}

// Whether a failure to name or rename the whole new file means the directory
// will not take it there (a sticky directory, a bind-mounted target, another
// file system), so that writing the target in place is what is left. A full
// disk, a vanished directory or an I/O error is a failure.
bool name_refused(int error) {
  return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

// Whether /proc/self/fd is there, through which an unprivileged process
// links an unnamed file (linkat's AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH).
bool proc_fd_available() { return access("/proc/self/fd", X_OK) == 0; }

// Gives the unnamed file fd the name `name` in dir_fd.
int link_unnamed(int fd, int dir_fd, const char* name) {
  if (injected_failure(FILE_REPLACE_STEP_LINK)) return -1;
  if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  char proc_path[40];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

int rename_over(int dir_fd, const char* from, const char* to) {
  if (injected_failure(FILE_REPLACE_STEP_RENAME)) return -1;
  return renameat(dir_fd, from, dir_fd, to);
}

// Writes the whole content of from (a complete new file) into the file at
// path opened in place.
bool copy_in_place(int from, const char* path) {
  int to = open_for_writing(path);
  if (to < 0) return false;
  const size_t kChunk = size_t(1) << 16;
  char* buffer = static_cast<char*>(core_malloc(kChunk));
  bool ok = buffer != NULL;
  for (off_t at = 0; ok;) {
    ssize_t n = pread(from, buffer, kChunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    at += n;
  }
  free(buffer);
  if (close(to) != 0) ok = false;
  return ok;
}

// Names the whole unnamed file: at the target itself when nothing stood
// there (nothing to replace, so no second name is ever seen), else at a new
// temporary name that the rename then moves over the target. Returns 0, or
// -1 with errno set; *linked says the temporary name exists.
int name_unnamed(FileReplace* file, bool* linked) {
  *linked = false;
  const char* base = file->target;
  if (!file->replaces) {
    if (link_unnamed(file->fd, file->dir_fd, file->target) == 0) return 0;
    if (errno != EEXIST) return -1;
    // A file came to stand there meanwhile: it is replaced, as it would
    // have been had it been there first.
  }
  for (int i = 0; i < kTempAttempts; ++i) {
    temp_name(base, file->temp);
    if (link_unnamed(file->fd, file->dir_fd, file->temp) == 0) {
      *linked = true;
      break;
    }
    if (errno != EEXIST) return -1;
  }
  if (!*linked) return -1;
  return rename_over(file->dir_fd, file->temp, file->target);
}

}  // namespace

void file_replace_set_unnamed(bool allowed) { g_unnamed_allowed = allowed; }

void file_replace_fail_step(FileReplaceStep step, int error) { g_fail_step[step] = error; }

FileReplaceStatus file_replace_open(const char* path, FileReplace* out) {
  out->fp = NULL;
  out->fd = -1;
  out->dir_fd = -1;
  out->names = NULL;
  out->target = NULL;
  out->temp = NULL;
  out->path = path;
  out->replaces = false;
  out->unnamed = false;

  if (goes_through_proc(path)) return open_in_place(path, out);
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
    // What a plain open for writing would refuse is refused, and the file
    // left alone: a new file beside it would not need its permission.
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return FILE_REPLACE_OPEN_FAILED;
    if (is_mount_root(path)) return open_in_place(path, out);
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
  temp[0] = '\0';

  int dir_fd = open(dir, kDirFlags);
  if (dir_fd >= 0 && existing != NULL && sticky_keeps_others_out(dir_fd, existing)) {
    close(dir_fd);
    free(block);
    return open_in_place(path, out);
  }
  int fd = -1;
  bool unnamed = false;
  int error = dir_fd < 0 ? errno : 0;
  if (dir_fd >= 0) {
    bool try_named = true;
    if (g_unnamed_allowed && proc_fd_available()) {
      fd = create_unnamed(dir_fd, existing);
      unnamed = fd >= 0;
      if (fd < 0) {
        error = errno;
        // Only a file system or kernel without O_TMPFILE sends us to the
        // named temporary; any other refusal is the directory's own.
        try_named = error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
      }
    }
    if (fd < 0 && try_named) {
      fd = create_named(dir_fd, name, existing, temp);
      if (fd < 0) error = errno;
    }
  }
  if (fd < 0) {
    if (dir_fd >= 0) close(dir_fd);
    free(block);
    if (existing != NULL && worth_writing_in_place(error)) return open_in_place(path, out);
    return FILE_REPLACE_OPEN_FAILED;
  }
  // The stream writes through its own descriptor; fd stays for naming or
  // copying the file once the stream is closed.
  int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* fp = stream_fd < 0 ? NULL : fdopen(stream_fd, "wb");
  if (fp == NULL) {
    if (stream_fd >= 0) close(stream_fd);
    close(fd);
    if (!unnamed) unlinkat(dir_fd, temp, 0);
    close(dir_fd);
    free(block);
    return FILE_REPLACE_NO_MEMORY;
  }
  out->fp = fp;
  out->fd = fd;
  out->dir_fd = dir_fd;
  out->names = block;
  out->target = name;
  out->temp = temp;
  out->replaces = existing != NULL;
  out->unnamed = unnamed;
  return FILE_REPLACE_OK;
}

bool file_replace_finish(FileReplace* file, bool keep) {
  FILE* fp = file->fp;
  file->fp = NULL;
  if (file->names == NULL) {
    // Small files sit in the stdio buffer until here: a failed close means
    // the file on disk is not the one that was written.
    bool closed = fp == NULL || (!ferror(fp) & (fclose(fp) == 0));
    return closed || !keep;
  }
  bool done = keep;
  // A write that failed on the way (ferror: stdio may have met the full
  // disk in an earlier flush) or a failed close means the file is not the
  // one that was written.
  if (ferror(fp)) done = false;
  if (fclose(fp) != 0) done = false;
  // A replacing file goes to the disk before it takes the target's name: a
  // file system may otherwise commit the rename before the data, and a
  // crash in between would leave an empty file where the old one stood.
  if (done && file->replaces && fsync(file->fd) != 0 && errno != EINVAL) done = false;
  bool named = !file->unnamed;  // a temporary name exists in the directory
  bool in_place = false;
  if (done) {
    int result = 0;
    if (file->unnamed) {
      result = name_unnamed(file, &named);
    } else {
      result = rename_over(file->dir_fd, file->temp, file->target);
    }
    if (result == 0) {
      named = false;
    } else {
      done = false;
      in_place = name_refused(errno);
    }
  }
  if (named) unlinkat(file->dir_fd, file->temp, 0);
  if (in_place) done = copy_in_place(file->fd, file->path);
  close(file->fd);
  close(file->dir_fd);
  free(file->names);
  file->fd = -1;
  file->dir_fd = -1;
  file->names = NULL;
  file->target = NULL;
  file->temp = NULL;
  return done || !keep;
}
