// The cloud search: a seeded cloud of poses (and, with the lattice in play,
// jittered lattices) around a base pose, all climbed together along their
// normalised ascent directions; members drop out when their score collapses,
// their gradients vanish or no trial beats them. The best member becomes the
// engine's pose (and lattice) only when it beats the pose the engine held
// before the search.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "climb.h"
#include "search.h"

namespace search {
namespace {

// Keeps each member's pose, scores and fate in Member, while its lattice lives in the shared cps
// array at k·ncp. Seeding draws the poses, then the lattice jitter, from one seeded generator and
// scores all seeds in one batch. Each step packs the live members' poses and lattices, takes their
// pose and lattice gradients, builds one Try per amplitude, scores every Try in one batch and
// moves each member to its best. best_h and best_cps track the top score seen, and apply writes
// them to the engine whenever that score rises above the held one.
enum class Why : uint8_t { none = 0, diverged = 1, flat = 2, stall = 3 };

// One member; alive is cleared at most once, and why records which test ended it.
struct Member {
  lie::Mat3 H{};
  double s = 0;   // current score
  double s0 = 0;  // seed score
  bool alive = true;
  Why why = Why::none;
};

// One trial of a member at amplitude a; its ncp lattice values start at cps_off in trial_cps.
struct Try {
  size_t m = 0;  // member
  double a = 0;  // amplitude
  lie::Mat3 H{};
  size_t cps_off = 0;
};

// The run parameters.
struct CloudSettings {
  uint32_t n_seed = 100;
  uint32_t n_step = 20;
  double w[8] = {};  // seed box half-widths per tangent coordinate
  double phi = 0;    // lattice jitter
};

CloudSettings cloudSettings(const settings::Settings& s, uint32_t g) {
  CloudSettings c;
  // Auto mode, a zero or a NaN picks the default; otherwise v is raised to the floor, so a
  // translation half-width of 1e-9 becomes 1e-6.
  auto half = [&](double v, double def, double least) {
    if (s.hho_auto || v == 0 || std::isnan(v)) return def;
    return std::max(v, least);
  };
  const double tx = half(s.hho_tx, 0.01, 1e-6), th = half(s.hho_th, 0.01, 1e-6), sg = half(s.hho_sg, 0.01, 1e-6),
               sh = half(s.hho_sh, 0.01, 1e-6), p = half(s.hho_p, 0.0001, 1e-8);
  // The coordinates take tx twice, then th and sg, then sh twice and p twice.
  const double w[8] = {tx, tx, th, sg, sh, sh, p, p};
  std::copy(w, w + 8, c.w);
  if (s.hho_auto) {
    // g = 11 gives 0.1 / 10 = 0.01, and any g of 2 or less gives 0.1. In auto mode the seed and
    // step counts keep their defaults.
    c.phi = lie::mround(0.1 / (std::max(g, 2u) - 1) * 10000) / 10000;
  } else {
    // Zero picks the default; higher counts are capped at 256 seeds and 80 steps, and a NaN or
    // negative jitter becomes 0.
    c.n_seed = s.hho_n == 0 ? 100 : std::min(s.hho_n, 256u);
    c.n_step = s.hho_t == 0 ? 20 : std::min(s.hho_t, 80u);
    c.phi = std::isnan(s.hho_phi) ? 0 : std::max(s.hho_phi, 0.0);
  }
  return c;
}

void emitSwarm(const drive::Context& ctx, const std::vector<Member>& members) {
  ctx.events.emit([&](json::Writer& j) {
    j.beginObject();
    j.key("kind");
    j.text("swarm");
    j.key("scores");
    j.beginArray();
    for (const Member& m : members) {
      // JSON has no infinities or NaN, so such scores go out as null.
      if (std::isfinite(m.s))
        j.number(m.s);
      else
        j.null();
    }
    j.endArray();
    j.endObject();
  });
}

}  // namespace

Result<Outcome> runCloud(const drive::Context& ctx) {
  const settings::Settings& set = ctx.set;
  const CloudSettings cs = cloudSettings(set, ctx.ffd.g);
  const lie::Group group = set.group;
  const size_t nk = lie::nKeys(group);
  const double rw = ctx.feats[1].w, rh = ctx.feats[1].h;
  const bool in_play = set.ffd && ctx.ffd.on;
  const size_t ncp = in_play ? ctx.ffd.count() : 0;
  const lie::Mat3 start = ctx.H;
  // Without hho_rel the cloud is laid about the identity rather than the held pose.
  const lie::Mat3 base = set.hho_rel ? start : lie::kIdentity;
  double amps_buf[climb::kMaxRungs];
  const std::span<const double> amps =
      climb::geoAmps(set.g_a0 > 0 ? set.g_a0 : 1.0, set.g_decay, set.g_steps == 0 ? 4 : set.g_steps, amps_buf);

  try {
    // Seeds.
    std::vector<Member> members(cs.n_seed);
    // Member k's lattice is cps[k·ncp, (k+1)·ncp); the floor of one element keeps data() valid
    // when ncp is 0.
    std::vector<float> cps(std::max<size_t>(cs.n_seed * ncp, 1), 0.0f);
    Mulberry32 rng(set.hho_seed);
    for (uint32_t k = 0; k < cs.n_seed; ++k) {
      lie::Tangent x{};
      // Member 0 keeps a zero offset and an unjittered lattice. Each other seed draws its pose
      // offsets before its lattice jitter, so changing this order changes the cloud that a given
      // hho_seed makes.
      if (k > 0)
        for (size_t j = 0; j < nk; ++j) x[j] = -cs.w[j] + rng.next() * 2 * cs.w[j];
      float* lat = cps.data() + k * ncp;
      std::copy(ctx.ffd.cps, ctx.ffd.cps + ncp, lat);
      if (k > 0 && cs.phi > 0)
        for (size_t v = 0; v < ncp; ++v) lat[v] = float(lat[v] + (2 * rng.next() - 1) * cs.phi);
      members[k].H = lie::composeN(base, x, group, rw, rh);
    }
    auto lattices = [&](const std::vector<float>& v) {
      return in_play ? std::optional<std::span<const float>>(v) : std::nullopt;
    };

    std::vector<lie::Mat3> poses(cs.n_seed);
    std::vector<double> scores(cs.n_seed);
    for (uint32_t k = 0; k < cs.n_seed; ++k) poses[k] = members[k].H;
    TVK_TRY(ctx.pr.scorePoses(poses, lattices(cps), scores));
    lie::Mat3 best_h = base;
    double best_s = -std::numeric_limits<double>::infinity();
    std::vector<float> best_cps(std::max<size_t>(ncp, 1), 0.0f);
    std::copy(ctx.ffd.cps, ctx.ffd.cps + ncp, best_cps.begin());
    for (uint32_t k = 0; k < cs.n_seed; ++k) {
      Member& m = members[k];
      // A NaN seed score counts as 0; the strict comparison keeps the first of equal seeds as
      // best.
      m.s = m.s0 = std::isnan(scores[k]) ? 0.0 : scores[k];
      if (m.s > best_s) {
        best_s = m.s;
        best_h = m.H;
        std::copy(cps.begin() + k * ncp, cps.begin() + (k + 1) * ncp, best_cps.begin());
      }
    }
    uint32_t evals = cs.n_seed;

    // The score of the pose the engine holds: member 0 is that pose (with
    // the engine's lattice) when the cloud is about it.
    double prev = members[0].s0;
    // Without hho_rel, member 0 sits at the identity rather than the held pose, so the held pose
    // is scored on its own, without a lattice.
    if (!set.hho_rel) TVK_TRY(ctx.pr.scorePoses(std::span(&start, 1), std::nullopt, std::span(&prev, 1)));
    double mark = prev;  // the score of the pose the engine now holds
    // Called only after best_s beats mark, which starts at prev, so each call raises the score the
    // engine holds.
    auto apply = [&] {
      ctx.setPose(best_h);
      if (in_play) std::copy(best_cps.begin(), best_cps.begin() + ncp, ctx.ffd.cps);
    };

    ctx.events.log("climb  %u seeds × %u steps  %s%s%s  nS %.1f", cs.n_seed, cs.n_step,
                   set.symmetric ? "mean SMI  " : "SMI  ", in_play ? "H+φ  " : "", set.hho_rel ? "around H₀" : "from I",
                   best_s);
    if (pair::beats(best_s, mark)) {
      apply();
      TVK_TRY(trail(ctx, "climb 0", best_h));
      mark = best_s;
    }
    emitSwarm(ctx, members);

    // Steps.
    std::vector<size_t> live;
    std::vector<pose::Grad> grads;
    std::vector<double> pscores, pgrads;
    std::vector<float> live_cps, trial_cps;
    std::vector<Try> trials;
    for (uint32_t it = 0; it < cs.n_step; ++it) {
      if (ctx.cancel.load()) break;
      live.clear();
      for (size_t k = 0; k < members.size(); ++k)
        if (members[k].alive) live.push_back(k);
      if (live.empty()) break;

      poses.clear();
      live_cps.clear();
      for (size_t k : live) {
        poses.push_back(members[k].H);
        // Live member a's lattice starts at a·ncp, matching the gradient order.
        live_cps.insert(live_cps.end(), cps.begin() + k * ncp, cps.begin() + (k + 1) * ncp);
      }
      grads.assign(live.size(), pose::Grad{});
      TVK_TRY(ctx.pr.gradBatchCps(poses, lattices(live_cps), group, false, grads));
      if (in_play) {
        pscores.assign(live.size(), 0.0);
        pgrads.assign(live.size() * ncp, 0.0);
        TVK_TRY(ctx.pr.ffdGradBatch(poses, live_cps, pscores, pgrads));
      }

      trials.clear();
      trial_cps.clear();
      for (size_t a = 0; a < live.size(); ++a) {
        Member& m = members[live[a]];
        const pose::Grad& G = grads[a];
        // A member diverges when its score falls below a quarter of max(s0, 1): s0 = 40 sets the
        // floor at 10, and s0 = 0.5 sets it at 0.25.
        if (!std::isfinite(G.score) || 0.25 * std::max(m.s0, 1.0) > G.score) {
          m.alive = false;
          m.why = Why::diverged;
          continue;
        }
        const lie::Tangent d = lie::unitAscent(G.grad, group);
        const double gn = lie::jsHypotN(std::span(d.data(), nk));
        const double* pg = in_play ? &pgrads[a * ncp] : nullptr;
        double pn = 0;
        // pg is null when the lattice is out of play, but ncp is then 0, so nothing is read.
        for (size_t v = 0; v < ncp; ++v) pn += pg[v] * pg[v];
        pn = std::sqrt(pn);
        if (gn < 1e-12 && pn < 1e-12) {
          m.alive = false;
          m.why = Why::flat;
          continue;
        }
        // Each amplitude moves the pose by amp along d/gn and the lattice by amp along its unit
        // gradient; a part whose gradient vanished is copied unchanged.
        for (double amp : amps) {
          Try t{live[a], amp, m.H, trial_cps.size()};
          if (gn >= 1e-12) {
            lie::Tangent x{};
            for (size_t j = 0; j < nk; ++j) x[j] = amp * d[j] / gn;
            t.H = lie::composeN(m.H, x, group, rw, rh);
          }
          const float* lat = live_cps.data() + a * ncp;  // ncp may be 0
          for (size_t v = 0; v < ncp; ++v)
            trial_cps.push_back(pn >= 1e-12 ? float(lat[v] + amp * pg[v] / pn) : lat[v]);
          trials.push_back(t);
        }
      }
      evals += static_cast<uint32_t>(live.size() + trials.size());
      if (trials.empty()) break;

      poses.clear();
      for (const Try& t : trials) poses.push_back(t.H);
      scores.assign(trials.size(), 0.0);
      TVK_TRY(ctx.pr.scorePoses(poses, lattices(trial_cps), scores));

      // Each member's trials are consecutive: take its best, the first of
      // equal scores.
      bool moved = false;
      for (size_t t0 = 0; t0 < trials.size();) {
        size_t t1 = t0 + 1;
        while (t1 < trials.size() && trials[t1].m == trials[t0].m) ++t1;
        size_t b = t0;
        for (size_t t = t0 + 1; t < t1; ++t)
          if (scores[t] > scores[b]) b = t;
        Member& m = members[trials[t0].m];
        // A member whose best trial does not beat its own score stalls, whatever the other members
        // do.
        if (!pair::beats(scores[b], m.s)) {
          m.alive = false;
          m.why = Why::stall;
        } else {
          m.H = trials[b].H;
          m.s = scores[b];
          std::copy(trial_cps.begin() + trials[b].cps_off, trial_cps.begin() + trials[b].cps_off + ncp,
                    cps.begin() + trials[b].m * ncp);
          moved = true;
          if (pair::beats(m.s, best_s)) {
            best_s = m.s;
            best_h = m.H;
            std::copy(cps.begin() + trials[b].m * ncp, cps.begin() + (trials[b].m + 1) * ncp, best_cps.begin());
          }
        }
        t0 = t1;
      }
      const auto nlive = std::count_if(members.begin(), members.end(), [](const Member& m) { return m.alive; });
      // With no move, every member that had trials has just stalled and the rest were already
      // dead, so no member is alive.
      if (!moved) break;
      if (pair::beats(best_s, mark)) {
        apply();
        TVK_TRY(trail(ctx, "climb " + std::to_string(it + 1), best_h));
        mark = best_s;
      }
      emitSwarm(ctx, members);
      ctx.events.log("climb %u/%u  nS %.1f  live %zu", it + 1, cs.n_step, best_s, size_t(nlive));
    }

    // The engine keeps its pose unless the best member beats it.
    const bool improved = pair::beats(best_s, prev);
    // When improved is true, an earlier apply already wrote this best, so this call writes the
    // same pose and lattice again.
    if (improved) apply();
    uint32_t died[4] = {0, 0, 0, 0};
    // died[0] counts members still alive and is not logged.
    for (const Member& m : members) ++died[static_cast<uint8_t>(m.why)];
    char note[64] = "";
    if (in_play) {
      double top = 0;
      for (size_t v = 0; v < ncp; ++v) top = std::max(top, double(std::fabs(best_cps[v])));
      std::snprintf(note, sizeof note, "  φ %.2f", top);
    }
    ctx.events.log("climb done  nS %.4f  %u evals  %u diverged, %u flat, %u stall%s", best_s, evals, died[1], died[2],
                   died[3], note);

    Outcome r;
    r.H = ctx.H;
    r.score = best_s;
    r.prev = prev;
    r.improved = improved ? 1 : 0;
    r.count_a = evals;
    r.count_b = cs.n_seed;
    return r;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace search
