#include "core/blas_scope.hpp"

#include <cblas.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/pool.hpp"

namespace zorva::blas {

namespace {

// A call counts itself in flight first and then looks at the two flags; the
// exit and fork handlers set their flag first and then read the count. All
// four are sequentially consistent, so either the handler sees the call and
// waits for it, or the call sees the flag and backs out.
std::atomic<unsigned long> in_flight{0};
std::atomic<unsigned> forks_in_progress{0};
std::atomic<bool> exiting{false};
// The library's thread setting and who uses it, in one word: the scopes
// using the setting (low bits), the thread count set (0 before the first
// scope), a flag while a scope changes it and a flag while a scope waits to
// change it.
std::atomic<uint64_t> usage{0};
constexpr uint64_t kUsersMask = (uint64_t{1} << 40) - 1;
constexpr int kSettingShift = 40;
constexpr uint64_t kSettingMask = (uint64_t{1} << 22) - 1;
constexpr uint64_t kChanging = uint64_t{1} << 62;
constexpr uint64_t kWaiting = uint64_t{1} << 63;
// Set in a child forked from a process that used an OpenMP build's threads:
// every scope runs the library on one thread there.
std::atomic<bool> one_thread_only{false};
thread_local bool runs_exit_handlers = false;
// Scopes open on this thread. A thread inside a scope never waits at the
// next one: the handlers, or a scope waiting to change the setting, would
// wait for it while it waited for them.
thread_local unsigned depth = 0;

// Waiting is by polling: the handlers run once per exit or fork, and a
// thread held back around a fork sleeps for its few milliseconds. No lock is
// taken, so a child forked at any moment inherits nothing half done.
void sleep_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

void wait_for_calls_in_flight() {
  while (in_flight.load() != 0) sleep_briefly();
}

void close_at_exit() {
  runs_exit_handlers = true;
  exiting.store(true);
  wait_for_calls_in_flight();
}

void before_fork() {
  forks_in_progress.fetch_add(1);
  wait_for_calls_in_flight();
}
void after_fork_parent() { forks_in_progress.fetch_sub(1); }
void after_fork_child() {
  // The calls in flight were made by threads the child does not have; the
  // fork waited for every change of the setting to finish.
  in_flight.store(0);
  forks_in_progress.store(0);
  uint64_t setting = (usage.load() >> kSettingShift) & kSettingMask;
  // A build of the library on OpenMP cannot use its threads in a child of a
  // process that used them: the OpenMP runtime waits for threads that stayed
  // with the parent. Its calls run on the calling thread there, as the
  // pool's do. (The pthreads build starts its threads again.)
  if (openblas_get_parallel() == OPENBLAS_OPENMP && setting != 0) {
    one_thread_only.store(true);
    openblas_set_num_threads(1);
    setting = 1;
  }
  usage.store(setting << kSettingShift);
}

[[noreturn]] void wait_for_process_end() noexcept {
  for (;;) pause();
}

// Registered when the extension is loaded, before any thread can call the
// library: a fork that began before a registration would not run the
// handlers it registered, yet a call could start before that fork is done.
// The library registers its own fork handler when it is loaded, before this,
// so the C library runs ours first (and our exit handler before the
// library's destructors). The pool's are registered before ours too: its
// lock is taken only once the calls in flight, which may use the pool, are
// done.
struct Handlers {
  Handlers() noexcept {
    pool::register_fork_handlers();
    std::atexit(close_at_exit);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  }
};
const Handlers handlers;

// The thread count a scope wants.
int wanted(LibraryCall::Threads threads, size_t pool_threads) noexcept {
  if (threads == LibraryCall::Threads::One || one_thread_only.load()) return 1;
  return static_cast<int>(std::clamp<size_t>(pool_threads, 1, kSettingMask));
}

// Waits a little longer each time: a change of the setting waits for calls
// that last from microseconds to seconds.
void back_off(unsigned& round) {
  if (round++ < 64)
    std::this_thread::yield();
  else
    sleep_briefly();
}

// Joins the users of the library's thread setting, changing it to `want`
// first when no scope uses it. Returns the count in force. Called inside a
// scope (counted in flight), so a fork or the exit waits for a change
// rather than find it half done.
int acquire_setting(int want, bool nested) noexcept {
  const uint64_t w = static_cast<uint64_t>(want);
  uint64_t s = usage.load();
  for (unsigned round = 0;;) {
    const uint64_t users = s & kUsersMask, setting = (s >> kSettingShift) & kSettingMask;
    if (nested) {
      // The enclosing scope holds the setting, which cannot change meanwhile.
      if (usage.compare_exchange_weak(s, s + 1)) return static_cast<int>(setting);
      continue;
    }
    if (!(s & kChanging)) {
      if (users == 0 && setting != w) {
        if (usage.compare_exchange_weak(s, 1 | (w << kSettingShift) | kChanging)) {
          openblas_set_num_threads(want);
          usage.fetch_and(~kChanging);
          return want;
        }
        continue;
      }
      // Behind a scope waiting to change the setting, unless it is free.
      if (setting == w && (!(s & kWaiting) || users == 0)) {
        if (usage.compare_exchange_weak(s, s + 1)) return want;
        continue;
      }
      if (setting != w && !(s & kWaiting)) {
        if (!usage.compare_exchange_weak(s, s | kWaiting)) continue;
      }
    }
    back_off(round);
    s = usage.load();
  }
}

}  // namespace

unsigned long library_calls_in_flight() noexcept { return in_flight.load(); }

LibraryCall::LibraryCall(Threads threads) noexcept {
  // Settling the pool may wait for a fork in progress: done before this
  // call counts itself in flight, which the fork waits for.
  const size_t pool_threads = pool::threads();
  for (;;) {
    in_flight.fetch_add(1);
    if ((!exiting.load() && forks_in_progress.load() == 0) || depth > 0) [[likely]]
      break;
    if (exiting.load() && runs_exit_handlers) break;  // a later exit handler or destructor
    in_flight.fetch_sub(1);
    if (exiting.load()) wait_for_process_end();
    while (forks_in_progress.load() != 0) sleep_briefly();
  }
  threads_ = acquire_setting(wanted(threads, pool_threads), depth > 0);
  if (threads_ > 1) pool::release_waiting_workers();  // the library's threads take the CPUs now
  ++depth;
}

LibraryCall::~LibraryCall() {
  --depth;
  usage.fetch_sub(1);
  in_flight.fetch_sub(1);
}

int library_threads() noexcept {
  LibraryCall call;
  return call.threads();
}

LibraryCall::Threads decomposition_threads(uint64_t m, uint64_t n) noexcept {
  const double size = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(std::min(m, n));
  return size >= kThreadedDecomposition ? LibraryCall::Threads::Pool : LibraryCall::Threads::One;
}

LibraryCall::Threads solve_threads(uint64_t m, uint64_t n, uint64_t k) noexcept {
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  return work >= kThreadedSolve ? LibraryCall::Threads::Pool : LibraryCall::Threads::One;
}

// ---- matrix products ----------------------------------------------------------------------

namespace {

constexpr double kOneCallWork = static_cast<double>(kOneCallProduct);
// Products of more than this many multiply-adds are one call on the
// library's own threads, which share the packed operands between them;
// their bits depend on the thread count, as the library splits them by it.
constexpr double kLibraryThreadsWork = static_cast<double>(kTiledProduct);
// Between the two, the tiles. A product gets at least one tile per
// kWorkPerTile multiply-adds (at most kMinTilesCap of them) as long as the
// estimated extra cost stays within kForcedCostCap, and more while it stays
// within kExtraCostBudget; never more than kMaxTiles tiles, nor tiles of
// fewer than kMinTileWork multiply-adds or kMinSide rows or columns. Tile
// lengths are multiples of kTileAlign.
constexpr double kWorkPerTile = double(uint64_t{1} << 22);
constexpr size_t kMinTilesCap = 8;
constexpr double kForcedCostCap = 0.25;
constexpr double kExtraCostBudget = 0.10;
constexpr size_t kMaxTiles = 16;
constexpr double kMinTileWork = double(uint64_t{1} << 18);
constexpr size_t kMinSide = 32;
constexpr size_t kTileAlign = 16;

// Each tile packs its own rows of A and columns of B, so cutting C into tr
// row bands packs B tr - 1 more times, and into tc column bands packs A
// tc - 1 more times. The estimate of that extra time, as a fraction of the
// one call's, is fitted to single-thread timings of the library on this
// machine for products of 2^20 to 2^27 multiply-adds: a repacked B costs
// about 10/m of the product, a repacked A about 30/n.
double extra_cost(size_t m, size_t n, size_t tr, size_t tc) {
  return 10.0 * static_cast<double>(tr - 1) / static_cast<double>(m) +
         30.0 * static_cast<double>(tc - 1) / static_cast<double>(n);
}

// Tile lengths along m and n (m and n themselves for a single tile).
struct Tiles {
  size_t rows, cols;
};

// Depends on m, n and k alone, so that a product's bits never depend on the
// thread count. The bands are doubled one dimension at a time, the cheaper
// one first.
Tiles tiles_for(size_t m, size_t n, size_t k) {
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (work <= kOneCallWork) return {m, n};
  const double wanted = std::min(work / kWorkPerTile, static_cast<double>(kMinTilesCap));
  size_t tr = 1, tc = 1;
  for (;;) {
    const size_t tiles = tr * tc * 2;
    if (tiles > kMaxTiles || work / static_cast<double>(tiles) < kMinTileWork) break;
    const bool rows_ok = m >= 2 * tr * kMinSide, cols_ok = n >= 2 * tc * kMinSide;
    if (!rows_ok && !cols_ok) break;
    const double by_rows = rows_ok ? extra_cost(m, n, 2 * tr, tc) : HUGE_VAL;
    const double by_cols = cols_ok ? extra_cost(m, n, tr, 2 * tc) : HUGE_VAL;
    const double cost = std::min(by_rows, by_cols);
    if (cost > (static_cast<double>(tr * tc) < wanted ? kForcedCostCap : kExtraCostBudget)) break;
    if (by_rows <= by_cols)
      tr *= 2;
    else
      tc *= 2;
  }
  auto length = [](size_t total, size_t bands) {
    const size_t l = (total + bands - 1) / bands;
    return std::min(total, (l + kTileAlign - 1) / kTileAlign * kTileAlign);
  };
  return {length(m, tr), length(n, tc)};
}

void dgemm(bool a_trans, bool b_trans, size_t m, size_t n, size_t k, const double* a, size_t lda, const double* b,
           size_t ldb, double* c, size_t ldc) {
  cblas_dgemm(CblasRowMajor, a_trans ? CblasTrans : CblasNoTrans, b_trans ? CblasTrans : CblasNoTrans,
              static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), 1.0, a,
              static_cast<blasint>(lda), b, static_cast<blasint>(ldb), 0.0, c, static_cast<blasint>(ldc));
}

}  // namespace

void gemm(bool a_trans, bool b_trans, size_t m, size_t n, size_t k, const double* a, size_t lda, const double* b,
          size_t ldb, double* c) {
  if (static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) > kLibraryThreadsWork) {
    LibraryCall call;
    dgemm(a_trans, b_trans, m, n, k, a, lda, b, ldb, c, n);
    return;
  }
  const Tiles t = tiles_for(m, n, k);
  const size_t bands = (m + t.rows - 1) / t.rows, columns = (n + t.cols - 1) / t.cols;
  // Each tile takes its own scope: a thread that waits for the tiles never
  // holds one, so a scope waiting to change the library's setting, which
  // waits for every scope using it to end, never waits for that thread.
  auto tile = [&](size_t i) {
    const size_t r0 = i / columns * t.rows, c0 = i % columns * t.cols;
    const size_t rows = std::min(t.rows, m - r0), cols = std::min(t.cols, n - c0);
    LibraryCall call(LibraryCall::Threads::One);
    dgemm(a_trans, b_trans, rows, cols, k, a_trans ? a + r0 : a + r0 * lda, lda, b_trans ? b + c0 * ldb : b + c0, ldb,
          c + r0 * n + c0, n);
  };
  // Inside a scope the tiles run here, one after another: workers waiting
  // for a change of the setting would wait for this thread, and it for them.
  if (bands * columns == 1 || depth > 0) {
    for (size_t i = 0; i < bands * columns; ++i) tile(i);
  } else {
    pool::for_parts(bands * columns, 1, [&](size_t i, size_t, size_t) { tile(i); });
  }
}

}  // namespace zorva::blas
