#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/buffer_memory.hpp"
#include "harness.hpp"

using namespace zorva;

namespace {
constexpr size_t kMiB = size_t{1} << 20;

struct Held {
  uint64_t* p;
  size_t bytes;
  uint64_t tag;
};

// Writes the tag into the first, middle and last word of a block (and every
// word of a small one), so that two blocks sharing memory show.
void stamp(const Held& h) {
  const size_t words = h.bytes / sizeof(uint64_t);
  if (words <= 64) {
    for (size_t i = 0; i < words; ++i) h.p[i] = h.tag;
    return;
  }
  for (size_t i = 0; i < words; i += 512) h.p[i] = h.tag;
  h.p[words - 1] = h.tag;
}
bool intact(const Held& h) {
  const size_t words = h.bytes / sizeof(uint64_t);
  if (words <= 64) {
    for (size_t i = 0; i < words; ++i)
      if (h.p[i] != h.tag) return false;
    return true;
  }
  for (size_t i = 0; i < words; i += 512)
    if (h.p[i] != h.tag) return false;
  return h.p[words - 1] == h.tag;
}

// Sizes from a few bytes to 80 MB, spread evenly over their logarithm, so
// that every kind of block and every way of reusing one turns up.
size_t random_bytes(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> e(3.0, 26.3);
  return static_cast<size_t>(std::exp2(e(rng))) / 8 * 8 + 8;
}
}  // namespace

TEST(blocks_taken_and_given_on_many_threads_never_overlap) {
  // Each thread keeps a few blocks live, frees one at random and makes
  // another; blocks kept for reuse and trimmed to a new size must hold their
  // values for their whole life, whatever the other threads take and give.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      std::mt19937_64 rng(t + 1);
      std::vector<Held> live;
      uint64_t tag = uint64_t{t} << 48;
      for (int step = 0; step < 600; ++step) {
        const size_t bytes = random_bytes(rng);
        const bool zero = rng() % 2;
        void* p = zero ? core::block_alloc_zeroed(bytes) : core::block_alloc(bytes);
        if (!p || reinterpret_cast<uintptr_t>(p) % 64 != 0) {
          ++failures;
          return;
        }
        if (zero && (static_cast<unsigned char*>(p)[0] != 0 || static_cast<unsigned char*>(p)[bytes - 1] != 0))
          ++failures;
        Held h{static_cast<uint64_t*>(p), bytes, ++tag};
        stamp(h);
        live.push_back(h);
        if (live.size() > 3) {
          const size_t k = rng() % live.size();
          if (!intact(live[k])) ++failures;
          core::block_free(live[k].p, live[k].bytes);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        }
      }
      for (const Held& h : live) {
        if (!intact(h)) ++failures;
        core::block_free(h.p, h.bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  CHECK(failures.load() == 0);
  // Whatever was freed, what is kept stays within its bound: 64 MiB of
  // blocks under 32 MiB and 256 MiB of larger ones.
  CHECK(core::kept_block_bytes() <= 320 * kMiB);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(a_freed_block_serves_the_next_of_about_its_size) {
  // Under the sanitizer every block is the C heap's, given back at once.
  core::release_kept_blocks();
  CHECK(core::kept_block_bytes() == 0);
  void* a = core::block_alloc(6 * kMiB);
  std::memset(a, 1, 6 * kMiB);
  core::block_free(a, 6 * kMiB);
  void* b = core::block_alloc(6 * kMiB - 100);
  CHECK(b == a);  // the same pages, already in memory
  core::block_free(b, 6 * kMiB - 100);
  void* c = core::block_alloc_zeroed(5 * kMiB);
  CHECK(c == a);  // a larger block, its tail given back
  CHECK(static_cast<unsigned char*>(c)[5 * kMiB - 1] == 0);
  core::block_free(c, 5 * kMiB);
  // More than twice the size is not taken: trimming it would throw away the
  // pages that make it worth keeping.
  void* d = core::block_alloc(2 * kMiB);
  CHECK(d != a);
  core::block_free(d, 2 * kMiB);
}

TEST(kept_blocks_stay_within_their_bound) {
  core::release_kept_blocks();
  std::vector<std::pair<void*, size_t>> blocks;
  for (size_t i = 0; i < 60; ++i) {
    const size_t bytes = (3 + i % 7) * kMiB + i * 4096;
    void* p = core::block_alloc(bytes);
    std::memset(p, 2, bytes);
    blocks.emplace_back(p, bytes);
  }
  for (auto [p, bytes] : blocks) core::block_free(p, bytes);
  const size_t kept = core::kept_block_bytes();
  CHECK(kept >= 32 * kMiB && kept <= 64 * kMiB);
  // A huge request that no kept block fits replaces the kept huge ones.
  void* h1 = core::block_alloc(40 * kMiB);
  core::block_free(h1, 40 * kMiB);
  CHECK(core::kept_block_bytes() == kept + 40 * kMiB);
  void* h2 = core::block_alloc(100 * kMiB);
  CHECK(core::kept_block_bytes() == kept);
  core::block_free(h2, 100 * kMiB);
  core::release_kept_blocks();
  CHECK(core::kept_block_bytes() == 0);
}

// The idle period is 5 s: run by `make tsan`, which watches the releasing
// thread; the Python tests cover the same with the whole library.
NAMED_TEST(kept_blocks_go_back_after_the_idle_period_with_no_call) {
  core::release_kept_blocks();
  for (size_t mib : {1, 2, 3, 40}) {
    void* p = core::block_alloc(mib * kMiB);
    std::memset(p, 3, mib * kMiB);
    core::block_free(p, mib * kMiB);
  }
  CHECK(core::kept_block_bytes() >= 46 * kMiB);
  // The releasing thread does it; a loaded machine may run it late.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(core::kIdleSeconds + 20);
  while (core::kept_block_bytes() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CHECK(core::kept_block_bytes() == 0);
}

TEST(children_forked_while_blocks_come_and_go_start_with_none_kept) {
  // Threads take, keep and give back blocks as fast as they can while the
  // main thread forks: every child starts with nothing kept, whatever the
  // threads were doing, and can take and keep blocks of its own.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([t, &stop] {
      std::mt19937_64 rng(t + 11);
      while (!stop.load(std::memory_order_relaxed)) {
        const size_t bytes = (size_t{128} << 10) + rng() % (48 * kMiB);
        void* p = core::block_alloc(bytes);
        if (p) static_cast<char*>(p)[bytes - 1] = 1;
        core::block_free(p, bytes);
        if (rng() % 8 == 0) core::release_kept_blocks();
      }
    });
  int failures = 0;
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const pid_t pid = fork();
    if (pid == 0) {
      bool ok = core::kept_block_bytes() == 0;
      void* p = core::block_alloc(2 * kMiB);
      ok = ok && p != nullptr;
      core::block_free(p, 2 * kMiB);
      ok = ok && core::kept_block_bytes() == 2 * kMiB;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop = true;
  for (auto& th : threads) th.join();
  CHECK(failures == 0);
}

// munmap for the whole test program, slowed down for one address: the call
// that gives back the block at slow_unmap_at says it has begun, then sleeps
// before unmapping, so that a test can fork while that block is on its way
// back. Every other call goes straight on to the system's munmap, looked up
// once at the first call; after that none takes a lock or allocates.
namespace {
std::atomic<void*> slow_unmap_at{nullptr};
std::atomic<bool> slow_unmap_begun{false};
}  // namespace
extern "C" int munmap(void* addr, size_t len) noexcept {
  static const auto next = reinterpret_cast<int (*)(void*, size_t)>(dlsym(RTLD_NEXT, "munmap"));
  if (addr && addr == slow_unmap_at.load(std::memory_order_acquire)) {
    slow_unmap_begun.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return next(addr, len);
}

TEST(children_forked_while_a_kept_block_is_unmapped_find_it_gone) {
  // A block that another thread is unmapping at the fork is on no list, so
  // a child that still had it mapped would keep it for good: the fork waits
  // until it is gone, and the child finds its pages unmapped.
  void* p = core::block_alloc(kMiB);
  CHECK(p && reinterpret_cast<uintptr_t>(p) % 4096 == 0);  // a mapping, not the C heap
  std::memset(p, 4, kMiB);
  slow_unmap_begun = false;
  slow_unmap_at = p;
  core::block_free(p, kMiB);
  std::thread giver([] { core::release_kept_blocks(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!slow_unmap_begun.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  const pid_t pid = slow_unmap_begun ? fork() : -1;
  if (pid == 0) _exit(msync(p, 4096, MS_ASYNC) != 0 && errno == ENOMEM ? 0 : 1);
  giver.join();
  slow_unmap_at = nullptr;
  CHECK(pid > 0);
  int status = 0;
  CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The "THPeligible" field of the mapping that holds `p` in /proc/self/smaps:
// whether the system may back it with huge pages (-1 when not found).
int huge_pages_eligible(const void* p) {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return -1;
  const auto at = reinterpret_cast<uintptr_t>(p);
  char line[512];
  bool inside = false;
  int found = -1;
  while (found < 0 && std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    int flag = 0;
    // A mapping's first line starts with its range; its fields follow.
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2)
      inside = lo <= at && at < hi;
    else if (inside && std::sscanf(line, "THPeligible: %d", &flag) == 1)
      found = flag;
  }
  std::fclose(f);
  return found;
}

// Whether the system hands out transparent huge pages to mappings that ask.
bool huge_pages_offered() {
  if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 0) return false;  // refused to this process
  FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (!f) return false;
  char line[128] = {};
  const bool offered = std::fgets(line, sizeof line, f) && std::strstr(line, "[never]") == nullptr;
  std::fclose(f);
  return offered;
}

TEST(fresh_blocks_after_kept_ones_went_back_take_ordinary_pages) {
  // After a pause the system's free huge pages are often ones a virtual
  // machine has handed back to its host, slow to fault in again: the first
  // 64 MiB of fresh blocks after kept ones went back take ordinary pages;
  // a loop that goes on making fresh blocks gets huge pages again.
  void* kept = core::block_alloc(8 * kMiB);
  std::memset(kept, 5, 8 * kMiB);
  core::block_free(kept, 8 * kMiB);
  core::release_kept_blocks();
  std::vector<void*> live;
  for (int i = 0; i < 9; ++i) {
    live.push_back(core::block_alloc(8 * kMiB));
    std::memset(live.back(), 6, 8 * kMiB);
  }
  // Systems older than Linux 5.0 do not say (-1).
  if (huge_pages_eligible(live[0]) >= 0) {
    for (int i = 0; i < 8; ++i) CHECK(huge_pages_eligible(live[i]) == 0);
    if (huge_pages_offered()) CHECK(huge_pages_eligible(live[8]) == 1);
  }
  for (void* p : live) core::block_free(p, 8 * kMiB);
  core::release_kept_blocks();
}
#endif
