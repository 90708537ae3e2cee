// Writing a file so that a failure never destroys what stood at its path:
// the bytes go to a new, unnamed file beside the target, named and renamed
// over it on success.
#ifndef BRIMSEL_FILE_REPLACE_H
#define BRIMSEL_FILE_REPLACE_H

#include <stdio.h>

enum FileReplaceStatus {
  FILE_REPLACE_OK = 0,
  FILE_REPLACE_OPEN_FAILED,  // neither a new file nor the path itself could be opened,
                             // or the caller may not write the file that stands there
  FILE_REPLACE_NO_MEMORY,    // the names could not be had
};

// One file being written: fp is the stream to write to. When a new file is
// written, fd is a second descriptor of it (linked, flushed or copied from
// once fp is closed), dir_fd its directory (held open, so the rename lands
// beside the file it replaces even if the directory is moved meanwhile),
// target the name it is to have there and temp the name of a named new file
// (empty while the new file is unnamed), both in one malloc'd block that
// finishing releases; replaces says a file stood at the target when it was
// opened, path is the caller's path (which must stay valid until finishing)
// for writing in place when the new file cannot be put there. In place: fd
// and dir_fd are -1, the names null.
struct FileReplace {
  FILE* fp;
  int fd;
  int dir_fd;
  char* names;
  const char* target;
  char* temp;
  const char* path;
  bool replaces;
  bool unnamed;
};

// Opens a stream for writing what is to stand at path.
//
// A regular file with one link, or no file at all, is written as a new file
// in the same directory: unnamed (O_TMPFILE) where the file system allows,
// else with an unpredictable name, created exclusively. It takes the mode,
// owner and group of the file it replaces, or for a new file 0666 less the
// umask, as a plain create would. A symlink is followed: the file it names
// is the one replaced, the link stays. A regular file that the caller may
// not write (access(W_OK) with the effective ids) fails, untouched, as a
// plain "wb" open would.
//
// Everything else is opened by its path for writing and truncated, as a
// plain "wb" open does, so the file behind it keeps its inode: a path that is
// no regular file (a FIFO, a device, a socket), a path that goes through
// /proc's descriptor links (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N: the caller's open file, whatever it is), a file on /proc
// itself, a file with more than one hard link (a new file would split the
// links), a file that is a mount point (a bind mount), a symlink that names
// no file, a file in a sticky directory that the caller may write but not
// replace (another user's), and a file whose directory does not let a new
// file be made there: no permission, or no free inode (ENOSPC, EDQUOT).
FileReplaceStatus file_replace_open(const char* path, FileReplace* out);

// Closes the stream and, when keep is true, puts the new file in place:
// flushed to the disk when it replaces a file (so that neither a failure nor
// a crash leaves anything but the old file or the whole new one; where
// nothing stood, a crash can lose only the new file, so that flush, a
// millisecond or more per file, more than encoding a thumbnail, is not
// made), given a name with linkat when it has none, and renamed over the
// target. A new file where nothing stood is linked at the target's name
// itself, with no rename. When the directory will not take the new file's
// name (EPERM, EACCES, EBUSY, EXDEV: a sticky directory, a bind mount), its
// bytes are copied into the target opened in place. When keep is false, or
// anything else fails (a full disk included), the new file is removed and
// the target keeps its bytes; a file written in place keeps whatever had
// been written. Returns false when keep was asked for and the new content
// could not be put in place.
bool file_replace_finish(FileReplace* file, bool keep);

// Test hooks, not for use while files are written on other threads.
// Whether unnamed files are tried (true, the default) or the named
// temporary is used at once, as on a file system that refuses O_TMPFILE.
void file_replace_set_unnamed(bool allowed);
// Makes the next step of that kind fail with the given errno (0: none):
// creating the new file, naming it (linkat), or renaming it over the target.
enum FileReplaceStep { FILE_REPLACE_STEP_CREATE, FILE_REPLACE_STEP_LINK, FILE_REPLACE_STEP_RENAME };
void file_replace_fail_step(FileReplaceStep step, int error);

#endif
