#include "export/bundle.h"

#include <cmath>
#include <new>
#include <vector>

#include "export/texts.h"
#include "export/zip.h"

namespace exporter {
namespace {

// Upper bounds of the texts around the field: the field file's header (13
// fixed lines, nine numbers of at most 24 bytes, the lattice line) and the
// whole transform file (at most 2 * 18^2 + 16 numbers).
constexpr uint64_t kHeaderBound = 2048;
constexpr uint64_t kTransformBound = 32768;

// Whether a byte sequence is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      const uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

Status checkStem(std::string_view stem) {
  if (stem.size() > kMaxStem) return Error::ArchiveTooLarge;
  if (stem.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return Error::BadStem;
  if (stem.find("..") != std::string_view::npos) return Error::BadStem;
  if (!validUtf8(stem)) return Error::BadStem;
  return {};
}

Result<std::string> bundle(std::string_view stem, const Opts& o) {
  TVK_TRY(checkStem(stem));
  TVK_TRY(checkFinite(o));
  // Refuse what the archive's 32-bit sizes and offsets cannot hold before
  // allocating anything: both names, the field file and the transform file.
  const unsigned __int128 bound = static_cast<unsigned __int128>(o.fieldValues()) * 4 + kHeaderBound +
                                  kTransformBound + 2 * (76 + 2 * (stem.size() + 10)) + 22;
  if (bound > 0xFFFFFFFFu) return Error::ArchiveTooLarge;

  const bool affine = isAffineHomography(o.H);
  if (affine) {
    for (double v : lie::inv3(H0FromH(normalised(o.H))))
      if (!std::isfinite(v)) return Error::NotFinite;
  }

  Text field_file;
  {
    std::vector<float> field;
    try {
      field.resize(o.fieldValues());
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
    displacementField(o, field);
    TVK_TRY(field_file.reserve(kHeaderBound + field.size() * 4));
    TVK_TRY(nrrd(field_file, o, field));
  }  // the field goes before the archive is built
  Text transform;
  TVK_TRY(insightTransformFile(transform, o));

  std::string field_name, transform_name;
  try {
    field_name.append(stem).append("_Warp.nrrd");
    transform_name.append(stem).append(".tfm");
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The transform file joins only when it carries the pose: a pose with
  // perspective has no form in it, with or without a lattice.
  const File files[2] = {{field_name, field_file.str()}, {transform_name, transform.str()}};
  const std::span<const File> members(files, affine ? 2 : 1);
  Text archive;
  TVK_TRY(archive.reserve(zipLength(members)));
  TVK_TRY(zipStore(archive, members));
  return archive.take();
}

}  // namespace exporter
