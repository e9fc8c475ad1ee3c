#include "signal/fft.hpp"

#include <fftw3.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <complex>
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
#include "core/mathfn.hpp"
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

// Where a transform reads or writes a caller's buffer `p`: `p` itself when
// it is on FFTW's alignment and may be used, else scratch of that alignment
// (the library's own buffers never need it) holding a copy of the first
// `copied` doubles of `p`. The scratch is taken through FFTW's allocator
// while the transform runs, so it goes into the kept blocks.
class Aligned {
 public:
  Aligned(double* p, size_t doubles, size_t copied, bool usable = true) : p_(p), at_(p) {
    if (usable && fftw_aligned(p)) return;
    at_ = static_cast<double*>(fftw_memory_alloc(doubles * sizeof(double)));
    if (!at_) throw std::bad_alloc();
    std::memcpy(at_, p, copied * sizeof(double));
  }
  ~Aligned() {
    if (at_ != p_) fftw_memory_free(at_);
  }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  double* get() const noexcept { return at_; }
  fftw_complex* complex() const noexcept { return reinterpret_cast<fftw_complex*>(at_); }
  // The first `doubles` written to the scratch go to `p`.
  void copy_back(size_t doubles) const noexcept {
    if (at_ != p_) std::memcpy(p_, at_, doubles * sizeof(double));
  }

 private:
  double* p_;
  double* at_;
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
        // Out of place: a padded input laid in the output buffer is copied
        // aside first.
        const Aligned from(in, n, n, in != out), to(out, n + 2, 0);
        fftw_execute_dft_r2c(plan_, from.get(), to.complex());
        to.copy_back(n + 2);
        break;
      }
      case FftwRoad::RealInputInPlace: {
        // The values are laid in the output buffer first (unless they are
        // there already).
        if (in != out) pool::copy_doubles(in, out, n);
        const Aligned buf(out, n + 2, n);
        fftw_execute_dft_r2c(plan_, buf.get(), buf.complex());
        buf.copy_back(n + 2);
        break;
      }
      case FftwRoad::RealOutput: {
        const Aligned from(in, n + 2, n + 2), to(out, n, 0, out != in);
        fftw_execute_dft_c2r(plan_, from.complex(), to.get());
        to.copy_back(n);
        break;
      }
      case FftwRoad::RealOutputInPlace: {
        const Aligned buf(in, n + 2, n + 2);
        fftw_execute_dft_c2r(plan_, buf.complex(), buf.get());
        if (buf.get() != out) std::memmove(out, buf.get(), n * sizeof(double));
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
    const size_t doubles = static_cast<size_t>(2 * len());
    const Aligned z(buffer, doubles, doubles);
    fftw_execute_dft(plan_, z.complex(), z.complex());
    z.copy_back(doubles);
  }

  fftw_plan plan_;  // null for the empty transform
  size_t taken_;
  FftwRoad road_;
};

// Runs `plan` (which plans with FFTW) under FFTW's lock; the bytes FFTW took
// for it meanwhile.
template <class Plan>
size_t planned_with_fftw(Plan plan) {
  std::lock_guard<std::mutex> lock(fftw_global_lock());
  const int64_t before = fftw_thread_bytes;
  plan();
  const int64_t taken = fftw_thread_bytes - before;
  return taken > 0 ? static_cast<size_t>(taken) : 0;
}

// ---- the two-level road ----------------------------------------------------

// FFTW's estimate planner searches every way of breaking a length into
// factors, and a length with several primes that its kernels do not cover
// breaks up in very many ways: a real 301,392 = 2^4 * 3^2 * 7 * 13 * 23
// takes 120 to 170 ms to plan, against 2 ms to transform. Such lengths run a
// transform of FFTW's on each of two factors instead, each planned in a
// millisecond or so: the real values are read as M = N/2 complex numbers
// z[j] = x[2j] + i x[2j+1], transformed as an m1 x m2 table (m1 * m2 = M,
// the factors as close as can be, with the twiddle factors between the two
// passes), and the bins of x are then taken from those of z. On one thread
// they take from as long as FFTW's own plan of the whole length to a third
// longer; their passes run in parts on the pool, which makes them faster
// from two threads on.
//
// Chosen from kSplitFrom points, where the half has two distinct primes
// above 7 or more (FFTW's kernels cover 2 to 7) and 8 divisors or more made
// of 2 to 7: those are the lengths that FFTW takes 10 to 150 ms to plan. A
// half with fewer ways to break up plans in a few ms (most lengths of two
// large primes), or in time that grows with its size, not its divisors.
constexpr uint64_t kSplitFrom = uint64_t{1} << 14;
constexpr uint64_t kSmoothDivisors = 8;

// The factor m1 of the half `m` (its largest divisor up to its square
// root) when `m` is such a length, or, with `any`, whenever `m` is
// composite; otherwise 0.
uint64_t split_factor(uint64_t m, bool any) noexcept {
  if (m < 4) return 0;
  // Trial division; a remainder past the last trial is taken as one
  // prime (the lengths that exist have halves far below the bound).
  constexpr uint64_t kTrials = uint64_t{1} << 21;
  uint64_t primes[64], powers[64];
  int count = 0, large = 0;
  uint64_t rest = m, smooth_divisors = 1;
  for (uint64_t d = 2; d <= kTrials && d * d <= rest; d += d == 2 ? 1 : 2) {
    if (rest % d != 0) continue;
    uint64_t e = 0;
    while (rest % d == 0) rest /= d, ++e;
    primes[count] = d, powers[count++] = e;
    if (d > 7) ++large;
    else smooth_divisors *= e + 1;
  }
  if (rest > 1) {
    primes[count] = rest, powers[count++] = 1;
    if (rest > 7) ++large;
    else smooth_divisors *= 2;
  }
  if (!any && (large < 2 || smooth_divisors < kSmoothDivisors)) return 0;
  // Every divisor, keeping the largest up to the square root.
  uint64_t best = 1;
  const auto visit = [&](auto&& self, int i, uint64_t d) -> void {
    if (i == count) {
      if (d <= m / d) best = std::max(best, d);
      return;
    }
    for (uint64_t e = 0, f = d; e <= powers[i]; ++e, f *= primes[i]) self(self, i + 1, f);
  };
  visit(visit, 0, 1);
  return best > 1 ? best : 0;
}

// e^(-2 pi i t/n), 0 <= t < n: the angle is brought into the first octant
// with integers, where sin and cos are at their most accurate.
std::complex<double> unit_root(uint64_t t, uint64_t n) noexcept {
  using u128 = unsigned __int128;
  // Angle 2 pi * a / (8n), 0 <= a < 8n.
  u128 a = u128{t} * 8;
  const u128 full = u128{n} * 8, quarter = u128{n} * 2;
  unsigned octant = 0;
  if (a > full - a) a = full - a, octant |= 4;      // angle above pi: its negative
  if (a > quarter) a -= quarter, octant |= 2;       // above pi/2: pi/2 on
  if (a > quarter - a) a = quarter - a, octant |= 1;  // above pi/4: its complement
  const double angle = 6.283185307179586476925286766559 * (static_cast<double>(a) / static_cast<double>(full));
  double c = mathfn::cos(angle), s = mathfn::sin(angle);
  if (octant & 1) std::swap(c, s);
  if (octant & 2) {
    const double t2 = c;
    c = -s;
    s = t2;
  }
  if (octant & 4) s = -s;
  return {c, -s};
}

class SplitPlan final : public FftPlan {
 public:
  // The plan of `len` points through m1 x m2 = len / 2, its tables made;
  // plan() then plans FFTW's two passes (Forward: the m1-point pass, out of
  // place, then the m2-point pass in place; Inverse: the m2-point pass in
  // place, then the m1-point pass out of place).
  SplitPlan(uint64_t len, uint64_t m1, FftDirection dir)
      : FftPlan(len), m1_(m1), m2_(len / 2 / m1), step_(root_step(len)), dir_(dir) {
    const uint64_t m = len / 2;
    // The roots w_N^k (k <= M/2) that turn the bins of z into those of x,
    // as w_N^(q step) w_N^r: some thousand numbers where a table would
    // hold M/2.
    roots_.reserve(static_cast<size_t>(step_ + m / 2 / step_ + 1));
    for (uint64_t r = 0; r < step_; ++r) roots_.push_back(unit_root(r, len));
    for (uint64_t q = 0; q <= m / 2 / step_; ++q) roots_.push_back(unit_root(q * step_, len));
    // The twiddle factors w_M^(j2 k1), in the table's order (below): the
    // bytes of FFTW's own tables at such a length, which this plan does not
    // hold. Each is the product of two exactly reduced roots, w_M^(q m1)
    // w_M^r with j2 k1 = q m1 + r followed step by step.
    std::vector<std::complex<double>> lo(m1), hi(m2_);
    for (uint64_t r = 0; r < m1; ++r) lo[r] = unit_root(r, m);
    for (uint64_t q = 0; q < m2_; ++q) hi[q] = unit_root(q * m1, m);
    twiddles_ = static_cast<double*>(fftw_memory_alloc(2 * m * sizeof(double)));
    if (!twiddles_) throw std::bad_alloc();
    for (uint64_t j2 = 0; j2 < m2_; ++j2) {
      const uint64_t dq = j2 / m1, dr = j2 % m1;
      double* row = twiddles_ + 2 * m1 * j2;
      for (uint64_t k1 = 0, q = 0, r = 0; k1 < m1; ++k1) {
        const std::complex<double> w = hi[q] * lo[r];
        row[2 * k1] = w.real();
        row[2 * k1 + 1] = w.imag();
        r += dr;
        q += dq;
        if (r >= m1) r -= m1, ++q;
      }
    }
  }
  ~SplitPlan() override {
    {
      std::lock_guard<std::mutex> lock(fftw_global_lock());
      rows_.destroy();
      columns_.destroy();
    }
    fftw_memory_free(twiddles_);
  }

  // Plans both passes on stand-in buffers of FFTW's alignment. Called with
  // FFTW's lock held.
  bool plan(double* a, double* b) {
    const bool forward = dir_ == FftDirection::Forward;
    const int sign = forward ? FFTW_FORWARD : FFTW_BACKWARD;
    const auto m1 = static_cast<ptrdiff_t>(m1_), m2 = static_cast<ptrdiff_t>(m2_);
    // The table: element (row j2, column k1) at k1 + m1 * j2, so the
    // m2-point pass runs down the columns in place. The rows' pass reads
    // z[m2 * j1 + j2] into row j2 (Forward), or row j2 into z (Inverse),
    // out of place.
    const fftw_iodim64 column{m2, m1, m1}, row = forward ? fftw_iodim64{m1, m2, 1} : fftw_iodim64{m1, 1, m2};
    const auto row_loop = [&](ptrdiff_t k) {
      return forward ? fftw_iodim64{k, 1, m1} : fftw_iodim64{k, m1, 1};
    };
    const auto column_loop = [](ptrdiff_t k) { return fftw_iodim64{k, 1, 1}; };
    const unsigned row_flags = FFTW_ESTIMATE | (forward ? FFTW_PRESERVE_INPUT : FFTW_DESTROY_INPUT);
    return rows_.plan(m2_, parts(m2_), [&](uint64_t k) {
             const fftw_iodim64 loop = row_loop(static_cast<ptrdiff_t>(k));
             return fftw_plan_guru64_dft(1, &row, 1, &loop, reinterpret_cast<fftw_complex*>(a),
                                         reinterpret_cast<fftw_complex*>(b), sign, row_flags);
           }) &&
           columns_.plan(m1_, parts(m1_), [&](uint64_t k) {
             const fftw_iodim64 loop = column_loop(static_cast<ptrdiff_t>(k));
             auto* z = reinterpret_cast<fftw_complex*>(a);
             return fftw_plan_guru64_dft(1, &column, 1, &loop, z, z, sign, FFTW_ESTIMATE);
           });
  }

  void execute(double* in, double* out) const override {
    fftw_executing = true;
    struct Done {
      ~Done() { fftw_executing = false; }
    } done;
    const uint64_t n = len(), m1 = m1_;
    if (dir_ == FftDirection::Forward) {
      // The rows' pass reads the values where they are, unless they are in
      // the output buffer.
      const Aligned from(in, n, n, in != out), to(out, n + 2, 0);
      double* const x = from.get();
      double* const o = to.get();
      // Each part's rows are twiddled while they are still in its cache.
      in_parts(m2_, [&](uint64_t b, uint64_t e) {
        rows_.run(b, e, x + 2 * b, o + 2 * m1 * b);
        twiddle(o, b, e);
      });
      in_parts(m1_, [&](uint64_t b, uint64_t e) { columns_.run(b, e, o + 2 * b, o + 2 * b); });
      unfold(o);
      to.copy_back(n + 2);
      return;
    }
    const Aligned from(in, n + 2, n + 2), to(out, n, 0, out != in && out != from.get());
    double* const z = from.get();
    double* const o = to.get();
    fold(z);
    in_parts(m1_, [&](uint64_t b, uint64_t e) { columns_.run(b, e, z + 2 * b, z + 2 * b); });
    in_parts(m2_, [&](uint64_t b, uint64_t e) {
      twiddle(z, b, e);
      rows_.run(b, e, z + 2 * m1 * b, o + 2 * b);
    });
    to.copy_back(n);
  }

  size_t footprint() const noexcept override {
    return taken_ + len() * sizeof(double) + 64 + roots_.capacity() * sizeof(std::complex<double>) + sizeof(SplitPlan) +
           64;
  }
  void set_taken(size_t bytes) noexcept { taken_ = bytes; }

 private:
  // Each pass runs in kParts parts of its transforms, on the pool when it
  // has two workers or more: FFTW's plans of the parts' two sizes are made
  // once, and the same parts run whatever the number of threads, so the
  // results have the same bits on one thread or many.
  static constexpr uint64_t kParts = 8;

  // One pass: `count` transforms, as parts of count / parts transforms or
  // one more.
  class Pass {
   public:
    Pass() = default;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    // With FFTW's lock held.
    void destroy() noexcept {
      if (small_) fftw_destroy_plan(small_);
      if (large_) fftw_destroy_plan(large_);
      small_ = large_ = nullptr;
    }
    // `make(k)`: FFTW's plan of k transforms; `parts` of them.
    template <class Make>
    bool plan(uint64_t count, uint64_t parts, Make make) {
      size_ = count / parts;
      small_ = make(size_);
      if (count % parts != 0) {
        large_ = make(size_ + 1);
        return small_ && large_;
      }
      return small_ != nullptr;
    }
    // Transforms [b, e) of the pass, from `in` to `out` (the part's first).
    void run(uint64_t b, uint64_t e, double* in, double* out) const noexcept {
      fftw_execute_dft(e - b == size_ ? small_ : large_, reinterpret_cast<fftw_complex*>(in),
                       reinterpret_cast<fftw_complex*>(out));
    }

   private:
    fftw_plan small_ = nullptr, large_ = nullptr;
    uint64_t size_ = 0;
  };

  static uint64_t parts(uint64_t count) noexcept { return std::min(count, kParts); }

  // body(b, e) for the parts of [0, count), on the pool (which runs them
  // one after another on the calling thread when it has one worker). A
  // worker's FFTW scratch is scratch like the caller's.
  template <class Body>
  void in_parts(uint64_t count, Body body) const {
    const uint64_t p = parts(count);
    pool::for_parts(p, 1, [&](size_t c, size_t, size_t) {
      const bool was = fftw_executing;
      fftw_executing = true;
      body(c * count / p, (c + 1) * count / p);
      fftw_executing = was;
    });
  }

  // Spacing of the coarse roots w_N^(q step): about the square root of the
  // M/2 + 1 roots needed.
  static uint64_t root_step(uint64_t len) noexcept {
    uint64_t s = 1;
    while (s * s < len / 4 + 1) ++s;
    return s;
  }

  // Rows [b, e) of the table times w_M^(j2 k1) (Forward) or its conjugate
  // (Inverse); row 0's factors are 1.
  void twiddle(double* y, uint64_t b, uint64_t e) const noexcept {
    const uint64_t from = 2 * m1_ * std::max<uint64_t>(b, 1), to = 2 * m1_ * e;
    const double* w = twiddles_;
    const double sign = dir_ == FftDirection::Forward ? 1.0 : -1.0;
    for (uint64_t i = from; i < to; i += 2) {
      const double yr = y[i], yi = y[i + 1], wr = w[i], wi = sign * w[i + 1];
      y[i] = yr * wr - yi * wi;
      y[i + 1] = yr * wi + yi * wr;
    }
  }

  // Follows w_N^k, k = first, first + 1, ..., from the coarse and fine
  // roots.
  class Roots {
   public:
    Roots(const SplitPlan& p, uint64_t first) noexcept
        : fine_(p.roots_.data()), coarse_(fine_ + p.step_), step_(p.step_), q_(first / step_), r_(first % step_) {}
    void next(double& re, double& im) noexcept {
      const std::complex<double> c = coarse_[q_], f = fine_[r_];
      re = c.real() * f.real() - c.imag() * f.imag();
      im = c.real() * f.imag() + c.imag() * f.real();
      if (++r_ == step_) r_ = 0, ++q_;
    }

   private:
    const std::complex<double>* fine_;
    const std::complex<double>* coarse_;
    uint64_t step_, q_, r_;
  };

  // Forward: the bins X[0 .. M] of x from the bins Z[0 .. M-1] of z, in
  // place (the buffer has room for M + 1). With E and O the transforms of
  // the even and odd values, Z = E + iO, so E[k] = (Z[k] + conj Z[M-k]) / 2,
  // O[k] = -i (Z[k] - conj Z[M-k]) / 2, X[k] = E[k] + w_N^k O[k] and
  // X[M-k] = conj(E[k] - w_N^k O[k]): each pair of bins from one pair.
  void unfold(double* z) const {
    const uint64_t m = len() / 2;
    const double r0 = z[0], i0 = z[1];
    z[0] = r0 + i0;
    z[1] = 0.0;
    z[2 * m] = r0 - i0;
    z[2 * m + 1] = 0.0;
    in_parts(m / 2, [&](uint64_t b, uint64_t e) {
      Roots roots(*this, b + 1);
      for (uint64_t k = b + 1; k <= e; ++k) {
        const double ar = z[2 * k], ai = z[2 * k + 1], br = z[2 * (m - k)], bi = z[2 * (m - k) + 1];
        const double er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
        const double odr = 0.5 * (ai + bi), odi = -0.5 * (ar - br);
        double wr, wi;
        roots.next(wr, wi);
        const double tr = wr * odr - wi * odi, ti = wr * odi + wi * odr;
        z[2 * (m - k)] = er - tr;
        z[2 * (m - k) + 1] = -(ei - ti);
        z[2 * k] = er + tr;
        z[2 * k + 1] = ei + ti;
      }
    });
  }

  // Inverse: the bins Z[0 .. M-1] of z (times 2, so that the passes give N
  // times x as FFTW's real-output plans do) from the bins X[0 .. M], in
  // place: Z[k] = e + i d and Z[M-k] = conj e + i conj d, with
  // e = X[k] + conj X[M-k] and d = (X[k] - conj X[M-k]) conj(w_N^k). Bins 0
  // and M are taken as real.
  void fold(double* x) const {
    const uint64_t m = len() / 2;
    const double x0 = x[0], xm = x[2 * m];
    x[0] = x0 + xm;
    x[1] = x0 - xm;
    in_parts(m / 2, [&](uint64_t b, uint64_t e) {
      Roots roots(*this, b + 1);
      for (uint64_t k = b + 1; k <= e; ++k) {
        const double ar = x[2 * k], ai = x[2 * k + 1], br = x[2 * (m - k)], bi = x[2 * (m - k) + 1];
        const double er = ar + br, ei = ai - bi;
        const double fr = ar - br, fi = ai + bi;
        double wr, wi;
        roots.next(wr, wi);  // d takes its conjugate
        const double dr = fr * wr + fi * wi, di = fi * wr - fr * wi;
        x[2 * (m - k)] = er + di;
        x[2 * (m - k) + 1] = -ei + dr;
        x[2 * k] = er - di;
        x[2 * k + 1] = ei + dr;
      }
    });
  }

  uint64_t m1_, m2_, step_;
  FftDirection dir_;
  double* twiddles_ = nullptr;  // M complex numbers, in FFTW's blocks
  std::vector<std::complex<double>> roots_;
  Pass rows_, columns_;
  size_t taken_ = 0;
};

PlanRef make_split_plan(uint64_t len, uint64_t m1, FftDirection dir, double* a, double* b) {
  auto plan = std::make_shared<SplitPlan>(len, m1, dir);
  bool made = false;
  plan->set_taken(planned_with_fftw([&] { made = plan->plan(a, b); }));
  if (!made) fatal(fmt::format("FFTW returned no plan for a transform of {} points", len));
  return plan;
}

// The plan of (len, dir); `split_any` takes the two-level road at every
// even length whose half is composite (tests compare the two roads on short
// lengths), not only at those chosen.
PlanRef make_fftw_plan_of(uint64_t len, FftDirection dir, bool split_any) {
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
  if (even && (split_any || len >= kSplitFrom))
    if (const uint64_t m1 = split_factor(len / 2, split_any)) return make_split_plan(len, m1, dir, a, b);
  auto* za = reinterpret_cast<fftw_complex*>(a);
  auto* zb = reinterpret_cast<fftw_complex*>(b);
  // Strides count doubles on the real side and complex numbers on the other.
  fftw_iodim64 dim{static_cast<ptrdiff_t>(len), 1, 1};
  fftw_plan p = nullptr;
  const size_t taken = planned_with_fftw([&] {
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
  });
  if (!p) fatal(fmt::format("FFTW returned no plan for a transform of {} points", len));
  try {
    return std::make_shared<FftwPlan>(len, road, p, taken);
  } catch (...) {
    std::lock_guard<std::mutex> lock(fftw_global_lock());
    fftw_destroy_plan(p);
    throw;
  }
}

PlanRef make_fftw_plan(uint64_t len, FftDirection dir) { return make_fftw_plan_of(len, dir, false); }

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

FftPlanCache::Planner fftw_split_planner() {
  return [](uint64_t len, FftDirection dir) { return make_fftw_plan_of(len, dir, true); };
}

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

core::BlockVector<double> forward_fft(std::span<const double> values, uint64_t size, FftPlanCache& cache) {
  check_forward(values, size);
  // Not cleared first: the transform and the conjugates below write every
  // double.
  core::BlockVector<double> z(static_cast<size_t>(2 * size));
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
