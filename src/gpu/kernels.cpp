#include "gpu/kernels.h"

#include <memory>
#include <new>
#include <utility>

#include "logging.h"

namespace gpu::gpu {

void Kernels::init(Gpu& g, std::string label, std::string prefix, std::string text) {
  g_ = &g;
  label_ = std::move(label);
  prefix_ = std::move(prefix);
  text_ = std::move(text);
}

void Kernels::deinit() {
  text_ = {};
  binds_ = {};
}

std::string Kernels::key(std::string_view entry) const {
  std::string k;
  k.reserve(prefix_.size() + entry.size());
  k.append(prefix_).append(entry);
  return k;
}

uint32_t Kernels::pipe(std::string_view entry) {
  Error err = Error::OutOfMemory;
  try {
    auto id = g_->pipeline(key(entry), text_, entry);
    if (id) return *id;
    err = id.error();
  } catch (const std::bad_alloc&) {
  }
  if (label_.empty()) return Gpu::kBadPipe;
  try {
    std::string line = label_;
    line += ' ';
    line += entry;
    line += ": ";
    line += errorName(err);
    logging::error(line);
  } catch (const std::bad_alloc&) {
  }
  return Gpu::kBadPipe;
}

void Kernels::prepare(std::initializer_list<std::string_view> entries) {
  if (g_ == nullptr || text_.empty()) return;  // no module yet: nothing to build from
  try {
    std::shared_ptr<const std::string> text;  // one copy of the text, made only when needed
    for (std::string_view e : entries) {
      std::string name = key(e);
      if (g_->built(name)) continue;
      if (text == nullptr) text = std::make_shared<const std::string>(text_);
      g_->prepare(std::move(name), text, std::string(e));
    }
  } catch (const std::bad_alloc&) {
    // Not prepared: each pipeline is built when it is asked for.
  }
}

void Kernels::launch(std::string_view entry, Dims d, const api::Bind* block, std::span<const api::Bind> binds,
                     bool gated) {
  uint32_t id = pipe(entry);
  try {
    binds_.clear();
    if (block != nullptr) binds_.push_back(*block);
    binds_.insert(binds_.end(), binds.begin(), binds.end());
  } catch (const std::bad_alloc&) {
    // Without its bindings the kernel cannot run: it is skipped like a
    // kernel whose pipeline failed, and the next wait reports it.
    binds_.clear();
    id = Gpu::kBadPipe;
  }
  if (gated)
    g_->dispatch(id, d.x, d.y, d.z, binds_.data(), binds_.size());
  else
    g_->dispatchUngated(id, d.x, d.y, d.z, binds_.data(), binds_.size());
}

}  // namespace gpu::gpu
