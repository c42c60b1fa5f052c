#include "export/bundle.h"

#include <cmath>
#include <new>
#include <span>

#include "json.h"
#include "export/texts.h"
#include "export/zip.h"

namespace exporter {

Status checkStem(std::string_view stem) {
  if (stem.size() > kMaxStem) return Error::BadStem;
  if (stem.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return Error::BadStem;
  if (stem.find("..") != std::string_view::npos) return Error::BadStem;
  if (!json::validUtf8(stem)) return Error::BadStem;
  return {};
}

namespace {

// The archive's members: the field file (its header, then its data written
// in place) and, when present, the transform file.
size_t members(const Opts& o, std::string_view field_name, const Text& header, std::string_view transform_name,
               const Text& transform, bool with_transform, File out[2]) {
  out[0] = File{field_name, header.str(), o.fieldValues() * 4, [&o](uint8_t* p) { nrrdData(o, p); }};
  out[1] = File{transform_name, transform.str()};
  return with_transform ? 2 : 1;
}

}  // namespace

Result<Bundle> Bundle::plan(std::string_view stem, const Opts& o) {
  TVK_TRY(checkStem(stem));
  TVK_TRY(checkFinite(o));
  Bundle b;
  b.o_ = o;
  // The transform file joins only when it carries the pose: a pose with
  // perspective has no form in it, with or without a lattice.
  b.with_transform_ = isAffineHomography(o.H);
  if (b.with_transform_) {
    for (double v : lie::inv3(H0FromH(normalised(o.H))))
      if (!std::isfinite(v)) return Error::NotFinite;
  }
  TVK_TRY(nrrdHeader(b.header_, o));
  TVK_TRY(insightTransformFile(b.transform_, o));
  try {
    b.field_name_.append(stem).append("_Warp.nrrd");
    b.transform_name_.append(stem).append(".tfm");
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  File files[2];
  const size_t n = members(b.o_, b.field_name_, b.header_, b.transform_name_, b.transform_, b.with_transform_, files);
  TVK_TRY(zipFits(std::span<const File>(files, n)));
  b.length_ = zipLength(std::span<const File>(files, n));
  return b;
}

void Bundle::writeTo(uint8_t* out) const {
  File files[2];
  const size_t n = members(o_, field_name_, header_, transform_name_, transform_, with_transform_, files);
  zipStore(out, std::span<const File>(files, n));
}

Result<std::string> bundle(std::string_view stem, const Opts& o) {
  auto b = Bundle::plan(stem, o);
  if (!b) return b.error();
  std::string archive;
  try {
    archive.resize(b->length());
  } catch (const std::exception&) {
    return Error::OutOfMemory;
  }
  b->writeTo(reinterpret_cast<uint8_t*>(archive.data()));
  return archive;
}

}  // namespace exporter
