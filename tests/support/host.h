// What the C-API tests share: an engine handle, error and settings helpers,
// pose steps along the tangent generators, and (from images.h) synthetic
// image pairs whose pose is known exactly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/images.h"
#include "tarvik.h"

namespace testsupport {

// An engine on the build's WebGPU library, destroyed with the object.
struct Handle {
  tvk_engine* e = nullptr;
  Handle() : e(tvk_create(TVK_LIB_DIR)) {}
  ~Handle() { tvk_destroy(e); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator tvk_engine*() const { return e; }
};

// Hands out the engine's pending error text.
inline std::string takeError(tvk_engine* e) {
  char buf[1024];
  const size_t n = tvk_error(e, buf, sizeof buf);
  return std::string(buf, n);
}

// Applies a settings document; a failure fails the test.
inline void configure(tvk_engine* e, const std::string& json) {
  ASSERT_EQ(tvk_configure(e, json.data(), json.size()), 0) << json << ": " << takeError(e);
}

// The tangent generators of the pose groups in normalised units, in the
// library's order: translation x, y, rotation, scale, stretch, shear, and for
// the homography group projective x, y (the scale generator is traceless
// there).
inline void generator(int k, bool homography, double G[9]) {
  static const double kGens[8][9] = {
      {0, 0, 1, 0, 0, 0, 0, 0, 0},   // translation x
      {0, 0, 0, 0, 0, 1, 0, 0, 0},   // translation y
      {0, -1, 0, 1, 0, 0, 0, 0, 0},  // rotation
      {1, 0, 0, 0, 1, 0, 0, 0, 0},   // scale (affine)
      {1, 0, 0, 0, -1, 0, 0, 0, 0},  // stretch
      {0, 1, 0, 1, 0, 0, 0, 0, 0},   // shear
      {0, 0, 0, 0, 0, 0, 1, 0, 0},   // projective x
      {0, 0, 0, 0, 0, 0, 0, 1, 0},   // projective y
  };
  std::copy(kGens[k], kGens[k] + 9, G);
  if (k == 3 && homography) G[0] = G[4] = 1.0 / 3, G[8] = -2.0 / 3;
}

// The pose after a step t along generator k, taken on the fixed-image side in
// the normalised units of a w x h fixed image (pixel x maps to
// (x - (w + 1)/2) / (w/2)): N^-1 expm(t G_k) N H.
inline void stepPose(const double H[9], int k, double t, bool homography, double w, double h, double out[9]) {
  double G[9], E[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, term[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  generator(k, homography, G);
  for (int i = 0; i < 9; ++i) G[i] *= t;
  for (int p = 1; p < 12; ++p) {  // the exponential's series; t is small
    mul3(term, G, term);
    for (int i = 0; i < 9; ++i) term[i] /= p;
    for (int i = 0; i < 9; ++i) E[i] += term[i];
  }
  const double N[9] = {2 / w, 0, -(w + 1) / w, 0, 2 / h, -(h + 1) / h, 0, 0, 1};
  double Ni[9];
  inv3(N, Ni);
  mul3(E, N, out);
  mul3(Ni, out, out);
  mul3(out, H, out);
}

// A pair with a known pose whose moving image samples real texture
// everywhere: the fixed image is the central fw x fh crop of `big`, the
// moving image (mw x mh) shows `big` under the similarity (deg, s, tx, ty)
// about big's centre, its own centre placed there. H receives the pose,
// moving to fixed.
struct PosedPair {
  Image moving, fixed;
  double H[9];
};
inline PosedPair posedPair(const Image& big, uint32_t fw, uint32_t fh, uint32_t mw, uint32_t mh, double deg,
                           double s, double tx, double ty) {
  const double cx = (big.w + 1) / 2.0, cy = (big.h + 1) / 2.0;
  double S[9], Hb[9];
  similarity(deg, s, tx, ty, cx, cy, S);
  const double T[9] = {1, 0, cx - (mw + 1) / 2.0, 0, 1, cy - (mh + 1) / 2.0, 0, 0, 1};
  mul3(S, T, Hb);
  PosedPair p;
  p.moving = warpToMoving(big, Hb, mw, mh);
  const uint32_t x0 = (big.w - fw) / 2, y0 = (big.h - fh) / 2;
  p.fixed = crop(big, x0, y0, fw, fh);
  const double C[9] = {1, 0, -double(x0), 0, 1, -double(y0), 0, 0, 1};
  mul3(C, Hb, p.H);
  return p;
}

// Takes every queued event line.
inline std::string events(tvk_engine* e) {
  std::string all;
  std::vector<char> buf(1 << 16);
  while (size_t n = tvk_events(e, buf.data(), buf.size())) all.append(buf.data(), n);
  return all;
}

// The dispatches per pipeline name in the profile report, which it empties
// (profiling must be on): what a call dispatched when taken before and after.
inline std::map<std::string, unsigned> dispatches(tvk_engine* e) {
  std::vector<char> buf(1 << 16);
  std::istringstream in(std::string(buf.data(), tvk_profile_report(e, buf.data(), buf.size())));
  std::map<std::string, unsigned> out;
  std::string row;
  std::getline(in, row);  // the total
  while (std::getline(in, row)) {
    double ms = 0;
    unsigned count = 0;
    char name[512] = {};
    if (std::sscanf(row.c_str(), " %lf ms %u %511[^\n]", &ms, &count, name) == 3) out[name] = count;
  }
  return out;
}

// The dispatches of the pipelines whose name ends in `entry`.
inline unsigned dispatchesOf(const std::map<std::string, unsigned>& d, const std::string& entry) {
  unsigned n = 0;
  for (const auto& [name, count] : d)
    if (name.size() >= entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0) n += count;
  return n;
}

// Sets both sides (0 moving, 1 fixed) with no preparation filters.
inline void setPair(tvk_engine* e, const Image& moving, const Image& fixed) {
  ASSERT_EQ(tvk_set_image(e, 0, moving.px.data(), moving.w, moving.h), 0) << takeError(e);
  ASSERT_EQ(tvk_set_image(e, 1, fixed.px.data(), fixed.w, fixed.h), 0) << takeError(e);
}

}  // namespace testsupport
