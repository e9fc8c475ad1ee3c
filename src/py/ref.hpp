// Owned references to Python objects.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace zorva::py {

// Set when the interpreter begins to shut down (by an atexit hook, on the
// thread that shuts it down, which is also marked). From then on only that
// thread drops references: any other is a thread being ended by the forced
// unwind of a lock it came back for, running destructors without the lock
// while the interpreter is torn down; what it holds is left to the exiting
// process, as the interpreter leaves what its own C frames hold.
extern std::atomic<bool> interpreter_exiting;
extern thread_local bool exiting_thread;

inline bool may_drop_references() noexcept {
  return !interpreter_exiting.load(std::memory_order_relaxed) || exiting_thread;
}

// Registers the atexit hook above (once per process).
Status watch_interpreter_exit();

// One strong reference, released on destruction. Only touched with the
// interpreter lock held.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ && may_drop_references()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// The new reference a C-API call returned, owned; a null result (the call
// failed and set an exception, MemoryError for a failed allocation) becomes
// the pending error.
inline Result<Ref> new_ref(PyObject* p) {
  if (!p) [[unlikely]]
    return PyError::pending();
  return Ref::steal(p);
}

// A new float object.
inline Result<Ref> new_float(double v) { return new_ref(PyFloat_FromDouble(v)); }

// A new int object.
inline Result<Ref> new_int(uint64_t v) { return new_ref(PyLong_FromUnsignedLongLong(v)); }

// A new str of UTF-8 text (text that is not UTF-8 fails with the
// interpreter's UnicodeDecodeError).
inline Result<Ref> new_str(std::string_view text) {
  return new_ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// True or False.
inline Ref new_bool(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

// A new list (Tuple: a tuple) of n items, item(i) making item i: a new
// reference, or nullptr with the exception set, or a Result<Ref>. The first
// failure is returned (the items made so far are released with the list).
template <bool Tuple = false, class Item>
Result<Ref> new_list(size_t n, Item&& item) {
  Ref owned = ZTRY(new_ref(Tuple ? PyTuple_New(static_cast<Py_ssize_t>(n)) : PyList_New(static_cast<Py_ssize_t>(n))));
  for (size_t i = 0; i < n; ++i) {
    PyObject* x;
    if constexpr (std::is_same_v<decltype(item(i)), PyObject*>) {
      x = item(i);
      if (!x) [[unlikely]]
        return PyError::pending();
    } else {
      x = ZTRY(item(i)).release();
    }
    if constexpr (Tuple)
      PyTuple_SET_ITEM(owned.get(), static_cast<Py_ssize_t>(i), x);
    else
      PyList_SET_ITEM(owned.get(), static_cast<Py_ssize_t>(i), x);
  }
  return owned;
}
template <class Item>
Result<Ref> new_tuple(size_t n, Item&& item) {
  return new_list<true>(n, std::forward<Item>(item));
}

// A new list of True and False, one per flag.
template <class Flags>
Result<Ref> new_bool_list(const Flags& flags) {
  return new_list(flags.size(), [&](size_t i) { return Py_NewRef(flags[i] ? Py_True : Py_False); });
}

// A new list of floats, one per value.
inline Result<Ref> new_float_list(std::span<const double> values) {
  return new_list(values.size(), [&](size_t i) { return PyFloat_FromDouble(values[i]); });
}

// A new list of ints, one per count (a shape's lengths, for one).
inline Result<Ref> new_int_list(std::span<const uint64_t> counts) {
  return new_list(counts.size(), [&](size_t i) { return PyLong_FromUnsignedLongLong(counts[i]); });
}

// A new list of str, one per UTF-8 text (a text that is not UTF-8 fails with
// the interpreter's UnicodeDecodeError).
inline Result<Ref> new_str_list(std::span<const std::string> texts) {
  return new_list(texts.size(), [&](size_t i) { return new_str(texts[i]); });
}

}  // namespace zorva::py
