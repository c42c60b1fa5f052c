// The GPU front-end of one engine. Every module records its GPU work through
// it: storage buffers by id, pipelines by name, uniform blocks and small
// storage slices staged in two host rings that reach the GPU with one queue
// write each per submission, dispatches with a size guard, read-backs,
// submits and waits.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gpu/api.h"
#include "gpu/native.h"
#include "result.h"

namespace gpu::gpu {

// A storage buffer: at least 16 bytes and a multiple of 16; id 0 = none.
struct Buf {
  uint64_t size = 0;
  uint32_t id = 0;

  // The whole buffer bound at `slot`.
  api::Bind at(uint32_t slot) const { return api::Bind{slot, id, 0, 0}; }
};

// Operation counters, handed out by tvk_gpu_counts (also its C layout).
struct Counts {
  uint32_t dispatches = 0;
  uint32_t submits = 0;
  uint32_t reads = 0;
  uint32_t waits = 0;
};
static_assert(sizeof(Counts) == 16);

// The active dispatch gate: while it is active, dispatches are recorded as
// indirect dispatches whose workgroup counts a gate kernel copies from the
// slot's base entry, or zeroes once the done flag or the slot's own flag word
// is raised on the GPU (flag words are f32, raised above 0.5).
struct Gate {
  static constexpr uint32_t kNoWord = 0xFFFFFFFF;
  Buf flag;                 // the caller's flag buffer
  uint32_t flag_word = 0;   // index of the done flag
  uint32_t also = kNoWord;  // own flag word of the slots recorded now
  uint32_t n = 0;           // slots recorded since the gate began
  uint32_t flushed = 0;     // slots uploaded to gate_base
};

// The first dispatch refused for its size since tvk_error last took it.
struct Oversize {
  uint32_t pipe = 0;
  uint32_t n[3] = {0, 0, 0};
};

// The slots of the scratch that stages which never run at the same time
// share (Gpu::shared), named after their largest use, a score map's; a
// POS-GIFT detection takes them for its descriptors and planes.
enum class Shared : uint8_t {
  spectra_a = 0,  // a score map's moving-side spectra
  spectra_b,      // its fixed-side spectra
  products,       // its batch of products
  moments,        // its moment planes
  samples,        // its resampled stack
  count
};

class Gpu {
 public:
  static constexpr uint32_t kBadPipe = 0xFFFFFFFF;  // a pipeline that failed to build
  static constexpr uint32_t kMaxGroups = 65535;     // workgroups per dimension
  static constexpr size_t kUniformRing = 262144;
  static constexpr size_t kStorageRing = 1048576;
  static constexpr uint32_t kGateSlots = 4096;

  // OutOfMemory when a staging ring cannot be allocated.
  Status init(native::Device& dev);
  // Tear-down; the caller submits first.
  void deinit();

  native::Device& dev() { return *dev_; }
  const api::Limits& limits() const { return lim_; }

  // Buffers.
  Buf storage(uint64_t bytes);
  void ensure(Buf& b, uint64_t bytes);
  void release(Buf& b);
  // Slot `slot` of the shared scratch with at least `bytes` bytes: one
  // buffer per slot, grown to the largest size asked for and kept until
  // tear-down. What one stage leaves in a slot is gone once another takes
  // it, and growing makes a new buffer, so a stage takes its slots each
  // time it starts rather than keep an earlier Buf. Id 0 when the buffer
  // cannot be made.
  Buf shared(Shared slot, uint64_t bytes);

  // Writing and staging. Writes take effect in recording order.
  void write(uint32_t id, const void* bytes, size_t n);
  template <class T>
  void writeSlice(uint32_t id, const T* items, size_t count) {
    write(id, items, count * sizeof(T));
  }
  // A block larger than its ring is refused: nothing is copied, and the next
  // wait fails with NoSpaceLeft.
  api::Bind uniform(uint32_t slot, const void* bytes, size_t n);
  api::Bind stage(uint32_t slot, const void* bytes, size_t n);
  void clear(const Buf& b);
  void clearRange(const Buf& b, uint64_t offset, uint64_t size);
  // Copies n bytes (rounded up to whole words, cut to what both buffers
  // hold past their offsets) from src at src_offset to dst at dst_offset.
  void copy(const Buf& src, uint64_t src_offset, const Buf& dst, uint64_t dst_offset, uint64_t n);
  void copy(const Buf& src, const Buf& dst, uint64_t dst_offset, uint64_t n) { copy(src, 0, dst, dst_offset, n); }

  // Pipelines, cached by name for the engine's lifetime.
  Result<uint32_t> pipeline(std::string_view name, std::string_view wgsl, std::string_view entry);
  // A pipeline that later work will likely ask for under `name`. Each wait
  // builds such pipelines, in the order given, for as long as the work it
  // waits for is still running, so that their builds on the host overlap
  // the device's work instead of delaying a later stage's first
  // submission. (A driver that compiles on its queue's thread may hold a
  // build until that work ends: then a wait has room for one build.)
  // What is built is cached as pipeline() would cache it; a build that
  // fails here is dropped without a log line or an error, and the
  // pipeline's own request builds and reports it.
  void prepare(std::string name, std::shared_ptr<const std::string> wgsl, std::string entry);
  // Whether the pipeline `name` is built.
  bool built(const std::string& name) const { return pipes_.contains(name); }
  std::string_view pipeName(uint32_t id) const;

  // Dispatching.
  void dispatch(uint32_t pipe, uint32_t x, uint32_t y, uint32_t z, const api::Bind* binds, size_t n);
  void dispatch(uint32_t pipe, uint32_t x, uint32_t y, uint32_t z, std::initializer_list<api::Bind> binds) {
    dispatch(pipe, x, y, z, binds.begin(), binds.size());
  }
  // A workgroup count spread over x and y so that no dimension exceeds the
  // limit; kernels rebuild their index as x + y * 65535 * workgroup size.
  static std::pair<uint32_t, uint32_t> flat(uint32_t groups);

  // The dispatch gate. beginGate grows the slot buffers and activates a gate
  // on the flag buffer's done word; a caller refreshes once before its first
  // gated dispatch and again after every kernel that may raise a flag, and
  // ends the gate before it waits. A refresh decides the slots recorded up
  // to the next refresh; a submit made while the gate is active is followed
  // by a refresh before the next gated dispatch, so that dispatches recorded
  // after it never read counts computed before their base entries were
  // uploaded. From the 4,097th dispatch of one gate on, dispatches are
  // direct.
  void beginGate(const Buf& flag, uint32_t flag_word);
  void endGate();
  void gateOn(uint32_t word);
  uint32_t gateWord() const { return gate_ ? gate_->also : Gate::kNoWord; }
  void gateFlush();
  void gateRefresh();
  bool gateActive() const { return gate_.has_value(); }
  uint32_t gateSlots() const { return gate_ ? gate_->n : 0; }
  void dispatchUngated(uint32_t pipe, uint32_t x, uint32_t y, uint32_t z, const api::Bind* binds, size_t n);
  void dispatchUngated(uint32_t pipe, uint32_t x, uint32_t y, uint32_t z, std::initializer_list<api::Bind> binds) {
    dispatchUngated(pipe, x, y, z, binds.begin(), binds.size());
  }

  // Reading, submitting, waiting.
  void read(uint32_t id, uint64_t offset, void* dst, size_t size);
  void submit();
  // Submits, waits for every recorded read-back and reports the outcome of
  // all GPU work since the previous wait: DeviceLost, ReadFailed, an error
  // of work skipped for a missing object or a refused staging block,
  // DispatchTooLarge, PipelineFailed.
  Status wait();

  // Diagnostics.
  Counts countsTake();
  std::optional<Oversize> takeOversize();
  bool setProfile(bool on) { return dev_->setProfile(on); }
  std::string profileReport();

 private:
  // Copies n bytes into a staging ring at its next offset, taking `room`
  // bytes of it (submitting first when they do not fit), and returns that
  // offset.
  size_t stageInto(uint8_t* ring, size_t& off, size_t align, size_t limit, const void* bytes, size_t n, size_t room);
  api::Bind refuseStage(uint32_t slot);
  void writeAligned(uint32_t id, const uint8_t* bytes, size_t n);
  void patchTail(uint32_t id, uint64_t word, const uint8_t* bytes, size_t n);
  // Takes the next gate slot for a dispatch of (x, y, z) and returns its
  // index, or none when the dispatch must be direct.
  std::optional<uint32_t> gateSlot(uint32_t x, uint32_t y, uint32_t z);

  native::Device* dev_ = nullptr;
  api::Limits lim_;
  uint8_t* ustage_ = nullptr;
  size_t uoff_ = 0;
  size_t ualign_ = 16;
  uint8_t* sstage_ = nullptr;
  size_t soff_ = 0;
  size_t salign_ = 16;
  // Builds prepared pipelines while the submitted work runs.
  void buildPrepared();

  struct Prepared {
    std::string name;
    std::shared_ptr<const std::string> wgsl;
    std::string entry;
  };

  std::vector<uint32_t> retired_;
  std::unordered_map<std::string, uint32_t> pipes_;
  std::deque<Prepared> prepared_;
  Buf shared_[static_cast<size_t>(Shared::count)];

 public:
  Buf fft_scratch;  // scratch of the four-step FFT passes; released at tear-down
  Buf gate_base;    // gate slots {x, y, z, own flag word}, 16 bytes each
  Buf gate_live;    // the counts the gated dispatches read, 12 bytes each

 private:
  uint32_t ubuf_ = 0;
  uint32_t sbuf_ = 0;
  std::optional<Oversize> oversize_;
  std::optional<Gate> gate_;
  std::vector<uint32_t> gate_counts_;  // slot records since the gate began
  bool gate_stale_ = false;            // submitted since the last refresh of the active gate
  bool gated_open_ = false;            // gated dispatches recorded since the last submit
  Counts counts_;
  bool bad_pipe_ = false;
  bool open_ = false;
};

}  // namespace gpu::gpu
