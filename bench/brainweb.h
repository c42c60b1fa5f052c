// ITK's BrainWeb slices (Debian package insighttoolkit5-examples) as pairs
// with a known pose, for the registration and climb benchmarks: the T1 slice
// as the fixed image against proton-density slices that ITK's examples made
// by moving the proton-density slice by a stated transform (a true
// multimodal pair), and the same moving slices against the proton-density
// slice itself as monomodal controls.
//
// The truth (all slices 221 x 257 pixels, spacing 1, so that physical
// points are 0-based pixels; R turns by +10 degrees, x right and y down,
// [cos -sin; sin cos]; c is the centre (110.5, 128.5) that ImageRegistration6
// names as the one the slices were turned about). ITK's examples describe
// the moving slices as the proton-density slice shifted by (13, 17)
// (ImageRegistration1), turned by 10 degrees about the geometric centre
// (ImageRegistration5), turned and shifted by (13, 17) (ImageRegistration5,
// 6, 9) and turned, scaled by 1/1.2 and shifted (ImageRegistration7). As
// maps T of a fixed point x to the moving point T(x), moving(T(x)) =
// fixed(x), the slices hold:
//   Shifted13x17y  T(x) = x + (13, 17)
//   Rotated10      T(x) = R (x - c) + c
//   R10X13Y17      T(x) = R (x - c) + c + (13, 16)
//   R10X13Y17S12   T^-1(y) = 1.2 R (y - c) + c + (13, 17)
// Two readings differ from the prose: R10X13Y17 is shifted by 16 pixels
// down, not 17 (the examples' own results report 16.0007, 16.08 and 16.08,
// and ImageRegistration5 remarks that the vertical shift comes out a pixel
// off), and R10X13Y17S12's stated transform is the moving-to-fixed one.
// elastix (affine, Mattes MI, 8192 samples) on the monomodal controls lands
// 0.01, 0.07, 0.05 and 0.10 pixels from these poses (corner error), against
// 0.19 (centre (110, 128)), 1.1 (shift 17) and 6 pixels (S12 read as T) for
// the prose's readings; the control rows show it.
#pragma once

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/images.h"

namespace bench {

inline const char* const kItkData = "/usr/share/doc/insighttoolkit5-examples/examples/Data/";

// An 8-bit image file as gray values in [0, 1] (colour averaged); empty
// when it cannot be read.
inline testsupport::Image readGray(const std::string& path) {
  int w = 0, h = 0, ch = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &ch, 1);
  if (data == nullptr) return {};
  testsupport::Image img{uint32_t(w), uint32_t(h), std::vector<float>(size_t(w) * h)};
  for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = data[i] / 255.0f;
  stbi_image_free(data);
  return img;
}

struct BrainPair {
  std::string name;
  testsupport::Image moving, fixed;
  double H[9];  // the truth: moving (1-based) to fixed (1-based)
};

// The four T1/PD pairs, then the four PD/PD controls; none when the files
// are absent.
inline std::vector<BrainPair> brainPairs() {
  struct Slice {
    const char* file;
    const char* name;
    double deg, scale, tx, ty;
    bool fixed_to_moving;  // the map above is T, else T^-1
  };
  const Slice slices[] = {
      {"BrainProtonDensitySliceShifted13x17y.png", "shift 13,17", 0, 1, 13, 17, true},
      {"BrainProtonDensitySliceRotated10.png", "rot 10", 10, 1, 0, 0, true},
      {"BrainProtonDensitySliceR10X13Y17.png", "rot 10 shift 13,16", 10, 1, 13, 16, true},
      {"BrainProtonDensitySliceR10X13Y17S12.png", "rot 10 x1.2 shift 13,17", 10, 1.2, 13, 17, false},
  };
  const std::string dir = kItkData;
  std::vector<BrainPair> out;
  const testsupport::Image t1 = readGray(dir + "BrainT1SliceBorder20.png");
  const testsupport::Image pd = readGray(dir + "BrainProtonDensitySliceBorder20.png");
  if (t1.px.empty() || pd.px.empty()) return out;
  for (int control = 0; control < 2; ++control)
    for (const Slice& s : slices) {
      BrainPair p;
      p.name = std::string(control ? "MR PD/PD " : "MR T1/PD ") + s.name;
      p.fixed = control ? pd : t1;
      p.moving = readGray(dir + s.file);
      if (p.moving.px.empty()) continue;
      // The map x -> k R (x - c) + c + t between 0-based points, moved to
      // 1-based ones (x + 1 on both sides), and turned into the pose, moving
      // to fixed.
      const double a = s.deg * M_PI / 180, k = s.scale, cx = 110.5, cy = 128.5;
      const double A[4] = {k * std::cos(a), -k * std::sin(a), k * std::sin(a), k * std::cos(a)};
      const double ox = cx + s.tx - A[0] * cx - A[1] * cy, oy = cy + s.ty - A[2] * cx - A[3] * cy;
      const double M[9] = {A[0], A[1], ox + 1 - A[0] - A[1], A[2], A[3], oy + 1 - A[2] - A[3], 0, 0, 1};
      if (s.fixed_to_moving)
        testsupport::inv3(M, p.H);
      else
        std::copy(M, M + 9, p.H);
      out.push_back(std::move(p));
    }
  return out;
}

}  // namespace bench
