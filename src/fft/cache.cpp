// The engine's FFT plan cache.
#include <map>
#include <new>

#include "fft/fft.h"

namespace fft {

namespace {

// The plan under key in plans, built by make() on a miss. A failed build
// leaves no entry behind.
template <typename Key, typename Plan, typename Make>
Result<const Plan*> findOrBuild(gpu::gpu::Gpu& g, std::map<Key, Plan>& plans, const Key& key, Make make) {
  if (auto it = plans.find(key); it != plans.end()) return &it->second;
  Result<Plan> plan = make();
  if (!plan) return plan.error();
  try {
    return &plans.emplace(key, *plan).first->second;
  } catch (const std::bad_alloc&) {
    plan->deinit(g);
    return Error::OutOfMemory;
  }
}

}  // namespace

Result<const BatchFft*> PlanCache::batch(gpu::gpu::Gpu& g, uint32_t nx, uint32_t ny) {
  const BatchKey key{nx, ny, Tuning::current()};
  return findOrBuild(g, batches_, key, [&] { return BatchFft::initRect(g, nx, ny, key.tuning); });
}

Result<const LineFft*> PlanCache::line(gpu::gpu::Gpu& g, uint32_t N, bool force_four_step) {
  const LineKey key{N, force_four_step, Tuning::current()};
  return findOrBuild(g, lines_, key, [&] { return LineFft::init(g, N, force_four_step, key.tuning); });
}

void PlanCache::deinit(gpu::gpu::Gpu& g) {
  for (auto& [key, plan] : batches_) plan.deinit(g);
  for (auto& [key, plan] : lines_) plan.deinit(g);
  batches_.clear();
  lines_.clear();
}

}  // namespace fft
