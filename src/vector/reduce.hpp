// Reductions of a VectorStorage to one value: compensated sums, one-pass
// mean and variance records, extrema and their positions, products, norms
// and the dot product. Plain C++: no Python here; the storages are only read.
//
// Every reduction takes its own road per storage form. A Range sum is a
// closed formula; a Projected source is evaluated element by element and
// never copied, so sums, extrema, products, norms and variance records work
// at any length; the other reductions of a Range refuse one above
// MATERIALIZE_LIMIT, as materialising it would. Parallel parts are the pool's
// fixed parts (ceil(n / threads) elements), combined in part order, so every
// result depends only on the thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include "core/kahan.hpp"

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

// Mean, sum of squared deviations from the mean, and the number of values
// folded in. Callers divide m2 by count - 1 (sample) or count (population).
struct WelfordStats {
  double mean = 0.0;
  double m2 = 0.0;
  uint64_t count = 0;
};

// Welford's update by one value, and the merge of two records (left, right).
void welford_add(WelfordStats& w, double x) noexcept;
WelfordStats welford_merge(const WelfordStats& a, const WelfordStats& b) noexcept;

// The Kahan sum of n contiguous values: one accumulator below
// PARALLEL_THRESHOLD; from it on, the pool's parts each Kahan-summed (their
// compensations dropped) and the part sums Kahan-summed in part order.
double kahan_sum_slice(const double* values, size_t n);

// How a Kahan sum of PARALLEL_THRESHOLD values or more is split: the length
// of its parts (the last may be shorter), and whether a part counts as its
// sum less its pending compensation (while that sum is finite) or as its sum
// alone.
struct KahanSplit {
  size_t (*part_length)(size_t n);
  bool compensated_parts;
};

// The Kahan sum of n contiguous values: one accumulator below
// PARALLEL_THRESHOLD; from it on, the parts `split` names each Kahan-summed
// on the pool, then their values Kahan-summed in part order. The parts never
// depend on the schedule, so the result depends only on the split.
double kahan_sum_split(const double* values, size_t n, KahanSplit split);

// Sum of start + step*i for i < n in closed form, without forming an element.
double range_sum(double start, double step, uint64_t n) noexcept;

// Empty source: 0.0. Never refuses a length.
double vector_sum(const Storage& s);
// Empty source: (0, 0, 0).
WelfordStats vector_welford(const Storage& s);
// maxNum / minNum folds: NaN skipped, +0.0 above -0.0; an all-NaN source
// gives -inf (max) or +inf (min); the empty source NaN.
double vector_max(const Storage& s);
double vector_min(const Storage& s);
// Position of the largest (smallest) non-NaN element; the last of equal
// maxima, the first of equal minima, whatever the storage and the length.
// Empty: -1. No non-NaN element: n - 1 (argmax) or 0 (argmin) for stored
// and range sources; 0 for a projected source below PARALLEL_THRESHOLD, -1
// from it on.
int64_t vector_argmax(const Storage& s);
int64_t vector_argmin(const Storage& s);
// Product from 1.0 in element order (parts multiplied in part order).
double vector_prod(const Storage& s);

// Norms. Empty: 0.0, except norm_l1 of a projected source (-0.0) and
// norm_lp (pow(-0.0, 1/p)). norm_lp does not test p.
double vector_norm(const Storage& s);
double vector_norm_l1(const Storage& s);
double vector_norm_lp(const Storage& s, double p);
double vector_norm_inf(const Storage& s);
// ValueError "dot: length mismatch {} vs {}" for unequal lengths (tested
// before anything is materialised); both operands materialised (refusals).
Result<double> vector_dot(const Storage& a, const Storage& b);

// The blocks of eight of the stored norms and of the dot product: each block
// total formed left to right, then added to one running sum from 0.0; the
// remainder added one at a time.
double norm_slice(const double* values, size_t n);
double norm_l1_slice(const double* values, size_t n);
double dot_slices(const double* a, const double* b, size_t n);

// all: no element compares equal to zero; any: some element does. Virtual
// sources are materialised first (refusals). NaN counts as true.
bool vector_all(const Storage& s);
bool vector_any(const Storage& s);

// Sum of the arithmetic range start, start + step, ... below stop (above it
// for a negative step), in closed form; the count stays a float, so there is
// no upper bound. A zero step gives 0.0.
double sum_range(double start, double stop, double step) noexcept;

}  // namespace zorva::vec
