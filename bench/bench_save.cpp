// The PNG writer against its peers: time and bytes of save_png's core at the
// default level and at level 1 beside libpng's defaults (the writer as it
// was), OpenCV's imwrite (its default, and level 6) and libvips' pngsave, on
// the 1500 x 1000 photo, the 256 x 171 preview, the 6000 x 4000 photo at
// level 1 (a save of many pieces) and a set of real images; the
// thumbnail road over real files against OpenCV's; the heap of one save.
//
//   brimsel_save_bench --inputs=DIR [--set=DIR] [--road=DIR] [--scratch=DIR]
//                      [--repetitions=N] [--min-sample-ms=MS] [--filter=REGEX]
//
// --set and --road are corpus directories made by scripts/bench_corpus.sh
// (their corpus.tsv lists the files). Every group's rows run back to back
// in each repetition, in an order that turns by one row per repetition; a
// ratio is the median over the repetitions of module / peer in the same
// repetition. Outputs go to --scratch (default /dev/shm, so that the disk's
// flushes do not weigh in: the rows write the same few paths again, and the
// module's save flushes a new file to the disk before renaming it over one
// that stood there).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips.h>

#include "alloc_trace.h"
#include "bench_io.h"
#include "codecs/jpeg_loader.h"
#include "codecs/png_loader.h"
#include "codecs/png_writer.h"
#include "raster/resize.h"

namespace {

std::string g_scratch = "/dev/shm";
FILE* g_report = stdout;  // the tables; stdout itself goes nowhere (the JPEG core prints there)

double now() { return bench_now(); }
double median(std::vector<double> v) { return bench_median(std::move(v)); }

uint64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// An image in every peer's own form, made before any timing.
struct Picture {
  BenchImage pixels;    // RGB order, as the module holds it
  cv::Mat bgr;          // OpenCV's channel order
  VipsImage* vips = nullptr;
};

void picture_from(Picture* p) {
  const BenchImage& im = p->pixels;
  int type = im.channels == 1 ? CV_8UC1 : im.channels == 3 ? CV_8UC3 : CV_8UC4;
  cv::Mat rgb(im.height, im.width, type, im.data);
  if (im.channels == 1) p->bgr = rgb.clone();
  else cv::cvtColor(rgb, p->bgr, im.channels == 3 ? cv::COLOR_RGB2BGR : cv::COLOR_RGBA2BGRA);
  p->vips = vips_image_new_from_memory(im.data, im.size(), im.width, im.height, im.channels,
                                       VIPS_FORMAT_UCHAR);
}

int color_type_of(int channels) { return channels == 1 ? 0 : channels == 3 ? 2 : 6; }

bool module_save(const Picture& p, const std::string& path, int level) {
  const BenchImage& im = p.pixels;
  return png_save_file(path.c_str(), im.data, im.width, im.height, color_type_of(im.channels),
                       static_cast<size_t>(im.width) * im.channels, nullptr, 0,
                       level < 0 ? PNG_SAVE_DEFAULT_LEVEL : level) == PNG_SAVE_OK;
}

bool opencv_save(const Picture& p, const std::string& path, int level) {
  std::vector<int> params;
  if (level >= 0) params = {cv::IMWRITE_PNG_COMPRESSION, level};
  return cv::imwrite(path, p.bgr, params);
}

bool vips_save(const Picture& p, const std::string& path) {
  return vips_pngsave(p.vips, path.c_str(), NULL) == 0;
}

struct Row {
  std::string name;
  // Saves (or runs the road) once; bytes, when given, gets the bytes written.
  std::function<bool(uint64_t* bytes)> call;
  int calls = 1;
  uint64_t bytes = 0;
  bool failed = false;
  std::vector<double> ms;
};

struct Group {
  std::string name, what;
  std::vector<Row> rows;  // rows[0] is the module's
};

double time_calls(Row& r) {
  double t = now();
  for (int k = 0; k < r.calls; ++k) {
    if (!r.call(nullptr)) {
      r.failed = true;
      return NAN;
    }
  }
  return (now() - t) * 1e3 / r.calls;
}

void run_group(Group& g, int repetitions, double min_sample_ms) {
  for (Row& r : g.rows) {
    double t = now();
    if (!r.call(&r.bytes)) {
      r.failed = true;
      fprintf(stderr, "brimsel_save_bench: %s failed\n", r.name.c_str());
      continue;
    }
    double ms = (now() - t) * 1e3;
    r.calls = std::max(1, std::min(500, static_cast<int>(std::ceil(min_sample_ms / ms))));
  }
  size_t n = g.rows.size();
  for (int rep = 0; rep < repetitions; ++rep) {
    for (size_t i = 0; i < n; ++i) {
      Row& r = g.rows[(i + rep) % n];
      if (!r.failed) r.ms.push_back(time_calls(r));
    }
    fprintf(stderr, ".");
  }
  fprintf(stderr, " %s\n", g.name.c_str());
}

void print_group(const Group& g) {
  const Row& mod = g.rows[0];
  fprintf(g_report, "\n%s: %s\n\n| row | median (ms) | module / row, time [range] | bytes | module / row, bytes |\n"
         "|---|---|---|---|---|\n", g.name.c_str(), g.what.c_str());
  for (const Row& r : g.rows) {
    if (r.failed || r.ms.empty()) {
      fprintf(g_report, "| %s | failed | | | |\n", r.name.c_str());
      continue;
    }
    std::vector<double> ratio;
    for (size_t k = 0; k < r.ms.size() && k < mod.ms.size(); ++k) ratio.push_back(mod.ms[k] / r.ms[k]);
    std::string time_ratio = "";
    char buf[128];
    if (&r != &mod) {
      snprintf(buf, sizeof buf, "%.3f [%.3f - %.3f]", median(ratio),
               *std::min_element(ratio.begin(), ratio.end()),
               *std::max_element(ratio.begin(), ratio.end()));
      time_ratio = buf;
    }
    std::string bytes_ratio = "";
    if (&r != &mod && r.bytes) {
      snprintf(buf, sizeof buf, "%.4f", static_cast<double>(mod.bytes) / r.bytes);
      bytes_ratio = buf;
    }
    fprintf(g_report, "| %s | %.3f | %s | %llu | %s |\n", r.name.c_str(), median(r.ms), time_ratio.c_str(),
           static_cast<unsigned long long>(r.bytes), bytes_ratio.c_str());
  }
  fflush(g_report);
}

// The save rows over a list of pictures: the module at `level` (-1 for its
// default) first, then the peers. One call saves every picture once.
Group save_group(const std::string& name, const std::string& what,
                 const std::vector<Picture>* pictures, int level) {
  Group g;
  g.name = name;
  g.what = what;
  auto over_all = [pictures](const std::string& stem, std::function<bool(const Picture&, const std::string&)> save) {
    return [pictures, stem, save](uint64_t* bytes) {
      for (size_t i = 0; i < pictures->size(); ++i) {
        std::string path = g_scratch + "/" + stem + std::to_string(i % 4) + ".png";
        if (!save((*pictures)[i], path)) return false;
        if (bytes) *bytes += file_size(path);
      }
      return true;
    };
  };
  std::string stem = "brimsel_save_" + name + "_";
  Row r;
  r.name = level < 0 ? "module default (6)" : "module level " + std::to_string(level);
  r.call = over_all(stem + "module", [level](const Picture& p, const std::string& path) {
    return module_save(p, path, level);
  });
  g.rows.push_back(r);
  r.name = "libpng defaults";
  r.call = over_all(stem + "libpng", [](const Picture& p, const std::string& path) {
    return floor_save_png(path.c_str(), p.pixels);
  });
  g.rows.push_back(r);
  r.name = "opencv imwrite default (1, RLE)";
  r.call = over_all(stem + "cv", [](const Picture& p, const std::string& path) {
    return opencv_save(p, path, -1);
  });
  g.rows.push_back(r);
  r.name = "opencv imwrite level 6";
  r.call = over_all(stem + "cv6", [](const Picture& p, const std::string& path) {
    return opencv_save(p, path, 6);
  });
  g.rows.push_back(r);
  r.name = "vips pngsave";
  r.call = over_all(stem + "vips", [](const Picture& p, const std::string& path) {
    return vips_save(p, path);
  });
  g.rows.push_back(r);
  return g;
}

// ------------------------------------------------------------------ corpus

struct CorpusFile {
  std::string path, format, mode;
  int width = 0, height = 0;
};

std::vector<CorpusFile> read_corpus(const std::string& dir) {
  std::vector<CorpusFile> files;
  std::ifstream in(dir + "/corpus.tsv");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    if (cols.size() < 9) continue;
    CorpusFile f;
    f.path = dir + "/" + cols[0];
    f.format = cols[3];
    f.width = atoi(cols[4].c_str());
    f.height = atoi(cols[5].c_str());
    f.mode = cols[6];
    if (f.mode == "L" || f.mode == "RGB" || f.mode == "RGBA") files.push_back(f);
  }
  return files;
}

// The thumbnail's size: the longest side 256, the other in proportion.
void thumb_size(int w, int h, int* tw, int* th) {
  if (w >= h) {
    *tw = 256;
    *th = std::max(1, static_cast<int>(std::lround(256.0 * h / w)));
  } else {
    *th = 256;
    *tw = std::max(1, static_cast<int>(std::lround(256.0 * w / h)));
  }
}

// The module's road: load (the JPEG decoder scaling towards 256 x 256),
// the antialias resize, save_png's core.
bool module_thumbnail(const CorpusFile& f, const std::string& out, int level) {
  unsigned char* data = nullptr;
  int w = 0, h = 0, channels = 0;
  if (f.format == "jpeg") {
    JpegImage im;
    if (jpeg_load_file(f.path.c_str(), 256, 256, &im) != JPEG_LOAD_OK) return false;
    data = im.data;
    w = im.width;
    h = im.height;
    channels = im.components;
  } else {
    PngImage im;
    if (png_load_file(f.path.c_str(), &im) != PNG_LOAD_OK) return false;
    free(im.texts);
    data = im.data;
    w = im.width;
    h = im.height;
    channels = im.channels;
  }
  int tw = 0, th = 0;
  thumb_size(f.width, f.height, &tw, &th);
  const char* mode = channels == 1 ? "L" : channels == 3 ? "RGB" : "RGBA";
  ResizeResult small;
  bool ok = (channels == 1 || channels == 3 || channels == 4) &&
            resize_pixels(mode, data, w, h, tw, th, 1, &small);
  free(data);
  if (!ok) return false;
  ok = png_save_file(out.c_str(), small.data, tw, th, color_type_of(channels),
                     static_cast<size_t>(tw) * channels, nullptr, 0,
                     level < 0 ? PNG_SAVE_DEFAULT_LEVEL : level) == PNG_SAVE_OK;
  free(small.data);
  return ok;
}

// OpenCV's road: imread with its reduced-size flags for a JPEG (the same
// reduction as the module's), grey kept grey, PNG as stored; INTER_AREA;
// imwrite.
bool opencv_thumbnail(const CorpusFile& f, const std::string& out, int level) {
  int flag = cv::IMREAD_UNCHANGED;
  if (f.format == "jpeg") {
    double ratio = std::min(f.width / 256.0, f.height / 256.0);
    bool grey = f.mode == "L";
    flag = ratio >= 8 ? (grey ? cv::IMREAD_REDUCED_GRAYSCALE_8 : cv::IMREAD_REDUCED_COLOR_8)
         : ratio >= 4 ? (grey ? cv::IMREAD_REDUCED_GRAYSCALE_4 : cv::IMREAD_REDUCED_COLOR_4)
         : ratio >= 2 ? (grey ? cv::IMREAD_REDUCED_GRAYSCALE_2 : cv::IMREAD_REDUCED_COLOR_2)
                      : (grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
  }
  cv::Mat img = cv::imread(f.path, flag);
  if (img.empty()) return false;
  int tw = 0, th = 0;
  thumb_size(f.width, f.height, &tw, &th);
  cv::Mat small;
  cv::resize(img, small, cv::Size(tw, th), 0, 0, cv::INTER_AREA);
  std::vector<int> params;
  if (level >= 0) params = {cv::IMWRITE_PNG_COMPRESSION, level};
  return cv::imwrite(out, small, params);
}

Group road_group(const std::string& name, const std::vector<CorpusFile>* files, int level,
                 const std::string& what) {
  Group g;
  g.name = name;
  g.what = what;
  auto over_all = [files](const std::string& out,
                          std::function<bool(const CorpusFile&, const std::string&)> one) {
    return [files, out, one](uint64_t* bytes) {
      for (const CorpusFile& f : *files) {
        if (!one(f, out)) return false;
        if (bytes) *bytes += file_size(out);
      }
      return true;
    };
  };
  Row r;
  r.name = level < 0 ? "module road, default (6)" : "module road, level " + std::to_string(level);
  r.call = over_all(g_scratch + "/brimsel_road_module.png", [level](const CorpusFile& f, const std::string& out) {
    return module_thumbnail(f, out, level);
  });
  g.rows.push_back(r);
  r.name = "opencv road, imwrite default";
  r.call = over_all(g_scratch + "/brimsel_road_cv.png", [](const CorpusFile& f, const std::string& out) {
    return opencv_thumbnail(f, out, -1);
  });
  g.rows.push_back(r);
  return g;
}

bool load_picture(const std::string& path, bool jpeg, Picture* p) {
  bool ok = jpeg ? floor_load_jpeg(path.c_str(), 0, 0, &p->pixels) : floor_load_png(path.c_str(), &p->pixels);
  if (!ok || (p->pixels.channels != 1 && p->pixels.channels != 3 && p->pixels.channels != 4)) {
    return false;
  }
  picture_from(p);
  return true;
}

// The heap of one save beyond its input: the peak of live blocks during the
// call, against 16 MiB plus the compressed output.
void report_memory(const BenchImage& im, const std::string& what) {
  fprintf(g_report, "\nHeap of one save of %s beyond its input (allocation log of the call, the thread's "
         "compressor made before):\n\n| level | peak extra (KiB) | compressed output (KiB) | "
         "limit: 16 MiB + output (KiB) | allocations |\n|---|---|---|---|---|\n",
         what.c_str());
  Picture p;
  p.pixels = im;
  std::string path = g_scratch + "/brimsel_save_memory.png";
  for (int level : {1, 6, 9}) {
    module_save(p, path, level);
    alloc_trace_begin();
    bool ok = module_save(p, path, level);
    AllocTrace t = alloc_trace_end(nullptr);
    uint64_t out = file_size(path);
    double limit = 16384.0 + out / 1024.0;
    fprintf(g_report, "| %d | %.1f%s | %.1f | %.1f (%s) | %zu |\n", level, t.peak_extra / 1024.0,
           ok ? "" : " (failed)", out / 1024.0, limit,
           t.peak_extra / 1024.0 < limit ? "met" : "MISSED", t.blocks);
  }
  remove(path.c_str());
  fflush(g_report);
}

}  // namespace

int main(int argc, char** argv) {
  std::string inputs = "build-bench/inputs", set_dir, road_dir, filter;
  int repetitions = 5;
  double min_sample_ms = 50;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "--inputs=", 9) == 0) inputs = a + 9;
    else if (strncmp(a, "--set=", 6) == 0) set_dir = a + 6;
    else if (strncmp(a, "--road=", 7) == 0) road_dir = a + 7;
    else if (strncmp(a, "--scratch=", 10) == 0) g_scratch = a + 10;
    else if (strncmp(a, "--repetitions=", 14) == 0) repetitions = atoi(a + 14);
    else if (strncmp(a, "--min-sample-ms=", 16) == 0) min_sample_ms = atof(a + 16);
    else if (strncmp(a, "--filter=", 9) == 0) filter = a + 9;
    else {
      fprintf(stderr, "usage: brimsel_save_bench --inputs=DIR [--set=DIR] [--road=DIR] "
                      "[--scratch=DIR] [--repetitions=N] [--min-sample-ms=MS] [--filter=REGEX]\n");
      return 2;
    }
  }
  cv::setNumThreads(1);
  if (VIPS_INIT(argv[0])) return 1;
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  // The report keeps the real stdout; the JPEG core's size lines go nowhere.
  g_report = bench_quiet_stdout();
  if (!g_report) return 1;

  std::vector<Picture> photo(1), preview(1), set;
  if (!load_picture(inputs + "/rgb_1500x1000.png", false, &photo[0])) {
    fprintf(stderr, "brimsel_save_bench: no %s/rgb_1500x1000.png (run scripts/bench.sh once)\n",
            inputs.c_str());
    return 1;
  }
  ResizeResult small;
  if (!resize_pixels("RGB", photo[0].pixels.data, 1500, 1000, 256, 171, 1, &small)) return 1;
  preview[0].pixels.data = small.data;
  preview[0].pixels.width = 256;
  preview[0].pixels.height = 171;
  preview[0].pixels.channels = 3;
  picture_from(&preview[0]);
  uint64_t set_pixels = 0;
  if (!set_dir.empty()) {
    for (const CorpusFile& f : read_corpus(set_dir)) {
      Picture p;
      if (load_picture(f.path, f.format == "jpeg", &p)) {
        set_pixels += p.pixels.size();
        set.push_back(p);
      }
    }
  }
  std::vector<CorpusFile> road;
  if (!road_dir.empty()) road = read_corpus(road_dir);
  // The 6000 x 4000 photo, 72 MB: twelve pieces and eleven joins.
  std::vector<Picture> large;
  if (std::regex_search("large_l1", std::regex(filter.empty() ? "." : filter))) {
    large.resize(1);
    if (!load_picture(inputs + "/photo_6000x4000.jpg", true, &large[0])) large.clear();
  }

  std::vector<Group> groups;
  groups.push_back(save_group("photo", "save 1500x1000 RGB photo", &photo, -1));
  groups.push_back(save_group("photo_l1", "save 1500x1000 RGB photo", &photo, 1));
  groups.push_back(save_group("preview", "save 256x171 RGB preview", &preview, -1));
  groups.push_back(save_group("preview_l1", "save 256x171 RGB preview", &preview, 1));
  if (!large.empty()) groups.push_back(save_group("large_l1", "save 6000x4000 RGB photo", &large, 1));
  if (!set.empty()) {
    char what[128];
    snprintf(what, sizeof what, "save the set: %zu real images, %.1f MB of pixels", set.size(),
             set_pixels / 1e6);
    groups.push_back(save_group("set", what, &set, -1));
    groups.push_back(save_group("set_l1", what, &set, 1));
  }
  if (!road.empty()) {
    char what[160];
    snprintf(what, sizeof what, "thumbnail road over %zu real files: load, resize to 256 (antialias / "
             "INTER_AREA), save", road.size());
    groups.push_back(road_group("road", &road, -1, what));
    groups.push_back(road_group("road_l1", &road, 1, what));
  }
  fprintf(g_report, "brimsel_save_bench: %d repetitions, outputs in %s\n", repetitions, g_scratch.c_str());
  std::regex re(filter.empty() ? "." : filter);
  for (Group& g : groups) {
    if (!std::regex_search(g.name, re)) continue;
    run_group(g, repetitions, g.name.compare(0, 4, "road") == 0 ? 0 : min_sample_ms);
    print_group(g);
  }
  if (std::regex_search("memory", re)) {
    BenchImage big;
    if (floor_load_jpeg((inputs + "/photo_6000x4000.jpg").c_str(), 0, 0, &big)) {
      report_memory(big, "the 6000x4000 RGB photo");
      bench_image_free(&big);
    }
  }
  return 0;
}
