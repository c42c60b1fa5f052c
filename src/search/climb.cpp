// The batched Gauss-Newton climb of many poses at once, and the rotation and
// scale of a pose relative to another.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "search.h"

namespace search {

// Climbs many start poses together in rounds. Each round takes the score, gradient and, when
// present, the Gauss-Newton matrix of every active pose in one gradBatch call. It builds trials
// along the unit ascent direction at each amplitude and along a damped Gauss-Newton step at five
// lengths, then scores all trials in one scorePoses call. A candidate that no trial improves
// leaves the active set. simOf gives the rotation angle and scale of one pose's local map relative
// to another's at a point.
Result<std::vector<Cand>> gnBatch(pair::Pair& pr, std::span<const lie::Mat3> starts, uint32_t iters,
                                  lie::Group group, double rw, double rh, std::span<const double> amps,
                                  const std::atomic<bool>* stop) {
  struct Trial {
    size_t cand;
    lie::Mat3 H;
  };
  static constexpr double kFactors[] = {0.5, 1, 2, 4, 8};
  try {
    const size_t nk = lie::nKeys(group);
    std::vector<Cand> cands(starts.size());
    std::vector<size_t> active(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      // Scores start at minus infinity, so a candidate that no round reaches, because iters is
      // zero or a stop comes early, is returned still at minus infinity.
      cands[i] = Cand{starts[i], -std::numeric_limits<double>::infinity()};
      active[i] = i;
    }
    std::vector<lie::Mat3> poses;
    std::vector<pose::Grad> grads;
    std::vector<Trial> trials;
    std::vector<lie::Mat3> trial_poses;
    std::vector<double> scores;
    std::vector<uint8_t> improved(starts.size());

    for (uint32_t step = 0; step < iters; ++step) {
      if ((stop != nullptr && stop->load()) || active.empty()) break;
      poses.clear();
      for (size_t i : active) poses.push_back(cands[i].H);
      grads.assign(poses.size(), pose::Grad{});
      TVK_TRY(pr.gradBatch(poses, group, true, grads));

      trials.clear();
      for (size_t a = 0; a < active.size(); ++a) {
        Cand& c = cands[active[a]];
        const pose::Grad& G = grads[a];
        c.score = G.score;
        const lie::Tangent d = lie::unitAscent(G.grad, group);
        if (lie::jsHypotN(std::span(d.data(), nk)) > 1e-12)
          for (double amp : amps) {
            lie::Tangent x{};
            for (size_t j = 0; j < nk; ++j) x[j] = amp * d[j];
            trials.push_back({active[a], lie::composeN(c.H, x, group, rw, rh)});
          }
        if (!G.hess) continue;
        // Levenberg damping of the Gauss-Newton matrix.
        std::array<double, 64> A{};
        std::array<double, 8> b{};
        for (size_t j = 0; j < nk * nk; ++j) A[j] = (*G.hess)[j];
        for (size_t j = 0; j < nk; ++j) {
          // Adds 1e-4 of each diagonal to itself; a zero or negative diagonal gets 1e-16 instead.
          A[j * nk + j] += 1e-4 * std::max(A[j * nk + j], 1e-12);
          b[j] = 0.5 * G.grad[j];
        }
        const auto x = lie::solveLinear(A.data(), b.data(), nk);
        if (!x) continue;
        const double nu = lie::jsHypotN(std::span(x->data(), nk));
        for (double f : kFactors) {
          // Caps the step norm at 0.25: with nu = 0.1, factors 0.5, 1 and 2 give 0.05, 0.1 and
          // 0.2, while 4 and 8 both give 0.25.
          const double scale = f * nu > 0.25 ? 0.25 / nu : f;
          lie::Tangent t{};
          for (size_t j = 0; j < nk; ++j) t[j] = scale * (*x)[j];
          trials.push_back({active[a], lie::composeN(c.H, t, group, rw, rh)});
        }
      }
      if (trials.empty()) break;

      trial_poses.clear();
      for (const Trial& t : trials) trial_poses.push_back(t.H);
      scores.assign(trials.size(), 0.0);
      TVK_TRY(pr.scorePoses(trial_poses, std::nullopt, scores));

      std::fill(improved.begin(), improved.end(), 0);
      for (size_t t = 0; t < trials.size(); ++t) {
        Cand& c = cands[trials[t].cand];
        // Each trial is checked against the candidate's running score, so a later trial must beat
        // any trial already taken.
        if (!pair::beats(scores[t], c.score)) continue;
        c.H = trials[t].H;
        c.score = scores[t];
        improved[trials[t].cand] = 1;
      }
      std::erase_if(active, [&](size_t i) { return !improved[i]; });
    }
    return cands;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

namespace {

// The local Jacobian of H's map at the point p = (x, y, 1), row-major 2x2.
Mat2 jacobianAt(const lie::Mat3& H, double x, double y) {
  const double w = H[6] * x + H[7] * y + H[8];
  const double u = (H[0] * x + H[1] * y + H[2]) / w;
  const double v = (H[3] * x + H[4] * y + H[5]) / w;
  return {(H[0] - u * H[6]) / w, (H[1] - u * H[7]) / w, (H[3] - v * H[6]) / w, (H[4] - v * H[7]) / w};
}

}  // namespace

std::array<double, 2> simOf(const lie::Mat3& H, const lie::Mat3& H0, double x, double y) {
  const Mat2 J = jacobianAt(H0, x, y), K = jacobianAt(H, x, y);
  double det = J[0] * J[3] - J[1] * J[2];
  // Replacing a zero or NaN determinant keeps the inverse below from dividing by zero.
  if (det == 0 || std::isnan(det)) det = 1e-12;
  const Mat2 Ji = {J[3] / det, -J[1] / det, -J[2] / det, J[0] / det};
  const Mat2 M = {K[0] * Ji[0] + K[1] * Ji[2], K[0] * Ji[1] + K[1] * Ji[3], K[2] * Ji[0] + K[3] * Ji[2],
                  K[2] * Ji[1] + K[3] * Ji[3]};
  // For M = s·R(θ) this gives atan2(2s·sinθ, 2s·cosθ) = θ and √(s²) = s.
  return {std::atan2(M[2] - M[1], M[0] + M[3]), std::sqrt(std::fabs(M[0] * M[3] - M[1] * M[2]))};
}

}  // namespace search
