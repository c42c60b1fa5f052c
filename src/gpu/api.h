// Records shared by the GPU runtime and the modules that record GPU work.
#pragma once

#include <cstdint>

namespace gpu::api {

// Device limits that modules consult; read once when the device exists.
struct Limits {
  uint64_t max_storage_binding = 0;
  uint64_t max_buffer = 0;
  uint32_t max_workgroup_storage = 0;
  uint32_t max_storage_per_stage = 0;
  uint32_t uniform_align = 0;
  uint32_t storage_align = 0;
  uint32_t has_f16 = 0;     // the device was granted shader-f16
  uint32_t packed_dot = 1;  // packed 8-bit dot products are always available

  // The largest buffer a kernel can bind whole.
  uint64_t bindable() const { return max_buffer < max_storage_binding ? max_buffer : max_storage_binding; }
};

// How a buffer is created: storage buffers also serve as indirect-dispatch
// arguments and as copy sources and destinations.
enum class Usage : uint8_t { storage = 0, uniform = 1 };

// One binding of a dispatch in bind group 0. size 0 binds from offset to the
// end of the buffer.
struct Bind {
  uint32_t slot = 0;
  uint32_t buf = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// GPU time summed per pipeline by the timestamp profiler.
struct ProfEntry {
  double ns = 0;
  uint32_t pipe = 0;
  uint32_t count = 0;
};

}  // namespace gpu::api
