// Guided re-matching: with the rotation and scale of the pooled affine fit
// removed, every moving scale-1 keypoint is re-described at full
// resolution and chooses, by descriptor distance, among the fixed keypoints
// nearest its predicted position and that position itself. A RANSAC
// homography, a least-squares refit on its inliers and a second refit on
// every match it explains within 3 pixels give the final model, which
// replaces the pooled fit only where it stays close to it over the whole
// moving image.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <utility>

#include "match/fit.h"
#include "posgift/posgift.h"

namespace posgift {
namespace {

uint32_t groups64(uint32_t n) { return std::max<uint32_t>(1, (n + 63) / 64); }

// A point set moved to its centroid and scaled to a mean distance of sqrt 2.
struct Nz {
  double s = 1, cx = 0, cy = 0;
  std::vector<lie::Vec2> p;

  static Nz of(std::span<const double> x, std::span<const double> y) {
    Nz z;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) z.cx += x[i];
    for (size_t i = 0; i < n; ++i) z.cy += y[i];
    z.cx /= n;
    z.cy /= n;
    double m = 0;
    for (size_t i = 0; i < n; ++i) m += lie::jsHypot(x[i] - z.cx, y[i] - z.cy);
    m /= n;
    z.s = std::sqrt(2.0) / std::max(m, 1e-12);
    z.p.resize(n);
    for (size_t i = 0; i < n; ++i) z.p[i] = {(x[i] - z.cx) * z.s, (y[i] - z.cy) * z.s};
    return z;
  }
  static Nz of(std::span<const lie::Vec2> pts) {
    std::vector<double> x(pts.size()), y(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) x[i] = pts[i][0], y[i] = pts[i][1];
    return of(x, y);
  }
  // The normalising matrix.
  lie::Mat3 T() const { return {s, 0, -s * cx, 0, s, -s * cy, 0, 0, 1}; }
};

// The generator of the RANSAC draws: xorshift with an arithmetic middle
// shift, restarted at 1 at every call, so that the same guided matches
// always give the same model.
struct Draw {
  uint32_t x = 1;
  uint32_t next(uint32_t n) {
    x ^= x << 13;
    x ^= static_cast<uint32_t>(static_cast<int32_t>(x) >> 17);
    x ^= x << 5;
    return static_cast<uint32_t>(std::floor(x * 0x1p-32 * n));
  }
};

// The projective residual of (x, y) -> (u, v) under the eight entries h.
double resid2(const std::array<double, 8>& h, double x, double y, double u, double v) {
  const double w = h[6] * x + h[7] * y + 1.0;
  const double dx = (h[0] * x + h[1] * y + h[2]) / w - u;
  const double dy = (h[3] * x + h[4] * y + h[5]) / w - v;
  return dx * dx + dy * dy;
}

double resid2(const lie::Mat3& H, double x, double y, double u, double v) {
  const double w = H[6] * x + H[7] * y + H[8];
  const double dx = (H[0] * x + H[1] * y + H[2]) / w - u;
  const double dy = (H[3] * x + H[4] * y + H[5]) / w - v;
  return dx * dx + dy * dy;
}

// The exact bits of a point, with -0 read as +0.
std::pair<uint64_t, uint64_t> pointKey(double x, double y) {
  x += 0.0;
  y += 0.0;
  std::pair<uint64_t, uint64_t> k;
  std::memcpy(&k.first, &x, 8);
  std::memcpy(&k.second, &y, 8);
  return k;
}

lie::Mat3 normalised(const lie::Mat3& m) {
  lie::Mat3 r = m;
  for (double& v : r) v /= m[8];
  return r;
}

}  // namespace

RotScale rotScale(const std::array<double, 9>& H, uint32_t ndir) {
  RotScale r;
  const double a = H[0], b = H[1], c = H[3], d = H[4];
  const double theta = std::atan2(c, a);
  int64_t ma = static_cast<int64_t>(lie::mround((theta / std::numbers::pi * 360.0) / 720.0 * ndir));
  while (ma < 0) ma += ndir;
  while (ma >= ndir) ma -= ndir;
  r.ma = static_cast<uint32_t>(ma);
  const double h = lie::jsHypot(a, c);
  const double det = a * d - b * c;
  double scale = lie::jsRound(std::fabs(h) + std::fabs(det / h)) * 0.5;
  // A degenerate fit (no scale to read) is taken at scale 1, so that the
  // ring radii stay finite.
  if (scale == 0.0 || !std::isfinite(scale)) scale = 1.0;
  r.scale = scale;
  return r;
}

std::optional<std::array<double, 8>> h4(const std::array<lie::Vec2, 4>& p, const std::array<lie::Vec2, 4>& q) {
  double A[8][9];
  for (int i = 0; i < 4; ++i) {
    const double x = p[i][0], y = p[i][1], u = q[i][0], v = q[i][1];
    const double r0[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, u};
    const double r1[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, v};
    std::memcpy(A[2 * i], r0, sizeof r0);
    std::memcpy(A[2 * i + 1], r1, sizeof r1);
  }
  for (int k = 0; k < 8; ++k) {
    int piv = k;
    for (int r = k + 1; r < 8; ++r)
      if (std::fabs(A[r][k]) > std::fabs(A[piv][k])) piv = r;
    if (!(std::fabs(A[piv][k]) >= 1e-10)) return std::nullopt;
    if (piv != k)
      for (int c = 0; c < 9; ++c) std::swap(A[k][c], A[piv][c]);
    for (int r = k + 1; r < 8; ++r) {
      const double f = A[r][k] / A[k][k];
      if (f == 0.0) continue;
      for (int c = k; c < 9; ++c) A[r][c] -= f * A[k][c];
    }
  }
  std::array<double, 8> h{};
  for (int k = 7; k >= 0; --k) {
    double s = A[k][8];
    for (int c = k + 1; c < 8; ++c) s -= A[k][c] * h[c];
    h[k] = s / A[k][k];
  }
  return h;
}

std::vector<uint8_t> ransacHomography(std::span<const double> x1, std::span<const double> y1,
                                      std::span<const double> x2, std::span<const double> y2, uint32_t budget) {
  const uint32_t n = static_cast<uint32_t>(x1.size());
  std::vector<uint8_t> result(n, 0), flags(n, 0);
  if (n < 4) return result;
  const Nz a = Nz::of(x1, y1);
  const Nz b = Nz::of(x2, y2);
  const double t = (10.0 * b.s) * (10.0 * b.s);
  Draw rng;
  int64_t best = -1;
  uint64_t B = budget;
  for (uint64_t trial = 0; trial < B; ++trial) {
    const uint32_t i0 = rng.next(n);
    uint32_t i1 = rng.next(n);
    while (i1 == i0) i1 = rng.next(n);
    uint32_t i2 = rng.next(n);
    while (i2 == i0 || i2 == i1) i2 = rng.next(n);
    uint32_t i3 = rng.next(n);
    while (i3 == i0 || i3 == i1 || i3 == i2) i3 = rng.next(n);
    const auto h = h4({a.p[i0], a.p[i1], a.p[i2], a.p[i3]}, {b.p[i0], b.p[i1], b.p[i2], b.p[i3]});
    if (!h) continue;
    int64_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const double d = resid2(*h, a.p[i][0], a.p[i][1], b.p[i][0], b.p[i][1]);
      flags[i] = d < t ? 1 : 0;  // a non-finite distance is no inlier
      count += flags[i];
    }
    if (count > best) {
      result = flags;
      best = count;
      const double rho = static_cast<double>(count) / n;
      double c = std::ceil(-6.907755278982137 / std::log(std::max(1.0 - std::pow(rho, 4), 1e-12)));
      if (!(c > 0)) c = 0;
      B = c + 1 >= budget ? budget : static_cast<uint64_t>(c) + 1;
    }
  }
  return result;
}

std::optional<lie::Mat3> homographyLsq(std::span<const lie::Vec2> p, std::span<const lie::Vec2> q) {
  const Nz np = Nz::of(p);
  const Nz nq = Nz::of(q);
  const auto Hn = lie::HHomographyFromPts(np.p, nq.p);
  if (!Hn) return std::nullopt;
  return lie::mul3(lie::mul3(lie::inv3(nq.T()), *Hn), np.T());
}

bool guidedModelSound(const lie::Mat3& G, const std::array<double, 9>& A, uint32_t lw, uint32_t lh, double tol) {
  if (!match::oneSignOver(G, lw, lh)) return false;
  const double xs[2] = {1.0, static_cast<double>(lw)}, ys[2] = {1.0, static_cast<double>(lh)};
  for (double x : xs)
    for (double y : ys) {
      const double w = G[6] * x + G[7] * y + G[8];
      const double gx = (G[0] * x + G[1] * y + G[2]) / w, gy = (G[3] * x + G[4] * y + G[5]) / w;
      const double wa = A[6] * x + A[7] * y + A[8];
      const double ax = (A[0] * x + A[1] * y + A[2]) / wa, ay = (A[3] * x + A[4] * y + A[5]) / wa;
      if (!(std::hypot(gx - ax, gy - ay) <= tol)) return false;
    }
  return true;
}

// ---- Re-description and candidate choice on the GPU --------------------------------------

Status PosGift::redescribe(const Buf& maps, uint32_t w, uint32_t h, double p1, uint32_t ma, const Buf& pts, uint32_t n,
                           const Buf& des, const Buf& ori, const Buf& q, const Buf& s) {
  auto offsets = offs(p1);
  if (!offsets) return offsets.error();
  U u;
  u.w = w;
  u.h = h;
  u.kp_offset = 0;
  u.n_kp = n;
  u.mode = kModeRedescribe;
  u.ma = ma;
  u.scale = 1.0f;
  describeStaged(maps, u, p1, groups64(n), *offsets, pts, des, ori, q, s);
  return {};
}

Status PosGift::pos(const Det& L, const Det& R, const std::array<double, 9>& H, uint32_t lw, uint32_t lh, uint32_t rw,
                    uint32_t rh, SideId dirs, MatchOut& out, const std::optional<std::array<double, 9>>& back) {
  out.pos_ran = true;
  const RotScale rs = rotScale(H, S.ndir);
  double pm = set.pos_p1, pf = set.pos_p1 * rs.scale;
  if (!(rs.scale > 0.25)) {
    pm = set.pos_p1 / rs.scale;
    pf = set.pos_p1;
  }
  const Level* L1 = L.scale1();
  const Level* R1 = R.scale1();
  if (L1 == nullptr || R1 == nullptr) return {};
  const uint32_t nL = L1->base, nR = R1->base, oL = L1->offset, oR = R1->offset;

  std::vector<gls::Kp> ka(oL + nL), kb(oR + nR);
  if (!ka.empty()) g->read(gls->kps.id, 0, ka.data(), ka.size() * 16);
  if (!kb.empty()) g->read(gls->kps_b.id, 0, kb.data(), kb.size() * 16);
  TVK_TRY(g->wait());
  std::vector<gls::Kp> kpA(nL), kpB(nR), kpP(nL);
  for (uint32_t i = 0; i < nL; ++i) {
    const gls::Kp& k = ka[oL + i];
    kpA[i] = {k.x, k.y, 1, 1};
    const double x = k.x, y = k.y;
    const double w = H[6] * x + H[7] * y + H[8];
    const double X = (H[0] * x + H[1] * y + H[2]) / w;
    const double Y = (H[3] * x + H[4] * y + H[5]) / w;
    kpP[i] = {static_cast<float>(lie::mround(X)), static_cast<float>(lie::mround(Y)), 1, 1};
  }
  for (uint32_t j = 0; j < nR; ++j) kpB[j] = {kb[oR + j].x, kb[oR + j].y, 1, 1};

  // The call's buffers, released on every exit.
  Buf kbA, kbB, kbP, desA, desB, desP, q, s, res;
  struct Releaser {
    PosGift* d;
    std::array<Buf*, 9> bufs;
    ~Releaser() {
      for (Buf* b : bufs) d->g->release(*b);
    }
  } releaser{this, {&kbA, &kbB, &kbP, &desA, &desB, &desP, &q, &s, &res}};
  const uint64_t mL = std::max<uint32_t>(nL, 1), mR = std::max<uint32_t>(nR, 1);
  const uint64_t mLR = std::max(mL, mR);
  const uint64_t dbytes = uint64_t{S.dp} * 4;
  if (mLR * dbytes > bindingLimit()) return Error::OutOfMemory;
  kbA = g->storage(mL * 16);
  kbB = g->storage(mR * 16);
  kbP = g->storage(mL * 16);
  desA = g->storage(mL * dbytes);
  desB = g->storage(mR * dbytes);
  desP = g->storage(mL * dbytes);
  q = g->storage(mLR * S.dq * 4);
  s = g->storage(mLR * 4);
  res = g->storage(mL * 16);
  for (const Buf* b : {&kbA, &kbB, &kbP, &desA, &desB, &desP, &q, &s, &res})
    if (b->id == 0) return Error::OutOfMemory;
  if (nL > 0) {
    g->write(kbA.id, kpA.data(), nL * 16);
    g->write(kbP.id, kpP.data(), nL * 16);
  }
  if (nR > 0) g->write(kbB.id, kpB.data(), nR * 16);

  const Buf& ori = sides[static_cast<uint8_t>(SideId::a)].ori;
  const Buf& maps_b = cs0Of(dirs);
  TVK_TRY(redescribe(sides[0].cs0, lw, lh, pm, 0, kbA, nL, desA, ori, q, s));
  TVK_TRY(redescribe(maps_b, rw, rh, pf, rs.ma, kbB, nR, desB, ori, q, s));
  TVK_TRY(redescribe(maps_b, rw, rh, pf, rs.ma, kbP, nL, desP, ori, q, s));

  const double thr = std::max(std::min(rw, rh) / 20.0, 20.0);
  U u;
  u.n_kp = nL;
  u.n_b = nR;
  u.thr2 = static_cast<float>(thr * thr);
  run("pg_pos_pick", groups64(nL), 1, 1, u,
      {kbA.at(15), desA.at(16), kbB.at(22), desB.at(23), kbP.at(24), desP.at(25), res.at(26)});
  std::vector<std::array<float, 4>> picks(nL);
  if (nL > 0) g->read(res.id, 0, picks.data(), nL * 16);
  TVK_TRY(g->wait());

  std::vector<double> x1, y1, x2, y2;
  uint32_t pred = 0;
  for (uint32_t i = 0; i < nL; ++i) {
    if (!(picks[i][2] > 0)) continue;
    x1.push_back(kpA[i].x);
    y1.push_back(kpA[i].y);
    x2.push_back(picks[i][0]);
    y2.push_back(picks[i][1]);
    if (picks[i][3] == static_cast<float>(S.knn)) ++pred;
  }
  const uint32_t n = static_cast<uint32_t>(x1.size());
  out.pos_pred = pred;
  out.pos_n = n;
  if (n < 4) return {};

  const std::vector<uint8_t> inl = ransacHomography(x1, y1, x2, y2, std::min(set.n_trials, kTrialCap));
  std::vector<lie::Vec2> P, Q;
  for (uint32_t i = 0; i < n; ++i)
    if (inl[i]) {
      P.push_back({x1[i], y1[i]});
      Q.push_back({x2[i], y2[i]});
    }
  if (P.size() < 4) return {};
  const auto H0 = homographyLsq(P, Q);
  if (!H0) return {};

  std::vector<lie::Vec2> P2, Q2;
  std::set<std::pair<uint64_t, uint64_t>> seen_a, seen_b;
  for (uint32_t i = 0; i < n; ++i) {
    if (!(resid2(*H0, x1[i], y1[i], x2[i], y2[i]) < 9.0)) continue;
    const auto ka_key = pointKey(x1[i], y1[i]);
    const auto kb_key = pointKey(x2[i], y2[i]);
    if (seen_a.count(ka_key) != 0 || seen_b.count(kb_key) != 0) continue;
    seen_a.insert(ka_key);
    seen_b.insert(kb_key);
    P2.push_back({x1[i], y1[i]});
    Q2.push_back({x2[i], y2[i]});
  }
  out.pos_inl = static_cast<uint32_t>(P2.size());
  // A model that no more matches confirm within 3 pixels than determine it
  // would replace the pooled fit with an extrapolation of noise (a fit to
  // its own minimal sample is exact, whatever the sample): the affine
  // result stays. The confirmed matches land on distinct fixed points.
  if (!match::supports(out.pos_inl, !set.pos_affine)) return {};
  lie::Mat3 Hf = *H0;
  const auto fit = set.pos_affine ? lie::HAffineFromPts(P2, Q2) : homographyLsq(P2, Q2);
  if (fit) Hf = *fit;
  // The guided matches may all lie in a central patch (only there do the
  // re-described rings fit the image), and a model fitted to them can
  // bend away from the pooled fit far from that patch, even through
  // infinity. Such a model departs from the pooled fit at the moving
  // image's corners by several pick radii, while a moderate perspective
  // departs from its affine fit there by less than one (the fit absorbs
  // its first-order part): the pooled fit stays unless the model keeps
  // one sign of its denominator and stays within thr of the fit at the
  // corners.
  if (!guidedModelSound(Hf, H, lw, lh, thr)) return {};
  out.pos_h = true;
  out.H = back ? normalised(lie::mul3(*back, Hf)) : Hf;
  return {};
}

}  // namespace posgift
