// Owned references to Python objects.
#pragma once
#include <Python.h>

#include <atomic>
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

}  // namespace zorva::py
