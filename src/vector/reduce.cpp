#include "vector/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/mathfn.hpp"
#include "core/pool.hpp"
#include "vector/block_sums.hpp"
#include "vector/extremes.hpp"

namespace zorva::vec {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values of a virtual source are produced this many at a time into a buffer
// on the stack. A multiple of eight, so the blocks of eight of the norms stay
// aligned to the element indices across buffers.
constexpr size_t kBlock = 1024;
static_assert(kBlock % 8 == 0);

// Calls f(values, k, first_index) over consecutive runs covering the
// elements [b, e) of `s` in index order: Inline and Heap values in place (one
// run), Range and Projected values computed into a small buffer, exactly as
// Storage::at would give them.
template <class F>
void for_runs(const Storage& s, uint64_t b, uint64_t e, F&& f) {
  if (b >= e) return;
  switch (s.kind()) {
    case Storage::kInline:
    case Storage::kHeap: f(s.contiguous().data() + b, static_cast<size_t>(e - b), b); return;
    case Storage::kRange: {
      const Range& r = s.as_range();
      double buf[kBlock];
      for (uint64_t lo = b; lo < e;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(e - lo, kBlock));
        for (size_t j = 0; j < k; ++j) buf[j] = range_at(r.start, r.step, lo + j);
        f(static_cast<const double*>(buf), k, lo);
        lo += k;
      }
      return;
    }
    case Storage::kProjected: {
      const ElementFn& fn = *s.as_projected().fn;
      double buf[kBlock];
      for (uint64_t lo = b; lo < e;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(e - lo, kBlock));
        fn.eval_range(lo, k, buf);
        f(static_cast<const double*>(buf), k, lo);
        lo += k;
      }
      return;
    }
  }
}

// A Range is reduced as its materialised values would be, so it is refused
// where materialising it would be.
void check_range_limit(const Storage& s) {
  if (s.kind() == Storage::kRange && s.len() > MATERIALIZE_LIMIT) refuse_materialize(s);
}

// Folds the whole source: in the pool's parts, combined in part order, when
// `parallel`; else one part. map(b, e) folds the elements [b, e).
template <class T, class Map, class Combine>
T fold(uint64_t n, bool parallel, T init, Map map, Combine combine) {
  if (!parallel) return map(uint64_t{0}, n);
  const size_t len = pool::part_length(static_cast<size_t>(n));
  return pool::reduce<T>(
      static_cast<size_t>(n), len, init, [&](size_t b, size_t e) { return map(b, e); }, combine);
}

bool parallel_from_threshold(uint64_t n) { return n >= PARALLEL_THRESHOLD; }

// ---- maxima and minima ------------------------------------------------------------

// The maxNum fold of a run from `acc`. The lanes take the larger by IEEE >,
// which skips NaN but keeps whichever zero came first; when the answer is a
// zero, its sign is settled by looking for the other sign.
template <bool kMax>
double extreme_run(const double* x, size_t n, double acc) {
  const double r = kMax ? fold_greatest(x, n, acc) : fold_least(x, n, acc);
  if (r == 0.0 && std::signbit(r) == kMax) {
    // max -0.0 becomes +0.0 if a +0.0 is present; min +0.0 becomes -0.0.
    for (size_t j = 0; j < n; ++j)
      if (x[j] == 0.0 && std::signbit(x[j]) != kMax) return kMax ? 0.0 : -0.0;
  }
  return r;
}

template <bool kMax>
double vector_extreme(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return kNaN;
  check_range_limit(s);
  const double start = kMax ? -kInf : kInf;
  const bool parallel = s.kind() != Storage::kInline && parallel_from_threshold(n);
  return fold<double>(
      n, parallel, start,
      [&](uint64_t b, uint64_t e) {
        double acc = start;
        for_runs(s, b, e, [&](const double* x, size_t k, uint64_t) { acc = extreme_run<kMax>(x, k, acc); });
        return acc;
      },
      [](double a, double b) { return kMax ? max_num(a, b) : min_num(a, b); });
}

// ---- argmax / argmin ------------------------------------------------------------

// A candidate position; index -1 while no non-NaN element has been seen.
struct Best {
  double value = 0.0;
  int64_t index = -1;
};

// The largest (smallest) non-NaN value of a run by IEEE comparison, -inf
// (+inf) when there is none; the sign of a zero answer is not settled.
template <bool kMax>
double lane_extreme(const double* x, size_t n) {
  return kMax ? fold_greatest(x, n, -kInf) : fold_least(x, n, kInf);
}

// The scan of a run: the last of equal maxima, the first of equal minima;
// NaN never taken.
template <bool kMax>
void arg_scan(const double* x, size_t k, uint64_t base, Best& best) {
  size_t j = 0;
  if (best.index < 0) {
    while (j < k && x[j] != x[j]) ++j;
    if (j == k) return;
    best = {x[j], static_cast<int64_t>(base + j)};
    ++j;
  }
  double v = best.value;
  int64_t at = best.index;
  for (; j < k; ++j) {
    if constexpr (kMax) {
      if (x[j] >= v) {
        v = x[j];
        at = static_cast<int64_t>(base + j);
      }
    } else {
      if (x[j] < v) {
        v = x[j];
        at = static_cast<int64_t>(base + j);
      }
    }
  }
  best = {v, at};
}

// The scan in pieces: a piece whose extreme cannot pass the step's test
// against the candidate changes nothing and is skipped after a cheap fold.
template <bool kMax>
void arg_run(const double* x, size_t k, uint64_t base, Best& best) {
  constexpr size_t kPiece = 2048;
  for (size_t lo = 0; lo < k; lo += kPiece) {
    const size_t m = std::min(kPiece, k - lo);
    if (best.index >= 0) {
      const double e = lane_extreme<kMax>(x + lo, m);
      if (kMax ? !(e >= best.value) : !(e < best.value)) continue;
    }
    arg_scan<kMax>(x + lo, m, base + lo, best);
  }
}

// Left part, right part: the same tie rule as the sequential scan.
template <bool kMax>
Best arg_combine(const Best& l, const Best& r) {
  if (r.index < 0) return l;
  if (l.index < 0) return r;
  if constexpr (kMax)
    return r.value >= l.value ? r : l;
  else
    return r.value < l.value ? r : l;
}

template <bool kMax>
int64_t vector_arg_extreme(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return -1;
  check_range_limit(s);
  const bool projected = s.kind() == Storage::kProjected;
  const bool parallel = projected && parallel_from_threshold(n);
  Best best = fold<Best>(
      n, parallel, Best{},
      [&](uint64_t b, uint64_t e) {
        Best acc;
        for_runs(s, b, e, [&](const double* x, size_t k, uint64_t base) { arg_run<kMax>(x, k, base, acc); });
        return acc;
      },
      arg_combine<kMax>);
  if (best.index >= 0) return best.index;
  // Every element is NaN.
  if (projected) return parallel ? -1 : 0;
  return kMax ? static_cast<int64_t>(n - 1) : 0;
}

// ---- sums of the norms -------------------------------------------------------------

// One run of a block-of-eight sum, continuing `acc`. Runs other than the
// last have a length divisible by eight, so the blocks line up with those of
// one pass over the whole vector.
template <class Term>
double blocks_of_eight(const double* x, size_t n, double acc, Term) {
  return accumulate_blocks(Term::kind, x, nullptr, n, acc);
}

struct Square {
  static constexpr BlockTerm kind = BlockTerm::Square;
  double operator()(double x) const noexcept { return x * x; }
};
struct Magnitude {
  static constexpr BlockTerm kind = BlockTerm::Magnitude;
  double operator()(double x) const noexcept { return std::fabs(x); }
};
constexpr Square square;
constexpr Magnitude magnitude;

// A stored or range source: one sequential block-of-eight pass from 0.0. A
// projected source: element by element from -0.0, in the pool's parts from
// PARALLEL_THRESHOLD on, parts added left to right.
template <class Term>
double norm_sum(const Storage& s, Term t) {
  const uint64_t n = s.len();
  if (s.kind() != Storage::kProjected) {
    check_range_limit(s);
    double acc = 0.0;
    for_runs(s, 0, n, [&](const double* x, size_t k, uint64_t) { acc = blocks_of_eight(x, k, acc, t); });
    return acc;
  }
  return fold<double>(
      n, parallel_from_threshold(n), -0.0,
      [&](uint64_t b, uint64_t e) {
        double acc = -0.0;
        for_runs(s, b, e, [&](const double* x, size_t k, uint64_t) {
          for (size_t j = 0; j < k; ++j) acc += t(x[j]);
        });
        return acc;
      },
      [](double a, double b) { return a + b; });
}

}  // namespace

// ---- Welford ------------------------------------------------------------------------

void welford_add(WelfordStats& w, double x) noexcept {
  w.count += 1;
  const double d = x - w.mean;
  w.mean += d / static_cast<double>(w.count);
  w.m2 += d * (x - w.mean);
}

// The mean moves towards the right part's by its share of the count, which
// stays finite where mean_a * n_a would overflow for large means.
WelfordStats welford_merge(const WelfordStats& a, const WelfordStats& b) noexcept {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  const double na = static_cast<double>(a.count);
  const double nb = static_cast<double>(b.count);
  const double n = na + nb;
  const double delta = b.mean - a.mean;
  WelfordStats r;
  r.mean = a.mean + delta * (nb / n);
  r.m2 = (a.m2 + b.m2) + ((delta * delta) * (na * nb)) / n;
  r.count = a.count + b.count;
  return r;
}

// ---- sums ------------------------------------------------------------------------------

double kahan_sum_split(const double* values, size_t n, KahanSplit split) {
  if (n < PARALLEL_THRESHOLD) {
    Kahan k;
    for (size_t i = 0; i < n; ++i) k.add(values[i]);
    return k.sum;
  }
  const size_t len = split.part_length(n);
  const size_t parts = (n + len - 1) / len;
  std::vector<double> part_values(parts, 0.0);
  pool::for_parts(n, len, [&](size_t part, size_t b, size_t e) {
    Kahan k;
    for (size_t i = b; i < e; ++i) k.add(values[i]);
    part_values[part] = split.compensated_parts && std::isfinite(k.sum) ? k.sum - k.c : k.sum;
  });
  Kahan total;
  for (double v : part_values) total.add(v);
  return total.sum;
}

double kahan_sum_slice(const double* values, size_t n) {
  return kahan_sum_split(values, n, {[](size_t count) { return pool::part_length(count); }, false});
}

double range_sum(double start, double step, uint64_t n) noexcept {
  const double nf = static_cast<double>(n);
  const double half = nf * 0.5;
  const double span = (nf - 1.0) * step;
  const double last = start + span;
  return half * (start + last);
}

double vector_sum(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return 0.0;
  switch (s.kind()) {
    case Storage::kInline:
    case Storage::kHeap: return kahan_sum_slice(s.contiguous().data(), s.contiguous().size());
    case Storage::kRange: return range_sum(s.as_range().start, s.as_range().step, n);
    case Storage::kProjected: break;
  }
  // Neighbouring parts merge by Kahan-adding the right part's sum into the
  // left part's accumulator, then taking off the right part's own
  // compensation (the excess its rounded sum carries).
  Kahan k = fold<Kahan>(
      n, parallel_from_threshold(n), Kahan{},
      [&](uint64_t b, uint64_t e) {
        Kahan acc;
        for_runs(s, b, e, [&](const double* x, size_t m, uint64_t) {
          for (size_t j = 0; j < m; ++j) acc.add(x[j]);
        });
        return acc;
      },
      [](Kahan l, const Kahan& r) {
        l.merge(r);
        return l;
      });
  return k.sum;
}

WelfordStats vector_welford(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return {};
  check_range_limit(s);
  const bool parallel = s.kind() == Storage::kProjected && parallel_from_threshold(n);
  return fold<WelfordStats>(
      n, parallel, WelfordStats{},
      [&](uint64_t b, uint64_t e) {
        WelfordStats w;
        for_runs(s, b, e, [&](const double* x, size_t k, uint64_t) {
          for (size_t j = 0; j < k; ++j) welford_add(w, x[j]);
        });
        return w;
      },
      welford_merge);
}

double vector_max(const Storage& s) { return vector_extreme<true>(s); }
double vector_min(const Storage& s) { return vector_extreme<false>(s); }
int64_t vector_argmax(const Storage& s) { return vector_arg_extreme<true>(s); }
int64_t vector_argmin(const Storage& s) { return vector_arg_extreme<false>(s); }

double vector_prod(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return 1.0;
  check_range_limit(s);
  const bool parallel = s.kind() != Storage::kInline && parallel_from_threshold(n);
  return fold<double>(
      n, parallel, 1.0,
      [&](uint64_t b, uint64_t e) {
        double p = 1.0;
        for_runs(s, b, e, [&](const double* x, size_t k, uint64_t) {
          for (size_t j = 0; j < k; ++j) p *= x[j];
        });
        return p;
      },
      [](double a, double b) { return a * b; });
}

// ---- norms and dot product -------------------------------------------------------------

double norm_slice(const double* values, size_t n) { return std::sqrt(blocks_of_eight(values, n, 0.0, square)); }
double norm_l1_slice(const double* values, size_t n) { return blocks_of_eight(values, n, 0.0, magnitude); }

double vector_norm(const Storage& s) {
  if (s.len() == 0) return 0.0;
  return std::sqrt(norm_sum(s, square));
}

double vector_norm_l1(const Storage& s) {
  if (s.len() == 0) return s.kind() == Storage::kProjected ? -0.0 : 0.0;
  return norm_sum(s, magnitude);
}

double vector_norm_lp(const Storage& s, double p) {
  const double inv = 1.0 / p;
  const uint64_t n = s.len();
  if (n == 0) return mathfn::pow(-0.0, inv);
  check_range_limit(s);
  const bool parallel = s.kind() == Storage::kProjected && parallel_from_threshold(n);
  const double sum = fold<double>(
      n, parallel, -0.0,
      [&](uint64_t b, uint64_t e) {
        double acc = -0.0;
        for_runs(s, b, e, [&](const double* x, size_t k, uint64_t) {
          for (size_t j = 0; j < k; ++j) acc += mathfn::pow(std::fabs(x[j]), p);
        });
        return acc;
      },
      [](double a, double b) { return a + b; });
  return mathfn::pow(sum, inv);
}

double vector_norm_inf(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return 0.0;
  check_range_limit(s);
  const bool parallel = s.kind() == Storage::kProjected && parallel_from_threshold(n);
  return fold<double>(
      n, parallel, 0.0,
      [&](uint64_t b, uint64_t e) {
        // |x| is never -0.0, so IEEE > alone is the maxNum fold here.
        double acc = 0.0;
        for_runs(s, b, e, [&](const double* x, size_t k, uint64_t) {
          for (size_t j = 0; j < k; ++j) {
            const double a = std::fabs(x[j]);
            acc = a > acc ? a : acc;
          }
        });
        return acc;
      },
      [](double a, double b) { return b > a ? b : a; });
}

double dot_slices(const double* a, const double* b, size_t n) {
  return accumulate_blocks(BlockTerm::Product, a, b, n, 0.0);
}

Result<double> vector_dot(const Storage& a, const Storage& b) {
  const uint64_t na = a.len(), nb = b.len();
  if (na != nb) return err::ValueError("dot: length mismatch {} vs {}", na, nb);
  if (na == 0) return 0.0;
  OwnedBuffer scratch_a, scratch_b;
  std::span<const double> x = materialize(a, scratch_a);
  std::span<const double> y = materialize(b, scratch_b);
  return dot_slices(x.data(), y.data(), x.size());
}

// ---- truth scans -------------------------------------------------------------------------

bool vector_all(const Storage& s) {
  OwnedBuffer scratch;
  for (double x : materialize(s, scratch))
    if (x == 0.0) return false;
  return true;
}

bool vector_any(const Storage& s) {
  OwnedBuffer scratch;
  for (double x : materialize(s, scratch))
    if (x != 0.0) return true;
  return false;
}

double sum_range(double start, double stop, double step) noexcept {
  if (step == 0.0) return 0.0;
  double n = std::ceil((stop - start) / step);
  if (!(n > 0.0)) return 0.0;  // negative, zero or NaN
  return (n * 0.5) * (start + (start + step * (n - 1.0)));
}

}  // namespace zorva::vec
