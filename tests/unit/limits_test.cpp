// Kernels that must run on any WebGPU device: built on a device that asks for
// no limits beyond WebGPU's defaults (16 KiB of workgroup memory, 256
// invocations per workgroup, 8 storage buffers per stage), where every
// pipeline that needs more fails to build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "gpu/dynlib.h"
#include "gpu/native.h"
#include "shaders.h"
#include "tarvik.h"

namespace {

using gpu::native::svSlice;

// A bare device with the default limits, through raw WebGPU calls.
class DefaultLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = gpu::dynlib::PosixLib::open(TVK_LIB_DIR "/libwgpu_native.so");
    ASSERT_TRUE(lib.ok());
    ASSERT_TRUE(gpu::native::loadProcs(*lib, p).ok());
    instance = p.CreateInstance(nullptr);
    ASSERT_NE(instance, nullptr);
    struct A {
      WGPUAdapter a = nullptr;
      bool done = false;
    } aw;
    WGPURequestAdapterOptions opts{};
    opts.powerPreference = WGPUPowerPreference_HighPerformance;
    p.InstanceRequestAdapter(instance, &opts,
                             WGPURequestAdapterCallbackInfo{
                                 nullptr, WGPUCallbackMode_AllowProcessEvents,
                                 [](WGPURequestAdapterStatus, WGPUAdapter a, WGPUStringView, void* u, void*) {
                                   static_cast<A*>(u)->a = a;
                                   static_cast<A*>(u)->done = true;
                                 },
                                 &aw, nullptr});
    while (!aw.done) p.InstanceProcessEvents(instance);
    adapter = aw.a;
    ASSERT_NE(adapter, nullptr);
    WGPUDeviceDescriptor desc{};  // no required limits: the defaults
    WGPULimits limits;
    if (storageBuffers() > 0) {
      std::memset(&limits, 0xFF, sizeof(limits));  // all undefined: the defaults
      limits.nextInChain = nullptr;
      limits.maxStorageBuffersPerShaderStage = storageBuffers();
      desc.requiredLimits = &limits;
    }
    desc.uncapturedErrorCallbackInfo = {nullptr,
                                        [](const WGPUDevice*, WGPUErrorType, WGPUStringView m, void* u, void*) {
                                          static_cast<DefaultLimits*>(u)->errors.emplace_back(svSlice(m));
                                        },
                                        this, nullptr};
    struct D {
      WGPUDevice d = nullptr;
      bool done = false;
    } dw;
    p.AdapterRequestDevice(adapter, &desc,
                           WGPURequestDeviceCallbackInfo{
                               nullptr, WGPUCallbackMode_AllowProcessEvents,
                               [](WGPURequestDeviceStatus, WGPUDevice d, WGPUStringView, void* u, void*) {
                                 static_cast<D*>(u)->d = d;
                                 static_cast<D*>(u)->done = true;
                               },
                               &dw, nullptr});
    while (!dw.done) p.InstanceProcessEvents(instance);
    device = dw.d;
    ASSERT_NE(device, nullptr);
  }

  void TearDown() override {
    if (device != nullptr) p.DeviceRelease(device);
    if (adapter != nullptr) p.AdapterRelease(adapter);
    if (instance != nullptr) p.InstanceRelease(instance);
  }

  // Storage buffers per stage to ask for beyond the default (0: none).
  virtual uint32_t storageBuffers() const { return 0; }

  // Builds `entry` of `wgsl`; the device's messages when it fails.
  std::string build(std::string_view wgsl, const char* entry) {
    errors.clear();
    WGPUShaderSourceWGSL src{{nullptr, WGPUSType_ShaderSourceWGSL}, {wgsl.data(), wgsl.size()}};
    WGPUShaderModuleDescriptor md{&src.chain, {nullptr, 0}};
    WGPUShaderModule m = p.DeviceCreateShaderModule(device, &md);
    WGPUComputePipelineDescriptor pd{};
    pd.compute = WGPUComputeState{nullptr, m, {entry, std::string_view(entry).size()}, 0, nullptr};
    WGPUComputePipeline pipe = p.DeviceCreateComputePipeline(device, &pd);
    if (pipe != nullptr) p.ComputePipelineRelease(pipe);
    if (m != nullptr) p.ShaderModuleRelease(m);
    std::string why;
    for (const std::string& e : errors) why += e + "\n";
    if (pipe == nullptr && why.empty()) why = "no pipeline";
    return why;
  }

  gpu::native::Procs p;
  WGPUInstance instance = nullptr;
  WGPUAdapter adapter = nullptr;
  WGPUDevice device = nullptr;
  std::vector<std::string> errors;
};

TEST_F(DefaultLimits, ScoreFeatureKernelsBuild) {
  const std::string_view smi = shaders::find("smi");
  for (const char* entry :
       {"reduce1", "finish_sum", "zscore_p", "feat_moments", "finish_moments", "hist_bins", "cdf_scan", "rank_eq",
        "feats", "feats_normal", "whiten", "feat_acf", "acf_norm", "weight", "stack_planes", "corr_area"})
    EXPECT_EQ(build(smi, entry), "") << entry;
}

// The per-pose kernels bind 10 storage buffers, which every device the
// library runs on offers; all else stays at the defaults.
class TenStorageBuffers : public DefaultLimits {
 protected:
  uint32_t storageBuffers() const override { return 10; }
};

TEST_F(TenStorageBuffers, PerPoseKernelsBuild) {
  tvk_engine* h = tvk_create(TVK_LIB_DIR);
  ASSERT_NE(h, nullptr);
  const std::string text = reinterpret_cast<engine::Engine*>(h)->pose.k.text();
  tvk_destroy(h);
  for (const char* entry : {"overlap_moments", "moments_coefs", "moments_coefs_e4", "moments_coefs_lmax",
                            "tangent_grad", "ffd_grad", "gather_sel", "ffd_cells", "ffd_cells_sum",
                            "tile_moments"})
    EXPECT_EQ(build(text, entry), "") << entry;
}

TEST_F(DefaultLimits, OversizedWorkgroupMemoryIsRefused) {
  // The check above can fail: 5,376 floats are 21 KiB.
  const std::string_view big = R"(
var<workgroup> big: array<f32, 5376>;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(64) fn main(@builtin(local_invocation_index) l: u32) {
  big[l] = f32(l);
  workgroupBarrier();
  out[l] = big[5375u - l];
})";
  EXPECT_NE(build(big, "main"), "");
}

}  // namespace
