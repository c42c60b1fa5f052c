// The program-wide set of named errors and the value-or-error result that
// every fallible operation returns. Error names cross the C boundary only as
// text (errorName).
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#define TVK_ERRORS(X)                                                                                   \
  X(OutOfMemory) X(NoImages) X(NoImage) X(BadImage) X(BufferTooSmall) X(BadControlPoints)              \
  X(DeviceLost) X(ReadFailed) X(DispatchTooLarge) X(PipelineFailed) X(ShaderConstant) X(FftTooLong)    \
  X(NotFactorizable) X(WriteFailed) X(NoSpaceLeft) X(GridMismatch) X(MapTooSmall) X(ExpectedObject)    \
  X(BadStem) X(ArchiveTooLarge) X(NotFinite) X(BadSetting)                                            \
  X(UnknownSetting) X(SyntaxError) X(UnexpectedEndOfInput) X(DuplicateField) X(UnexpectedToken)        \
  X(InvalidCharacter) X(Overflow) X(InvalidNumber) X(InvalidEnumTag) X(BadSide) X(DetectFirst)         \
  X(PosGiftRotationChangedSinceDetect) X(PosGiftStructureChangedSinceDetect) X(NoModel)               \
  X(SweepNeedsMomentScore)                                                                            \
  X(FileNotFound) X(NameTooLong) X(MissingSymbol) X(NoInstance) X(NoAdapter) X(NoDevice)

enum class Error : uint8_t {
#define TVK_ERROR_ENUM(name) name,
  TVK_ERRORS(TVK_ERROR_ENUM)
#undef TVK_ERROR_ENUM
};

// The error's name, e.g. "OutOfMemory".
const char* errorName(Error e);

// Either a value of T or an Error. Result<void> carries only the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : ok_(true) { new (&v_) T(v); }
  Result(T&& v) : ok_(true) { new (&v_) T(std::move(v)); }
  Result(Error e) : ok_(false), e_(e) {}
  Result(const Result& o) : ok_(o.ok_), e_(o.e_) {
    if (ok_) new (&v_) T(o.v_);
  }
  Result(Result&& o) noexcept : ok_(o.ok_), e_(o.e_) {
    if (ok_) new (&v_) T(std::move(o.v_));
  }
  Result& operator=(Result o) {
    this->~Result();
    new (this) Result(std::move(o));
    return *this;
  }
  ~Result() {
    if (ok_) v_.~T();
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  Error error() const { return e_; }
  T& value() { return v_; }
  const T& value() const { return v_; }
  T& operator*() { return v_; }
  const T& operator*() const { return v_; }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }

 private:
  bool ok_;
  Error e_ = Error::OutOfMemory;
  union {
    T v_;
  };
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), e_(e) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  Error error() const { return e_; }

 private:
  bool ok_ = true;
  Error e_ = Error::OutOfMemory;
};

using Status = Result<void>;

// Returns the error of a failed Status or Result from the enclosing function.
#define TVK_TRY(expr)                     \
  do {                                    \
    auto tvk_try_r_ = (expr);             \
    if (!tvk_try_r_.ok()) return tvk_try_r_.error(); \
  } while (0)
