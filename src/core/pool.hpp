// The worker pool: one process-wide oneTBB arena, created on first use, with
// one worker per online CPU (ZORVA_NUM_THREADS, or its older alias
// ZORVA_THREADS, overrides it; ZORVA_STACK_SIZE sets the workers' stack).
//
// The settings are worked out once, on first use, and checked against what
// the system allows: a stack size it cannot give a thread is ignored, and a
// thread count whose workers cannot all be started falls back to one per
// CPU (fewer when even that is out of reach); each says so once on standard
// error. The scheduler would otherwise end the process when it fails to
// start a worker.
//
// In a child forked after the pool started, every call runs its parts one
// after another on the calling thread: the workers stayed with the parent.
// The parts are the same, so the results have the same bits.
//
// Every parallel kernel goes through the few primitives here. A call made
// from inside a pool job runs inline on that thread. The first exception of a
// job (in part order) is re-raised on the caller after all parts finished, so
// a fatal error or std::bad_alloc inside a job reaches the call frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace zorva::pool {

inline constexpr size_t kMaxThreads = 65535;

// The pool's thread count, settled on the first call (the arena is not
// created by asking).
size_t threads() noexcept;
// True on a thread that is running a pool job.
bool in_job() noexcept;

// Registers the pool's fork handlers, once; done when the extension is
// loaded. Fork handlers registered after them run before them in the parent
// (the pool's lock is taken last and released first).
void register_fork_handlers() noexcept;

// Parses a thread-count setting: a positive integer, capped at kMaxThreads;
// 0 for anything else (unset, empty, not a number, zero or negative).
size_t parse_thread_count(const char* text) noexcept;

// ceil(n / threads()), at least `min_len` and at least 1: the length of one
// part when a job is split into one part per worker.
size_t part_length(size_t n, size_t min_len = 1) noexcept;

// Runs body(part, begin, end) for the parts [k*len, min(n, (k+1)*len)).
// Parts run concurrently; each part is one call.
void for_parts(size_t n, size_t len, const std::function<void(size_t, size_t, size_t)>& body);

// Adaptive split into at least threads() pieces of at least `min_len`
// elements each; body(begin, end) may be called many times.
void for_range(size_t n, size_t min_len, const std::function<void(size_t, size_t)>& body);

// Ends at once the short spinning wait of workers that finished a job (they
// wait so for the next job before they sleep): called before another
// library's threads are to run, which would otherwise share the CPUs with
// them.
void release_waiting_workers() noexcept;

// memcpy of n doubles, in parallel for long runs (where the first touch of
// fresh pages costs more than the copy itself).
void copy_doubles(const double* from, double* to, size_t n);

// Ordered reduction: partial results of the parts (as for_parts) are
// combined left to right in part order, so the result depends only on the
// part length, never on scheduling.
template <class T, class Map, class Combine>
T reduce(size_t n, size_t len, T init, Map map, Combine combine) {
  if (n == 0) return init;
  if (len == 0) len = 1;
  const size_t parts = (n + len - 1) / len;
  std::vector<T> partial(parts, init);
  for_parts(n, len, [&](size_t k, size_t b, size_t e) { partial[k] = map(b, e); });
  T acc = partial[0];
  for (size_t k = 1; k < parts; ++k) acc = combine(acc, partial[k]);
  return acc;
}

}  // namespace zorva::pool
