// The C records of the score maps (tvk_shift_result, tvk_rs_result), filled
// by the engine's map operations and by the overlay's NCC shift map.
#pragma once

#include <cstdint>

namespace engine {

// The C record of a shift map (tvk_shift_result): 88 bytes.
struct ShiftResult {
  uint32_t n = 0;         // grid width
  uint32_t cw = 0;        // cells across the canvas
  uint32_t ch = 0;        // cells down the canvas
  uint32_t canvas_w = 0;  // canvas size in pixels
  uint32_t canvas_h = 0;
  int32_t ox = 0;  // canvas origin in fixed-image pixels
  int32_t oy = 0;
  uint32_t peak_index = 0;  // flat index of the peak cell, 0 when there is none
  double dx = 0;            // peak lag in canvas pixels
  double dy = 0;
  double peak = 0;          // score at the peak
  double zero = 0;          // score at the zero lag
  double corr_area_px = 0;  // the pair's feature correlation area, pixels^2
  uint32_t exact = 0;
  uint32_t calibrated = 0;
  uint32_t n_y = 0;  // grid height
  uint32_t pad = 0;
};
static_assert(sizeof(ShiftResult) == 88);

// The C record of a roto-scale map (tvk_rs_result): 96 bytes.
struct RsResult {
  uint32_t n = 0;      // grid side
  uint32_t n_th = 0;   // angle columns
  uint32_t n_lam = 0;  // log-radius rows
  uint32_t peak_index = 0;
  double dlam = 0;  // log-radius step per row
  double r0 = 0;    // radii used, canvas pixels
  double r1 = 0;
  double cx = 0;  // centre, 1-based fixed-image pixels
  double cy = 0;
  double peak = 0;
  double zero = 0;  // score of the given pose (index 0)
  double dth = 0;   // rotation of the peak, radians
  double dsg = 0;   // log-scale of the peak
  uint32_t symmetric = 0;
  uint32_t calibrated = 0;
};
static_assert(sizeof(RsResult) == 96);

}  // namespace engine
