#include "core/idle_release.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "core/fatal.hpp"

namespace zorva::core {

std::atomic<bool> release_on_calls{false};

int64_t coarse_now_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

namespace {

constexpr size_t kMaxKeepers = 4;
IdleKeeper* keepers[kMaxKeepers];
std::atomic<size_t> keeper_count{0};

size_t registered() noexcept { return keeper_count.load(std::memory_order_acquire); }

// The earliest deadline of all keepers; 0 when none keeps anything.
int64_t earliest_deadline(std::memory_order order) noexcept {
  int64_t earliest = 0;
  for (size_t i = 0, n = registered(); i < n; ++i) {
    const int64_t d = keepers[i]->deadline(order);
    if (d != 0 && (earliest == 0 || d < earliest)) earliest = d;
  }
  return earliest;
}

bool anything_kept() noexcept { return earliest_deadline(std::memory_order_relaxed) != 0; }

// The thread that gives idle memory back (see the header).
class Releaser {
 public:
  Releaser() noexcept { construct(); }

  void kept() noexcept {
    const State state = state_.load(std::memory_order_acquire);
    // A thread made now reads the deadline after it was set.
    if (state == State::NotStarted) return start(State::NotStarted);
    if (state == State::Failed) {
      if (coarse_now_ns() >= retry_at_.load(std::memory_order_relaxed)) start(State::Failed);
      return;
    }
    // Running, or being started by another caller (the thread may already
    // have parked). The deadline was stored before in the same single total
    // order (IdleKeeper::set_deadline): either this sees the thread parked,
    // or the thread sees the deadline before it parks. A thread waiting is
    // woken when this deadline comes before the time it waits for: it
    // publishes that time (INT64_MAX while it reads the deadlines), so
    // either this sees a time that takes the new deadline into account, or
    // one that is later and wakes it, under its lock.
    if (!parked_.load(std::memory_order_seq_cst)) {
      const int64_t earliest = earliest_deadline(std::memory_order_seq_cst);
      if (earliest == 0 || earliest + kSlackNs >= wake_at_.load(std::memory_order_seq_cst)) return;
    }
    std::lock_guard<std::mutex> lock(mutex());
    parked_.store(false, std::memory_order_relaxed);
    cv().notify_one();
  }

  // In a forked child, where the parent's thread does not exist: its lock
  // may have been held at the fork, so the lock is made anew.
  void after_fork_child() noexcept {
    construct();
    parked_.store(false, std::memory_order_relaxed);
    wake_at_.store(INT64_MAX, std::memory_order_relaxed);
    state_.store(State::NotStarted, std::memory_order_relaxed);
    release_on_calls.store(false, std::memory_order_relaxed);
    if (anything_kept()) start(State::NotStarted);
  }

 private:
  enum class State : int { NotStarted, Starting, Running, Failed };
  // Wakes this long after the earliest deadline: the coarse clock runs up to
  // a tick behind, and what goes idle in the same quarter second goes back
  // together.
  static constexpr int64_t kSlackNs = 250'000'000;
  // After a failed start the next try waits this long.
  static constexpr int64_t kRetryNs = 1'000'000'000;
  // The thread's stack: it runs little more than the keepers' release, a
  // few frames deep. glibc carves the static TLS out of the stack, so a
  // process with much of it needs the default size: tried when this fails.
  static constexpr size_t kStackBytes = size_t{256} << 10;

  void construct() noexcept {
    new (&mutex_) std::mutex;
    new (&cv_) std::condition_variable;
  }
  std::mutex& mutex() noexcept { return *std::launder(reinterpret_cast<std::mutex*>(&mutex_)); }
  std::condition_variable& cv() noexcept {
    return *std::launder(reinterpret_cast<std::condition_variable*>(&cv_));
  }

  static bool create(pthread_t& thread, void* self, size_t stack) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack) pthread_attr_setstacksize(&attr, stack);
    const bool ok = pthread_create(&thread, &attr, &Releaser::entry, self) == 0;
    pthread_attr_destroy(&attr);
    return ok;
  }

  void start(State from) noexcept {
    State expected = from;
    if (!state_.compare_exchange_strong(expected, State::Starting, std::memory_order_acq_rel)) return;
    // The thread inherits the creator's mask: every signal blocked from its
    // first instruction on.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool ok = create(thread, this, kStackBytes) || create(thread, this, 0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Without the thread, idle memory still goes back at the next call into
    // the library; the thread is tried again after a while.
    if (!ok) retry_at_.store(coarse_now_ns() + kRetryNs, std::memory_order_relaxed);
    release_on_calls.store(!ok, std::memory_order_relaxed);
    state_.store(ok ? State::Running : State::Failed, std::memory_order_release);
  }

  static void* entry(void* self) noexcept {
    pthread_setname_np(pthread_self(), "zorva-release");
    static_cast<Releaser*>(self)->run();
    return nullptr;
  }

  [[noreturn]] void run() noexcept {
    // Releases are at least kSlackNs apart, whatever a keeper does with its
    // deadline: one that cannot give back (and leaves its deadline in the
    // past) never keeps the thread spinning.
    int64_t next_release = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex());
        wake_at_.store(INT64_MAX, std::memory_order_seq_cst);
        int64_t deadline = earliest_deadline(std::memory_order_seq_cst);
        if (deadline == 0) {
          parked_.store(true, std::memory_order_seq_cst);
          deadline = earliest_deadline(std::memory_order_seq_cst);
          if (deadline == 0) {
            cv().wait(lock, [this] { return !parked_.load(std::memory_order_relaxed); });
            continue;
          }
          parked_.store(false, std::memory_order_relaxed);
        }
        const int64_t wake_at = std::max(deadline + kSlackNs, next_release);
        wake_at_.store(wake_at, std::memory_order_seq_cst);
        const int64_t wait_ns = wake_at - coarse_now_ns();
        if (wait_ns > 0) cv().wait_for(lock, std::chrono::nanoseconds(wait_ns));
        // A wake for a new deadline comes early: the wait starts again.
        if (coarse_now_ns() < next_release) continue;
      }
      release_idle_now();
      next_release = coarse_now_ns() + kSlackNs;
    }
  }

  alignas(std::mutex) unsigned char mutex_[sizeof(std::mutex)];
  alignas(std::condition_variable) unsigned char cv_[sizeof(std::condition_variable)];
  std::atomic<bool> parked_{false};
  std::atomic<State> state_{State::NotStarted};
  std::atomic<int64_t> retry_at_{0};
  // When the waiting thread will wake (coarse_now_ns time); INT64_MAX while
  // it reads the deadlines or sleeps with nothing to wait for.
  std::atomic<int64_t> wake_at_{INT64_MAX};
};

// Never destroyed: keepers give memory back from threads and destructors
// that may run after the static ones.
Releaser& releaser() noexcept {
  static Releaser* r = new Releaser;
  return *r;
}

void before_fork() noexcept {
  for (size_t i = registered(); i-- > 0;) keepers[i]->before_fork();
}
void after_fork_parent() noexcept {
  for (size_t i = 0, n = registered(); i < n; ++i) keepers[i]->after_fork_parent();
}
void after_fork_child() noexcept {
  for (size_t i = 0, n = registered(); i < n; ++i) keepers[i]->after_fork_child();
  releaser().after_fork_child();
}

}  // namespace

void IdleKeeper::kept() noexcept { releaser().kept(); }

void register_idle_fork_handlers() noexcept {
  static const bool registered = [] {
    releaser();
    return pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child) == 0;
  }();
  (void)registered;
}

void register_idle_keeper(IdleKeeper& keeper) {
  // Registration happens while the extension loads and when the FFT cache
  // is first made.
  static std::mutex* lock = new std::mutex;
  std::lock_guard<std::mutex> held(*lock);
  register_idle_fork_handlers();
  const size_t n = keeper_count.load(std::memory_order_relaxed);
  if (n == kMaxKeepers) fatal(fmt::format("more than {} keepers of idle memory registered", kMaxKeepers));
  keepers[n] = &keeper;
  keeper_count.store(n + 1, std::memory_order_release);
}

void release_idle_now() noexcept {
  const int64_t now = coarse_now_ns();
  for (size_t i = 0, n = registered(); i < n; ++i) {
    const int64_t d = keepers[i]->deadline();
    if (d != 0 && now >= d) keepers[i]->release_idle(now - kIdleNs);
  }
}

}  // namespace zorva::core
