// Owned references to Python objects.
#pragma once
#include <Python.h>

#include <utility>

#include "core/error.hpp"

namespace zorva::py {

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
  ~Ref() { Py_XDECREF(p_); }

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

}  // namespace zorva::py
