/*
 * Turns each Error into its enumerator name, generated from TVK_ERRORS.
 */
#include "result.h"

const char* errorName(Error e) {
  switch (e) {
#define TVK_ERROR_NAME(name) \
  case Error::name:          \
    return #name;
    TVK_ERRORS(TVK_ERROR_NAME)
#undef TVK_ERROR_NAME
  }
  return "Unknown";
}
