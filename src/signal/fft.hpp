// Discrete Fourier transforms of real data through a process-wide cache of
// plans, one plan per (length, direction). Plain C++: no Python and no FFT
// library header here (the library stays inside fft.cpp).
//
// A spectrum is held as interleaved (re, im) pairs of f64, the layout of
// ComplexVector, so a computed spectrum moves into one without a copy.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/buffer_memory.hpp"
#include "core/idle_release.hpp"
#include "vector/storage.hpp"

namespace zorva::signal {

enum class FftDirection : uint8_t { Forward = 0, Inverse = 1 };

// A plan transforms between two buffers, unnormalised. Every forward
// transform this library makes is of real data, and every inverse one is
// read for its real values, so plans take and give real values:
//   Forward  `in` holds len() real values x[j]; `out`, 2 * len() doubles
//            (len() + 2 suffice at even lengths), receives the interleaved (re, im) bins 0 .. len()/2 of
//            X[k] = sum_j x[j] e^(-2 pi i jk/N) at its front (the bins above
//            are their conjugates, X[N-k] = conj(X[k]); the doubles after
//            the bins are scratch). `in` may be `out` itself; otherwise it
//            is not changed.
//   Inverse  `in`, 2 * len() doubles (len() + 2 at even lengths), holds bins 0 .. len()/2 of such a
//            spectrum at its front, the bins above standing for their
//            conjugates; it is overwritten. `out` (len() doubles, which may
//            be `in` itself) receives x[j] = sum_k X[k] e^(+2 pi i jk/N).
// One plan may run on several threads at once.
class FftPlan {
 public:
  explicit FftPlan(uint64_t len) noexcept : len_(len) {}
  virtual ~FftPlan() = default;
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  uint64_t len() const noexcept { return len_; }
  // How many bytes the plan holds (its tables and records): what the cache
  // charges it against its budget.
  virtual size_t footprint() const noexcept { return 0; }
  // Throws std::bad_alloc only when scratch memory is needed and cannot be
  // had.
  virtual void execute(double* in, double* out) const = 0;

  // The idle clock of a cached plan starts when its last transform ended:
  // the transforms stamp it as they finish (coarse_now_ns time, 0: never).
  void finished() const noexcept { finished_.store(core::coarse_now_ns(), std::memory_order_relaxed); }
  int64_t last_finished() const noexcept { return finished_.load(std::memory_order_relaxed); }

 private:
  uint64_t len_;
  mutable std::atomic<int64_t> finished_{0};
};
using PlanRef = std::shared_ptr<const FftPlan>;

// A mutex that a fatal error inside its critical section leaves poisoned:
// every later attempt to take it is itself a fatal error, because the data
// it guards may be half updated.
class PoisonMutex {
 public:
  explicit PoisonMutex(const char* what) noexcept : what_(what) {}
  // Locks; a poisoned mutex is unlocked again and the call stops with a
  // fatal error.
  std::unique_lock<std::mutex> lock();
  void poison() noexcept { poisoned_ = true; }
  // The mutex itself, poisoned or not: for the fork handlers, which only
  // hold it across a fork.
  std::mutex& native() noexcept { return m_; }
  bool poisoned() const noexcept { return poisoned_; }

 private:
  std::mutex m_;
  bool poisoned_ = false;  // read and written with m_ held
  const char* what_;
};

// The map from (length, direction) to a shared plan, in front of a planner.
//
// Bounded: the plans kept are the most recently used ones whose footprints
// add up to at most the budget; the least recently used go first when a new
// plan would pass it. The global cache (kDefaultBudget, 40 MiB) is charged
// everything FFTW holds outside running transforms: the tables of its plans,
// to the byte, those that plans already gone shared with the ones kept, and
// the planner's records. That is up to 10 bytes a point for lengths of small
// primes and 48 to 70 for those with a large prime factor: 40 MiB keeps four
// plans of 200,000-point primes or of a million smooth points (37 to 38 MiB
// each), and leaves a program that plans ever new lengths within about
// 64 MiB of what NumPy holds for the same work. The two most recently used are kept whatever
// their size, so the cache holds at most the larger of the budget and those
// two plans. A length transformed again and again is planned once and then
// costs a lookup; a plan dropped from the map lives on until the last
// transform running it lets go of its reference, so no plan is destroyed
// under a transform.
//
// Plans unused for the idle period (core::kIdleSeconds) since their last
// transform ended, the two latest included, go too: release_idle, which the
// global cache's registration as an idle keeper has the library's releasing
// thread call. The most recently used within `lingering` bytes (the global
// cache: kLingering, 20 MiB) stay for kLingerSeconds instead, so that a
// program that pauses between bursts of the same lengths finds their tables
// (rebuilding those of a million points costs more than a transform), and
// a program idle that long holds no plan. The planner's records
// (what it learnt of each length, about 230 bytes a length) stay while they
// take at most kRecordsKept, so that a length seen before is planned again
// in a fraction of the first time; past that bound they are forgotten.
//
// The cache mutex guards the map; the planner mutex serialises the planner
// (planners of FFT libraries are not thread-safe) and is taken only with the
// cache mutex held, so the two cannot deadlock. Plans run, and dropped ones
// are destroyed, outside both.
class FftPlanCache final : public core::IdleKeeper {
 public:
  static constexpr size_t kDefaultBudget = size_t{40} << 20;
  static constexpr size_t kRecordsKept = size_t{4} << 20;
  static constexpr size_t kLingering = size_t{20} << 20;
  static constexpr int kLingerSeconds = 60;
  static constexpr int64_t kLingerNs = int64_t{kLingerSeconds} * 1'000'000'000;

  // Makes a plan of `len` points. Called with the planner mutex held.
  using Planner = std::function<PlanRef(uint64_t len, FftDirection dir)>;
  // `make_planner` runs once, on the first miss, to create the planner.
  explicit FftPlanCache(std::function<Planner()> make_planner, size_t budget = kDefaultBudget,
                        size_t lingering = 0);

  // The shared plan for (len, dir), planned on the first request and again
  // after it was dropped; std::bad_alloc for a length no buffer could hold.
  PlanRef plan_for(uint64_t len, FftDirection dir);
  // (length, direction) pairs kept now, and their footprints added up.
  size_t size();
  size_t held_bytes();
  // Drops the plans whose last lookup and last transform both came before
  // `cutoff` (core::coarse_now_ns time; INT64_MAX drops them all) and that
  // no transform is running, the least recently used first; once the rest
  // fit within `lingering` bytes, only those idle for kLingerSeconds. A poisoned cache drops nothing and keeps no
  // deadline: it can give nothing back, so nothing waits for it.
  void release_idle(int64_t cutoff) noexcept override;

  // The process-wide cache over FFTW, created on first use.
  static FftPlanCache& global();

 private:
  struct KeyHash {
    size_t operator()(uint64_t key) const noexcept;
  };
  struct Entry {
    PlanRef plan;
    size_t bytes;
    int64_t used;  // when last looked up, or found busy or finished later
    std::list<uint64_t>::iterator recency;
  };
  // Under the cache mutex: when the least recently used plan goes idle.
  void update_deadline() noexcept;
  // Destroys plans taken out of the map, outside the cache mutex; a fork
  // waits until none is between the two.
  void destroy(PlanRef* plans, size_t n) noexcept;
  // A fork waits for the planner, the map and FFTW's own state to be still.
  void before_fork() noexcept override;
  void after_fork_parent() noexcept override;
  void after_fork_child() noexcept override;

  std::function<Planner()> make_planner_;
  const size_t budget_;
  const size_t lingering_;
  bool idle_keeper_ = false;  // registered: set once, before any lookup
  PoisonMutex cache_mutex_{"FFT plan cache"};
  PoisonMutex planner_mutex_{"FFT planner"};
  Planner planner_;  // empty until the first miss
  // Key: length * 2 + direction code.
  std::unordered_map<uint64_t, Entry, KeyHash> plans_;
  std::list<uint64_t> recency_;  // keys, the most recently used first
  size_t held_ = 0;              // footprints of the plans in the map
  // Plans taken out of the map whose destruction has not finished.
  std::atomic<int> dropping_{0};
};

// FFTW's memory (defined with FFTW's own allocation functions, which FFTW is
// linked against): blocks of this library, each with its size in front.
// Null when there is no memory.
void* fftw_memory_alloc(size_t bytes) noexcept;
void fftw_memory_free(void* p) noexcept;
// Bytes FFTW holds now: its plans, its planner's records and the scratch of
// transforms running.
size_t fftw_memory_in_use() noexcept;
// The same less the scratch of transforms running: plans and records.
size_t fftw_memory_held() noexcept;

// The FFTW planner: estimated (never measured: planning neither touches the
// data nor takes long for large primes), on buffers of FFTW's alignment.
// Even lengths take FFTW's real-data plans, out of place (its in-place ones
// plan and run slower), which do about half the work of a complex transform;
// at odd lengths, primes above all, FFTW's real-data plans are often slower
// than its complex ones, so those run a complex plan in place on the real
// values spread out with zero imaginary parts (Forward), or on the spectrum
// with its upper bins filled in (Inverse). Even lengths whose halves FFTW
// would take long to plan (several primes above 7 among many small factors)
// run as two passes of shorter transforms instead (fft.cpp).
FftPlanCache::Planner fftw_planner();
// The same planner taking the two-level road (fft.cpp) at every even length
// whose half has a divisor above 1, where fftw_planner takes it only at long
// lengths whose halves have two primes above 7: for tests of that road on
// lengths short enough to check against the DFT's definition.
FftPlanCache::Planner fftw_split_planner();

// ---- transforms ---------------------------------------------------------------

// Runs the Forward plan for `size` (FftPlan above) from `in` into `out`.
void forward_fft_raw(double* in, uint64_t size, double* out, FftPlanCache& cache = FftPlanCache::global());
// Runs the Inverse plan for `size` from `in` into `out` (FftPlan above).
void inverse_fft_raw(double* in, uint64_t size, double* out, FftPlanCache& cache = FftPlanCache::global());

// The Forward transform of `values` followed by zeros up to `size` points
// (values.size() <= size), as 2 * size interleaved doubles: the bins above
// size / 2 are the conjugates of the ones below. Plans come from `cache`.
// std::bad_alloc when the buffer cannot be had.
core::BlockVector<double> forward_fft(std::span<const double> values, uint64_t size,
                                FftPlanCache& cache = FftPlanCache::global());
// The same transform where only the bins 0 .. size / 2 are wanted: they are
// bit for bit the first size / 2 + 1 bins of forward_fft, at the front of
// the buffer (size + 2 doubles when size is even and not 0,
// 2 * size otherwise); the doubles after them are scratch.
vec::OwnedBuffer forward_fft_half(std::span<const double> values, uint64_t size,
                                  FftPlanCache& cache = FftPlanCache::global());

// The real parts of the inverse transform of the N bins of `spectrum`
// (interleaved, any complex numbers), divided by N. The spectrum is
// overwritten: its bins are replaced by their Hermitian part
// (X[k] + conj(X[N-k])) / 2, whose inverse is real and equal to those real
// parts, and transformed in place.
vec::OwnedBuffer inverse_fft_real(std::span<double> spectrum, FftPlanCache& cache = FftPlanCache::global());

}  // namespace zorva::signal
