// Releases the interpreter lock for the guard's lifetime. Code inside touches
// no Python object and reports failures as PyError values.
#pragma once
#include <Python.h>

#include <cassert>

#include "py/frame.hpp"

namespace zorva::py {

class ReleaseGil {
 public:
  ReleaseGil() noexcept : depth_(gil_depth) {
    // Only a call frame holding the lock may release it (not a released
    // region again, not code outside every frame).
    assert(gil_depth > 0 && "the interpreter lock is released outside a call frame");
    gil_depth = 0;
    state_ = PyEval_SaveThread();
  }
  ~ReleaseGil() {
    PyEval_RestoreThread(state_);
    gil_depth = depth_;
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
  int depth_;
};

}  // namespace zorva::py
