// Releases the interpreter lock for the guard's lifetime. Code inside touches
// no Python object and reports failures as PyError values.
//
// Taking the lock back can end the thread: a daemon thread that comes back
// while the interpreter is shutting down is stopped with pthread_exit, which
// unwinds the stack as a forced unwind. That unwind must pass through every
// frame up to the thread's start, so the destructor may throw
// (noexcept(false)) and the frames above it are not noexcept either.
#pragma once
#include <Python.h>

#include <unistd.h>
#include <cassert>

#include <exception>

#include "py/frame.hpp"

namespace zorva::py {

class ReleaseGil {
 public:
  ReleaseGil() noexcept : depth_(gil_depth), unwinding_(std::uncaught_exceptions()) {
    // Only a call frame holding the lock may release it (not a released
    // region again, not code outside every frame).
    assert(gil_depth > 0 && "the interpreter lock is released outside a call frame");
    gil_depth = 0;
    state_ = PyEval_SaveThread();
  }
  ~ReleaseGil() noexcept(false) {
    if (std::uncaught_exceptions() > unwinding_) [[unlikely]] {
      // Another exception is already unwinding through here, and a second
      // one cannot leave a destructor: a thread ended at shutdown parks
      // until the process exits instead.
      try {
        PyEval_RestoreThread(state_);
      } catch (...) {  // only the forced unwind can leave the interpreter's C code
        park_forever();
      }
    } else {
      PyEval_RestoreThread(state_);
    }
    gil_depth = depth_;
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  [[noreturn]] static void park_forever() noexcept {
    for (;;) pause();
  }

  PyThreadState* state_;
  int depth_;
  int unwinding_;
};

}  // namespace zorva::py
