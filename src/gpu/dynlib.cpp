/*
 * Opens shared libraries through the POSIX loader, looks up their symbols and closes them.
 */
#include "gpu/dynlib.h"

#include <dlfcn.h>

namespace gpu::dynlib {

Result<PosixLib> PosixLib::open(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return Error::FileNotFound;
  return PosixLib{h};
}

void* PosixLib::lookup(const char* symbol) const { return dlsym(handle, symbol); }

void PosixLib::close() {
  // Nulling the handle makes a second close harmless.
  if (handle != nullptr) dlclose(handle);
  handle = nullptr;
}

}  // namespace gpu::dynlib
