#include "gpu/gpu.h"
#include "gpu/wgsl.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace gpu::gpu {
namespace {

uint64_t roundUp(uint64_t n, uint64_t step) { return (n + step - 1) / step * step; }

uint8_t* mapPages(size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Merges the low bytes of one 32-bit word of a buffer with new bytes, so
// that a write whose length is not a multiple of 4 changes exactly its own
// bytes.
constexpr std::string_view kPatchWgsl = R"(
struct P { word: u32, mask: u32, value: u32, pad: u32 }
@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@group(0) @binding(1) var<uniform> p: P;
@compute @workgroup_size(1)
fn main() {
  buf[p.word] = (buf[p.word] & ~p.mask) | (p.value & p.mask);
}
)";

// The gate kernel: one invocation per slot copies the slot's base counts
// into the live counts that its indirect dispatch reads, or zeroes them when
// the done flag or the slot's own flag word is raised.
constexpr std::string_view kGateWgsl = R"(
struct G { slots: u32, word: u32, pad0: u32, pad1: u32 }
@group(0) @binding(0) var<storage, read> base: array<u32>;
@group(0) @binding(1) var<storage, read> flag: array<f32>;
@group(0) @binding(2) var<storage, read_write> live: array<u32>;
@group(0) @binding(3) var<uniform> g: G;
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let s = id.x;
  if (s >= g.slots) {
    return;
  }
  let own = base[4u * s + 3u];
  let off = flag[g.word] > 0.5 || (own != 0xFFFFFFFFu && flag[own] > 0.5);
  for (var k = 0u; k < 3u; k = k + 1u) {
    live[3u * s + k] = select(base[4u * s + k], 0u, off);
  }
}
)";

}  // namespace

Status Gpu::init(native::Device& dev) {
  dev_ = &dev;
  lim_ = dev.limits();
  ustage_ = mapPages(kUniformRing);
  if (ustage_ == nullptr) return Error::OutOfMemory;
  sstage_ = mapPages(kStorageRing);
  if (sstage_ == nullptr) {
    munmap(ustage_, kUniformRing);
    ustage_ = nullptr;
    return Error::OutOfMemory;
  }
  ubuf_ = dev.createBuffer(kUniformRing, api::Usage::uniform);
  sbuf_ = dev.createBuffer(kStorageRing, api::Usage::storage);
  ualign_ = std::max<size_t>(16, lim_.uniform_align);
  salign_ = std::max<size_t>(16, lim_.storage_align);
  return {};
}

void Gpu::deinit() {
  for (Buf& b : shared_) release(b);
  release(fft_scratch);
  release(gate_base);
  release(gate_live);
  gate_.reset();
  gate_counts_ = {};
  for (uint32_t id : retired_) dev_->destroyBuffer(id);
  retired_.clear();
  dev_->destroyBuffer(ubuf_);
  ubuf_ = 0;
  if (ustage_ != nullptr) munmap(ustage_, kUniformRing);
  ustage_ = nullptr;
  dev_->destroyBuffer(sbuf_);
  sbuf_ = 0;
  if (sstage_ != nullptr) munmap(sstage_, kStorageRing);
  sstage_ = nullptr;
  pipes_.clear();
  prepared_.clear();
}

// ---- Buffers -----------------------------------------------------------------

Buf Gpu::storage(uint64_t bytes) {
  const uint64_t size = std::max<uint64_t>(16, roundUp(bytes, 16));
  return Buf{size, dev_->createBuffer(size, api::Usage::storage)};
}

void Gpu::ensure(Buf& b, uint64_t bytes) {
  if (b.id != 0 && b.size >= bytes) return;
  release(b);
  b = storage(bytes);
}

Buf Gpu::shared(Shared slot, uint64_t bytes) {
  Buf& b = shared_[static_cast<size_t>(slot)];
  ensure(b, bytes);
  return b;
}

void Gpu::release(Buf& b) {
  if (b.id != 0) {
    try {
      retired_.push_back(b.id);
    } catch (const std::bad_alloc&) {
      // No room to defer: submit what is recorded first, so that no
      // recorded work can still use the buffer, then destroy it.
      submit();
      dev_->destroyBuffer(b.id);
    }
  }
  b = Buf{};
}

// ---- Writing and staging ------------------------------------------------------

void Gpu::writeAligned(uint32_t id, const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  if (!open_) {
    dev_->writeBuffer(id, 0, bytes, n);  // nothing recorded can be overtaken
    return;
  }
  if (roundUp(n, 16) > kStorageRing / 4) {
    submit();
    dev_->writeBuffer(id, 0, bytes, n);
    return;
  }
  const size_t off = stageInto(sstage_, soff_, salign_, kStorageRing, bytes, n, roundUp(n, 16));
  dev_->copyBuffer(sbuf_, off, id, 0, n);
  open_ = true;
}

void Gpu::patchTail(uint32_t id, uint64_t word, const uint8_t* bytes, size_t n) {
  auto pipe = pipeline("gpu/patch", kPatchWgsl, "main");
  uint32_t p[4] = {static_cast<uint32_t>(word), (1u << (8 * n)) - 1, 0, 0};
  std::memcpy(&p[2], bytes, n);
  if (!pipe) {
    bad_pipe_ = true;  // the write cannot complete: its wait fails
    return;
  }
  api::Bind binds[2] = {api::Bind{0, id, 0, 0}, uniform(1, p, sizeof(p))};
  dev_->dispatch(*pipe, 1, 1, 1, binds, 2);
  open_ = true;
}

void Gpu::write(uint32_t id, const void* bytes, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  const size_t whole = n & ~size_t{3};
  if (whole == n) return writeAligned(id, b, n);
  // WebGPU writes and copies whole 32-bit words only: write the whole words,
  // then merge the last 1 to 3 bytes into their word on the GPU, in order.
  if (open_) submit();
  if (whole > 0) dev_->writeBuffer(id, 0, b, whole);
  patchTail(id, whole / 4, b + whole, n - whole);
}

size_t Gpu::stageInto(uint8_t* ring, size_t& off, size_t align, size_t limit, const void* bytes, size_t n,
                      size_t room) {
  if (off + room > limit) submit();  // the ring restarts at offset 0
  const size_t at = off;
  std::memcpy(ring + at, bytes, n);
  off = roundUp(at + room, align);
  return at;
}

api::Bind Gpu::uniform(uint32_t slot, const void* bytes, size_t n) {
  if (n > kUniformRing) return refuseStage(slot);
  return api::Bind{slot, ubuf_, stageInto(ustage_, uoff_, ualign_, kUniformRing, bytes, n, n), n};
}

api::Bind Gpu::stage(uint32_t slot, const void* bytes, size_t n) {
  if (n > kStorageRing) return refuseStage(slot);
  return api::Bind{slot, sbuf_, stageInto(sstage_, soff_, salign_, kStorageRing, bytes, n, n), n};
}

api::Bind Gpu::refuseStage(uint32_t slot) {
  // Nothing is copied; the binding names no buffer, so its dispatch is
  // skipped, and the next wait reports the refusal.
  dev_->skip(Error::NoSpaceLeft);
  return api::Bind{slot, 0, 0, 0};
}

void Gpu::clear(const Buf& b) { clearRange(b, 0, b.size); }

void Gpu::clearRange(const Buf& b, uint64_t offset, uint64_t size) {
  dev_->clearBuffer(b.id, offset, size);
  open_ = true;
}

void Gpu::copy(const Buf& src, uint64_t src_offset, const Buf& dst, uint64_t dst_offset, uint64_t n) {
  uint64_t m = roundUp(n, 4);
  if (src.size != 0 && dst.size != 0)
    m = std::min({m, src.size - std::min(src_offset, src.size), dst.size - std::min(dst_offset, dst.size)});
  dev_->copyBuffer(src.id, src_offset, dst.id, dst_offset, m);
  open_ = true;
}

// ---- Pipelines ----------------------------------------------------------------

namespace {

// Builds the pipeline of `entry` from what that entry point reaches: the
// front-end's translation of a pipeline costs in proportion to its module's
// text. Such a text serves this pipeline alone, so its module is not kept:
// a translated module holds several hundred KB of host memory.
Result<uint32_t> buildPipeline(native::Device& dev, std::string_view wgsl, std::string_view entry, bool report) {
  const std::string own = wgsl::reachable(wgsl, entry);
  return own.empty() ? dev.createPipeline(wgsl, entry, true, report) : dev.createPipeline(own, entry, false, report);
}

}  // namespace

Result<uint32_t> Gpu::pipeline(std::string_view name, std::string_view wgsl, std::string_view entry) {
  try {
    if (auto it = pipes_.find(std::string(name)); it != pipes_.end()) return it->second;
    auto id = buildPipeline(*dev_, wgsl, entry, true);
    if (!id) return id.error();
    pipes_.emplace(std::string(name), *id);
    return *id;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void Gpu::prepare(std::string name, std::shared_ptr<const std::string> wgsl, std::string entry) {
  if (wgsl == nullptr || pipes_.contains(name)) return;
  for (const Prepared& p : prepared_)
    if (p.name == name) return;
  try {
    prepared_.push_back(Prepared{std::move(name), std::move(wgsl), std::move(entry)});
  } catch (const std::bad_alloc&) {
    // Not prepared: the pipeline is built when it is asked for.
  }
}

void Gpu::buildPrepared() {
  while (!prepared_.empty() && dev_->busy()) {
    Prepared p = std::move(prepared_.front());
    prepared_.pop_front();
    try {
      if (pipes_.contains(p.name)) continue;
      auto id = buildPipeline(*dev_, *p.wgsl, p.entry, false);
      if (id) pipes_.emplace(std::move(p.name), *id);
    } catch (const std::bad_alloc&) {
      prepared_.clear();
    }
  }
}

std::string_view Gpu::pipeName(uint32_t id) const {
  for (const auto& [name, pid] : pipes_)
    if (pid == id) return name;
  return "?";
}

// ---- Dispatching --------------------------------------------------------------

std::pair<uint32_t, uint32_t> Gpu::flat(uint32_t groups) {
  if (groups <= kMaxGroups) return {std::max<uint32_t>(groups, 1), 1};
  return {kMaxGroups, (groups + kMaxGroups - 1) / kMaxGroups};
}

void Gpu::dispatch(uint32_t pipe, uint32_t x, uint32_t y, uint32_t z, const api::Bind* binds, size_t n) {
  counts_.dispatches += 1;
  if (pipe == kBadPipe) {
    bad_pipe_ = true;
    return;
  }
  if (x > kMaxGroups || y > kMaxGroups || z > kMaxGroups) {
    if (!oversize_) oversize_ = Oversize{pipe, {x, y, z}};
    return;
  }
  if (auto slot = gateSlot(x, y, z)) {
    dev_->dispatchIndirect(pipe, gate_live.id, uint64_t{12} * *slot, binds, n);
    gated_open_ = true;
  } else {
    dev_->dispatch(pipe, x, y, z, binds, n);
  }
  open_ = true;
}

// ---- The dispatch gate -----------------------------------------------------------

void Gpu::beginGate(const Buf& flag, uint32_t flag_word) {
  // Gate slots are numbered from 0 again, and a submit uploads every base
  // entry before any of its commands runs: an earlier gate's dispatches in
  // the same submission would read this gate's counts, so they go first.
  if (gated_open_) submit();
  ensure(gate_base, uint64_t{16} * kGateSlots);
  ensure(gate_live, uint64_t{12} * kGateSlots);
  gate_counts_.clear();
  try {
    gate_counts_.reserve(size_t{4} * kGateSlots);
  } catch (const std::bad_alloc&) {
    // Slots that cannot be stored are dispatched directly (gateSlot).
  }
  gate_ = Gate{flag, flag_word, Gate::kNoWord, 0, 0};
  gate_stale_ = false;
}

void Gpu::endGate() {
  gateFlush();
  gate_.reset();
  gate_stale_ = false;
}

void Gpu::gateOn(uint32_t word) {
  if (gate_) gate_->also = word;
}

void Gpu::gateFlush() {
  if (!gate_ || gate_->n <= gate_->flushed) return;
  const uint32_t from = gate_->flushed;
  dev_->writeBuffer(gate_base.id, uint64_t{16} * from, gate_counts_.data() + size_t{4} * from,
                    size_t{16} * (gate_->n - from));
  gate_->flushed = gate_->n;
}

void Gpu::gateRefresh() {
  if (!gate_) return;
  auto pipe = pipeline("gpu/gate", kGateWgsl, "main");
  // Staged while the gate is still active: should staging submit, that
  // submit uploads the slots recorded so far.
  const uint32_t head[4] = {kGateSlots, gate_->flag_word, 0, 0};
  const api::Bind uni = uniform(3, head, sizeof(head));
  if (!pipe) {
    // Without the gate kernel no slot can be decided: every gated dispatch
    // of this gate runs no workgroup, and the next wait fails.
    clearRange(gate_live, 0, gate_live.size);
    bad_pipe_ = true;
    gate_stale_ = false;
    return;
  }
  std::optional<Gate> saved = std::move(gate_);
  gate_.reset();
  dispatch(*pipe, kGateSlots / 256, 1, 1, {gate_base.at(0), saved->flag.at(1), gate_live.at(2), uni});
  gate_ = std::move(saved);
  gate_stale_ = false;
}

std::optional<uint32_t> Gpu::gateSlot(uint32_t x, uint32_t y, uint32_t z) {
  if (!gate_ || gate_->n >= kGateSlots) return std::nullopt;
  if (gate_counts_.size() + 4 > gate_counts_.capacity()) return std::nullopt;  // no room: direct
  if (gate_stale_) gateRefresh();
  const uint32_t rec[4] = {std::max<uint32_t>(x, 1), std::max<uint32_t>(y, 1), std::max<uint32_t>(z, 1), gate_->also};
  gate_counts_.insert(gate_counts_.end(), rec, rec + 4);
  return gate_->n++;
}

void Gpu::dispatchUngated(uint32_t pipe, uint32_t x, uint32_t y, uint32_t z, const api::Bind* binds, size_t n) {
  std::optional<Gate> saved = std::move(gate_);
  gate_.reset();
  dispatch(pipe, x, y, z, binds, n);
  gate_ = std::move(saved);
}

// ---- Reading, submitting, waiting ----------------------------------------------

void Gpu::read(uint32_t id, uint64_t offset, void* dst, size_t size) {
  counts_.reads += 1;
  dev_->readBuffer(id, offset, dst, size);
  open_ = true;
}

void Gpu::submit() {
  counts_.submits += 1;
  gateFlush();
  if (uoff_ > 0) dev_->writeBuffer(ubuf_, 0, ustage_, uoff_);
  uoff_ = 0;
  if (soff_ > 0) dev_->writeBuffer(sbuf_, 0, sstage_, soff_);
  soff_ = 0;
  dev_->submit();
  open_ = false;
  gated_open_ = false;
  if (gate_) gate_stale_ = true;
  for (uint32_t id : retired_) dev_->destroyBuffer(id);
  retired_.clear();
}

Status Gpu::wait() {
  counts_.waits += 1;
  submit();
  buildPrepared();
  Status st = dev_->wait();
  if (!st) return st;
  if (oversize_) return Error::DispatchTooLarge;
  if (bad_pipe_) {
    bad_pipe_ = false;
    return Error::PipelineFailed;
  }
  return {};
}

// ---- Diagnostics ------------------------------------------------------------------

Counts Gpu::countsTake() {
  Counts c = counts_;
  counts_ = Counts{};
  return c;
}

std::optional<Oversize> Gpu::takeOversize() {
  std::optional<Oversize> o = oversize_;
  oversize_.reset();
  return o;
}

std::string Gpu::profileReport() {
  std::vector<api::ProfEntry> entries = dev_->takeProfile(512);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const api::ProfEntry& a, const api::ProfEntry& b) { return a.ns > b.ns; });
  double total = 0;
  uint64_t calls = 0;
  for (const auto& e : entries) {
    total += e.ns;
    calls += e.count;
  }
  std::string out;
  char line[160];
  std::snprintf(line, sizeof(line), "%9.3f ms %6llu dispatches  total\n", total * 1e-6,
                static_cast<unsigned long long>(calls));
  out += line;
  for (const auto& e : entries) {
    std::snprintf(line, sizeof(line), "%9.3f ms %6u  ", e.ns * 1e-6, e.count);
    out += line;
    out += pipeName(e.pipe);
    out += '\n';
  }
  return out;
}

}  // namespace gpu::gpu
