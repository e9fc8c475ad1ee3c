// Error values: what every Python-facing operation returns instead of its
// result when it fails. A PyError is plain data, so an engine can build one
// while the interpreter lock is released; it becomes a Python exception only
// when control returns to the interpreter.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorva {

enum class ExceptionKind : uint8_t {
  Pending,  // a Python exception is already set on this thread
  TypeError,
  ValueError,
  IndexError,
  KeyError,
  ZeroDivisionError,
  OverflowError,
  MemoryError,
  RuntimeError,
  NotImplementedError,
  AttributeError,
  OSError,
  ImportError,
  SystemError,
  StopIteration,
  FileNotFoundError,
  PermissionError,
  FileExistsError,
  IsADirectoryError,
  NotADirectoryError,
};

struct PyError {
  ExceptionKind kind;
  std::string message;

  // The Python exception already set on this thread travels as is.
  static PyError pending() { return {ExceptionKind::Pending, {}}; }

  template <class... A>
  [[gnu::cold, gnu::noinline]] static PyError make(ExceptionKind k, fmt::format_string<A...> f, A&&... a) {
    return {k, fmt::format(f, std::forward<A>(a)...)};
  }
  [[gnu::cold, gnu::noinline]] static PyError make(ExceptionKind k, const char* text) { return {k, text}; }
};

#define ZORVA_ERR_FN(NAME)                                                                 \
  template <class... A>                                                                    \
  [[gnu::cold, gnu::noinline]] inline PyError NAME(fmt::format_string<A...> f, A&&... a) { \
    return {ExceptionKind::NAME, fmt::format(f, std::forward<A>(a)...)};                   \
  }
namespace err {
ZORVA_ERR_FN(TypeError)
ZORVA_ERR_FN(ValueError)
ZORVA_ERR_FN(IndexError)
ZORVA_ERR_FN(KeyError)
ZORVA_ERR_FN(ZeroDivisionError)
ZORVA_ERR_FN(OverflowError)
ZORVA_ERR_FN(MemoryError)
ZORVA_ERR_FN(RuntimeError)
ZORVA_ERR_FN(NotImplementedError)
ZORVA_ERR_FN(AttributeError)
ZORVA_ERR_FN(OSError)
ZORVA_ERR_FN(ImportError)
ZORVA_ERR_FN(SystemError)
}  // namespace err
#undef ZORVA_ERR_FN

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(PyError e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U&&, T> && !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, PyError>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return *std::get_if<0>(&v_); }
  T&& value() && { return std::move(*std::get_if<0>(&v_)); }
  const T& value() const& { return *std::get_if<0>(&v_); }
  T* operator->() { return std::get_if<0>(&v_); }
  T& operator*() & { return value(); }
  PyError& error() & { return *std::get_if<1>(&v_); }
  PyError&& error() && { return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, PyError> v_;
};

struct Ok {};
using Status = Result<Ok>;
inline Status ok() { return Ok{}; }

}  // namespace zorva

// Propagates the error of a Result, or yields its value (GNU statement
// expression; both compilers we build with support it).
#define ZTRY(...)                                                   \
  ({                                                                \
    auto zorva_try_r_ = (__VA_ARGS__);                              \
    if (!zorva_try_r_.ok()) return std::move(zorva_try_r_).error(); \
    std::move(zorva_try_r_).value();                                \
  })
