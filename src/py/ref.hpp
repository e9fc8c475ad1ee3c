// Owned references to Python objects.
#pragma once
#include <Python.h>

#include <utility>

namespace zorva::py {

// True when this thread may drop references: always, except while the
// interpreter shuts down on a thread that does not hold the lock. That is a
// thread being ended by the forced unwind of a lock it came back for; the
// references it still holds are left to the exiting process, as the
// interpreter leaves those of its own C frames.
inline bool may_drop_references() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing() || PyGILState_Check();
#else
  return !_Py_IsFinalizing() || PyGILState_Check();
#endif
}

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

}  // namespace zorva::py
