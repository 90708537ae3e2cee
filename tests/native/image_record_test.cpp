// The image record: layout of new and borrowed records, re-description,
// refusals, allocation failures and the four failure words.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/alloc.h"
#include "raster/imaging.h"
#include "raster_test_util.h"

namespace {

using raster_test::capture_stdout;

// Checks image records through their whole life: creation with an owned or a borrowed block,
// re-description in place, rebuilding of the row table, and deletion. The mode decides the pixel
// size and which of two row tables is filled, and a shared helper compares that table with the
// block. Refusals and failed allocations are seen as a word on stdout and a null record. Tests
// that make allocations fail set a process-wide countdown, which they must put back to -1 before
// going on.
struct ModeRow {
  const char* mode;
  int32_t bands;
  uint32_t pixel_size;
  bool grey;
};
const ModeRow kModeRows[] = {{"L", 1, 1, true}, {"RGB", 3, 3, false}, {"RGBA", 4, 4, false}};

// Exactly one table may be set: rows8 for grey, rows for the other modes. Row i must start i *
// line_size bytes into the block, with no gap between rows. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void expect_rows(Imaging im, unsigned char* data, bool grey) {
  unsigned char** table = grey ? im->rows8 : im->rows;
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(nullptr, grey ? im->rows : im->rows8);
  for (uint32_t i = 0; i < im->height; ++i) {
    EXPECT_EQ(data + static_cast<size_t>(i) * im->line_size, table[i]) << "row " << i;
  }
}

TEST(ImageRecord, NewDescribesEachMode) {
  for (const ModeRow& m : kModeRows) {
    SCOPED_TRACE(m.mode);
    Imaging im = ImagingNew(m.mode, 5, 2);
    ASSERT_NE(nullptr, im);
    // On two char pointers EXPECT_EQ compares addresses, so the mode string has to outlive the
    // record.
    EXPECT_EQ(m.mode, im->mode);  // referred to, not copied
    EXPECT_EQ(0, im->sample_type);
    EXPECT_EQ(m.bands, im->bands);
    EXPECT_EQ(m.pixel_size, im->pixel_size);
    EXPECT_EQ(5u, im->width);
    EXPECT_EQ(2u, im->height);
    // Lines carry no padding: RGB at 5x2 gives 15 bytes a line and 30 in the block.
    EXPECT_EQ(static_cast<int32_t>(5 * m.pixel_size), im->line_size);
    EXPECT_EQ(static_cast<int32_t>(10 * m.pixel_size), im->data_size);
    ASSERT_NE(nullptr, im->data);
    expect_rows(im, im->data, m.grey);
    memset(im->data, 1, static_cast<size_t>(im->data_size));  // the block is really that long
    ImagingDelete(im);
  }
}

TEST(ImageRecord, NewWithDataBorrowsTheBlock) {
  unsigned char block[24];
  for (int i = 0; i < 24; ++i) block[i] = static_cast<unsigned char>(i * 3);
  Imaging im = ImagingNewWithData("RGBA", 2, 3, block);
  ASSERT_NE(nullptr, im);
  EXPECT_EQ(block, im->data);
  EXPECT_EQ(8, im->line_size);
  EXPECT_EQ(24, im->data_size);
  expect_rows(im, block, false);
  EXPECT_EQ(block + 16, im->rows[2]);
  // The block is on the stack, so the record has to go through the deleter that leaves the data
  // alone.
  ImagingDeleteNotData(im);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(i * 3, block[i]);  // untouched and still ours
  block[0] = 7;
}

TEST(ImageRecord, ZeroHeightGivesAnEmptyTable) {
  Imaging im = ImagingNew("L", 7, 0);
  ASSERT_NE(nullptr, im);
  EXPECT_EQ(0, im->data_size);
  EXPECT_EQ(7, im->line_size);
  // The table exists even with no rows, so a non-null table does not mean that there is a row to
  // read.
  EXPECT_NE(nullptr, im->rows8);
  ImagingDelete(im);
}

TEST(ImageRecord, UpdateRedescribesAndUpdateRowPointersRebuilds) {
  // The block is 12 * 4 = 48 bytes, and the descriptions below are chosen to need exactly that:
  // RGBA 3x4, four-byte pixels at 2x6, and L 48x1. ImagingUpdate leaves data and data_size as they
  // are, so a larger description would put rows outside the block.
  Imaging im = ImagingNew("L", 12, 4);
  unsigned char* data = im->data;
  // Kept because ImagingUpdate clears the record's pointer, after which the old table could not be
  // freed.
  unsigned char** old_table = im->rows8;
  ImagingUpdate(im, "RGBA", 3, 4);
  EXPECT_EQ(4, im->bands);
  EXPECT_EQ(4u, im->pixel_size);
  EXPECT_EQ(12, im->line_size);
  EXPECT_EQ(nullptr, im->rows);
  EXPECT_EQ(nullptr, im->rows8);
  EXPECT_EQ(48, im->data_size);  // untouched
  EXPECT_EQ(data, im->data);
  ImagingUpdateRowPointers(im);
  expect_rows(im, data, false);
  free(old_table);  // Update drops the old table without freeing it

  // An unknown mode keeps the previous pixel description.
  unsigned char** rgba_table = im->rows;
  // The mode pointer and the size change although the mode is unknown; only the pixel size and
  // bands stay. With 4 bytes a pixel a line is 2 * 4 = 8 bytes, so row 5 starts at byte 40.
  ImagingUpdate(im, "CMYK", 2, 6);
  free(rgba_table);
  EXPECT_STREQ("CMYK", im->mode);
  EXPECT_EQ(4u, im->pixel_size);
  EXPECT_EQ(4, im->bands);
  EXPECT_EQ(8, im->line_size);
  EXPECT_EQ(nullptr, im->rows);
  ImagingUpdateRowPointers(im);
  EXPECT_EQ(data + 40, im->rows[5]);
  // Freed by hand, as the next ImagingUpdate forgets the pointer; until then it dangles.
  free(im->rows);

  // Back to grey, the table moves from rows to rows8, and the one row spans all 48 bytes.
  ImagingUpdate(im, "L", 48, 1);
  ImagingUpdateRowPointers(im);
  expect_rows(im, data, true);
  ImagingDelete(im);
}

TEST(ImageRecord, UpdateRowPointersReportsAFailedTable) {
  Imaging im = ImagingNew("RGB", 2, 2);
  unsigned char** table = im->rows;
  // The same description again, used only to make the record drop its table.
  ImagingUpdate(im, "RGB", 2, 2);
  core_alloc_fail_after(0);
  EXPECT_EQ("MemoryError\n", capture_stdout([&] { ImagingUpdateRowPointers(im); }));
  core_alloc_fail_after(-1);
  EXPECT_EQ(nullptr, im->rows);
  // The saved table goes back into the record so that ImagingDelete can release it.
  im->rows = table;
  ImagingDelete(im);
}

TEST(ImageRecord, ErrorReportersPrintTheirName) {
  struct Case {
    Imaging (*fn)(void);
    const char* word;
  };
  const Case cases[] = {{ImagingError_ModeError, "ModeError\n"},
                        {ImagingError_Mismatch, "Mismatch\n"},
                        {ImagingError_MemoryError, "MemoryError\n"},
                        {ImagingError_ValueError, "ValueError\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Starts non-null, so the check below proves that the reporter returned null.
    Imaging result = reinterpret_cast<Imaging>(1);
    EXPECT_EQ(c.word, capture_stdout([&] { result = c.fn(); }));
    EXPECT_EQ(nullptr, result);
  }
}

// Other modes are refused; sizes whose line or block byte count does not fit
// the record's 32-bit fields are refused before anything is allocated.
TEST(ImageRecord, RefusesModesAndSizesItCannotDescribe) {
  struct Case {
    const char* name;
    const char* mode;
    uint32_t width, height;
    const char* word;
  };
  // The sizes sit at the limits of int32, whose largest value is 2^31 - 1. RGBA at 2^15 x 2^14 has
  // lines of 2^17 bytes and a block of 2^31, one too many. RGB at width 2^30 needs 3 * 2^30 bytes
  // a line and fails on that alone, as its block is 0 bytes. RGBA at width 2^30 has a line of 2^32
  // bytes, which 32-bit arithmetic would wrap to 0.
  const Case cases[] = {
      {"CMYK", "CMYK", 2, 2, "ModeError\n"},
      {"lower case", "rgb", 2, 2, "ModeError\n"},
      {"empty mode", "", 2, 2, "ModeError\n"},
      {"null mode", nullptr, 2, 2, "ModeError\n"},
      {"block 2^32", "L", 65536, 65536, "MemoryError\n"},
      {"block 2^31", "RGBA", 1u << 15, 1u << 14, "MemoryError\n"},
      {"line over int32, no rows", "RGB", 1u << 30, 0, "MemoryError\n"},
      {"width 2^32-1", "RGBA", 0xFFFFFFFFu, 1, "MemoryError\n"},
      {"block wraps 64 bits in 32", "RGBA", 0x40000000u, 0x40000000u, "MemoryError\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before both calls; an equal count afterwards shows that the refusal came before any
    // core allocation.
    uint64_t allocs = core_alloc_count();
    Imaging a = reinterpret_cast<Imaging>(1), b = reinterpret_cast<Imaging>(1);
    unsigned char block[4];
    EXPECT_EQ(c.word, capture_stdout([&] { a = ImagingNew(c.mode, c.width, c.height); }));
    EXPECT_EQ(c.word,
              capture_stdout([&] { b = ImagingNewWithData(c.mode, c.width, c.height, block); }));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(allocs, core_alloc_count());
  }
  // The largest block that fits is accepted.
  Imaging im = ImagingNewWithData("L", 0x7FFFFFFF, 1, reinterpret_cast<unsigned char*>(16));
  ASSERT_NE(nullptr, im);
  EXPECT_EQ(0x7FFFFFFF, im->data_size);
  ImagingDeleteNotData(im);
}

// Each allocation in turn fails: MemoryError, no record, nothing kept.
TEST(ImageRecord, AllocationFailuresReleaseWhatWasTaken) {
  for (int owned = 0; owned < 2; ++owned) {
    long steps = owned ? 3 : 2;  // record, [block,] row table
    // n is how many allocations succeed before one fails: with an owned block, n = 1 lets the
    // record through and fails the block.
    for (long n = 0; n < steps; ++n) {
      SCOPED_TRACE(testing::Message() << (owned ? "ImagingNew" : "ImagingNewWithData")
                                      << ", allocation " << n << " fails");
      unsigned char block[30];
      Imaging im = reinterpret_cast<Imaging>(1);
      core_alloc_fail_after(n);
      std::string printed = capture_stdout([&] {
        im = owned ? ImagingNew("RGB", 5, 2) : ImagingNewWithData("RGB", 5, 2, block);
      });
      core_alloc_fail_after(-1);
      EXPECT_EQ("MemoryError\n", printed);
      EXPECT_EQ(nullptr, im);
      // Checked within the loop, so a leak is tied to the allocation whose failure caused it.
      EXPECT_TRUE(raster_test::no_leaks_now());
    }
    // With exactly this many allocations allowed the call must succeed; one more inside it would
    // fail here and show that steps is out of date.
    core_alloc_fail_after(steps);
    unsigned char block[30];
    Imaging im = owned ? ImagingNew("RGB", 5, 2) : ImagingNewWithData("RGB", 5, 2, block);
    core_alloc_fail_after(-1);
    EXPECT_NE(nullptr, im);
    if (owned) ImagingDelete(im); else ImagingDeleteNotData(im);
  }
}

TEST(ImageRecord, DeletingNothingIsHarmless) {
  // Null is what a refused or failed creation returns, so callers may pass that result on to
  // either deleter unchecked.
  ImagingDelete(NULL);
  ImagingDeleteNotData(NULL);
}

}  // namespace
