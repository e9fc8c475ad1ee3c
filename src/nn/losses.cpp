#include "nn/losses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/mathfn.hpp"
#include "core/pool.hpp"

namespace zorva::nn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The chunk of a loss sum: fixed, so that the sum is the same for every
// thread count.
constexpr size_t kSumChunk = 4096;
constexpr size_t kMinPart = 2048;

// The mean of term(p[i], y[i]) over the pairs: chunks summed left to right
// from -0.0 (acc = step(acc, p, y)), chunk sums added in order.
template <class Step>
double mean_of(std::span<const double> p, std::span<const double> y, Step step) {
  const size_t n = std::min(p.size(), y.size());
  if (n == 0) return kNaN;
  const double* a = p.data();
  const double* b = y.data();
  const double sum = pool::reduce(
      n, kSumChunk, -0.0,
      [&](size_t lo, size_t hi) {
        double acc = -0.0;
        for (size_t i = lo; i < hi; ++i) acc = step(acc, a[i], b[i]);
        return acc;
      },
      [](double l, double r) { return l + r; });
  return sum / static_cast<double>(n);
}

}  // namespace

Status check_same_shape(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return err::ValueError("Shape mismatch");
  return ok();
}

double mse_loss(std::span<const double> p, std::span<const double> y) {
  return mean_of(p, y, [](double acc, double pi, double yi) {
    const double d = pi - yi;
    return acc + d * d;
  });
}

double mae_loss(std::span<const double> p, std::span<const double> y) {
  return mean_of(p, y, [](double acc, double pi, double yi) { return acc + std::fabs(pi - yi); });
}

double huber_loss(std::span<const double> p, std::span<const double> y, double delta) {
  return mean_of(p, y, [delta](double acc, double pi, double yi) {
    const double t = std::fabs(pi - yi);
    const double term = delta >= t ? t * (t * 0.5) : delta * (t - delta * 0.5);
    return acc + term;
  });
}

double binary_cross_entropy(std::span<const double> p, std::span<const double> y) {
  return mean_of(p, y, [](double acc, double pi, double yi) {
    // NaN fails both comparisons and stays NaN.
    double q = pi;
    if (q < kBceEpsilon) q = kBceEpsilon;
    if (q > 1.0 - kBceEpsilon) q = 1.0 - kBceEpsilon;
    const double bracket = yi * mathfn::log(q) + (1.0 - yi) * mathfn::log(1.0 - q);
    return acc - bracket;
  });
}

void mse_grad(std::span<const double> p, std::span<const double> y, std::span<double> out) {
  const size_t n = std::min({p.size(), y.size(), out.size()});
  const double nd = static_cast<double>(n);
  const double* a = p.data();
  const double* b = y.data();
  double* o = out.data();
  pool::for_range(n, kMinPart, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) o[i] = ((a[i] - b[i]) * 2.0) / nd;
  });
}

Status check_labels(RowDims d, std::span<const uint64_t> labels) {
  if (labels.size() != d.rows) return err::ValueError("labels len mismatch");
  // A label past the last column would address an element of another row
  // (or past the data), so it is refused rather than read.
  for (uint64_t k : labels)
    if (k >= d.cols) return err::ValueError("label {} is out of range for {} classes", k, d.cols);
  return ok();
}

Result<double> cross_entropy_loss(RowDims d, std::span<const double> a, std::span<const uint64_t> labels) {
  ZTRY(check_labels(d, labels));
  if (d.rows == 0) return kNaN;
  const size_t c = static_cast<size_t>(d.cols);
  double s = -0.0;
  for (size_t i = 0; i < labels.size(); ++i) s -= a[i * c + static_cast<size_t>(labels[i])];
  return s / static_cast<double>(d.rows);
}

Status softmax_ce_grad(RowDims d, std::span<const double> a, std::span<const uint64_t> labels, std::span<double> out) {
  ZTRY(check_labels(d, labels));
  softmax(d, a, out);
  const size_t c = static_cast<size_t>(d.cols);
  for (size_t i = 0; i < labels.size(); ++i) out[i * c + static_cast<size_t>(labels[i])] -= 1.0;
  return ok();
}

}  // namespace zorva::nn
