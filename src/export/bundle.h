// The export bundle: the displacement field file and, when the pose is
// affine, the transform file, packed into one stored ZIP archive.
//
// Planning builds everything small (the field file's header, the transform
// file, the names) and fixes the archive's length; writing then produces the
// archive straight into a buffer of that length, computing the field on the
// way, and cannot fail. So a size query builds no field at all, and an
// archive written into the caller's buffer is never held twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "export/field.h"
#include "export/text.h"
#include "result.h"

namespace exporter {

// The longest member name: members are extracted as files, and file systems
// hold names of at most 255 bytes.
inline constexpr size_t kMaxMemberName = 255;
// The longest stem: "_Warp.nrrd", the longer suffix, adds 10 bytes.
inline constexpr size_t kMaxStem = kMaxMemberName - 10;

// BadStem unless the stem is valid UTF-8 of at most kMaxStem bytes without
// "/", "\", "..", or a NUL byte, so that every member name can be extracted
// as a file of the folder it is extracted into, and none can leave it.
Status checkStem(std::string_view stem);

class Bundle {
 public:
  // "<stem>_Warp.nrrd" (the field file) and, when the pose is affine,
  // "<stem>.tfm". Fails with BadStem, NotFinite (a pose entry, control
  // point or written transform parameter that is NaN or infinite, or a pose
  // that maps no fixed pixel: see checkFinite),
  // ArchiveTooLarge (beyond the archive's 32-bit fields), OutOfMemory or
  // WriteFailed. The bundle reads the control points of `o` when written.
  static Result<Bundle> plan(std::string_view stem, const Opts& o);

  uint64_t length() const { return length_; }
  // Writes the archive into `out`, which holds length() bytes.
  void writeTo(uint8_t* out) const;

 private:
  Opts o_;
  std::string field_name_, transform_name_;
  Text header_, transform_;
  bool with_transform_ = false;
  uint64_t length_ = 0;
};

// The archive as one block of exactly its length (plan and write).
Result<std::string> bundle(std::string_view stem, const Opts& o);

}  // namespace exporter
