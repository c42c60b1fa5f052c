// libwgpu_native.so for machines without a GPU: an adapter that serves the
// WebGPU C API this library loads, on top of Dawn's prebuilt WebGPU library
// (libwebgpu_wrapper.so, found in the adapter's own directory) running on
// Mesa's CPU Vulkan driver.
//
// It forwards 46 entry points unchanged and mends where Dawn differs:
//  - wgpuDevicePoll and wgpuQueueGetTimestampPeriod, which Dawn lacks, are
//    built from Dawn's work-done futures and timed waits;
//  - feature numbers are translated between the C API's numbering and
//    Dawn's older one (ShaderF16 11 <-> 10, TimestampQuery 9 <-> 3, ...);
//  - an adapter on Dawn's Null backend (which accepts all work and computes
//    nothing) is never handed out: such a request ends without an adapter.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "gpu/webgpu.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Dawn's own instance descriptor: a capabilities record sits where the
// C API puts its feature list.
struct DawnInstanceDescriptor {
  const WGPUChainedStruct* nextInChain;
  const WGPUChainedStruct* capsNext;
  WGPUBool timedWaitAnyEnable;
  size_t timedWaitAnyMaxCount;
};
static_assert(sizeof(DawnInstanceDescriptor) == 32);

// Dawn-only device toggles, chained on the device descriptor.
constexpr WGPUSType kDawnTogglesDescriptor = 0x0005000A;
struct DawnTogglesDescriptor {
  WGPUChainedStruct chain;
  size_t enabledToggleCount;
  const char* const* enabledToggles;
  size_t disabledToggleCount;
  const char* const* disabledToggles;
};
static_assert(sizeof(DawnTogglesDescriptor) == 48);

// Feature numbers: the C API's value and the same feature in Dawn's build.
struct FeaturePair {
  WGPUFeatureName api, dawn;
};
constexpr FeaturePair kFeatures[] = {
    {5, 5},   {6, 6},   {7, 7},   {8, 8},    // texture compression families
    {9, 3},                                  // TimestampQuery
    {10, 9},                                 // IndirectFirstInstance
    {11, 10},                                // ShaderF16
    {12, 11},                                // RG11B10UfloatRenderable
    {16, 15}, {17, 16}, {18, 17},            // ClipDistances, DualSourceBlending, Subgroups
};

bool toDawn(WGPUFeatureName api, WGPUFeatureName* dawn) {
  for (const FeaturePair& f : kFeatures)
    if (f.api == api) {
      *dawn = f.dawn;
      return true;
    }
  return false;
}

struct Dawn {
#define DECLARE(ret, name, params, args) ret(*name) params = nullptr;
  WGPU_ENTRY_POINTS(DECLARE)
#undef DECLARE
  WGPUInstance (*CreateInstanceDawn)(const DawnInstanceDescriptor*) = nullptr;
  WGPUWaitStatus (*InstanceWaitAny)(WGPUInstance, size_t, WGPUFutureWaitInfo*, uint64_t) = nullptr;
  WGPUFuture (*QueueOnSubmittedWorkDone)(WGPUQueue, WGPUQueueWorkDoneCallbackInfo) = nullptr;
  WGPUAdapter (*DeviceGetAdapter)(WGPUDevice) = nullptr;
  WGPUInstance (*AdapterGetInstance)(WGPUAdapter) = nullptr;
  bool ok = false;
};

// Opens Dawn beside this file once per process; Dawn stays loaded (it
// cannot be unloaded anyway).
const Dawn& dawn() {
  static Dawn d;
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&dawn), &self) == 0 || self.dli_fname == nullptr) return;
    std::string path = self.dli_fname;
    size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "libwebgpu_wrapper.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    bool all = true;
    auto get = [&](auto& fn, const char* name, bool needed) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (fn == nullptr && needed) all = false;
    };
#define RESOLVE(ret, name, params, args) get(d.name, "wgpu" #name, false);
    WGPU_ENTRY_POINTS(RESOLVE)
#undef RESOLVE
    get(d.CreateInstanceDawn, "wgpuCreateInstance", true);
    get(d.InstanceWaitAny, "wgpuInstanceWaitAny", true);
    get(d.QueueOnSubmittedWorkDone, "wgpuQueueOnSubmittedWorkDone", true);
    get(d.DeviceGetAdapter, "wgpuDeviceGetAdapter", true);
    get(d.AdapterGetInstance, "wgpuAdapterGetInstance", true);
    d.ok = all;
  });
  return d;
}

WGPUStringView view(const char* s) { return WGPUStringView{s, std::strlen(s)}; }

// The caller's adapter callback, kept while Dawn answers the request.
struct AdapterRequest {
  WGPURequestAdapterCallback callback;
  void* userdata1;
  void* userdata2;
};

void onAdapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* u1, void*) {
  AdapterRequest req = *static_cast<AdapterRequest*>(u1);
  delete static_cast<AdapterRequest*>(u1);
  if (status == WGPURequestAdapterStatus_Success && adapter != nullptr) {
    const Dawn& d = dawn();
    WGPUAdapterInfo info{};
    bool null_backend = d.AdapterGetInfo(adapter, &info) != WGPUStatus_Success ||
                        info.backendType == WGPUBackendType_Null;
    d.AdapterInfoFreeMembers(info);
    if (null_backend) {
      // Dawn's Null backend accepts every command and computes nothing.
      d.AdapterRelease(adapter);
      status = WGPURequestAdapterStatus_Unavailable;
      adapter = nullptr;
      message = view("only Dawn's Null backend is available; refused");
    }
  }
  if (req.callback != nullptr) req.callback(status, adapter, message, req.userdata1, req.userdata2);
}

void ignoreWorkDone(WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {}

}  // namespace

// ---- Entry points with our own behaviour -------------------------------

EXPORT WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor*) {
  const Dawn& d = dawn();
  if (!d.ok) return nullptr;
  // Timed waits are what wgpuDevicePoll blocks on.
  DawnInstanceDescriptor desc{nullptr, nullptr, 1, 0};
  return d.CreateInstanceDawn(&desc);
}

EXPORT WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                                             WGPURequestAdapterCallbackInfo info) {
  auto* req = new (std::nothrow) AdapterRequest{info.callback, info.userdata1, info.userdata2};
  if (req == nullptr) {
    if (info.callback != nullptr)
      info.callback(WGPURequestAdapterStatus_Unavailable, nullptr, view("out of memory"), info.userdata1,
                    info.userdata2);
    return WGPUFuture{0};
  }
  info.callback = onAdapter;
  info.userdata1 = req;
  info.userdata2 = nullptr;
  return dawn().InstanceRequestAdapter(instance, options, info);
}

EXPORT WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature) {
  WGPUFeatureName dawn_feature;
  if (!toDawn(feature, &dawn_feature)) return 0;
  return dawn().AdapterHasFeature(adapter, dawn_feature);
}

EXPORT WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor,
                                           WGPURequestDeviceCallbackInfo info) {
  const Dawn& d = dawn();
  if (descriptor == nullptr) return d.AdapterRequestDevice(adapter, descriptor, info);
  WGPUDeviceDescriptor desc = *descriptor;
  std::vector<WGPUFeatureName> features;
  bool timestamps = false;
  for (size_t i = 0; i < descriptor->requiredFeatureCount; ++i) {
    WGPUFeatureName f;
    if (!toDawn(descriptor->requiredFeatures[i], &f)) {
      // A feature this adapter cannot name for Dawn would silently become
      // another one: refuse the request instead.
      if (info.callback != nullptr)
        info.callback(WGPURequestDeviceStatus_Error, nullptr, view("unsupported feature requested"),
                      info.userdata1, info.userdata2);
      return WGPUFuture{0};
    }
    timestamps |= descriptor->requiredFeatures[i] == WGPUFeatureName_TimestampQuery;
    features.push_back(f);
  }
  desc.requiredFeatures = features.data();
  // Dawn rounds timestamps to 65,536 ns unless told otherwise; profiling
  // wants the full resolution.
  static const char* const kDisabled[] = {"timestamp_quantization"};
  DawnTogglesDescriptor toggles{{descriptor->nextInChain, kDawnTogglesDescriptor}, 0, nullptr, 1, kDisabled};
  if (timestamps) desc.nextInChain = &toggles.chain;
  return d.AdapterRequestDevice(adapter, &desc, info);
}

// Blocks (wait != 0) until all work submitted to the device's queue is done,
// sleeping in Dawn's timed wait rather than spinning, then runs one event
// step so that mapping callbacks fire. Without wait, runs one event step.
// Returns whether the queue was idle.
EXPORT WGPUBool wgpuDevicePoll(WGPUDevice device, WGPUBool wait, const WGPUSubmissionIndex*) {
  const Dawn& d = dawn();
  if (device == nullptr) return 0;
  WGPUAdapter adapter = d.DeviceGetAdapter(device);
  WGPUInstance instance = adapter ? d.AdapterGetInstance(adapter) : nullptr;
  WGPUQueue queue = d.DeviceGetQueue(device);
  WGPUBool idle = 0;
  if (instance != nullptr && queue != nullptr) {
    WGPUQueueWorkDoneCallbackInfo cb{nullptr, wait ? WGPUCallbackMode_WaitAnyOnly : WGPUCallbackMode_AllowProcessEvents,
                                     ignoreWorkDone, nullptr, nullptr};
    if (wait) {
      WGPUFutureWaitInfo w{d.QueueOnSubmittedWorkDone(queue, cb), 0};
      idle = d.InstanceWaitAny(instance, 1, &w, UINT64_MAX) == WGPUWaitStatus_Success;
      d.InstanceProcessEvents(instance);
    } else {
      d.InstanceProcessEvents(instance);
      WGPUFutureWaitInfo w{d.QueueOnSubmittedWorkDone(queue, cb), 0};
      idle = d.InstanceWaitAny(instance, 1, &w, 0) == WGPUWaitStatus_Success;
    }
  }
  if (queue != nullptr) d.QueueRelease(queue);
  if (instance != nullptr) d.InstanceRelease(instance);
  if (adapter != nullptr) d.AdapterRelease(adapter);
  return idle;
}

// Dawn resolves timestamps in nanoseconds already.
EXPORT float wgpuQueueGetTimestampPeriod(WGPUQueue) { return 1.0f; }

// ---- Entry points forwarded unchanged ------------------------------------

#define FORWARD(ret, name, params, args) \
  EXPORT ret wgpu##name params { return dawn().name args; }

// Everything not defined above goes straight to Dawn.
FORWARD(void, InstanceProcessEvents, (WGPUInstance i), (i))
FORWARD(void, InstanceRelease, (WGPUInstance i), (i))
FORWARD(WGPUStatus, AdapterGetLimits, (WGPUAdapter a, WGPULimits* l), (a, l))
FORWARD(WGPUStatus, AdapterGetInfo, (WGPUAdapter a, WGPUAdapterInfo* i), (a, i))
FORWARD(void, AdapterInfoFreeMembers, (WGPUAdapterInfo v), (v))
FORWARD(void, AdapterRelease, (WGPUAdapter a), (a))
FORWARD(WGPUQueue, DeviceGetQueue, (WGPUDevice d), (d))
FORWARD(WGPUStatus, DeviceGetLimits, (WGPUDevice d, WGPULimits* l), (d, l))
FORWARD(WGPUBuffer, DeviceCreateBuffer, (WGPUDevice d, const WGPUBufferDescriptor* b), (d, b))
FORWARD(WGPUShaderModule, DeviceCreateShaderModule, (WGPUDevice d, const WGPUShaderModuleDescriptor* s), (d, s))
FORWARD(WGPUComputePipeline, DeviceCreateComputePipeline, (WGPUDevice d, const WGPUComputePipelineDescriptor* p),
        (d, p))
FORWARD(WGPUBindGroup, DeviceCreateBindGroup, (WGPUDevice d, const WGPUBindGroupDescriptor* b), (d, b))
FORWARD(WGPUCommandEncoder, DeviceCreateCommandEncoder, (WGPUDevice d, const WGPUCommandEncoderDescriptor* e),
        (d, e))
FORWARD(void, DeviceRelease, (WGPUDevice d), (d))
FORWARD(WGPUBindGroupLayout, ComputePipelineGetBindGroupLayout, (WGPUComputePipeline p, uint32_t g), (p, g))
FORWARD(void, ComputePipelineRelease, (WGPUComputePipeline p), (p))
FORWARD(void, BindGroupLayoutRelease, (WGPUBindGroupLayout l), (l))
FORWARD(void, BindGroupRelease, (WGPUBindGroup b), (b))
FORWARD(void, ShaderModuleRelease, (WGPUShaderModule s), (s))
FORWARD(void, BufferDestroy, (WGPUBuffer b), (b))
FORWARD(void, BufferRelease, (WGPUBuffer b), (b))
FORWARD(WGPUFuture, BufferMapAsync, (WGPUBuffer b, WGPUMapMode m, size_t o, size_t s, WGPUBufferMapCallbackInfo c),
        (b, m, o, s, c))
FORWARD(const void*, BufferGetConstMappedRange, (WGPUBuffer b, size_t o, size_t s), (b, o, s))
FORWARD(void, BufferUnmap, (WGPUBuffer b), (b))
FORWARD(void, QueueWriteBuffer, (WGPUQueue q, WGPUBuffer b, uint64_t o, const void* d, size_t s), (q, b, o, d, s))
FORWARD(void, QueueSubmit, (WGPUQueue q, size_t n, const WGPUCommandBuffer* c), (q, n, c))
FORWARD(void, QueueRelease, (WGPUQueue q), (q))
FORWARD(WGPUComputePassEncoder, CommandEncoderBeginComputePass,
        (WGPUCommandEncoder e, const WGPUComputePassDescriptor* d), (e, d))
FORWARD(void, CommandEncoderCopyBufferToBuffer,
        (WGPUCommandEncoder e, WGPUBuffer s, uint64_t so, WGPUBuffer d, uint64_t doff, uint64_t n),
        (e, s, so, d, doff, n))
FORWARD(void, CommandEncoderClearBuffer, (WGPUCommandEncoder e, WGPUBuffer b, uint64_t o, uint64_t s), (e, b, o, s))
FORWARD(WGPUCommandBuffer, CommandEncoderFinish, (WGPUCommandEncoder e, const WGPUCommandBufferDescriptor* d), (e, d))
FORWARD(void, CommandEncoderRelease, (WGPUCommandEncoder e), (e))
FORWARD(void, CommandBufferRelease, (WGPUCommandBuffer c), (c))
FORWARD(void, ComputePassEncoderSetPipeline, (WGPUComputePassEncoder p, WGPUComputePipeline c), (p, c))
FORWARD(void, ComputePassEncoderSetBindGroup,
        (WGPUComputePassEncoder p, uint32_t i, WGPUBindGroup g, size_t n, const uint32_t* o), (p, i, g, n, o))
FORWARD(void, ComputePassEncoderDispatchWorkgroups, (WGPUComputePassEncoder p, uint32_t x, uint32_t y, uint32_t z),
        (p, x, y, z))
FORWARD(void, ComputePassEncoderDispatchWorkgroupsIndirect, (WGPUComputePassEncoder p, WGPUBuffer b, uint64_t o),
        (p, b, o))
FORWARD(void, ComputePassEncoderEnd, (WGPUComputePassEncoder p), (p))
FORWARD(void, ComputePassEncoderRelease, (WGPUComputePassEncoder p), (p))
FORWARD(WGPUQuerySet, DeviceCreateQuerySet, (WGPUDevice d, const WGPUQuerySetDescriptor* q), (d, q))
FORWARD(void, CommandEncoderResolveQuerySet,
        (WGPUCommandEncoder e, WGPUQuerySet q, uint32_t f, uint32_t n, WGPUBuffer b, uint64_t o), (e, q, f, n, b, o))
FORWARD(void, QuerySetRelease, (WGPUQuerySet q), (q))
