// The WebGPU adapter library on its own, driven through raw WebGPU calls as
// any host of libwgpu_native.so would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/webgpu.h"

namespace {

// One function pointer per entry point that WGPU_ENTRY_POINTS lists, each starting null until
// SetUpTestSuite looks it up in the loaded library.
struct Api {
#define FIELD(ret, name, params, args) ret(*name) params = nullptr;
  WGPU_ENTRY_POINTS(FIELD)
#undef FIELD
};

// Builds a view with an explicit length from a NUL-terminated string, so `s` must not be null; the
// terminator is not counted.
WGPUStringView sv(const char* s) { return WGPUStringView{s, std::strlen(s)}; }

// Opens the adapter, an instance, an adapter and a device with the features
// the adapter offers.
class Adapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loaded once for the whole suite. RTLD_NOW binds every symbol at load time, so a library with
    // missing dependencies fails here rather than partway through a test.
    lib_ = dlopen(TVK_LIB_DIR "/libwgpu_native.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
// Each symbol is looked up as "wgpu" plus the entry name. The first one that is absent fails the
// suite setup, and later symbols are not looked up.
#define RESOLVE(ret, name, params, args)                                                   \
  api_.name = reinterpret_cast<decltype(api_.name)>(dlsym(lib_, "wgpu" #name));            \
  ASSERT_NE(api_.name, nullptr) << "wgpu" #name;
    WGPU_ENTRY_POINTS(RESOLVE)
#undef RESOLVE
  }

  void SetUp() override {
    instance = api_.CreateInstance(nullptr);
    ASSERT_NE(instance, nullptr);
    // Backend 0 requests no particular backend, unlike the Null backend request tested below.
    adapter = requestAdapter(0);
    ASSERT_NE(adapter, nullptr);
    // Only features the adapter reports are requested, so the device request does not fail on an
    // adapter lacking one. The lavapipe test then asserts that both are present.
    f16 = api_.AdapterHasFeature(adapter, WGPUFeatureName_ShaderF16);
    ts = api_.AdapterHasFeature(adapter, WGPUFeatureName_TimestampQuery);
    std::vector<WGPUFeatureName> features;
    if (f16) features.push_back(WGPUFeatureName_ShaderF16);
    if (ts) features.push_back(WGPUFeatureName_TimestampQuery);
    // Requesting the adapter's own limits gives the device the adapter's maxima rather than the
    // default limits.
    WGPULimits limits{};
    api_.AdapterGetLimits(adapter, &limits);
    WGPUDeviceDescriptor desc{};
    desc.requiredFeatureCount = features.size();
    desc.requiredFeatures = features.data();
    desc.requiredLimits = &limits;
    // Uncaptured device errors go to onError with this fixture as userdata. Each test checks
    // `errors` at its end.
    desc.uncapturedErrorCallbackInfo = {nullptr, onError, this, nullptr};
    struct W {
      WGPUDevice d = nullptr;
      bool done = false;
    } w;
    // With AllowProcessEvents the callback runs only from InstanceProcessEvents. The loop below
    // spins until it has stored the device in the stack-held W. The request status is ignored; a
    // failed request leaves a null device, which the assertion catches.
    api_.AdapterRequestDevice(
        adapter, &desc,
        WGPURequestDeviceCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents,
                                      [](WGPURequestDeviceStatus, WGPUDevice d, WGPUStringView, void* u, void*) {
                                        static_cast<W*>(u)->d = d;
                                        static_cast<W*>(u)->done = true;
                                      },
                                      &w, nullptr});
    while (!w.done) api_.InstanceProcessEvents(instance);
    device = w.d;
    ASSERT_NE(device, nullptr);
    queue = api_.DeviceGetQueue(device);
  }

  // Objects are released in the reverse order of creation. Each is null-checked because an ASSERT
  // in SetUp can stop it partway.
  void TearDown() override {
    for (WGPUBuffer b : buffers) {
      api_.BufferDestroy(b);
      api_.BufferRelease(b);
    }
    if (queue) api_.QueueRelease(queue);
    if (device) api_.DeviceRelease(device);
    if (adapter) api_.AdapterRelease(adapter);
    if (instance) api_.InstanceRelease(instance);
  }

  // Uses the same wait pattern as the device request. It returns null when no adapter matches the
  // options.
  WGPUAdapter requestAdapter(WGPUBackendType backend) {
    WGPURequestAdapterOptions opts{};
    opts.powerPreference = WGPUPowerPreference_HighPerformance;
    opts.backendType = backend;
    struct W {
      WGPUAdapter a = nullptr;
      bool done = false;
    } w;
    api_.InstanceRequestAdapter(
        instance, &opts,
        WGPURequestAdapterCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents,
                                       [](WGPURequestAdapterStatus, WGPUAdapter a, WGPUStringView, void* u, void*) {
                                         static_cast<W*>(u)->a = a;
                                         static_cast<W*>(u)->done = true;
                                       },
                                       &w, nullptr});
    while (!w.done) api_.InstanceProcessEvents(instance);
    return w.a;
  }

  // The message view need not be NUL-terminated, so it is copied by its length.
  static void onError(const WGPUDevice*, WGPUErrorType, WGPUStringView m, void* u, void*) {
    static_cast<Adapter*>(u)->errors.emplace_back(m.data, m.length);
  }

  // Not mapped at creation. The buffer is recorded in `buffers`, and TearDown destroys and
  // releases it, so callers must not release it themselves.
  WGPUBuffer buffer(uint64_t size, uint64_t usage) {
    WGPUBufferDescriptor d{nullptr, {}, usage, size, 0};
    WGPUBuffer b = api_.DeviceCreateBuffer(device, &d);
    buffers.push_back(b);
    return b;
  }

  // The zeroed descriptor leaves the layout null, so the pipeline gets an automatic layout;
  // dispatch depends on this when it fetches group 0's layout. Only the module is released here;
  // the caller releases the pipeline.
  WGPUComputePipeline pipeline(const char* wgsl) {
    WGPUShaderSourceWGSL src{{nullptr, WGPUSType_ShaderSourceWGSL}, sv(wgsl)};
    WGPUShaderModuleDescriptor md{&src.chain, {}};
    WGPUShaderModule m = api_.DeviceCreateShaderModule(device, &md);
    WGPUComputePipelineDescriptor pd{};
    pd.compute = WGPUComputeState{nullptr, m, sv("main"), 0, nullptr};
    WGPUComputePipeline p = api_.DeviceCreateComputePipeline(device, &pd);
    api_.ShaderModuleRelease(m);
    return p;
  }

  // Records one dispatch of `p` with `storage` bound at 0, 1, ...
  void dispatch(WGPUCommandEncoder enc, WGPUComputePipeline p, std::vector<WGPUBuffer> storage, uint32_t x,
                const WGPUPassTimestampWrites* tw = nullptr, WGPUBuffer indirect = nullptr) {
    // Binding i takes storage[i] from offset 0 to the end of the buffer.
    std::vector<WGPUBindGroupEntry> e;
    for (uint32_t i = 0; i < storage.size(); ++i)
      e.push_back(WGPUBindGroupEntry{nullptr, i, storage[i], 0, WGPU_WHOLE_SIZE, nullptr, nullptr});
    WGPUBindGroupLayout layout = api_.ComputePipelineGetBindGroupLayout(p, 0);
    WGPUBindGroupDescriptor bd{nullptr, {}, layout, e.size(), e.data()};
    WGPUBindGroup bg = api_.DeviceCreateBindGroup(device, &bd);
    // When `tw` is set, the pass writes its begin and end timestamps to the query indices it
    // names.
    WGPUComputePassDescriptor pd{nullptr, {}, tw};
    WGPUComputePassEncoder pass = api_.CommandEncoderBeginComputePass(enc, &pd);
    api_.ComputePassEncoderSetPipeline(pass, p);
    api_.ComputePassEncoderSetBindGroup(pass, 0, bg, 0, nullptr);
    // The indirect buffer holds three u32 workgroup counts at offset 0, and `x` is ignored in that
    // case.
    if (indirect)
      api_.ComputePassEncoderDispatchWorkgroupsIndirect(pass, indirect, 0);
    else
      api_.ComputePassEncoderDispatchWorkgroups(pass, x, 1, 1);
    // The pass, bind group and layout are released once recorded, and the encoder goes on to be
    // finished and submitted as usual.
    api_.ComputePassEncoderEnd(pass);
    api_.ComputePassEncoderRelease(pass);
    api_.BindGroupRelease(bg);
    api_.BindGroupLayoutRelease(layout);
  }

  // Copies `n` bytes of `src` to the host through a mapped staging buffer.
  std::vector<uint8_t> readBack(WGPUCommandEncoder enc, WGPUBuffer src, size_t n) {
    // A MapRead buffer may only be combined with CopyDst, so the data reaches it through a copy.
    WGPUBuffer staging = buffer(n, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    api_.CommandEncoderCopyBufferToBuffer(enc, src, 0, staging, 0, n);
    // The encoder is finished, submitted and released here. A caller must record everything before
    // calling this and must not touch `enc` afterwards.
    WGPUCommandBuffer cb = api_.CommandEncoderFinish(enc, nullptr);
    api_.QueueSubmit(queue, 1, &cb);
    api_.CommandBufferRelease(cb);
    api_.CommandEncoderRelease(enc);
    bool mapped = false;
    api_.BufferMapAsync(staging, WGPUMapMode_Read, 0, n,
                        WGPUBufferMapCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents,
                                                  [](WGPUMapAsyncStatus s, WGPUStringView, void* u, void*) {
                                                    *static_cast<bool*>(u) = s == WGPUMapAsyncStatus_Success;
                                                  },
                                                  &mapped, nullptr});
    // Each poll waits for submitted work, for up to 100 rounds. `mapped` becomes true only on a
    // successful map, so a failed map returns n zero bytes and fails the expectation.
    for (int i = 0; i < 100 && !mapped; ++i) api_.DevicePoll(device, 1, nullptr);
    EXPECT_TRUE(mapped);
    std::vector<uint8_t> out(n);
    if (mapped) {
      // The mapped range is valid only until BufferUnmap, so it is copied first.
      std::memcpy(out.data(), api_.BufferGetConstMappedRange(staging, 0, n), n);
      api_.BufferUnmap(staging);
    }
    return out;
  }

  WGPUCommandEncoder encoder() { return api_.DeviceCreateCommandEncoder(device, nullptr); }

  static inline void* lib_ = nullptr;
  static inline Api api_;
  WGPUInstance instance = nullptr;
  WGPUAdapter adapter = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  bool f16 = false, ts = false;
  std::vector<WGPUBuffer> buffers;
  std::vector<std::string> errors;
};

// CopySrc lets readBack copy out of a storage buffer, and CopyDst lets ClearBuffer zero one.
constexpr uint64_t kStorage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;

TEST_F(Adapter, OffersLavapipeWithBothFeatures) {
  WGPUAdapterInfo info{};
  ASSERT_EQ(api_.AdapterGetInfo(adapter, &info), WGPUStatus_Success);
  EXPECT_EQ(info.backendType, WGPUBackendType_Vulkan);
  EXPECT_NE(std::string(info.device.data, info.device.length).find("llvmpipe"), std::string::npos);
  api_.AdapterInfoFreeMembers(info);
  EXPECT_TRUE(f16);
  EXPECT_TRUE(ts);
  // A period of 1.0 means timestamp ticks are nanoseconds, which the pass-timing test relies on.
  EXPECT_FLOAT_EQ(api_.QueueGetTimestampPeriod(queue), 1.0f);
}

TEST_F(Adapter, NeverHandsOutTheNullBackend) {
  EXPECT_EQ(requestAdapter(WGPUBackendType_Null), nullptr);
}

// 4 workgroups of 64 give 256 invocations, each writing its index times 3 plus 1; for example,
// index 10 holds 31.
TEST_F(Adapter, DispatchAndReadBack) {
  WGPUComputePipeline p = pipeline(R"(
@group(0) @binding(0) var<storage, read_write> o: array<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) { o[id.x] = id.x * 3u + 1u; })");
  WGPUBuffer b = buffer(4 * 256, kStorage);
  WGPUCommandEncoder enc = encoder();
  dispatch(enc, p, {b}, 4);
  std::vector<uint8_t> bytes = readBack(enc, b, 4 * 256);
  const uint32_t* v = reinterpret_cast<const uint32_t*>(bytes.data());
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(v[i], i * 3 + 1) << i;
  api_.ComputePipelineRelease(p);
  // The streamed message is built only when the expectation fails, so front() is read only when
  // errors is non-empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(Adapter, HalfFloatShader) {
  WGPUComputePipeline p = pipeline(R"(
enable f16;
@group(0) @binding(0) var<storage, read_write> o: array<f16>;
@compute @workgroup_size(1) fn main() { o[0] = 1.0h * 1.5h + 0.25h; o[1] = 0.0h; })");
  WGPUBuffer b = buffer(16, kStorage);
  WGPUCommandEncoder enc = encoder();
  dispatch(enc, p, {b}, 1);
  std::vector<uint8_t> bytes = readBack(enc, b, 4);
  // The two little-endian bytes form one half value. 1.75 is 1.11 in binary, giving a biased
  // exponent of 15 and a fraction of 0.75, hence 0x3F00.
  EXPECT_EQ(bytes[0] | (bytes[1] << 8), 0x3F00);  // 1.75 in half precision
  api_.ComputePipelineRelease(p);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(Adapter, TimestampPairMeasuresAPass) {
  WGPUQuerySetDescriptor qd{nullptr, {}, WGPUQueryType_Timestamp, 2};
  WGPUQuerySet qs = api_.DeviceCreateQuerySet(device, &qd);
  WGPUComputePipeline p = pipeline(R"(
@group(0) @binding(0) var<storage, read_write> o: array<f32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {
  var s = 0.0; for (var i = 0u; i < 2000u; i++) { s = s + sin(f32(i + id.x)); } o[id.x] = s; })");
  // 64 workgroups of 64 invocations write one f32 each: 4 * 64 * 64 bytes.
  WGPUBuffer b = buffer(4 * 64 * 64, kStorage);
  WGPUBuffer resolve = buffer(16, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
  WGPUCommandEncoder enc = encoder();
  // Query 0 receives the start of the pass and query 1 its end. Resolving writes them as two u64
  // values, hence 16 bytes.
  WGPUPassTimestampWrites tw{nullptr, qs, 0, 1};
  dispatch(enc, p, {b}, 64, &tw);
  api_.CommandEncoderResolveQuerySet(enc, qs, 0, 2, resolve, 0);
  std::vector<uint8_t> bytes = readBack(enc, resolve, 16);
  uint64_t t[2];
  std::memcpy(t, bytes.data(), 16);
  EXPECT_GT(t[0], 0u);
  EXPECT_GT(t[1], t[0]);
  EXPECT_LT(t[1] - t[0], 10'000'000'000ull);  // nanoseconds: well under 10 s
  api_.QuerySetRelease(qs);
  api_.ComputePipelineRelease(p);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// The writer stores the workgroup counts (5, 1, 1) on the GPU, and the indirect dispatch reads
// them in the same submission. 5 workgroups of 8 invocations each add 1, giving 40.
TEST_F(Adapter, IndirectDispatchReadsCountsWrittenOnTheGpu) {
  WGPUComputePipeline writer = pipeline(R"(
@group(0) @binding(0) var<storage, read_write> args: array<u32>;
@compute @workgroup_size(1) fn main() { args[0] = 5u; args[1] = 1u; args[2] = 1u; })");
  WGPUComputePipeline counter = pipeline(R"(
@group(0) @binding(0) var<storage, read_write> n: array<atomic<u32>>;
@compute @workgroup_size(8) fn main() { atomicAdd(&n[0], 1u); })");
  WGPUBuffer args = buffer(16, kStorage | WGPUBufferUsage_Indirect);
  WGPUBuffer count = buffer(16, kStorage);
  WGPUCommandEncoder enc = encoder();
  // Zeroes the counter before the atomics add to it; recording order within the encoder sets the
  // execution order.
  api_.CommandEncoderClearBuffer(enc, count, 0, 16);
  dispatch(enc, writer, {args}, 1);
  dispatch(enc, counter, {count}, 0, nullptr, args);
  std::vector<uint8_t> bytes = readBack(enc, count, 4);
  uint32_t n;
  std::memcpy(&n, bytes.data(), 4);
  EXPECT_EQ(n, 40u);  // 5 workgroups of 8
  api_.ComputePipelineRelease(writer);
  api_.ComputePipelineRelease(counter);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// A non-waiting poll is retried up to 50 times until it reports an empty queue. After that, a
// waiting poll must report the queue empty too.
TEST_F(Adapter, PollWithoutWaitReportsAnIdleQueue) {
  for (int i = 0; i < 50 && !api_.DevicePoll(device, 0, nullptr); ++i) {
  }
  EXPECT_TRUE(api_.DevicePoll(device, 1, nullptr));
}

}  // namespace
