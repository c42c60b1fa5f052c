// Timestamp profiling: a query pair around every profiled dispatch,
// resolved at each submission and summed per pipeline at the wait.
#include <algorithm>
#include <new>

#include "gpu/native.h"
#include "gpu/native/shared.h"

namespace gpu::native {

// Turning on fails without timestamp support, or when the query set or its resolve buffer cannot
// be made; both are made once and kept when profiling is switched off.
bool Device::setProfile(bool on) {
  if (on && !has_ts_) return false;
  if (on && qset_ == nullptr) {
    WGPUQuerySetDescriptor desc{nullptr, kEmpty, WGPUQueryType_Timestamp, kQueries};
    qset_ = p_.DeviceCreateQuerySet(device_, &desc);
    if (qset_ == nullptr) return false;
    // Each timestamp query resolves to 8 bytes, so this buffer holds all kQueries results.
    qbuf_ = createRaw(uint64_t{kQueries} * 8, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
    if (qbuf_ == nullptr) {
      p_.QuerySetRelease(qset_);
      qset_ = nullptr;
      return false;
    }
  }
  prof_on_ = on;
  return true;
}

// Every allocation and vector growth happens before anything is recorded, so the push_backs at the
// end cannot throw. k profiled dispatches resolve 2k queries: for k = 3, queries 0-5 go as 48
// bytes into a fresh staging buffer, which the wait copies into batch->ticks.
void Device::resolveProfile() {
  const uint32_t k = static_cast<uint32_t>(prof_pipes_.size());
  if (k == 0) return;
  std::unique_ptr<ProfBatch> batch;
  std::unique_ptr<Pending> rec;
  try {
    batch = std::make_unique<ProfBatch>();
    batch->ticks.assign(2 * size_t{k}, 0);
    batch->pipes = prof_pipes_;
    rec = std::make_unique<Pending>();
    pending_.reserve(pending_.size() + 1);
    prof_batches_.reserve(prof_batches_.size() + 1);
  } catch (const std::bad_alloc&) {
    prof_pipes_.clear();  // this submission's profile is dropped
    return;
  }
  prof_pipes_.clear();
  WGPUCommandEncoder e = enc();
  WGPUBuffer staging = e != nullptr ? createRaw(16 * uint64_t{k}, kReadbackUsage) : nullptr;
  // Without an encoder or staging buffer, the batch and its record are freed on return and this
  // submission's measurements are lost.
  if (staging == nullptr) return;
  p_.CommandEncoderResolveQuerySet(e, qset_, 0, 2 * k, qbuf_, 0);
  p_.CommandEncoderCopyBufferToBuffer(e, qbuf_, 0, staging, 0, 16 * uint64_t{k});
  rec->staging = staging;
  rec->size = 16 * size_t{k};
  rec->dst = batch->ticks.data();
  rec->delivered = &batch->delivered;
  pending_.push_back(std::move(rec));
  prof_batches_.push_back(std::move(batch));
}

void Device::foldProfile() {
  if (prof_batches_.empty()) return;
  // Ticks times the queue's period give nanoseconds. A pair whose end is not after its start still
  // counts the dispatch but adds no time.
  const double period = static_cast<double>(p_.QueueGetTimestampPeriod(queue_));
  for (auto& batch : prof_batches_) {
    if (!batch->delivered) continue;  // no measurement arrived
    for (size_t j = 0; j < batch->pipes.size(); ++j) {
      const uint32_t pipe = batch->pipes[j];
      const uint64_t t0 = batch->ticks[2 * j], t1 = batch->ticks[2 * j + 1];
      api::ProfEntry* entry = nullptr;
      for (auto& e : prof_totals_)
        if (e.pipe == pipe) {
          entry = &e;
          break;
        }
      if (entry == nullptr) {
        try {
          prof_totals_.push_back(api::ProfEntry{0, pipe, 0});
        } catch (const std::bad_alloc&) {
          continue;
        }
        entry = &prof_totals_.back();
      }
      entry->count += 1;
      if (t1 > t0) entry->ns += static_cast<double>(t1 - t0) * period;
    }
  }
  prof_batches_.clear();
}

// At most max totals are returned and all are cleared, so totals past max are dropped.
std::vector<api::ProfEntry> Device::takeProfile(size_t max) {
  std::vector<api::ProfEntry> out;
  try {
    out.assign(prof_totals_.begin(), prof_totals_.begin() + std::min(max, prof_totals_.size()));
  } catch (const std::bad_alloc&) {
  }
  prof_totals_.clear();
  return out;
}

}  // namespace gpu::native
