// Overlay and export: time and peak host memory per megapixel of the fixed
// image for tvk_overlay (both planes read back) and tvk_export_warp (field,
// texts and archive), with the lattice off and on, beside ITK's NRRD writer
// writing the same field to a file in memory-backed storage (where ITK is
// installed). The peak is the growth of the process's resident high-water
// mark during one call, after a warm-up call (Linux: reset through
// /proc/self/clear_refs).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tarvik.h"

#ifdef TVK_HAVE_ITK
#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkNrrdImageIO.h>
#include <itkVector.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
  return -1;
}

// Restarts the resident high-water mark at the current resident size.
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return bool(f);
}

struct Measure {
  double ms = 0;       // mean wall time of one call
  double peak_mb = 0;  // growth of the resident peak during one call, MiB (-1 unknown)
};

// Warm-up, the peak of one call, then the mean time of `iters` calls.
Measure measure(const std::function<bool()>& call, int iters) {
  Measure m;
  if (!call()) return Measure{-1, -1};
  const bool reset = resetPeak();
  const long before = statusKiB("VmRSS");
  call();
  const long peak = statusKiB("VmHWM");
  m.peak_mb = reset && before >= 0 && peak >= 0 ? (peak - before) / 1024.0 : -1;
  const auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) call();
  m.ms = msSince(t0) / iters;
  return m;
}

// A smooth gray image in [0, 1].
std::vector<float> image(uint32_t w, uint32_t h, float phase) {
  std::vector<float> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      v[size_t(y) * w + x] = 0.5f + 0.4f * std::sin(0.05f * x + phase) * std::cos(0.037f * y - phase);
  return v;
}

#ifdef TVK_HAVE_ITK
// ITK's NRRD writer on the field of tvk_displacement.
Measure itkWrite(const std::vector<float>& field, uint32_t w, uint32_t h, int iters) {
  using Field = itk::Image<itk::Vector<float, 2>, 2>;
  auto img = Field::New();
  img->SetRegions(Field::RegionType({{0, 0}}, {{w, h}}));
  img->Allocate();
  std::memcpy(img->GetBufferPointer(), field.data(), field.size() * sizeof(float));
  const std::string path = "/dev/shm/tarvik_bench_field.nrrd";
  auto call = [&] {
    auto writer = itk::ImageFileWriter<Field>::New();
    writer->SetImageIO(itk::NrrdImageIO::New());
    writer->SetFileName(path);
    writer->SetInput(img);
    try {
      writer->Update();
    } catch (const itk::ExceptionObject&) {
      return false;
    }
    return true;
  };
  const Measure m = measure(call, iters);
  std::remove(path.c_str());
  return m;
}
#endif

}  // namespace

int main() {
  tvk_engine* e = tvk_create(TVK_LIB_DIR);
  if (e == nullptr) {
    std::printf("no engine\n");
    return 1;
  }
  char adapter[256];
  const size_t an = tvk_adapter(e, adapter, sizeof adapter);
  std::printf("adapter: %.*s\n", int(an), adapter);
  std::printf("per megapixel of the fixed image: ms (time), MiB (peak host memory growth during one call)\n\n");
  std::printf("%-10s %-8s %10s %8s %10s %8s %10s %10s %8s %12s\n", "fixed", "lattice", "overlay", "MiB", "export",
              "MiB", "field", "ITK nrrd", "MiB", "export/peer");
  const double pose[9] = {0.98, -0.08, 12, 0.07, 1.01, -9, 0, 0, 1};
  for (uint32_t side : {256u, 512u, 1024u}) {
    const uint32_t w = side, h = side;
    const double mp = double(w) * h / 1e6;
    const std::vector<float> moving = image(w, h, 0.3f), fixed = image(w, h, 0.0f);
    if (tvk_set_image(e, 0, moving.data(), w, h) != 0 || tvk_set_image(e, 1, fixed.data(), w, h) != 0) {
      std::printf("%ux%u: images refused\n", w, h);
      continue;
    }
    tvk_set_pose(e, pose);
    for (bool lattice : {false, true}) {
      const std::string cfg = lattice ? "{\"ffd\":true,\"ffd_grid\":8}" : "{\"ffd\":false}";
      tvk_configure(e, cfg.data(), cfg.size());
      if (lattice) {
        std::vector<float> cps(2 * 8 * 8);
        for (size_t k = 0; k < cps.size(); ++k) cps[k] = 0.02f * std::sin(0.9f * k);
        tvk_set_ffd(e, cps.data(), cps.size());
      }
      tvk_canvas_info c{};
      tvk_canvas(e, pose, 0, &c);
      std::vector<float> a(size_t(c.ow) * c.oh), b(a.size());
      const Measure ov = measure([&] { return tvk_overlay(e, pose, 0, &c, a.data(), b.data(), a.size()) == 0; }, 5);
      std::vector<uint8_t> archive(size_t(std::max<int64_t>(tvk_export_warp(e, "bench", 5, nullptr, 0), 0)));
      const Measure ex = measure(
          [&] { return tvk_export_warp(e, "bench", 5, archive.data(), archive.size()) == int64_t(archive.size()); }, 5);
      std::vector<float> field(2 * size_t(w) * h);
      const Measure fd = measure([&] { return tvk_displacement(e, field.data(), field.size()) == 0; }, 5);
      Measure itk{-1, -1};
#ifdef TVK_HAVE_ITK
      itk = itkWrite(field, w, h, 5);
#endif
      std::printf("%4ux%-5u %-8s %10.2f %8.1f %10.2f %8.1f %10.2f", w, h, lattice ? "8x8" : "off", ov.ms / mp,
                  ov.peak_mb / mp, ex.ms / mp, ex.peak_mb / mp, fd.ms / mp);
      if (itk.ms >= 0)
        std::printf(" %10.2f %8.1f %12.2f\n", itk.ms / mp, itk.peak_mb / mp, ex.ms / (fd.ms + itk.ms));
      else
        std::printf(" %10s %8s %12s\n", "-", "-", "-");
    }
  }
  std::printf("\nexport: tvk_export_warp into the caller's buffer (field, field file, transform file, zip with\n"
              "CRC-32); field: tvk_displacement alone; ITK nrrd: that field written by ITK's NRRD writer to\n"
              "/dev/shm; export/peer: export time over field plus ITK write time.\n");
  tvk_destroy(e);
  return 0;
}
