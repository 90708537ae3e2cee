// JPEG decoding with libjpeg: header, decoder-side scaling, rows straight into one block.
#include "codecs/jpeg_loader.h"

#include <setjmp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

#include "base/alloc.h"
#include "codecs/jpeg_fast.h"
#include "codecs/row_source.h"

static_assert(static_cast<int>(JPEG_COLOR_GRAYSCALE) == static_cast<int>(JCS_GRAYSCALE) &&
                  static_cast<int>(JPEG_COLOR_RGB) == static_cast<int>(JCS_RGB),
              "colour codes must be libjpeg's");

namespace {

// Bounds on the work a multi-scan file can ask for. libjpeg passes over the
// coefficients of every component in a scan, for every scan, with or without
// data for them, so a few kilobytes of scan headers could cost minutes.
//
// The most scans of a progressive file: real encoders write about 10, a few
// dozen at most when every band is refined; 64 leaves that margin. A
// sequential file codes each component once, so it has at most one scan a
// component.
const int kMaxScans = JPEG_LOAD_MAX_SCANS;
// The most times, on average over the components, that DC scans may carry a
// component. Only DC scans (and the scans of a sequential file) carry several
// components, each costing a pass over all of them; a valid progression
// sends a component's DC at most 14 times (first, then 13 refinements), so
// a file repeating an interleaved scan fails long before its 64th.
const int kMaxDcScansPerComponent = 14;
// libjpeg decodes past damage with a warning (a missing restart marker, data
// that ran out, a scan re-sending coefficients). A multi-scan file drawing
// more warnings than this is mostly damage, and each one can stand for a
// restart segment decoded from nothing, again in every scan.
const long kMaxWarnings = 1000;
// The message code the scan limit leaves before it ends the decode: none of
// libjpeg's own (they are all at least 0).
const int kScanLimitMessage = -1;
// Arithmetic-coded progressions. Once a scan's data runs out the arithmetic
// decoder goes on decoding from stuffed zero bits (as the standard asks; a
// real file's last symbols rely on it), and each decision costs as much as
// one read from data, so a 2 KB file refining every coefficient a dozen
// times costs seconds at 4096 x 4096, where Huffman data would run out in a
// single skip. The work of a scan is counted in coefficients per block (a
// DC scan's block weighs about 16 of an AC band's coefficients), and a file
// may ask for the larger of under a second's work on one core, or four
// sends of every coefficient of every block: real encoders send each
// coefficient two or three times (libjpeg's own scripts: at most 221 of
// these units a block).
const uint64_t kArithmeticUnitsPerBlock = 4 * 64;
const uint64_t kArithmeticDcUnits = 16;
const uint64_t kArithmeticDefaultFloor = UINT64_C(1) << 28;
uint64_t g_arithmetic_floor = kArithmeticDefaultFloor;
bool g_fast_eighth = true;

// The progress monitor's record: libjpeg's struct first, so that its
// progress pointer is also a pointer to this.
struct ScanCount {
  jpeg_progress_mgr pub;
  int counted_scan;  // the last scan looked at
  int dc_passes;     // components summed over the DC scans so far
  uint64_t arithmetic_units;   // coefficient work of the scans so far
  uint64_t arithmetic_budget;  // set at the first scan
};

// Blocks of every component at the stored size.
uint64_t blocks_in_image(j_decompress_ptr cinfo) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info* comp = &cinfo->comp_info[i];
    blocks += static_cast<uint64_t>(comp->width_in_blocks) * comp->height_in_blocks;
  }
  return blocks;
}

// The coefficient work of the scan libjpeg has just started.
uint64_t arithmetic_scan_units(j_decompress_ptr cinfo) {
  uint64_t per_block =
      cinfo->Ss == 0 ? kArithmeticDcUnits : static_cast<uint64_t>(cinfo->Se - cinfo->Ss + 1);
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[i];
    blocks += static_cast<uint64_t>(comp->width_in_blocks) * comp->height_in_blocks;
  }
  return per_block * blocks;
}

// libjpeg's standard error manager followed by the return point of the call
// that owns it. It lives on that call's stack, never in a global, so that
// loads on different threads cannot jump into each other.
struct JpegErrorManager {
  jpeg_error_mgr pub;  // first: libjpeg's err pointer is also a pointer to us
  jmp_buf setjmp_buffer;
};

}  // namespace

extern "C" {
// Replaces error_exit only; warnings still go through libjpeg's own
// output_message. Never returns.
static void my_error_exit(j_common_ptr cinfo) {
  JpegErrorManager* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  longjmp(err->setjmp_buffer, 1);
}

// libjpeg calls this before each step of reading the input (once per row of
// blocks in a scan of a multi-scan file), so it sees every scan before the
// scan is decoded. A file past any of the bounds ends the load the way a
// fatal libjpeg error does.
static void limit_scans(j_common_ptr common) {
  if (!common->is_decompressor) return;
  j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common);
  ScanCount* count = reinterpret_cast<ScanCount*>(cinfo->progress);
  if (cinfo->input_scan_number != count->counted_scan) {
    count->counted_scan = cinfo->input_scan_number;
    if (cinfo->Ss == 0) count->dc_passes += cinfo->comps_in_scan;
    if (cinfo->arith_code && cinfo->progressive_mode) {
      if (count->arithmetic_budget == 0) {
        uint64_t budget = kArithmeticUnitsPerBlock * blocks_in_image(cinfo);
        count->arithmetic_budget = budget > g_arithmetic_floor ? budget : g_arithmetic_floor;
      }
      count->arithmetic_units += arithmetic_scan_units(cinfo);
    }
  }
  int most_scans = cinfo->progressive_mode ? kMaxScans : cinfo->num_components;
  if (cinfo->input_scan_number > most_scans ||
      count->dc_passes > kMaxDcScansPerComponent * cinfo->num_components ||
      (cinfo->err->num_warnings > kMaxWarnings && jpeg_has_multiple_scans(cinfo)) ||
      count->arithmetic_units > count->arithmetic_budget) {
    common->err->msg_code = kScanLimitMessage;  // our own refusal, told apart by the row reader
    (*cinfo->err->error_exit)(common);
  }
}
}

namespace {

// Picks the strongest of the decoder's reductions whose divisor does not
// exceed the smaller size ratio, so the output never falls below the target
// in either direction. Targets count only when both are positive.
void choose_scale(jpeg_decompress_struct* cinfo, int target_width, int target_height) {
  if (target_width <= 0 || target_height <= 0) return;
  double ratio_w = static_cast<double>(cinfo->image_width) / static_cast<double>(target_width);
  double ratio_h = static_cast<double>(cinfo->image_height) / static_cast<double>(target_height);
  double ratio = ratio_w < ratio_h ? ratio_w : ratio_h;
  if (ratio >= 8.0) {
    cinfo->scale_num = 1;
    cinfo->scale_denom = 8;
  } else if (ratio >= 4.0) {
    cinfo->scale_num = 2;
    cinfo->scale_denom = 8;
  } else if (ratio >= 2.0) {
    cinfo->scale_num = 4;
    cinfo->scale_denom = 8;
  }
  printf("JPEG scaling %d/%d (%0.2f)\n", static_cast<int>(cinfo->scale_num),
         static_cast<int>(cinfo->scale_denom), ratio);
}

// Where the compressed bytes come from: the open stream through libjpeg's
// stdio source, or the whole file already in memory.
struct JpegSource {
  FILE* file;
  const unsigned char* bytes;
  size_t size;
};

// Arms the long-jump return, so it holds only trivially destructible locals;
// the block, the row table and the failure kind are volatile because the
// handler reads them. Our own failures (no memory) leave through the same
// handler, so there is one release list.
JpegLoadStatus decode(const JpegSource* source, int target_width, int target_height,
                      JpegImage* out) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager jerr;
  ScanCount progress;
  unsigned char* volatile block = NULL;
  JSAMPROW* volatile rows = NULL;
  volatile JpegLoadStatus failure = JPEG_LOAD_DECODE_FAILED;

  // Zeroed first: an error inside jpeg_create_decompress itself must find
  // no memory manager to tear down.
  memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = my_error_exit;
  if (setjmp(jerr.setjmp_buffer)) {
    jpeg_destroy_decompress(&cinfo);
    free(rows);
    free(block);
    return failure;
  }

  jpeg_create_decompress(&cinfo);
  memset(&progress, 0, sizeof progress);
  progress.pub.progress_monitor = limit_scans;
  cinfo.progress = &progress.pub;  // set after create, which clears it
  // An empty buffer fails inside jpeg_mem_src the way an empty stream fails
  // at header reading; a short one ends with libjpeg's end-of-file warning.
  if (source->file != NULL) {
    jpeg_stdio_src(&cinfo, source->file);
  } else {
    jpeg_mem_src(&cinfo, source->bytes, static_cast<unsigned long>(source->size));
  }
  jpeg_read_header(&cinfo, TRUE);
  printf("%d -- %d\n", static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height));
  choose_scale(&cinfo, target_width, target_height);

  jpeg_start_decompress(&cinfo);
  printf("%d ++ %d\n", static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));

  size_t row_bytes = 0;
  size_t data_size = 0;
  size_t table_size = 0;
  bool sizes_fit =
      checked_mul(cinfo.output_width, static_cast<size_t>(cinfo.output_components), &row_bytes) &&
      checked_mul(row_bytes, cinfo.output_height, &data_size) &&
      checked_mul(cinfo.output_height, sizeof(JSAMPROW), &table_size);
  if (sizes_fit) {
    block = static_cast<unsigned char*>(core_malloc(data_size));
    if (block != NULL) rows = static_cast<JSAMPROW*>(core_malloc(table_size));
  }
  if (rows == NULL) {
    failure = JPEG_LOAD_NO_MEMORY;
    longjmp(jerr.setjmp_buffer, 1);
  }
  for (JDIMENSION i = 0; i < cinfo.output_height; ++i) rows[i] = block + i * row_bytes;

  // Rows land in their final place; the limit is the room left in the table.
  JDIMENSION done = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    done += jpeg_read_scanlines(&cinfo, rows + done, cinfo.output_height - done);
  }

  jpeg_finish_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->components = cinfo.output_components;
  out->color_space = static_cast<int>(cinfo.out_color_space);
  jpeg_destroy_decompress(&cinfo);
  free(rows);
  out->data = block;
  out->data_size = data_size;
  return JPEG_LOAD_OK;
}

// Files up to this size are read whole before decoding: libjpeg's Huffman
// decoder keeps to its fast path when it never meets the end of a buffer.
// Larger files, and anything but a regular file (a pipe, a device that never
// ends), decode from the stream as they are read.
const size_t kWholeFileLimit = size_t(64) << 20;

// Reads the rest of a regular file into one core block, to its end even when
// the file grew since it was measured. False, with the stream back where it
// started, when the file is not regular, too large, or no block can be had:
// the caller then decodes from the stream, so none of these is a failure.
// A read error ends the bytes as the end of the file would for the stdio
// source, which libjpeg warns of and decodes past.
bool read_whole_file(FILE* file, unsigned char** bytes, size_t* size) {
  struct stat st;
  int fd = fileno(file);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t start = ftello(file);
  if (start < 0 || st.st_size < start) return false;
  size_t expected = static_cast<size_t>(st.st_size - start);
  if (expected > kWholeFileLimit) return false;
  // Room for one byte more than expected, so the end is seen without a regrow.
  size_t capacity = expected + 1;
  unsigned char* buffer = static_cast<unsigned char*>(core_malloc(capacity));
  if (buffer == NULL) return false;
  size_t length = 0;
  for (;;) {
    length += fread(buffer + length, 1, capacity - length, file);
    if (length < capacity) break;  // end of file, or an error
    size_t bigger = capacity * 2;
    unsigned char* grown =
        bigger - 1 > kWholeFileLimit ? NULL : static_cast<unsigned char*>(core_malloc(bigger));
    if (grown == NULL) {
      // A regular file seeks back; should it not, the bytes read so far are
      // all that this load can still decode.
      if (fseeko(file, start, SEEK_SET) != 0) break;
      free(buffer);
      return false;
    }
    memcpy(grown, buffer, length);
    free(buffer);
    buffer = grown;
    capacity = bigger;
  }
  *bytes = buffer;
  *size = length;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row-by-row decoding.

struct JpegRowReader {
  jpeg_decompress_struct cinfo;  // first: libjpeg's pointer to it is a pointer to the reader
  JpegErrorManager jerr;
  RowSource* report;     // where libjpeg's words go (a failure's reason, warnings); may be null
  ScanCount progress;
  JpegMarker* markers;
  size_t marker_count;
  unsigned char* bytes;  // the whole file, when it was read into memory
  size_t size;
  uint64_t file_size;    // the bytes of the file from its start; 0 when not known
  unsigned char* fast;   // the whole 1/8 image, when our own decode made it
  unsigned fast_row;     // the rows of it handed out
  bool created;
  bool failed;
};

extern "C" {
// Warnings are counted (the scan limit reads the count), put in the
// report, and shown by nobody.
static void silent_output_message(j_common_ptr) {}

static void rows_emit_message(j_common_ptr common, int level) {
  if (level >= 0) return;  // trace messages
  JpegRowReader* r = reinterpret_cast<JpegRowReader*>(common);
  common->err->num_warnings++;
  if (r->report != NULL) {
    char text[JMSG_LENGTH_MAX];
    (*common->err->format_message)(common, text);
    source_warn(r->report, text);
  }
}

// libjpeg's words for the failure into the report, then the reader's
// return point. Never returns.
static void rows_error_exit(j_common_ptr common) {
  JpegRowReader* r = reinterpret_cast<JpegRowReader*>(common);
  if (r->report != NULL) {
    char text[JMSG_LENGTH_MAX];
    if (common->err->msg_code == kScanLimitMessage) {
      snprintf(text, sizeof text, "more scans than the decoder allows");
    } else {
      (*common->err->format_message)(common, text);
    }
    source_fail(r->report, text);
  }
  longjmp(r->jerr.setjmp_buffer, 1);
}
}

namespace {

// Every libjpeg call of the reader runs under this return point, armed by
// the function that makes the call: a long jump marks the reader failed and
// leaves it for close. The functions that arm it hold only trivially
// destructible locals.
#define JPEG_ROWS_GUARD(reader)                                  \
  do {                                                           \
    if ((reader)->failed) return JPEG_LOAD_DECODE_FAILED;        \
    if (setjmp((reader)->jerr.setjmp_buffer)) {                  \
      (reader)->failed = true;                                   \
      return JPEG_LOAD_DECODE_FAILED;                            \
    }                                                            \
  } while (0)

// The bytes left in a regular file from the stream's position; 0 for
// anything else, whose length cannot be known before it is read.
uint64_t regular_file_size(FILE* file) {
  struct stat st;
  int fd = fileno(file);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  off_t start = ftello(file);
  if (start < 0 || st.st_size < start) return 0;
  return static_cast<uint64_t>(st.st_size - start);
}

// The bytes of the whole-image coefficient buffer libjpeg makes for a file
// of several scans: every component's blocks, padded to its sampling
// factors, 64 coefficients of 2 bytes each.
uint64_t coefficient_bytes(j_decompress_ptr cinfo) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info* c = &cinfo->comp_info[i];
    uint64_t h = c->h_samp_factor > 0 ? static_cast<uint64_t>(c->h_samp_factor) : 1;
    uint64_t v = c->v_samp_factor > 0 ? static_cast<uint64_t>(c->v_samp_factor) : 1;
    uint64_t w = (c->width_in_blocks + h - 1) / h * h;
    uint64_t rows = (c->height_in_blocks + v - 1) / v * v;
    blocks += w * rows;  // each below 2^32
  }
  return blocks * DCTSIZE2 * sizeof(JCOEF);
}

// A file of several scans whose coefficients would fill far more memory
// than its size can account for (jpeg_rows_start).
bool out_of_proportion(const JpegRowReader* r) {
  if (r->file_size == 0) return false;
  j_decompress_ptr cinfo = const_cast<j_decompress_ptr>(&r->cinfo);
  if (!jpeg_has_multiple_scans(cinfo)) return false;
  uint64_t bytes = coefficient_bytes(cinfo);
  return bytes > JPEG_ROWS_MAX_COEFFICIENT_BYTES &&
         r->file_size < bytes / JPEG_ROWS_MIN_FILE_SHARE;
}

// The decoded form of the file's colour space; 0 where there is none.
int decoded_components(J_COLOR_SPACE out) {
  if (out == JCS_GRAYSCALE) return 1;
  if (out == JCS_RGB) return 3;
  if (out == JCS_CMYK) return 4;
  return 0;
}

// The kept markers as a plain list; false when it cannot be had.
bool list_markers(JpegRowReader* r) {
  size_t n = 0;
  for (jpeg_saved_marker_ptr m = r->cinfo.marker_list; m != NULL; m = m->next) ++n;
  if (n == 0) return true;
  size_t bytes = 0;
  if (!checked_mul(n, sizeof(JpegMarker), &bytes)) return false;
  r->markers = static_cast<JpegMarker*>(core_malloc(bytes));
  if (r->markers == NULL) return false;
  for (jpeg_saved_marker_ptr m = r->cinfo.marker_list; m != NULL; m = m->next) {
    JpegMarker& out = r->markers[r->marker_count++];
    out.code = m->marker;
    out.data = m->data;
    out.size = m->data_length;
  }
  return true;
}

// From the caller's bytes when `bytes` is set, else from the stream.
JpegLoadStatus rows_open(JpegRowReader* r, FILE* file, const unsigned char* bytes, size_t size,
                         JpegHeader* header) {
  JPEG_ROWS_GUARD(r);
  r->created = true;  // destroy copes with an object that create left half made
  jpeg_create_decompress(&r->cinfo);
  r->progress.pub.progress_monitor = limit_scans;
  r->cinfo.progress = &r->progress.pub;  // set after create, which clears it
  // Read whole when it can be, as jpeg_load_file does, for the same speed.
  if (bytes != NULL) {
    jpeg_mem_src(&r->cinfo, bytes, static_cast<unsigned long>(size));
    r->file_size = size;
  } else if (read_whole_file(file, &r->bytes, &r->size)) {
    jpeg_mem_src(&r->cinfo, r->bytes, static_cast<unsigned long>(r->size));
    r->file_size = r->size;
  } else {
    r->file_size = regular_file_size(file);
    jpeg_stdio_src(&r->cinfo, file);
  }
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&r->cinfo, TRUE);
  if (!list_markers(r)) return JPEG_LOAD_NO_MEMORY;
  header->width = r->cinfo.image_width;
  header->height = r->cinfo.image_height;
  header->components = decoded_components(r->cinfo.out_color_space);
  header->inverted = r->cinfo.saw_Adobe_marker != 0;
  header->markers = r->markers;
  header->marker_count = r->marker_count;
  return JPEG_LOAD_OK;
}

}  // namespace

namespace {

JpegLoadStatus new_reader(FILE* file, const unsigned char* bytes, size_t size, JpegRowReader** out,
                          JpegHeader* header, RowSource* report) {
  JpegRowReader* r = static_cast<JpegRowReader*>(core_calloc(1, sizeof(JpegRowReader)));
  if (r == NULL) return JPEG_LOAD_NO_MEMORY;
  r->report = report;
  r->cinfo.err = jpeg_std_error(&r->jerr.pub);
  r->jerr.pub.error_exit = rows_error_exit;
  r->jerr.pub.emit_message = rows_emit_message;
  r->jerr.pub.output_message = silent_output_message;
  JpegLoadStatus status = rows_open(r, file, bytes, size, header);
  if (status != JPEG_LOAD_OK) {
    jpeg_rows_close(r);
    return status;
  }
  *out = r;
  return JPEG_LOAD_OK;
}

}  // namespace

JpegLoadStatus jpeg_rows_open(FILE* file, JpegRowReader** out, JpegHeader* header,
                              RowSource* report) {
  return new_reader(file, NULL, 0, out, header, report);
}

JpegLoadStatus jpeg_rows_open_memory(const unsigned char* bytes, size_t size, JpegRowReader** out,
                                     JpegHeader* header, RowSource* report) {
  return new_reader(NULL, bytes, size, out, header, report);
}

namespace {

// The scale, then the decoded size as libjpeg rounds it; with `start`,
// decompression starts at that scale.
JpegLoadStatus rows_scale(JpegRowReader* r, int scale_num, bool start, unsigned* width,
                          unsigned* height) {
  JPEG_ROWS_GUARD(r);
  r->cinfo.scale_num = static_cast<unsigned>(scale_num);
  r->cinfo.scale_denom = 8;
  if (start && out_of_proportion(r)) {
    r->failed = true;
    return JPEG_LOAD_TOO_LARGE;
  }
  if (start && scale_num == 1 && r->bytes != NULL && g_fast_eighth) {
    // Our own decode of the whole image, when it takes the file; libjpeg's
    // otherwise, from the same state (ours only reads it).
    jpeg_calc_output_dimensions(&r->cinfo);
    size_t row_bytes = 0, total = 0;
    if (checked_mul(r->cinfo.output_width, static_cast<size_t>(r->cinfo.output_components),
                    &row_bytes) &&
        checked_mul(row_bytes, r->cinfo.output_height, &total)) {
      r->fast = static_cast<unsigned char*>(core_malloc(total));
      if (r->fast == NULL) return JPEG_LOAD_NO_MEMORY;
      JpegFastResult fast = jpeg_fast_eighth(&r->cinfo, r->bytes, r->size, r->fast, row_bytes);
      if (fast == JPEG_FAST_NO_MEMORY) return JPEG_LOAD_NO_MEMORY;
      if (fast != JPEG_FAST_DONE) {
        free(r->fast);
        r->fast = NULL;
      }
    }
  }
  if (start && r->fast != NULL) {
    r->fast_row = 0;
  } else if (start) {
    jpeg_start_decompress(&r->cinfo);
  } else {
    jpeg_calc_output_dimensions(&r->cinfo);
  }
  *width = r->cinfo.output_width;
  *height = r->cinfo.output_height;
  return JPEG_LOAD_OK;
}

}  // namespace

JpegLoadStatus jpeg_rows_scaled_size(JpegRowReader* r, int scale_num, unsigned* width,
                                     unsigned* height) {
  return rows_scale(r, scale_num, false, width, height);
}

JpegLoadStatus jpeg_rows_start(JpegRowReader* r, int scale_num, unsigned* width,
                               unsigned* height) {
  return rows_scale(r, scale_num, true, width, height);
}

JpegLoadStatus jpeg_rows_read(JpegRowReader* r, unsigned char* const* rows, unsigned count) {
  JPEG_ROWS_GUARD(r);
  if (r->fast != NULL) {
    size_t row_bytes = size_t(r->cinfo.output_width) * static_cast<size_t>(r->cinfo.output_components);
    for (unsigned i = 0; i < count; ++i) {
      if (r->fast_row >= r->cinfo.output_height) {
        r->failed = true;
        return JPEG_LOAD_DECODE_FAILED;
      }
      memcpy(rows[i], r->fast + size_t(r->fast_row++) * row_bytes, row_bytes);
    }
    return JPEG_LOAD_OK;
  }
  unsigned done = 0;
  while (done < count) {
    if (r->cinfo.output_scanline >= r->cinfo.output_height) {
      r->failed = true;  // asked for more rows than the image has
      return JPEG_LOAD_DECODE_FAILED;
    }
    done += jpeg_read_scanlines(&r->cinfo, const_cast<JSAMPARRAY>(rows + done), count - done);
  }
  return JPEG_LOAD_OK;
}

JpegLoadStatus jpeg_rows_finish(JpegRowReader* r) {
  JPEG_ROWS_GUARD(r);
  // Our decode took the file only if EOI follows its data at once: there is
  // nothing after it for libjpeg to read or fail on.
  if (r->fast != NULL) return JPEG_LOAD_OK;
  if (r->cinfo.output_scanline < r->cinfo.output_height) {
    // A row from libjpeg's own pool, released with the object.
    JSAMPARRAY row = (*r->cinfo.mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(&r->cinfo), JPOOL_IMAGE,
        r->cinfo.output_width * static_cast<JDIMENSION>(r->cinfo.output_components), 1);
    while (r->cinfo.output_scanline < r->cinfo.output_height) jpeg_read_scanlines(&r->cinfo, row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  return JPEG_LOAD_OK;
}

void jpeg_rows_close(JpegRowReader* r) {
  if (r == NULL) return;
  if (r->created) jpeg_destroy_decompress(&r->cinfo);
  free(r->markers);
  free(r->fast);
  free(r->bytes);
  free(r);
}

void jpeg_load_set_fast_eighth(bool on) { g_fast_eighth = on; }

void jpeg_load_set_arithmetic_floor(uint64_t units) {
  g_arithmetic_floor = units == 0 ? kArithmeticDefaultFloor : units;
}

JpegLoadStatus jpeg_load_file(const char* path, int target_width, int target_height,
                              JpegImage* out) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return JPEG_LOAD_OPEN_FAILED;
  JpegSource source = {file, NULL, 0};
  unsigned char* bytes = NULL;
  if (read_whole_file(file, &bytes, &source.size)) {
    fclose(file);  // every byte is in memory
    file = NULL;
    source.file = NULL;
    source.bytes = bytes;
  }
  JpegLoadStatus status = decode(&source, target_width, target_height, out);
  free(bytes);
  if (file != NULL) fclose(file);
  return status;
}

JpegLoadStatus jpeg_load_stream(FILE* file, int target_width, int target_height,
                                JpegImage* out) {
  JpegSource source = {file, NULL, 0};
  return decode(&source, target_width, target_height, out);
}

JpegLoadStatus jpeg_load_memory(const unsigned char* bytes, size_t size, int target_width,
                                int target_height, JpegImage* out) {
  JpegSource source = {NULL, bytes, size};
  return decode(&source, target_width, target_height, out);
}
