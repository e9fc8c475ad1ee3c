#include "signal/fft.hpp"

#include <fftw3.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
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
// Bytes that destroyed plans left behind, still held by FFTW: tables a plan
// shared with others (FFTW shares twiddle and Rader tables between plans
// whose factors coincide, its forward and inverse plans of one length
// among them) and the planner's records. A plan that shares tables made by
// an earlier one took less than it holds, so the cache charges these too.
std::atomic<int64_t> fftw_left_bytes{0};

size_t fftw_left() noexcept {
  const int64_t left = fftw_left_bytes.load(std::memory_order_relaxed);
  return left > 0 ? static_cast<size_t>(left) : 0;
}

// How a plan runs: FFTW's real-input transform in place (Forward, even
// lengths), a complex forward transform of the real values spread out with
// zero imaginary parts (Forward, odd lengths), or a complex inverse one.
enum class FftwRoad : uint8_t { RealInput, SpreadComplex, Inverse };

class FftwPlan final : public FftPlan {
 public:
  // `aligned`: the plan may use FFTW's SIMD codelets, which need buffers of
  // FFTW's alignment; otherwise it runs on any buffer.
  // `taken`: the bytes FFTW took while planning it, when its memory comes
  // through this library (fftw_memory_routed), else 0.
  FftwPlan(uint64_t len, FftwRoad road, fftw_plan p, bool aligned, size_t taken) noexcept
      : FftPlan(len), plan_(p), taken_(taken), road_(road), aligned_(aligned) {}
  ~FftwPlan() override {
    if (plan_) {
      std::lock_guard<std::mutex> lock(fftw_global_lock());
      const int64_t before = fftw_thread_bytes;
      fftw_destroy_plan(plan_);
      // What it took and did not give back stays with the plans that share
      // it; what it gave back beyond what it took, they had left behind.
      if (taken_) fftw_left_bytes.fetch_add(static_cast<int64_t>(taken_) - (before - fftw_thread_bytes),
                                            std::memory_order_relaxed);
    }
  }
  // FFTW's new-array execution on the caller's buffer: those are the
  // thread-safe entries of FFTW. A plan of no points has nothing to do.
  void execute(double* buffer) const override {
    if (!plan_) return;
    if (road_ == FftwRoad::SpreadComplex) {
      // x[j] moves to slot 2j: downwards, no value is overwritten unread.
      for (uint64_t j = len(); j-- > 0;) {
        buffer[2 * j + 1] = 0.0;
        buffer[2 * j] = buffer[j];
      }
    }
    fftw_executing = true;
    struct Done {
      ~Done() { fftw_executing = false; }
    } done;
    if (!aligned_ || fftw_alignment_of(buffer) == 0) {
      run(buffer);
    } else {
      // A buffer off FFTW's alignment (the library's own buffers never are)
      // goes through an aligned copy.
      const size_t bytes = static_cast<size_t>(len()) * sizeof(fftw_complex);
      std::unique_ptr<void, decltype(&fftw_free)> tmp(fftw_malloc(bytes), &fftw_free);
      if (!tmp) throw std::bad_alloc();
      std::memcpy(tmp.get(), buffer, bytes);
      run(static_cast<double*>(tmp.get()));
      std::memcpy(buffer, tmp.get(), bytes);
    }
    // The sum of real values is real: the complex algorithms leave rounding
    // noise in its imaginary part (the real-input ones a zero), which would
    // flip its phase between +pi and -pi at random.
    if (road_ == FftwRoad::SpreadComplex) buffer[1] = 0.0;
  }

  // What FFTW took for it, to the byte, and the plan's own record. When
  // FFTW's memory does not come through this library, an estimate from
  // measurements over lengths from 4 to 4 million, both roads: a length
  // made only of the radices FFTW has fixed codelets for takes up to 16
  // bytes a point; one with a larger prime factor goes through Rader's or
  // Bluestein's algorithm, whose convolution buffers take up to about 85.
  size_t footprint() const noexcept override {
    constexpr uint64_t kRecord = sizeof(FftwPlan) + 64;
    if (taken_) return static_cast<size_t>(taken_ + kRecord);
    uint64_t rest = len();
    for (uint64_t p : {2, 3, 5, 7, 11, 13})
      while (rest > 1 && rest % p == 0) rest /= p;
    const uint64_t per_point = rest <= 1 ? 16 : 88;
    // Capped far above any real plan, so that the cache's sum cannot wrap.
    constexpr uint64_t kFixed = 16 << 10, kMost = uint64_t{1} << 56;
    return static_cast<size_t>(len() > (kMost - kFixed) / per_point ? kMost : len() * per_point + kFixed);
  }

 private:
  void run(double* buffer) const noexcept {
    auto* z = reinterpret_cast<fftw_complex*>(buffer);
    if (road_ == FftwRoad::RealInput) {
      fftw_execute_dft_r2c(plan_, buffer, z);
    } else {
      fftw_execute_dft(plan_, z, z);
    }
  }

  fftw_plan plan_;  // null for the empty transform
  size_t taken_;
  FftwRoad road_;
  bool aligned_;
};

PlanRef make_fftw_plan(uint64_t len, FftDirection dir, double* buffer) {
  const FftwRoad road = dir == FftDirection::Inverse ? FftwRoad::Inverse
                        : len % 2 == 0               ? FftwRoad::RealInput
                                                     : FftwRoad::SpreadComplex;
  if (len == 0) return std::make_shared<FftwPlan>(0, road, nullptr, false, 0);
  if (len > kMaxPoints || len > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) throw std::bad_alloc();
  // Planned in place on the caller's buffer: FFTW_ESTIMATE never reads or
  // writes the arrays while planning (nor takes long, large primes
  // included). The SIMD codelets, much faster at middle lengths, need
  // aligned buffers; the malloc'd buffers of this library always are, and
  // a plan made on an unaligned one is made for any alignment.
  auto* z = reinterpret_cast<fftw_complex*>(buffer);
  const bool aligned = buffer && fftw_alignment_of(buffer) == 0;
  // Strides count doubles on the real side and complex numbers on the other.
  fftw_iodim64 dim{static_cast<ptrdiff_t>(len), 1, 1};
  const unsigned flags = FFTW_ESTIMATE | (aligned ? 0u : FFTW_UNALIGNED);
  fftw_plan p;
  int64_t taken = 0;
  const bool routed = fftw_memory_routed();
  {
    std::lock_guard<std::mutex> lock(fftw_global_lock());
    const int64_t before = fftw_thread_bytes;
    switch (road) {
      case FftwRoad::RealInput: p = fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, buffer, z, flags); break;
      case FftwRoad::SpreadComplex: p = fftw_plan_guru64_dft(1, &dim, 0, nullptr, z, z, FFTW_FORWARD, flags); break;
      default: p = fftw_plan_guru64_dft(1, &dim, 0, nullptr, z, z, FFTW_BACKWARD, flags); break;
    }
    taken = fftw_thread_bytes - before;
  }
  if (!p) fatal(fmt::format("FFTW returned no plan for a transform of {} points", len));
  try {
    // A plan always takes some memory; 1 byte stands for "measured" when a
    // planning took none of its own.
    const size_t took = !routed ? 0 : taken > 0 ? static_cast<size_t>(taken) : 1;
    return std::make_shared<FftwPlan>(len, road, p, aligned, took);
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

FftPlanCache::FftPlanCache(std::function<Planner()> make_planner, size_t budget)
    : make_planner_(std::move(make_planner)), budget_(budget) {}

PlanRef FftPlanCache::plan_for(uint64_t len, FftDirection dir, double* buffer) {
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
          plan = planner_(len, dir, buffer);
          if (!plan || plan->len() != len) fatal(fmt::format("the FFT planner gave no plan of {} points", len));
        } catch (const FatalError&) {
          planner_mutex_.poison();
          throw;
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
      // other. The global cache also counts what FFTW still holds for plans
      // already gone (tables shared with the plans kept).
      const size_t left = idle_keeper_ ? fftw_left() : 0;
      while (held_ + left > budget_ && plans_.size() > kAlwaysKept) {
        const auto victim = plans_.find(recency_.back());
        held_ -= victim->second.bytes;
        dropped.push_back(std::move(victim->second.plan));
        plans_.erase(victim);
        recency_.pop_back();
      }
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
  dropped.clear();
  if (idle_keeper_) kept();
  return plan;
}

void FftPlanCache::update_deadline() noexcept {
  set_deadline(recency_.empty() ? 0 : plans_.find(recency_.back())->second.used + core::kIdleNs);
}

void FftPlanCache::release_idle(int64_t cutoff) noexcept {
  // Dropped a batch at a time, each destroyed after the lock is let go, so
  // that this needs no allocation.
  constexpr size_t kBatch = 32;
  bool emptied = false, any = false;
  for (bool more = true; more;) {
    PlanRef batch[kBatch];
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(cache_mutex_.native());
      if (cache_mutex_.poisoned()) return;
      while (n < kBatch && !recency_.empty()) {
        const auto it = plans_.find(recency_.back());
        if (it->second.used > cutoff) break;
        held_ -= it->second.bytes;
        batch[n++] = std::move(it->second.plan);
        plans_.erase(it);
        recency_.pop_back();
      }
      more = n == kBatch;
      emptied = recency_.empty();
      update_deadline();
    }
    any = any || n != 0;
  }
  if (!any || !idle_keeper_) return;
  if (emptied) {
    // With no plan kept, the planner's records of every length ever planned
    // go too; they would otherwise grow with each new length.
    std::lock_guard<std::mutex> lock(fftw_global_lock());
    const int64_t before = fftw_thread_bytes;
    fftw_forget_wisdom();
    if (fftw_memory_routed()) fftw_left_bytes.fetch_sub(before - fftw_thread_bytes, std::memory_order_relaxed);
  }
  // The small blocks freed went back to the C heap, which keeps their pages
  // until it is trimmed: once, now that the plans have gone idle.
  if (fftw_heap_freed.load(std::memory_order_relaxed) >= kTrimBytes || !fftw_memory_routed()) {
    fftw_heap_freed.store(0, std::memory_order_relaxed);
    malloc_trim(0);
  }
}

void FftPlanCache::before_fork() noexcept {
  cache_mutex_.native().lock();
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
    auto* made = new FftPlanCache(fftw_planner);
    made->idle_keeper_ = true;
    core::register_idle_keeper(*made);
    return made;
  }();
  return *cache;
}

void* fftw_memory_alloc(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - kHeader) return nullptr;
  const size_t total = bytes + kHeader;
  const bool scratch = fftw_executing && total < kKeptScratch;
  void* block = scratch ? core::block_alloc(total) : core::block_alloc_lasting(total);
  if (!block) return nullptr;
  *static_cast<FftwBlock*>(block) = FftwBlock{total, scratch};
  fftw_thread_bytes += static_cast<int64_t>(total);
  fftw_in_use.fetch_add(total, std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeader;
}

void fftw_memory_free(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  const FftwBlock head = *static_cast<const FftwBlock*>(block);
  fftw_thread_bytes -= static_cast<int64_t>(head.bytes);
  fftw_in_use.fetch_sub(head.bytes, std::memory_order_relaxed);
  if (core::block_in_heap(head.bytes)) fftw_heap_freed.fetch_add(head.bytes, std::memory_order_relaxed);
  if (head.scratch)
    core::block_free(block, head.bytes);
  else
    core::block_give_back(block, head.bytes);
}

size_t fftw_memory_in_use() noexcept { return fftw_in_use.load(std::memory_order_relaxed); }

bool fftw_memory_routed() noexcept {
  static const bool routed = [] {
    const int64_t before = fftw_thread_bytes;
    void* p = fftw_malloc(1);
    const bool ours = fftw_thread_bytes != before;
    fftw_free(p);
    return ours;
  }();
  return routed;
}

// ---- transforms ---------------------------------------------------------------------

namespace {

// Lays `values` and zeros up to `size` points at the front of `buffer`
// (2 * size doubles) and transforms them in place; bins 0 .. size / 2 are
// then at the front.
void forward_in_place(std::span<const double> values, uint64_t size, double* buffer, FftPlanCache& cache) {
  // A long signal is copied on the pool: the first touch of the buffer's
  // pages costs more than the copy itself.
  pool::copy_doubles(values.data(), buffer, values.size());
  std::fill(buffer + values.size(), buffer + size, 0.0);
  PlanRef plan = cache.plan_for(size, FftDirection::Forward, buffer);
  plan->execute(buffer);
}

void check_forward(std::span<const double> values, uint64_t size) {
  if (values.size() > size) fatal(fmt::format("forward_fft: {} values exceed {} points", values.size(), size));
  if (size > kMaxPoints) throw std::bad_alloc();
}

}  // namespace

std::vector<double> forward_fft(std::span<const double> values, uint64_t size, FftPlanCache& cache) {
  check_forward(values, size);
  std::vector<double> z(static_cast<size_t>(2 * size));
  double* p = z.data();
  forward_in_place(values, size, p, cache);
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
  vec::OwnedBuffer z = vec::OwnedBuffer::allocate(static_cast<size_t>(2 * size));
  forward_in_place(values, size, z.data(), cache);
  return z;
}

vec::OwnedBuffer inverse_fft_real(std::span<double> spectrum, uint64_t lo, uint64_t hi, FftPlanCache& cache) {
  const uint64_t n = spectrum.size() / 2;
  if (lo > hi || hi > n) fatal(fmt::format("inverse_fft_real: range [{}, {}) outside {} points", lo, hi, n));
  double* p = spectrum.data();
  PlanRef plan = cache.plan_for(n, FftDirection::Inverse, p);
  plan->execute(p);
  plan.reset();
  const double scale = static_cast<double>(n);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(static_cast<size_t>(hi - lo));
  double* o = out.data();
  for (uint64_t j = lo; j < hi; ++j) o[j - lo] = p[2 * j] / scale;
  return out;
}

vec::OwnedBuffer inverse_fft_real(std::span<double> spectrum, FftPlanCache& cache) {
  return inverse_fft_real(spectrum, 0, spectrum.size() / 2, cache);
}

}  // namespace zorva::signal
