// Bringing a device up (library, instance, adapter, device with its lost
// and error callbacks, queue, limits) and tearing everything down.
#include <cstring>
#include <new>

#include "gpu/native.h"
#include "gpu/native/shared.h"

namespace gpu::native {
namespace {

// Holds an adapter request's outcome. done is set for every status so the polling loop ends, and
// adapter stays null on failure.
struct AdapterWait {
  WGPUAdapter adapter = nullptr;
  bool done = false;
  static void cb(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* u1, void*) {
    auto* w = static_cast<AdapterWait*>(u1);
    if (status == WGPURequestAdapterStatus_Success) w->adapter = adapter;
    w->done = true;
  }
};

// Holds a device request's outcome in the same way, with device left null when the request fails.
struct DeviceWait {
  WGPUDevice device = nullptr;
  bool done = false;
  static void cb(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void* u1, void*) {
    auto* w = static_cast<DeviceWait*>(u1);
    if (status == WGPURequestDeviceStatus_Success) w->device = device;
    w->done = true;
  }
};

// u1 is the Device given in the device descriptor. Any other loss marks it lost and keeps the
// message as a device error.
void onLost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void* u1, void*) {
  // Destroyed and CallbackCancelled come with an orderly tear-down.
  if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
  auto* d = static_cast<Device*>(u1);
  d->markLost();
  d->setError(svSlice(message));
}

// Every uncaptured error is forwarded to deviceError, which decides whether it fails a build or
// the next wait.
void onError(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void* u1, void*) {
  static_cast<Device*>(u1)->deviceError(type, svSlice(message));
}

}  // namespace

Result<std::unique_ptr<Device>> Device::init(std::string_view location) {
  // nothrow turns a failed allocation into OutOfMemory instead of an exception.
  std::unique_ptr<Device> d(new (std::nothrow) Device());
  if (!d) return Error::OutOfMemory;
  Result<std::string> path = Error::OutOfMemory;
  try {
    path = libraryPath(location);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  if (!path) return path.error();
  auto lib = dynlib::PosixLib::open(*path);
  if (!lib) return lib.error();
  // From here on, every failure goes through fail, which also closes the library.
  d->lib_ = *lib;

  // Releases whatever was already created and closes the library, so nothing stays open after a
  // failure. The destructor later calls releaseAll again, which finds only nulls and empty tables.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Device>> {
    d->releaseAll();
    d->lib_.close();
    return e;
  };
  if (Status st = loadProcs(d->lib_, d->p_); !st) return fail(st.error());
  const Procs& p = d->p_;

  d->instance_ = p.CreateInstance(nullptr);
  if (d->instance_ == nullptr) return fail(Error::NoInstance);

  WGPURequestAdapterOptions opts{};
  opts.powerPreference = WGPUPowerPreference_HighPerformance;
  AdapterWait aw;
  // With AllowProcessEvents the callback runs only inside InstanceProcessEvents, so the loop that
  // follows polls until it has fired.
  p.InstanceRequestAdapter(d->instance_, &opts,
                           WGPURequestAdapterCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents,
                                                          AdapterWait::cb, &aw, nullptr});
  while (!aw.done) p.InstanceProcessEvents(d->instance_);
  if (aw.adapter == nullptr) return fail(Error::NoAdapter);
  d->adapter_ = aw.adapter;

  WGPUAdapterInfo info{};
  if (p.AdapterGetInfo(d->adapter_, &info) == WGPUStatus_Success) {
    // The text reads "<device> (<description>, backend <number>)". If building it throws, the text
    // is emptied and info() stays empty.
    std::string text;
    try {
      text.append(svSlice(info.device));
      text.append(" (");
      text.append(svSlice(info.description));
      text.append(", backend ");
      text.append(std::to_string(info.backendType));
      text.append(")");
    } catch (const std::bad_alloc&) {
      text.clear();
    }
    // A description too long for the buffer is left out rather than cut.
    if (text.size() <= sizeof(d->info_buf_)) {
      std::memcpy(d->info_buf_, text.data(), text.size());
      d->info_len_ = text.size();
    }
    // Called after the copy, because the string views taken by svSlice point into the members
    // freed here.
    p.AdapterInfoFreeMembers(info);
  }

  WGPULimits limits{};
  // The adapter's own limits become the required limits, so the device gets the adapter's maxima.
  p.AdapterGetLimits(d->adapter_, &limits);
  const bool f16 = p.AdapterHasFeature(d->adapter_, WGPUFeatureName_ShaderF16) != 0;
  d->has_ts_ = p.AdapterHasFeature(d->adapter_, WGPUFeatureName_TimestampQuery) != 0;
  // Two entries suffice, since at most f16 and timestamp queries are requested.
  WGPUFeatureName features[2];
  size_t nf = 0;
  if (f16) features[nf++] = WGPUFeatureName_ShaderF16;
  if (d->has_ts_) features[nf++] = WGPUFeatureName_TimestampQuery;

  WGPUDeviceDescriptor desc{};
  desc.label = kEmpty;
  desc.requiredFeatureCount = nf;
  desc.requiredFeatures = features;
  desc.requiredLimits = &limits;
  desc.defaultQueue.label = kEmpty;
  // The raw Device pointer stays valid after init returns, because only the owning pointer moves
  // and the object itself does not.
  desc.deviceLostCallbackInfo = {nullptr, WGPUCallbackMode_AllowProcessEvents, onLost, d.get(), nullptr};
  desc.uncapturedErrorCallbackInfo = {nullptr, onError, d.get(), nullptr};
  DeviceWait dw;
  p.AdapterRequestDevice(d->adapter_, &desc,
                         WGPURequestDeviceCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents, DeviceWait::cb,
                                                       &dw, nullptr});
  while (!dw.done) p.InstanceProcessEvents(d->instance_);
  if (dw.device == nullptr) return fail(Error::NoDevice);
  d->device_ = dw.device;
  // A failed request may have reported a loss; the device we got is live.
  d->lost_ = false;

  // The limits are read back from the device rather than the adapter, so lim_ reflects what the
  // device actually granted.
  d->queue_ = p.DeviceGetQueue(d->device_);
  if (d->queue_ == nullptr) return fail(Error::NoDevice);
  WGPULimits dl{};
  p.DeviceGetLimits(d->device_, &dl);
  d->lim_.max_storage_binding = dl.maxStorageBufferBindingSize;
  d->lim_.max_buffer = dl.maxBufferSize;
  d->lim_.max_workgroup_storage = dl.maxComputeWorkgroupStorageSize;
  d->lim_.max_storage_per_stage = dl.maxStorageBuffersPerShaderStage;
  d->lim_.uniform_align = dl.minUniformBufferOffsetAlignment;
  d->lim_.storage_align = dl.minStorageBufferOffsetAlignment;
  d->lim_.has_f16 = f16 ? 1 : 0;
  d->lim_.packed_dot = 1;

  try {
    // Filling slot 0 makes the first real buffer and pipeline get id 1. It also keeps id 0 out of
    // the free list, because destroyBuffer ignores id 0.
    d->buffers_.push_back(Slot{nullptr, 0, true});  // id 0: no buffer
    d->pipes_.push_back(Pipe{});                    // id 0: no pipeline
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return d;
}

// Children are released before their parents: query objects, then pass and encoder, read-backs,
// pipelines, modules and buffers, then queue, device, adapter and instance. Each handle is nulled
// and each table cleared, so a repeated call does nothing.
void Device::releaseAll() {
  const Procs& p = p_;
  if (qset_ != nullptr) p.QuerySetRelease(qset_);
  qset_ = nullptr;
  if (qbuf_ != nullptr) {
    p.BufferDestroy(qbuf_);
    p.BufferRelease(qbuf_);
  }
  qbuf_ = nullptr;
  prof_pipes_.clear();
  prof_batches_.clear();
  prof_totals_.clear();
  // The pass records into the encoder, so it is released first.
  if (pass_ != nullptr) p.ComputePassEncoderRelease(pass_);
  pass_ = nullptr;
  if (encoder_ != nullptr) p.CommandEncoderRelease(encoder_);
  encoder_ = nullptr;
  // Read-backs still in flight are dropped without mapping, so their dst is not written and their
  // delivered flag is not set.
  for (auto& rec : pending_) {
    p.BufferDestroy(rec->staging);
    p.BufferRelease(rec->staging);
  }
  pending_.clear();
  for (Pipe& pipe : pipes_) releasePipe(pipe);
  pipes_.clear();
  for (auto& [hash, entries] : modules_)
    for (auto& [text, module] : entries)
      if (module != nullptr) p.ShaderModuleRelease(module);
  modules_.clear();
  for (Slot& s : buffers_)
    if (s.handle != nullptr) {
      p.BufferDestroy(s.handle);
      p.BufferRelease(s.handle);
    }
  buffers_.clear();
  free_ids_.clear();
  // The queue is released before the device that owns it.
  if (queue_ != nullptr) p.QueueRelease(queue_);
  queue_ = nullptr;
  if (device_ != nullptr) p.DeviceRelease(device_);
  device_ = nullptr;
  if (adapter_ != nullptr) p.AdapterRelease(adapter_);
  adapter_ = nullptr;
  if (instance_ != nullptr) p.InstanceRelease(instance_);
  instance_ = nullptr;
}

// The library stays loaded, because only GPU objects are released here.
Device::~Device() { releaseAll(); }

}  // namespace gpu::native
