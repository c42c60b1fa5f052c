#include "match/fit.h"

#include <cmath>

namespace match {

Options optionsFrom(const gls::Params& p, settings::MatchMethod method, bool homography) {
  Options o;
  o.inlier_px = std::sqrt(static_cast<double>(p.inlier2));
  o.scale_lo = p.scale_lo;
  o.scale_hi = p.scale_hi;
  o.n_trials = p.n_trials < kMaxCpuTrials ? p.n_trials : kMaxCpuTrials;
  o.seed = p.seed;
  o.method = method == settings::MatchMethod::magsac ? Method::magsac : Method::prosac;
  o.homography = homography;
  return o;
}

Result<Fit> fitRobust(const Pts&, std::span<const double>, const Options&) { return Fit{}; }

Result<std::optional<Mat3>> loFit(const Pts&, std::span<const double>, double, bool, bool, double, double) {
  return std::optional<Mat3>{};
}

Result<std::optional<Mat3>> fitPts(const Pts&, std::span<const uint32_t>, std::span<const double>, bool) {
  return std::optional<Mat3>{};
}

void matchDots(std::span<const float>, std::span<const float>, uint32_t, uint32_t, std::span<const uint32_t>,
               std::span<float> out) {
  for (float& v : out) v = -1e9f;
}

Status fscReady(const gls::Gls&) { return {}; }
Status fscTrials(gls::Gls&, uint32_t, uint32_t) { return {}; }
Status countTrials(gls::Gls&, uint32_t) { return {}; }
Status fscReduce(gls::Gls& g) {
  g.affine_host.reset();
  return {};
}
Status keepCorr(gls::Gls&) { return {}; }
Status appendCorr(gls::Gls&) { return {}; }
Status keepMutual(gls::Gls&) { return {}; }
void writeH(gls::Gls& g, const Mat3& H) {
  std::array<float, 9> f;
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(H[i]);
  g.affine_host = f;
}
Result<Mat3> readH(gls::Gls& g) {
  Mat3 H = lie::kIdentity;
  if (g.affine_host)
    for (int i = 0; i < 9; ++i) H[i] = (*g.affine_host)[i];
  return H;
}
double resid2(const Mat3& H, double px, double py, double qx, double qy) {
  double w = H[6] * px + H[7] * py + H[8];
  if (std::fabs(w) < 1e-12) w = 1e-12;
  const double u = (H[0] * px + H[1] * py + H[2]) / w - qx;
  const double v = (H[3] * px + H[4] * py + H[5]) / w - qy;
  return u * u + v * v;
}
Result<uint32_t> fitCorr(gls::Gls& g, uint32_t, uint32_t, settings::MatchMethod, bool, uint32_t) {
  writeH(g, lie::kIdentity);
  return 0u;
}

}  // namespace match
