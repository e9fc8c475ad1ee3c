// Losses and loss gradients of the neural-network toolkit.
//
// Predictions and targets are contiguous row-major runs. The element-wise
// losses compare two arrays of exactly the same shape; their sums are taken in
// fixed-length chunks (each left to right from -0.0) combined in chunk order,
// so a loss never depends on the pool's thread count or scheduling.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "nn/rows.hpp"

namespace zorva::nn {

// Clamp of binary_cross_entropy's predictions: [kBceEpsilon, 1 - kBceEpsilon].
inline constexpr double kBceEpsilon = 1e-15;

// ValueError "Shape mismatch" unless the shapes have the same number of
// dimensions and the same extents (no broadcasting).
Status check_same_shape(std::span<const uint64_t> a, std::span<const uint64_t> b);

// Means over the n = p.size() pairs (p and y have the same length); NaN for
// n = 0.
double mse_loss(std::span<const double> p, std::span<const double> y);
double mae_loss(std::span<const double> p, std::span<const double> y);
// t = |p - y|: t * (t * 0.5) when delta >= t, else delta * (t - delta * 0.5).
double huber_loss(std::span<const double> p, std::span<const double> y, double delta);
// -(y ln q + (1 - y) ln(1 - q)) with q = p clamped into [1e-15, 1 - 1e-15].
double binary_cross_entropy(std::span<const double> p, std::span<const double> y);
// out[i] = ((p[i] - y[i]) * 2) / n; out has n values.
void mse_grad(std::span<const double> p, std::span<const double> y, std::span<double> out);

// The labels of a rows x cols matrix: ValueError "labels len mismatch" unless
// there is one label per row, then ValueError "label {k} is out of range for
// {cols} classes" for the first label k >= cols.
Status check_labels(RowDims d, std::span<const uint64_t> labels);
// -(sum over rows of a[i, labels[i]]) / rows, a holding log-probabilities;
// NaN when there are no rows. Errors of check_labels.
Result<double> cross_entropy_loss(RowDims d, std::span<const double> a, std::span<const uint64_t> labels);
// softmax(a) - one_hot(labels) into out (d.count() values; not divided by
// rows). Errors of check_labels, raised before anything is written.
Status softmax_ce_grad(RowDims d, std::span<const double> a, std::span<const uint64_t> labels, std::span<double> out);

}  // namespace zorva::nn
