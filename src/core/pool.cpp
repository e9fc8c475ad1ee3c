#include "core/pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

namespace zorva::pool {

namespace {
thread_local int job_depth = 0;

struct JobScope {
  JobScope() { ++job_depth; }
  ~JobScope() { --job_depth; }
};

size_t configured_threads() noexcept {
  size_t n = parse_thread_count(std::getenv("ZORVA_NUM_THREADS"));
  if (n == 0) n = parse_thread_count(std::getenv("ZORVA_THREADS"));
  if (n == 0) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    n = cpus > 0 ? static_cast<size_t>(cpus) : 1;
    if (n > kMaxThreads) n = kMaxThreads;
  }
  return n;
}

size_t configured_stack() noexcept {
  const char* v = std::getenv("ZORVA_STACK_SIZE");
  if (!v || !*v) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long s = std::strtoull(v, &end, 10);
  if (errno || *end || s == 0) return 0;
  return static_cast<size_t>(s);
}

struct Pool {
  std::unique_ptr<tbb::global_control> parallelism, stack;
  std::unique_ptr<tbb::task_arena> arena;
  explicit Pool(size_t n) {
    parallelism = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    if (size_t s = configured_stack())
      stack = std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, s);
    arena = std::make_unique<tbb::task_arena>(static_cast<int>(n), 1);
  }
};

Pool& the_pool() {
  // Created on first use and kept for the process.
  static Pool* p = new Pool(threads());
  return *p;
}

// Runs fn in the arena, collecting the first exception by part order.
class Errors {
 public:
  explicit Errors(size_t parts) : first_(parts) {}
  void record(size_t part, std::exception_ptr e) {
    std::lock_guard<std::mutex> g(m_);
    if (!error_ || part < first_) {
      error_ = e;
      first_ = part;
    }
  }
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex m_;
  std::exception_ptr error_;
  size_t first_;
};
}  // namespace

size_t parse_thread_count(const char* text) noexcept {
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE && v > 0) return kMaxThreads;
  if (errno || *end || v <= 0) return 0;
  return v > static_cast<long long>(kMaxThreads) ? kMaxThreads : static_cast<size_t>(v);
}

size_t threads() noexcept {
  static const size_t n = configured_threads();
  return n;
}

bool in_job() noexcept { return job_depth > 0; }

size_t part_length(size_t n, size_t min_len) noexcept {
  size_t t = threads();
  size_t len = n / t + (n % t != 0);
  if (len < min_len) len = min_len;
  return len ? len : 1;
}

void for_parts(size_t n, size_t len, const std::function<void(size_t, size_t, size_t)>& body) {
  if (n == 0) return;
  if (len == 0) len = 1;
  const size_t parts = (n + len - 1) / len;
  if (parts == 1 || in_job() || threads() == 1) {
    for (size_t k = 0; k < parts; ++k) body(k, k * len, std::min(n, (k + 1) * len));
    return;
  }
  Errors errors(parts);
  the_pool().arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, parts, 1), [&](const tbb::blocked_range<size_t>& r) {
      JobScope scope;
      for (size_t k = r.begin(); k < r.end(); ++k) {
        try {
          body(k, k * len, std::min(n, (k + 1) * len));
        } catch (...) {
          errors.record(k, std::current_exception());
        }
      }
    }, tbb::simple_partitioner());
  });
  errors.rethrow();
}

void for_range(size_t n, size_t min_len, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (min_len == 0) min_len = 1;
  if (n <= min_len || in_job() || threads() == 1) {
    body(0, n);
    return;
  }
  Errors errors(n);
  the_pool().arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, min_len), [&](const tbb::blocked_range<size_t>& r) {
      JobScope scope;
      try {
        body(r.begin(), r.end());
      } catch (...) {
        errors.record(r.begin(), std::current_exception());
      }
    }, tbb::auto_partitioner());
  });
  errors.rethrow();
}

void copy_doubles(const double* from, double* to, size_t n) {
  if (n < (size_t{1} << 20)) {
    std::memcpy(to, from, n * sizeof(double));
    return;
  }
  for_range(n, size_t{1} << 18, [&](size_t b, size_t e) { std::memcpy(to + b, from + b, (e - b) * sizeof(double)); });
}

void sort_keys(uint64_t* keys, size_t n) {
  if (in_job() || threads() == 1) {
    std::sort(keys, keys + n);
    return;
  }
  the_pool().arena->execute([&] {
    JobScope scope;
    tbb::parallel_sort(keys, keys + n);
  });
}

void sort_key_index(KeyIndex* pairs, size_t n) {
  auto less = [](const KeyIndex& a, const KeyIndex& b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); };
  if (in_job() || threads() == 1) {
    std::sort(pairs, pairs + n, less);
    return;
  }
  the_pool().arena->execute([&] {
    JobScope scope;
    tbb::parallel_sort(pairs, pairs + n, less);
  });
}

}  // namespace zorva::pool
