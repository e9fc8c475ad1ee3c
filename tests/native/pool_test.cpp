/*
 * Tests the shared worker pool: how it reads a thread count from text, how `part_length` splits a
 * range, and that `for_parts`, `for_range` and `reduce` visit each index exactly once. It also
 * checks that `reduce` combines parts in a fixed order, and that exceptions raised inside jobs
 * reach the caller. Further tests cover nested calls made from inside a job and several threads
 * submitting jobs at once.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/fatal.hpp"
#include "core/pool.hpp"
#include "harness.hpp"

using namespace zorva;

// Null, empty, zero, negative, non-numeric and trailing-garbage input all give 0, and large
// values, even ones past 64-bit range, clamp to 65535.
TEST(thread_count_parsing) {
  CHECK(pool::parse_thread_count(nullptr) == 0);
  CHECK(pool::parse_thread_count("") == 0);
  CHECK(pool::parse_thread_count("0") == 0);
  CHECK(pool::parse_thread_count("-3") == 0);
  CHECK(pool::parse_thread_count("four") == 0);
  CHECK(pool::parse_thread_count("4x") == 0);
  CHECK(pool::parse_thread_count("4") == 4);
  CHECK(pool::parse_thread_count("70000") == 65535);
  CHECK(pool::parse_thread_count("99999999999999999999999") == 65535);
}

// The test runner sets ZORVA_NUM_THREADS / ZORVA_THREADS and passes the
// expected count in ZORVA_EXPECT_THREADS.
TEST(thread_count_from_environment) {
  const char* want = std::getenv("ZORVA_EXPECT_THREADS");
  // With no expected count set, the test passes without checking anything.
  if (!want) return;
  CHECK(pool::threads() == static_cast<size_t>(std::atoi(want)));
}

TEST(parts_cover_the_range_once) {
  const size_t n = 100003;
  std::vector<std::atomic<int>> hits(n);
  size_t len = pool::part_length(n);
  // Ceiling division spreads n over the threads; for example, n = 100003 with 4 threads gives
  // 100006 / 4 = 25001 per part.
  CHECK(len == (n + pool::threads() - 1) / pool::threads());
  // Atomic counters make any overlap between parts show up as 2 and any gap as 0.
  pool::for_parts(n, len, [&](size_t, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) hits[i]++;
  });
  for (size_t i = 0; i < n; ++i) CHECK(hits[i] == 1);
  std::vector<std::atomic<int>> hits2(n);
  pool::for_range(n, 1024, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) hits2[i]++;
  });
  for (size_t i = 0; i < n; ++i) CHECK(hits2[i] == 1);
}

TEST(minimum_part_length) {
  // The second argument acts as a minimum, so 10 items still get a 1024-long part, and zero items
  // still give length 1.
  CHECK(pool::part_length(10, 1024) == 1024);
  CHECK(pool::part_length(0) == 1);
}

TEST(ordered_reduction_is_deterministic) {
  // Values whose floating sum depends on association: the result must depend
  // only on the part length.
  const size_t n = 1 << 20;
  std::vector<double> x(n);
  // Mixing terms near 1e10 with terms near 1e-3 makes the rounded sum depend on how the terms are
  // grouped.
  for (size_t i = 0; i < n; ++i) x[i] = std::sin(static_cast<double>(i)) * 1e10 + 1e-3 * static_cast<double>(i % 7);
  auto sum = [&](size_t len) {
    return pool::reduce<double>(
        n, len, 0.0,
        [&](size_t b, size_t e) {
          double s = 0;
          for (size_t i = b; i < e; ++i) s += x[i];
          return s;
        },
        [](double a, double b) { return a + b; });
  };
  double sequential = 0;
  const size_t len = 4096;
  // The reference sums each 4096-long block left to right and adds block sums in block order, and
  // `reduce` must equal it exactly on every repeat.
  for (size_t b = 0; b < n; b += len) {
    double s = 0;
    for (size_t i = b; i < b + len && i < n; ++i) s += x[i];
    sequential += s;
  }
  for (int rep = 0; rep < 20; ++rep) CHECK(sum(len) == sequential);
}

TEST(exceptions_reach_the_caller) {
  bool caught = false;
  try {
    pool::for_parts(1000, 10, [&](size_t k, size_t, size_t) {
      if (k == 37 || k == 80) throw std::runtime_error("part " + std::to_string(k));
    });
  } catch (const std::runtime_error& e) {
    // Parts 37 and 80 both throw, and part 37's exception is the one expected whichever thread
    // failed first.
    caught = std::string(e.what()) == "part 37";  // the first failing part, by order
  }
  CHECK(caught);
  bool fatal_caught = false;
  try {
    pool::for_range(100000, 100, [&](size_t b, size_t e) {
      (void)b;
      // A `fatal` call inside a job must arrive as `FatalError` with its message unchanged.
      if (e > 50000) fatal("boom in a job");
    });
  } catch (const FatalError& e) {
    fatal_caught = e.message() == "boom in a job";
  }
  CHECK(fatal_caught);
  bool oom = false;
  try {
    pool::for_parts(100, 1, [&](size_t k, size_t, size_t) {
      // `std::bad_alloc` must also keep its type on the way out.
      if (k == 3) throw std::bad_alloc();
    });
  } catch (const std::bad_alloc&) {
    oom = true;
  }
  CHECK(oom);
}

TEST(nested_calls_run_inline) {
  std::atomic<int> nested_inline{0};
  pool::for_parts(64, 1, [&](size_t, size_t, size_t) {
    CHECK(pool::in_job() || pool::threads() == 1);
    size_t count = 0;
    // A plain counter is correct only if the nested call runs entirely on this thread.
    pool::for_parts(100, 10, [&](size_t, size_t b, size_t e) { count += e - b; });  // not atomic: must be inline
    if (count == 100) nested_inline++;
  });
  CHECK(nested_inline == 64);
}

// Jobs from several threads at once, with pauses about as long as the
// workers' wait after a job and releases of that wait in between: every part
// still runs exactly once, and no job is held up for good by workers left
// waiting.
TEST(jobs_between_waits_of_the_workers) {
  constexpr int kCallers = 4, kJobs = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        // Sizes vary from 64 to 263 across callers and jobs.
        const size_t n = 64 + static_cast<size_t>((t * 7 + j * 13) % 200);
        std::vector<std::atomic<int>> hits(n);
        pool::for_parts(n, 3, [&](size_t, size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) hits[i]++;
        });
        for (size_t i = 0; i < n; ++i)
          if (hits[i] != 1) ++wrong;
        // Pauses of 0 to 400 microseconds, mixed with calls that release the waiting workers, make
        // jobs land while the workers wait.
        if (j % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (j % 9)));
        if (j % 5 == 0) pool::release_waiting_workers();
      }
    });
  for (auto& c : callers) c.join();
  CHECK(wrong == 0);
}
