// Parameter lists, argument binding and argument conversion, with the exact
// messages of the library. A parameter list is data: the binder reads it and
// the text signature of the doc string is generated from it.
#pragma once
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// A list is declared in Python's order: Required and Optional first, then
// *args, then KeywordOnly, then **kwargs.
enum class ParamKind : uint8_t {
  Required,     // positional or keyword, no default
  Optional,     // positional or keyword, with a default (absent: nullptr)
  VarArgs,      // *args
  VarKwargs,    // **kwargs
  KeywordOnly,  // by keyword only, with a default (absent: nullptr)
};

struct Param {
  const char* name;
  ParamKind kind = ParamKind::Required;
  const char* default_text = nullptr;  // shown in the text signature, e.g. "None"
};

enum class CallKind : uint8_t { Method, Static, Function, Constructor };

struct Signature {
  const char* owner;  // class name or nullptr for a module function
  const char* name;
  std::span<const Param> params;
  CallKind kind = CallKind::Method;
};

inline constexpr size_t kMaxParams = 12;

// Arguments bound to the parameter slots (borrowed; nullptr when absent).
struct Args {
  std::array<PyObject*, kMaxParams> slot{};
  Ref varargs;  // tuple, when the list has *args
  Ref kwargs;   // dict or null, when the list has **kwargs
  PyObject* operator[](size_t i) const noexcept { return slot[i]; }
};

// "Scalar.clamp", "sum", "Complex.__new__": the name used in binding errors.
std::string qualified_name(const Signature& sig);
// "clamp($self, low, high)": the text signature.
std::string text_signature(const Signature& sig);

// Binds a vectorcall argument vector.
Status bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);
// Binds an argument tuple and keyword dict (constructors).
Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out);

// ---- conversions -------------------------------------------------------

// Rewrites a pending TypeError as "argument '{name}': {message}"; any other
// pending exception passes unchanged. Returns the pending error.
[[gnu::cold]] PyError argument_error(const char* name);

// The interpreter's float conversion (float, int, bool, __float__, __index__).
inline Result<double> to_f64(PyObject* o, const char* name) {
  if (PyFloat_CheckExact(o)) [[likely]]
    return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return argument_error(name);
  return v;
}

// Unsigned 64-bit count through the integer protocol: a negative or too large
// int raises the interpreter's OverflowError, a float the argument TypeError.
Result<uint64_t> to_u64(PyObject* o, const char* name);
// Signed 64-bit integer through the integer protocol.
Result<int64_t> to_i64(PyObject* o, const char* name);
// A str argument, as UTF-8.
Result<std::string> to_str(PyObject* o, const char* name);

// "'{type}' object cannot be converted to '{target}'".
[[gnu::cold]] PyError cannot_convert(PyObject* o, const char* target);
// The same behind "argument '{name}': ".
[[gnu::cold]] PyError argument_cannot_convert(PyObject* o, const char* name, const char* target);

// The short type name as the interpreter gives it ("str", "int"), or "unknown".
std::string type_name(PyObject* o);

// True, False or a NumPy bool scalar as a bool; any other object (an int
// included) is refused as not convertible to `target`. Without a `name`
// (nullptr) the errors carry no argument prefix.
Result<bool> to_exact_bool(PyObject* o, const char* name, const char* target);

// A bool argument: True, False or a NumPy bool; anything else is refused
// ("argument '{name}': '{type}' object cannot be converted to 'bool'").
inline Result<bool> to_bool(PyObject* o, const char* name) { return to_exact_bool(o, name, "bool"); }

// ---- conversions chosen by a handler's parameter types ---------------------
// Arg<T>::convert(o, name) turns the bound argument `o` of the parameter
// `name` into T. `o` is nullptr only for an optional parameter left out, and
// only the types with `accepts_absent` take one. A class of our own converts
// itself through a static `from_python(PyObject*, const char* name)` (a
// borrowed Vector argument, for example, holds its borrow guard).
template <class T>
struct Arg {
  static constexpr bool accepts_absent = false;
  static Result<T> convert(PyObject* o, const char* name) { return T::from_python(o, name); }
};
// The types converted by one function of the argument and its name.
template <class T, Result<T> (*Convert)(PyObject*, const char*)>
struct ConvertedBy {
  static constexpr bool accepts_absent = false;
  static Result<T> convert(PyObject* o, const char* name) { return Convert(o, name); }
};
template <>
struct Arg<double> : ConvertedBy<double, to_f64> {};
template <>
struct Arg<int64_t> : ConvertedBy<int64_t, to_i64> {};
template <>
struct Arg<uint64_t> : ConvertedBy<uint64_t, to_u64> {};
template <>
struct Arg<bool> : ConvertedBy<bool, to_bool> {};
template <>
struct Arg<std::string> : ConvertedBy<std::string, to_str> {};
// Any object, unconverted (borrowed; nullptr when an optional one is absent).
template <>
struct Arg<PyObject*> {
  static constexpr bool accepts_absent = true;
  static Result<PyObject*> convert(PyObject* o, const char*) { return o; }
};
// An optional value whose None is an ordinary argument: only a left-out
// argument gives nullopt (a parameter shown with a default such as "1.0").
template <class T>
struct Given : std::optional<T> {
  using std::optional<T>::optional;
  Given(std::optional<T>&& o) : std::optional<T>(std::move(o)) {}
};
template <class T>
struct Arg<Given<T>> {
  static constexpr bool accepts_absent = true;
  static Result<Given<T>> convert(PyObject* o, const char* name) {
    if (!o) return Given<T>();
    Result<T> r = Arg<T>::convert(o, name);
    if (!r.ok()) return std::move(r).error();
    return Given<T>(std::move(r).value());
  }
};
// An optional value: absent or None give nullopt.
template <class T>
struct Arg<std::optional<T>> {
  static constexpr bool accepts_absent = true;
  static Result<std::optional<T>> convert(PyObject* o, const char* name) {
    if (!o || o == Py_None) return std::optional<T>();
    Result<T> r = Arg<T>::convert(o, name);
    if (!r.ok()) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }
};

}  // namespace zorva::py
