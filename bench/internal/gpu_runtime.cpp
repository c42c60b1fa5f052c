// Cost of the GPU runtime against raw WebGPU calls, in the same run:
//  - many tiny dispatches recorded and waited for once,
//  - a read-back wait after one tiny dispatch (the round-trip latency),
//  - engine creation and destruction.
// Prints milliseconds and the ratio library / raw (goal: at most 1.2).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/native.h"
#include "gpu/webgpu.h"
#include "tarvik.h"

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed time since t in milliseconds, read from the steady clock so that changes to the wall
// clock never shift a timing.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Both sides compile this one WGSL source. Each of the 64 invocations of a workgroup adds 1 to its
// own u32, so one dispatch of one workgroup touches the first 256 bytes of the 4096-byte buffer.
// Since the kernel is identical, the comparison measures only the runtime around it.
constexpr const char* kKernel = R"(
@group(0) @binding(0) var<storage, read_write> b: array<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) { b[id.x] = b[id.x] + 1u; })";

// The same work written directly against the WebGPU C API.
struct Raw {
  // Function table loaded from the shared library in open(); every WebGPU call that Raw makes goes
  // through it.
  gpu::native::Procs p;
  WGPUInstance instance = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  WGPUComputePipeline pipe = nullptr;
  WGPUBindGroupLayout layout = nullptr;
  WGPUBuffer buf = nullptr, staging = nullptr;

  // Loads the library and its procs, requests an adapter and then a device, and builds the
  // pipeline and the storage buffer. Returns false when the library or its procs fail to load, or
  // when no device comes back.
  bool open() {
    void* lib = dlopen(TVK_LIB_DIR "/libwgpu_native.so", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr || !gpu::native::loadProcs(gpu::dynlib::PosixLib{lib}, p).ok()) return false;
    instance = p.CreateInstance(nullptr);
    // Both request callbacks fill this block through the userdata pointer. done is cleared between
    // the two requests; without that, the second wait loop would exit at once with no device.
    struct {
      WGPUAdapter a = nullptr;
      WGPUDevice d = nullptr;
      bool done = false;
    } w;
    WGPURequestAdapterOptions o{};
    // In AllowProcessEvents mode the callback runs only inside InstanceProcessEvents, which is why
    // a loop pumping events follows each request.
    p.InstanceRequestAdapter(instance, &o,
                             {nullptr, WGPUCallbackMode_AllowProcessEvents,
                              [](WGPURequestAdapterStatus, WGPUAdapter a, WGPUStringView, void* u, void*) {
                                static_cast<decltype(w)*>(u)->a = a;
                                static_cast<decltype(w)*>(u)->done = true;
                              },
                              &w, nullptr});
    while (!w.done) p.InstanceProcessEvents(instance);
    w.done = false;
    // The device is requested with the adapter's own limits, not the defaults.
    WGPULimits lim{};
    p.AdapterGetLimits(w.a, &lim);
    WGPUDeviceDescriptor dd{};
    dd.requiredLimits = &lim;
    p.AdapterRequestDevice(w.a, &dd,
                           {nullptr, WGPUCallbackMode_AllowProcessEvents,
                            [](WGPURequestDeviceStatus, WGPUDevice d, WGPUStringView, void* u, void*) {
                              static_cast<decltype(w)*>(u)->d = d;
                              static_cast<decltype(w)*>(u)->done = true;
                            },
                            &w, nullptr});
    while (!w.done) p.InstanceProcessEvents(instance);
    device = w.d;
    queue = p.DeviceGetQueue(device);
    WGPUShaderSourceWGSL src{{nullptr, WGPUSType_ShaderSourceWGSL}, {kKernel, std::strlen(kKernel)}};
    WGPUShaderModuleDescriptor md{&src.chain, {}};
    WGPUShaderModule m = p.DeviceCreateShaderModule(device, &md);
    WGPUComputePipelineDescriptor pd{};
    // The entry-point string view carries an explicit length of 4, the length of "main".
    pd.compute = {nullptr, m, {"main", 4}, 0, nullptr};
    pipe = p.DeviceCreateComputePipeline(device, &pd);
    // Group 0 layout taken from the pipeline's automatic layout; run() builds each of its bind
    // groups against it.
    layout = p.ComputePipelineGetBindGroupLayout(pipe, 0);
    WGPUBufferDescriptor bd{nullptr, {}, 0x18C, 4096, 0};
    buf = p.DeviceCreateBuffer(device, &bd);
    return device != nullptr;
  }

  // n dispatches of one workgroup, each with its own bind group, then a
  // 4-byte read-back and a blocking wait.
  void run(int n) {
    // One encoder and one compute pass hold all n dispatches, so one submit and one wait cover the
    // whole batch.
    WGPUCommandEncoder enc = p.DeviceCreateCommandEncoder(device, nullptr);
    WGPUComputePassEncoder pass = p.CommandEncoderBeginComputePass(enc, nullptr);
    for (int i = 0; i < n; ++i) {
      // Creating and releasing a bind group per dispatch counts as part of each measured dispatch,
      // on the same footing as the library side, which passes its bindings with every dispatch
      // call.
      WGPUBindGroupEntry e{nullptr, 0, buf, 0, WGPU_WHOLE_SIZE, nullptr, nullptr};
      WGPUBindGroupDescriptor bgd{nullptr, {}, layout, 1, &e};
      WGPUBindGroup bg = p.DeviceCreateBindGroup(device, &bgd);
      p.ComputePassEncoderSetPipeline(pass, pipe);
      p.ComputePassEncoderSetBindGroup(pass, 0, bg, 0, nullptr);
      p.ComputePassEncoderDispatchWorkgroups(pass, 1, 1, 1);
      p.BindGroupRelease(bg);
    }
    p.ComputePassEncoderEnd(pass);
    p.ComputePassEncoderRelease(pass);
    // The 4-byte staging buffer is created and destroyed inside every run, so its cost falls
    // inside the timed region.
    WGPUBufferDescriptor sd{nullptr, {}, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, 4, 0};
    WGPUBuffer st = p.DeviceCreateBuffer(device, &sd);
    p.CommandEncoderCopyBufferToBuffer(enc, buf, 0, st, 0, 4);
    WGPUCommandBuffer cb = p.CommandEncoderFinish(enc, nullptr);
    p.QueueSubmit(queue, 1, &cb);
    p.CommandBufferRelease(cb);
    p.CommandEncoderRelease(enc);
    bool done = false;
    p.BufferMapAsync(st, WGPUMapMode_Read, 0, 4,
                     {nullptr, WGPUCallbackMode_AllowProcessEvents,
                      [](WGPUMapAsyncStatus, WGPUStringView, void* u, void*) { *static_cast<bool*>(u) = true; }, &done,
                      nullptr});
    // Polls the device with wait set and pumps events until the map callback sets done. This is
    // the round-trip latency that the read-back row reports.
    while (!done) {
      p.DevicePoll(device, 1, nullptr);
      p.InstanceProcessEvents(instance);
    }
    uint32_t v;
    // The value is copied out before BufferUnmap, because the mapped range is no longer valid
    // after the unmap.
    std::memcpy(&v, p.BufferGetConstMappedRange(st, 0, 4), 4);
    p.BufferUnmap(st);
    p.BufferDestroy(st);
    p.BufferRelease(st);
  }
};

// The same work through the library's GPU front-end.
struct Lib {
  // Declared before g, so it is destroyed after g; g is initialised from *dev in open().
  std::unique_ptr<gpu::native::Device> dev;
  gpu::gpu::Gpu g;
  uint32_t pipe = 0;
  gpu::gpu::Buf buf;

  bool open() {
    auto d = gpu::native::Device::init(TVK_LIB_DIR);
    if (!d) return false;
    dev = std::move(*d);
    if (!g.init(*dev).ok()) return false;
    // Compiled from the same kKernel as Raw; pipe keeps the id the library returns.
    auto p = g.pipeline("bench/inc", kKernel, "main");
    if (!p) return false;
    pipe = *p;
    buf = g.storage(4096);
    return true;
  }

  void run(int n) {
    // Each dispatch binds buf from offset 0. The 4-byte read and wait() mirror the copy and map in
    // Raw::run.
    for (int i = 0; i < n; ++i) g.dispatch(pipe, 1, 1, 1, {buf.at(0)});
    uint32_t v;
    g.read(buf.id, 0, &v, 4);
    (void)g.wait();
  }
};

// Runs f reps times and keeps the fastest wall time, so one-off stalls do not count. With reps at
// 0 it returns 1e300.
template <class F>
double bestOf(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t = Clock::now();
    f();
    best = std::min(best, msSince(t));
  }
  return best;
}

}  // namespace

int main() {
  Raw raw;
  Lib lib;
  if (!raw.open() || !lib.open()) {
    std::fprintf(stderr, "cannot open a device\n");
    return 1;
  }
  raw.run(1);  // compile the kernel once on both sides
  lib.run(1);

  std::printf("%-34s %10s %10s %7s\n", "what", "library", "raw", "ratio");
  for (int n : {1000, 4000}) {
    // Microseconds per dispatch: the best milliseconds over n dispatches, divided by n and
    // multiplied by 1000. For example, 4000 dispatches in 8 ms give 2.0 us.
    double l = bestOf(5, [&] { lib.run(n); }) / n * 1000;
    double r = bestOf(5, [&] { raw.run(n); }) / n * 1000;
    std::printf("%-34s %8.1f us %8.1f us %7.2f\n", (std::to_string(n) + " dispatches, per dispatch").c_str(), l, r,
                l / r);
  }
  {
    // Mean over 200 single-dispatch runs, taking the best of 3 such batches, gives the
    // milliseconds of one dispatch plus its read-back wait.
    const int reps = 200;
    double l = bestOf(3, [&] {
                 for (int i = 0; i < reps; ++i) lib.run(1);
               }) / reps;
    double r = bestOf(3, [&] {
                 for (int i = 0; i < reps; ++i) raw.run(1);
               }) / reps;
    std::printf("%-34s %8.3f ms %8.3f ms %7.2f\n", "dispatch + read-back wait", l, r, l / r);
  }
  {
    const int reps = 10;
    auto t = Clock::now();
    // Creation and destruction are timed together as the mean of 10 pairs, from a single pass
    // rather than a best-of.
    for (int i = 0; i < reps; ++i) tvk_destroy(tvk_create(TVK_LIB_DIR));
    std::printf("%-34s %8.1f ms\n", "engine create + destroy", msSince(t) / reps);
  }
  return 0;
}
