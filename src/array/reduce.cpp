#include "array/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "array/clones.hpp"
#include "core/pool.hpp"
#include "vector/reduce.hpp"

namespace zorva::arr {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- extrema ---------------------------------------------------------------------------

// minNum / maxNum folds over 32 lanes (NaN never wins a comparison, so it
// is skipped); the lanes are folded the same way at the end. The value does
// not depend on the grouping: the smallest (largest) element wins anyway.
constexpr size_t kFoldLanes = 32;

// The fold itself, inlined into each instruction-set clone below.
template <bool kMax>
[[gnu::always_inline]] inline double fold_extreme(const double* x, size_t n, double acc) noexcept {
  // `a` replaces `b` when it wins the comparison.
  auto pick = [](double a, double b) { return (kMax ? a > b : a < b) ? a : b; };
  double lane[kFoldLanes];
  for (double& l : lane) l = acc;
  size_t i = 0;
  for (; i + kFoldLanes <= n; i += kFoldLanes)
    for (size_t l = 0; l < kFoldLanes; ++l) lane[l] = pick(x[i + l], lane[l]);
  for (; i < n; ++i) lane[0] = pick(x[i], lane[0]);
  for (size_t l = 0; l < kFoldLanes; ++l) acc = pick(lane[l], acc);
  return acc;
}
ZORVA_VECTOR_CLONES double fold_min(const double* x, size_t n, double acc) noexcept {
  return fold_extreme<false>(x, n, acc);
}
ZORVA_VECTOR_CLONES double fold_max(const double* x, size_t n, double acc) noexcept {
  return fold_extreme<true>(x, n, acc);
}

template <bool kMax>
double extreme(const double* x, size_t n) {
  const double init = kMax ? -kInf : kInf;
  auto fold = [&](size_t b, size_t e) { return kMax ? fold_max(x + b, e - b, init) : fold_min(x + b, e - b, init); };
  if (n < REDUCE_PARALLEL_THRESHOLD) return fold(0, n);
  return pool::reduce(n, pool::part_length(n), init, fold, [](double l, double r) {
    if (kMax) return r > l ? r : l;
    return r < l ? r : l;
  });
}

// ---- products ---------------------------------------------------------------------

double prod_run(const double* x, size_t n) noexcept {
  double p = 1.0;
  for (size_t i = 0; i < n; ++i) p *= x[i];
  return p;
}

// The row-major sequence of an array, kept alive by `hold`.
std::span<const double> sequence(const Array& a, Array& hold) {
  hold = to_contiguous(a);
  return as_slice(hold);
}

vec::Storage from_buffer(vec::OwnedBuffer&& b) { return vec::storage_from_buffer(std::move(b)); }

// Column sums of rows [0, rows) into acc[b, e) (added top to bottom).
ZORVA_VECTOR_CLONES void add_columns(const double* x, size_t rows, size_t cols, size_t b, size_t e,
                                     double* acc) noexcept {
  for (size_t j = b; j < e; ++j) acc[j] = 0.0;
  // Without columns there is nothing to add, however many rows there are.
  if (b >= e) return;
  for (size_t r = 0; r < rows; ++r) {
    const double* row = x + r * cols;
    for (size_t j = b; j < e; ++j) acc[j] += row[j];
  }
}

// Row r summed left to right from -0.0.
double row_sum(const double* row, size_t cols) noexcept {
  double s = -0.0;
  for (size_t j = 0; j < cols; ++j) s += row[j];
  return s;
}

// Rows [b, e) summed each left to right from -0.0, then divided by `div`
// when it is not 1 (row means). Four rows run side by side: four
// independent chains of additions instead of one.
void row_sums_into(const double* x, size_t cols, size_t b, size_t e, double div, double* out) noexcept {
  size_t r = b;
  for (; r + 4 <= e; r += 4) {
    const double *r0 = x + r * cols, *r1 = r0 + cols, *r2 = r1 + cols, *r3 = r2 + cols;
    double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
    for (size_t j = 0; j < cols; ++j) {
      s0 += r0[j];
      s1 += r1[j];
      s2 += r2[j];
      s3 += r3[j];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < e; ++r) out[r] = row_sum(x + r * cols, cols);
  if (div != 1.0)
    for (size_t k = b; k < e; ++k) out[k] /= div;
}

// Work below which an axis pass stays on the calling thread (splitting it
// does not change any result: every output has its own accumulator).
constexpr size_t kAxisParallelWork = size_t{1} << 17;

vec::OwnedBuffer column_sum_buffer(const MatrixReading& m) {
  const size_t rows = m.rows, cols = m.cols;
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(cols);
  const double* x = m.values().data();
  if (rows * cols < kAxisParallelWork || cols < 1024) {
    add_columns(x, rows, cols, 0, cols, out.data());
  } else {
    // Blocks of columns: each walks all rows over its own accumulators.
    // One block of whole columns per worker: long contiguous runs per row.
    pool::for_parts(cols, pool::part_length(cols, 512),
                    [&](size_t, size_t b, size_t e) { add_columns(x, rows, cols, b, e, out.data()); });
  }
  return out;
}

// Each row's sum divided by `divisor`, the rows shared out on the pool when
// the work is large enough.
vec::OwnedBuffer row_totals(const MatrixReading& m, double divisor) {
  const size_t rows = m.rows, cols = m.cols;
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(rows);
  const double* x = m.values().data();
  auto body = [&](size_t b, size_t e) { row_sums_into(x, cols, b, e, divisor, out.data()); };
  if (rows * cols < kAxisParallelWork || rows < 2) {
    body(0, rows);
  } else {
    pool::for_range(rows, 1, body);
  }
  return out;
}

}  // namespace

// ---- whole-array reductions -----------------------------------------------------------

// The vector engine's sum serves the Array's with the Array's own chunks:
// the same threshold, chunks of max(SUM_MIN_CHUNK, n / threads) values, each
// counted as its sum less its pending compensation.
static_assert(PARALLEL_THRESHOLD == vec::PARALLEL_THRESHOLD);

double kahan_sum_values(const double* x, size_t n) {
  return vec::kahan_sum_split(
      x, n, {[](size_t count) { return std::max<size_t>(SUM_MIN_CHUNK, count / pool::threads()); }, true});
}

double array_sum(const Array& a) {
  Array hold;
  const std::span<const double> x = sequence(a, hold);
  return kahan_sum_values(x.data(), x.size());
}

double array_mean(const Array& a) {
  const uint64_t n = a.size();
  if (n == 0) return kNaN;
  return array_sum(a) / static_cast<double>(n);
}

double values_variance(const double* x, size_t n) {
  if (n < 2) return kNaN;
  vec::WelfordStats w;
  for (size_t i = 0; i < n; ++i) vec::welford_add(w, x[i]);
  return w.m2 / static_cast<double>(n - 1);
}

double values_min(const double* x, size_t n) { return extreme<false>(x, n); }
double values_max(const double* x, size_t n) { return extreme<true>(x, n); }

// Position of the first smallest / last largest value in [b, e), NaN never
// winning a comparison: eight lanes each keep their best value and its
// position (a branch-free select per element), then the lanes are merged
// with the same tie rule. Candidate::pos is `none` when every value is NaN.
struct Candidate {
  double value;
  size_t pos;
};
constexpr size_t kNone = static_cast<size_t>(-1);

template <bool kMax>
Candidate arg_extreme(const double* x, size_t b, size_t e) noexcept {
  double best[8];
  size_t pos[8];
  for (size_t l = 0; l < 8; ++l) {
    best[l] = kMax ? -kInf : kInf;
    pos[l] = kNone;
  }
  size_t i = b;
  for (; i + 8 <= e; i += 8) {
    for (size_t l = 0; l < 8; ++l) {
      const double v = x[i + l];
      const bool take = kMax ? v >= best[l] : v < best[l];
      best[l] = take ? v : best[l];
      pos[l] = take ? i + l : pos[l];
    }
  }
  for (; i < e; ++i) {
    const double v = x[i];
    const bool take = kMax ? v >= best[0] : v < best[0];
    if (take) {
      best[0] = v;
      pos[0] = i;
    }
  }
  // A value of +inf (argmin) or -inf (argmax) is never taken by the strict
  // rule of argmin; such lanes are found again below.
  Candidate c{best[0], pos[0]};
  for (size_t l = 1; l < 8; ++l) {
    if (pos[l] == kNone) continue;
    if (c.pos == kNone) {
      c = {best[l], pos[l]};
      continue;
    }
    if (kMax ? (best[l] > c.value || (best[l] == c.value && pos[l] > c.pos))
             : (best[l] < c.value || (best[l] == c.value && pos[l] < c.pos)))
      c = {best[l], pos[l]};
  }
  if (!kMax && c.pos == kNone) {
    // Nothing below +inf: the first +inf, if any.
    for (size_t k = b; k < e; ++k)
      if (x[k] == kInf) return {kInf, k};
  }
  return c;
}

// Joins adjacent parts: argmin keeps the left candidate unless the right one
// is strictly smaller; argmax keeps the right one unless the left is
// strictly greater.
template <bool kMax>
Candidate join(const Candidate& l, const Candidate& r) noexcept {
  if (l.pos == kNone) return r;
  if (r.pos == kNone) return l;
  if (kMax) return l.value > r.value ? l : r;
  return r.value < l.value ? r : l;
}

template <bool kMax>
uint64_t arg_of(const double* x, size_t n) {
  if (n == 0) return 0;
  Candidate c;
  if (n < REDUCE_PARALLEL_THRESHOLD) {
    c = arg_extreme<kMax>(x, 0, n);
  } else {
    c = pool::reduce(
        n, pool::part_length(n), Candidate{0.0, kNone}, [&](size_t b, size_t e) { return arg_extreme<kMax>(x, b, e); },
        [](const Candidate& l, const Candidate& r) { return join<kMax>(l, r); });
  }
  // Only NaN: the first position (argmin) or the last (argmax).
  if (c.pos == kNone) return kMax ? n - 1 : 0;
  return c.pos;
}

uint64_t values_argmin(const double* x, size_t n) { return arg_of<false>(x, n); }
uint64_t values_argmax(const double* x, size_t n) { return arg_of<true>(x, n); }

double values_prod(const double* x, size_t n) {
  if (n < REDUCE_PARALLEL_THRESHOLD) return prod_run(x, n);
  return pool::reduce(
      n, pool::part_length(n), 1.0, [&](size_t b, size_t e) { return prod_run(x + b, e - b); },
      [](double l, double r) { return l * r; });
}

namespace {
// A whole-array reduction: F over the array's row-major sequence.
template <auto F>
auto over_sequence(const Array& a) {
  Array hold;
  const std::span<const double> x = sequence(a, hold);
  return F(x.data(), x.size());
}
}  // namespace

double array_variance(const Array& a) { return over_sequence<values_variance>(a); }
double array_min(const Array& a) { return over_sequence<values_min>(a); }
double array_max(const Array& a) { return over_sequence<values_max>(a); }
uint64_t array_argmin(const Array& a) { return over_sequence<values_argmin>(a); }
uint64_t array_argmax(const Array& a) { return over_sequence<values_argmax>(a); }
double array_prod(const Array& a) { return over_sequence<values_prod>(a); }

// ---- the matrix reading ------------------------------------------------------------

Result<MatrixReading> read_matrix(const Array& a) {
  if (a.ndim() > 2) return err::ValueError("Expected an Array of at most 2 dimensions, got {}", a.ndim());
  MatrixReading m;
  m.rows = matrix_rows(a);
  m.cols = matrix_cols(a);
  // A 0-dimensional array reads as no rows of one column.
  m.data = to_contiguous(a);
  return m;
}

// ---- axis reductions ----------------------------------------------------------------

vec::Storage column_sums(const MatrixReading& m) { return from_buffer(column_sum_buffer(m)); }

vec::Storage row_sums(const MatrixReading& m) { return from_buffer(row_totals(m, 1.0)); }

Result<vec::Storage> array_column_means(const MatrixReading& m) {
  if (m.rows == 0) return err::ValueError("Empty array");
  vec::OwnedBuffer sums = column_sum_buffer(m);
  const double q = 1.0 / static_cast<double>(m.rows);
  for (size_t j = 0; j < m.cols; ++j) sums.data()[j] *= q;
  return from_buffer(std::move(sums));
}

Result<vec::Storage> row_means(const MatrixReading& m, size_t ndim) {
  if (ndim >= 2 && m.cols == 0) return err::ValueError("Empty array");
  return from_buffer(row_totals(m, static_cast<double>(m.cols)));
}

Result<vec::Storage> column_variances(const MatrixReading& m) {
  if (m.rows < 2) return err::ValueError("Need at least 2 rows");
  const size_t rows = m.rows, cols = m.cols;
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(cols);
  const double* x = m.values().data();
  // Each part walks the rows top to bottom over its own columns' Welford
  // records, so every column sees exactly its update sequence.
  pool::for_range(cols, 1, [&](size_t b, size_t e) {
    std::vector<double> mean(e - b, 0.0), m2(e - b, 0.0);
    for (size_t r = 0; b < e && r < rows; ++r) {
      const double* row = x + r * cols + b;
      const double k = static_cast<double>(r + 1);
      for (size_t j = 0; j < e - b; ++j) {
        const double d = row[j] - mean[j];
        mean[j] = mean[j] + d / k;
        m2[j] = m2[j] + d * (row[j] - mean[j]);
      }
    }
    const double dof = static_cast<double>(rows - 1);
    for (size_t j = 0; j < e - b; ++j) out.data()[b + j] = m2[j] / dof;
  });
  return from_buffer(std::move(out));
}

Result<vec::Storage> column_stds(const MatrixReading& m) {
  if (m.rows < 2) return err::ValueError("Need at least 2 rows");
  vec::Storage means_storage = ZTRY(array_column_means(m));
  const std::span<const double> mean = means_storage.contiguous();
  const size_t rows = m.rows, cols = m.cols;
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(cols);
  double* s = out.data();
  for (size_t j = 0; j < cols; ++j) s[j] = -0.0;
  const double* x = m.values().data();
  for (size_t r = 0; cols > 0 && r < rows; ++r) {
    const double* row = x + r * cols;
    for (size_t j = 0; j < cols; ++j) {
      const double d = row[j] - mean[j];
      s[j] += d * d;
    }
  }
  const double dof = static_cast<double>(rows - 1);
  for (size_t j = 0; j < cols; ++j) s[j] = std::sqrt(s[j] / dof) + STD_AXIS0_EPSILON;
  return from_buffer(std::move(out));
}

// ---- distances of rows to one point -----------------------------------------------------

vec::OwnedBuffer row_distances(const double* x, size_t rows, size_t cols, const double* query) {
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(rows);
  auto body = [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const double* row = x + r * cols;
      double s = -0.0;
      for (size_t j = 0; j < cols; ++j) {
        const double d = row[j] - query[j];
        s += d * d;
      }
      out.data()[r] = std::sqrt(s);
    }
  };
  if (rows < PARALLEL_THRESHOLD) {
    body(0, rows);
  } else {
    pool::for_range(rows, 1, body);
  }
  return out;
}

}  // namespace zorva::arr
