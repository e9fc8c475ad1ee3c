#include "core/buffer_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zorva::core {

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
// Once kept blocks have gone back to the system, the next kColdBytes of
// fresh mappings take ordinary pages (see cold_bytes below).
constexpr size_t kColdBytes = size_t{64} << 20;
// What is kept for reuse: blocks under kHugeMin up to kKeepBytes in all, and
// a few huge ones up to kKeepHugeBytes in all. The most recently freed stay;
// the oldest go first.
constexpr size_t kKeepBytes = size_t{64} << 20;
constexpr size_t kKeepSlots = 64;
constexpr size_t kKeepHugeBytes = size_t{256} << 20;
constexpr size_t kKeepHugeSlots = 2;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapped = false;
#else
constexpr bool kMapped = true;
#endif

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

// A fresh mapping in pages of the ordinary size, even where the system
// would give huge ones unasked.
void* map_ordinary(size_t bytes) noexcept {
  void* p = map_pages(bytes);
  if (p && bytes >= kHugePage) madvise(p, bytes, MADV_NOHUGEPAGE);
  return p;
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

// Bytes of fresh mappings still to be made in ordinary pages since kept
// blocks last went back to the system. A huge page faulted in after a pause
// is often one the system has just reclaimed: virtual machines hand free
// memory back to their host a few seconds after it is freed (free page
// reporting works on whole 2 MiB pages), and the host must then supply it
// again page by page. Measured on such a machine after a 6.5 s pause: 1.3
// to 3 ms per MB in huge pages against 0.37 in ordinary ones, where a busy
// process takes 0.04 and 0.25. So the first transforms after an idle period
// take ordinary pages, and a loop that goes on making fresh blocks takes
// huge pages again once it has made kColdBytes of them.
std::atomic<size_t> cold_bytes{0};

// Takes `bytes` off the cold allowance; whether they are still within it.
bool take_cold(size_t bytes) noexcept {
  size_t left = cold_bytes.load(std::memory_order_relaxed);
  while (left != 0 && !cold_bytes.compare_exchange_weak(left, left > bytes ? left - bytes : 0, std::memory_order_relaxed)) {
  }
  return left != 0;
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

// Its lock is a flag held for a few loads and stores, never while waiting for
// anything else: the system calls that give blocks back happen after it is
// let go. Blocks taken off the lists to be given back are counted as in
// flight until they are; a fork waits for none to be in flight and holds the
// lock across the fork, so that the child sees every block its parent kept
// or was giving back in a list, and gives them all back at once.
class Cache final : public IdleKeeper {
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
      if (got.p && got.bytes > bytes) dropped[n_dropped++] = Slot{static_cast<char*>(got.p) + bytes, got.bytes - bytes};
      if (got.p || n_dropped) update_deadline();
      begin_release(n_dropped);
    }
    release(dropped, n_dropped);
    return got.p;
  }

  // Keeps a freed block (unless `keep` is false or it is too large to keep).
  void give(Kind k, void* p, size_t bytes, bool keep) noexcept {
    const int64_t now = coarse_now_ns();
    Slot dropped[kMaxDropped + 1];
    size_t n_dropped = 0;
    {
      Guard guard(*this);
      const Slot s{p, bytes, now};
      if (!keep || (k == Kind::Huge && bytes > kKeepHugeBytes)) {
        dropped[n_dropped++] = s;
      } else {
        drop_idle(now - kIdleNs, dropped, n_dropped);
        if (k == Kind::Huge)
          huge_.keep(s, kKeepHugeBytes, dropped, n_dropped);
        else
          regular_.keep(s, kKeepBytes, dropped, n_dropped);
        update_deadline();
      }
      begin_release(n_dropped);
    }
    release(dropped, n_dropped);
    if (keep && (k != Kind::Huge || bytes <= kKeepHugeBytes)) kept();
  }

  // Gives back the blocks unused since before `cutoff` (all for INT64_MAX).
  void release_idle(int64_t cutoff) noexcept override {
    Slot dropped[kMaxDropped];
    size_t n_dropped = 0;
    {
      Guard guard(*this);
      drop_idle(cutoff, dropped, n_dropped);
      update_deadline();
      begin_release(n_dropped);
    }
    if (n_dropped) cold_bytes.store(kColdBytes, std::memory_order_relaxed);
    release(dropped, n_dropped);
  }

  size_t held() noexcept {
    Guard guard(*this);
    return regular_.held + huge_.held;
  }

  // The forking thread holds the lock across the fork, once no block is in
  // flight; the others wait for it at their next change, doing nothing else.
  void before_fork() noexcept override {
    lock();
    while (in_flight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  void after_fork_parent() noexcept override { unlock(); }
  // A forked child starts with nothing kept: it gives back at once every
  // block its parent kept, the lists whole and none in flight.
  void after_fork_child() noexcept override {
    unmap_all(regular_.slots, regular_.count);
    unmap_all(huge_.slots, huge_.count);
    regular_.count = regular_.held = huge_.count = huge_.held = 0;
    set_deadline(0);
    unlock();
  }

 private:
  void lock() noexcept {
    while (busy_.exchange(true, std::memory_order_acquire))
      for (unsigned spins = 0; busy_.load(std::memory_order_relaxed); ++spins)
        if (spins >= 64) std::this_thread::yield();
  }
  void unlock() noexcept { busy_.store(false, std::memory_order_release); }
  struct Guard {
    explicit Guard(Cache& c) noexcept : c_(c) { c_.lock(); }
    ~Guard() { c_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Cache& c_;
  };

  void drop_idle(int64_t cutoff, Slot* out, size_t& out_count) noexcept {
    regular_.drop_idle(cutoff, out, out_count);
    huge_.drop_idle(cutoff, out, out_count);
  }
  // Under the lock: when the oldest kept block goes idle.
  void update_deadline() noexcept {
    int64_t oldest = INT64_MAX;
    if (regular_.count) oldest = regular_.slots[0].freed;
    if (huge_.count && huge_.slots[0].freed < oldest) oldest = huge_.slots[0].freed;
    set_deadline(oldest == INT64_MAX ? 0 : oldest + kIdleNs);
  }
  // Under the lock, for blocks just taken off the lists to be given back.
  void begin_release(size_t n) noexcept {
    if (n) in_flight_.fetch_add(1, std::memory_order_relaxed);
  }
  // After the lock: gives the blocks back, then ends their flight.
  void release(const Slot* s, size_t n) noexcept {
    if (!n) return;
    unmap_all(s, n);
    in_flight_.fetch_sub(1, std::memory_order_release);
  }
  static void unmap_all(const Slot* s, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) unmap(s[i].p, s[i].bytes);
  }

  std::atomic<bool> busy_{false};
  std::atomic<int> in_flight_{0};
  Kept<kKeepSlots> regular_;
  Kept<kKeepHugeSlots> huge_;
};

// Never destroyed: blocks are freed by threads and destructors that may run
// after the static ones.
Cache& cache() noexcept {
  static Cache* c = [] {
    auto* made = new Cache;
    register_idle_keeper(*made);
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
// `lasting`: a block for long-lived tables, which a fresh mapping serves in
// pages of the ordinary size.
void* mapped_block(Kind k, size_t bytes, bool zero, bool lasting = false) noexcept {
  const size_t m = mapping_bytes(k, bytes);
  void* p = cache().take(k, m);
  // A kept block is cheaper to clear than fresh zero pages are to fault in.
  if (p && zero) std::memset(p, 0, bytes);
  if (!p && live_mappings.load(std::memory_order_relaxed) < kMaxLiveMappings) {
    // Transparent huge pages from kHugeAlignedMin up, zeros included: their
    // first reads then map the shared zero page 2 MiB at a time, and a loop
    // that makes and fills blocks of ever new sizes takes a fault per 2 MiB
    // rather than per 4 KiB.
    // A lasting table written once gains little from them, and its last
    // huge page would be faulted in whole however little of it the table
    // takes. Nor do the first blocks after kept ones went back (cold_bytes).
    auto fresh = [&] {
      if (lasting) return map_ordinary(m);
      if (k != Kind::Huge && m < kHugeAlignedMin) return map_pages(m);
      return take_cold(m) ? map_ordinary(m) : map_huge(m);
    };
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

void* block_alloc_lasting(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const Kind k = kind_of(bytes);
  return k == Kind::Heap ? heap_block(bytes, false) : mapped_block(k, bytes, false, true);
}

void* block_alloc_zeroed(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const Kind k = kind_of(bytes);
  return k == Kind::Heap ? heap_block(bytes, true) : mapped_block(k, bytes, true);
}

namespace {
void free_block(void* p, size_t bytes, bool keep) noexcept {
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
  cache().give(k, p, mapping_bytes(k, bytes), keep);
}
}  // namespace

void block_free(void* p, size_t bytes) noexcept { free_block(p, bytes, true); }

void block_give_back(void* p, size_t bytes) noexcept { free_block(p, bytes, false); }

bool block_in_heap(size_t bytes) noexcept { return kind_of(bytes) == Kind::Heap; }

size_t kept_block_bytes() noexcept { return cache().held(); }

void release_kept_blocks() noexcept { cache().release_idle(INT64_MAX); }

}  // namespace zorva::core
