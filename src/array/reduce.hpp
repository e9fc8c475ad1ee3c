// Reductions of an Array: the whole array to one number, and the matrix
// reading (rows = shape[0], columns = shape[1], one column below two
// dimensions) reduced along either axis. Every reduction reads the elements
// in row-major order of their logical indices, whatever the strides.
// Plain C++: no Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "array/array.hpp"
#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::arr {

// Comparison and product reductions of this many elements and more run on
// the worker pool (the compensated sum starts at PARALLEL_THRESHOLD).
inline constexpr uint64_t REDUCE_PARALLEL_THRESHOLD = 131072;
// The shortest chunk of the parallel compensated sum.
inline constexpr uint64_t SUM_MIN_CHUNK = 1024;
// Added to every column standard deviation of std_axis0.
inline constexpr double STD_AXIS0_EPSILON = 1e-8;

// ---- whole-array reductions -----------------------------------------------------------

// The compensated sum of n contiguous values: one Kahan accumulator below
// PARALLEL_THRESHOLD; from it on, chunks of max(SUM_MIN_CHUNK, n / threads)
// values each Kahan-summed on the pool, then their values (sum minus
// compensation) Kahan-summed in chunk order. Once a running sum is no longer
// finite it is carried without compensation, so [inf, 1] sums to inf.
double kahan_sum_values(const double* x, size_t n);

// 0.0 for an empty array.
double array_sum(const Array& a);
// NaN for an empty array.
double array_mean(const Array& a);
// Welford's sample variance in element order; NaN below two elements.
double array_variance(const Array& a);
// NaN skipped; +inf (min) / -inf (max) when nothing is left.
double array_min(const Array& a);
double array_max(const Array& a);
// Row-major position of the first smallest / last largest element; NaN
// elements are passed over (an array of only NaN gives 0 for argmin and the
// last position for argmax); 0 when empty.
uint64_t array_argmin(const Array& a);
uint64_t array_argmax(const Array& a);
// 1.0 for an empty array; parallel parts multiplied left to right.
double array_prod(const Array& a);

// The same over a contiguous run (the engines above read their array's
// row-major sequence and call these).
double values_min(const double* x, size_t n);
double values_max(const double* x, size_t n);
uint64_t values_argmin(const double* x, size_t n);
uint64_t values_argmax(const double* x, size_t n);
double values_prod(const double* x, size_t n);
double values_variance(const double* x, size_t n);

// ---- the matrix reading ------------------------------------------------------------

// An array read as rows x cols, row-major: the array itself when it is
// contiguous, else its row-major copy, which the reading keeps alive.
struct MatrixReading {
  Array data;
  uint64_t rows = 0, cols = 0;
  // The rows * cols values (read from `data` on each call: an Inline array
  // holds its values in the record, which moves with the reading).
  std::span<const double> values() const { return as_slice(data).first(static_cast<size_t>(rows * cols)); }
};
// ValueError "Expected an Array of at most 2 dimensions, got {}" beyond two
// dimensions: such an array is not a matrix, and reading its first
// rows*cols elements as one would silently drop (or run past) data.
Result<MatrixReading> read_matrix(const Array& a);

// ---- axis reductions (results as vector storage) --------------------------------------

// Column sums from +0.0, rows added top to bottom; row sums left to right
// from -0.0. Not compensated.
vec::Storage column_sums(const MatrixReading& m);
vec::Storage row_sums(const MatrixReading& m);
// ValueError "Empty array" without rows; each column sum times 1/rows.
Result<vec::Storage> array_column_means(const MatrixReading& m);
// ValueError "Empty array" for no columns in two dimensions; row sums / cols.
Result<vec::Storage> row_means(const MatrixReading& m, size_t ndim);
// ValueError "Need at least 2 rows" below two rows; Welford per column.
Result<vec::Storage> column_variances(const MatrixReading& m);
// ValueError "Need at least 2 rows"; two-pass deviations around the column
// means, sqrt(S / (rows - 1)) + STD_AXIS0_EPSILON.
Result<vec::Storage> column_stds(const MatrixReading& m);

// ---- distances of rows to one point -----------------------------------------------------

// sqrt of the squared differences of each row to `query` (cols values),
// added left to right from -0.0; on the pool from PARALLEL_THRESHOLD rows.
vec::OwnedBuffer row_distances(const double* x, size_t rows, size_t cols, const double* query);

}  // namespace zorva::arr
