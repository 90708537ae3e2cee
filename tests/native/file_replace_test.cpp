// Replacing a file through a new one beside it: what stands at the path
// afterwards, its mode and links, and what each kind of path is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_replace.h"
#include "png_bytes.h"

// Counts the flushes to the disk that the writer asks for, on each thread
// apart (the concurrency tests of the same binary save on many threads); the
// test binary's definition stands in for the C library's.
thread_local int g_fsync_calls = 0;
extern "C" int fsync(int fd) {
  ++g_fsync_calls;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using png_bytes::Bytes;
using png_bytes::listing;

const Bytes kOld = {'o', 'l', 'd'};
const Bytes kNew = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};

// Opens path, writes kNew and finishes with keep; what finish said.
bool replace(const std::string& path, bool keep = true) {
  FileReplace f;
  if (file_replace_open(path.c_str(), &f) != FILE_REPLACE_OK) return false;
  fwrite(kNew.data(), 1, kNew.size(), f.fp);
  return file_replace_finish(&f, keep);
}

Bytes content(const std::string& path) {
  Bytes b;
  png_bytes::read_file(path, &b);
  return b;
}

struct stat status_of(const std::string& path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  lstat(path.c_str(), &st);
  return st;
}

// Sets the umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

// A regular file is replaced by a new inode that takes the old one's mode,
// whatever the umask; a new file gets 0666 less the umask; a file whose
// new content is not kept stays as it was. None leaves a second name.
TEST(FileReplace, RegularFilesAreReplacedWhole) {
  png_bytes::TempDir dir;
  Umask mask(077);
  struct Case {
    const char* name;
    bool exists;
    mode_t mode;  // of the existing file
    bool keep;
    Bytes want;
    mode_t want_mode;
  };
  const Case cases[] = {
      {"existing 0640", true, 0640, true, kNew, 0640},
      {"existing 0604", true, 0604, true, kNew, 0604},
      {"existing 0755", true, 0755, true, kNew, 0755},
      {"new file", false, 0, true, kNew, 0600},
      {"not kept", true, 0644, false, kOld, 0644},
      {"new file not kept", false, 0, false, Bytes(), 0},
  };
  std::string path = dir.file("f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    ino_t before = 0;
    if (c.exists) {
      ASSERT_TRUE(png_bytes::write_file(path, kOld));
      ASSERT_EQ(0, chmod(path.c_str(), c.mode));
      before = status_of(path).st_ino;
    }
    EXPECT_TRUE(replace(path, c.keep));
    if (!c.exists && !c.keep) {
      EXPECT_EQ("", listing(dir.file("")));
      continue;
    }
    EXPECT_EQ("f ", listing(dir.file("")));
    EXPECT_EQ(c.want, content(path));
    EXPECT_EQ(c.want_mode, status_of(path).st_mode & 07777);
    if (c.exists) {
      EXPECT_EQ(c.keep, status_of(path).st_ino != before);
    }
  }
}

// Only a file that replaces another is flushed to the disk before the
// rename: that flush is what keeps the old bytes through a crash. Where
// nothing stood there is nothing to keep, and the flush would cost more
// than encoding a thumbnail.
TEST(FileReplace, OnlyAReplacingFileIsFlushedToTheDisk) {
  png_bytes::TempDir dir;
  struct Case {
    const char* name;
    bool exists;
    bool keep;
    int flushes;
  };
  const Case cases[] = {
      {"new file", false, true, 0},
      {"replacing", true, true, 1},
      {"replacing, not kept", true, false, 0},
  };
  std::string path = dir.file("f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    if (c.exists) {
      ASSERT_TRUE(png_bytes::write_file(path, kOld));
    }
    g_fsync_calls = 0;
    EXPECT_TRUE(replace(path, c.keep));
    EXPECT_EQ(c.flushes, g_fsync_calls);
    EXPECT_EQ(c.keep ? kNew : kOld, content(path));
  }
}

// A symlink stays a link, and the file it names (here in another
// directory, through a relative link) is replaced there, keeping its mode.
TEST(FileReplace, SymlinksAreFollowed) {
  png_bytes::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("real").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.file("links").c_str(), 0755));
  std::string real = dir.file("real/f");
  ASSERT_TRUE(png_bytes::write_file(real, kOld));
  ASSERT_EQ(0, chmod(real.c_str(), 0640));
  ASSERT_EQ(0, symlink("../real/f", dir.file("links/l").c_str()));
  ASSERT_EQ(0, symlink("l", dir.file("links/ll").c_str()));

  EXPECT_TRUE(replace(dir.file("links/ll")));
  EXPECT_TRUE(S_ISLNK(status_of(dir.file("links/l")).st_mode));
  EXPECT_TRUE(S_ISLNK(status_of(dir.file("links/ll")).st_mode));
  EXPECT_EQ(kNew, content(real));
  EXPECT_EQ(0640u, status_of(real).st_mode & 07777);
  EXPECT_EQ("f ", listing(dir.file("real")));
  EXPECT_EQ("l ll ", listing(dir.file("links")));

  // A link to nothing is opened in place, creating the file it names.
  ASSERT_EQ(0, symlink("../real/g", dir.file("links/dangling").c_str()));
  EXPECT_TRUE(replace(dir.file("links/dangling")));
  EXPECT_EQ(kNew, content(dir.file("real/g")));
  EXPECT_TRUE(S_ISLNK(status_of(dir.file("links/dangling")).st_mode));
}

// A file with a second hard link is written in place, so that both names
// still name one file and both show the new bytes.
TEST(FileReplace, HardLinkedFilesAreWrittenInPlace) {
  png_bytes::TempDir dir;
  std::string a = dir.file("a");
  std::string b = dir.file("b");
  ASSERT_TRUE(png_bytes::write_file(a, kOld));
  ASSERT_EQ(0, link(a.c_str(), b.c_str()));
  ino_t before = status_of(a).st_ino;
  EXPECT_TRUE(replace(a));
  EXPECT_EQ(before, status_of(a).st_ino);
  EXPECT_EQ(before, status_of(b).st_ino);
  EXPECT_EQ(kNew, content(b));
  EXPECT_EQ("a b ", listing(dir.file("")));
}

// A FIFO is opened and written as it is (a reader gets the bytes); it is
// not replaced by a regular file.
TEST(FileReplace, FifosAreWrittenInPlace) {
  png_bytes::TempDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  Bytes got;
  std::thread reader([&] {
    FILE* f = fopen(fifo.c_str(), "rb");
    if (f == NULL) return;
    int c;
    while ((c = fgetc(f)) != EOF) got.push_back(static_cast<unsigned char>(c));
    fclose(f);
  });
  EXPECT_TRUE(replace(fifo));
  reader.join();
  EXPECT_EQ(kNew, got);
  EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
  EXPECT_EQ("pipe ", listing(dir.file("")));
}

// A directory that refuses new names, holding a file that may be written:
// the file is written in place. Root passes every permission check, so the
// case runs as nobody in a child process when the test runs as root.
TEST(FileReplace, WritableFileInReadOnlyDirectoryIsWrittenInPlace) {
  png_bytes::TempDir dir;
  std::string locked = dir.file("locked");
  std::string path = dir.file("locked/f");
  ASSERT_EQ(0, chmod(dir.file("").c_str(), 0755));
  ASSERT_EQ(0, mkdir(locked.c_str(), 0755));
  ASSERT_TRUE(png_bytes::write_file(path, kOld));
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  ASSERT_EQ(0, chmod(locked.c_str(), 0555));
  ino_t before = status_of(path).st_ino;

  bool as_root = geteuid() == 0;
  pid_t child = as_root ? fork() : 0;
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    if (as_root) ok = setgid(65534) == 0 && setuid(65534) == 0;
    ok = ok && replace(path);
    if (as_root) _exit(ok ? 0 : 1);
    EXPECT_TRUE(ok);
  } else {
    int wstatus = 0;
    ASSERT_EQ(child, waitpid(child, &wstatus, 0));
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  }
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(kNew, content(path));
  EXPECT_EQ(before, status_of(path).st_ino);
  EXPECT_EQ("f ", listing(locked));
}

// The directory goes away while the new file is written: removed, the
// replacement fails and leaves nothing; moved, the new file lands beside
// the old one in its new place, with no second name left.
TEST(FileReplace, DirectoryGoneWhileWriting) {
  png_bytes::TempDir dir;
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "moved");
    std::string sub = dir.file("sub");
    std::string moved = dir.file("moved");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    ASSERT_TRUE(png_bytes::write_file(sub + "/f", kOld));
    FileReplace f;
    ASSERT_EQ(FILE_REPLACE_OK, file_replace_open((sub + "/f").c_str(), &f));
    fwrite(kNew.data(), 1, kNew.size(), f.fp);
    std::error_code error;
    if (removed) {
      std::filesystem::remove_all(sub, error);
    } else {
      ASSERT_EQ(0, rename(sub.c_str(), moved.c_str()));
    }
    EXPECT_EQ(!removed, file_replace_finish(&f, true));
    if (removed) {
      EXPECT_EQ("", listing(dir.file("")));
    } else {
      EXPECT_EQ("f ", listing(moved));
      EXPECT_EQ(kNew, content(moved + "/f"));
    }
    std::filesystem::remove_all(moved, error);
  }
}

// Runs fn in a child process, as `uid` when it is not -1 (the tests run as
// root, who passes every permission check, so the unprivileged cases need
// a child) and in a mount namespace of its own when `mounts` (so that the
// mounts it makes vanish with it). The child's answer: 0 true, 1 false, 77
// the set-up could not be had (no mount namespace here: the case skips).
enum ChildResult { CHILD_TRUE = 0, CHILD_FALSE = 1, CHILD_SKIP = 77 };

template <typename Fn>
int in_child(int uid, bool mounts, Fn fn) {
  fflush(NULL);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (mounts &&
        (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) != 0)) {
      _exit(CHILD_SKIP);
    }
    int setup = fn(true);  // the root part of the set-up
    if (setup != CHILD_TRUE) _exit(setup);
    if (uid >= 0 &&
        (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
      _exit(CHILD_SKIP);
    }
    _exit(fn(false));
  }
  int wstatus = 0;
  if (waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

const int kNobody = 65534;

// While the new file is written the directory shows only the old name: the
// new file is unnamed until it is whole. Where O_TMPFILE is refused (the
// test hook stands for such a file system) the named temporary shows, and
// the result is the same.
TEST(FileReplace, NewFileHasNoNameUntilWhole) {
  png_bytes::TempDir dir;
  struct Case {
    const char* name;
    bool unnamed_allowed;
    int create_error;  // injected into the unnamed create
    bool exists;
    size_t entries_while_writing;
  };
  const Case cases[] = {
      {"unnamed, replacing", true, 0, true, 1},
      {"unnamed, new file", true, 0, false, 0},
      {"no O_TMPFILE, replacing", false, 0, true, 2},
      {"no O_TMPFILE, new file", false, 0, false, 1},
      {"O_TMPFILE refused (EOPNOTSUPP)", true, EOPNOTSUPP, true, 2},
  };
  std::string path = dir.file("f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    if (c.exists) {
      ASSERT_TRUE(png_bytes::write_file(path, kOld));
    }
    file_replace_set_unnamed(c.unnamed_allowed);
    file_replace_fail_step(FILE_REPLACE_STEP_CREATE, c.create_error);
    FileReplace f;
    ASSERT_EQ(FILE_REPLACE_OK, file_replace_open(path.c_str(), &f));
    file_replace_fail_step(FILE_REPLACE_STEP_CREATE, 0);
    fwrite(kNew.data(), 1, kNew.size(), f.fp);
    fflush(f.fp);
    std::string during = listing(dir.file(""));
    EXPECT_EQ(c.entries_while_writing,
              static_cast<size_t>(std::count(during.begin(), during.end(), ' ')))
        << during;
    if (c.exists) {
      EXPECT_EQ(kOld, content(path));
    }
    EXPECT_TRUE(file_replace_finish(&f, true));
    EXPECT_EQ("f ", listing(dir.file("")));
    EXPECT_EQ(kNew, content(path));
  }
  file_replace_set_unnamed(true);
}

// Paths that name an open file or a device are opened by that path and
// written in place: the file behind /dev/stdout, /dev/fd/N or
// /proc/self/fd/N keeps its inode (a rename would put a new file at its
// name, and later writes to the descriptor would go to the deleted one),
// and /dev/null stays the device.
TEST(FileReplace, DescriptorLinksAndDevicesAreWrittenInPlace) {
  png_bytes::TempDir dir;
  std::string out = dir.file("out");
  ASSERT_TRUE(png_bytes::write_file(out, kOld));
  ino_t before = status_of(out).st_ino;
  int status = in_child(-1, false, [&](bool setup) {
    if (setup) return static_cast<int>(CHILD_TRUE);
    int fd = open(out.c_str(), O_WRONLY);
    if (fd < 0 || dup2(fd, 1) != 1 || dup2(fd, 2) != 2) return static_cast<int>(CHILD_SKIP);
    const std::string paths[] = {"/dev/stdout", "/dev/stderr", "/dev/fd/1",
                                 "/proc/self/fd/" + std::to_string(fd)};
    for (const std::string& p : paths) {
      if (!replace(p)) return static_cast<int>(CHILD_FALSE);
      struct stat st;
      if (stat(out.c_str(), &st) != 0 || st.st_ino != before || content(out) != kNew) {
        return static_cast<int>(CHILD_FALSE);
      }
    }
    return static_cast<int>(CHILD_TRUE);
  });
  EXPECT_EQ(CHILD_TRUE, status);
  EXPECT_EQ(before, status_of(out).st_ino);
  EXPECT_EQ(kNew, content(out));
  EXPECT_EQ("out ", listing(dir.file("")));

  EXPECT_TRUE(replace("/dev/null"));
  EXPECT_TRUE(S_ISCHR(status_of("/dev/null").st_mode));
}

// The cases where the new file cannot be created or put in place, each as
// root and as an unprivileged user where both make sense: the table says
// what each leaves at the path. "in place": the same inode with the new
// bytes; "replaced": a new inode; "refused": the old bytes, untouched.
TEST(FileReplace, WhatEachTargetGets) {
  enum Outcome { REPLACED, IN_PLACE, REFUSED };
  struct Case {
    const char* name;
    int uid;          // the saving user: -1 root, else that uid
    mode_t dir_mode;  // of the target's directory (owned by root)
    uid_t file_owner;
    mode_t file_mode;
    FileReplaceStep step;  // a failure injected at that step...
    int error;             // ...with this errno (0: none)
    Outcome outcome;
  };
  const Case cases[] = {
      {"root, own file", -1, 0755, 0, 0644, FILE_REPLACE_STEP_CREATE, 0, REPLACED},
      {"root, read-only file", -1, 0755, 0, 0444, FILE_REPLACE_STEP_CREATE, 0, REPLACED},
      {"user, own file in own-writable dir", kNobody, 0777, kNobody, 0644, FILE_REPLACE_STEP_CREATE,
       0, REPLACED},
      {"user, own read-only file", kNobody, 0777, kNobody, 0444, FILE_REPLACE_STEP_CREATE, 0,
       REFUSED},
      {"user, another's read-only file", kNobody, 0777, 0, 0444, FILE_REPLACE_STEP_CREATE, 0,
       REFUSED},
      {"user, another's world-writable file, sticky dir", kNobody, 01777, 0, 0666,
       FILE_REPLACE_STEP_CREATE, 0, IN_PLACE},
      {"user, writable file, read-only dir", kNobody, 0555, 0, 0666, FILE_REPLACE_STEP_CREATE, 0,
       IN_PLACE},
      {"root, no free inode (create ENOSPC)", -1, 0755, 0, 0644, FILE_REPLACE_STEP_CREATE, ENOSPC,
       IN_PLACE},
      {"root, rename across file systems (EXDEV)", -1, 0755, 0, 0644, FILE_REPLACE_STEP_RENAME,
       EXDEV, IN_PLACE},
      {"root, target busy (EBUSY)", -1, 0755, 0, 0644, FILE_REPLACE_STEP_RENAME, EBUSY, IN_PLACE},
      {"root, link refused (EPERM)", -1, 0755, 0, 0644, FILE_REPLACE_STEP_LINK, EPERM, IN_PLACE},
      {"root, rename fails (EIO)", -1, 0755, 0, 0644, FILE_REPLACE_STEP_RENAME, EIO, REFUSED},
      {"root, link fails (ENOSPC)", -1, 0755, 0, 0644, FILE_REPLACE_STEP_LINK, ENOSPC, REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    png_bytes::TempDir dir;
    ASSERT_EQ(0, chmod(dir.file("").c_str(), 0755));
    std::string sub = dir.file("d");
    std::string path = sub + "/f";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    ASSERT_TRUE(png_bytes::write_file(path, kOld));
    ASSERT_EQ(0, chown(path.c_str(), c.file_owner, c.file_owner));
    ASSERT_EQ(0, chmod(path.c_str(), c.file_mode));
    ASSERT_EQ(0, chmod(sub.c_str(), c.dir_mode));
    ino_t before = status_of(path).st_ino;
    int status = in_child(c.uid, false, [&](bool setup) {
      if (setup) return static_cast<int>(CHILD_TRUE);
      file_replace_fail_step(c.step, c.error);
      bool ok = replace(path);
      return static_cast<int>(ok == (c.outcome != REFUSED) ? CHILD_TRUE : CHILD_FALSE);
    });
    chmod(sub.c_str(), 0755);
    EXPECT_EQ(CHILD_TRUE, status);
    EXPECT_EQ(c.outcome == REFUSED ? kOld : kNew, content(path));
    EXPECT_EQ(c.outcome == REPLACED, status_of(path).st_ino != before);
    EXPECT_EQ(c.file_mode, status_of(path).st_mode & 07777);
    EXPECT_EQ(c.file_owner, status_of(path).st_uid);
    EXPECT_EQ("f ", listing(sub));
  }
}

// What real file systems do: a file bind-mounted over a name (a rename over
// a mount point fails), a file system with free blocks but no free inode,
// and one whose blocks run out while the new file is written. Each in a
// mount namespace of its own, as root and as an unprivileged user.
TEST(FileReplace, MountsInodesAndFullDisks) {
  enum Kind { BIND_MOUNT, NO_INODE, DISK_FULL };
  struct Case {
    const char* name;
    Kind kind;
    int uid;
  };
  const Case cases[] = {
      {"bind-mounted file, root", BIND_MOUNT, -1}, {"bind-mounted file, user", BIND_MOUNT, kNobody},
      {"no free inode, root", NO_INODE, -1},       {"no free inode, user", NO_INODE, kNobody},
      {"disk fills, root", DISK_FULL, -1},         {"disk fills, user", DISK_FULL, kNobody},
  };
  // Bigger than the small file system's free room, smaller than its size.
  Bytes big(200 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    png_bytes::TempDir dir;
    ASSERT_EQ(0, chmod(dir.file("").c_str(), 0755));
    std::string mnt = dir.file("m");
    std::string path = mnt + "/f";
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0777));
    std::string report = dir.file("report");
    int status = in_child(c.uid, true, [&](bool setup) {
      if (setup) {
        const char* options =
            c.kind == NO_INODE ? "size=1m,nr_inodes=4,mode=0777" : "size=256k,mode=0777";
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, options) != 0)
          return static_cast<int>(CHILD_SKIP);
        Bytes old = c.kind == DISK_FULL ? Bytes(120 * 1024, 'o') : kOld;
        if (!png_bytes::write_file(path, old)) return static_cast<int>(CHILD_SKIP);
        chmod(path.c_str(), 0666);
        if (c.kind == BIND_MOUNT) {
          std::string source = dir.file("source");
          if (!png_bytes::write_file(source, kOld)) return static_cast<int>(CHILD_SKIP);
          chmod(source.c_str(), 0666);
          if (mount(source.c_str(), path.c_str(), "none", MS_BIND, NULL) != 0) {
            return static_cast<int>(CHILD_SKIP);
          }
        }
        if (c.kind == NO_INODE) {
          // Take the inodes that are left.
          for (int i = 0; i < 16; ++i) {
            std::string filler = mnt + "/fill" + std::to_string(i);
            int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) break;
            close(fd);
          }
        }
        return static_cast<int>(CHILD_TRUE);
      }
      Bytes before_bytes = content(path);
      ino_t before = status_of(path).st_ino;
      FileReplace f;
      bool ok = file_replace_open(path.c_str(), &f) == FILE_REPLACE_OK;
      const Bytes& wrote = c.kind == DISK_FULL ? big : kNew;
      if (ok) {
        fwrite(wrote.data(), 1, wrote.size(), f.fp);
        ok = file_replace_finish(&f, true);
      }
      bool want_ok = c.kind != DISK_FULL;
      Bytes after = content(path);
      bool right = ok == want_ok && status_of(path).st_ino == before &&
                   after == (want_ok ? wrote : before_bytes);
      std::string names = listing(mnt);
      png_bytes::write_file(report, Bytes(names.begin(), names.end()));
      if (names.find(".tmp") != std::string::npos) right = false;
      return static_cast<int>(right ? CHILD_TRUE : CHILD_FALSE);
    });
    if (status == CHILD_SKIP) {
      GTEST_SKIP() << "no mount namespace with tmpfs here";
    }
    Bytes names;
    png_bytes::read_file(report, &names);
    EXPECT_EQ(CHILD_TRUE, status) << std::string(names.begin(), names.end());
  }
}

}  // namespace
