// The export bundle: the displacement field file and, when the pose is
// affine, the transform file, packed into one stored ZIP archive built in
// memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "export/field.h"
#include "result.h"

namespace exporter {

// The longest stem: its member names must fit the archive's 16-bit name
// length ("_Warp.nrrd" adds 10 bytes).
inline constexpr size_t kMaxStem = 0xFFFF - 10;

// BadStem unless the stem is valid UTF-8 without "/", "\", "..", or a NUL
// byte, so that no member name can leave the folder it is extracted into;
// ArchiveTooLarge when it is longer than kMaxStem.
Status checkStem(std::string_view stem);

// The archive, exactly its length: "<stem>_Warp.nrrd" (the field file) and,
// when the pose is affine, "<stem>.tfm". Fails with BadStem, NotFinite (a
// pose entry, control point or written transform parameter that is NaN or
// infinite), ArchiveTooLarge (checked before anything is built),
// OutOfMemory or WriteFailed.
Result<std::string> bundle(std::string_view stem, const Opts& o);

}  // namespace exporter
