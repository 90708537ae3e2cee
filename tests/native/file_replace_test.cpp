// Replacing a file through a new one beside it: what stands at the path
// afterwards, its mode and links, and what each kind of path is given.
#include <gtest/gtest.h>
#include <stdio.h>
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

}  // namespace
