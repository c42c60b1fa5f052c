// Read-backs: staging copies recorded with the work, mapped after each
// submission and copied to the host by the wait.
#include <cstring>
#include <new>

#include "gpu/native.h"
#include "gpu/native/shared.h"

namespace gpu::native {
namespace {

// userdata1 carries the Pending record that mapPending registered.
void onMapped(WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) {
  auto* rec = static_cast<Pending*>(u1);
  rec->state = status == WGPUMapAsyncStatus_Success ? Pending::done : Pending::failed;
}

}  // namespace

// The copy is recorded outside any compute pass, so an open pass is ended first. An unaligned
// offset, an unknown buffer or a failed staging buffer marks the record failed for the next wait.
// A size of 5 copies and maps 8 bytes, but only 5 reach dst.
void Device::readBuffer(uint32_t id, uint64_t offset, void* dst, size_t size) {
  endPass();
  if (size == 0) return;
  std::unique_ptr<Pending> rec;
  try {
    rec = std::make_unique<Pending>();
    pending_.reserve(pending_.size() + 1);
  } catch (const std::bad_alloc&) {
    return skip(Error::OutOfMemory);
  }
  rec->size = size;
  rec->dst = dst;
  WGPUBuffer src = handle(id);
  WGPUCommandEncoder e = src != nullptr ? enc() : nullptr;
  if (e != nullptr && offset % 4 == 0) rec->staging = createRaw(round4(size), kReadbackUsage);
  if (rec->staging != nullptr)
    p_.CommandEncoderCopyBufferToBuffer(e, src, offset, rec->staging, 0, round4(size));
  else
    rec->state = Pending::failed;  // reported as ReadFailed by the next wait
  pending_.push_back(std::move(rec));
}

// Runs after submission because a buffer with a pending map cannot be used by a later submission.
// Records already mapping or finished are left alone.
void Device::mapPending() {
  for (auto& rec : pending_) {
    if (rec->state != Pending::recorded) continue;
    rec->state = Pending::mapping;
    p_.BufferMapAsync(rec->staging, WGPUMapMode_Read, 0, round4(rec->size),
                      WGPUBufferMapCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents, onMapped, rec.get(),
                                                nullptr});
  }
}

// A lost device never reports busy; otherwise a zero result from the non-blocking poll counts as
// work still queued.
bool Device::busy() { return !lost_ && p_.DevicePoll(device_, 0, nullptr) == 0; }

// Failures are reported in a fixed order: lost device, device fault, failed read, then the first
// skipped command. A fault or skip is cleared only when it is the one returned.
Status Device::wait() {
  if (!fault_) fault_len_ = 0;  // the message of an earlier wait's failure
  submit();
  auto mapping = [&] {
    for (auto& rec : pending_)
      if (rec->state == Pending::mapping) return true;
    return false;
  };
  // Map callbacks run only inside InstanceProcessEvents, so the loop blocks on the GPU and then
  // processes events until no record is still mapping.
  while (mapping()) {
    p_.DevicePoll(device_, 1, nullptr);  // returns once all submitted work is done
    p_.InstanceProcessEvents(instance_);
    in_flight_ = 0;
  }
  bool failed = false;
  for (auto& rec : pending_) {
    if (rec->state == Pending::done) {
      const void* src = p_.BufferGetConstMappedRange(rec->staging, 0, round4(rec->size));
      if (src != nullptr) {
        std::memcpy(rec->dst, src, rec->size);
        if (rec->delivered != nullptr) *rec->delivered = true;
      } else {
        failed = true;
      }
      p_.BufferUnmap(rec->staging);
    } else {
      failed = true;
    }
    if (rec->staging != nullptr) {
      p_.BufferDestroy(rec->staging);
      p_.BufferRelease(rec->staging);
    }
  }
  pending_.clear();
  foldProfile();
  if (lost_) return Error::DeviceLost;
  if (fault_) {
    Error e = *fault_;
    fault_.reset();
    return e;
  }
  if (failed) return Error::ReadFailed;
  if (skipped_) {
    Error e = *skipped_;
    skipped_.reset();
    return e;
  }
  return {};
}

}  // namespace gpu::native
