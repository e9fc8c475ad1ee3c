#include "core/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <immintrin.h>

#include "core/fatal.hpp"
#include "core/idle_release.hpp"

namespace zorva::pool {

namespace {
thread_local int job_depth = 0;

struct JobScope {
  JobScope() { ++job_depth; }
  ~JobScope() { --job_depth; }
};

// The smallest worker stack taken from ZORVA_STACK_SIZE: below it the
// scheduler's own frames and the kernels' recursion could overflow it.
constexpr size_t kMinStack = size_t{256} << 10;
// A build with AddressSanitizer gives every local its own slot between guard
// zones, so frames grow several-fold (Highway's sorting network, held in
// vector registers otherwise, then takes about 150 KB): such a build gives
// the workers that many times the stack asked for.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif

size_t online_cpus() noexcept {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  size_t n = cpus > 0 ? static_cast<size_t>(cpus) : 1;
  return n > kMaxThreads ? kMaxThreads : n;
}

size_t requested_threads() noexcept {
  size_t n = parse_thread_count(std::getenv("ZORVA_NUM_THREADS"));
  if (n == 0) n = parse_thread_count(std::getenv("ZORVA_THREADS"));
  return n ? n : online_cpus();
}

void note(const std::string& text) noexcept {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// ---- what the system allows ------------------------------------------------------

// Starts up to `want` threads with `stack` bytes of stack (0: the system's
// default) and holds them until the last one is started or one could not be;
// then lets them all finish. Returns how many were running at once.
size_t start_threads(size_t want, size_t stack) noexcept {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  } gate;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  if (stack && pthread_attr_setstacksize(&attr, stack) != 0) {
    pthread_attr_destroy(&attr);
    return 0;
  }
  auto wait_at_gate = [](void* p) -> void* {
    Gate& g = *static_cast<Gate*>(p);
    std::unique_lock<std::mutex> lock(g.m);
    g.cv.wait(lock, [&] { return g.open; });
    return nullptr;
  };
  std::vector<pthread_t> started;
  try {
    started.reserve(want);
    for (size_t i = 0; i < want; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, wait_at_gate, &gate) != 0) break;
      started.push_back(t);
    }
  } catch (...) {
    // no memory for the list: the threads started so far are counted
  }
  pthread_attr_destroy(&attr);
  {
    std::lock_guard<std::mutex> lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  return started.size();
}

// A number from a one-line kernel file, or `otherwise`.
size_t read_count(const char* path, size_t otherwise) noexcept {
  FILE* f = std::fopen(path, "r");
  if (!f) return otherwise;
  unsigned long long v = 0;
  const bool ok = std::fscanf(f, "%llu", &v) == 1;
  std::fclose(f);
  return ok ? static_cast<size_t>(v) : otherwise;
}

// How many more threads the machine as a whole can start, as far as the
// kernel's limits tell (SIZE_MAX when they cannot be read). Checking a
// request against the machine's real capacity starts every thread asked
// for, so a request close to these limits is turned down without trying:
// the trial would take the last free thread ids from every other process.
size_t system_thread_room() noexcept {
  const size_t unknown = std::numeric_limits<size_t>::max();
  size_t limit =
      std::min(read_count("/proc/sys/kernel/threads-max", unknown), read_count("/proc/sys/kernel/pid_max", unknown));
  size_t used = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double a, b, c;
    unsigned long long running = 0, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %llu/%llu", &a, &b, &c, &running, &total) == 5) used = total;
    std::fclose(f);
  }
  size_t room = limit == unknown ? unknown : (limit > used ? limit - used : 0);
  // A cgroup's own limit on tasks, where there is one (cgroup v2).
  const size_t group_max = read_count("/sys/fs/cgroup/pids.max", unknown);
  if (group_max != unknown) {
    const size_t group_used = read_count("/sys/fs/cgroup/pids.current", 0);
    room = std::min(room, group_max > group_used ? group_max - group_used : 0);
  }
  return room;
}

// How many CPUs this process may keep busy at once: those its affinity mask
// allows, fewer under a CPU quota of its control group (cgroup v2's cpu.max
// or v1's CFS quota).
size_t usable_cpus() noexcept {
  size_t n = online_cpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::min<size_t>(n, static_cast<size_t>(CPU_COUNT(&set)));
  auto limit_by = [&n](long long quota, long long period) {
    if (quota > 0 && period > 0) n = std::min<size_t>(n, static_cast<size_t>((quota + period - 1) / period));
  };
  if (FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
    long long quota = 0, period = 0;
    if (std::fscanf(f, "%lld %lld", &quota, &period) == 2) limit_by(quota, period);  // "max ..." reads nothing
    std::fclose(f);
  } else {
    const size_t none = std::numeric_limits<size_t>::max();
    const size_t quota = read_count("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", none);  // -1 (none) reads as none
    const size_t period = read_count("/sys/fs/cgroup/cpu/cpu.cfs_period_us", none);
    if (quota != none && period != none && quota < (size_t{1} << 40))
      limit_by(static_cast<long long>(quota), static_cast<long long>(period));
  }
  return std::max<size_t>(n, 1);
}

// ---- the pool's settings -----------------------------------------------------------

// Held while the settings are worked out and the arena is created, and
// across fork(), so that a child never inherits either half done.
std::mutex setup_mutex;
std::atomic<bool> settled{false};
size_t pool_threads = 1;  // set once, under setup_mutex, before `settled`
size_t pool_stack = 0;    // 0: the scheduler's default

struct Pool {
  std::unique_ptr<tbb::global_control> parallelism, stack;
  std::unique_ptr<tbb::task_arena> arena;
  // Whether workers wait for the next job spinning (see linger_after_job):
  // only where every thread of the pool has a CPU of its own, since a
  // spinning worker would otherwise take the time of the thread it waits for.
  bool linger;
  Pool(size_t n, size_t stack_size) : linger(n <= usable_cpus()) {
    parallelism = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    if (stack_size) stack = std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, stack_size);
    arena = std::make_unique<tbb::task_arena>(static_cast<int>(n), 1);
  }
};
std::atomic<Pool*> pool{nullptr};  // created on first parallel use, kept for the process

// True in a child forked after the pool started: the workers stayed with
// the parent, and the scheduler's state is a copy taken while the parent
// may have been in the middle of a job. Every call of the child runs its
// parts on the calling thread, in the same parts, so results keep their bits.
std::atomic<bool> inherited{false};

void before_fork() { setup_mutex.lock(); }
void after_fork_parent() { setup_mutex.unlock(); }
void after_fork_child() {
  if (pool.load(std::memory_order_relaxed)) inherited.store(true, std::memory_order_relaxed);
  setup_mutex.unlock();
}
// When the extension is loaded, so that no fork can copy setup_mutex while
// the first use holds it.
[[maybe_unused]] const bool fork_handlers_registered = (register_fork_handlers(), true);

// ZORVA_STACK_SIZE: a whole number of bytes, at least kMinStack, that the
// system accepts for a thread. Anything else is ignored (with one note) in
// favour of the scheduler's default.
size_t settle_stack() noexcept {
  const char* text = std::getenv("ZORVA_STACK_SIZE");
  if (!text || !*text) return 0;
  size_t size = 0;
  bool digits = true;
  for (const char* c = text; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
  if (digits) {
    errno = 0;
    unsigned long long v = std::strtoull(text, nullptr, 10);
    if (errno == 0 && v <= std::numeric_limits<size_t>::max()) size = static_cast<size_t>(v);
  }
  if (size >= kMinStack && size <= std::numeric_limits<size_t>::max() / kStackScale &&
      start_threads(1, size * kStackScale) == 1)
    return size * kStackScale;
  note(
      fmt::format("zorva: ignoring ZORVA_STACK_SIZE={}: the worker threads need a whole number of bytes, at "
                  "least {}, that the system can give a thread; they keep the default stack size\n",
                  text, kMinStack));
  return 0;
}

// The thread count asked for, when the system can start that many workers
// (the calling thread is the last one) right now; otherwise one per CPU, or
// fewer when not even twice as many could be started, with one note.
size_t settle_threads(size_t stack) noexcept {
  const size_t asked = requested_threads();
  if (asked <= 1) return 1;
  const size_t workers = asked - 1;
  if (!stack) stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  const size_t cpus = online_cpus();
  const size_t room = system_thread_room() / 2;
  size_t started;
  if (workers <= room) {
    started = start_threads(workers, stack);
    if (started == workers) return asked;
  } else {
    // Beyond what the machine has room for: only the fallback is tried.
    started = start_threads(std::min(room, 2 * (std::min(cpus, asked) - 1)), stack);
  }
  const size_t use = std::min({cpus, asked, started / 2 + 1});
  note(
      fmt::format("zorva: cannot start the {} worker threads of a pool of {} threads; the pool uses {} "
                  "thread{}\n",
                  workers, asked, use, use == 1 ? "" : "s"));
  return use;
}

void settle_locked() noexcept {
  if (settled.load(std::memory_order_relaxed)) return;
  pool_stack = settle_stack();
  pool_threads = settle_threads(pool_stack);
  settled.store(true, std::memory_order_release);
}

Pool& the_pool() {
  if (Pool* p = pool.load(std::memory_order_acquire)) [[likely]]
    return *p;
  std::lock_guard<std::mutex> lock(setup_mutex);
  settle_locked();
  Pool* p = pool.load(std::memory_order_relaxed);
  if (!p) {
    p = new Pool(pool_threads, pool_stack);
    pool.store(p, std::memory_order_release);
  }
  return *p;
}

// Whether a call runs its parts one after another on the calling thread.
bool inline_call(size_t parts) noexcept {
  return parts <= 1 || in_job() || threads() == 1 || inherited.load(std::memory_order_relaxed);
}

// Workers that find no work go to sleep within some tens of microseconds,
// and waking one takes as long again, several times that on a virtual
// machine, where an idle CPU is handed back to the host. A program whose
// parallel calls come a few hundred microseconds apart (a training step's
// short element-wise steps between its products) would pay that on every
// call. So after a job the workers wait for the next one a while longer,
// spinning, as OpenMP runtimes' workers do. Any job's start ends the wait,
// and so does release_waiting_workers (the linear-algebra library's own
// threads are about to run).
constexpr auto kLinger = std::chrono::microseconds(300);
std::atomic<size_t> jobs_running{0};
// Raised by release_waiting_workers: waiting workers stop when it changes.
std::atomic<uint64_t> releases{0};
// Waiting tasks queued or running: new ones are queued only when none is
// left, so that callers on several threads never pile them up.
std::atomic<size_t> lingering{0};

// One worker's wait for the next job: until a job starts, the waiting
// workers are released, or kLinger has passed.
void wait_for_next_job(uint64_t release) noexcept {
  const auto until = std::chrono::steady_clock::now() + kLinger;
  for (unsigned spin = 1;
       jobs_running.load(std::memory_order_relaxed) == 0 && releases.load(std::memory_order_relaxed) == release;
       ++spin) {
    _mm_pause();
    if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  lingering.fetch_sub(1, std::memory_order_relaxed);
}

// Counts a job on the pool as running for its whole extent, exceptions
// included; the last one to end sets the workers waiting.
class RunningJob {
 public:
  explicit RunningJob(Pool& p) : pool_(p) { jobs_running.fetch_add(1, std::memory_order_relaxed); }
  ~RunningJob() {
    if (jobs_running.fetch_sub(1, std::memory_order_relaxed) == 1 && pool_.linger) linger_after_job();
  }
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;

 private:
  // The calling thread queues one waiting task; the worker that takes it
  // queues the others before it waits itself. Queuing a task costs the
  // queuing thread one to two microseconds, so queuing all of them here would
  // add that much per worker to every call made in a loop.
  void linger_after_job() noexcept {
    const size_t workers = pool_threads - 1;
    size_t none = 0;
    if (workers == 0 || !lingering.compare_exchange_strong(none, workers, std::memory_order_relaxed)) return;
    tbb::task_arena* arena = pool_.arena.get();
    try {
      arena->enqueue([arena, workers, release = releases.load(std::memory_order_relaxed)] {
        size_t queued = 1;
        try {
          for (; queued < workers; ++queued) arena->enqueue([release] { wait_for_next_job(release); });
        } catch (...) {
          lingering.fetch_sub(workers - queued, std::memory_order_relaxed);  // no memory: fewer wait
        }
        wait_for_next_job(release);
      });
    } catch (...) {
      lingering.fetch_sub(workers, std::memory_order_relaxed);
    }
  }
  Pool& pool_;
};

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

void register_fork_handlers() noexcept {
  // The memory keepers' handler first, so that it runs after this one.
  core::register_idle_fork_handlers();
  static const bool registered = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
  (void)registered;
}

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
  if (!settled.load(std::memory_order_acquire)) [[unlikely]] {
    std::lock_guard<std::mutex> lock(setup_mutex);
    settle_locked();
  }
  return pool_threads;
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
  if (inline_call(parts)) {
    for (size_t k = 0; k < parts; ++k) body(k, k * len, std::min(n, (k + 1) * len));
    return;
  }
  Errors errors(parts);
  Pool& p = the_pool();
  RunningJob job(p);
  p.arena->execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, parts, 1),
        [&](const tbb::blocked_range<size_t>& r) {
          JobScope scope;
          for (size_t k = r.begin(); k < r.end(); ++k) {
            try {
              body(k, k * len, std::min(n, (k + 1) * len));
            } catch (...) {
              if (is_forced_unwind()) throw;  // a thread being ended is never held back
              errors.record(k, std::current_exception());
            }
          }
        },
        tbb::simple_partitioner());
  });
  errors.rethrow();
}

void for_range(size_t n, size_t min_len, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (min_len == 0) min_len = 1;
  if (n <= min_len || inline_call(n)) {
    body(0, n);
    return;
  }
  Errors errors(n);
  Pool& p = the_pool();
  RunningJob job(p);
  // Calls from one thread often run over the same data again (an
  // element-wise step in a loop, the next step over its result). The
  // affinity partitioner gives each part to the worker that ran it the last
  // time, whose cache still holds that slice: on 8 threads an addition or
  // a scaling of 10^5 to 10^6 values takes about a third less time than with
  // parts taken by whichever worker comes first (a costlier map such as exp
  // gains less). Only which thread runs a part changes, never the parts'
  // values.
  thread_local tbb::affinity_partitioner affinity;
  p.arena->execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, min_len),
        [&](const tbb::blocked_range<size_t>& r) {
          JobScope scope;
          try {
            body(r.begin(), r.end());
          } catch (...) {
            if (is_forced_unwind()) throw;
            errors.record(r.begin(), std::current_exception());
          }
        },
        affinity);
  });
  errors.rethrow();
}

void release_waiting_workers() noexcept { releases.fetch_add(1, std::memory_order_relaxed); }

void copy_doubles(const double* from, double* to, size_t n) {
  if (n == 0) return;  // either pointer may then be null, which memcpy may not be given
  if (n < (size_t{1} << 20)) {
    std::memcpy(to, from, n * sizeof(double));
    return;
  }
  for_range(n, size_t{1} << 18, [&](size_t b, size_t e) { std::memcpy(to + b, from + b, (e - b) * sizeof(double)); });
}

}  // namespace zorva::pool
