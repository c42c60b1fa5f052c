// libFuzzer target for the C API. Each input is decoded into a sequence of
// calls on one engine (settings documents and the lattice they derive,
// images of many sizes whose pixels may be NaN or infinite, sides, swaps,
// working-image reads, pose and lattice round trips, FFT sizes, host
// pipelines, copies into null buffers). Besides
// a crash, a leak or a sanitizer report, the target fails on a call whose
// outcome contradicts what the engine has accepted so far: a refusal of
// valid input, an acceptance of invalid input, an error text that does not
// name the call, or state that reads back differently from what was set.
//
// The engine lives for the whole run (creating one per input would cost far
// more than the calls); each input starts from the default settings, the
// identity pose and a zero lattice, and from whatever images earlier inputs
// left, which it reads back first.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvik.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "capi_fuzz: %s\n", what.c_str());
  std::abort();
}

// The input as a stream of small numbers; past its end every read is 0.
struct Stream {
  const uint8_t* p;
  size_t n;

  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t upTo(uint32_t m) { return byte() % (m + 1); }  // 0 .. m
  bool flag() { return byte() & 1; }
  float value() {
    switch (byte() % 12) {
      case 0: return NAN;
      case 1: return INFINITY;
      case 2: return -INFINITY;
      case 3: return 65535.0f;
      case 4: return 1e30f;
      case 5: return -1e30f;
      case 6: return -0.0f;
      case 7: return 1e-40f;  // subnormal
      default: return float(int(byte()) - 64) / 32.0f;
    }
  }
};

tvk_engine* engine() {
  static tvk_engine* e = [] {
    tvk_engine* made = tvk_create(TVK_LIB_DIR);
    if (made == nullptr) fail("tvk_create failed");
    return made;
  }();
  return e;
}

std::string takeError(tvk_engine* e) {
  char buf[1024];
  return std::string(buf, tvk_error(e, buf, sizeof buf));
}

std::string settingsText(tvk_engine* e) {
  std::string doc(tvk_settings(e, nullptr, 0), '\0');
  if (doc.empty() || tvk_settings(e, doc.data(), doc.size()) != doc.size()) fail("tvk_settings failed");
  return doc;
}

// A failed call must have left "<op>: <ErrorName>".
void expectFailed(tvk_engine* e, const char* op, const char* error = nullptr) {
  const std::string text = takeError(e);
  const std::string want = std::string(op) + ": " + (error != nullptr ? error : "");
  if (error != nullptr ? text != want : text.rfind(want, 0) != 0 || text.size() == want.size())
    fail(std::string(op) + " failed with \"" + text + "\"");
}

const char* const kKeys[] = {
    "metric", "exact", "calibrated", "symmetric", "group", "ffd", "ffd_grid", "ffd_source", "clahe",
    "clahe_grid", "clahe_bins", "band", "bp_fine", "bp_coarse", "invert", "half", "detector", "n_sigma",
    "n_angle", "n_r", "search_mode", "seed", "tau", "map_res", "unknown_key"};
const char* const kValues[] = {
    "true", "false", "0", "1", "2", "3", "4", "9", "17", "300", "-1", "0.5", "1.5", "1e400", "null",
    "\"nan\"", "\"-inf\"", "\"7\"", "\"smi\"", "\"smi_edge\"", "\"e4\"", "\"lmax\"", "\"ncc\"",
    "\"homography\"", "\"affine\"", "[]", "{}", "\"\\u0000\"", "4294967296"};

// A settings document built from known keys and awkward values, or raw text.
std::string settingsDoc(Stream& in) {
  if (in.upTo(7) == 0) {
    std::string raw;
    for (uint32_t k = in.upTo(40); k > 0; --k) raw += char(in.byte());
    return raw;
  }
  std::string doc = "{";
  for (uint32_t k = in.upTo(3); k > 0; --k) {
    if (doc.size() > 1) doc += ',';
    doc += '"';
    doc += kKeys[in.byte() % std::size(kKeys)];
    doc += "\":";
    doc += kValues[in.byte() % std::size(kValues)];
  }
  return doc + "}";
}

uint32_t side(Stream& in) { return in.upTo(2); }  // 2 is no side

uint32_t extent(Stream& in) {
  static const uint32_t kSizes[] = {0, 1, 7, 8, 9, 16, 23, 32, 40, 64};
  return kSizes[in.byte() % std::size(kSizes)];
}

struct Model {
  uint32_t w[2] = {0, 0}, h[2] = {0, 0};

  void read(tvk_engine* e) {
    for (uint32_t s = 0; s < 2; ++s) {
      uint32_t wh[2];
      tvk_image_size(e, s, wh);
      w[s] = wh[0];
      h[s] = wh[1];
    }
  }
  void check(tvk_engine* e, const char* after) const {
    Model now;
    now.read(e);
    for (uint32_t s = 0; s < 2; ++s)
      if (now.w[s] != w[s] || now.h[s] != h[s])
        fail(std::string("side ") + std::to_string(s) + " is " + std::to_string(now.w[s]) + "x" +
             std::to_string(now.h[s]) + " after " + after + ", expected " + std::to_string(w[s]) + "x" +
             std::to_string(h[s]));
    uint32_t wh[2] = {1, 1};
    tvk_image_size(e, 2, wh);
    if (wh[0] != 0 || wh[1] != 0) fail("side 2 has a size");
  }
};

void setGray(tvk_engine* e, Stream& in, Model& m) {
  const uint32_t s = side(in), w = extent(in), h = extent(in);
  const uint32_t how = in.upTo(2);  // tvk_set_image, tvk_set_image_gray with or without filters
  std::vector<float> px(size_t{w} * h);
  const float scale = in.value();
  for (size_t i = 0; i < px.size(); ++i) px[i] = std::isfinite(scale) ? scale * float(i % 97) / 97.0f : 0.5f;
  for (uint32_t k = in.upTo(3); k > 0 && !px.empty(); --k) px[(size_t{in.byte()} * 131) % px.size()] = in.value();
  const bool null = in.upTo(15) == 0;
  bool finite = true;
  for (float v : px) finite = finite && std::isfinite(v);
  const bool valid = s < 2 && w >= 8 && h >= 8 && !null && finite;
  const char* op = how == 0 ? "set_image" : "set_image_gray";
  const float* data = null ? nullptr : px.data();
  const int32_t rc = how == 0 ? tvk_set_image(e, s, data, w, h) : tvk_set_image_gray(e, s, data, w, h, how - 1);
  if (valid) {
    if (rc != 0) fail(std::string(op) + " refused a valid image: " + takeError(e));
    m.w[s] = w;
    m.h[s] = h;
  } else {
    if (rc != -1) fail(std::string(op) + " accepted an invalid image");
    expectFailed(e, op, "BadImage");
  }
  m.check(e, op);
}

void setRgba(tvk_engine* e, Stream& in, Model& m) {
  const uint32_t s = side(in), w = extent(in), h = extent(in);
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37 + in.byte());
  const bool null = in.upTo(15) == 0;
  const int32_t rc = tvk_set_image_rgba(e, s, null ? nullptr : px.data(), w, h);
  if (s < 2 && w >= 8 && h >= 8 && !null) {
    if (rc != 0) fail("set_image_rgba refused a valid image: " + takeError(e));
    m.w[s] = w;
    m.h[s] = h;
  } else {
    if (rc != -1) fail("set_image_rgba accepted an invalid image");
    expectFailed(e, "set_image_rgba", "BadImage");
  }
  m.check(e, "set_image_rgba");
}

void workImage(tvk_engine* e, Stream& in, const Model& m) {
  const uint32_t s = side(in);
  const size_t need = s < 2 ? size_t{m.w[s]} * m.h[s] : 0;
  const size_t len = in.flag() ? need : need + in.upTo(2) - 1;  // one short, exact or one more
  std::vector<float> out(len + 1, 12345.0f);
  const int32_t rc = tvk_work_image(e, s, out.data(), len);
  if (s > 1 || need == 0) {
    if (rc != -1) fail("work_image of no image succeeded");
    expectFailed(e, "work_image", "NoImage");
  } else if (len < need) {
    if (rc != -1) fail("work_image into a short buffer succeeded");
    expectFailed(e, "work_image", "BufferTooSmall");
  } else {
    if (rc != 0) fail("work_image failed: " + takeError(e));
    for (size_t i = 0; i < need; ++i)
      if (!std::isfinite(out[i])) fail("work_image handed out a non-finite value");
    for (size_t i = need; i <= len; ++i)
      if (out[i] != 12345.0f) fail("work_image wrote past the image");
  }
}

// The control values of the lattice that a settings document asks for:
// 2 g^2 with g = "ffd_grid" clamped to [2, 16].
size_t latticeValues(const std::string& doc) {
  const std::string tag = "\"ffd_grid\":";
  const size_t at = doc.find(tag);
  if (at == std::string::npos) fail("the settings have no ffd_grid");
  const unsigned long long g = std::strtoull(doc.c_str() + at + tag.size(), nullptr, 10);
  const size_t c = g < 2 ? 2 : g > 16 ? 16 : size_t(g);
  return 2 * c * c;
}

void configure(tvk_engine* e, Stream& in) {
  const std::string doc = settingsDoc(in);
  if (tvk_configure(e, doc.data(), doc.size()) != 0) expectFailed(e, "configure");
  // Whatever was applied, the engine's document reads back unchanged, and
  // the lattice follows it, also after a failed call.
  const std::string now = settingsText(e);
  if (tvk_get_ffd(e, nullptr, 0) != latticeValues(now)) fail("the lattice does not follow ffd_grid");
  if (tvk_configure(e, now.data(), now.size()) != 0) fail("settings do not read back: " + takeError(e));
  if (settingsText(e) != now) fail("settings read back differently");
}

void poseAndLattice(tvk_engine* e, Stream& in) {
  double pose[9], back[9];
  for (double& v : pose) v = in.value();
  tvk_set_pose(e, pose);
  tvk_get_pose(e, back);
  if (std::memcmp(pose, back, sizeof pose) != 0) fail("pose does not read back");

  const size_t n = tvk_get_ffd(e, nullptr, 0);
  if (n < 8 || n > 512 || n % 2 != 0) fail("lattice of " + std::to_string(n) + " values");
  std::vector<float> cps(n + 1);
  for (float& v : cps) v = in.value();
  const size_t count = n + in.upTo(2) - 1;
  if (tvk_set_ffd(e, cps.data(), count) == 0) {
    if (count != n) fail("set_ffd accepted a wrong count");
    std::vector<float> got(n + 1, 7.0f);
    if (tvk_get_ffd(e, got.data(), got.size()) != n) fail("get_ffd count changed");
    if (std::memcmp(got.data(), cps.data(), n * sizeof(float)) != 0 || got[n] != 7.0f)
      fail("lattice does not read back");
  } else {
    if (count == n) fail("set_ffd refused the right count");
    expectFailed(e, "set_ffd", "BadControlPoints");
  }
}

void fft(tvk_engine* e, Stream& in) {
  static const uint32_t kLengths[] = {1, 2, 3, 4, 5, 8, 12, 16, 17, 19, 26, 32};
  const uint32_t n = kLengths[in.byte() % std::size(kLengths)];
  const uint32_t planes = in.upTo(2), four_step = in.upTo(7) == 0;
  std::vector<float> data(size_t{n} * n * 2 * std::max<uint32_t>(planes, 1));
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(int(in.byte()) - 128) / 64.0f;
  std::vector<float> work = data;
  if (tvk_fft2(e, work.data(), n, planes, 0, four_step) != 0) {
    expectFailed(e, "fft2");
    return;
  }
  // Forward then inverse gives the input back.
  if (tvk_fft2(e, work.data(), n, planes, 1, four_step) != 0) fail("inverse fft2 failed: " + takeError(e));
  const size_t used = size_t{n} * n * 2 * planes;
  const float tol = 4e-6f * float(n * n) + 1e-6f;
  for (size_t i = 0; i < used; ++i)
    if (!(std::fabs(work[i] - data[i]) <= tol)) fail("fft2 round trip of " + std::to_string(n) + " differs");
}

void hostPipeline(tvk_engine* e, Stream& in) {
  static const char* const kTexts[] = {
      "@compute @workgroup_size(1) fn main() {}",
      "@compute @workgroup_size(1) fn main() { let x: u32 = 1.5; }",
      "fn main( {",
      ("@group(0) @binding(0) var<storage, read_write> b: array<u32>;\n"
       "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) i: vec3<u32>) { b[i.x] = i.x; }"),
  };
  const uint32_t k = in.byte() % std::size(kTexts);
  const std::string text = kTexts[k];
  char msg[64];
  const size_t cap = in.flag() ? sizeof msg : 0;
  const int32_t rc = tvk_compile_wgsl(e, text.data(), text.size(), "main", 4, in.flag() ? msg : nullptr, cap);
  const bool valid = k == 0 || k == 3;
  if (valid != (rc == 0) || rc < 0) fail("compile_wgsl of text " + std::to_string(k) + " gave " + std::to_string(rc));
}

// Every copy-out with a null buffer and a large capacity copies nothing.
void nullBuffers(tvk_engine* e, Stream& in) {
  const size_t cap = in.flag() ? SIZE_MAX : size_t{1} << in.upTo(62);
  tvk_adapter(e, nullptr, cap);
  tvk_events(e, nullptr, cap);
  tvk_profile_report(e, nullptr, cap);
  tvk_create_error(nullptr, cap);
  if (tvk_settings(e, nullptr, cap) == 0) fail("tvk_settings gave no length");
  if (tvk_get_ffd(e, nullptr, cap) == 0) fail("tvk_get_ffd gave no count");
  tvk_error(e, nullptr, cap);
}

void events(tvk_engine* e, Stream& in) {
  std::vector<char> buf(in.upTo(200) + 1);
  const size_t n = tvk_events(e, buf.data(), buf.size() - 1);
  if (n > buf.size() - 1 || (n > 0 && buf[n - 1] != '\n')) fail("tvk_events handed out a partial line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvk_engine* e = engine();
  static const std::string defaults = settingsText(e);
  if (tvk_configure(e, defaults.data(), defaults.size()) != 0) fail("defaults do not apply: " + takeError(e));
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  tvk_set_pose(e, identity);
  std::vector<float> zeros(tvk_get_ffd(e, nullptr, 0), 0.0f);
  if (tvk_set_ffd(e, zeros.data(), zeros.size()) != 0) fail("zero lattice refused");
  takeError(e);

  Model m;
  m.read(e);
  Stream in{data, size};
  for (int ops = 0; ops < 24 && in.n > 0; ++ops) {
    switch (in.byte() % 11) {
      case 0: configure(e, in); break;
      case 1:
      case 2: setGray(e, in, m); break;
      case 3: setRgba(e, in, m); break;
      case 4:
        tvk_swap(e);
        std::swap(m.w[0], m.w[1]);
        std::swap(m.h[0], m.h[1]);
        m.check(e, "swap");
        break;
      case 5: workImage(e, in, m); break;
      case 6: poseAndLattice(e, in); break;
      case 7: fft(e, in); break;
      case 8: hostPipeline(e, in); break;
      case 9: nullBuffers(e, in); break;
      default: events(e, in); break;
    }
  }
  return 0;
}
