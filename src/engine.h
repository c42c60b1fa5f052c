// The engine: the object behind every handle of the C API. It owns the
// device wrapper, the GPU front-end, the settings, both image slots and
// every module's state, and is created and destroyed in one fixed order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "events.h"
#include "gls.h"
#include "gpu/gpu.h"
#include "gpu/native.h"
#include "overlay.h"
#include "pair.h"
#include "pose.h"
#include "posgift.h"
#include "result.h"
#include "search.h"
#include "settings.h"
#include "smi.h"

namespace engine {

// One image slot (side 0 moving, side 1 fixed).
struct Side {
  uint32_t w = 0;
  uint32_t h = 0;
  bool preprocess = true;  // the preparation filters apply to this side
  bool present = false;
};

struct Engine {
  static constexpr size_t kErrMax = 1024;

  size_t err_len = 0;
  std::unique_ptr<gpu::native::Device> dev;
  gpu::gpu::Gpu g;
  smi::Smi smi;
  pose::PoseGpu pose;
  pair::Pair pr;
  settings::Settings set;
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  gls::Gls gls;
  Side sides[2];
  smi::Features feats[2];
  std::unique_ptr<posgift::PosGift> pg;
  std::unique_ptr<posgift::Detection> pg_det;
  events::Sink events;
  std::unique_ptr<search::Sweep> sw;
  overlay::State ov;
  pair::Ffd ffd;
  uint32_t kp_n[2] = {0, 0};
  bool texels_stale = false;
  char err_buf[kErrMax] = {};
  std::atomic<bool> cancel{false};
  bool match_pos = false;
  bool matched = false;

  // Builds an engine on an open device wrapper, which it then owns. On
  // failure everything built so far is released, the device wrapper too.
  static Result<Engine*> create(std::unique_ptr<gpu::native::Device> dev);
  // Tears every module down in order and frees the engine and its device.
  static void destroy(Engine* e);

  // Replaces the error text with "<op>: <error name>" (empty when it does
  // not fit).
  void fail(std::string_view op, Error e);
  std::string_view errorText() const { return std::string_view(err_buf, err_len); }

  void setPose(const double h[9]);
  // BadControlPoints unless count is 2*g*g for the lattice's g.
  Status setFfdCps(const float* values, size_t count);
  // Derives the pair's score settings and the lattice size and switches
  // from the settings.
  void syncSettings();
  // Applies a JSON settings object (settings::Settings::apply). On success
  // derives the pair's settings and the lattice from the whole record and
  // marks the texels stale when this call changed `half`; on failure the
  // members before the bad one stay set and nothing is derived.
  Status configure(std::string_view text);
  // Forgets the last POS-GIFT detection.
  void dropPosGift();
  // Releases a side's image buffers.
  void releaseSide(uint32_t side);
};

}  // namespace engine
