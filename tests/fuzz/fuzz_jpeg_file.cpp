// Fuzz target: jpeg_load_file, the path load_jpeg takes, on the input written to a regular file and fed through a pipe.
//
// Input: target width and height (one signed byte each), then the JPEG
// file. The regular file is read whole into memory; the pipe, whose size
// cannot be known, is decoded from the stream as it arrives. Both must give
// the same status and, on success, the same pixels. The loader's size and
// scaling lines go to /dev/null.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/alloc.h"
#include "codecs/jpeg_loader.h"
#include "fuzz_input.h"
#include "fuzz_memory.h"

namespace {

// As in the jpeg_decode target: larger images decode right, only too
// slowly for fuzzing.
const unsigned long long kPixelCap = 1ull << 20;

struct HeaderError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void header_error_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<HeaderError*>(cinfo->err)->jump, 1);
}
void no_message(j_common_ptr) {}

bool stored_size(const uint8_t* data, size_t size, unsigned long long* pixels) {
  jpeg_decompress_struct cinfo;
  HeaderError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = header_error_exit;
  err.mgr.output_message = no_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *pixels = static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// jpeg_load_file with its printed lines sent to /dev/null.
JpegLoadStatus quiet_load(const char* path, int w, int h, JpegImage* out) {
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  JpegLoadStatus status = jpeg_load_file(path, w, h, out);
  fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (saved >= 0) close(saved);
  if (null >= 0) close(null);
  return status;
}

const std::string& scratch_path() {
  static std::string path = [] {
    const char* dir = getenv("TMPDIR");
    return std::string(dir != NULL ? dir : "/tmp") + "/fuzz_jpeg_file_" + std::to_string(getpid()) + ".jpg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryScope memory("jpeg_file", size);
  static bool quiet_pipes = (signal(SIGPIPE, SIG_IGN), true);
  (void)quiet_pipes;
  ByteReader in(data, size);
  int target_w = static_cast<int8_t>(in.byte());
  int target_h = static_cast<int8_t>(in.byte());
  size_t jpeg_size = 0;
  const uint8_t* jpeg = in.rest(&jpeg_size);
  unsigned long long pixels = 0;
  if (stored_size(jpeg, jpeg_size, &pixels) && pixels > kPixelCap) return 0;

  // From a regular file, with the allocation-failure switch the input asks for.
  const std::string& path = scratch_path();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) return 0;
  bool written = fwrite(jpeg, 1, jpeg_size, f) == jpeg_size;
  if (fclose(f) != 0 || !written) return 0;
  long fail_after = fail_after_from(data, size);
  JpegImage from_file;
  core_alloc_fail_after(fail_after);
  JpegLoadStatus file_status = quiet_load(path.c_str(), target_w, target_h, &from_file);
  core_alloc_fail_after(-1);
  unlink(path.c_str());

  // Through a pipe, written by a thread of its own as the loader reads.
  int fds[2];
  if (pipe(fds) != 0) {
    if (file_status == JPEG_LOAD_OK) free(from_file.data);
    return 0;
  }
  std::thread writer([&] {
    size_t done = 0;
    while (done < jpeg_size) {
      ssize_t n = write(fds[1], jpeg + done, jpeg_size - done);
      if (n <= 0) break;  // the loader stopped reading
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
  JpegImage from_pipe;
  JpegLoadStatus pipe_status = quiet_load(pipe_path.c_str(), target_w, target_h, &from_pipe);
  close(fds[0]);
  writer.join();

  if (fail_after < 0) {
    bool same = file_status == pipe_status;
    if (same && file_status == JPEG_LOAD_OK) {
      same = from_file.data_size == from_pipe.data_size && from_file.width == from_pipe.width &&
             from_file.height == from_pipe.height &&
             memcmp(from_file.data, from_pipe.data, from_file.data_size) == 0;
    }
    if (!same) {
      fprintf(stderr, "jpeg_file: the file and the pipe decode differently (%d, %d)\n",
              static_cast<int>(file_status), static_cast<int>(pipe_status));
      abort();
    }
  }
  if (file_status == JPEG_LOAD_OK) free(from_file.data);
  if (pipe_status == JPEG_LOAD_OK) free(from_pipe.data);
  return 0;
}
