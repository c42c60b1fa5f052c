// The refinement climb's kernels on a real device, with hand-filled state
// buffers: the pick, the hops, the Gauss-Newton and line-search candidates
// (the f32 pose algebra against the host's f64), the gradient combination
// against a CPU sum and the host's symmetric pull-back, the stopping rule,
// and the spline kernels against host assemblies and solves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gclimb.h"
#include "gpu/gpu.h"
#include "lie.h"
#include "support/device.h"

namespace {

using gclimb::CU;
using gpu::gpu::Buf;
namespace gc = gclimb;

// The two image sizes handed to every CU: cornerGap measures at the kLw x kLh corners, and the
// host's composeN and adjointGrad take kRw x kRh as the normalising size. The pairs differ, so a
// kernel that used the wrong one would not match the host's poses.
constexpr float kRw = 120, kRh = 100, kLw = 90, kLh = 80;

// Largest distance between where two poses map the corners of the moving
// image.
double cornerGap(const lie::Mat3& a, const lie::Mat3& b) {
  // Starts at 0 and keeps the largest of the four corner gaps. A pure 2-pixel shift between a and
  // b gives 2 at every corner.
  double worst = 0;
  // The corners are 1-based pixel positions, as lie::mapPt and the rest of the pose code take
  // them.
  for (double x : {1.0, double(kLw)})
    for (double y : {1.0, double(kLh)}) {
      const lie::Vec2 p = lie::mapPt(a, x, y), q = lie::mapPt(b, x, y);
      worst = std::max(worst, std::hypot(p[0] - q[0], p[1] - q[1]));
    }
  return worst;
}

// Widens nine floats read back from the device (state or candidate buffers) into a double pose for
// the host's algebra.
lie::Mat3 mat(const float* v) {
  lie::Mat3 m;
  for (int i = 0; i < 9; ++i) m[i] = v[i];
  return m;
}

// A pose near the identity with some of every group coordinate.
lie::Mat3 somePose(bool homog) {
  // Both translation parts, a non-orthogonal linear part, and for the homography small projective
  // terms. The affine pose keeps a zero bottom row so that it stays in its group.
  lie::Mat3 H = {1.02, -0.08, 6.5, 0.07, 0.97, -4.25, homog ? 2e-4 : 0, homog ? -1e-4 : 0, 1};
  return H;
}

// Each test edits the host mirror `state`, uploads it into st, dispatches one kernel and fetches
// the buffers back. hs0 and hs1 hold up to 16 poses of 9 floats (poses and their inverses), sc0
// and sc1 hold 16 scores, and pick holds one word.
class ClimbKernels : public testsupport::FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    // The kernels must be built before any test dispatches; a failure stops the test here.
    ASSERT_TRUE(gc::initKernels(kc, g).ok());
    st = g.storage(gc::kStateFloats * 4);
    hs0 = g.storage(16 * 36);
    hs1 = g.storage(16 * 36);
    sc0 = g.storage(16 * 4);
    sc1 = g.storage(16 * 4);
    pick = g.storage(16);
    aux = g.storage(64);
    state.assign(gc::kStateFloats, 0.0f);
    // -1 in S_LAM means no spline lambda is fixed yet: the spline solve keeps it at -1 until a
    // matrix with positive trace arrives.
    state[gc::S_LAM] = -1;
  }
  void TearDown() override {
    // Releases every buffer, including b0 to b4, which only some tests fill, before the device
    // goes away in the base TearDown.
    for (Buf* b : {&st, &hs0, &hs1, &sc0, &sc1, &pick, &aux, &b0, &b1, &b2, &b3, &b4}) g.release(*b);
    FrontEndTest::TearDown();
  }

  // nk matches lie::nKeys: 8 keys for the homography group, 6 for the affine one. n_iters gives a
  // default budget of 20 iterations.
  CU base(bool homog = true, bool sym = false) const {
    CU c;
    c.nk = homog ? 8 : 6;
    c.homog = homog ? 1 : 0;
    c.sym = sym ? 1 : 0;
    c.n_iters = 20;
    c.rw = kRw, c.rh = kRh, c.lw = kLw, c.lh = kLh;
    return c;
  }
  // The kernels read both the pose and its inverse from the state, so the inverse is computed in
  // f64 and rounded with the pose. Candidate tests compare against both.
  void setPose(const lie::Mat3& H) {
    const lie::Mat3 Hi = lie::inv3(H);
    for (int i = 0; i < 9; ++i) {
      state[gc::S_H + i] = float(H[i]);
      state[gc::S_HI + i] = float(Hi[i]);
    }
  }
  lie::Mat3 statePose() const { return mat(state.data() + gc::S_H); }
  // The kernels only see st, so every host edit to `state` needs this before the next dispatch.
  void upload() { g.writeSlice(st.id, state.data(), state.size()); }
  // Blocks until the read completes; a failed wait fails the test without throwing.
  std::vector<float> fetch(const Buf& b, size_t n) {
    std::vector<float> v(n);
    g.read(b.id, 0, v.data(), n * 4);
    EXPECT_TRUE(g.wait().ok());
    return v;
  }
  void put(Buf& b, const std::vector<float>& v) {
    // At least 4 floats (16 bytes) are allocated even for a shorter vector.
    g.ensure(b, std::max<size_t>(v.size(), 4) * 4);
    g.writeSlice(b.id, v.data(), v.size());
  }
  // Runs a candidate kernel (bindings 1-3 and extra), then reads the state
  // and the first n candidates back.
  void runCands(const char* entry, const CU* c, std::initializer_list<gpu::api::Bind> extra, uint32_t n) {
    // The bindings every candidate kernel shares: state at 1, candidate poses at 2, their inverses
    // at 3. Extra bindings go after them.
    std::vector<gpu::api::Bind> b = {st.at(1), hs0.at(2), hs1.at(3)};
    b.insert(b.end(), extra.begin(), extra.end());
    gc::k1(kc, entry, c, std::span(b.data(), b.size()));
    // The state comes back as well, because the kernels also write step factors and flags into it.
    state = fetch(st, gc::kStateFloats);
    cand = fetch(hs0, 9 * n);
    candInv = fetch(hs1, 9 * n);
  }
  // Makes H the current pose and puts a map's peak at `index` into aux, as
  // the score maps leave it for the hops.
  void hopFrom(const lie::Mat3& H, uint32_t index) {
    setPose(H);
    upload();
    // The peak index goes in the second word of aux, and the other words stay 0. hop_cand and
    // rs_cand read that index, as the cases below show.
    const uint32_t res[4] = {0, index, 0, 0};
    g.ensure(aux, 16);
    g.write(aux.id, res, 16);
  }
  lie::Mat3 candidate(uint32_t k) const { return mat(cand.data() + 9 * k); }
  lie::Mat3 candidateInv(uint32_t k) const { return mat(candInv.data() + 9 * k); }

  gpu::gpu::Kernels kc;
  Buf st, hs0, hs1, sc0, sc1, pick, aux, b0, b1, b2, b3, b4;
  std::vector<float> state, cand, candInv;
};

// ---- The pick ------------------------------------------------------------------------

TEST_F(ClimbKernels, SelectTable) {
  // kNoScore marks an undefined score. The cases show that it never wins, and that any defined
  // score beats an undefined current one.
  constexpr float U = gc::kNoScore;
  const float cur = 0.5f;
  // The move threshold as the kernel computes it, and the next float above.
  const float bar = cur + std::max(1e-6f * std::fabs(cur), 1e-12f);
  const float above = std::nextafter(bar, 1.0f);
  struct Case {
    const char* what;
    uint32_t kind;
    bool sym;
    // The last score of s0 (and of s1) belongs to the current pose, which is candidate n. pen
    // lists a penalty per candidate, used by kind 3 only.
    std::vector<float> s0, s1, pen;  // candidates, then the current pose
    uint32_t best;
    float score;
    bool gnstop;
  };
  // The expected GNSTOP is raised only when kind 2 or 5 keeps the current pose. In the symmetric
  // tie, the means are 0.5, 0.5 and 0.4, so index 0 wins. In the first spline case, score minus
  // penalty gives 0.55, 0.7 and 0.5, so index 1 wins but S_CUR keeps its raw 0.8.
  const Case cases[] = {
      {"best of three", 2, false, {0.6f, 0.9f, 0.7f, cur}, {}, {}, 1, 0.9f, false},
      {"tie keeps the lower index", 2, false, {0.6f, 0.9f, 0.9f, cur}, {}, {}, 1, 0.9f, false},
      {"exactly the threshold stays", 2, false, {bar, cur}, {}, {}, 1, cur, true},
      {"just above the threshold moves", 2, false, {above, cur}, {}, {}, 0, above, false},
      {"equal score stays", 1, false, {cur, cur}, {}, {}, 1, cur, false},
      {"undefined never wins", 5, false, {U, 0.1f, cur}, {}, {}, 2, cur, true},
      {"undefined current: any defined beats", 1, false, {U, -5.0f, U}, {}, {}, 1, -5.0f, false},
      {"nothing defined", 0, false, {U, U}, {}, {}, 1, U, false},
      {"symmetric mean, tie", 2, true, {0.2f, 0.9f, 0.4f}, {0.8f, 0.1f, 0.4f}, {}, 0, 0.5f, false},
      {"symmetric: one side undefined", 2, true, {0.9f, 0.4f}, {U, 0.4f}, {}, 1, 0.4f, true},
      {"spline ranks by score minus penalty", 3, false, {0.9f, 0.8f, 0.5f}, {}, {0.35f, 0.1f, 0.0f}, 1, 0.8f,
       false},
      {"spline: the current pays its penalty too", 3, false, {0.5f, 0.6f}, {}, {0.0f, 0.2f}, 0, 0.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // n counts the candidates proper; the extra score belongs to the current pose.
    const uint32_t n = uint32_t(c.s0.size()) - 1;
    state.assign(gc::kStateFloats, 0.0f);
    setPose(somePose(true));
    state[gc::S_ITER] = 3;
    state[gc::S_NREC] = 2;
    // The step factors 0.5, 1, 2, ... that the kernel copies into a record for kinds 2 and 5. Best
    // index 1 records the factor 1.0.
    for (uint32_t k = 0; k < 8; ++k) state[gc::S_MU + k] = 0.5f * float(1 << k);
    upload();
    std::vector<float> poses(9 * (n + 1)), invs(9 * (n + 1));
    for (uint32_t k = 0; k <= n; ++k) {
      lie::Mat3 H = somePose(true);
      // Each candidate differs from the next by one pixel of x shift, so a wrong pick shows in the
      // copied pose.
      H[2] += k;  // candidate k shifted by k pixels; the current pose is candidate n
      if (k == n) H = somePose(true);
      for (int i = 0; i < 9; ++i) poses[9 * k + i] = float(H[i]), invs[9 * k + i] = float(lie::inv3(H)[i]);
    }
    put(hs0, poses);
    put(hs1, invs);
    put(sc0, c.s0);
    // Without symmetry sc1 gets the same scores, and S_INV is expected to stay 0.
    put(sc1, c.sym ? c.s1 : c.s0);
    std::vector<float> pen = c.pen;
    pen.resize(8, 0.0f);
    // Padded to 8 entries with zeros, so every candidate has a penalty word.
    put(aux, pen);
    CU u = base(true, c.sym);
    u.n = n;
    u.kind = c.kind;
    runCands("climb_select", &u, {sc0.at(4), sc1.at(5), pick.at(8), aux.at(9)}, n + 1);
    EXPECT_EQ(fetch(pick, 1)[0], float(c.best));
    EXPECT_EQ(state[gc::S_CUR], c.score);
    EXPECT_EQ(state[gc::S_FWD], c.s0[c.best]);
    EXPECT_EQ(state[gc::S_INV], c.sym ? c.s1[c.best] : 0.0f);
    EXPECT_EQ(state[gc::S_GNSTOP], c.gnstop ? 1.0f : 0.0f);
    // S_START stays 0 because iter0 is unset here; the next test sets it.
    EXPECT_EQ(state[gc::S_START], 0.0f);  // only the start pose's stage writes it
    const bool moved = c.best != n;
    EXPECT_EQ(state[gc::S_MOVED], moved ? 1.0f : 0.0f);
    // A move appends one record, so the count goes from 2 to 3; staying appends nothing.
    EXPECT_EQ(state[gc::S_NREC], moved ? 3.0f : 2.0f);
    EXPECT_EQ(std::vector<float>(state.begin() + gc::S_H, state.begin() + gc::S_H + 9),
              std::vector<float>(poses.begin() + 9 * c.best, poses.begin() + 9 * c.best + 9));
    if (!moved) continue;
    // The new record sits at slot 2, the count before the move, kRec floats per slot. Seven head
    // words (kind, 4 with S_ITER at 3, picked score, forward and inverse scores, step factor, 0)
    // come first, then the picked pose.
    const float* rec = state.data() + gc::S_REC + gc::kRec * 2;
    const float factor = c.kind == 2 || c.kind == 5 ? 0.5f * float(1 << c.best) : 0.0f;
    const std::vector<float> head = {float(c.kind), 4.0f, c.score, c.s0[c.best], c.sym ? c.s1[c.best] : 0.0f,
                                     factor, 0.0f};
    EXPECT_EQ(std::vector<float>(rec, rec + 7), head);
    EXPECT_EQ(std::vector<float>(rec + 7, rec + 16),
              std::vector<float>(poses.begin() + 9 * c.best, poses.begin() + 9 * c.best + 9));
  }
}

// With 256 records already stored the move is still made, but nothing is appended. iter0 = 1
// raises S_START.
TEST_F(ClimbKernels, SelectRecordsTheStartScoreAndStopsRecordingAt256) {
  setPose(somePose(false));
  state[gc::S_NREC] = 256;
  upload();
  lie::Mat3 moved = somePose(false);
  moved[2] += 1;
  std::vector<float> poses(18);
  for (int i = 0; i < 9; ++i) poses[i] = float(moved[i]), poses[9 + i] = state[gc::S_H + i];
  put(hs0, poses);
  put(hs1, poses);
  put(sc0, {2.0f, 1.0f});
  put(aux, std::vector<float>(8, 0.0f));
  CU u = base(false);
  u.n = 1;
  u.kind = 1;
  u.iter0 = 1;
  // Candidate 0 scores 2 against the current 1, so it is picked. The same buffer sits at both
  // score bindings, and the CU is not symmetric.
  runCands("climb_select", &u, {sc0.at(4), sc0.at(5), pick.at(8), aux.at(9)}, 2);
  EXPECT_EQ(state[gc::S_START], 1.0f);
  EXPECT_EQ(state[gc::S_NREC], 256.0f);  // the move is made, not recorded
  EXPECT_EQ(state[gc::S_H + 2], float(moved[2]));
  EXPECT_EQ(state[gc::S_REC + gc::kRec * 255], 0.0f);
}

TEST_F(ClimbKernels, FinishedClimbKernelsDoNothing) {
  setPose(somePose(true));
  // S_DONE raised: the pick keeps its preset 7, and S_CUR stays at 0.
  state[gc::S_DONE] = 1;
  upload();
  put(sc0, {5.0f, 1.0f});
  put(aux, std::vector<float>(8, 0.0f));
  put(pick, {7.0f, 0, 0, 0});
  CU u = base();
  u.n = 1;
  runCands("climb_select", &u, {sc0.at(4), sc0.at(5), pick.at(8), aux.at(9)}, 1);
  EXPECT_EQ(fetch(pick, 1)[0], 7.0f);
  EXPECT_EQ(state[gc::S_CUR], 0.0f);
  // A gate word: the kernel is off while that state word is raised.
  state[gc::S_DONE] = 0;
  state[gc::S_GNSTOP] = 1;
  upload();
  // u.gate names the state word that switches the kernel off. beginGate, gateOn and endGate
  // bracket the dispatch.
  u.gate = gc::S_GNSTOP;
  g.beginGate(st, gc::S_DONE);
  g.gateOn(gc::S_GNSTOP);
  runCands("climb_select", &u, {sc0.at(4), sc0.at(5), pick.at(8), aux.at(9)}, 1);
  g.endGate();
  EXPECT_EQ(fetch(pick, 1)[0], 7.0f);
}

// ---- Hops ------------------------------------------------------------------------------

TEST_F(ClimbKernels, ShiftHopWrapsLagsAndScalesByRealRatios) {
  struct Case {
    uint32_t mx, my, cw, ch, fw, fh, index;
    // The lag is counted in canvas pixels, scaled by fw/cw and fh/ch. For index 3 + 128*2 that is
    // column 3 and row 2, so dx = 3*500/128, about 11.72, and dy about 4.69.
    double dx, dy;  // the lag in canvas pixels; NAN: no hop
  };
  // Lags above half the map wrap negative: column 125 of 128 becomes -3, and row 33 of 64 becomes
  // -31. Exactly half (64, 32) stays positive, and an index at or past mx*my makes no hop.
  const Case cases[] = {
      {128, 128, 128, 128, 500, 300, 3 + 128 * 2, 3 * 500.0 / 128, 2 * 300.0 / 128},  // 3.906 px a cell, not 3
      {128, 64, 100, 50, 250, 120, 125, -3 * 2.5, 0},                                 // wrapped column
      {128, 64, 100, 50, 250, 120, 0 + 33 * 128, 0, -31 * 2.4},                       // wrapped row
      {128, 64, 100, 50, 250, 120, 64 + 32 * 128, 64 * 2.5, 32 * 2.4},               // exactly half: not wrapped
      {128, 64, 100, 50, 250, 120, 128 * 64, NAN, NAN},                               // past the map: no hop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const lie::Mat3 H = somePose(true);
    hopFrom(H, c.index);
    CU u = base();
    u.mx = c.mx, u.my = c.my, u.cw = c.cw, u.ch = c.ch, u.fw = c.fw, u.fh = c.fh;
    runCands("hop_cand", &u, {aux.at(9)}, 2);
    lie::Mat3 want = H;
    // The hop moves the fixed side by minus the lag: translate(-dx, -dy) applied after H.
    if (!std::isnan(c.dx)) want = lie::mul3({1, 0, -c.dx, 0, 1, -c.dy, 0, 0, 1}, H);
    EXPECT_LT(cornerGap(candidate(0), want), 1e-3);
    EXPECT_LT(cornerGap(lie::inv3(candidateInv(0)), want), 1e-3);
    // Candidate 1 is the current pose, checked by its corner gap to H against the state's own.
    EXPECT_EQ(cornerGap(candidate(1), H), cornerGap(mat(state.data() + gc::S_H), H));  // the current pose
    EXPECT_EQ(state[gc::S_MU], 0.0f);
  }
}

TEST_F(ClimbKernels, RotoScaleHopTurnsAboutTheCentre) {
  const uint32_t n = 256;
  // The map has 256 angle columns and 256 log-scale rows; p0 is the log-scale per row, and (ox,
  // oy) is the centre the turn keeps fixed.
  const float p0 = 0.01f, ox = 61.5f, oy = 47.25f;
  struct Case {
    uint32_t index;
    double dth, dsg;  // NAN: no hop
  };
  const double turn = 2 * M_PI / n;
  // Column 5 and row 3 give -5 turns and -0.03; column 250 and row 254 wrap to -6 and -2, giving
  // +6 turns and +0.02. Index 0 means no change.
  const Case cases[] = {
      {5 + 256 * 3, -5 * turn, -3 * 0.01},
      {250 + 256 * 254, 6 * turn, 2 * 0.01},
      {0, NAN, NAN},        // no change at all
      {n * n, NAN, NAN},    // past the map
  };
  for (const bool homog : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.index);
      const lie::Mat3 H = somePose(homog);
      hopFrom(H, c.index);
      CU u = base(homog);
      u.mx = n, u.my = n, u.ox = ox, u.oy = oy, u.p0 = p0;
      runCands("rs_cand", &u, {aux.at(9)}, 2);
      lie::Mat3 want = H;
      if (!std::isnan(c.dth)) {
        const double s = std::exp(c.dsg), a = s * std::cos(c.dth), b = -s * std::sin(c.dth);
        // A rotation by dth scaled by exp(dsg) that maps (ox, oy) to itself, projected back onto
        // the pose group before comparing.
        const lie::Mat3 S = {a, b, ox - a * ox - b * oy, -b, a, oy + b * ox - a * oy, 0, 0, 1};
        want = lie::projectGroup(lie::mul3(S, H), homog ? lie::Group::homography : lie::Group::affine);
      }
      EXPECT_LT(cornerGap(candidate(0), want), 2e-3);
      EXPECT_EQ(cornerGap(candidate(1), H), cornerGap(statePose(), H));
    }
  }
}

// ---- Gauss-Newton and line-search candidates -----------------------------------------------

TEST_F(ClimbKernels, GaussNewtonCandidatesMatchTheHostAlgebra) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uni(-1, 1);
  for (const bool homog : {false, true}) {
    SCOPED_TRACE(homog);
    const lie::Group grp = homog ? lie::Group::homography : lie::Group::affine;
    const size_t nk = lie::nKeys(grp);
    // A symmetric positive definite matrix and a gradient.
    double B[64], A[64], gvec[8];
    for (double& v : B) v = uni(rng);
    for (size_t i = 0; i < nk; ++i)
      for (size_t j = 0; j < nk; ++j) {
        double s = i == j ? 2.0 : 0.0;
        for (size_t k = 0; k < nk; ++k) s += B[i * 8 + k] * B[j * 8 + k];
        A[i * nk + j] = s;
      }
    for (size_t i = 0; i < nk; ++i) gvec[i] = 0.3 * uni(rng);
    const lie::Mat3 H = somePose(homog);
    setPose(H);
    for (size_t i = 0; i < nk * nk; ++i) state[gc::S_A + i] = float(A[i]);
    for (size_t i = 0; i < nk; ++i) state[gc::S_G + i] = float(gvec[i]);
    upload();
    CU u = base(homog);
    runCands("gn_cands", &u, {}, 6);

    double M[64], rhs[8];
    // The reference starts from the float-rounded A and g the kernel reads. It adds the damping
    // 1e-4 times each diagonal entry (at least 1e-12) and solves against half the gradient.
    for (size_t i = 0; i < nk * nk; ++i) M[i] = float(A[i]);
    for (size_t i = 0; i < nk; ++i) {
      M[i * nk + i] += 1e-4 * std::max(M[i * nk + i], 1e-12);
      rhs[i] = 0.5 * float(gvec[i]);
    }
    const auto step = lie::solveLinear(M, rhs, nk);
    ASSERT_TRUE(step);
    double sn = 0;
    for (double v : *step) sn += v * v;
    sn = std::sqrt(sn);
    for (uint32_t t = 0; t < 5; ++t) {
      const double mu = 0.5 * (1 << t);
      // The factor mu is cut so that the step's norm never exceeds 0.25. With norm 0.1 and mu 4,
      // the product 0.4 gives a factor of 2.5 and a step of norm 0.25.
      const double c = mu * (sn * mu > 0.25 ? 0.25 / (sn * mu) : 1.0);
      lie::Tangent x{};
      for (size_t i = 0; i < nk; ++i) x[i] = c * (*step)[i];
      const lie::Mat3 want = lie::composeN(H, x, grp, kRw, kRh);
      EXPECT_LT(cornerGap(candidate(t), want), 2e-3) << t;
      EXPECT_LT(cornerGap(lie::inv3(candidateInv(t)), want), 2e-3) << t;
      EXPECT_EQ(state[gc::S_MU + t], float(mu));
    }
    // The sixth candidate is the current pose.
    EXPECT_EQ(cornerGap(candidate(5), H), cornerGap(statePose(), H));
  }
}

TEST_F(ClimbKernels, GaussNewtonStepsAreCappedAtAQuarter) {
  // A = 2 I and g chosen so that the step has norm 0.1: candidates of norm
  // 0.05, 0.1, 0.2, 0.25 and 0.25.
  const lie::Group grp = lie::Group::affine;
  const lie::Mat3 H = somePose(false);
  setPose(H);
  // With diagonal 2 damped to d = 2 + 2e-4 and g = 2 d v, half the gradient solves to exactly v,
  // whose norm is sqrt(0.06² + 0.08²) = 0.1.
  const double v[6] = {0.06, 0.0, 0.08, 0.0, 0.0, 0.0};
  const double d = 2 + 2e-4;
  for (int i = 0; i < 6; ++i) {
    state[gc::S_A + i * 6 + i] = 2.0f;
    state[gc::S_G + i] = float(2 * d * v[i]);
  }
  upload();
  CU u = base(false);
  runCands("gn_cands", &u, {}, 6);
  // The factors 0.5, 1, 2, 4 and 8 give norms 0.05, 0.1, 0.2, 0.4 and 0.8. The last two are capped
  // at 0.25.
  const double norms[5] = {0.05, 0.1, 0.2, 0.25, 0.25};
  for (int t = 0; t < 5; ++t) {
    lie::Tangent x{};
    for (int i = 0; i < 6; ++i) x[i] = v[i] / 0.1 * norms[t];
    EXPECT_LT(cornerGap(candidate(t), lie::composeN(H, x, grp, kRw, kRh)), 2e-3) << t;
  }
}

TEST_F(ClimbKernels, FailedSolveOffersTheCurrentPose) {
  const lie::Mat3 H = somePose(true);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    state.assign(gc::kStateFloats, 0.0f);
    setPose(H);
    state[gc::S_G] = 1;
    // With a zero matrix the damping is only about 1e-16, so the step is far beyond 1e30.
    if (variant == 0) state[gc::S_G] = 1e20f;  // a step beyond 1e30
    if (variant == 1) state[gc::S_A] = NAN;    // not a number
    if (variant == 2) {                      // a stopped block offers nothing
      for (int i = 0; i < 8; ++i) state[gc::S_A + 9 * i] = 1;
      state[gc::S_GNSTOP] = 1;
    }
    upload();
    CU u = base(true);
    runCands("gn_cands", &u, {}, 6);
    // All six candidates must equal the current pose and its inverse, and the five step factors
    // must read 0.
    for (uint32_t t = 0; t < 6; ++t) {
      EXPECT_EQ(std::vector<float>(cand.begin() + 9 * t, cand.begin() + 9 * t + 9),
                std::vector<float>(state.begin() + gc::S_H, state.begin() + gc::S_H + 9));
      EXPECT_EQ(std::vector<float>(candInv.begin() + 9 * t, candInv.begin() + 9 * t + 9),
                std::vector<float>(state.begin() + gc::S_HI, state.begin() + gc::S_HI + 9));
      if (t < 5) {
        EXPECT_EQ(state[gc::S_MU + t], 0.0f);
      }
    }
  }
}

TEST_F(ClimbKernels, LineSearchStepsAlongTheUnitGradient) {
  const lie::Group grp = lie::Group::homography;
  const lie::Mat3 H = somePose(true);
  setPose(H);
  const double gvec[8] = {0.3, -0.2, 0.1, 0.05, 0.0, -0.1, 0.02, 0.01};
  double gn = 0;
  for (double v : gvec) gn += v * v;
  gn = std::sqrt(gn);
  for (int i = 0; i < 8; ++i) state[gc::S_G + i] = float(gvec[i]);
  for (int i = 0; i < 13; ++i) {
    // Two amplitude ladders that halve each rung: 7 rungs from S_AMPS for kind 0, and 13 from
    // S_SAMPS for kind 1.
    state[gc::S_AMPS + i] = 0.08f / float(1 << i);
    state[gc::S_SAMPS + i] = 0.05f / float(1 << i);
  }
  for (uint32_t ladder : {0u, 1u}) {
    upload();
    CU u = base(true);
    u.n = ladder == 0 ? 7 : 13;
    u.kind = ladder;
    runCands("ls_cands", &u, {}, u.n + 1);
    for (uint32_t t = 0; t < u.n; ++t) {
      const double a = ladder == 0 ? state[gc::S_AMPS + t] : state[gc::S_SAMPS + t];
      lie::Tangent x{};
      // Each rung steps amplitude a along the unit gradient. The float rounding matches what the
      // kernel read from the state.
      for (int i = 0; i < 8; ++i) x[i] = a * float(gvec[i]) / gn;
      EXPECT_LT(cornerGap(candidate(t), lie::composeN(H, x, grp, kRw, kRh)), 2e-3) << t;
      // The rung's amplitude is recorded as its step factor, so a later pick can report it.
      EXPECT_EQ(state[gc::S_MU + t], float(a));
    }
    EXPECT_EQ(cornerGap(candidate(u.n), H), cornerGap(statePose(), H));
  }
}

// ---- Gradient combination ---------------------------------------------------------------

TEST_F(ClimbKernels, CombineSumsRowsAndPullsTheInverseDirectionBack) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(-1, 1);
  for (const bool homog : {false, true}) {
    for (const bool sym : {false, true}) {
      SCOPED_TRACE(testing::Message() << homog << sym);
      const lie::Group grp = homog ? lie::Group::homography : lie::Group::affine;
      const size_t nk = lie::nKeys(grp);
      // Forward and inverse directions get different row counts, 7 and 4.
      const uint32_t np = 7, np1 = 4;
      // A row has 44 floats: 8 gradient entries, then the 36 of the upper triangle of an 8 x 8
      // matrix. The 8-key layout holds even when nk is 6.
      std::vector<float> r0(np * 44), r1(np1 * 44);
      for (float& v : r0) v = uni(rng);
      for (float& v : r1) v = uni(rng);
      const lie::Mat3 H = somePose(homog);
      state.assign(gc::kStateFloats, 0.0f);
      setPose(H);
      upload();
      put(b0, r0);
      put(b1, r1);
      CU u = base(homog, sym);
      u.np = np;
      u.np1 = np1;
      gc::k1(kc, "climb_combine", &u, {st.at(1), b0.at(6), b1.at(7)});
      state = fetch(st, gc::kStateFloats);

      // The CPU sums of each direction's rows, as gradient and matrix.
      auto sums = [](const std::vector<float>& rows, uint32_t n) {
        std::vector<double> s(44, 0.0);
        for (uint32_t r = 0; r < n; ++r)
          for (int c = 0; c < 44; ++c) s[c] += rows[r * 44 + c];
        return s;
      };
      auto matrix = [&](const std::vector<double>& s) {
        std::vector<double> m(nk * nk);
        for (size_t i = 0; i < nk; ++i)
          for (size_t j = 0; j < nk; ++j) {
            const size_t q = std::min(i, j), k = std::max(i, j);
            // Row q of the triangle starts at 8 + 8q - q(q - 1)/2. Row 0 spans 8 to 15, row 1
            // starts at 16, and row 2 at 23.
            m[i * nk + j] = s[8 + q * 8 - q * (q - 1) / 2 + (k - q)];
          }
        return m;
      };
      const std::vector<double> f = sums(r0, np), inv = sums(r1, np1);
      std::vector<double> wantG(nk), wantA = matrix(f);
      for (size_t i = 0; i < nk; ++i) wantG[i] = f[i];
      // In symmetric mode the inverse direction's gradient is pulled back through J, and its
      // matrix becomes J Ai Jᵀ. Each is averaged with the forward one.
      if (sym) {
        // The host's pull-back: column c of J is the image of e_c.
        lie::Tangent gi{};
        for (size_t i = 0; i < nk; ++i) gi[i] = inv[i];
        const lie::Tangent pulled = lie::adjointGrad(gi, H, grp, kLw, kLh, kRw, kRh);
        std::vector<double> J(nk * nk);
        for (size_t c = 0; c < nk; ++c) {
          lie::Tangent e{};
          e[c] = 1;
          const lie::Tangent col = lie::adjointGrad(e, H, grp, kLw, kLh, kRw, kRh);
          for (size_t i = 0; i < nk; ++i) J[i * nk + c] = col[i];
        }
        const std::vector<double> Ai = matrix(inv);
        for (size_t i = 0; i < nk; ++i) {
          wantG[i] = 0.5 * (f[i] + pulled[i]);
          for (size_t j = 0; j < nk; ++j) {
            double s = 0;
            for (size_t p = 0; p < nk; ++p)
              for (size_t q = 0; q < nk; ++q) s += J[i * nk + p] * Ai[p * nk + q] * J[j * nk + q];
            wantA[i * nk + j] = 0.5 * (wantA[i * nk + j] + s);
          }
        }
      }
      // Keys beyond nk must stay 0 in both the gradient and the matrix.
      for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(state[gc::S_G + i], i < nk ? wantG[i] : 0.0, 2e-4) << i;
      for (size_t i = 0; i < 64; ++i)
        EXPECT_NEAR(state[gc::S_A + i], i < nk * nk ? wantA[i] : 0.0, 1e-3 * (1 + std::fabs(i < nk * nk ? wantA[i] : 0)))
            << i;
    }
  }
}

// ---- The stopping rule -------------------------------------------------------------------

TEST_F(ClimbKernels, IterTurnStoppingRules) {
  struct Case {
    bool moved;
    float stall, iter;
    uint32_t hop, n_iters;
    float stall_out, iter_out;
    bool done;
  };
  // A move clears the stall. Without a hop the first stalled iteration ends the climb, with a hop
  // the second in a row does, and reaching n_iters always ends it.
  const Case cases[] = {
      {true, 1, 0, 0, 20, 0, 1, false},   // a move resets the stall
      {false, 0, 4, 0, 20, 1, 5, true},   // no hop: the first iteration without a move ends it
      {false, 0, 4, 1, 20, 1, 5, false},  // with a hop: the first is tolerated
      {false, 1, 5, 1, 20, 2, 6, true},   // ... the second in a row ends it
      {true, 0, 19, 1, 20, 0, 20, true},  // the budget ends it
      {true, 0, 0, 1, 1, 0, 1, true},     // one iteration
  };
  for (const Case& c : cases) {
    state.assign(gc::kStateFloats, 0.0f);
    state[gc::S_MOVED] = c.moved ? 1 : 0;
    state[gc::S_STALL] = c.stall;
    state[gc::S_ITER] = c.iter;
    // GNSTOP starts raised. A climb that goes on clears it, along with MOVED, when the next
    // iteration starts; an ended climb keeps both.
    state[gc::S_GNSTOP] = 1;
    upload();
    // The end of the iteration, and the start of the next unless it ends
    // the climb.
    CU u = base();
    u.hop = c.hop;
    u.n_iters = c.n_iters;
    u.kind = 3;
    gc::k1(kc, "iter_turn", &u, {st.at(1)});
    state = fetch(st, gc::kStateFloats);
    EXPECT_EQ(state[gc::S_STALL], c.stall_out);
    EXPECT_EQ(state[gc::S_ITER], c.iter_out);
    EXPECT_EQ(state[gc::S_DONE], c.done ? 1.0f : 0.0f);
    EXPECT_EQ(state[gc::S_MOVED], c.done && c.moved ? 1.0f : 0.0f);
    EXPECT_EQ(state[gc::S_GNSTOP], c.done ? 1.0f : 0.0f);
  }
  // A finished climb counts no further iteration; the start alone clears
  // the flags without counting.
  for (const bool finished : {true, false}) {
    state.assign(gc::kStateFloats, 0.0f);
    state[gc::S_DONE] = finished ? 1 : 0;
    state[gc::S_MOVED] = state[gc::S_GNSTOP] = 1;
    state[gc::S_ITER] = 3;
    upload();
    CU u = base();
    // Kind 3 on a finished climb changes nothing. Kind 2 on a live one clears MOVED but leaves
    // S_ITER at 3.
    u.kind = finished ? 3 : 2;
    gc::k1(kc, "iter_turn", &u, {st.at(1)});
    state = fetch(st, gc::kStateFloats);
    EXPECT_EQ(state[gc::S_ITER], 3.0f);
    EXPECT_EQ(state[gc::S_MOVED], finished ? 1.0f : 0.0f);
  }
}

// ---- The spline stage -------------------------------------------------------------------

uint32_t tri4(uint32_t a, uint32_t b) {
  // Packs the upper triangle of a 4 x 4 tap table row by row into 10 slots: (0,0) is 0, (1,1) is
  // 4, (2,2) is 7, and (3,3) is 9.
  const uint32_t m = std::min(a, b);
  return m * 4 - m * (m + 1) / 2 + std::max(a, b);
}

// Dense solve by Gaussian elimination with partial pivoting (f64).
std::vector<double> denseSolve(std::vector<double> A, std::vector<double> b) {
  const size_t n = b.size();
  // Pivots on the largest entry below the diagonal in each column, then eliminates, then
  // back-substitutes in f64.
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t r = k + 1; r < n; ++r)
      if (std::fabs(A[r * n + k]) > std::fabs(A[p * n + k])) p = r;
    for (size_t j = 0; j < n; ++j) std::swap(A[k * n + j], A[p * n + j]);
    std::swap(b[k], b[p]);
    for (size_t r = k + 1; r < n; ++r) {
      const double f = A[r * n + k] / A[k * n + k];
      for (size_t j = k; j < n; ++j) A[r * n + j] -= f * A[k * n + j];
      b[r] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t j = i + 1; j < n; ++j) s -= A[i * n + j] * x[j];
    x[i] = s / A[i * n + i];
  }
  return x;
}

TEST_F(ClimbKernels, SplineAssemblyMatchesAHostScatterOfTheCellSums) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-1, 1);
  // A 4 x 4 lattice has 16 points with an x and a y parameter each, so P is 32. Each cell carries
  // 332 floats: 100 tap pairs of 3 matrix values, then 16 taps of 2 gradient values at 300.
  const uint32_t lg = 4, cells = lg * lg, P = 2 * lg * lg;
  std::vector<float> cs[2];
  for (auto& v : cs) {
    v.resize(cells * 332);
    for (float& x : v) x = uni(rng);
  }
  put(b0, cs[0]);
  put(b1, cs[1]);
  for (const bool sym : {false, true}) {
    SCOPED_TRACE(sym);
    // Every cell adds its sums to the points its taps reach.
    std::vector<double> grad[2], mat[2];
    for (int d = 0; d < 2; ++d) {
      grad[d].assign(P, 0.0);
      mat[d].assign(P * P, 0.0);
      for (uint32_t iv = 0; iv < lg; ++iv)
        for (uint32_t iu = 0; iu < lg; ++iu) {
          const float* c = cs[d].data() + (iv * lg + iu) * 332;
          auto point = [&](uint32_t ii, uint32_t jj) {
            // A cell reaches the 4 x 4 points at offsets -1 to 2 from its own. Offsets are clamped
            // at the lattice edge, so an edge cell adds several taps into one point.
            const int x = std::clamp(int(iu) - 1 + int(ii), 0, int(lg) - 1);
            const int y = std::clamp(int(iv) - 1 + int(jj), 0, int(lg) - 1);
            return uint32_t(y) * lg + uint32_t(x);
          };
          for (uint32_t t = 0; t < 16; ++t) {
            const uint32_t ii = t % 4, jj = t / 4, k = point(ii, jj);
            grad[d][2 * k] += c[300 + 2 * t];
            grad[d][2 * k + 1] += c[301 + 2 * t];
            for (uint32_t t2 = 0; t2 < 16; ++t2) {
              const uint32_t ii2 = t2 % 4, jj2 = t2 / 4, l = point(ii2, jj2);
              // q holds the xx, xy and yy values for the tap pair, indexed by its x offsets and
              // its y offsets. xy goes to both off-diagonal places.
              const float* q = c + (tri4(ii, ii2) * 10 + tri4(jj, jj2)) * 3;
              mat[d][(2 * k) * P + 2 * l] += q[0];
              mat[d][(2 * k) * P + 2 * l + 1] += q[1];
              mat[d][(2 * k + 1) * P + 2 * l] += q[1];
              mat[d][(2 * k + 1) * P + 2 * l + 1] += q[2];
            }
          }
        }
    }
    CU u = base(true, sym);
    u.np = P;
    u.mx = u.my = lg;
    g.ensure(b2, (P * P + P) * 4);
    const gpu::api::Bind binds[4] = {g.uniform(0, &u, sizeof u), b0.at(6), b1.at(7), b2.at(10)};
    // One thread per pair of cells, 64 to a workgroup: 256 threads in 4 groups. The output is the
    // P gradient values, then the P x P matrix.
    g.dispatch(kc.pipe("ffd_assemble"), (cells * cells + 63) / 64, 1, 1, binds, 4);
    const std::vector<float> out = fetch(b2, P * P + P);
    for (uint32_t i = 0; i < P; ++i) {
      // In symmetric mode the inverse direction's gradient enters with a minus sign, and its
      // matrix with a plus.
      const double want = sym ? 0.5 * (grad[0][i] - grad[1][i]) : grad[0][i];
      EXPECT_NEAR(out[i], want, 1e-4) << i;
    }
    for (uint32_t i = 0; i < P * P; ++i) {
      const double want = sym ? 0.5 * (mat[0][i] + mat[1][i]) : mat[0][i];
      ASSERT_NEAR(out[P + i], want, 1e-4) << i / P << " " << i % P;
    }
  }
}

// The spline solve on a 5 x 5 lattice, whose band (6 g + 7 = 37) is
// narrower than its 50 parameters.
class SplineSolve : public ClimbKernels {
 protected:
  // Two parameters per lattice point: 5 x 5 points give 50.
  static constexpr uint32_t kG = 5, kP = 2 * kG * kG, kBand = 6 * kG + 7;
  void SetUp() override {
    ClimbKernels::SetUp();
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> uni(-1, 1);
    std::vector<double> B(kP * kP);
    for (double& v : B) v = uni(rng);
    A.assign(kP * kP, 0.0);
    for (uint32_t i = 0; i < kP; ++i)
      for (uint32_t j = 0; j < kP; ++j) {
        double s = i == j ? 1.0 : 0.0;
        for (uint32_t k = 0; k < kP; ++k) s += B[i * kP + k] * B[j * kP + k];
        A[i * kP + j] = float(s / kP);
      }
    grad.resize(kP);
    lat.resize(kP);
    for (double& v : grad) v = float(uni(rng));
    for (double& v : lat) v = float(0.01 * uni(rng));
    auto R = gclimb::bendingEnergy(kG, 64, 48);
    ASSERT_TRUE(R.ok());
    rmat = *R;
    u = base();
    u.np = kP;
    u.mx = u.my = kG;
    // p0 caps the spline step, and p1 is the factor that turns the first positive trace into
    // lambda.
    u.p0 = gclimb::splineStepCap(kG);
    u.p1 = 1e-4f;
    put(b3, rmat);
    // The lattice the steps start from, small values within 0.01 of zero.
    put(b0, std::vector<float>(lat.begin(), lat.end()));
  }
  // Runs ffd_solve on matrix `a` with the state's lambda; returns the step.
  std::vector<float> solve(const std::vector<double>& a) {
    std::vector<float> gnb(kP + kP * kP);
    for (uint32_t i = 0; i < kP; ++i) gnb[i] = float(grad[i]);
    for (uint32_t i = 0; i < kP * kP; ++i) gnb[kP + i] = float(a[i]);
    put(b1, gnb);
    g.ensure(b2, kP * kP * 4);
    upload();
    // The gradient and matrix share binding 9, gradient first. The lattice is at 6, a scratch of P
    // x P at 10, and the bending matrix at 12. The step comes back in S_FD.
    gc::k1(kc, "ffd_solve", &u, {st.at(1), b0.at(6), b1.at(9), b2.at(10), b3.at(12)});
    state = fetch(st, gc::kStateFloats);
    return std::vector<float>(state.begin() + gc::S_FD, state.begin() + gc::S_FD + kP);
  }
  // The host's damped banded system, solved densely.
  std::vector<double> hostStep(const std::vector<double>& a, double lam) const {
    std::vector<double> M(kP * kP, 0.0), b(kP);
    for (uint32_t i = 0; i < kP; ++i) {
      double rc = 0;
      for (uint32_t j = 0; j < kP; ++j) {
        // Entries farther than kBand from the diagonal are left out of both the matrix and the
        // bending pull on the lattice.
        if (std::abs(int(i) - int(j)) > int(kBand)) continue;
        M[i * kP + j] = a[i * kP + j] + lam * rmat[i * kP + j];
        rc += rmat[i * kP + j] * lat[j];
      }
      b[i] = 0.5 * grad[i] - lam * rc;
    }
    double diag = 0;
    for (uint32_t i = 0; i < kP; ++i) diag += std::fabs(M[i * kP + i]);
    // The diagonal is scaled by 1.01, then raised by 1e-3 of its mean magnitude plus 1e-20, so
    // even an all-zero matrix gives a solvable system.
    for (uint32_t i = 0; i < kP; ++i) M[i * kP + i] = M[i * kP + i] * 1.01 + 1e-3 * diag / kP + 1e-20;
    return denseSolve(M, b);
  }
  void expectStep(const std::vector<float>& got, const std::vector<double>& want) {
    double mx = 0;
    for (double v : want) mx = std::max(mx, std::fabs(v));
    // The tolerance is relative to the largest entry of the host step, and the solve must flag
    // success in S_FOK.
    for (uint32_t i = 0; i < kP; ++i) EXPECT_NEAR(got[i], want[i], 2e-3 * mx) << i;
    EXPECT_EQ(state[gc::S_FOK], 1.0f);
  }

  std::vector<double> A, grad, lat;
  std::vector<float> rmat;
  CU u;
};

TEST_F(SplineSolve, MatchesAHostSolveAndFixesLambdaAtTheFirstPositiveTrace) {
  double trace = 0;
  for (uint32_t i = 0; i < kP; ++i) trace += A[i * kP + i];
  // The first step's matrix has no trace: no lambda yet, and no penalty.
  const std::vector<double> zero(kP * kP, 0.0);
  solve(zero);
  EXPECT_EQ(state[gc::S_LAM], -1.0f);
  // The next step sets it from its own trace.
  std::vector<float> step = solve(A);
  const double lam = state[gc::S_LAM];
  // Lambda is p1 times the trace of the first matrix with a positive trace.
  EXPECT_NEAR(lam, u.p1 * trace, 1e-5 * u.p1 * trace);
  expectStep(step, hostStep(A, lam));
  // Later steps keep it.
  std::vector<double> A2 = A;
  for (double& v : A2) v *= 3;
  step = solve(A2);
  // The tripled matrix keeps the lambda fixed earlier, and the step is still checked against the
  // host's.
  EXPECT_EQ(state[gc::S_LAM], float(lam));
  expectStep(step, hostStep(A2, lam));
}

TEST_F(SplineSolve, CandidatesScaleTheStepAndCarryTheirPenalty) {
  const float p0 = u.p0, lam = 0.25f;
  struct Case {
    float largest;  // largest step entry
    float scale;
    bool ok;
  };
  // With largest at p0/32, the largest factor 16 moves an entry by only p0/2, so the scale is 1.
  // With largest at p0 the scale drops to 1/16. A failed solve gives every pack a factor of 0.
  for (const Case c : {Case{p0 / 32, 1.0f, true}, Case{p0, 1.0f / 16, true}, Case{p0, 0.0f, false}}) {
    SCOPED_TRACE(c.largest);
    state.assign(gc::kStateFloats, 0.0f);
    setPose(somePose(true));
    state[gc::S_LAM] = lam;
    state[gc::S_FOK] = c.ok ? 1 : 0;
    std::vector<double> delta(kP);
    for (uint32_t i = 0; i < kP; ++i) delta[i] = state[gc::S_FD + i] = c.largest * std::sin(1.3f * i + 0.2f);
    // The sine terms stay below 1 in magnitude, so this entry makes the largest magnitude exactly
    // c.largest.
    state[gc::S_FD + 7] = -c.largest;
    delta[7] = -c.largest;
    upload();
    g.ensure(b1, gc::kPacks * kP * 4);
    g.ensure(b2, gc::kPacks * kP * 4);
    g.ensure(b4, 64);
    runCands("ffd_gn_cands", &u, {b0.at(9), b1.at(10), b2.at(11), b3.at(12), b4.at(13)}, gc::kPacks);
    const std::vector<float> packs = fetch(b1, gc::kPacks * kP), neg = fetch(b2, gc::kPacks * kP);
    const std::vector<float> pen = fetch(b4, gc::kPacks);
    for (uint32_t t = 0; t < gc::kPacks; ++t) {
      // Only the first six packs step, by 0.5 times 2^t times the scale; the other packs keep the
      // lattice.
      const double a = t < 6 && c.ok ? 0.5 * (1 << t) * c.scale : 0.0;
      EXPECT_FLOAT_EQ(state[gc::S_MU + t], float(a)) << t;
      std::vector<double> pk(kP);
      for (uint32_t i = 0; i < kP; ++i) {
        pk[i] = lat[i] + a * delta[i];
        EXPECT_NEAR(packs[t * kP + i], pk[i], 1e-6) << t << " " << i;
        // The second output holds each pack negated.
        EXPECT_EQ(neg[t * kP + i], -packs[t * kP + i]);
      }
      double e = 0;
      for (uint32_t i = 0; i < kP; ++i)
        for (uint32_t j = 0; j < kP; ++j)
          if (std::abs(int(i) - int(j)) <= int(kBand)) e += pk[i] * rmat[i * kP + j] * pk[j];
      // The penalty is lambda times the banded bending energy pᵀ R p of the pack itself.
      EXPECT_NEAR(pen[t], lam * e, 1e-4 * lam * e + 1e-9) << t;
      // Spline candidates leave the pose unchanged.
      EXPECT_EQ(cornerGap(candidate(t), somePose(true)), cornerGap(statePose(), somePose(true)));
    }
    // The largest move along the ladder is p0 at most.
    if (c.ok) {
      EXPECT_NEAR(16 * c.scale * c.largest, std::min(p0, 16 * c.largest), 1e-7);
    }
  }
}

TEST_F(SplineSolve, ApplyMakesThePickedPackLive) {
  std::vector<float> packs(gc::kPacks * kP);
  for (size_t i = 0; i < packs.size(); ++i) packs[i] = 0.001f * float(i);
  put(b1, packs);
  for (const float k : {2.0f, 6.0f}) {
    const std::vector<float> before(kP, 0.5f);
    put(b2, before);
    put(b4, before);
    put(pick, {k, 0, 0, 0});
    const gpu::api::Bind binds[5] = {g.uniform(0, &u, sizeof u), pick.at(8), b1.at(9), b2.at(10), b4.at(11)};
    g.dispatch(kc.pipe("ffd_apply"), 1, 1, 1, binds, 5);
    const std::vector<float> live = fetch(b2, kP), adj = fetch(b4, kP);
    for (uint32_t i = 0; i < kP; ++i) {
      // Pick 2 copies pack 2 into the live lattice and its negation into the second buffer, while
      // pick 6 leaves both at 0.5.
      EXPECT_EQ(live[i], k < 6 ? packs[2 * kP + i] : 0.5f);
      EXPECT_EQ(adj[i], k < 6 ? -packs[2 * kP + i] : 0.5f);
    }
  }
}

}  // namespace
