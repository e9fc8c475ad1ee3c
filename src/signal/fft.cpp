#include "signal/fft.hpp"

#include <fftw3.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/buffer_memory.hpp"
#include "core/fatal.hpp"
#include "core/pool.hpp"

namespace zorva::signal {

namespace {

// The most points a spectrum buffer can hold: 2 * n doubles must be
// addressable.
constexpr uint64_t kMaxPoints = std::numeric_limits<size_t>::max() / (2 * sizeof(double));

// FFTW's planner (plan creation and destruction) is global state of the
// library, shared by every cache: this lock serialises every call into it.
// It is only ever taken inside a cache's planner mutex or by a plan's
// destructor, never the other way round.
std::mutex& fftw_global_lock() {
  static std::mutex* m = new std::mutex;  // never destroyed: plans may outlive statics
  return *m;
}

// FFTW's memory: every block carries its size and kind in the first kHeader
// bytes, which keeps the rest on FFTW's alignment. A running transform's
// scratch goes back into the blocks kept for reuse, so that the next
// transform finds its pages in memory (a tenth of a 200,000-point prime's
// time); a plan's tables, and scratch of kKeptScratch or more (whose page
// faults cost a few per cent of its transform, while keeping it would add
// to the peak of the next one), go straight back to the system.
constexpr size_t kHeader = 64;
constexpr size_t kKeptScratch = size_t{32} << 20;
struct FftwBlock {
  size_t bytes;
  bool scratch;  // kept for reuse when freed
};
static_assert(sizeof(FftwBlock) <= kHeader);
// Bytes this thread has taken from FFTW's allocator less those it gave back:
// its change across a planning or a destruction, made with FFTW's lock held,
// is what that plan took or gave back.
thread_local int64_t fftw_thread_bytes = 0;
// Set while this thread runs a transform: what FFTW takes then is scratch.
thread_local bool fftw_executing = false;
// Bytes FFTW holds now, every thread's.
std::atomic<size_t> fftw_in_use{0};
// Bytes of FFTW's small blocks given back to the C heap since it was last
// trimmed: the heap keeps their pages until then.
std::atomic<size_t> fftw_heap_freed{0};
// Bytes of running transforms' scratch held now, every thread's.
std::atomic<size_t> fftw_scratch{0};

bool fftw_aligned(const double* p) noexcept { return fftw_alignment_of(const_cast<double*>(p)) == 0; }

// Scratch of FFTW's alignment for a transform whose caller's buffers are off
// it (the library's own buffers never are): taken through FFTW's allocator
// while the transform runs, so it goes into the kept blocks.
class AlignedScratch {
 public:
  explicit AlignedScratch(size_t doubles)
      : p_(static_cast<double*>(fftw_memory_alloc(doubles * sizeof(double)))) {
    if (!p_) throw std::bad_alloc();
  }
  ~AlignedScratch() { fftw_memory_free(p_); }
  AlignedScratch(const AlignedScratch&) = delete;
  AlignedScratch& operator=(const AlignedScratch&) = delete;
  double* get() const noexcept { return p_; }

 private:
  double* p_;
};

// How a plan runs: FFTW's real-data transforms at even lengths, in place
// where FFTW's in-place plans run faster (the inverse at lengths of the
// primes 2 to 7: 19 against 40 ms at 2^21 points; the forward at powers of
// two, whose in-place tables are not much larger: at other lengths of small
// primes they take a tenth more, which four plans of a million points or
// so would no longer fit the budget), and out of place at the others
// (where they plan and run faster: a forward 126,208 = 2^8 * 17 * 29 plans
// in 45 ms against 160); or a complex transform in place of the real
// values spread out with zero imaginary parts (Forward, odd lengths) or of
// the spectrum with its upper bins filled in (Inverse, odd lengths).
enum class FftwRoad : uint8_t { RealInput, RealInputInPlace, SpreadComplex, RealOutput, RealOutputInPlace, FilledComplex };

bool smooth(uint64_t n) noexcept {
  for (uint64_t p : {2, 3, 5, 7})
    while (n > 1 && n % p == 0) n /= p;
  return n <= 1;
}

class FftwPlan final : public FftPlan {
 public:
  // `taken`: the bytes FFTW took while planning it.
  FftwPlan(uint64_t len, FftwRoad road, fftw_plan p, size_t taken) noexcept
      : FftPlan(len), plan_(p), taken_(taken), road_(road) {}
  ~FftwPlan() override {
    if (!plan_) return;
    std::lock_guard<std::mutex> lock(fftw_global_lock());
    fftw_destroy_plan(plan_);
  }

  // FFTW's new-array execution on the caller's buffers: those are the
  // thread-safe entries of FFTW. A plan of no points has nothing to do.
  // The plans were made for buffers of FFTW's alignment; one off it goes
  // through aligned scratch.
  void execute(double* in, double* out) const override {
    if (!plan_) return;
    fftw_executing = true;
    struct Done {
      ~Done() { fftw_executing = false; }
    } done;
    const uint64_t n = len();
    switch (road_) {
      case FftwRoad::RealInput: {
        // Out of place: a padded input laid in the output buffer, or one
        // off the alignment, is copied aside first.
        std::unique_ptr<AlignedScratch> from, to;
        if (in == out || !fftw_aligned(in)) {
          from = std::make_unique<AlignedScratch>(n);
          std::memcpy(from->get(), in, n * sizeof(double));
          in = from->get();
        }
        double* o = out;
        if (!fftw_aligned(out)) o = (to = std::make_unique<AlignedScratch>(n + 2))->get();
        fftw_execute_dft_r2c(plan_, in, reinterpret_cast<fftw_complex*>(o));
        if (o != out) std::memcpy(out, o, (n + 2) * sizeof(double));
        break;
      }
      case FftwRoad::RealInputInPlace: {
        // The values are laid in the output buffer first (unless they are
        // there already).
        if (in != out) pool::copy_doubles(in, out, n);
        std::unique_ptr<AlignedScratch> aside;
        double* buf = out;
        if (!fftw_aligned(out)) {
          aside = std::make_unique<AlignedScratch>(n + 2);
          std::memcpy(aside->get(), out, n * sizeof(double));
          buf = aside->get();
        }
        fftw_execute_dft_r2c(plan_, buf, reinterpret_cast<fftw_complex*>(buf));
        if (buf != out) std::memcpy(out, buf, (n + 2) * sizeof(double));
        break;
      }
      case FftwRoad::RealOutput: {
        std::unique_ptr<AlignedScratch> from, to;
        if (!fftw_aligned(in)) {
          from = std::make_unique<AlignedScratch>(n + 2);
          std::memcpy(from->get(), in, (n + 2) * sizeof(double));
          in = from->get();
        }
        double* o = out;
        if (o == in || !fftw_aligned(o)) o = (to = std::make_unique<AlignedScratch>(n))->get();
        fftw_execute_dft_c2r(plan_, reinterpret_cast<fftw_complex*>(in), o);
        if (o != out) std::memcpy(out, o, n * sizeof(double));
        break;
      }
      case FftwRoad::RealOutputInPlace: {
        std::unique_ptr<AlignedScratch> aside;
        double* buf = in;
        if (!fftw_aligned(in)) {
          aside = std::make_unique<AlignedScratch>(n + 2);
          std::memcpy(aside->get(), in, (n + 2) * sizeof(double));
          buf = aside->get();
        }
        fftw_execute_dft_c2r(plan_, reinterpret_cast<fftw_complex*>(buf), buf);
        if (buf != out) std::memmove(out, buf, n * sizeof(double));
        break;
      }
      case FftwRoad::SpreadComplex:
        // x[j] moves to slot 2j: downwards when in place, so that no value
        // is overwritten unread.
        if (in == out) {
          for (uint64_t j = n; j-- > 0;) {
            out[2 * j + 1] = 0.0;
            out[2 * j] = out[j];
          }
        } else {
          for (uint64_t j = 0; j < n; ++j) {
            out[2 * j] = in[j];
            out[2 * j + 1] = 0.0;
          }
        }
        run_complex(out);
        // The sum of real values is real: the complex algorithms leave
        // rounding noise in its imaginary part (the real-data ones a zero),
        // which would flip its phase between +pi and -pi at random.
        out[1] = 0.0;
        break;
      case FftwRoad::FilledComplex:
        for (uint64_t k = n / 2 + 1; k < n; ++k) {
          in[2 * k] = in[2 * (n - k)];
          in[2 * k + 1] = -in[2 * (n - k) + 1];
        }
        run_complex(in);
        // The real parts, upwards: slot 2j is never below j.
        for (uint64_t j = 0; j < n; ++j) out[j] = in[2 * j];
        break;
    }
  }

  // What FFTW took for it, to the byte, and the plan's own record.
  size_t footprint() const noexcept override { return taken_ + sizeof(FftwPlan) + 64; }

 private:
  void run_complex(double* buffer) const {
    auto* z = reinterpret_cast<fftw_complex*>(buffer);
    if (fftw_aligned(buffer)) {
      fftw_execute_dft(plan_, z, z);
      return;
    }
    const size_t bytes = static_cast<size_t>(len()) * sizeof(fftw_complex);
    AlignedScratch tmp(2 * len());
    std::memcpy(tmp.get(), buffer, bytes);
    auto* t = reinterpret_cast<fftw_complex*>(tmp.get());
    fftw_execute_dft(plan_, t, t);
    std::memcpy(buffer, tmp.get(), bytes);
  }

  fftw_plan plan_;  // null for the empty transform
  size_t taken_;
  FftwRoad road_;
};

PlanRef make_fftw_plan(uint64_t len, FftDirection dir) {
  const bool even = len % 2 == 0;
  const bool forward = dir == FftDirection::Forward;
  const FftwRoad road = !even        ? (forward ? FftwRoad::SpreadComplex : FftwRoad::FilledComplex)
                        : forward     ? ((len & (len - 1)) == 0 ? FftwRoad::RealInputInPlace : FftwRoad::RealInput)
                        : smooth(len) ? FftwRoad::RealOutputInPlace
                                      : FftwRoad::RealOutput;
  if (len == 0) return std::make_shared<FftwPlan>(0, road, nullptr, 0);
  if (len > kMaxPoints || len > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) throw std::bad_alloc();
  // FFTW_ESTIMATE never reads or writes the arrays while planning: it only
  // asks whether they are one (in place) and how they are aligned. Two
  // distinct addresses of FFTW's alignment stand for the caller's buffers.
  alignas(64) static double stand_in[16];
  double* const a = stand_in;
  double* const b = stand_in + 8;
  auto* za = reinterpret_cast<fftw_complex*>(a);
  auto* zb = reinterpret_cast<fftw_complex*>(b);
  // Strides count doubles on the real side and complex numbers on the other.
  fftw_iodim64 dim{static_cast<ptrdiff_t>(len), 1, 1};
  fftw_plan p;
  int64_t taken = 0;
  {
    std::lock_guard<std::mutex> lock(fftw_global_lock());
    const int64_t before = fftw_thread_bytes;
    switch (road) {
      case FftwRoad::RealInput:
        p = fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, a, zb, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
        break;
      case FftwRoad::RealInputInPlace:
        p = fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, a, za, FFTW_ESTIMATE);
        break;
      case FftwRoad::RealOutput:
        p = fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, za, b, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        break;
      case FftwRoad::RealOutputInPlace:
        p = fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, za, a, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        break;
      case FftwRoad::SpreadComplex:
        p = fftw_plan_guru64_dft(1, &dim, 0, nullptr, za, za, FFTW_FORWARD, FFTW_ESTIMATE);
        break;
      default: p = fftw_plan_guru64_dft(1, &dim, 0, nullptr, za, za, FFTW_BACKWARD, FFTW_ESTIMATE); break;
    }
    taken = fftw_thread_bytes - before;
  }
  if (!p) fatal(fmt::format("FFTW returned no plan for a transform of {} points", len));
  try {
    return std::make_shared<FftwPlan>(len, road, p, taken > 0 ? static_cast<size_t>(taken) : 0);
  } catch (...) {
    std::lock_guard<std::mutex> lock(fftw_global_lock());
    fftw_destroy_plan(p);
    throw;
  }
}

// The most recently used plans kept whatever their footprints.
constexpr size_t kAlwaysKept = 2;
// Plans dropped for idleness that gave at least this many bytes back to the
// C heap have it trimmed.
constexpr size_t kTrimBytes = size_t{1} << 20;

uint64_t key_of(uint64_t len, FftDirection dir) noexcept { return len * 2 + static_cast<uint64_t>(dir); }

}  // namespace

// ---- PoisonMutex ------------------------------------------------------------------

std::unique_lock<std::mutex> PoisonMutex::lock() {
  std::unique_lock<std::mutex> held(m_);
  if (poisoned_) {
    held.unlock();
    fatal(fmt::format("the {} lock was poisoned by an earlier fatal error while it was held", what_));
  }
  return held;
}

// ---- FftPlanCache -----------------------------------------------------------------

size_t FftPlanCache::KeyHash::operator()(uint64_t key) const noexcept {
  // splitmix64's finaliser: lengths are often powers of two, which an
  // identity hash would pile into few buckets.
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebULL;
  key ^= key >> 31;
  return static_cast<size_t>(key);
}

FftPlanCache::FftPlanCache(std::function<Planner()> make_planner, size_t budget, size_t lingering)
    : make_planner_(std::move(make_planner)), budget_(budget), lingering_(lingering) {}

PlanRef FftPlanCache::plan_for(uint64_t len, FftDirection dir) {
  // No buffer of more points can exist; refusing them keeps the keys apart.
  if (len > kMaxPoints) throw std::bad_alloc();
  const uint64_t key = key_of(len, dir);
  // Plans dropped to make room, destroyed after the lock is let go: their
  // destruction takes FFTW's lock and frees their tables.
  std::vector<PlanRef> dropped;
  PlanRef plan;
  {
    auto cache_lock = cache_mutex_.lock();
    const int64_t now = core::coarse_now_ns();
    try {
      if (auto it = plans_.find(key); it != plans_.end()) {
        recency_.splice(recency_.begin(), recency_, it->second.recency);
        it->second.used = now;
        return it->second.plan;
      }
      {
        auto planner_lock = planner_mutex_.lock();
        try {
          if (!planner_) planner_ = make_planner_();
          plan = planner_(len, dir);
          if (!plan || plan->len() != len) fatal(fmt::format("the FFT planner gave no plan of {} points", len));
        } catch (const FatalError&) {
          planner_mutex_.poison();
          throw;
        }
        // The planner's records grow with every new length: past their
        // bound they are forgotten (plans made stay as they are).
        if (idle_keeper_ && fftw_memory_held() > held_ + plan->footprint() + kRecordsKept) {
          std::lock_guard<std::mutex> lock(fftw_global_lock());
          fftw_forget_wisdom();
        }
      }
      // Every allocation before the first change, or undone: a failure
      // leaves the cache as it was (and the drops below cannot fail).
      dropped.reserve(plans_.size());
      const size_t bytes = plan->footprint();
      recency_.push_front(key);
      try {
        plans_.emplace(key, Entry{plan, bytes, now, recency_.begin()});
      } catch (...) {
        recency_.pop_front();
        throw;
      }
      held_ += bytes;
      // The least recently used go until the rest fit. The two most
      // recently used stay whatever their size, so that a transform and its
      // inverse at one length (a convolution, a round trip) never drop each
      // other. The global cache is charged all FFTW holds outside running
      // transforms (tables shared with plans already gone, the records).
      size_t charged = idle_keeper_ ? std::max(held_, fftw_memory_held()) : held_;
      while (charged > budget_ && plans_.size() > kAlwaysKept) {
        const auto victim = plans_.find(recency_.back());
        held_ -= victim->second.bytes;
        charged -= std::min(charged, victim->second.bytes);
        dropped.push_back(std::move(victim->second.plan));
        plans_.erase(victim);
        recency_.pop_back();
      }
      if (!dropped.empty()) dropping_.fetch_add(1, std::memory_order_relaxed);
      update_deadline();
    } catch (const FatalError&) {
      // std::bad_alloc needs no poisoning: a failed insert leaves the map as
      // it was, and a failed planning leaves nothing behind.
      cache_mutex_.poison();
      throw;
    }
  }
  // No trim of the C heap here: it walks every arena of the process, with
  // every allocating thread waiting. Dropped tables go back to the system as
  // they are freed (they are this library's blocks), and what reaches the C
  // heap is trimmed once the plans have gone idle, off the caller's path.
  if (!dropped.empty()) destroy(dropped.data(), dropped.size());
  if (idle_keeper_) kept();
  return plan;
}

void FftPlanCache::destroy(PlanRef* plans, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) plans[i].reset();
  dropping_.fetch_sub(1, std::memory_order_release);
}

void FftPlanCache::update_deadline() noexcept {
  if (recency_.empty()) return set_deadline(0);
  set_deadline(plans_.find(recency_.back())->second.used + (held_ > lingering_ ? core::kIdleNs : kLingerNs));
}

void FftPlanCache::release_idle(int64_t cutoff) noexcept {
  // Dropped a batch at a time, each destroyed after the lock is let go, so
  // that this needs no allocation.
  constexpr size_t kBatch = 32;
  const int64_t linger_cutoff = cutoff == INT64_MAX ? INT64_MAX : cutoff - (kLingerNs - core::kIdleNs);
  bool emptied = false, any = false;
  for (bool more = true; more;) {
    PlanRef batch[kBatch];
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(cache_mutex_.native());
      if (cache_mutex_.poisoned()) {
        set_deadline(0);
        return;
      }
      const int64_t now = core::coarse_now_ns();
      // Each plan is looked at once a batch: one moved to the front is not
      // met again.
      for (size_t left = plans_.size(); n < kBatch && left != 0; --left) {
        const auto it = plans_.find(recency_.back());
        Entry& e = it->second;
        // Within the lingering bytes, plans stay for the longer period.
        const int64_t limit = held_ > lingering_ ? cutoff : linger_cutoff;
        if (e.used > limit) break;
        // A plan a transform is running (the map's reference is not the
        // only one) or that finished one since is not idle: it moves to the
        // front as if looked up then, so the list stays in the order of
        // that time and the deadline stays ahead.
        const bool running = e.plan.use_count() > 1;
        const int64_t finished = e.plan->last_finished();
        if (running || finished > limit) {
          e.used = running ? now : finished;
          recency_.splice(recency_.begin(), recency_, e.recency);
          continue;
        }
        held_ -= e.bytes;
        batch[n++] = std::move(e.plan);
        plans_.erase(it);
        recency_.pop_back();
      }
      more = n == kBatch;
      emptied = recency_.empty();
      if (n) dropping_.fetch_add(1, std::memory_order_relaxed);
      update_deadline();
    }
    if (n) destroy(batch, n);
    any = any || n != 0;
  }
  if (!any || !idle_keeper_) return;
  if (emptied && fftw_memory_held() > kRecordsKept) {
    // The planner's records are kept within their bound (the header).
    std::lock_guard<std::mutex> lock(fftw_global_lock());
    fftw_forget_wisdom();
  }
  // The small blocks freed went back to the C heap, which keeps their pages
  // until it is trimmed: once, now that the plans have gone idle.
  if (fftw_heap_freed.load(std::memory_order_relaxed) >= kTrimBytes) {
    fftw_heap_freed.store(0, std::memory_order_relaxed);
    malloc_trim(0);
  }
}

void FftPlanCache::before_fork() noexcept {
  // Plans taken out of the map are destroyed before the fork: in the child
  // the thread destroying them would not exist, and it would hold their
  // tables for ever.
  cache_mutex_.native().lock();
  while (dropping_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  planner_mutex_.native().lock();
  fftw_global_lock().lock();
}

void FftPlanCache::after_fork_parent() noexcept {
  fftw_global_lock().unlock();
  planner_mutex_.native().unlock();
  cache_mutex_.native().unlock();
}

// The child keeps its parent's plans (they go after the idle period like any
// others, on the child's own releasing thread).
void FftPlanCache::after_fork_child() noexcept { after_fork_parent(); }

size_t FftPlanCache::size() {
  auto cache_lock = cache_mutex_.lock();
  return plans_.size();
}

size_t FftPlanCache::held_bytes() {
  auto cache_lock = cache_mutex_.lock();
  return held_;
}

FftPlanCache::Planner fftw_planner() { return make_fftw_plan; }

FftPlanCache& FftPlanCache::global() {
  // Never destroyed: the plans it holds stay valid whatever the order in
  // which statics go at exit.
  static FftPlanCache* cache = [] {
    auto* made = new FftPlanCache(fftw_planner, kDefaultBudget, kLingering);
    made->idle_keeper_ = true;
    core::register_idle_keeper(*made);
    return made;
  }();
  return *cache;
}

void* fftw_memory_alloc(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - kHeader) return nullptr;
  const size_t total = bytes + kHeader;
  const bool scratch = fftw_executing;
  // Scratch of kKeptScratch or more goes straight back when freed.
  void* block = scratch && total < kKeptScratch ? core::block_alloc(total) : core::block_alloc_lasting(total);
  if (!block) return nullptr;
  *static_cast<FftwBlock*>(block) = FftwBlock{total, scratch};
  fftw_thread_bytes += static_cast<int64_t>(total);
  fftw_in_use.fetch_add(total, std::memory_order_relaxed);
  if (scratch) fftw_scratch.fetch_add(total, std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeader;
}

void fftw_memory_free(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  const FftwBlock head = *static_cast<const FftwBlock*>(block);
  fftw_thread_bytes -= static_cast<int64_t>(head.bytes);
  fftw_in_use.fetch_sub(head.bytes, std::memory_order_relaxed);
  if (head.scratch) fftw_scratch.fetch_sub(head.bytes, std::memory_order_relaxed);
  if (core::block_in_heap(head.bytes)) fftw_heap_freed.fetch_add(head.bytes, std::memory_order_relaxed);
  if (head.scratch && head.bytes < kKeptScratch)
    core::block_free(block, head.bytes);
  else
    core::block_give_back(block, head.bytes);
}

size_t fftw_memory_in_use() noexcept { return fftw_in_use.load(std::memory_order_relaxed); }

size_t fftw_memory_held() noexcept {
  const size_t in_use = fftw_in_use.load(std::memory_order_relaxed);
  const size_t scratch = fftw_scratch.load(std::memory_order_relaxed);
  return in_use > scratch ? in_use - scratch : 0;
}

// ---- transforms ---------------------------------------------------------------------

namespace {

void run_plan(uint64_t size, FftDirection dir, double* in, double* out, FftPlanCache& cache) {
  PlanRef plan = cache.plan_for(size, dir);
  plan->execute(in, out);
  plan->finished();
}

void check_forward(std::span<const double> values, uint64_t size) {
  if (values.size() > size) fatal(fmt::format("forward_fft: {} values exceed {} points", values.size(), size));
  if (size > kMaxPoints) throw std::bad_alloc();
}

// `values` followed by zeros up to `size` points, transformed into `out`
// (2 * size doubles). Values that fill the transform are read where they
// are; a shorter run is laid in `out` with its zeros first.
void forward_into(std::span<const double> values, uint64_t size, double* out, FftPlanCache& cache) {
  double* in = const_cast<double*>(values.data());  // read only: the plans preserve their input
  if (values.size() != size) {
    // A long signal is copied on the pool: the first touch of the buffer's
    // pages costs more than the copy itself.
    pool::copy_doubles(values.data(), out, values.size());
    std::fill(out + values.size(), out + size, 0.0);
    in = out;
  }
  run_plan(size, FftDirection::Forward, in, out, cache);
}

}  // namespace

void forward_fft_raw(double* in, uint64_t size, double* out, FftPlanCache& cache) {
  run_plan(size, FftDirection::Forward, in, out, cache);
}

void inverse_fft_raw(double* in, uint64_t size, double* out, FftPlanCache& cache) {
  run_plan(size, FftDirection::Inverse, in, out, cache);
}

std::vector<double> forward_fft(std::span<const double> values, uint64_t size, FftPlanCache& cache) {
  check_forward(values, size);
  std::vector<double> z(static_cast<size_t>(2 * size));
  double* p = z.data();
  forward_into(values, size, p, cache);
  // Bins size/2 + 1 .. size - 1 are the conjugates of bins size/2 - 1 .. 1,
  // whichever road the plan took.
  for (uint64_t k = size / 2 + 1; k < size; ++k) {
    p[2 * k] = p[2 * (size - k)];
    p[2 * k + 1] = -p[2 * (size - k) + 1];
  }
  return z;
}

vec::OwnedBuffer forward_fft_half(std::span<const double> values, uint64_t size, FftPlanCache& cache) {
  check_forward(values, size);
  // Even lengths take their real-data plans, which write the bins and no
  // more: the half of the buffer after them would only be memory held.
  const uint64_t doubles = size % 2 == 0 && size != 0 ? size + 2 : 2 * size;
  vec::OwnedBuffer z = vec::OwnedBuffer::allocate(static_cast<size_t>(doubles));
  forward_into(values, size, z.data(), cache);
  return z;
}

vec::OwnedBuffer inverse_fft_real(std::span<double> spectrum, FftPlanCache& cache) {
  const uint64_t n = spectrum.size() / 2;
  double* p = spectrum.data();
  // Bin k and bin N - k (bin 0 with itself) become their Hermitian part,
  // upwards: bin N - k is read before any write reaches it.
  for (uint64_t k = 0; k <= n / 2 && n != 0; ++k) {
    const uint64_t m = k == 0 ? 0 : n - k;
    const double re = (p[2 * k] + p[2 * m]) * 0.5;
    const double im = (p[2 * k + 1] - p[2 * m + 1]) * 0.5;
    p[2 * k] = re;
    p[2 * k + 1] = im;
  }
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(static_cast<size_t>(n));
  inverse_fft_raw(p, n, out.data(), cache);
  const double scale = static_cast<double>(n);
  double* o = out.data();
  for (uint64_t j = 0; j < n; ++j) o[j] /= scale;
  return out;
}

}  // namespace zorva::signal

// FFTW takes every byte of its memory (plans, their tables, the scratch of
// a running transform) through these two functions. FFTW is linked from its
// static archive, and these definitions come before it, so the archive's own
// are never linked (they would clash): FFTW's memory comes from this
// library's blocks by construction. Large tables are mappings given back
// the moment a plan goes, where the C heap would keep them until trimmed,
// and every plan's size is known to the byte.
//
// FFTW cannot go on without the memory it asks for (it would abort with an
// assertion of its own): the library's fatal-error report says what
// happened first, then the process aborts. No exception may cross FFTW's C
// frames.
extern "C" {
void* fftw_kernel_malloc(size_t bytes) {
  void* p = zorva::signal::fftw_memory_alloc(bytes);
  if (!p) [[unlikely]] {
    try {
      zorva::write_fatal_report(zorva::FatalError(
          fmt::format("FFTW could not get the {} bytes of memory it needs to go on; the process stops", bytes),
          std::source_location::current()));
    } catch (...) {
    }
    std::abort();
  }
  return p;
}
void fftw_kernel_free(void* p) { zorva::signal::fftw_memory_free(p); }
}
