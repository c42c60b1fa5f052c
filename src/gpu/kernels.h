// One WGSL module on the engine's GPU front-end: the module text, the
// pipelines of its entry points (cached by the front-end under the module's
// key prefix followed by the entry point, never cut short) and the dispatch
// of its kernels with a typed uniform block at binding 0 and any number of
// further bindings. A pipeline that fails to build is logged once per
// request as "<label> <entry>: <error name>" and its dispatches are skipped,
// so the next wait fails with the build's error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gpu/gpu.h"

namespace gpu::gpu {

// The workgroup counts of one dispatch.
struct Dims {
  uint32_t x = 1;
  uint32_t y = 1;
  uint32_t z = 1;

  // `groups` workgroups spread over x and y so that no dimension exceeds
  // the limit (Gpu::flat), in z layers.
  static Dims flat(uint32_t groups, uint32_t z = 1) {
    const auto [x, y] = Gpu::flat(groups);
    return Dims{x, y, z};
  }
  // The workgroups of `per_group` invocations that cover `count`
  // invocations, spread as flat() does.
  static Dims cover(uint64_t count, uint32_t per_group = 256, uint32_t z = 1) {
    return flat(static_cast<uint32_t>((count + per_group - 1) / per_group), z);
  }
};

class Kernels {
 public:
  // The module on g: `label` names it in the log line of a failed build
  // (for example "smi.wgsl"; empty: such a build logs nothing), every
  // pipeline is cached as `prefix` followed by its entry point (for example
  // "smi/").
  void init(Gpu& g, std::string label, std::string prefix, std::string text);
  // A new text or key prefix, for a variant of the module (another
  // structure); pipelines built before stay cached under their own names.
  void setText(std::string text) { text_ = std::move(text); }
  void setPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  // Frees the text; the pipelines stay with the front-end.
  void deinit();

  Gpu& gpu() const { return *g_; }
  const std::string& text() const { return text_; }
  const std::string& prefix() const { return prefix_; }
  // The cache name of an entry point: the prefix followed by the entry.
  std::string key(std::string_view entry) const;
  // The pipeline of an entry point, built on first use; Gpu::kBadPipe after
  // a failed build, which is logged.
  uint32_t pipe(std::string_view entry);
  // Entry points whose pipelines later work will likely ask for: built
  // while the device runs earlier work (Gpu::prepare), with today's text.
  void prepare(std::initializer_list<std::string_view> entries);

  // Dispatches an entry point through the front-end's dispatch (gated while
  // a gate is active) with the block u staged at binding 0.
  template <class U>
  void run(std::string_view entry, Dims d, const U& u, std::span<const api::Bind> binds) {
    static_assert(std::is_trivially_copyable_v<U> && !std::is_pointer_v<U>);
    const api::Bind block = g_->uniform(0, &u, sizeof(U));
    launch(entry, d, &block, binds, true);
  }
  template <class U>
  void run(std::string_view entry, Dims d, const U& u, std::initializer_list<api::Bind> binds) {
    run(entry, d, u, std::span<const api::Bind>(binds.begin(), binds.size()));
  }
  // The same with the caller's bindings alone.
  void run(std::string_view entry, Dims d, std::span<const api::Bind> binds) {
    launch(entry, d, nullptr, binds, true);
  }
  void run(std::string_view entry, Dims d, std::initializer_list<api::Bind> binds) {
    run(entry, d, std::span<const api::Bind>(binds.begin(), binds.size()));
  }
  // Dispatches outside an active gate: for kernels that switch themselves
  // off through the flags the gate reads.
  template <class U>
  void runUngated(std::string_view entry, Dims d, const U& u, std::span<const api::Bind> binds) {
    static_assert(std::is_trivially_copyable_v<U> && !std::is_pointer_v<U>);
    const api::Bind block = g_->uniform(0, &u, sizeof(U));
    launch(entry, d, &block, binds, false);
  }
  void runUngated(std::string_view entry, Dims d, std::span<const api::Bind> binds) {
    launch(entry, d, nullptr, binds, false);
  }
  void runUngated(std::string_view entry, Dims d, std::initializer_list<api::Bind> binds) {
    runUngated(entry, d, std::span<const api::Bind>(binds.begin(), binds.size()));
  }

 private:
  void launch(std::string_view entry, Dims d, const api::Bind* block, std::span<const api::Bind> binds, bool gated);

  Gpu* g_ = nullptr;
  std::string label_;
  std::string prefix_;
  std::string text_;
  std::vector<api::Bind> binds_;  // the bindings of the dispatch being recorded
};

}  // namespace gpu::gpu
