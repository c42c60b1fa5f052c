// Shared libraries opened at run time through the system's dynamic loader.
#pragma once

#include <string>

#include "result.h"

namespace gpu::dynlib {

struct PosixLib {
  void* handle = nullptr;

  // Opens the library at `path` with lazy binding; FileNotFound when the
  // loader cannot open it.
  static Result<PosixLib> open(const std::string& path);
  // The address of `symbol`, or null when the library lacks it.
  void* lookup(const char* symbol) const;
  void close();
};

}  // namespace gpu::dynlib
