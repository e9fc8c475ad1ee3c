// Descriptive statistics over runs of f64: sums and means, the moment family
// of one parallel pass (describe, variance, std, skewness, kurtosis), the
// order statistics (median, mode, iqr, mad), covariance, Pearson and Spearman
// correlation, and the correlation matrix of the rows of a row-major block.
// Plain C++: no Python here. Failures are PyError values.
//
// Sums and moments are split into the pool's fixed parts (ceil(n / threads)
// values, never fewer than kMinPart) and combined in part order, so a result
// depends only on the thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::stats {

// The partial statistics of a run of values: count, mean and the sums of the
// 2nd, 3rd and 4th powers of the deviations from the mean. All zero when
// empty.
struct MomentState {
  double count = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  double m3 = 0.0;
  double m4 = 0.0;
};

// The state of the values of A followed by those of B.
MomentState moment_merge(const MomentState& a, const MomentState& b) noexcept;
// The state of a run, on the calling thread.
MomentState moments_sequential(std::span<const double> values) noexcept;
// The state of a run, on the pool.
MomentState par_moments(std::span<const double> values);

// Uncompensated sum (from -0.0 for an empty run), on the pool.
double par_plain_sum(std::span<const double> values);
// par_plain_sum / n; NaN for an empty run.
double mean_of(std::span<const double> values);

struct Summary {
  double count, mean, variance, std, skewness, kurtosis;
};
// ValueError "Cannot describe empty dataset" for an empty run. Sample
// variance (n - 1; 0 for one value); skewness sqrt(n) m3 / m2^(3/2) and
// excess kurtosis n m4 / m2^2 - 3 (both population-normalised), 0 unless the
// variance is positive.
Result<Summary> describe_values(std::span<const double> values);

// ---- order statistics -------------------------------------------------------

// Every ordering below is the vector engine's total order (NaN last), so a
// NaN never reaches IEEE `<` in a sort or selection.

// The middle value, or the mean of the two middle values; NaN when empty.
double median_of(const vec::Storage& s);
// The most frequent bit pattern (so -0.0 and +0.0 differ and equal NaNs are
// counted together); among equal counts the one met first. NaN when empty.
double mode_of(std::span<const double> values);
// Linear interpolation between closest ranks of an ascending run (n >= 1).
double sorted_quantile(std::span<const double> sorted, double q) noexcept;
// Q75 - Q25 of the values (sorted copy on the pool); NaN when empty.
double iqr_of(const vec::Storage& s);
// The median of |x - median|, unscaled; NaN when empty.
double mad_of(const vec::Storage& s);

// ---- joint variation ----------------------------------------------------------

// ValueError "Size mismatch or n < 2" unless both runs have the same length
// n >= 2.
Result<double> covariance_of(std::span<const double> x, std::span<const double> y);
// Pearson's r, 0 when either run has no spread (the product of the two sums
// of squares is exactly 0); not clamped to [-1, 1].
Result<double> pearson_of(std::span<const double> x, std::span<const double> y);
// The 0-based fractional ranks of the values (ties share the mean of their
// positions; a NaN ties with nothing).
vec::OwnedBuffer spearman_ranks(const vec::Storage& s);
// Pearson's r of the two rank vectors; the size check comes first.
Result<double> spearman_of(const vec::Storage& x, const vec::Storage& y);

// The rows x rows Pearson correlation matrix (row-major) of a contiguous
// row-major block of `rows` variables with `cols` observations each: 1.0 on
// the diagonal, 0 where a row has no spread. ValueError "Need at least 2
// observations per variable" for cols < 2.
Result<vec::OwnedBuffer> correlation_matrix(std::span<const double> data, size_t rows, size_t cols);

}  // namespace zorva::stats
