#include "core/blas_scope.hpp"

#include <cblas.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "core/pool.hpp"

namespace zorva::blas {

namespace {

// A call counts itself in flight first and then looks at the two flags; the
// exit and fork handlers set their flag first and then read the count. All
// four are sequentially consistent, so either the handler sees the call and
// waits for it, or the call sees the flag and backs out.
std::atomic<unsigned long> in_flight{0};
std::atomic<unsigned> forks_in_progress{0};
std::atomic<bool> exiting{false};
thread_local bool runs_exit_handlers = false;
// Scopes open on this thread. A thread inside a scope never waits at the
// next one: the handlers would wait for it while it waited for them (a pool
// thread blocked inside a call can run a part of another product).
thread_local unsigned depth = 0;

// Waiting is by polling: the handlers run once per exit or fork, and a
// thread held back around a fork sleeps for its few milliseconds. No lock is
// taken, so a child forked at any moment inherits nothing half done.
void sleep_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

void wait_for_calls_in_flight() {
  while (in_flight.load() != 0) sleep_briefly();
}

void close_at_exit() {
  runs_exit_handlers = true;
  exiting.store(true);
  wait_for_calls_in_flight();
}

void before_fork() {
  forks_in_progress.fetch_add(1);
  wait_for_calls_in_flight();
}
void after_fork_parent() { forks_in_progress.fetch_sub(1); }
void after_fork_child() {
  // The calls in flight were made by threads the child does not have.
  in_flight.store(0);
  forks_in_progress.store(0);
  // A build of the library on OpenMP cannot use its threads in a child of a
  // process that used them: the OpenMP runtime waits for threads that stayed
  // with the parent. Its calls run on the calling thread there, as the
  // pool's do. (The pthreads build starts its threads again.)
  if (openblas_get_parallel() == OPENBLAS_OPENMP) openblas_set_num_threads(1);
}

[[noreturn]] void wait_for_process_end() noexcept {
  for (;;) pause();
}

// Registered when the extension is loaded, before any thread can call the
// library: a fork that began before a registration would not run the
// handlers it registered, yet a call could start before that fork is done.
// The library registers its own fork handler when it is loaded, before this,
// so the C library runs ours first (and our exit handler before the
// library's destructors). The pool's are registered before ours too: its
// lock is taken only once the calls in flight, which may use the pool, are
// done.
struct Handlers {
  Handlers() noexcept {
    pool::register_fork_handlers();
    std::atexit(close_at_exit);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  }
};
const Handlers handlers;

// The thread count, handed to the library once. Called inside a scope, so a
// fork or the exit waits for it rather than find it half done.
int configure(size_t pool_threads) noexcept {
  static const int n = [pool_threads] {
    const int t = static_cast<int>(std::clamp<size_t>(pool_threads, 1, INT_MAX));
    openblas_set_num_threads(t);
    return t;
  }();
  return n;
}

}  // namespace

unsigned long library_calls_in_flight() noexcept { return in_flight.load(); }

LibraryCall::LibraryCall() noexcept {
  // Settling the pool may wait for a fork in progress: done before this
  // call counts itself in flight, which the fork waits for.
  const size_t pool_threads = pool::threads();
  for (;;) {
    in_flight.fetch_add(1);
    if ((!exiting.load() && forks_in_progress.load() == 0) || depth > 0) [[likely]]
      break;
    if (exiting.load() && runs_exit_handlers) break;  // a later exit handler or destructor
    in_flight.fetch_sub(1);
    if (exiting.load()) wait_for_process_end();
    while (forks_in_progress.load() != 0) sleep_briefly();
  }
  ++depth;
  threads_ = configure(pool_threads);
}

LibraryCall::~LibraryCall() {
  --depth;
  in_flight.fetch_sub(1);
}

int library_threads() noexcept {
  LibraryCall call;
  return call.threads();
}

}  // namespace zorva::blas
