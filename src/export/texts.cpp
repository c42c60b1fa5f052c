/*
 * Writes the export texts: an NRRD header whose sizes line and homography comment come from Opts,
 * the field's raw data streamed in blocks, and an Insight transform file holding an affine member,
 * a B-spline member or a composite of both. Each writer appends to one Text through TVK_TRY and
 * returns at the first failed append, so the text written up to that point stays. In the field
 * file nrrdHeader's text comes before the bytes of nrrdData.
 */
#include "export/texts.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <vector>

#include "export/number.h"

namespace exporter {
namespace {

// Ends inside the "sizes: 2 " line; nrrdHeader completes it with rw, a space, rh and a line feed.
constexpr std::string_view kNrrdHead =
    "NRRD0005\n"
    "# Complete NRRD file format description:\n"
    "# http://teem.sourceforge.net/nrrd/format.html\n"
    "type: float\n"
    "dimension: 3\n"
    "space dimension: 2\n"
    "sizes: 2 ";

// Ends mid-line, so the nine homography values written by params, and a line feed, complete that
// comment line.
constexpr std::string_view kNrrdAxes =
    "space directions: none (1,0) (0,1)\n"
    "kinds: vector domain domain\n"
    "endian: little\n"
    "encoding: raw\n"
    "space origin: (0,0)\n"
    "# TARVIK composed warp: T(x_fixed) = x_moving. 0-based pixels, spacing 1.\n"
    "# 1-based moving\xE2\x86\x92"
    "fixed homography (row-major 3\xC3\x97"
    "3): ";

// Ends after "FixedParameters:" with no value and no line feed; insightTransformFile appends the
// line feed.
constexpr std::string_view kPerspective =
    "# no AffineTransform_double_2_2: H has perspective. Use the NRRD displacement field.\n"
    "#Transform 0\n"
    "Transform: IdentityTransform_double_2_2\n"
    "Parameters:\n"
    "FixedParameters:";

}  // namespace

Status nrrdHeader(Text& w, const Opts& o) {
  TVK_TRY(w.put(kNrrdHead));
  TVK_TRY(w.dec(o.rw));
  TVK_TRY(w.put(' '));
  TVK_TRY(w.dec(o.rh));
  TVK_TRY(w.put('\n'));
  TVK_TRY(w.put(kNrrdAxes));
  TVK_TRY(params(w, o.H));
  TVK_TRY(w.put('\n'));
  // A lattice is present when o.cps is set; its size is written as g, the multiplication sign,
  // then g again.
  if (o.cps) {
    TVK_TRY(w.put("# B-spline cubic FFD  "));
    TVK_TRY(w.dec(o.g));
    TVK_TRY(w.put("\xC3\x97"));
    TVK_TRY(w.dec(o.g));
    TVK_TRY(w.put(o.source ? "  frame=source\n" : "  frame=target\n"));
  } else {
    TVK_TRY(w.put("# B-spline off\n"));
  }
  // The empty line that ends the header, so the raw data start right after it.
  return w.put('\n');
}

void nrrdData(const Opts& o, uint8_t* out) {
  // In blocks of pixels, so that the field is never held a second time.
  constexpr uint64_t kBlock = 1024;
  float block[2 * kBlock];
  // fieldValues counts both components of every pixel. With rw = 3000 and rh = 2000 there are
  // 6,000,000 pixels, taken in 5860 blocks, the last holding 6,000,000 - 5859 * 1024 = 384 pixels.
  const uint64_t pixels = o.fieldValues() / 2;
  for (uint64_t first = 0; first < pixels; first += kBlock) {
    const uint64_t n = std::min(kBlock, pixels - first);
    displacementField(o, std::span<float>(block, 2 * n), first);
    for (uint64_t i = 0; i < 2 * n; ++i, out += 4) {
      // Bit copy and explicit shifts write little-endian bytes whatever the host's byte order.
      const uint32_t bits = std::bit_cast<uint32_t>(block[i]);
      out[0] = static_cast<uint8_t>(bits);
      out[1] = static_cast<uint8_t>(bits >> 8);
      out[2] = static_cast<uint8_t>(bits >> 16);
      out[3] = static_cast<uint8_t>(bits >> 24);
    }
  }
}

Status affineTfm(Text& w, const lie::Mat3& H0inv) {
  TVK_TRY(w.put("Transform: AffineTransform_double_2_2\nParameters: "));
  // From the row-major matrix: the 2x2 linear part (entries 0, 1, 3, 4), then the translation
  // (entries 2, 5).
  const double p[6] = {H0inv[0], H0inv[1], H0inv[3], H0inv[4], H0inv[2], H0inv[5]};
  TVK_TRY(params(w, p));
  return w.put("\nFixedParameters: 0 0");
}

Status bsplineTfm(Text& w, std::span<const float> cps, uint32_t g, uint32_t wl, uint32_t hl) {
  // Two floats per lattice node are needed; g = 4 needs at least 32 values.
  if (g < 2 || cps.size() < 2 * size_t{g} * g) return Error::BadControlPoints;
  const uint32_t side = g + 2;
  const size_t nodes = size_t{side} * side;
  std::vector<double> coef;
  try {
    coef.resize(2 * nodes);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (uint32_t r = 0; r < side; ++r)
    for (uint32_t c = 0; c < side; ++c) {
      // Rows and columns 0 and side - 1 repeat the nearest lattice node. With g = 4 (side 6): r =
      // 0 gives j = 0, r = 3 gives j = 2, r = 5 gives j = 3.
      const uint32_t j = std::clamp<uint32_t>(r, 1, g) - 1, i = std::clamp<uint32_t>(c, 1, g) - 1;
      const size_t k = 2 * (size_t{j} * g + i);
      // All x coefficients come first, then all y coefficients, scaled by half the image width and
      // height.
      coef[size_t{r} * side + c] = double{cps[k]} * wl / 2;
      coef[nodes + size_t{r} * side + c] = double{cps[k + 1]} * hl / 2;
    }
  TVK_TRY(w.put("Transform: BSplineTransform_double_2_2\nParameters: "));
  TVK_TRY(params(w, coef));
  TVK_TRY(w.put("\nFixedParameters: "));
  const double gf = g > 1 ? g - 1.0 : 1.0;
  // Node spacing over the image. With wl = 1001 and g = 5: sx = 1000 / 4 = 250, and the origin
  // sits one spacing before pixel 0, at -250.
  const double sx = std::max(wl - 1.0, 1.0) / gf, sy = std::max(hl - 1.0, 1.0) / gf;
  const double fixed[10] = {double(side), double(side), -sx, -sy, sx, sy, 1, 0, 0, 1};
  return params(w, fixed);
}

Status insightTransformFile(Text& w, const Opts& o) {
  TVK_TRY(w.put("#Insight Transform File V1.0\n"));
  const lie::Mat3 H0inv = lie::inv3(H0FromH(normalised(o.H)));
  if (!isAffineHomography(o.H)) {
    TVK_TRY(w.put(kPerspective));
    return w.put('\n');
  }
  // Without a lattice the file holds the single affine member.
  if (!o.lattice()) {
    TVK_TRY(w.put("#Transform 0\n"));
    TVK_TRY(affineTfm(w, H0inv));
    return w.put('\n');
  }
  // A source lattice displaces the moving position after the affine map, a
  // target lattice the fixed position before it.
  const uint32_t wl = o.source ? o.lw : o.rw, hl = o.source ? o.lh : o.rh;
  TVK_TRY(w.put("#Transform 0\nTransform: CompositeTransform_double_2_2\n#Transform 1\n"));
  // Source frame: B-spline listed first, affine second; target frame: the reverse.
  if (o.source)
    TVK_TRY(bsplineTfm(w, *o.cps, o.g, wl, hl));
  else
    TVK_TRY(affineTfm(w, H0inv));
  TVK_TRY(w.put("\n#Transform 2\n"));
  if (o.source)
    TVK_TRY(affineTfm(w, H0inv));
  else
    TVK_TRY(bsplineTfm(w, *o.cps, o.g, wl, hl));
  return w.put('\n');
}

}  // namespace exporter
