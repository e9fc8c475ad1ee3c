// The call frame every Python-facing function and slot runs in: it turns a
// returned PyError into the Python exception, the fatal-error C++ exception
// into zorva.FatalError (after the report), std::bad_alloc into MemoryError.
// Borrows and a released interpreter lock are RAII guards inside the call,
// so they are restored before any exception is set.
//
// The frames are not noexcept, and neither are the slot functions and
// trampolines that call them: the forced unwind that ends a thread taking the
// interpreter lock back during shutdown passes through them to the thread's
// start (a noexcept frame on that path would turn it into std::terminate).
#pragma once
#include <Python.h>

#include <new>
#include <utility>

#include "core/idle_release.hpp"
#include "core/error.hpp"
#include "core/fatal.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// Sets the Python exception for `e` (nothing for a pending one, unless none
// is set, then SystemError). Needs the interpreter lock.
[[gnu::cold]] void raise(const PyError& e) noexcept;
// Writes the report and sets zorva.FatalError.
[[gnu::cold]] void raise_fatal(const FatalError& e) noexcept;
[[gnu::cold]] void raise_unknown() noexcept;

// For conversions that try another road when one fails: clears the pending
// exception and returns true when it is an ordinary Exception; returns false
// and leaves it pending when it is not (KeyboardInterrupt, SystemExit,
// zorva.FatalError), so that the caller passes it on.
bool discard_ordinary_error() noexcept;

// The zorva.FatalError class (a BaseException), created once per process.
PyObject* fatal_error_class() noexcept;

// Depth of frames on this thread that hold the interpreter lock; ReleaseGil
// checks it in debug builds.
extern thread_local int gil_depth;

struct FrameDepth {
  FrameDepth() noexcept { ++gil_depth; }
  ~FrameDepth() { --gil_depth; }
};

// Runs f, which returns a Result R: on success `take` turns it into the
// answer; an error or exception becomes the Python exception and the answer
// is `failed`.
template <class R, class Answer, class F, class Take>
[[gnu::always_inline]] inline Answer guarded(F&& f, Take&& take, Answer failed) {
  FrameDepth depth;
  // Every call gives back the value blocks that have been kept unused for a
  // while, so that an idle program's memory shrinks at its next call.
  core::release_idle_memory();
  try {
    R r = f();
    if (r.ok()) [[likely]]
      return take(std::move(r));
    raise(r.error());
  } catch (const FatalError& e) {
    raise_fatal(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended: let it go
    raise_unknown();
  }
  return failed;
}

template <class F>
inline PyObject* frame(F&& f) {
  return guarded<Result<Ref>, PyObject*>(
      std::forward<F>(f), [](Result<Ref>&& r) { return std::move(r).value().release(); }, nullptr);
}

// For slots that answer with a plain value and a sentinel on error: -1 for
// int (setitem, contains, bool), Py_ssize_t (length) and Py_hash_t (hash).
template <class T, class F>
inline T frame_value(F&& f) {
  return guarded<Result<T>, T>(std::forward<F>(f), [](Result<T>&& r) { return r.value(); }, static_cast<T>(-1));
}

template <class F>
inline int frame_int(F&& f) {
  return frame_value<int>(std::forward<F>(f));
}
template <class F>
inline Py_ssize_t frame_ssize(F&& f) {
  return frame_value<Py_ssize_t>(std::forward<F>(f));
}
template <class F>
inline Py_hash_t frame_hash(F&& f) {
  return frame_value<Py_hash_t>(std::forward<F>(f));
}

}  // namespace zorva::py
