// The climb driver: set-up, batches of eight gated iterations with one
// read-back each, the engine's pose and lattice after every batch, the
// events, the cancel test and the result.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gclimb.h"

namespace gclimb {
namespace {

// A score read from the state; an undefined one is the host's 0.
double hostScore(float s) { return s > kNoScore ? static_cast<double>(s) : 0.0; }

// The shortest plain decimal form of an f32 value.
std::string plain(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
}

// The trail label of a record: kind, and the step factor where it has one.
std::string trailLabel(uint32_t kind, float factor) {
  std::string s;
  switch (kind) {
    case shift_hop:
      return "shift hop";
    case gauss_newton:
      s = "GN ×" + plain(factor);
      return s.size() <= 48 ? s : "GN";
    case spline_step:
      return "spline";
    case rs_hop:
      return "roto-scale hop";
    case grad_step:
      s = "grad α=" + plain(factor);
      return s.size() <= 48 ? s : "grad";
    default:
      return "step";
  }
}

// The pose of the state as f64; the host's own pose where the state holds
// exactly its f32 image (the climb left it), so that no precision is lost.
lie::Mat3 statePose(const float* st, const lie::Mat3& host) {
  bool same = true;
  for (int i = 0; i < 9; ++i) same = same && st[S_H + i] == static_cast<float>(host[i]);
  if (same) return host;
  lie::Mat3 H;
  for (int i = 0; i < 9; ++i) H[i] = st[S_H + i];
  return H;
}

}  // namespace

Status Run::setup() {
  TVK_TRY(initKernels(k, *g));
  const settings::Settings& set = ctx->set;
  group = set.group;
  line_search = lineSearch(set);
  lattice = ctx->ffd.on;
  n_dirs = set.symmetric ? 2 : 1;
  const smi::Features& mov = ctx->feats[0];
  const smi::Features& fix = ctx->feats[1];

  // The bending energy first: running out of memory here leaves nothing
  // recorded.
  std::vector<float> R;
  const uint32_t lat_g = ctx->ffd.g;
  npar = 2 * lat_g * lat_g;
  if (lattice) {
    const smi::Features& on = ctx->ffd.source ? mov : fix;
    auto r = bendingEnergy(lat_g, on.w, on.h);
    if (!r) return r.error();
    R = std::move(*r);
  }

  base = CU{};
  base.nk = static_cast<uint32_t>(lie::nKeys(group));
  base.homog = group == lie::Group::homography ? 1 : 0;
  base.sym = n_dirs == 2 ? 1 : 0;
  base.hop = set.hop || set.hop_fm ? 1 : 0;
  base.n_iters = std::max<uint32_t>(set.g_iters, 1);
  base.rw = static_cast<float>(fix.w);
  base.rh = static_cast<float>(fix.h);
  base.lw = static_cast<float>(mov.w);
  base.lh = static_cast<float>(mov.h);

  std::array<double, climb::kMaxRungs> rungs{};
  const std::span<const double> amps = climb::geoAmps(set.g_a0, set.g_decay, set.g_steps, rungs);
  n_amps = static_cast<uint32_t>(amps.size());
  n_samps = n_amps + 1;

  auto cfgs = ctx->pr.climbCfgs(kPacks);
  if (!cfgs) return cfgs.error();
  dirs[0] = pose::Dir{&mov, &fix, {}, cfgs->fwd};
  dirs[1] = pose::Dir{&fix, &mov, {}, cfgs->inv};
  dirs_pk[0] = pose::Dir{&mov, &fix, {}, cfgs->fwd_pk};
  dirs_pk[1] = pose::Dir{&fix, &mov, {}, cfgs->inv_pk};

  spline_u = base;
  spline_u.n = 6;
  spline_u.np = npar;
  spline_u.mx = spline_u.my = lat_g;
  if (lattice) {
    const smi::Features& on = ctx->ffd.source ? mov : fix;
    spline_u.p0 = splineStepCap(lat_g);
    spline_u.p1 = splineStiffness(set.ffd_stiffness, on.w, on.h);
  }

  state = g->storage(uint64_t{kStateFloats} * 4);
  pick = g->storage(16);
  hc = g->storage(64);
  pen = g->storage(64);
  if (lattice) {
    const uint64_t p2 = uint64_t{npar} * npar * 4;
    gn = g->storage(p2 + uint64_t{npar} * 4);
    work = g->storage(p2);
    rmat = g->storage(p2);
    g->writeSlice(rmat.id, R.data(), R.size());
  }
  // Room for the largest stage: eight poses, and the second ladder's
  // candidates with the current pose.
  const uint32_t poses = std::max<uint32_t>(8, n_samps + 1);
  for (pose::Lane& l : ctx->pose.lanes) g->ensure(l.hs, uint64_t{poses} * 36);

  try {
    std::vector<float> host(kStateFloats, 0.0f);
    const lie::Mat3& H = ctx->H;
    const lie::Mat3 Hi = lie::inv3(H);
    for (int i = 0; i < 9; ++i) {
      host[S_H + i] = static_cast<float>(H[i]);
      host[S_HI + i] = static_cast<float>(Hi[i]);
    }
    for (uint32_t i = 0; i < n_amps; ++i) host[S_AMPS + i] = static_cast<float>(amps[i]);
    for (uint32_t i = 0; i < n_amps; ++i) host[S_SAMPS + i] = static_cast<float>(amps[i]);
    host[S_SAMPS + n_amps] = static_cast<float>(amps[n_amps - 1] * climb::geoRatio(set.g_decay));
    host[S_LAM] = -1.0f;
    g->writeSlice(state.id, host.data(), host.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }

  if (line_search) reuse_ladder = sameRows({n_amps + 1, n_samps + 1});
  if (lattice) {
    // The stages that leave the current pose's score and gradient: the
    // start pose's and the re-scoring (1), the hops (2), Gauss-Newton (6)
    // or the two ladders.
    const uint32_t hop = set.hop || set.hop_fm ? 2 : 1;
    reuse_spline = line_search ? sameRows({1, hop, n_amps + 1, n_samps + 1}) : sameRows({1, hop, 6});
  }

  // The start pose: scored, with its gradient and Gauss-Newton matrix.
  cands("cands_current", &base);
  iter0 = 1;
  stage(0, rescore);
  iter0 = 0;
  return {};
}

bool Run::sameRows(std::initializer_list<uint32_t> sizes) const {
  for (size_t d = 0; d < n_dirs; ++d) {
    const uint64_t px = uint64_t{dirs[d].b->w} * dirs[d].b->h;
    for (uint32_t n : sizes)
      if (pose::momentRows(px, n) != pose::momentRows(px, *sizes.begin())) return false;
  }
  return true;
}

Result<climb::Result> run(const drive::Context& c) {
  gpu::gpu::Gpu& g = c.g;
  Run r;
  r.ctx = &c;
  r.g = &g;
  auto fail = [&](Error err) -> Result<climb::Result> {
    r.abandon();
    return err;
  };
  if (auto s = r.setup(); !s) return fail(s.error());

  const settings::Settings& set = c.set;
  const uint32_t mw = c.feats[0].w, mh = c.feats[0].h, fw = c.feats[1].w, fh = c.feats[1].h;
  std::vector<float> st, cps;
  try {
    st.resize(kStateFloats);
    cps.resize(r.npar);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  uint32_t sent = 0;
  double start = 0;
  for (bool first = true;; first = false) {
    // The canvas, the roto-scale centre and the orientation stay fixed for
    // the batch.
    const lie::Mat3 H = c.H;
    const lie::Frame fr = lie::regFrame(H, mw, mh, fw, fh);
    const lie::Vec2 centre = lie::movingCentroid(H, mw, mh);
    const bool mirror = H[0] * H[4] > H[1] * H[3];
    g.beginGate(r.state, S_DONE);
    for (uint32_t i = 0; i < kBatch; ++i)
      if (auto s = r.iteration(fr, centre, mirror); !s) return fail(s.error());
    r.endIteration();
    g.endGate();
    g.read(r.state.id, 0, st.data(), st.size() * 4);
    if (r.lattice) g.read(c.pr.cps.id, 0, cps.data(), cps.size() * 4);
    if (auto s = g.wait(); !s) return fail(s.error());
    if (r.lattice) std::copy(cps.begin(), cps.end(), c.ffd.cps);

    if (first) {
      start = hostScore(st[S_START]);
      c.events.log("ascent %s score %.4f %s%s%s%s%s (GPU)", r.group == lie::Group::homography ? "homography" : "affine",
                   start, r.n_dirs == 2 ? "mean " : "", set.hop ? "shift hop+" : "",
                   set.hop_fm ? "roto-scale hop+" : "", r.line_search ? "line search" : "Gauss–Newton",
                   r.lattice ? "+spline" : "");
      if (r.line_search) {
        char num[400];
        const size_t n = json::formatNumber(set.g_a0, num);
        c.events.log("line search α₀=%.*s", static_cast<int>(n), num);
      }
    }
    const uint32_t nrec = std::min(static_cast<uint32_t>(st[S_NREC]), kMaxRec);
    for (; sent < nrec; ++sent) {
      const float* rec = st.data() + S_REC + kRec * sent;
      lie::Mat3 Hr;
      for (int i = 0; i < 9; ++i) Hr[i] = rec[7 + i];
      const std::optional<double> inv = r.n_dirs == 2 ? std::optional<double>(rec[4]) : std::nullopt;
      c.events.trail(trailLabel(static_cast<uint32_t>(rec[0]), rec[5]), rec[2], rec[3], inv, Hr.data(), c.ffd.cps,
                     r.npar, r.lattice);
    }
    c.setPose(statePose(st.data(), H));
    c.events.pose(c.H.data(), c.ffd.cps, r.npar, r.lattice);
    c.events.log("ascent %u/%u score %.4f  stall %u  (%u steps so far)", static_cast<uint32_t>(st[S_ITER]),
                 r.base.n_iters, hostScore(st[S_CUR]), static_cast<uint32_t>(st[S_STALL]), sent);
    if (st[S_DONE] > 0.5f) break;
    if (c.cancel.load()) {
      c.events.log("ascent stopped  score %.4f", hostScore(st[S_CUR]));
      break;
    }
  }
  c.events.log("ascent done  score %.4f", hostScore(st[S_CUR]));

  climb::Result out;
  out.H = c.H;
  out.score = hostScore(st[S_CUR]);
  out.iterations = static_cast<uint32_t>(st[S_ITER]);
  out.moved = sent > 0 && out.score > start ? 1 : 0;
  r.release();
  return out;
}

}  // namespace gclimb
