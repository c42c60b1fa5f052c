/*
 * Wraps a WebGPU implementation loaded at run time from a shared library. Device::init resolves
 * the library's entry points, obtains an adapter and a device, and records their limits; after
 * that, buffers and pipelines are handed out as integer ids into slot tables where id 0 means
 * none. Recording uses one lazily made command encoder with at most one open compute pass: clears,
 * copies and read-backs end the pass first, and submit finishes the encoder and starts mapping
 * read-back staging buffers. wait submits, polls until every mapping settles, delivers the bytes
 * and reports one error in a fixed order. Shader modules are cached by text hash plus exact text,
 * and optional timestamps time profiled dispatches into per-pipeline totals.
 */
#include "gpu/native.h"

#include <cstring>
#include <new>

#include "logging.h"

namespace gpu::native {
namespace {

constexpr std::string_view kLibName = "libwgpu_native.so";
constexpr size_t kMaxPath = 4096;
// Storage buffers also act as indirect-dispatch argument sources and as copy sources and targets,
// so this one usage set serves every storage use, including buffers read by launch's indirect
// path.
constexpr uint64_t kStorageUsage = WGPUBufferUsage_Storage | WGPUBufferUsage_Indirect | WGPUBufferUsage_CopyDst |
                                   WGPUBufferUsage_CopySrc;
constexpr uint64_t kUniformUsage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
constexpr uint64_t kReadbackUsage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

// Rounds up to whole 4-byte words, e.g. 5 gives 8 and 8 stays 8, since WebGPU copies and read
// mappings work in multiples of 4 bytes.
uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The view borrows s's bytes, so it is valid only while s lives, which here is the length of the
// WebGPU call it is passed to.
WGPUStringView sv(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
constexpr WGPUStringView kEmpty{nullptr, 0};

}  // namespace

// Hashes len bytes of key with a seed into 64 bits by multiply-and-fold steps. Keys of up to 16
// bytes are read as overlapping 4-byte words or single bytes. Longer keys run through 48-byte
// blocks split across three lanes, then 16-byte steps, and always end with the last 16 bytes of
// the key. Equal bytes and seed always give the same value, and reads go through memcpy, so the
// key needs no alignment.
uint64_t wyhash(const void* key, size_t len, uint64_t seed) {
  static constexpr uint64_t s[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull,
                                    0x4d5a2da51de1aa47ull};
  // Takes the full 128-bit product of a and b, leaving its low half in a and its high half in b.
  auto mum = [](uint64_t& a, uint64_t& b) {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    a = static_cast<uint64_t>(r);
    b = static_cast<uint64_t>(r >> 64);
  };
  // Folds the 128-bit product of a and b into 64 bits by xoring its two halves.
  auto mix = [&](uint64_t a, uint64_t b) {
    mum(a, b);
    return a ^ b;
  };
  auto r8 = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto r4 = [](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<uint64_t>(v);
  };
  const uint8_t* p = static_cast<const uint8_t*>(key);
  // The seed is scrambled once before any key byte is read.
  seed ^= mix(seed ^ s[0], s[1]);
  uint64_t a, b;
  if (len <= 16) {
    // For 4 to 16 bytes: the offset (len >> 3) << 2 is 4 when len is 8 or more and 0 otherwise. So
    // len 12 packs bytes 0-3 and 4-7 into a and bytes 8-11 and 4-7 into b, while len 5 packs bytes
    // 0-3 twice into a and bytes 1-4 twice into b.
    if (len >= 4) {
      a = (r4(p) << 32) | r4(p + ((len >> 3) << 2));
      b = (r4(p + len - 4) << 32) | r4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      // For 1 to 3 bytes the first, middle and last bytes are packed; with len 2 that is p[0],
      // p[1], p[1].
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t i = len;
    // Over 48 bytes, three lanes each take 16 bytes of every 48-byte block and are merged back
    // into seed. The loop stops at 48 or fewer bytes, so the tail below always has 1 to 48 bytes.
    if (i > 48) {
      uint64_t see1 = seed, see2 = seed;
      do {
        seed = mix(r8(p) ^ s[1], r8(p + 8) ^ seed);
        see1 = mix(r8(p + 16) ^ s[2], r8(p + 24) ^ see1);
        see2 = mix(r8(p + 32) ^ s[3], r8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    // Consumes the rest in 16-byte steps down to 1 to 16 unread bytes; len 40 takes two steps and
    // ends with i = 8.
    while (i > 16) {
      seed = mix(r8(p) ^ s[1], r8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // p + i - 16 reaches back into bytes already hashed, so a and b always cover the key's last 16
    // bytes. With len 40, p sits at 32 and i is 8, so a holds bytes 24-31 and b holds bytes 32-39.
    // This is in bounds only because len exceeds 16 on this branch.
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  a ^= s[1];
  b ^= seed;
  mum(a, b);
  // The length enters the final mix, so keys whose packed words coincide but whose lengths differ
  // still hash apart.
  return mix(a ^ s[0] ^ len, b ^ s[1]);
}

namespace {

// Receives the adapter request's result. In AllowProcessEvents mode the callback runs only inside
// InstanceProcessEvents, so this stack object stays valid for init's busy wait. done is set on
// every status, so that loop also ends on failure, with adapter left null.
struct AdapterWait {
  WGPUAdapter adapter = nullptr;
  bool done = false;
  static void cb(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* u1, void*) {
    auto* w = static_cast<AdapterWait*>(u1);
    if (status == WGPURequestAdapterStatus_Success) w->adapter = adapter;
    w->done = true;
  }
};

// Receives the device request's result, with the same rules as AdapterWait: the callback runs
// inside the event pump, and done is set on any status.
struct DeviceWait {
  WGPUDevice device = nullptr;
  bool done = false;
  static void cb(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void* u1, void*) {
    auto* w = static_cast<DeviceWait*>(u1);
    if (status == WGPURequestDeviceStatus_Success) w->device = device;
    w->done = true;
  }
};

// u1 is the Device given as user data in init. An unexpected loss marks that device lost and
// records the loss message through setError.
void onLost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void* u1, void*) {
  // Destroyed and CallbackCancelled come with an orderly tear-down.
  if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
  auto* d = static_cast<Device*>(u1);
  d->markLost();
  d->setError(svSlice(message));
}

// Every uncaptured device error goes to deviceError, which decides whether it fails the pipeline
// build in progress or the next wait.
void onError(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void* u1, void*) {
  static_cast<Device*>(u1)->deviceError(type, svSlice(message));
}

// u1 is the Pending record, owned through pending_. The record must outlive the callback, and it
// does: records are cleared only after wait has stopped seeing any in the mapping state, or in
// releaseAll.
void onMapped(WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) {
  auto* rec = static_cast<Pending*>(u1);
  rec->state = status == WGPUMapAsyncStatus_Success ? Pending::done : Pending::failed;
}

}  // namespace

// Null data gives an empty view, WGPU_STRLEN means the text ends at a NUL byte, and any other
// length is used as given. The result borrows the WebGPU memory.
std::string_view svSlice(WGPUStringView v) {
  if (v.data == nullptr) return {};
  if (v.length == WGPU_STRLEN) return std::string_view(v.data);
  return std::string_view(v.data, v.length);
}

// A location already ending in the library's file name is used as it is, an empty location gives
// the bare file name, and anything else is treated as a directory, with '/' added when missing.
// For example, "/opt/gpu" becomes "/opt/gpu/libwgpu_native.so". A result of kMaxPath bytes or more
// is refused with NameTooLong.
Result<std::string> libraryPath(std::string_view location) {
  std::string path;
  if (location.size() >= kLibName.size() && location.ends_with(kLibName)) {
    if (location.size() >= kMaxPath) return Error::NameTooLong;
    path.assign(location);
  } else if (location.empty()) {
    path.assign(kLibName);
  } else {
    size_t n = location.size() + (location.ends_with('/') ? 0 : 1) + kLibName.size();
    if (n >= kMaxPath) return Error::NameTooLong;
    path.reserve(n);
    path.append(location);
    if (!location.ends_with('/')) path.push_back('/');
    path.append(kLibName);
  }
  return path;
}

// Looks up each entry point listed by WGPU_ENTRY_POINTS under "wgpu" followed by its name. The
// first missing symbol returns MissingSymbol and leaves the pointers after it unset.
Status loadProcs(const dynlib::PosixLib& lib, Procs& p) {
#define TVK_RESOLVE(ret, name, params, args)                                     \
  p.name = reinterpret_cast<decltype(p.name)>(lib.lookup("wgpu" #name));        \
  if (p.name == nullptr) return Error::MissingSymbol;
  WGPU_ENTRY_POINTS(TVK_RESOLVE)
#undef TVK_RESOLVE
  return {};
}

// ---- Start and end -----------------------------------------------------------

Result<std::unique_ptr<Device>> Device::init(std::string_view location) {
  // The Device lives on the heap so that its address, given to the lost and error callbacks as
  // user data, stays fixed when the unique_ptr is returned.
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
  d->lib_ = *lib;

  // releaseAll runs before the library is closed, because its release calls go through the
  // library's function pointers. Every handle it finds is released and nulled, so the later
  // destructor call releases nothing twice.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Device>> {
    d->releaseAll();
    d->lib_.close();
    return e;
  };
  if (Status st = loadProcs(d->lib_, d->p_); !st) return fail(st.error());
  const Procs& p = d->p_;

  d->instance_ = p.CreateInstance(nullptr);
  if (d->instance_ == nullptr) return fail(Error::NoInstance);

  // Asks for a high-performance adapter, then pumps events until the callback reports either an
  // adapter or failure.
  WGPURequestAdapterOptions opts{};
  opts.powerPreference = WGPUPowerPreference_HighPerformance;
  AdapterWait aw;
  p.InstanceRequestAdapter(d->instance_, &opts,
                           WGPURequestAdapterCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents,
                                                          AdapterWait::cb, &aw, nullptr});
  while (!aw.done) p.InstanceProcessEvents(d->instance_);
  if (aw.adapter == nullptr) return fail(Error::NoAdapter);
  d->adapter_ = aw.adapter;

  // Builds "<device> (<description>, backend <number>)" for the info buffer; a failed allocation
  // leaves the text empty.
  WGPUAdapterInfo info{};
  if (p.AdapterGetInfo(d->adapter_, &info) == WGPUStatus_Success) {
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
    // The info strings have already been copied into text, so the memory they point to can be
    // freed now.
    p.AdapterInfoFreeMembers(info);
  }

  // The adapter's own limits are required of the device, so the device gets the adapter's maximums
  // rather than WebGPU's defaults.
  WGPULimits limits{};
  p.AdapterGetLimits(d->adapter_, &limits);
  // Optional features are requested only when the adapter has them. Since there are at most two,
  // features[2] is always large enough.
  const bool f16 = p.AdapterHasFeature(d->adapter_, WGPUFeatureName_ShaderF16) != 0;
  d->has_ts_ = p.AdapterHasFeature(d->adapter_, WGPUFeatureName_TimestampQuery) != 0;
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

  d->queue_ = p.DeviceGetQueue(d->device_);
  if (d->queue_ == nullptr) return fail(Error::NoDevice);
  // The limits are read back from the device that was actually created and copied into the
  // engine's api::Limits.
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
    // These placeholders hold id 0 in both tables, so a real buffer or pipeline never gets id 0.
    // The placeholder slot is marked used, yet destroyBuffer rejects id 0 before checking that
    // flag, so 0 never reaches free_ids_.
    d->buffers_.push_back(Slot{nullptr, 0, true});  // id 0: no buffer
    d->pipes_.push_back(Pipe{});                    // id 0: no pipeline
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return d;
}

// Releases profiling objects first, then the open pass before its encoder, pending staging
// buffers, pipelines, modules and buffers, and last the queue, device, adapter and instance. Every
// member is nulled or cleared afterwards, which is what lets the fail path and the destructor both
// call it.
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
  if (pass_ != nullptr) p.ComputePassEncoderRelease(pass_);
  pass_ = nullptr;
  if (encoder_ != nullptr) p.CommandEncoderRelease(encoder_);
  encoder_ = nullptr;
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
  if (queue_ != nullptr) p.QueueRelease(queue_);
  queue_ = nullptr;
  if (device_ != nullptr) p.DeviceRelease(device_);
  device_ = nullptr;
  if (adapter_ != nullptr) p.AdapterRelease(adapter_);
  adapter_ = nullptr;
  if (instance_ != nullptr) p.InstanceRelease(instance_);
  instance_ = nullptr;
}

Device::~Device() { releaseAll(); }

// ---- Buffers -------------------------------------------------------------------

WGPUBuffer Device::handle(uint32_t id) const {
  // Id 0, ids past the table and destroyed slots (reset to a null handle) all give null, and each
  // caller turns that into a skipped operation.
  if (id == 0 || id >= buffers_.size()) return nullptr;
  return buffers_[id].handle;
}

uint64_t Device::bufferSize(uint32_t id) const {
  if (id == 0 || id >= buffers_.size() || !buffers_[id].used) return 0;
  return buffers_[id].size;
}

WGPUBuffer Device::createRaw(uint64_t size, uint64_t usage) {
  WGPUBufferDescriptor desc{nullptr, kEmpty, usage, size, 0};
  return p_.DeviceCreateBuffer(device_, &desc);
}

// Reuses the most recently freed id before growing the table. A null buffer is still stored, so
// its id is valid but its handle is null, and later uses of it are skipped with OutOfMemory. If
// the table cannot grow, the buffer is destroyed and 0 is returned.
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
  // Any usage other than storage gets the uniform usage set.
  WGPUBuffer b = createRaw(size, usage == api::Usage::storage ? kStorageUsage : kUniformUsage);
  return storeBuffer(b, size);
}

void Device::destroyBuffer(uint32_t id) {
  // A second destroy of the same id finds the slot unused and returns, so an id is never queued
  // for reuse twice.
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
  if (n == 0) return;
  // Queue writes land before the next command buffer is submitted, and that includes commands
  // already encoded into the open encoder but not yet submitted.
  WGPUBuffer b = handle(id);
  if (b == nullptr) return skip(Error::OutOfMemory);
  // WebGPU drops such writes; the front-end never issues them.
  if (offset % 4 != 0 || n % 4 != 0) return skip(Error::WriteFailed);
  p_.QueueWriteBuffer(queue_, b, offset, bytes, n);
}

void Device::clearBuffer(uint32_t id, uint64_t offset, uint64_t size) {
  // A clear is an encoder command and cannot be recorded inside a compute pass, so the open pass
  // is ended first; the next dispatch opens a new one.
  endPass();
  WGPUBuffer b = handle(id);
  if (b == nullptr) return skip(Error::OutOfMemory);
  WGPUCommandEncoder e = enc();
  if (e == nullptr) return skip(Error::OutOfMemory);
  p_.CommandEncoderClearBuffer(e, b, offset, size);
}

void Device::copyBuffer(uint32_t src, uint64_t src_offset, uint32_t dst, uint64_t dst_offset, uint64_t size) {
  // A copy, like a clear, must be recorded outside any compute pass.
  endPass();
  WGPUBuffer s = handle(src), d = handle(dst);
  if (s == nullptr || d == nullptr) return skip(Error::OutOfMemory);
  WGPUCommandEncoder e = enc();
  if (e == nullptr) return skip(Error::OutOfMemory);
  p_.CommandEncoderCopyBufferToBuffer(e, s, src_offset, d, dst_offset, size);
}

// Copies into a fresh MapRead staging buffer of round4(size) bytes. Mapping starts at submit, and
// the bytes reach dst only in wait, so dst must stay valid until then. Reserving space before
// push_back means the final push cannot throw once the record is set up.
void Device::readBuffer(uint32_t id, uint64_t offset, void* dst, size_t size) {
  endPass();
  if (size == 0) return;
  std::unique_ptr<Pending> rec;
  try {
    rec = std::make_unique<Pending>();
    pending_.reserve(pending_.size() + 1);
  } catch (const std::bad_alloc&) {
    return skip(Error::OutOfMemory);
  }
  rec->size = size;
  rec->dst = dst;
  WGPUBuffer src = handle(id);
  WGPUCommandEncoder e = src != nullptr ? enc() : nullptr;
  // A source offset that is not a multiple of 4 cannot be copied, so no staging buffer is made and
  // the record fails. A size of 6 copies 8 bytes, of which wait delivers 6.
  if (e != nullptr && offset % 4 == 0) rec->staging = createRaw(round4(size), kReadbackUsage);
  if (rec->staging != nullptr)
    p_.CommandEncoderCopyBufferToBuffer(e, src, offset, rec->staging, 0, round4(size));
  else
    rec->state = Pending::failed;  // reported as ReadFailed by the next wait
  pending_.push_back(std::move(rec));
}

// ---- Recording -----------------------------------------------------------------

WGPUCommandEncoder Device::enc() {
  // The encoder is created on first use after each submit, which finishes and releases it.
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

// Records one dispatch. It checks the pipeline and up to 16 bindings, builds a bind group on the
// pipeline's group-0 layout, and dispatches either with direct counts or from an indirect argument
// buffer at how.offset. A missing object skips the dispatch with an error instead of recording it.
// Unprofiled dispatches share one open pass, while each profiled dispatch gets a pass of its own.
void Device::launch(uint32_t pipe, const Launch& how, const api::Bind* binds, size_t n) {
  if (pipe == 0 || pipe >= pipes_.size() || pipes_[pipe].pipeline == nullptr || n > 16)
    return skip(Error::PipelineFailed);
  const Pipe& pp = pipes_[pipe];
  WGPUBindGroupEntry entries[16];
  for (size_t i = 0; i < n; ++i) {
    WGPUBuffer b = handle(binds[i].buf);
    if (b == nullptr) return skip(Error::OutOfMemory);
    // A binding of size 0 binds everything from its offset to the end of the buffer.
    entries[i] = WGPUBindGroupEntry{nullptr, binds[i].slot, b, binds[i].offset,
                                    binds[i].size == 0 ? WGPU_WHOLE_SIZE : binds[i].size, nullptr, nullptr};
  }
  WGPUBuffer args = nullptr;
  if (how.indirect && (args = handle(how.buf)) == nullptr) return skip(Error::OutOfMemory);
  WGPUCommandEncoder e = enc();
  if (e == nullptr) return skip(Error::OutOfMemory);

  // Profiling applies while it is switched on, the query set exists and the batch has room.
  // prof_pipes_ is emptied by resolveProfile at each submit, so kMaxProfiled limits profiled
  // dispatches per submission.
  const bool profiled = prof_on_ && qset_ != nullptr && prof_pipes_.size() < kMaxProfiled;
  if (profiled) {
    try {
      prof_pipes_.push_back(pipe);
    } catch (const std::bad_alloc&) {
      return skip(Error::OutOfMemory);
    }
    endPass();
    uint32_t k = static_cast<uint32_t>(prof_pipes_.size() - 1);
    // The k-th profiled dispatch writes its begin and end timestamps to queries 2k and 2k+1; the
    // third (k = 2) writes queries 4 and 5.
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
    // A profiled pass was opened for this dispatch alone, so it is closed here; an unprofiled pass
    // stays open for the next dispatch.
    if (profiled) endPass();
    return skip(Error::OutOfMemory);
  }
  p_.ComputePassEncoderSetPipeline(pass_, pp.pipeline);
  p_.ComputePassEncoderSetBindGroup(pass_, 0, bg, 0, nullptr);
  if (how.indirect)
    p_.ComputePassEncoderDispatchWorkgroupsIndirect(pass_, args, how.offset);
  else
    p_.ComputePassEncoderDispatchWorkgroups(pass_, how.x ? how.x : 1, how.y ? how.y : 1, how.z ? how.z : 1);
  // The pass holds its own reference to the bind group once it is set, so the group can be
  // released right away.
  p_.BindGroupRelease(bg);
  if (profiled) endPass();
}

// ---- Pipelines -----------------------------------------------------------------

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
      // If storing the module throws, the module is released before rethrowing, and the outer
      // catch turns the bad_alloc into OutOfMemory.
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

// Builds a compute pipeline with automatic layout. building_ makes deviceError charge errors
// raised meanwhile to this build instead of the next wait. Comparing err_count_ before and after
// catches errors reported through the callback even when a pipeline handle came back. Resetting
// since_len_ lets setError capture this build's first error message.
Result<Pipe> Device::build(std::string_view wgsl, std::string_view entry, bool keep) {
  builds_ += 1;
  const uint64_t count_before = err_count_;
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
  // On a failed module lookup m is null, so no pipeline was made and nothing needs releasing.
  if (!mod) return mod.error();
  // A module made only for this build goes with it.
  if (mod->owned && m != nullptr) p_.ShaderModuleRelease(m);
  if (pipeline == nullptr || err_count_ != count_before) {
    if (pipeline != nullptr) p_.ComputePipelineRelease(pipeline);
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
  // The Pipe owns both the pipeline and its group-0 layout until releasePipe, which launch later
  // uses to build bind groups.
  return Pipe{pipeline, p_.ComputePipelineGetBindGroupLayout(pipeline, 0)};
}

void Device::releasePipe(const Pipe& pipe) {
  if (pipe.layout != nullptr) p_.BindGroupLayoutRelease(pipe.layout);
  if (pipe.pipeline != nullptr) p_.ComputePipelineRelease(pipe.pipeline);
}

// Kept pipelines get ids in creation order. They are never freed or reused before releaseAll,
// which is why the front-end can cache ids by name.
Result<uint32_t> Device::createPipeline(std::string_view wgsl, std::string_view entry) {
  auto pipe = build(wgsl, entry, true);
  if (!pipe) return pipe.error();
  try {
    pipes_.push_back(*pipe);
  } catch (const std::bad_alloc&) {
    releasePipe(*pipe);
    return Error::OutOfMemory;
  }
  return static_cast<uint32_t>(pipes_.size() - 1);
}

// Checks that an entry point builds without keeping the pipeline or caching the module. Success is
// remembered by a 128-bit digest, so a repeated check returns at once; a failure is not remembered
// and builds again.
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

// Counts every error. The first message since the last build began goes to since_buf_, and the
// first since takeError goes to err_buf_, each cut to its buffer's size.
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
  // Copies the message out and empties the buffer, so each message is taken once and the next
  // error can be recorded.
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
  // Out-of-memory errors become OutOfMemory and every other type becomes PipelineFailed; the first
  // message is kept for takeFault.
  fault_ = type == WGPUErrorType_OutOfMemory ? Error::OutOfMemory : Error::PipelineFailed;
  fault_len_ = std::min(message.size(), sizeof(fault_buf_));
  std::memcpy(fault_buf_, message.data(), fault_len_);
}

std::string Device::takeFault() { return takeText(fault_buf_, fault_len_); }

// ---- Submission and waiting ------------------------------------------------------

void Device::submit() {
  // The pass must end and the profile resolve be recorded before the encoder is finished, because
  // resolveProfile adds its commands to this same encoder.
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
      skip(Error::OutOfMemory);
    }
    p_.CommandEncoderRelease(encoder_);
    encoder_ = nullptr;
  }
  // Mapping may start only once the copy into staging has been submitted. Records already mapping,
  // done or failed are passed over, so a second submit never maps a buffer twice.
  for (auto& rec : pending_) {
    if (rec->state != Pending::recorded) continue;
    rec->state = Pending::mapping;
    p_.BufferMapAsync(rec->staging, WGPUMapMode_Read, 0, round4(rec->size),
                      WGPUBufferMapCallbackInfo{nullptr, WGPUCallbackMode_AllowProcessEvents, onMapped, rec.get(),
                                                nullptr});
  }
  // Work submitted without a wait piles up on the GPU with every buffer it
  // holds: past the bound, let the GPU catch up before recording more.
  if (in_flight_ > kMaxInFlight) {
    // Polling with wait set blocks until all submitted work is done, after which the count of work
    // in flight starts again from zero.
    p_.DevicePoll(device_, 1, nullptr);
    in_flight_ = 0;
  }
}

Status Device::wait() {
  if (!fault_) fault_len_ = 0;  // the message of an earlier wait's failure
  submit();
  auto mapping = [&] {
    for (auto& rec : pending_)
      if (rec->state == Pending::mapping) return true;
    return false;
  };
  // Each pass blocks until the queue is idle and then lets ProcessEvents deliver the map
  // callbacks, repeating while any record is still mapping.
  while (mapping()) {
    p_.DevicePoll(device_, 1, nullptr);  // returns once all submitted work is done
    p_.InstanceProcessEvents(instance_);
    in_flight_ = 0;
  }
  // A record that failed to record, failed to map or has no readable range fails the wait with
  // ReadFailed. Even so, every staging buffer is unmapped or destroyed here, so none outlives the
  // wait.
  bool failed = false;
  for (auto& rec : pending_) {
    if (rec->state == Pending::done) {
      const void* src = p_.BufferGetConstMappedRange(rec->staging, 0, round4(rec->size));
      if (src != nullptr) {
        std::memcpy(rec->dst, src, rec->size);
        if (rec->delivered != nullptr) *rec->delivered = true;
      } else {
        failed = true;
      }
      p_.BufferUnmap(rec->staging);
    } else {
      failed = true;
    }
    if (rec->staging != nullptr) {
      p_.BufferDestroy(rec->staging);
      p_.BufferRelease(rec->staging);
    }
  }
  pending_.clear();
  foldProfile();
  // Errors are checked in order: loss, then the first device fault, which is cleared as it is
  // taken, then ReadFailed, then a skipped operation's error. lost_ is never cleared, so every
  // later wait returns DeviceLost as well.
  if (lost_) return Error::DeviceLost;
  if (fault_) {
    Error e = *fault_;
    fault_.reset();
    return e;
  }
  if (failed) return Error::ReadFailed;
  if (skipped_) {
    Error e = *skipped_;
    skipped_.reset();
    return e;
  }
  return {};
}

// ---- Profiling ---------------------------------------------------------------------

bool Device::setProfile(bool on) {
  // Timestamps need the adapter feature. The query set and its resolve buffer (8 bytes per query)
  // are made on first enable and kept when profiling is switched off.
  if (on && !has_ts_) return false;
  if (on && qset_ == nullptr) {
    WGPUQuerySetDescriptor desc{nullptr, kEmpty, WGPUQueryType_Timestamp, kQueries};
    qset_ = p_.DeviceCreateQuerySet(device_, &desc);
    if (qset_ == nullptr) return false;
    qbuf_ = createRaw(uint64_t{kQueries} * 8, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
    if (qbuf_ == nullptr) {
      p_.QuerySetRelease(qset_);
      qset_ = nullptr;
      return false;
    }
  }
  prof_on_ = on;
  return true;
}

// Records into the open encoder a resolve of this submission's 2k timestamps and a copy into a
// fresh staging buffer, then queues that buffer as a read-back into the batch's ticks. Three
// profiled dispatches resolve 6 queries, or 48 bytes. Every allocation happens before anything is
// recorded, so a bad_alloc drops the profile without a half-recorded resolve.
void Device::resolveProfile() {
  const uint32_t k = static_cast<uint32_t>(prof_pipes_.size());
  if (k == 0) return;
  std::unique_ptr<ProfBatch> batch;
  std::unique_ptr<Pending> rec;
  try {
    batch = std::make_unique<ProfBatch>();
    batch->ticks.assign(2 * size_t{k}, 0);
    batch->pipes = prof_pipes_;
    rec = std::make_unique<Pending>();
    pending_.reserve(pending_.size() + 1);
    prof_batches_.reserve(prof_batches_.size() + 1);
  } catch (const std::bad_alloc&) {
    prof_pipes_.clear();  // this submission's profile is dropped
    return;
  }
  prof_pipes_.clear();
  WGPUCommandEncoder e = enc();
  WGPUBuffer staging = e != nullptr ? createRaw(16 * uint64_t{k}, kReadbackUsage) : nullptr;
  if (staging == nullptr) return;
  p_.CommandEncoderResolveQuerySet(e, qset_, 0, 2 * k, qbuf_, 0);
  p_.CommandEncoderCopyBufferToBuffer(e, qbuf_, 0, staging, 0, 16 * uint64_t{k});
  rec->staging = staging;
  rec->size = 16 * size_t{k};
  rec->dst = batch->ticks.data();
  rec->delivered = &batch->delivered;
  pending_.push_back(std::move(rec));
  prof_batches_.push_back(std::move(batch));
}

// Adds each delivered batch to per-pipeline totals, converting ticks with the queue's timestamp
// period. With t0 = 1000, t1 = 1500 and a period of 1.0, the pipeline gains one count and 500 ns.
// An end that is not past its start counts the dispatch but adds no time.
void Device::foldProfile() {
  if (prof_batches_.empty()) return;
  const double period = static_cast<double>(p_.QueueGetTimestampPeriod(queue_));
  for (auto& batch : prof_batches_) {
    if (!batch->delivered) continue;  // no measurement arrived
    for (size_t j = 0; j < batch->pipes.size(); ++j) {
      const uint32_t pipe = batch->pipes[j];
      const uint64_t t0 = batch->ticks[2 * j], t1 = batch->ticks[2 * j + 1];
      api::ProfEntry* entry = nullptr;
      for (auto& e : prof_totals_)
        if (e.pipe == pipe) {
          entry = &e;
          break;
        }
      if (entry == nullptr) {
        try {
          prof_totals_.push_back(api::ProfEntry{0, pipe, 0});
        } catch (const std::bad_alloc&) {
          continue;
        }
        entry = &prof_totals_.back();
      }
      entry->count += 1;
      if (t1 > t0) entry->ns += static_cast<double>(t1 - t0) * period;
    }
  }
  prof_batches_.clear();
}

// Returns at most max totals and then clears them all, so totals beyond max are discarded along
// with the rest.
std::vector<api::ProfEntry> Device::takeProfile(size_t max) {
  std::vector<api::ProfEntry> out;
  try {
    out.assign(prof_totals_.begin(), prof_totals_.begin() + std::min(max, prof_totals_.size()));
  } catch (const std::bad_alloc&) {
  }
  prof_totals_.clear();
  return out;
}

}  // namespace gpu::native
