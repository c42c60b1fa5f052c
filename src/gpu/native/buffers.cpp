// The buffer table: buffers by id, their creation, writes, clears and
// copies.
#include <new>

#include "gpu/native.h"
#include "gpu/native/shared.h"

namespace gpu::native {

// Returns null for id 0, for ids past the table and for freed slots (their handle was reset to
// null), so every caller treats all three as a missing buffer.
WGPUBuffer Device::handle(uint32_t id) const {
  if (id == 0 || id >= buffers_.size()) return nullptr;
  return buffers_[id].handle;
}

// Unlike handle this checks used, so a slot whose creation returned a null handle still reports
// the size that was asked for.
uint64_t Device::bufferSize(uint32_t id) const {
  if (id == 0 || id >= buffers_.size() || !buffers_[id].used) return 0;
  return buffers_[id].size;
}

WGPUBuffer Device::createRaw(uint64_t size, uint64_t usage) {
  WGPUBufferDescriptor desc{nullptr, kEmpty, usage, size, 0};
  return p_.DeviceCreateBuffer(device_, &desc);
}

// Reuses the most recently freed id before growing the table. If growing throws, the new buffer is
// destroyed and 0 is returned, so nothing leaks. A null b still gets an id, and work naming it is
// later skipped as OutOfMemory.
uint32_t Device::storeBuffer(WGPUBuffer b, uint64_t size) {
  uint32_t id = 0;
  try {
    if (!free_ids_.empty()) {
      id = free_ids_.back();
      free_ids_.pop_back();
    } else {
      buffers_.push_back(Slot{});
      id = static_cast<uint32_t>(buffers_.size() - 1);
    }
  } catch (const std::bad_alloc&) {
    if (b != nullptr) {
      p_.BufferDestroy(b);
      p_.BufferRelease(b);
    }
    return 0;
  }
  buffers_[id] = Slot{b, size, true};
  return id;
}

uint32_t Device::createBuffer(uint64_t size, api::Usage usage) {
  WGPUBuffer b = createRaw(size, usage == api::Usage::storage ? kStorageUsage : kUniformUsage);
  return storeBuffer(b, size);
}

// Id 0, unknown ids and ids already freed are ignored, so a second destroy of the same id does
// nothing.
void Device::destroyBuffer(uint32_t id) {
  if (id == 0 || id >= buffers_.size() || !buffers_[id].used) return;
  Slot& s = buffers_[id];
  if (s.handle != nullptr) {
    p_.BufferDestroy(s.handle);
    p_.BufferRelease(s.handle);
  }
  s = Slot{};
  try {
    free_ids_.push_back(id);
  } catch (const std::bad_alloc&) {
    // The id is simply never reused.
  }
}

void Device::writeBuffer(uint32_t id, uint64_t offset, const void* bytes, size_t n) {
  // An empty write returns before the id is checked, so it marks nothing even for a bad id.
  if (n == 0) return;
  WGPUBuffer b = handle(id);
  if (b == nullptr) return skip(Error::OutOfMemory);
  // WebGPU drops such writes; the front-end never issues them.
  if (offset % 4 != 0 || n % 4 != 0) return skip(Error::WriteFailed);
  // Reached only when both offset and n are multiples of 4. For example, offset 8 with 12 bytes
  // passes, while offset 6 was skipped as WriteFailed.
  p_.QueueWriteBuffer(queue_, b, offset, bytes, n);
}

void Device::clearBuffer(uint32_t id, uint64_t offset, uint64_t size) {
  // Clears and copies are encoder commands, and none can be recorded while a compute pass is open,
  // so the pass is ended first.
  endPass();
  WGPUBuffer b = handle(id);
  if (b == nullptr) return skip(Error::OutOfMemory);
  WGPUCommandEncoder e = enc();
  if (e == nullptr) return skip(Error::OutOfMemory);
  p_.CommandEncoderClearBuffer(e, b, offset, size);
}

void Device::copyBuffer(uint32_t src, uint64_t src_offset, uint32_t dst, uint64_t dst_offset, uint64_t size) {
  endPass();
  WGPUBuffer s = handle(src), d = handle(dst);
  if (s == nullptr || d == nullptr) return skip(Error::OutOfMemory);
  WGPUCommandEncoder e = enc();
  if (e == nullptr) return skip(Error::OutOfMemory);
  p_.CommandEncoderCopyBufferToBuffer(e, s, src_offset, d, dst_offset, size);
}

}  // namespace gpu::native
