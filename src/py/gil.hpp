// Releases the interpreter lock for the guard's lifetime. Code inside touches
// no Python object and reports failures as PyError values.
#pragma once
#include <Python.h>

#include "py/frame.hpp"

namespace zorva::py {

class ReleaseGil {
 public:
  ReleaseGil() noexcept : depth_(gil_depth) {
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
