// The releasing thread against keepers that misbehave: one that cannot give
// back never keeps it busy, and the registry's bound is enforced.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/fatal.hpp"
#include "core/idle_release.hpp"
#include "harness.hpp"
#include "signal/fft.hpp"

using namespace zorva;

namespace {

// A keeper whose release gives nothing back and leaves its deadline where
// it was, long past: the shape of a keeper whose lock is poisoned.
class StuckKeeper final : public core::IdleKeeper {
 public:
  void stick() noexcept {
    set_deadline(1);
    kept();
  }
  void unstick() noexcept {
    stuck_ = false;
    set_deadline(0);
  }
  void release_idle(int64_t) noexcept override {
    if (stuck_) ++releases;
  }
  std::atomic<int> releases{0};

 private:
  std::atomic<bool> stuck_{true};
};

// A keeper whose deadline the test sets; its releases are counted.
class ManualKeeper final : public core::IdleKeeper {
 public:
  void keep_until(int64_t deadline) noexcept {
    set_deadline(deadline);
    kept();
  }
  void release_idle(int64_t cutoff) noexcept override {
    if (deadline() != 0 && cutoff + core::kIdleNs >= deadline()) {
      ++releases;
      set_deadline(0);
    }
  }
  std::atomic<int> releases{0};
};

class NullKeeper final : public core::IdleKeeper {
 public:
  void release_idle(int64_t) noexcept override {}
};

}  // namespace

NAMED_TEST(the_releasing_thread_never_spins_on_a_keeper_that_cannot_give_back) {
  static StuckKeeper keeper;
  core::register_idle_keeper(keeper);
  keeper.stick();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const int releases = keeper.releases.load();
  keeper.unstick();
  // A quarter second apart at least: 5 or 6 in 1.2 s on a quiet machine,
  // fewer on a busy one; a spinning thread makes millions.
  CHECK(releases >= 1 && releases <= 8);
}

NAMED_TEST(a_deadline_brought_forward_wakes_the_releasing_thread) {
  // The thread waits for a deadline a minute away; a keeper's deadline that
  // moves to a moment from now must not wait for it.
  static ManualKeeper keeper;
  core::register_idle_keeper(keeper);
  keeper.keep_until(core::coarse_now_ns() + int64_t{60} * 1'000'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  keeper.keep_until(core::coarse_now_ns() + 100'000'000);
  for (int i = 0; i < 100 && keeper.releases == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CHECK(keeper.releases == 1);
}

TEST(a_fifth_keeper_of_idle_memory_is_a_fatal_error) {
  // The library's own keepers (buffer memory, the FFT plan cache) first.
  (void)signal::FftPlanCache::global();
  static NullKeeper extra[4];
  bool threw = false;
  for (NullKeeper& k : extra) {
    try {
      core::register_idle_keeper(k);
    } catch (const FatalError& e) {
      threw = std::string(e.what()) == "more than 4 keepers of idle memory registered";
      break;
    }
  }
  CHECK(threw);
}
