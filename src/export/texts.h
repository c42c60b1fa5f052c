// The exported files: the displacement field as an NRRD file (text header,
// raw little-endian f32 pairs) and the transform as an Insight transform
// text (affine, cubic B-spline, their composite, or an identity with a
// comment when the pose has perspective). Every floating-point number goes
// through the exact 17-digit writer.
#pragma once

#include <cstdint>
#include <span>

#include "export/field.h"
#include "export/text.h"
#include "result.h"

namespace exporter {

// The field file's header: its lines and the empty line that ends it. The
// raw data follow it: the field's 2 * rw * rh values as little-endian f32
// (nrrdData).
Status nrrdHeader(Text& w, const Opts& o);
// Writes the field file's raw data, 8 * rw * rh bytes, at `out`.
void nrrdData(const Opts& o, uint8_t* out);

// The affine member (three lines, no final line feed) of the 0-based
// fixed -> moving map H0inv.
Status affineTfm(Text& w, const lie::Mat3& H0inv);
// The B-spline member (three lines, no final line feed) of a g x g lattice
// (g >= 2) on an image of wl x hl pixels: a (g + 2) x (g + 2) coefficient
// grid that repeats the border nodes, one spacing before pixel 0.
// OutOfMemory for its coefficient array, else the sink's failure.
Status bsplineTfm(Text& w, std::span<const float> cps, uint32_t g, uint32_t wl, uint32_t hl);

// The whole transform file. With an affine pose: the affine member, or with
// a lattice the composite of both in the order the field applies them (the
// last-listed member applies first). A pose with perspective cannot be
// written in this format, with or without a lattice: the file is then an
// identity transform whose comment points to the field file.
Status insightTransformFile(Text& w, const Opts& o);

}  // namespace exporter
