// load_image and thumbnail on HEIF, AVIF and JPEG XL when each core
// allocation fails in turn: MemoryError, the dict as it was, no block left
// registered, nothing printed, and the interpreter lock held again.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "base/alloc.h"
#include "python/block_owner.h"
#include "python_env.h"
#include "stdout_capture.h"

namespace {

// Runs `call` (Python source filling `out`) once cleanly to count its core
// allocations and keep its pixels, then with each allocation failing.
void each_allocation_fails(const std::string& call) {
  SCOPED_TRACE(call);
  ASSERT_TRUE(run_python("out = {'keep': 1}\n" + call + "\nclean = as_bytes(out['data'])\nm.free_image(out)\n"));
  uint64_t before = core_alloc_count();
  ASSERT_TRUE(run_python("out = {'keep': 1}\n" + call + "\nm.free_image(out)\n"));
  const long allocations = static_cast<long>(core_alloc_count() - before);
  ASSERT_GE(allocations, 2);
  size_t live_blocks = block_registry_size();
  for (long k = 0; k < allocations; ++k) {
    SCOPED_TRACE("core allocation " + std::to_string(k) + " fails");
    ASSERT_TRUE(run_python("out = {'keep': 1}\nfailure = None\n"));
    core_alloc_fail_after(k);
    std::string printed = capture_fds({1, 2}, [&] {
      EXPECT_TRUE(run_python("try:\n"
                             "    " + call + "\n"
                             "except Exception as e:\n"
                             "    failure = type(e).__name__\n"));
    });
    core_alloc_fail_after(-1);
    EXPECT_EQ("", printed);
    EXPECT_EQ("MemoryError", eval_python("failure"));
    EXPECT_EQ("True", eval_python("out == {'keep': 1}"));
    EXPECT_EQ(live_blocks, block_registry_size());
    EXPECT_TRUE(another_thread_runs()) << "the call did not leave the lock as it found it";
  }
}

TEST(HeifJxlMemory, EachCoreAllocationFailureIsMemoryError) {
  ASSERT_TRUE(run_python(
      "import subprocess, tempfile, shutil, struct, zlib\n"
      "fixtures = tempfile.mkdtemp(prefix='brimsel-embed-')\n"
      "def png(path, w, h, channels):\n"
      "    def chunk(t, d):\n"
      "        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)\n"
      "    rows = b''.join(b'\\0' + bytes(bytearray((x * 9 + y * 5 + c * 70) % 256 for x in range(w)\n"
      "                                              for c in range(channels))) for y in range(h))\n"
      "    ihdr = struct.pack('>IIBBBBB', w, h, 8, {3: 2, 4: 6}[channels], 0, 0, 0)\n"
      "    with open(path, 'wb') as f:\n"
      "        f.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(rows))\n"
      "                + chunk(b'IEND', b''))\n"
      "def fixture(name):\n"
      "    return os.path.join(fixtures, name)\n"
      "png(fixture('rgb.png'), 48, 32, 3)\n"
      "png(fixture('rgba.png'), 24, 16, 4)\n"
      "null = open(os.devnull, 'wb')\n"
      "for cmd in [['heif-enc', '-q', '60', '-t', '16', fixture('rgb.png'), '-o', fixture('thumb.heic')],\n"
      "            ['heif-enc', '-q', '60', fixture('rgba.png'), '-o', fixture('rgba.heic')],\n"
      "            ['avifenc', '-s', '10', '--cicp', '12/13/6', fixture('rgb.png'), fixture('p3.avif')],\n"
      "            ['cjxl', '-d', '0', '-e', '3', fixture('rgba.png'), fixture('rgba.jxl')]]:\n"
      "    subprocess.check_call(cmd, stdout=null, stderr=null)\n"
      "null.close()\n"
      "with open(fixture('rgba.jxl'), 'rb') as f:\n"
      "    jxl_bytes = f.read()\n"
      // The first block handed out in the process grows the block registry.
      "w = {}\nm.load_image(w, fixture('rgba.heic'))\nm.free_image(w)\n"));
  for (const char* call : {"m.load_image(out, fixture('rgba.heic'))",
                           "m.thumbnail(out, fixture('thumb.heic'), 16, 16)",  // the embedded thumbnail
                           "m.thumbnail(out, fixture('thumb.heic'), 20, 20)",  // the primary, resized
                           "m.load_image(out, fixture('p3.avif'))",            // nclx: a transform from code points
                           "m.load_image(out, fixture('rgba.jxl'))",
                           "m.thumbnail_buffer(out, jxl_bytes, 10, 10)"}) {
    each_allocation_fails(call);
  }
  EXPECT_TRUE(run_python("shutil.rmtree(fixtures)\n"));
}

}  // namespace
