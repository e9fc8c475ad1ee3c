// Every call into OpenBLAS (its BLAS through CBLAS, its LAPACK through
// LAPACKE) runs inside a LibraryCall scope. Plain C++: no Python and no BLAS
// header here.
//
// The first scope hands the library its thread count (the worker pool's).
// The scopes also count the calls in flight, so that the process can end, or
// fork, while other threads are inside the library:
//
// - At exit, OpenBLAS's own exit handler (a destructor of the shared library)
//   joins its worker threads and releases its buffers. A call still running
//   on another thread then (a daemon Python thread, which the interpreter's
//   exit does not wait for) keeps a worker from ever finishing, or reads a
//   buffer that was released: the exit hangs or crashes. A handler of ours,
//   which the C library runs before any shared library's destructors, stops
//   new calls from starting (their threads wait for the process to end) and
//   waits for the calls in flight to finish. Calls made later by the thread
//   that runs the exit handlers still go through.
// - Around fork(), OpenBLAS's fork handler joins its workers in the same way,
//   so calls are held back until the fork is done and those in flight are
//   waited for before it. A child starts with no call in flight.
#pragma once

namespace zorva::blas {

class LibraryCall {
 public:
  LibraryCall() noexcept;
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
  // The thread count handed to the library.
  int threads() const noexcept { return threads_; }

 private:
  int threads_;
};

// The thread count handed to the library: the worker pool's, at least 1.
// Set once, by the first scope.
int library_threads() noexcept;

// The number of calls in flight (for the tests).
unsigned long library_calls_in_flight() noexcept;

}  // namespace zorva::blas
