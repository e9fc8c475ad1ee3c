// Row-wise kernels of the neural-network toolkit: softmax, log-softmax, layer
// and batch normalisation over the rows of a matrix, and dropout.
//
// Inputs are contiguous row-major runs. A caller first reads the array's shape
// as rows x cols with row_dims (which refuses what a row kernel cannot read
// whole), allocates the output of rows * cols values, then calls the kernel.
// Rows are independent: each is computed by one thread, left to right, so the
// values never depend on how the rows were split across the pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/rng.hpp"

namespace zorva::nn {

// An array read as a matrix of rows x cols (row r holds the elements
// r*cols .. r*cols + cols - 1 in row-major order).
struct RowDims {
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t count() const noexcept { return rows * cols; }
};

// The rows x cols reading of a shape: no dimensions give 0 x 1 (no rows), one
// dimension [n] gives n x 1, two give shape[0] x shape[1]. More than two
// dimensions would leave elements unread, so they are refused:
// ValueError "expected an array of at most 2 dimensions, got {ndim}".
Result<RowDims> row_dims(std::span<const uint64_t> shape);

// in and out hold d.count() values each (out may be the same run as in).
// Softmax of each row: exp(x - max) / sum, the maximum ignoring NaN.
void softmax(RowDims d, std::span<const double> in, std::span<double> out);
// (x - max) - ln(sum of exp(x - max)) for each row.
void log_softmax(RowDims d, std::span<const double> in, std::span<double> out);
// (x - mean) / sqrt(var + eps) per row, var the population variance.
void layer_norm(RowDims d, std::span<const double> in, double eps, std::span<double> out);

// ValueError "Param dim mismatch" unless each of the four lengths (mu, sigma,
// gamma, beta, checked in that order) equals cols. Call it before reading
// the parameter vectors' values.
Status check_batch_norm_params(uint64_t cols, uint64_t mu_len, uint64_t sigma_len, uint64_t gamma_len,
                               uint64_t beta_len);
// (gamma[j] * (x - mu[j])) / sigma[j] + beta[j] for column j; the parameter
// runs are checked again with check_batch_norm_params.
Status batch_norm(RowDims d, std::span<const double> in, std::span<const double> mu, std::span<const double> sigma,
                  std::span<const double> gamma, std::span<const double> beta, std::span<double> out);

// ValueError "p must be in [0,1)" unless 0 <= p < 1 (NaN fails).
Status check_dropout_p(double p);
// Every element x of in becomes x / (1 - p) when its uniform draw u in [0, 1)
// satisfies u > p, else 0.0. Draws come from the per-thread generator of
// whichever pool thread computes the element, so results are not
// reproducible; any shape (in and out have the same length).
Status dropout(double p, std::span<const double> in, std::span<double> out);
// The same rule drawing from one given generator, one draw per element in
// index order (scale = 1 / (1 - p) computed by the caller).
void dropout_with(rng::ChaCha12& gen, double p, double scale, std::span<const double> in, std::span<double> out);

}  // namespace zorva::nn
