// Compute pipelines and the shader module cache, with the capture of the
// device's error messages that tells whether a build failed.
#include <algorithm>
#include <cstring>
#include <new>

#include "gpu/native.h"
#include "gpu/native/shared.h"
#include "logging.h"

namespace gpu::native {

Result<Device::Module> Device::module(std::string_view wgsl, bool keep) {
  const uint64_t h = wyhash(wgsl.data(), wgsl.size(), 0);
  try {
    if (auto it = modules_.find(h); it != modules_.end())
      for (auto& [text, m] : it->second)
        if (text == wgsl) return Module{m, false};
    WGPUShaderSourceWGSL src{{nullptr, WGPUSType_ShaderSourceWGSL}, sv(wgsl)};
    WGPUShaderModuleDescriptor desc{&src.chain, kEmpty};
    WGPUShaderModule m = p_.DeviceCreateShaderModule(device_, &desc);
    if (!keep) return Module{m, true};
    // Stored even when invalid: the same text never compiles twice.
    try {
      modules_[h].emplace_back(std::string(wgsl), m);
    } catch (...) {
      if (m != nullptr) p_.ShaderModuleRelease(m);
      throw;
    }
    return Module{m, false};
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

size_t Device::moduleCount() const {
  size_t n = 0;
  for (const auto& [hash, entries] : modules_) n += entries.size();
  return n;
}

Result<Pipe> Device::build(std::string_view wgsl, std::string_view entry, bool keep, bool report) {
  builds_ += 1;
  const uint64_t count_before = err_count_;
  const size_t err_len_before = err_len_;
  since_len_ = 0;
  building_ = true;
  auto mod = module(wgsl, keep);
  WGPUShaderModule m = mod ? mod->handle : nullptr;
  WGPUComputePipeline pipeline = nullptr;
  if (m != nullptr) {
    WGPUComputePipelineDescriptor desc{};
    desc.label = sv(entry);
    desc.layout = nullptr;  // automatic layout
    desc.compute = WGPUComputeState{nullptr, m, sv(entry), 0, nullptr};
    pipeline = p_.DeviceCreateComputePipeline(device_, &desc);
  }
  building_ = false;
  if (!mod) return mod.error();
  // A module made only for this build goes with it.
  if (mod->owned && m != nullptr) p_.ShaderModuleRelease(m);
  if (pipeline == nullptr || err_count_ != count_before) {
    if (pipeline != nullptr) p_.ComputePipelineRelease(pipeline);
    if (!report) {
      err_len_ = err_len_before;  // the message stored past it is not handed out
      return Error::PipelineFailed;
    }
    try {
      std::string line = "pipeline ";
      line.append(entry);
      line.append(": ");
      line.append(failMessage());
      logging::error(line);
    } catch (const std::bad_alloc&) {
    }
    return Error::PipelineFailed;
  }
  return Pipe{pipeline, p_.ComputePipelineGetBindGroupLayout(pipeline, 0)};
}

void Device::releasePipe(const Pipe& pipe) {
  if (pipe.layout != nullptr) p_.BindGroupLayoutRelease(pipe.layout);
  if (pipe.pipeline != nullptr) p_.ComputePipelineRelease(pipe.pipeline);
}

Result<uint32_t> Device::createPipeline(std::string_view wgsl, std::string_view entry, bool keep_module,
                                        bool report) {
  auto pipe = build(wgsl, entry, keep_module, report);
  if (!pipe) return pipe.error();
  try {
    pipes_.push_back(*pipe);
  } catch (const std::bad_alloc&) {
    releasePipe(*pipe);
    return Error::OutOfMemory;
  }
  return static_cast<uint32_t>(pipes_.size() - 1);
}

Status Device::checkPipeline(std::string_view wgsl, std::string_view entry) {
  // The entry point's bytes continue the text's hash, each half from its
  // own seed, so that two pairs share a digest only by a 2^-128 chance.
  auto half = [&](uint64_t seed) {
    return wyhash(entry.data(), entry.size(), wyhash(wgsl.data(), wgsl.size(), seed));
  };
  const Digest key{half(0), half(0x9E3779B97F4A7C15ull)};
  if (checked_.contains(key)) return {};
  auto pipe = build(wgsl, entry, false);
  if (!pipe) return pipe.error();
  releasePipe(*pipe);
  // WebGPU frees a released pipeline (and the driver's compiled code with
  // it) only once a queue submission made after the release has completed;
  // between the engine's own submissions, checks would pile them up. An
  // empty submission and one event step let it go now.
  p_.QueueSubmit(queue_, 0, nullptr);
  p_.DevicePoll(device_, 0, nullptr);
  try {
    checked_.insert(key);
  } catch (const std::bad_alloc&) {
    // Not remembered: the next check of this text builds again.
  }
  return {};
}

void Device::setError(std::string_view message) {
  err_count_ += 1;
  if (since_len_ == 0) {
    since_len_ = std::min(message.size(), sizeof(since_buf_));
    std::memcpy(since_buf_, message.data(), since_len_);
  }
  if (err_len_ == 0) {
    err_len_ = std::min(message.size(), sizeof(err_buf_));
    std::memcpy(err_buf_, message.data(), err_len_);
  }
}

namespace {

// The first `len` bytes of a message buffer, which is emptied.
std::string takeText(const char* buf, size_t& len) {
  std::string out(buf, len);
  len = 0;
  return out;
}

}  // namespace

std::string Device::takeError() { return takeText(err_buf_, err_len_); }

void Device::deviceError(WGPUErrorType type, std::string_view message) {
  setError(message);
  // Errors of a build fail that build; the first of the rest fails the wait.
  if (building_ || fault_) return;
  fault_ = type == WGPUErrorType_OutOfMemory ? Error::OutOfMemory : Error::PipelineFailed;
  fault_len_ = std::min(message.size(), sizeof(fault_buf_));
  std::memcpy(fault_buf_, message.data(), fault_len_);
}

std::string Device::takeFault() { return takeText(fault_buf_, fault_len_); }

}  // namespace gpu::native
