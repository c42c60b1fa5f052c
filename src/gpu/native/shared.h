// What the files of the device wrapper share: the empty label, string views
// for WebGPU and the usages of the buffers it creates.
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/webgpu.h"

namespace gpu::native {

inline constexpr uint64_t kStorageUsage = WGPUBufferUsage_Storage | WGPUBufferUsage_Indirect |
                                          WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
inline constexpr uint64_t kUniformUsage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
inline constexpr uint64_t kReadbackUsage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

inline constexpr WGPUStringView kEmpty{nullptr, 0};

inline WGPUStringView sv(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }

// Read-back copies and their mappings cover whole 4-byte words.
inline uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

}  // namespace gpu::native
