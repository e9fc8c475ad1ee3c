// Memory kept for reuse, given back once it has gone unused for a while.
//
// Parts of the library keep memory between calls because making it again
// costs time: value blocks (buffer_memory) and FFT plans. Each such keeper
// says when the oldest thing it keeps goes idle; one background thread,
// "zorva-release", gives back what has gone unused for kIdleSeconds, whether
// or not the library is called again, so that a program that has finished
// its numeric work returns to the memory its live data needs.
//
// The thread is started when something is first kept. It sleeps without a
// timeout while nothing is kept (a process with nothing kept is never woken)
// and otherwise wakes a quarter second after the earliest deadline. It knows
// nothing of Python, is detached (it never holds up the process's exit) and
// blocks every signal. When it cannot be started, every call into the
// library gives back what has gone idle instead, and it is tried again at
// the next thing kept a second or more after the failure. Whatever a keeper
// does with its deadline, the thread gives back at most once a quarter
// second.
//
// Fork: before a fork each keeper waits for any change it has in progress
// and holds off new ones, so that the child sees nothing half done; the
// child then gives back, or keeps with a deadline, what its parent kept, and
// starts a thread of its own when something is still kept.
#pragma once
#include <atomic>
#include <cstdint>

namespace zorva::core {

inline constexpr int kIdleSeconds = 5;
inline constexpr int64_t kIdleNs = int64_t{kIdleSeconds} * 1'000'000'000;

// The monotonic clock, coarse: a read costs a few nanoseconds, and its
// steps of a few milliseconds are far finer than the idle period.
int64_t coarse_now_ns() noexcept;

// Something that keeps memory for reuse. Keepers are registered once and
// live for the process.
class IdleKeeper {
 public:
  IdleKeeper() = default;
  IdleKeeper(const IdleKeeper&) = delete;
  IdleKeeper& operator=(const IdleKeeper&) = delete;

  // When the oldest thing kept will have gone unused for the idle period
  // (coarse_now_ns time, never 0 then); 0 while nothing is kept.
  int64_t deadline(std::memory_order order = std::memory_order_relaxed) const noexcept {
    return deadline_.load(order);
  }
  // Gives back what has gone unused since before `cutoff` and sets the
  // deadline anew. Called by the releasing thread (or by a call into the
  // library when there is none), never with a keeper's lock held.
  virtual void release_idle(int64_t cutoff) noexcept = 0;
  // Around fork(), in the forking thread: wait for changes in progress and
  // hold off new ones; in the parent, let them go on; in the child, put the
  // state right for a process where no other thread exists.
  virtual void before_fork() noexcept {}
  virtual void after_fork_parent() noexcept {}
  virtual void after_fork_child() noexcept {}

 protected:
  ~IdleKeeper() = default;
  // Sets the deadline (0: nothing is kept). Sequentially consistent: the
  // releasing thread's parking reads it in one total order with this store.
  void set_deadline(int64_t deadline) noexcept {
    deadline_.store(deadline == 0 ? 0 : deadline | 1, std::memory_order_seq_cst);
  }
  // After something was kept (with the deadline set): starts the releasing
  // thread, or wakes it when it sleeps with nothing to wait for or waits
  // for a time past this deadline. A later deadline needs no wake: the
  // thread finds it when it wakes.
  static void kept() noexcept;

 private:
  std::atomic<int64_t> deadline_{0};
};

// Registers a keeper for the life of the process; a fifth is a fatal error.
// Their fork hooks run in registration order, before_fork in reverse. The
// order matters: the FFT plan cache's before_fork waits for plans being
// destroyed, whose tables go back to the buffer memory, so it must run
// before the buffer memory's takes its lock. Buffer memory registers while
// the library loads and the FFT cache at its first use, later.
void register_idle_keeper(IdleKeeper& keeper);
// Installs the fork handlers that run the keepers' hooks. Every other fork
// handler of the library is registered after it, so that the C library runs
// its prepare step last: it holds the keepers' locks across the fork, and a
// thread waiting for one of them must not be one that another handler's
// prepare step waits for in turn (a call in flight that frees a buffer).
void register_idle_fork_handlers() noexcept;

// Set only while the releasing thread is not running: calls into the library
// then give idle memory back themselves.
extern std::atomic<bool> release_on_calls;
void release_idle_now() noexcept;
// Called on every entry into the library: one relaxed load of a flag that is
// false while the thread does the work.
inline void release_idle_memory() noexcept {
  if (release_on_calls.load(std::memory_order_relaxed)) release_idle_now();
}

}  // namespace zorva::core
