// GLS-MIFT detection and matching internals: the threshold's histogram
// median, the sampling disk, the settings' clamps, the checks that refuse a
// detection (structure, radius, NaN thresholds) and the matcher's chunk
// plan on the host; on a real device the screened matcher against an
// exhaustive f32 search on random descriptors (forward, reverse, ties, dead
// slots, slices), its screen's scores against integer byte-product sums,
// and the descriptors of a detection (unit length, 8-bit
// copies and their scales, cleared dead slots).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "engine.h"
#include "feature.h"
#include "gpu/native.h"
#include "support/device.h"
#include "support/host.h"
#include "match/nn.h"
#include "mift.h"

namespace {

using engine::Engine;
constexpr uint32_t kNone = 0xFFFFFFFF;

// ---- Host side ---------------------------------------------------------------------------------

TEST(MiftHost, HistogramMedianInterpolatesInLog2) {
  std::vector<uint32_t> bins(256, 0);
  EXPECT_EQ(mift::histogramMedian(bins), 0.0f);
  bins[160] = 10;  // all in one bin: half-way through it
  EXPECT_FLOAT_EQ(mift::histogramMedian(bins), static_cast<float>(std::exp2(160 / 8.0 - 20 + 0.5 / 8)));
  bins[0] = 10;  // half the values are zero: the median is the lower edge of bin 160
  EXPECT_FLOAT_EQ(mift::histogramMedian(bins), static_cast<float>(std::exp2(0 / 8.0 - 20 + 1.0 / 8)));
  bins.assign(256, 0);
  bins[8] = 1;
  bins[16] = 3;  // total 4, half 2: one before, then 1/3 into bin 16
  EXPECT_FLOAT_EQ(mift::histogramMedian(bins), static_cast<float>(std::exp2(16 / 8.0 - 20 + (1.0 / 3) / 8)));
}

TEST(MiftHost, DiskTableMatchesTheGeometry) {
  const gls::Structure s{4, 6, 3};
  const float R = 36;
  const std::vector<uint32_t> t = mift::diskTable(R, s);
  const uint32_t n = t[0];
  ASSERT_EQ(t.size(), 2 * (n + 1));
  const float rmax = R + R / 9;
  uint32_t inside = 0;
  for (int y = -41; y <= 41; ++y)
    for (int x = -41; x <= 41; ++x) inside += std::sqrt(float(x * x + y * y)) <= rmax ? 1 : 0;
  EXPECT_EQ(n, inside);
  struct Want {
    int ox, oy;
    uint32_t sector, quad, ring0, rings;
  } wants[] = {
      {0, 0, 0, 0, 0, 1},   {1, 0, 0, 0, 0, 1},    {0, 1, 3, 0, 0, 1},  {-1, 0, 6, 1, 0, 1},
      {0, -1, 9, 3, 0, 1},  {-20, -1, 6, 2, 1, 3}, {-30, -1, 6, 2, 2, 1}, {10, 0, 0, 0, 0, 3},  // rings overlap by 8 px
      {39, 0, 0, 0, 2, 1},
  };
  for (const Want& w : wants) {
    bool found = false;
    for (uint32_t i = 1; i <= n; ++i) {
      const uint32_t a = t[2 * i], b = t[2 * i + 1];
      if (int16_t(a & 0xFFFF) != w.ox || int16_t(a >> 16) != w.oy) continue;
      found = true;
      EXPECT_EQ(b & 0xFF, w.sector) << w.ox << "," << w.oy;
      EXPECT_EQ((b >> 8) & 3, w.quad) << w.ox << "," << w.oy;
      EXPECT_EQ((b >> 10) & 0xFFFF, w.ring0) << w.ox << "," << w.oy;
      EXPECT_EQ(b >> 26, w.rings) << w.ox << "," << w.oy;
    }
    EXPECT_TRUE(found) << w.ox << "," << w.oy;
  }
}

// Two levels per octave while the base image keeps 16 pixels a side, each
// with max_points keypoints and as many second orientations, at most 65,536.
TEST(MiftHost, SlotBoundOfADetection) {
  EXPECT_EQ(mift::slotBound(320, 320, 3, 2000), 6u * 4000u);
  EXPECT_EQ(mift::slotBound(40, 33, 3, 100), 4u * 200u);  // 33 halves to 16, then to 8
  EXPECT_EQ(mift::slotBound(64, 64, 1, 100), 2u * 200u);
  EXPECT_EQ(mift::slotBound(15, 400, 3, 2000), 0u);
  EXPECT_EQ(mift::slotBound(4096, 4096, 8, 8100), 65536u);
  EXPECT_EQ(mift::slotBound(1u << 30, 1u << 30, 1000, 16), 54u * 32u);  // 27 octaves down to 16 pixels
}

TEST(MiftHost, SettingsAreClamped) {
  gls::Gls c;
  struct Case {
    uint32_t octaves, points, trials;
    double lo, hi;
    uint32_t want_oct, want_pts, want_trials, want_grid;
    float want_lo, want_hi;
  } cases[] = {
      {3, 2000, 100000, 0.2, 5, 3, 2000, 100000, 45, 0.2f, 5.0f},
      {0, 3, 5, 0, 0, 1, 16, 32, 4, 0.2f, 5.0f},
      {9, 100000, 1000000, 1e-9, 1e-3, 9, mift::kMaxCells, 100000, 90, 1e-4f, 1e-3f},
      {1, 8101, 100001, 3, 2, 1, mift::kMaxCells, 100000, 90, 3.0f, 3.0f},
  };
  for (const Case& k : cases) {
    mift::Settings s;
    s.n_octaves = k.octaves;
    s.max_points = k.points;
    s.n_trials = k.trials;
    s.scale_lo = k.lo;
    s.scale_hi = k.hi;
    s.inlier_px = 3;
    s.structure = {0, 40, 0};
    mift::applySettings(c, s);
    EXPECT_EQ(c.n_octaves, k.want_oct);
    EXPECT_EQ(c.p.max_points, k.want_pts);
    EXPECT_EQ(c.p.n_trials, k.want_trials);
    EXPECT_EQ(c.p.grid, k.want_grid);
    EXPECT_FLOAT_EQ(c.p.scale_lo, k.want_lo);
    EXPECT_FLOAT_EQ(c.p.scale_hi, k.want_hi);
    EXPECT_FLOAT_EQ(c.p.inlier2, 9.0f);
    EXPECT_EQ(c.p.n_sigma, 1u);
    EXPECT_EQ(c.p.n_angle, mift::kMaxAngle);
    EXPECT_EQ(c.p.n_r, 1u);
  }
}

// Structures the kernels cannot be built for (fewer than two scales, whose
// width term divides 0 by 0, or fewer than two orientations) are refused;
// no rings act as one; values above the packing bounds are clamped later,
// not refused.
TEST(MiftHost, StructuresThatCannotBuildAreRefused) {
  const struct {
    gls::Structure s;
    bool ok;
  } cases[] = {
      {{4, 6, 3}, true},  {{2, 2, 1}, true},  {{9, 40, 99}, true}, {{4, 6, 0}, true},  {{0, 6, 3}, false},
      {{1, 6, 3}, false}, {{1, 2, 1}, false}, {{4, 1, 3}, false},  {{4, 0, 3}, false}, {{0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    const Status st = mift::checkStructure(c.s);
    EXPECT_EQ(st.ok(), c.ok) << c.s.n_sigma << "." << c.s.n_angle << "." << c.s.n_r;
    if (!c.ok) {
      EXPECT_EQ(st.error(), Error::BadSetting);
    }
  }
}

// The radius must be positive and finite as the kernels see it (f32), and
// its disk's outer radius, R + R / n_r^2, at most twice the working image's
// diagonal (sides below 16 measured as 16) and within the table's 16-bit
// offsets.
TEST(MiftHost, RadiusMustFitTheWorkingImage) {
  const struct {
    double radius;
    uint32_t n_r, w, h;
    bool ok;
  } cases[] = {
      {36, 3, 16, 16, true},  // outer radius 40; 2 * 22.6
      {36, 2, 16, 16, true},  // 45
      {36, 1, 16, 16, false},  // 72
      {36, 0, 26, 26, true},   // no rings act as one: 72 of 73.5
      {36, 0, 25, 25, false},  // 72 of 70.7
      {36, 3, 8, 8, true},     // measured as 16 x 16
      {36, 3, 40, 12, true},
      {162, 3, 64, 64, true},  // 180 of 181.02
      {163, 3, 64, 64, false},  // 181.1
      {460, 3, 512, 16, true},  // 511.1 of 1024.5
      {923, 3, 512, 16, false},  // 1025.6
      {29000, 3, 30000, 30000, true},
      {30000, 3, 30000, 30000, false},  // within twice the diagonal, beyond 16-bit offsets
      {1e9, 3, 64, 64, false},
      {0, 3, 64, 64, false},
      {0.5, 1, 64, 64, true},     // outer radius exactly 1
      {0.49, 1, 64, 64, false},   // 0.98: every ring on the centre pixel
      {0.5, 3, 64, 64, false},    // 0.56
      {1e-6, 3, 64, 64, false},
      {-1, 3, 64, 64, false},
      {1e-60, 3, 64, 64, false},  // 0 in f32
      {1e300, 3, 64, 64, false},  // infinite in f32
      {std::nan(""), 3, 64, 64, false},
      {INFINITY, 3, 64, 64, false},
  };
  for (const auto& c : cases) {
    const Status st = mift::checkRadius(c.radius, gls::Structure{4, 6, c.n_r}, c.w, c.h);
    EXPECT_EQ(st.ok(), c.ok) << c.radius << " n_r " << c.n_r << " on " << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_EQ(st.error(), Error::BadSetting);
    }
  }
  // The outer radius is the disk table's: its offsets reach exactly that far.
  for (float R : {36.0f, 7.5f, 100.0f}) {
    const gls::Structure s{4, 6, 3};
    const std::vector<uint32_t> t = mift::diskTable(R, s);
    int reach = 0;
    for (uint32_t i = 1; i <= t[0]; ++i) reach = std::max(reach, int(int16_t(t[2 * i] & 0xFFFF)));
    EXPECT_EQ(reach, int(std::floor(mift::diskOuterRadius(R, s)))) << R;
  }
}

// Both sides' sizes are checked, the structure first; a NaN threshold is
// refused with InvalidNumber, nt only when it is used (auto_nt off).
TEST(MiftHost, DetectionChecks) {
  const std::array<uint32_t, 2> sizes[2] = {{256, 256}, {16, 16}};
  auto check = [&](auto edit) {
    mift::Settings s;
    edit(s);
    return mift::checkDetection(s, sizes);
  };
  const double nan = std::nan("");
  const struct {
    const char* what;
    Status got;
    std::optional<Error> want;
  } rows[] = {
      {"defaults", check([](mift::Settings&) {}), std::nullopt},
      {"radius fits the larger side only", check([](mift::Settings& s) { s.radius = 60; }), Error::BadSetting},
      {"structure before the threshold", check([&](mift::Settings& s) {
         s.structure.n_sigma = 1;
         s.tau = nan;
       }),
       Error::BadSetting},
      {"tau", check([&](mift::Settings& s) { s.tau = nan; }), Error::InvalidNumber},
      {"min_contrast", check([&](mift::Settings& s) { s.min_contrast = nan; }), Error::InvalidNumber},
      {"nt unused", check([&](mift::Settings& s) { s.nt = nan; }), std::nullopt},
      {"nt used", check([&](mift::Settings& s) {
         s.nt = nan;
         s.auto_nt = false;
       }),
       Error::InvalidNumber},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.ok(), !r.want) << r.what;
    if (r.want && !r.got.ok()) {
      EXPECT_EQ(r.got.error(), *r.want) << r.what;
    }
  }
}

TEST(MiftHost, NearestNeighbourRowPlan) {
  struct Case {
    uint32_t q, d, chunk, sub, rows;
  } cases[] = {
      {2000, 2000, 512, 64, 32}, {65536, 65536, 2048, 2048, 32}, {100, 100, 128, 64, 2}, {5, 1, 64, 64, 1},
  };
  for (const Case& k : cases) {
    const match::NnRows r = match::nnRows(k.q, k.d);
    EXPECT_EQ(r.chunk, k.chunk) << k.q << "x" << k.d;
    EXPECT_EQ(r.sub, k.sub) << k.q << "x" << k.d;
    EXPECT_EQ(r.rows, k.rows) << k.q << "x" << k.d;
    EXPECT_LE(uint64_t{k.q} * r.rows, 1u << 21);
  }
}

// ---- On the device -------------------------------------------------------------------------------

class MiftGpu : public testsupport::EngineSuite {};

// Unit-length non-negative descriptors, one per row.
std::vector<float> randomDescriptors(std::mt19937& rng, size_t n, uint32_t D) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(n * D);
  for (size_t i = 0; i < n; ++i) {
    double s = 0;
    for (uint32_t k = 0; k < D; ++k) {
      const float x = u(rng) < 0.6f ? 0.0f : u(rng);
      v[i * D + k] = x;
      s += double(x) * x;
    }
    for (uint32_t k = 0; k < D; ++k) v[i * D + k] = float(v[i * D + k] / std::sqrt(std::max(s, 1e-12)));
  }
  return v;
}

// The 8-bit copy of descriptors (each scaled by its largest element) and
// the scale that restores them.
void quantize(const std::vector<float>& des, uint32_t D, std::vector<uint32_t>& q, std::vector<float>& scale) {
  const size_t n = des.size() / D;
  q.assign(n * D / 4, 0);
  scale.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float m = *std::max_element(des.begin() + i * D, des.begin() + (i + 1) * D);
    scale[i] = m / 255.0f;
    for (uint32_t k = 0; k < D; ++k) {
      const uint32_t b = m > 0 ? uint32_t(std::lround(des[i * D + k] / m * 255.0f)) : 0;
      q[i * D / 4 + k / 4] |= b << (8 * (k % 4));
    }
  }
}

// The exact dot product as the matcher forms it: four elements at a time.
float dot4(const float* a, const float* b, uint32_t D) {
  float s = 0;
  for (uint32_t k = 0; k < D; k += 4) s += a[k] * b[k] + a[k + 1] * b[k + 1] + a[k + 2] * b[k + 2] + a[k + 3] * b[k + 3];
  return s;
}

TEST_F(MiftGpu, ScreenedMatcherAgreesWithExhaustiveSearch) {
  gls::Gls& c = e_->gls;
  const uint32_t D = c.des_dim;
  const uint32_t nq = 300, nd = 700, qoff = 5, doff = 9;
  std::mt19937 rng(7);
  std::vector<float> db = randomDescriptors(rng, nd, D);
  std::vector<float> qs = randomDescriptors(rng, nq, D);
  // Most queries are noisy copies of an entry; entry 11 is duplicated at 12
  // (an exact tie), entries 20..29 are dead slots that copies point at.
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (uint32_t i = 0; i < nq; ++i) {
    if (i % 5 == 4) continue;
    const uint32_t src = (i * 37 + 11) % nd;
    double s = 0;
    for (uint32_t k = 0; k < D; ++k) {
      const float x = std::max(0.0f, db[src * D + k] + noise(rng));
      qs[i * D + k] = x;
      s += double(x) * x;
    }
    for (uint32_t k = 0; k < D; ++k) qs[i * D + k] = float(qs[i * D + k] / std::sqrt(s));
  }
  std::copy(db.begin() + 11 * D, db.begin() + 12 * D, db.begin() + 12 * D);
  std::copy(db.begin() + 11 * D, db.begin() + 12 * D, qs.begin() + 3 * D);
  std::copy(db.begin() + 25 * D, db.begin() + 26 * D, qs.begin() + 4 * D);
  std::vector<uint32_t> qq, dq;
  std::vector<float> qsc, dsc;
  quantize(qs, D, qq, qsc);
  quantize(db, D, dq, dsc);
  for (uint32_t j = 20; j < 30; ++j) dsc[j] = 0.0f;  // no description: never matched

  // Room for the slots the uploads below fill, as a GLS-MIFT detection makes it.
  ASSERT_TRUE(c.allocDescriptors(0, qoff + nq + 8));
  ASSERT_TRUE(c.allocDescriptors(1, doff + nd + 8));
  auto upload = [&](const gpu::gpu::Buf& b, const auto& v, uint32_t off_items, uint32_t per) {
    std::vector<std::decay_t<decltype(v[0])>> full(size_t(off_items + v.size() / per + 8) * per);
    std::copy(v.begin(), v.end(), full.begin() + size_t(off_items) * per);
    e_->g.write(b.id, full.data(), full.size() * sizeof(full[0]));
  };
  upload(c.des, qs, qoff, D);
  upload(c.des_b, db, doff, D);
  upload(c.desq, qq, qoff, D / 4);
  upload(c.desq_b, dq, doff, D / 4);
  upload(c.dsc, qsc, qoff, 1);
  upload(c.dsc_b, dsc, doff, 1);
  std::vector<gls::Kp> kq(qoff + nq), kd(doff + nd);
  for (uint32_t i = 0; i < nq; ++i) kq[qoff + i].score = (i == 7 || i == 8) ? 0.0f : 1.0f;  // 7, 8: no keypoint
  for (uint32_t j = 0; j < nd; ++j) kd[doff + j].score = 1.0f;
  e_->g.write(c.kps.id, kq.data(), kq.size() * sizeof(gls::Kp));
  e_->g.write(c.kps_b.id, kd.data(), kd.size() * sizeof(gls::Kp));
  c.p.n_query = nq;
  c.p.n_db = nd;
  c.p.q_offset = qoff;
  c.p.db_offset = doff;
  match::matchNN(c, false);
  match::matchNN(c, true);
  std::vector<uint32_t> mj(qoff + nq), mr(doff + nd);
  e_->g.read(c.match_j.id, 0, mj.data(), mj.size() * 4);
  e_->g.read(c.match_rev.id, 0, mr.data(), mr.size() * 4);
  ASSERT_TRUE(e_->g.wait().ok());

  uint32_t agree = 0, copies = 0, copies_agree = 0;
  for (uint32_t i = 0; i < nq; ++i) {
    uint32_t best = kNone;
    float bv = 0;
    for (uint32_t j = 0; j < nd; ++j) {
      if (!(dsc[j] > 0)) continue;
      const float v = dot4(&qs[i * D], &db[j * D], D);
      if (best == kNone || v > bv) best = j, bv = v;
    }
    const uint32_t want = (i == 7 || i == 8) ? kNone : doff + best;
    agree += mj[qoff + i] == want ? 1 : 0;
    if (i % 5 != 4 && i != 7 && i != 8) {
      ++copies;
      copies_agree += mj[qoff + i] == want ? 1 : 0;
    }
  }
  EXPECT_EQ(mj[qoff + 7], kNone);
  EXPECT_EQ(mj[qoff + 3], doff + 11u);  // the lower of two equal entries
  EXPECT_NE(mj[qoff + 4], doff + 25u);  // a dead slot never matches
  EXPECT_EQ(copies_agree, copies);      // clear nearest neighbours are always found
  EXPECT_GE(agree, nq * 95 / 100);      // random queries: the screen rarely misses

  uint32_t rev_agree = 0;
  for (uint32_t j = 0; j < nd; ++j) {
    uint32_t best = kNone;
    float bv = 0;
    for (uint32_t i = 0; i < nq; ++i) {
      if (i == 7 || i == 8) continue;
      const float v = dot4(&db[j * D], &qs[i * D], D);
      if (best == kNone || v > bv) best = i, bv = v;
    }
    rev_agree += mr[doff + j] == qoff + best ? 1 : 0;
  }
  EXPECT_GE(rev_agree, nd * 95 / 100);
}

// The screen's candidates carry the exact sums of byte products, times the
// entry's scale, as integers give them: for a descriptor length whose sums
// stay below 2^24 and for one whose sums pass it (bytes near 255, 72
// words), where a float sum would round.
TEST_F(MiftGpu, ScreenScoresAreTheExactByteProductSums) {
  gpu::gpu::Gpu& g = e_->g;
  const uint32_t n = 64;  // queries and entries: one row of one chunk
  for (const uint32_t words : {54u, 72u}) {
    SCOPED_TRACE(words);
    auto text = match::nnText(4 * words, words, 3, e_->gls.dot4q());
    ASSERT_TRUE(text.ok());
    match::Nn nn;
    nn.k.init(g, "nn_test.wgsl", "test/nn" + std::to_string(words) + "/", std::move(*text));

    std::mt19937 rng(words);
    std::uniform_int_distribution<uint32_t> byte(230, 255);
    std::vector<uint32_t> qq(n * words), dq(n * words);
    for (auto* v : {&qq, &dq})
      for (uint32_t& w : *v) w = byte(rng) | byte(rng) << 8 | byte(rng) << 16 | byte(rng) << 24;
    std::vector<float> dsc(n, 1.0f);
    dsc[5] = 0.5f;
    dsc[9] = 0.0f;  // no description
    std::vector<float> des(size_t(n) * 4 * words, 0.0f);
    std::vector<gls::Kp> kps(n);
    for (gls::Kp& k : kps) k.score = 1.0f;
    auto upload = [&](const auto& v) {
      gpu::gpu::Buf b = g.storage(v.size() * sizeof(v[0]));
      g.write(b.id, v.data(), v.size() * sizeof(v[0]));
      return b;
    };
    gpu::gpu::Buf bq = upload(qq), bd = upload(dq), bs = upload(dsc), bdes = upload(des), bk = upload(kps);
    gpu::gpu::Buf out = g.storage(n * 4);
    const match::NnU u{.n_query = n, .n_db = n};
    match::record(nn.k, nn.part, u, {bk, bdes, bdes, bq, bd, bs, bs}, match::Pick::nearest, out);
    std::vector<uint32_t> part(n * 4);
    g.read(nn.part.id, 0, part.data(), part.size() * 4);
    ASSERT_TRUE(g.wait().ok());

    for (uint32_t i = 0; i < n; ++i) {
      // The two best (value, entry) by the host's integer sums.
      float v1 = -1, v2 = -1;
      uint32_t e1 = kNone, e2 = kNone;
      for (uint32_t j = 0; j < n; ++j) {
        if (!(dsc[j] > 0)) continue;
        uint64_t sum = 0;
        for (uint32_t w = 0; w < words; ++w)
          for (uint32_t b = 0; b < 32; b += 8) sum += ((qq[i * words + w] >> b) & 255) * ((dq[j * words + w] >> b) & 255);
        const float v = float(sum) * dsc[j];
        if (v > v1) v2 = v1, e2 = e1, v1 = v, e1 = j;
        else if (v > v2) v2 = v, e2 = j;
      }
      ASSERT_EQ(part[4 * i], e1) << i;
      ASSERT_EQ(part[4 * i + 1], e2) << i;
      ASSERT_EQ(std::bit_cast<float>(part[4 * i + 2]), v1) << i;
      ASSERT_EQ(std::bit_cast<float>(part[4 * i + 3]), v2) << i;
    }
    for (gpu::gpu::Buf* b : {&bq, &bd, &bs, &bdes, &bk, &out, &nn.part}) g.release(*b);
    nn.k.deinit();
  }
}

// The GLS-MIFT descriptor buffers exist only once that detector has run:
// an engine that detects with POS-GIFT holds none of them.
TEST(MiftMemory, DescriptorBuffersComeWithTheFirstGlsMiftDetection) {
  testsupport::Handle h;
  const gls::Gls& c = reinterpret_cast<engine::Engine*>(h.e)->gls;
  auto held = [&] { return c.des.id != 0 || c.des_b.id != 0 || c.desq.id != 0 || c.desq_b.id != 0; };
  EXPECT_FALSE(held());
  const testsupport::Image img = testsupport::shapes(128, 128, 3);
  testsupport::setPair(h, img, img);
  tvk_detect_result d{};
  testsupport::configure(h, R"({"detector":"pos_gift","pg_max_points":100,"pg_n_octaves":1})");
  ASSERT_EQ(tvk_detect(h, &d), 0) << testsupport::takeError(h);
  EXPECT_FALSE(held());
  testsupport::configure(h, R"({"detector":"gls_mift","max_points":100,"n_octaves":1})");
  ASSERT_EQ(tvk_detect(h, &d), 0) << testsupport::takeError(h);
  EXPECT_TRUE(held());
}

TEST_F(MiftGpu, DescriptorsAreUnitLengthWithMatchingEightBitCopies) {
  std::vector<float> img(160 * 144);
  for (uint32_t y = 0; y < 144; ++y)
    for (uint32_t x = 0; x < 160; ++x)
      img[y * 160 + x] = 0.5f + 0.3f * std::sin(0.21f * x + 0.05f * y * y / 10) * std::cos(0.17f * y - 0.02f * x * x / 10);
  ASSERT_TRUE(e_->setImage(0, img.data(), img.size(), 160, 144).ok());
  ASSERT_TRUE(e_->setImage(1, img.data(), img.size(), 160, 144).ok());
  e_->set = settings::Settings{};
  e_->set.detector = settings::Detector::gls_mift;
  e_->set.max_points = 200;
  e_->set.n_octaves = 2;
  auto det = feature::detect(e_->featureContext());
  ASSERT_TRUE(det.ok()) << errorName(det.error());
  const uint32_t n = det->n1, D = e_->gls.des_dim, extra = 16;
  ASSERT_GT(n, 20u);
  ASSERT_EQ(D, 216u);
  gls::Gls& c = e_->gls;
  std::vector<float> des(size_t(n + extra) * D), dsc(n + extra);
  std::vector<uint32_t> desq(size_t(n + extra) * D / 4);
  e_->g.read(c.des.id, 0, des.data(), des.size() * 4);
  e_->g.read(c.desq.id, 0, desq.data(), desq.size() * 4);
  e_->g.read(c.dsc.id, 0, dsc.data(), dsc.size() * 4);
  ASSERT_TRUE(e_->g.wait().ok());
  for (uint32_t i = 0; i < n + extra; ++i) {
    const float* d = &des[size_t(i) * D];
    double sq = 0;
    float m = 0;
    for (uint32_t k = 0; k < D; ++k) sq += double(d[k]) * d[k], m = std::max(m, d[k]);
    if (i >= n) {  // slots without a keypoint are cleared
      EXPECT_EQ(sq, 0.0) << i;
      EXPECT_EQ(dsc[i], 0.0f) << i;
      continue;
    }
    EXPECT_NEAR(sq, 1.0, 1e-5) << i;
    EXPECT_NEAR(dsc[i], m / 255.0f, 1e-6f * m) << i;
    for (uint32_t k = 0; k < D; ++k) {
      const uint32_t byte = (desq[i * D / 4 + k / 4] >> (8 * (k % 4))) & 0xFF;
      EXPECT_NEAR(double(byte), d[k] / m * 255.0, 0.5001) << i << " " << k;  // counts rounded half up
      EXPECT_NEAR(byte * dsc[i], d[k], 0.51f * dsc[i]) << i << " " << k;
    }
  }
}

}  // namespace
