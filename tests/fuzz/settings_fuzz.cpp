// libFuzzer target for the settings reader. Every input must come back as
// success or one of the reader's named errors, without a crash, a leak or
// undefined behaviour; after a successful apply the written document must
// be valid input again: it reads back into a fresh record, which writes the
// same document, and re-applying it to the record changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "settings.h"

namespace {

[[noreturn]] void fail(const char* what, Error e = Error::OutOfMemory) {
  std::fprintf(stderr, "settings_fuzz: %s (%s)\n", what, errorName(e));
  std::abort();
}

bool readerError(Error e) {
  switch (e) {
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::DuplicateField:
    case Error::ExpectedObject:
    case Error::UnknownSetting:
    case Error::UnexpectedToken:
    case Error::InvalidNumber:
    case Error::InvalidEnumTag:
    case Error::Overflow:
    case Error::InvalidCharacter:
    case Error::OutOfMemory:
      return true;
    default:
      return false;
  }
}

std::vector<char> write(const settings::Settings& s) {
  auto doc = s.toJson();
  if (!doc) fail("toJson failed", doc.error());
  return std::move(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  settings::Settings s;
  if (Status st = s.apply(text); !st) {
    if (!readerError(st.error())) fail("unexpected error", st.error());
    return 0;
  }
  const std::vector<char> doc = write(s);
  const std::string_view doc_text(doc.data(), doc.size());

  settings::Settings fresh;
  if (Status st = fresh.apply(doc_text); !st) fail("document does not read back", st.error());
  if (write(fresh) != doc) fail("document read back differs");

  if (Status st = s.apply(doc_text); !st) fail("document does not re-apply", st.error());
  if (write(s) != doc) fail("re-applied document differs");
  return 0;
}
