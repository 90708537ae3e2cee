// Writing a file so that a failure never destroys what stood at its path:
// the bytes go to a new file beside the target, renamed over it on success.
#ifndef BRIMSEL_FILE_REPLACE_H
#define BRIMSEL_FILE_REPLACE_H

#include <stdio.h>

enum FileReplaceStatus {
  FILE_REPLACE_OK = 0,
  FILE_REPLACE_OPEN_FAILED,  // neither a new file nor the path itself could be opened
  FILE_REPLACE_NO_MEMORY,    // the names could not be had
};

// One file being written: fp is the stream to write to. When a new file is
// written, dir_fd is its directory (held open, so the rename lands beside
// the file it replaces even if the directory is moved meanwhile), temp its
// name there and target the name it is renamed to, both in one malloc'd
// block that finishing releases; replaces says a file stood at the target
// when it was opened. In place: dir_fd is -1, the names null.
struct FileReplace {
  FILE* fp;
  int dir_fd;
  char* names;
  const char* target;
  const char* temp;
  bool replaces;
};

// Opens a stream for writing what is to stand at path.
//
// A regular file with one link, or no file at all, is written as a new file
// in the same directory, with an unpredictable name, created exclusively;
// it takes the mode, owner and group of the file it replaces, or for a new
// file 0666 less the umask, as a plain create would. A symlink is followed:
// the file it names is the one replaced, the link stays.
//
// Everything else is opened in place and truncated, as a plain "wb" open
// does: a path that is no regular file (a FIFO, a device such as
// /dev/stdout), a file with more than one hard link (a new file would split
// the links), a symlink that names no file, and a file whose directory does
// not let a new file be made there (but the file itself may be written).
FileReplaceStatus file_replace_open(const char* path, FileReplace* out);

// Closes the stream and, when keep is true, puts the new file in place. A
// new file that replaces an old one is flushed to the disk before it is
// renamed over it, so that neither a failure nor a crash leaves anything but
// the old file or the whole new one; where nothing stood, a crash can lose
// only the new file, so that flush (a millisecond or more per file, more
// than encoding a thumbnail) is not made. When keep is false, or anything fails, the new file is
// removed and the target keeps its bytes; a file written in place keeps
// whatever had been written. Returns false when keep was asked for and the
// new content could not be put in place.
bool file_replace_finish(FileReplace* file, bool keep);

#endif
