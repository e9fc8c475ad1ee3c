// Constant padding and non-overlapping square 2-D pooling of a matrix
// (rows x cols, read with row_dims; row-major contiguous runs).
//
// As with the row kernels, a caller computes the result's size first (pad_dims,
// pool_dims: both check every count), allocates it, then runs the kernel.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "nn/rows.hpp"

namespace zorva::nn {

// The most f64 elements one result may hold (its byte count must fit in a
// signed size).
inline constexpr uint64_t kMaxElements = static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(double);

// (top + rows + bottom) x (left + cols + right). A sum or product that
// overflows, or a result of more than kMaxElements values, gives
// ValueError "padded size is too large".
Result<RowDims> pad_dims(RowDims in, uint64_t top, uint64_t bottom, uint64_t left, uint64_t right);
// Fills out (padded.count() values, padded from pad_dims) with val and copies
// each input row to rows top.., columns left.. of it.
void pad(RowDims in, std::span<const double> data, uint64_t top, uint64_t left, RowDims padded, double val,
         std::span<double> out);

// (rows / k) x (cols / k): ValueError "rows and cols must be divisible by
// kernel_size" when k is 0 or does not divide both.
Result<RowDims> pool_dims(RowDims in, uint64_t k);
// Output (i, j) reduces the k x k window of input rows i*k.., columns j*k..,
// read row by row, left to right. Max: starts at -inf and takes x when
// m < x, so NaN is skipped (an all-NaN window gives -inf). Average: sums from
// 0.0 and divides by k*k. Output rows run on the pool; the errors are those
// of pool_dims, raised before anything is written.
Status max_pool2d(RowDims in, std::span<const double> data, uint64_t k, std::span<double> out);
Status avg_pool2d(RowDims in, std::span<const double> data, uint64_t k, std::span<double> out);

}  // namespace zorva::nn
