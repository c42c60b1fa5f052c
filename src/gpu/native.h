// The device wrapper: the engine's only contact with the WebGPU C API.
// It opens the WebGPU library and a device, keeps buffers and compute
// pipelines in tables indexed by small ids (0 = none), records all work into
// one open command encoder with at most one open compute pass, submits,
// reads back by mapping, and keeps the device's error messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/api.h"
#include "gpu/dynlib.h"
#include "gpu/webgpu.h"
#include "result.h"

namespace gpu::native {

// The 48 resolved entry points, named as in "wgpu" + field name.
struct Procs {
#define TVK_PROC_FIELD(ret, name, params, args) ret(*name) params = nullptr;
  WGPU_ENTRY_POINTS(TVK_PROC_FIELD)
#undef TVK_PROC_FIELD
};

// Resolves every entry point; MissingSymbol at the first one that is absent.
Status loadProcs(const dynlib::PosixLib& lib, Procs& p);

// The path that a library location text names: the text itself when it ends
// in "libwgpu_native.so", the bare name for an empty text, else the text as a
// directory. NameTooLong for a path of 4,096 bytes or more.
Result<std::string> libraryPath(std::string_view location);

// Wyhash (final version 4) with the default secret: the key of the shader
// module cache, and of other caches that need a well-mixed 64-bit hash.
uint64_t wyhash(const void* key, size_t len, uint64_t seed);

// A WebGPU string view as a pointer and a length (null = empty, a length of
// all ones = up to the terminating zero byte).
std::string_view svSlice(WGPUStringView v);

struct Pipe {
  WGPUComputePipeline pipeline = nullptr;
  WGPUBindGroupLayout layout = nullptr;
};

// One read-back in flight.
struct Pending {
  enum State : uint8_t { recorded = 0, mapping = 1, done = 2, failed = 3 };
  WGPUBuffer staging = nullptr;
  size_t size = 0;     // bytes the caller wants
  void* dst = nullptr;
  uint8_t state = recorded;
  bool* delivered = nullptr;  // set to true when the bytes reached dst
};

// Timestamps of the profiled dispatches of one submission.
struct ProfBatch {
  std::vector<uint64_t> ticks;  // begin and end of each dispatch
  std::vector<uint32_t> pipes;
  bool delivered = false;  // the timestamps were read back
};

// How a dispatch runs: direct workgroup counts, or counts read by the GPU
// from a buffer.
struct Launch {
  bool indirect = false;
  uint32_t x = 1, y = 1, z = 1;
  uint32_t buf = 0;
  uint64_t offset = 0;

  static Launch direct(uint32_t x, uint32_t y, uint32_t z) { return Launch{false, x, y, z, 0, 0}; }
  static Launch fromBuffer(uint32_t buf, uint64_t offset) { return Launch{true, 1, 1, 1, buf, offset}; }
};

class Device {
 public:
  static constexpr uint32_t kMaxProfiled = 2048;   // profiled dispatches per submission
  static constexpr uint32_t kQueries = 4096;       // timestamp queries in the query set
  // Submissions that may run on the GPU while the host records more; one
  // more makes the submit wait until the GPU has caught up.
  static constexpr uint32_t kMaxInFlight = 4;

  // Opens the WebGPU library at `location` and a device on a
  // high-performance adapter. Nothing stays open after a failure.
  static Result<std::unique_ptr<Device>> init(std::string_view location);
  // Releases every GPU object; the library stays loaded.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const api::Limits& limits() const { return lim_; }
  std::string_view info() const { return std::string_view(info_buf_, info_len_); }

  // Buffers.
  uint32_t createBuffer(uint64_t size, api::Usage usage);
  void destroyBuffer(uint32_t id);
  void writeBuffer(uint32_t id, uint64_t offset, const void* bytes, size_t n);
  void clearBuffer(uint32_t id, uint64_t offset, uint64_t size);
  void copyBuffer(uint32_t src, uint64_t src_offset, uint32_t dst, uint64_t dst_offset, uint64_t size);
  // Records a read-back of `size` bytes at `offset` into `dst`, which must
  // stay valid until the next wait.
  void readBuffer(uint32_t id, uint64_t offset, void* dst, size_t size);
  // Size in bytes of a live buffer (0 for none).
  uint64_t bufferSize(uint32_t id) const;

  // Recording.
  WGPUCommandEncoder enc();
  void endPass();
  void launch(uint32_t pipe, const Launch& how, const api::Bind* binds, size_t n);
  void dispatch(uint32_t pipe, uint32_t x, uint32_t y, uint32_t z, const api::Bind* binds, size_t n) {
    launch(pipe, Launch::direct(x, y, z), binds, n);
  }
  void dispatchIndirect(uint32_t pipe, uint32_t buf, uint64_t offset, const api::Bind* binds, size_t n) {
    launch(pipe, Launch::fromBuffer(buf, offset), binds, n);
  }

  // Pipelines. Not cached by name (the front-end does that); shader modules
  // are cached by text for the device's lifetime, except with keep_module
  // false: then a module made for this build goes with it (one already
  // cached is still used).
  // With `report` false a failed build logs nothing and leaves the error
  // that takeError hands out as it was.
  Result<uint32_t> createPipeline(std::string_view wgsl, std::string_view entry, bool keep_module = true,
                                  bool report = true);
  // Builds a pipeline only to see whether it builds, and keeps nothing of it:
  // neither the pipeline nor a shader module that was not cached already.
  // A text and entry point that passed once pass again without a build.
  Status checkPipeline(std::string_view wgsl, std::string_view entry);
  size_t pipelineCount() const { return pipes_.size(); }
  size_t moduleCount() const;
  // Pipeline builds attempted since the device was opened.
  uint64_t buildCount() const { return builds_; }
  std::string_view failMessage() const { return std::string_view(since_buf_, since_len_); }
  // The first device error since the last take, emptied by taking it.
  std::string takeError();
  // The message of the device error that failed the last wait, if no wait
  // has begun since; emptied by taking it.
  std::string takeFault();

  // Submission and waiting. A submit that passes kMaxInFlight submissions
  // since the GPU was last known idle waits for the GPU first.
  void submit();
  Status wait();
  // Whether submitted work is still running (never on a lost device); does
  // not wait.
  bool busy();
  uint32_t inFlight() const { return in_flight_; }

  // Profiling.
  bool setProfile(bool on);
  bool profiling() const { return prof_on_; }
  // Moves up to `max` per-pipeline totals out, in the order their pipelines
  // first appeared; the totals are then empty.
  std::vector<api::ProfEntry> takeProfile(size_t max);

  bool lost() const { return lost_; }

  // Device error callbacks (public so the C callbacks can reach them).
  void setError(std::string_view message);
  // An uncaptured device error: kept as setError does and, unless it arose
  // while a pipeline was being built (the build fails instead), reported by
  // the next wait.
  void deviceError(WGPUErrorType type, std::string_view message);
  void markLost() { lost_ = true; }
  // Marks work as skipped (see skipped_); the front-end also marks a staging
  // block refused for its size (NoSpaceLeft).
  void skip(Error e) {
    if (!skipped_) skipped_ = e;
  }

 private:
  Device() = default;
  WGPUBuffer handle(uint32_t id) const;
  uint32_t storeBuffer(WGPUBuffer b, uint64_t size);
  void releaseAll();
  WGPUBuffer createRaw(uint64_t size, uint64_t usage);
  // The shader module of a text: the cached one, or a new one that is cached
  // when `keep`, else owned (and released) by the caller.
  struct Module {
    WGPUShaderModule handle = nullptr;
    bool owned = false;
  };
  Result<Module> module(std::string_view wgsl, bool keep);
  // Builds a compute pipeline with its bind group layout; a failure is
  // logged as "pipeline <entry>: <device message>".
  Result<Pipe> build(std::string_view wgsl, std::string_view entry, bool keep, bool report = true);
  void releasePipe(const Pipe& pipe);
  // Requests the mapping of every read-back recorded since the last submit.
  void mapPending();
  void resolveProfile();
  void foldProfile();

  std::unordered_map<uint64_t, std::vector<std::pair<std::string, WGPUShaderModule>>> modules_;
  // 128-bit digests of the (text, entry point) pairs that passed a check.
  struct Digest {
    uint64_t lo = 0, hi = 0;
    bool operator==(const Digest&) const = default;
  };
  struct DigestHash {
    size_t operator()(const Digest& d) const { return static_cast<size_t>(d.lo); }
  };
  std::unordered_set<Digest, DigestHash> checked_;
  uint64_t builds_ = 0;
  dynlib::PosixLib lib_;
  Procs p_;
  WGPUInstance instance_ = nullptr;
  WGPUAdapter adapter_ = nullptr;
  WGPUDevice device_ = nullptr;
  WGPUQueue queue_ = nullptr;
  api::Limits lim_;
  std::vector<std::unique_ptr<Pending>> pending_;
  size_t info_len_ = 0;
  struct Slot {
    WGPUBuffer handle = nullptr;  // may be null when WebGPU returned none
    uint64_t size = 0;
    bool used = false;
  };
  std::vector<Slot> buffers_;
  std::vector<uint32_t> free_ids_;
  WGPUQuerySet qset_ = nullptr;
  std::vector<Pipe> pipes_;
  WGPUCommandEncoder encoder_ = nullptr;
  WGPUComputePassEncoder pass_ = nullptr;
  std::vector<api::ProfEntry> prof_totals_;  // insertion-ordered
  size_t err_len_ = 0;
  uint64_t err_count_ = 0;
  std::vector<std::unique_ptr<ProfBatch>> prof_batches_;
  std::vector<uint32_t> prof_pipes_;
  size_t since_len_ = 0;
  WGPUBuffer qbuf_ = nullptr;
  char info_buf_[256] = {};
  uint32_t in_flight_ = 0;  // submissions since the GPU was last known idle
  bool prof_on_ = false;
  bool has_ts_ = false;
  bool lost_ = false;
  // The first work item skipped since the last wait because it named a
  // WebGPU object that does not exist: OutOfMemory for a buffer (id 0, an
  // unknown id or a failed creation), PipelineFailed for a pipeline,
  // WriteFailed for a write whose offset or size is not a multiple of 4.
  // The next wait reports it.
  std::optional<Error> skipped_;
  // The first device error raised by recorded work since the last wait
  // (validation, out of memory, internal): the device refused that work, so
  // the next wait fails with OutOfMemory for an out-of-memory error and
  // PipelineFailed for any other, and keeps the message for takeFault.
  std::optional<Error> fault_;
  size_t fault_len_ = 0;
  bool building_ = false;  // a pipeline build is under way
  char fault_buf_[1024] = {};
  char since_buf_[2048] = {};
  char err_buf_[1024] = {};

  friend struct DeviceTest;
};

}  // namespace gpu::native
