#include "core/buffer_memory.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace zorva::core {

std::atomic<int64_t> kept_blocks_deadline{0};
std::atomic<bool> release_on_calls{false};

namespace {
constexpr size_t kAlign = 64;
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// Blocks from this size up are mappings of our own.
constexpr size_t kMappedMin = size_t{128} << 10;
// Huge blocks, from this size up, are kept apart (a few at a time) and their
// mappings are whole 2 MiB pages.
constexpr size_t kHugeMin = size_t{32} << 20;
// Fresh blocks from this size up start on a 2 MiB boundary, so that each
// whole 2 MiB of them can be one transparent huge page: faulting in (and the
// kernel clearing) a fresh 80 MB result in 4 KiB pages costs about as much
// as the arithmetic that fills it.
constexpr size_t kHugeAlignedMin = size_t{4} << 20;
// What is kept for reuse: blocks under kHugeMin up to kKeepBytes in all, and
// a few huge ones up to kKeepHugeBytes in all. The most recently freed stay;
// the oldest go first.
constexpr size_t kKeepBytes = size_t{64} << 20;
constexpr size_t kKeepSlots = 64;
constexpr size_t kKeepHugeBytes = size_t{256} << 20;
constexpr size_t kKeepHugeSlots = 2;
constexpr int64_t kIdleNs = int64_t{kIdleSeconds} * 1'000'000'000;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapped = false;
#else
constexpr bool kMapped = true;
#endif

// A clock read costs a few nanoseconds this way (no time-stamp counter);
// its steps of a few milliseconds are far finer than the idle period.
int64_t now_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

size_t round_up(size_t bytes, size_t to) noexcept { return (bytes + to - 1) / to * to; }

enum class Kind { Heap, Mapped, Huge };
Kind kind_of(size_t bytes) noexcept {
  if (!kMapped || bytes < kMappedMin) return Kind::Heap;
  return bytes < kHugeMin ? Kind::Mapped : Kind::Huge;
}
// The length of the mapping that holds a block of `bytes`; the same on the
// way in and the way out, so the block itself needs no header.
size_t mapping_bytes(Kind k, size_t bytes) noexcept {
  const size_t step = std::max(k == Kind::Huge ? kHugePage : kPage, std::bit_floor(bytes) >> 4);
  return round_up(bytes, step);
}

// Unmapping part of a larger mapping splits it in two, which the system
// refuses once the process has as many mappings as it may; the pages are
// then given back all the same, and only their addresses stay reserved.
void unmap(void* p, size_t bytes) noexcept {
  if (munmap(p, bytes) != 0) madvise(p, bytes, MADV_DONTNEED);
}

void* map_pages(size_t bytes) noexcept {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// A fresh mapping of `bytes` (a multiple of kPage) on a kHugePage boundary,
// its pages zero until written, with transparent huge pages: far fewer page
// faults at the first write, though one touched value then takes 2 MiB.
void* map_huge(size_t bytes) noexcept {
  const size_t span = bytes + kHugePage;
  void* raw = map_pages(span);
  if (!raw) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = round_up(at, kHugePage);
  const size_t head = start - at, tail = span - head - bytes;
  if (head) munmap(raw, head);
  if (tail) munmap(reinterpret_cast<void*>(start + bytes), tail);
  auto* p = reinterpret_cast<void*>(start);
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

struct Slot {
  void* p = nullptr;
  size_t bytes = 0;
  int64_t freed = 0;
};

// Kept blocks of one kind, the oldest freed first.
template <size_t Slots>
struct Kept {
  Slot slots[Slots];
  size_t count = 0, held = 0;

  // The smallest block of `need` bytes or more, and at most `most`; Slots if
  // there is none.
  size_t best_fit(size_t need, size_t most) const noexcept {
    size_t found = Slots;
    for (size_t i = 0; i < count; ++i)
      if (slots[i].bytes >= need && slots[i].bytes <= most && (found == Slots || slots[i].bytes < slots[found].bytes))
        found = i;
    return found;
  }
  Slot remove(size_t i) noexcept {
    const Slot s = slots[i];
    for (size_t j = i + 1; j < count; ++j) slots[j - 1] = slots[j];
    --count;
    held -= s.bytes;
    return s;
  }
  // Moves the `n` oldest into out.
  void drop_oldest(size_t n, Slot* out, size_t& out_count) noexcept {
    for (size_t i = 0; i < n; ++i) {
      out[out_count++] = slots[i];
      held -= slots[i].bytes;
    }
    for (size_t j = n; j < count; ++j) slots[j - n] = slots[j];
    count -= n;
  }
  // Moves the blocks unused since before `cutoff` into out.
  void drop_idle(int64_t cutoff, Slot* out, size_t& out_count) noexcept {
    size_t n = 0;
    while (n < count && slots[n].freed <= cutoff) ++n;
    drop_oldest(n, out, out_count);
  }
  // Keeps a block, moving the oldest that it displaces into out.
  void keep(const Slot& s, size_t max_bytes, Slot* out, size_t& out_count) noexcept {
    size_t n = 0, after = held + s.bytes;
    while (n < count && (count - n == Slots || after > max_bytes)) after -= slots[n++].bytes;
    drop_oldest(n, out, out_count);
    slots[count++] = s;
    held += s.bytes;
  }
};

// The thread that gives kept blocks back once they have gone unused for the
// idle period, whether or not the library is called again: a program that
// has finished its numeric work and goes on with other things returns to
// the memory its live data needs. It is started when a block is first kept,
// sleeps without a timeout while nothing is kept (a process with nothing
// kept is never woken), and otherwise wakes once the oldest kept block has
// gone idle. It knows nothing of Python; it is detached, so it never holds
// up the process's exit, and blocks every signal, which stay with the
// threads that handle them. A forked child, where it does not exist, starts
// its own when it first keeps a block.
class Releaser {
 public:
  Releaser() noexcept { construct(); }

  // After a block was kept: starts the thread the first time, and wakes it
  // when it sleeps with nothing to wait for. A deadline set while it is
  // sleeping towards an earlier one needs no wake: kept blocks only age.
  void block_kept() noexcept {
    const State state = state_.load(std::memory_order_acquire);
    // A thread made now reads the deadline after it was set.
    if (state == State::NotStarted) return start();
    if (state == State::Failed) return;
    // Running, or being started by another caller (the thread may already
    // have parked). The deadline was stored before in the same single total
    // order (see set_deadline): either this sees the thread parked, or the
    // thread sees the deadline before it parks.
    if (!parked_.load(std::memory_order_seq_cst)) return;
    std::lock_guard<std::mutex> lock(mutex());
    parked_.store(false, std::memory_order_relaxed);
    cv().notify_one();
  }

  void after_fork_child() noexcept {
    // The parent's thread may have held the lock at the fork.
    construct();
    parked_.store(false, std::memory_order_relaxed);
    state_.store(State::NotStarted, std::memory_order_relaxed);
    release_on_calls.store(false, std::memory_order_relaxed);
  }

 private:
  enum class State : int { NotStarted, Starting, Running, Failed };
  // Wakes this long after the oldest kept block's deadline: the clock that
  // dates blocks runs up to a tick behind, and blocks freed in the same
  // quarter second go back together.
  static constexpr int64_t kSlackNs = 250'000'000;

  void construct() noexcept {
    new (&mutex_) std::mutex;
    new (&cv_) std::condition_variable;
  }
  std::mutex& mutex() noexcept { return *std::launder(reinterpret_cast<std::mutex*>(&mutex_)); }
  std::condition_variable& cv() noexcept {
    return *std::launder(reinterpret_cast<std::condition_variable*>(&cv_));
  }

  void start() noexcept {
    State expected = State::NotStarted;
    if (!state_.compare_exchange_strong(expected, State::Starting, std::memory_order_acq_rel)) return;
    // The thread inherits the creator's mask: every signal blocked from its
    // first instruction on.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    bool ok = pthread_attr_init(&attr) == 0;
    if (ok) {
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_attr_setstacksize(&attr, size_t{64} << 10);
      pthread_t thread;
      ok = pthread_create(&thread, &attr, &Releaser::entry, this) == 0;
      pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Without the thread, kept blocks still go back at the next call into
    // the library.
    if (!ok) release_on_calls.store(true, std::memory_order_relaxed);
    state_.store(ok ? State::Running : State::Failed, std::memory_order_release);
  }

  static void* entry(void* self) noexcept {
    pthread_setname_np(pthread_self(), "zorva-release");
    static_cast<Releaser*>(self)->run();
    return nullptr;
  }

  [[noreturn]] void run() noexcept {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex());
        int64_t deadline = kept_blocks_deadline.load(std::memory_order_relaxed);
        if (deadline == 0) {
          parked_.store(true, std::memory_order_seq_cst);
          deadline = kept_blocks_deadline.load(std::memory_order_seq_cst);
          if (deadline == 0) {
            cv().wait(lock, [this] { return !parked_.load(std::memory_order_relaxed); });
            continue;
          }
          parked_.store(false, std::memory_order_relaxed);
        }
        const int64_t wait_ns = deadline + kSlackNs - now_ns();
        if (wait_ns > 0) cv().wait_for(lock, std::chrono::nanoseconds(wait_ns));
      }
      release_idle_blocks_now();
    }
  }

  alignas(std::mutex) unsigned char mutex_[sizeof(std::mutex)];
  alignas(std::condition_variable) unsigned char cv_[sizeof(std::condition_variable)];
  std::atomic<bool> parked_{false};
  std::atomic<State> state_{State::NotStarted};
};

// Never destroyed, like the cache.
Releaser& releaser() noexcept {
  static Releaser* r = new Releaser;
  return *r;
}

// Its lock is a flag held for a few loads and stores, never while waiting for
// anything else (the system calls happen after it is let go), and is not
// taken around fork(): a prepare handler holding it could wait for a thread
// that the library's own fork handler is waiting for in turn. A child forked
// while a thread was changing the lists starts with empty ones instead (the
// blocks they held stay mapped in the child, unused).
class Cache {
 public:
  static constexpr size_t kMaxDropped = kKeepSlots + kKeepHugeSlots;

  // A kept block for `bytes` (a mapping length), trimmed to it; null when
  // none fits. A huge request that none fits gives back the kept huge blocks
  // first, all too small for it: the new block replaces them.
  void* take(Kind k, size_t bytes) noexcept {
    Slot dropped[kMaxDropped];
    size_t n_dropped = 0;
    Slot got;
    {
      Guard guard(*this);
      if (k == Kind::Huge) {
        const size_t i = huge_.best_fit(bytes, SIZE_MAX);
        if (i < kKeepHugeSlots)
          got = huge_.remove(i);
        else
          huge_.drop_oldest(huge_.count, dropped, n_dropped);
      } else {
        // A block at most twice the size: trimming a much larger one would
        // throw away the pages that make it worth keeping.
        const size_t i = regular_.best_fit(bytes, 2 * bytes);
        if (i < kKeepSlots) got = regular_.remove(i);
      }
      if (got.p || n_dropped) set_deadline();
    }
    release(dropped, n_dropped);
    if (got.p && got.bytes > bytes) unmap(static_cast<char*>(got.p) + bytes, got.bytes - bytes);
    return got.p;
  }

  void give(Kind k, void* p, size_t bytes) noexcept {
    if (k == Kind::Huge && bytes > kKeepHugeBytes) {
      unmap(p, bytes);
      return;
    }
    const int64_t now = now_ns();
    Slot dropped[kMaxDropped + 1];
    size_t n_dropped = 0;
    {
      Guard guard(*this);
      drop_idle(now - kIdleNs, dropped, n_dropped);
      const Slot s{p, bytes, now};
      if (k == Kind::Huge)
        huge_.keep(s, kKeepHugeBytes, dropped, n_dropped);
      else
        regular_.keep(s, kKeepBytes, dropped, n_dropped);
      set_deadline();
    }
    release(dropped, n_dropped);
    releaser().block_kept();
  }

  // Gives back the blocks unused since before `cutoff` (all for INT64_MAX).
  void release_idle(int64_t cutoff) noexcept {
    Slot dropped[kMaxDropped];
    size_t n_dropped = 0;
    {
      Guard guard(*this);
      drop_idle(cutoff, dropped, n_dropped);
      set_deadline();
    }
    release(dropped, n_dropped);
  }

  size_t held() noexcept {
    Guard guard(*this);
    return regular_.held + huge_.held;
  }

  // A forked child starts with nothing kept: the thread that would give
  // the blocks back stayed with the parent. Lists caught half changed are
  // emptied instead, their blocks left mapped and unused.
  void after_fork_child() noexcept {
    if (!busy_.load(std::memory_order_relaxed)) {
      release(regular_.slots, regular_.count);
      release(huge_.slots, huge_.count);
    }
    regular_.count = regular_.held = huge_.count = huge_.held = 0;
    kept_blocks_deadline.store(0, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_relaxed);
  }

 private:
  struct Guard {
    explicit Guard(Cache& c) noexcept : c_(c) {
      while (c_.busy_.exchange(true, std::memory_order_acquire))
        for (unsigned spins = 0; c_.busy_.load(std::memory_order_relaxed); ++spins)
          if (spins >= 64) std::this_thread::yield();
    }
    ~Guard() { c_.busy_.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Cache& c_;
  };

  void drop_idle(int64_t cutoff, Slot* out, size_t& out_count) noexcept {
    regular_.drop_idle(cutoff, out, out_count);
    huge_.drop_idle(cutoff, out, out_count);
  }
  // Under the lock: when the oldest kept block goes idle.
  void set_deadline() noexcept {
    int64_t oldest = INT64_MAX;
    if (regular_.count) oldest = regular_.slots[0].freed;
    if (huge_.count && huge_.slots[0].freed < oldest) oldest = huge_.slots[0].freed;
    // Never 0 while something is kept: 0 means nothing is. Sequentially
    // consistent, for the handshake with the releasing thread's parking.
    kept_blocks_deadline.store(oldest == INT64_MAX ? 0 : (oldest + kIdleNs) | 1, std::memory_order_seq_cst);
  }
  static void release(const Slot* s, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) unmap(s[i].p, s[i].bytes);
  }

  std::atomic<bool> busy_{false};
  Kept<kKeepSlots> regular_;
  Kept<kKeepHugeSlots> huge_;
};

// Never destroyed: blocks are freed by threads and destructors that may run
// after the static ones.
Cache& cache() noexcept {
  static Cache* c = [] {
    auto* made = new Cache;
    releaser();
    pthread_atfork(nullptr, nullptr, [] {
      cache().after_fork_child();
      releaser().after_fork_child();
    });
    return made;
  }();
  return *c;
}
// Made when the extension is loaded, before any thread can fork.
[[maybe_unused]] const bool cache_made = (cache(), true);

void* heap_block(size_t bytes, bool zero) noexcept {
  void* p = std::aligned_alloc(kAlign, round_up(bytes, kAlign));
  if (p && zero) std::memset(p, 0, bytes);
  return p;
}

// Blocks of our own mappings in use. Each is at most one of the process's
// mappings (neighbours merge, and freeing one between two live ones splits
// theirs), and the system allows about 65,000 in all, shared with everything
// else in the process: past kMaxLiveMappings blocks come from the C heap.
constexpr size_t kMaxLiveMappings = 16384;
std::atomic<size_t> live_mappings{0};

// A C heap block standing in for a mapping. Its address is kAlign past a
// page boundary, where a mapping's never is, so block_free can tell the two
// apart without a header.
void* heap_stand_in(size_t bytes, bool zero) noexcept {
  auto* q = static_cast<char*>(std::aligned_alloc(kPage, round_up(bytes + kAlign, kPage)));
  if (!q) return nullptr;
  if (zero) std::memset(q + kAlign, 0, bytes);
  return q + kAlign;
}
bool is_stand_in(const void* p) noexcept { return reinterpret_cast<uintptr_t>(p) % kPage != 0; }

// A block of our own mappings: a kept one, else a fresh mapping. When the
// system refuses one (no memory, or no mapping left), the kept blocks are
// given back and it is asked once more; when there are too many mappings
// already, the C heap stands in.
void* mapped_block(Kind k, size_t bytes, bool zero) noexcept {
  const size_t m = mapping_bytes(k, bytes);
  void* p = cache().take(k, m);
  // A kept block is cheaper to clear than fresh zero pages are to fault in.
  if (p && zero) std::memset(p, 0, bytes);
  if (!p && live_mappings.load(std::memory_order_relaxed) < kMaxLiveMappings) {
    // Transparent huge pages from kHugeAlignedMin up, zeros included: their
    // first reads then map the shared zero page 2 MiB at a time, and a loop
    // that makes and fills blocks of ever new sizes takes a fault per 2 MiB
    // rather than per 4 KiB.
    auto fresh = [&] { return k == Kind::Huge || m >= kHugeAlignedMin ? map_huge(m) : map_pages(m); };
    p = fresh();
    if (!p && cache().held() != 0) {
      release_kept_blocks();
      p = fresh();
    }
  }
  if (!p) return heap_stand_in(bytes, zero);
  live_mappings.fetch_add(1, std::memory_order_relaxed);
  return p;
}
}  // namespace

void* block_alloc(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const Kind k = kind_of(bytes);
  return k == Kind::Heap ? heap_block(bytes, false) : mapped_block(k, bytes, false);
}

void* block_alloc_zeroed(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const Kind k = kind_of(bytes);
  return k == Kind::Heap ? heap_block(bytes, true) : mapped_block(k, bytes, true);
}

void block_free(void* p, size_t bytes) noexcept {
  if (!p) return;
  const Kind k = kind_of(bytes);
  if (k == Kind::Heap) {
    std::free(p);
    return;
  }
  if (is_stand_in(p)) {
    std::free(static_cast<char*>(p) - kAlign);
    return;
  }
  live_mappings.fetch_sub(1, std::memory_order_relaxed);
  cache().give(k, p, mapping_bytes(k, bytes));
}

size_t kept_block_bytes() noexcept { return cache().held(); }

void release_kept_blocks() noexcept { cache().release_idle(INT64_MAX); }

void release_idle_blocks_now() noexcept {
  const int64_t now = now_ns();
  if (now >= kept_blocks_deadline.load(std::memory_order_relaxed)) cache().release_idle(now - kIdleNs);
}

}  // namespace zorva::core
