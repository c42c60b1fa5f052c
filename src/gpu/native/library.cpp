// Loading the WebGPU library: its path, its entry points, and the string
// views that WebGPU hands back.
#include "gpu/native.h"

namespace gpu::native {
namespace {

constexpr std::string_view kLibName = "libwgpu_native.so";
constexpr size_t kMaxPath = 4096;

}  // namespace

// A null data pointer gives an empty view whatever the length, and a length of WGPU_STRLEN means
// the text runs to its terminating zero.
std::string_view svSlice(WGPUStringView v) {
  if (v.data == nullptr) return {};
  if (v.length == WGPU_STRLEN) return std::string_view(v.data);
  return std::string_view(v.data, v.length);
}

// A location ending in the library's file name is used as is, and an empty one gives the bare
// name. A directory gets the name appended, so "/opt/gpu" becomes "/opt/gpu/libwgpu_native.so".
// Results of 4096 bytes or more fail.
Result<std::string> libraryPath(std::string_view location) {
  std::string path;
  if (location.size() >= kLibName.size() && location.ends_with(kLibName)) {
    if (location.size() >= kMaxPath) return Error::NameTooLong;
    path.assign(location);
  } else if (location.empty()) {
    path.assign(kLibName);
  } else {
    size_t n = location.size() + (location.ends_with('/') ? 0 : 1) + kLibName.size();
    if (n >= kMaxPath) return Error::NameTooLong;
    path.reserve(n);
    path.append(location);
    if (!location.ends_with('/')) path.push_back('/');
    path.append(kLibName);
  }
  return path;
}

Status loadProcs(const dynlib::PosixLib& lib, Procs& p) {
// Each entry point is looked up as "wgpu" plus its name. The first missing one returns
// MissingSymbol, leaving those resolved before it set in p.
#define TVK_RESOLVE(ret, name, params, args)                                     \
  p.name = reinterpret_cast<decltype(p.name)>(lib.lookup("wgpu" #name));        \
  if (p.name == nullptr) return Error::MissingSymbol;
  WGPU_ENTRY_POINTS(TVK_RESOLVE)
#undef TVK_RESOLVE
  return {};
}

}  // namespace gpu::native
