// Recording into the one open command encoder and compute pass, and
// submission.
#include <new>

#include "gpu/native.h"
#include "gpu/native/shared.h"

namespace gpu::native {

// The one encoder is created lazily on first use and lives until submit; a null result is passed
// on to callers, which check it.
WGPUCommandEncoder Device::enc() {
  if (encoder_ == nullptr) {
    WGPUCommandEncoderDescriptor desc{nullptr, kEmpty};
    encoder_ = p_.DeviceCreateCommandEncoder(device_, &desc);
  }
  return encoder_;
}

void Device::endPass() {
  if (pass_ == nullptr) return;
  p_.ComputePassEncoderEnd(pass_);
  p_.ComputePassEncoderRelease(pass_);
  pass_ = nullptr;
}

// Pipeline id 0 and more than 16 bindings are rejected. Errors go through skip, so the dispatch is
// dropped and reported by a later wait. A bind size of 0 binds the whole buffer, and a workgroup
// count of 0 is sent as 1.
void Device::launch(uint32_t pipe, const Launch& how, const api::Bind* binds, size_t n) {
  if (pipe == 0 || pipe >= pipes_.size() || pipes_[pipe].pipeline == nullptr || n > 16)
    return skip(Error::PipelineFailed);
  const Pipe& pp = pipes_[pipe];
  WGPUBindGroupEntry entries[16];
  for (size_t i = 0; i < n; ++i) {
    WGPUBuffer b = handle(binds[i].buf);
    if (b == nullptr) return skip(Error::OutOfMemory);
    entries[i] = WGPUBindGroupEntry{nullptr, binds[i].slot, b, binds[i].offset,
                                    binds[i].size == 0 ? WGPU_WHOLE_SIZE : binds[i].size, nullptr, nullptr};
  }
  WGPUBuffer args = nullptr;
  if (how.indirect && (args = handle(how.buf)) == nullptr) return skip(Error::OutOfMemory);
  WGPUCommandEncoder e = enc();
  if (e == nullptr) return skip(Error::OutOfMemory);

  // A profiled dispatch gets its own pass, whose timestamps go to queries 2k and 2k+1 (k is its
  // index in prof_pipes_). That pass ends right after the dispatch so the pair brackets only it;
  // other dispatches share the open pass.
  const bool profiled = prof_on_ && qset_ != nullptr && prof_pipes_.size() < kMaxProfiled;
  if (profiled) {
    try {
      prof_pipes_.push_back(pipe);
    } catch (const std::bad_alloc&) {
      return skip(Error::OutOfMemory);
    }
    endPass();
    uint32_t k = static_cast<uint32_t>(prof_pipes_.size() - 1);
    WGPUPassTimestampWrites tw{nullptr, qset_, 2 * k, 2 * k + 1};
    WGPUComputePassDescriptor desc{nullptr, kEmpty, &tw};
    pass_ = p_.CommandEncoderBeginComputePass(e, &desc);
  } else if (pass_ == nullptr) {
    WGPUComputePassDescriptor desc{nullptr, kEmpty, nullptr};
    pass_ = p_.CommandEncoderBeginComputePass(e, &desc);
  }
  if (pass_ == nullptr) return skip(Error::OutOfMemory);

  WGPUBindGroupDescriptor bg_desc{nullptr, kEmpty, pp.layout, n, entries};
  WGPUBindGroup bg = p_.DeviceCreateBindGroup(device_, &bg_desc);
  if (bg == nullptr) {
    if (profiled) endPass();
    return skip(Error::OutOfMemory);
  }
  p_.ComputePassEncoderSetPipeline(pass_, pp.pipeline);
  p_.ComputePassEncoderSetBindGroup(pass_, 0, bg, 0, nullptr);
  if (how.indirect)
    p_.ComputePassEncoderDispatchWorkgroupsIndirect(pass_, args, how.offset);
  else
    p_.ComputePassEncoderDispatchWorkgroups(pass_, how.x ? how.x : 1, how.y ? how.y : 1, how.z ? how.z : 1);
  p_.BindGroupRelease(bg);
  if (profiled) endPass();
}

// The open pass must end before the query resolve and the encoder's finish. mapPending follows the
// queue submission so the staging copies are submitted before their buffers are mapped.
void Device::submit() {
  endPass();
  resolveProfile();
  if (encoder_ != nullptr) {
    WGPUCommandBufferDescriptor desc{nullptr, kEmpty};
    WGPUCommandBuffer cb = p_.CommandEncoderFinish(encoder_, &desc);
    if (cb != nullptr) {
      p_.QueueSubmit(queue_, 1, &cb);
      p_.CommandBufferRelease(cb);
      in_flight_ += 1;
    } else {
      // A failed finish drops everything recorded; the encoder is released either way, and the
      // next command opens a new one.
      skip(Error::OutOfMemory);
    }
    p_.CommandEncoderRelease(encoder_);
    encoder_ = nullptr;
  }
  mapPending();
  // Work submitted without a wait piles up on the GPU with every buffer it
  // holds: past the bound, let the GPU catch up before recording more.
  if (in_flight_ > kMaxInFlight) {
    p_.DevicePoll(device_, 1, nullptr);
    in_flight_ = 0;
  }
}

}  // namespace gpu::native
