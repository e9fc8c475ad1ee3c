#include "nn/rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/mathfn.hpp"
#include "core/pool.hpp"

namespace zorva::nn {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// A pool part covers at least this many elements (whole rows, at least one).
constexpr size_t kMinPartElements = 2048;
// log_softmax's exponentials are taken in blocks of this many on the stack.
constexpr size_t kBlock = 256;

// Runs body(x, y) for every row on the pool, x the row's cols input values
// and y its cols output values; short jobs (a single part's worth) run on
// the calling thread.
template <class Body>
void for_rows(RowDims d, std::span<const double> in, std::span<double> out, Body body) {
  const size_t rows = static_cast<size_t>(d.rows);
  // Rows of no columns hold nothing: a shape like [2**50, 0] must not walk
  // its empty rows one by one.
  if (rows == 0 || d.cols == 0) return;
  const size_t c = static_cast<size_t>(d.cols);
  const size_t min_rows = std::max<size_t>(1, kMinPartElements / std::max<size_t>(1, c));
  const double* src = in.data();
  double* dst = out.data();
  pool::for_range(rows, min_rows, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) body(src + r * c, dst + r * c);
  });
}

// The largest element, NaN elements skipped (-inf when there is none).
inline double row_max(const double* x, size_t n) {
  double m = kNegInf;
  for (size_t k = 0; k < n; ++k)
    if (x[k] > m) m = x[k];
  return m;
}

}  // namespace

Result<RowDims> row_dims(std::span<const uint64_t> shape) {
  switch (shape.size()) {
    case 0: return RowDims{0, 1};
    case 1: return RowDims{shape[0], 1};
    case 2: return RowDims{shape[0], shape[1]};
    default: return err::ValueError("expected an array of at most 2 dimensions, got {}", shape.size());
  }
}

void softmax(RowDims d, std::span<const double> in, std::span<double> out) {
  const size_t c = static_cast<size_t>(d.cols);
  for_rows(d, in, out, [&](const double* x, double* y) {
    const double m = row_max(x, c);
    // exp over the whole row through mathfn's array form (the same bits
    // as its scalar form); y may be x itself.
    for (size_t k = 0; k < c; ++k) y[k] = x[k] - m;
    mathfn::exp(y, y, c);
    double s = -0.0;
    for (size_t k = 0; k < c; ++k) s += y[k];
    for (size_t k = 0; k < c; ++k) y[k] /= s;
  });
}

void log_softmax(RowDims d, std::span<const double> in, std::span<double> out) {
  const size_t c = static_cast<size_t>(d.cols);
  for_rows(d, in, out, [&](const double* x, double* y) {
    const double m = row_max(x, c);
    double s = -0.0;
    double t[kBlock];
    for (size_t b0 = 0; b0 < c; b0 += kBlock) {
      const size_t len = std::min(kBlock, c - b0);
      for (size_t k = 0; k < len; ++k) t[k] = x[b0 + k] - m;
      mathfn::exp(t, t, len);
      for (size_t k = 0; k < len; ++k) s += t[k];
    }
    const double l = mathfn::log(s);
    for (size_t k = 0; k < c; ++k) y[k] = (x[k] - m) - l;
  });
}

void layer_norm(RowDims d, std::span<const double> in, double eps, std::span<double> out) {
  const size_t c = static_cast<size_t>(d.cols);
  const double cd = static_cast<double>(d.cols);
  for_rows(d, in, out, [&](const double* x, double* y) {
    double sum = -0.0;
    for (size_t k = 0; k < c; ++k) sum += x[k];
    const double mean = sum / cd;
    double v = -0.0;
    for (size_t k = 0; k < c; ++k) {
      const double dev = x[k] - mean;
      v += dev * dev;
    }
    const double var = v / cd;
    const double den = std::sqrt(var + eps);
    for (size_t k = 0; k < c; ++k) y[k] = (x[k] - mean) / den;
  });
}

Status check_batch_norm_params(uint64_t cols, uint64_t mu_len, uint64_t sigma_len, uint64_t gamma_len,
                               uint64_t beta_len) {
  if (mu_len != cols || sigma_len != cols || gamma_len != cols || beta_len != cols)
    return err::ValueError("Param dim mismatch");
  return ok();
}

Status batch_norm(RowDims d, std::span<const double> in, std::span<const double> mu, std::span<const double> sigma,
                  std::span<const double> gamma, std::span<const double> beta, std::span<double> out) {
  ZTRY(check_batch_norm_params(d.cols, mu.size(), sigma.size(), gamma.size(), beta.size()));
  const size_t c = static_cast<size_t>(d.cols);
  for_rows(d, in, out, [&](const double* x, double* y) {
    for (size_t j = 0; j < c; ++j) y[j] = (gamma[j] * (x[j] - mu[j])) / sigma[j] + beta[j];
  });
  return ok();
}

Status check_dropout_p(double p) {
  if (!(p >= 0.0 && p < 1.0)) return err::ValueError("p must be in [0,1)");
  return ok();
}

void dropout_with(rng::ChaCha12& gen, double p, double scale, std::span<const double> in, std::span<double> out) {
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) {
    const double u = rng::ChaCha12::uniform_from(gen.next_u64());
    out[i] = u > p ? in[i] * scale : 0.0;
  }
}

Status dropout(double p, std::span<const double> in, std::span<double> out) {
  ZTRY(check_dropout_p(p));
  const double scale = 1.0 / (1.0 - p);
  const size_t n = std::min(in.size(), out.size());
  pool::for_range(n, kMinPartElements, [&](size_t b, size_t e) {
    // The generator of the thread running this part: never shared.
    dropout_with(rng::thread_generator(), p, scale, in.subspan(b, e - b), out.subspan(b, e - b));
  });
  return ok();
}

}  // namespace zorva::nn
