// The neural-network kernels: activations and their derivatives (rows of the
// element table, run here through its scalar form and the array map
// driver), the row kernels, dropout, losses, padding and pooling, and the
// initializers.
// test_native.py runs these under several pool sizes as well.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/mathfn.hpp"
#include "array/ops.hpp"
#include "arrays.hpp"
#include "core/rng.hpp"
#include "harness.hpp"
#include "nn/initializers.hpp"
#include "nn/losses.hpp"
#include "nn/pooling.hpp"
#include "nn/rows.hpp"
#include "vector/ops.hpp"

using namespace zorva;
using namespace zorva::nn;
using vec::MapOp;

namespace {

// Used both as inputs and as expected results in the tables below; `same()` lets a NaN expectation
// match.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal as values, NaN equal to NaN and the sign of zero compared too.
bool same(double a, double b) {
  // Any NaN matches any NaN, whatever its payload or sign. A NaN never matches a number.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The signbit test keeps `same(0.0, -0.0)` false even though `0.0 == -0.0`, so the tables can
  // require the sign of a zero result.
  return a == b && std::signbit(a) == std::signbit(b);
}
// Two-sided check of `a` against a reference `b`: an absolute slack plus a relative one scaled by
// `|b|` only, so swapping the arguments can change the answer.
bool close(double a, double b, double rel, double abs_tol = 0.0) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Infinities must match exactly, sign included; a finite value is never close to an infinity.
  if (std::isinf(a) || std::isinf(b)) return a == b;
  // Example: `close(1.0 + 1e-16, 1.0, 1e-15)` holds because `|a - b|` ≈ 1.1e-16 ≤ 0 + 1e-15 × 1.
  return std::fabs(a - b) <= abs_tol + rel * std::fabs(b);
}

template <class T>
bool is_error(const Result<T>& r, ExceptionKind kind, const std::string& message) {
  // A successful result never counts as the expected error.
  if (r.ok()) return false;
  // `r` is a const reference, so it goes through a `const_cast` before `error()` is called on it.
  const PyError& e = const_cast<Result<T>&>(r).error();
  // Both the kind and the exact message text must match, so rewording a message breaks these
  // checks.
  return e.kind == kind && e.message == message;
}

// Deterministic test data: a seeded generator's uniform draws on [lo, hi).
std::vector<double> uniform_data(size_t n, double lo, double hi, uint64_t seed) {
  // The same seed gives the same vector on every run. The pinned bit patterns in
  // `long_losses_match_precise_sums` depend on that.
  auto g = rng::ChaCha12::from_seed(seed);
  std::vector<double> v(n);
  for (double& x : v) x = lo + (hi - lo) * g.uniform();
  return v;
}

// The 13 ops that `activation_maps_match_the_scalar_functions` runs through the array and in-place
// paths. A new `MapOp` is not tested there unless it is added here.
const MapOp kAllActivations[] = {
    MapOp::Relu,     MapOp::ReluDeriv, MapOp::LeakyRelu, MapOp::LeakyReluDeriv, MapOp::Elu,
    MapOp::Selu,     MapOp::Gelu,      MapOp::Swish,     MapOp::Mish,           MapOp::Softplus,
    MapOp::Hardswish, MapOp::Sigmoid,  MapOp::SigmoidDeriv,
};

// The SELU alpha and scale. The table expects `selu(1) == kSeluScale` and `selu(-inf) ==
// -kSeluAlpha * kSeluScale`.
constexpr double kSeluAlpha = 1.6732632423543772;
constexpr double kSeluScale = 1.0507009873554805;

// An activation's value at x, through the element table's scalar form.
double activation(MapOp op, double x, double alpha) { return vec::apply(vec::MapStep{op, alpha}, x); }
// Plain one-argument functions, so `fd(sigmoid)` and `fd(relu)` can take them by value as function
// pointers.
double relu(double x) { return activation(MapOp::Relu, x, 0.0); }
double relu_deriv(double x) { return activation(MapOp::ReluDeriv, x, 0.0); }
double leaky_relu(double x, double alpha) { return activation(MapOp::LeakyRelu, x, alpha); }
double leaky_relu_deriv(double x, double alpha) { return activation(MapOp::LeakyReluDeriv, x, alpha); }
double elu(double x, double alpha) { return activation(MapOp::Elu, x, alpha); }
double selu(double x) { return activation(MapOp::Selu, x, 0.0); }
double gelu(double x) { return activation(MapOp::Gelu, x, 0.0); }
double swish(double x) { return activation(MapOp::Swish, x, 0.0); }
double mish(double x) { return activation(MapOp::Mish, x, 0.0); }
double softplus(double x) { return activation(MapOp::Softplus, x, 0.0); }
double hardswish(double x) { return activation(MapOp::Hardswish, x, 0.0); }
double sigmoid(double x) { return activation(MapOp::Sigmoid, x, 0.0); }
double sigmoid_deriv(double x) { return activation(MapOp::SigmoidDeriv, x, 0.0); }

}  // namespace

// ---- activations ---------------------------------------------------------------

TEST(activation_special_values) {
  // One table entry: the op, its parameter, the input, and the expected result compared with
  // `same()`.
  struct Row {
    MapOp op;
    double alpha, x, want;
  };
  // Checked bit for bit, so signs of zero matter. ReLU of -0.0 must give +0.0, while LeakyReLU
  // keeps -0.0 because 0.1 × -0.0 is -0.0. A NaN alpha only reaches the negative side. At NaN
  // input, ReluDeriv gives 0 and LeakyReluDeriv gives alpha, so NaN takes the non-positive branch.
  // Elu at -inf gives -alpha (2 × (0 - 1) = -2). Hardswish(1.5) = 1.5 × 4.5 / 6 = 1.125, and
  // Hardswish(-3) = -3 × 0 / 6 = -0.0.
  const Row rows[] = {
      {MapOp::Relu, 0, -1.0, 0.0},
      {MapOp::Relu, 0, -0.0, 0.0},  // +0.0, not -0.0
      {MapOp::Relu, 0, kNaN, 0.0},
      {MapOp::Relu, 0, 2.5, 2.5},
      {MapOp::Relu, 0, kInf, kInf},
      {MapOp::ReluDeriv, 0, 0.0, 0.0},
      {MapOp::ReluDeriv, 0, kNaN, 0.0},
      {MapOp::ReluDeriv, 0, 1e-300, 1.0},
      {MapOp::LeakyRelu, 0.1, -0.0, -0.0},
      {MapOp::LeakyRelu, 0.1, -2.0, -0.2},
      {MapOp::LeakyRelu, 0.1, kNaN, kNaN},
      {MapOp::LeakyRelu, kNaN, -1.0, kNaN},
      {MapOp::LeakyRelu, kNaN, 1.0, 1.0},
      {MapOp::LeakyReluDeriv, 0.1, 0.0, 1.0},
      {MapOp::LeakyReluDeriv, 0.1, -0.0, 1.0},
      {MapOp::LeakyReluDeriv, 0.1, kNaN, 0.1},
      {MapOp::LeakyReluDeriv, -3.0, -5.0, -3.0},
      {MapOp::Elu, 2.0, -kInf, -2.0},
      {MapOp::Elu, 2.0, kNaN, kNaN},
      {MapOp::Elu, 2.0, 3.0, 3.0},
      {MapOp::Selu, 0, kNaN, kNaN},
      {MapOp::Selu, 0, 1.0, kSeluScale},
      {MapOp::Selu, 0, -kInf, -kSeluAlpha * kSeluScale},
      {MapOp::Gelu, 0, kInf, kInf},
      {MapOp::Gelu, 0, -kInf, kNaN},
      {MapOp::Gelu, 0, 0.0, 0.0},
      {MapOp::Swish, 0, kInf, kInf},
      {MapOp::Swish, 0, -kInf, kNaN},
      {MapOp::Mish, 0, kInf, kInf},
      {MapOp::Mish, 0, -kInf, kNaN},
      {MapOp::Mish, 0, 1000.0, 1000.0},  // through the stable softplus
      {MapOp::Softplus, 0, 1000.0, 1000.0},
      {MapOp::Softplus, 0, 710.0, 710.0},
      {MapOp::Softplus, 0, kInf, kInf},
      {MapOp::Softplus, 0, -kInf, 0.0},
      {MapOp::Softplus, 0, kNaN, kNaN},
      {MapOp::Hardswish, 0, kNaN, kNaN},
      {MapOp::Hardswish, 0, -kInf, kNaN},
      {MapOp::Hardswish, 0, 3.0, 3.0},
      {MapOp::Hardswish, 0, 10.0, 10.0},
      {MapOp::Hardswish, 0, -3.0, -0.0},
      {MapOp::Hardswish, 0, 1.5, 1.125},
      {MapOp::Sigmoid, 0, 0.0, 0.5},
      {MapOp::Sigmoid, 0, -kInf, 0.0},
      {MapOp::Sigmoid, 0, kInf, 1.0},
      {MapOp::Sigmoid, 0, kNaN, kNaN},
      {MapOp::SigmoidDeriv, 0, 0.0, 0.25},
      {MapOp::SigmoidDeriv, 0, kNaN, kNaN},
  };
  for (const Row& r : rows) {
    const double got = activation(r.op, r.x, r.alpha);
    // The failure message names the op by its integer enum value, since there is no name table
    // here.
    if (!same(got, r.want))
      throw Failure{"activation " + std::to_string(static_cast<int>(r.op)) + " at " + std::to_string(r.x) + " gave " +
                    std::to_string(got)};
  }
}

TEST(activations_match_closed_forms) {
  // Against the definitions written with the C library (tolerances cover the
  // 1-ulp maths library and the different evaluation orders).
  auto xs = uniform_data(2000, -30.0, 30.0, 11);
  // 2000 points on [-30, 30). There, `exp(x)` stays finite, so the naive references below do not
  // overflow.
  for (double x : xs) {
    // The naive softplus reference. It is reused as the inner term of the Mish reference.
    const double sp_ref = std::log1p(std::exp(x));
    // The 1e-300 absolute slack only matters where the reference is essentially zero; elsewhere
    // the relative bound governs.
    CHECK(close(softplus(x), sp_ref, 1e-14, 1e-300));
    CHECK(close(mish(x), x * std::tanh(sp_ref), 1e-13, 1e-300));
    CHECK(close(sigmoid(x), 1.0 / (1.0 + std::exp(-x)), 1e-15));
    CHECK(close(swish(x), x / (1.0 + std::exp(-x)), 1e-15, 1e-300));
    // The tanh form of GELU, with `sqrt(2/pi)` and the cubic coefficient 0.044715.
    const double g = 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    // 1 + tanh(...) cancels for negative x: its error is absolute, times x.
    CHECK(close(gelu(x), g, 1e-14, 4e-16 * (std::fabs(x) + 1.0)));
    // `expm1` keeps the reference accurate near 0, where `exp(x) - 1` would cancel.
    CHECK(close(elu(x, 0.7), x >= 0 ? x : 0.7 * std::expm1(x), 1e-14, 4e-16));
    CHECK(close(selu(x), kSeluScale * (x >= 0 ? x : kSeluAlpha * std::expm1(x)), 1e-14, 1e-15));
    // Hardswish as x times `clamp(x + 3, 0, 6) / 6`.
    const double hs = x * std::fmin(std::fmax(x + 3.0, 0.0), 6.0) / 6.0;
    CHECK(close(hardswish(x), hs, 1e-15));
  }
  // Softplus stays accurate where 1 + e^x rounds to 1.
  CHECK(close(softplus(-40.0), std::exp(-40.0), 1e-14));
  // At -700, `exp` is still a normal number, and the answer must keep its full relative precision.
  CHECK(close(softplus(-700.0), std::exp(-700.0), 1e-14));
  // `softplus(40) = 40 + log1p(e^-40)`, and the correction is far below one ulp of 40, so the
  // result rounds to 40.
  CHECK(close(softplus(40.0), 40.0, 1e-16));
}

TEST(derivatives_match_finite_differences) {
  // Central differences away from the kinks.
  auto xs = uniform_data(400, -6.0, 6.0, 12);
  // With h = 1e-6, the truncation error is about h² ≈ 1e-12 and the rounding error about 1e-16 /
  // 1e-6 ≈ 1e-10. Both fit the 1e-6 relative plus 1e-9 absolute tolerance.
  const double h = 1e-6;
  for (double x : xs) {
    // Since h is far below 1e-3, skipping `|x| < 1e-3` keeps `x ± h` on one side of the ReLU kink
    // at 0.
    if (std::fabs(x) < 1e-3) continue;
    auto fd = [&](auto f) { return (f(x + h) - f(x - h)) / (2 * h); };
    CHECK(close(sigmoid_deriv(x), fd(sigmoid), 1e-6, 1e-9));
    CHECK(close(relu_deriv(x), fd(relu), 1e-6, 1e-9));
    // A lambda fixes alpha = 0.03 so `fd` sees a one-argument function.
    CHECK(close(leaky_relu_deriv(x, 0.03), fd([](double v) { return leaky_relu(v, 0.03); }), 1e-6, 1e-9));
  }
  // sigmoid' = s(1 - s) exactly as computed, including far in the tails.
  CHECK(sigmoid_deriv(-800.0) == 0.0);
  CHECK(sigmoid_deriv(800.0) == 0.0);
}

TEST(activation_maps_match_the_scalar_functions) {
  // Below, at and above the pool threshold, and in place: every element is
  // the scalar function's value, whatever the split.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{100003}}) {
    // Each size gets its own seed, 13 + n.
    auto in = uniform_data(n, -12.0, 12.0, 13 + n);
    // Guarded so indices 1–4 exist; the sizes 0 and 1 get no special values.
    if (n > 5) {
      in[1] = kNaN;
      in[2] = -kInf;
      in[3] = kInf;
      in[4] = -0.0;
    }
    // A 1-D array of n elements, mapped as a whole by `array_map`.
    const arr::Array a = arr::array_from_values(in, arr::Dims{n});
    for (MapOp op : kAllActivations) {
      // The same alpha (0.25) goes to the array path and to the scalar reference, so parameterised
      // ops are compared like for like.
      const vec::MapStep step{op, 0.25};
      const std::vector<double> out = elements(arr::array_map(a, step));
      CHECK(out.size() == n);
      for (size_t i = 0; i < n; ++i) CHECK(same(out[i], activation(op, in[i], 0.25)));
      std::vector<double> inplace = in;
      // Input and output are the same pointer, so this checks that aliasing gives bitwise the same
      // values as the separate-buffer path.
      vec::apply_array(step, inplace.data(), inplace.data(), n);
      for (size_t i = 0; i < n; ++i) CHECK(same(inplace[i], out[i]));
    }
  }
}

// ---- rows, softmax, normalisation ----------------------------------------------

TEST(row_dims_of_shapes) {
  struct Row {
    std::vector<uint64_t> shape;
    uint64_t rows, cols;
  };
  // A 0-D shape gives 0 rows and 1 column, and a 1-D shape of n gives n rows of 1 column. Zero
  // sizes in 2-D shapes are kept as they are.
  const Row rows[] = {{{}, 0, 1}, {{5}, 5, 1}, {{0}, 0, 1}, {{3, 4}, 3, 4}, {{2, 0}, 2, 0}, {{0, 7}, 0, 7}};
  for (const Row& r : rows) {
    auto d = row_dims(r.shape);
    CHECK(d.ok());
    CHECK(d->rows == r.rows && d->cols == r.cols);
  }
  // `zero_later` has zero elements, yet it is still refused for having 3 dimensions. The error
  // reports the dimension count.
  const std::vector<uint64_t> three{2, 3, 4}, five{1, 1, 1, 1, 1}, zero_later{2, 3, 0};
  CHECK(is_error(row_dims(three), ExceptionKind::ValueError, "expected an array of at most 2 dimensions, got 3"));
  CHECK(is_error(row_dims(five), ExceptionKind::ValueError, "expected an array of at most 2 dimensions, got 5"));
  CHECK(is_error(row_dims(zero_later), ExceptionKind::ValueError, "expected an array of at most 2 dimensions, got 3"));
}

TEST(softmax_and_log_softmax_values) {
  // After subtracting the maximum 3, the exponentials are e^-2, e^-1 and 1. Their sum `z` ≈ 1.5032
  // gives ≈ 0.0900, 0.2447 and 0.6652, which the rounded checks below pin.
  const std::vector<double> x{1.0, 2.0, 3.0};
  std::vector<double> y(3), l(3);
  softmax({1, 3}, x, y);
  const double z = std::exp(-2.0) + std::exp(-1.0) + 1.0;
  CHECK(close(y[0], std::exp(-2.0) / z, 1e-15));
  CHECK(close(y[2], 1.0 / z, 1e-15));
  CHECK(std::round(y[0] * 1e4) == 900 && std::round(y[1] * 1e4) == 2447 && std::round(y[2] * 1e4) == 6652);
  log_softmax({1, 3}, x, l);
  // `log_softmax` must agree with the log of `softmax` to 1e-14 relative.
  for (int k = 0; k < 3; ++k) CHECK(close(l[k], std::log(y[k]), 1e-14));

  const std::vector<double> zeros{0.0, 0.0};
  std::vector<double> l2(2);
  log_softmax({1, 2}, zeros, l2);
  // Two zeros give `log(1/2)` ≈ -0.6931 in both places, bitwise equal to each other.
  CHECK(close(l2[0], -std::log(2.0), 1e-16) && l2[0] == l2[1]);

  // Large values do not overflow: the maximum is subtracted first.
  const std::vector<double> big{1000.0, 1000.0, -kInf};
  std::vector<double> yb(3);
  softmax({1, 3}, big, yb);
  CHECK(yb[0] == 0.5 && yb[1] == 0.5 && same(yb[2], 0.0));

  // Rows of: NaN inside, all -inf, +inf, and a plain row beside them.
  const std::vector<double> odd{1.0, kNaN, 2.0, -kInf, -kInf, -kInf, 1.0, kInf, 0.0, 0.5, 0.5, 0.5};
  std::vector<double> yo(12), lo(12);
  softmax({4, 3}, odd, yo);
  log_softmax({4, 3}, odd, lo);
  for (int k = 0; k < 9; ++k) CHECK(std::isnan(yo[k]) && std::isnan(lo[k]));
  for (int k = 9; k < 12; ++k) CHECK(close(yo[k], 1.0 / 3.0, 1e-15));

  // A 1-D array is a column: every row is [1.0].
  const std::vector<double> col{-5.0, 0.0, 7.0};
  std::vector<double> yc(3);
  // Each row holds one element, so its softmax is exactly 1 whatever the value.
  softmax({3, 1}, col, yc);
  for (double v : yc) CHECK(v == 1.0);
}

TEST(layer_norm_values) {
  const std::vector<double> twos{2.0, 2.0};
  std::vector<double> y(2);
  // A constant row has variance 0: with eps 0 the result is 0/0 = NaN.
  layer_norm({1, 2}, twos, 0.0, y);
  CHECK(std::isnan(y[0]) && std::isnan(y[1]));
  // With eps 1e-5 it is 0 / sqrt(1e-5) = exactly 0.
  layer_norm({1, 2}, twos, 1e-5, y);
  CHECK(y[0] == 0.0 && y[1] == 0.0);
  // Row one has mean 2.5 and variance 1.25. Row two has mean 5 and variance (225 + 25 + 25 + 225)
  // / 4 = 125.
  const std::vector<double> x{1.0, 2.0, 3.0, 4.0, -10.0, 0.0, 10.0, 20.0};
  std::vector<double> out(8);
  layer_norm({2, 4}, x, 0.0, out);
  for (int r = 0; r < 2; ++r) {
    double mean = 0, var = 0;
    for (int k = 0; k < 4; ++k) mean += x[r * 4 + k] / 4;
    // The reference divides by the column count (4), not 4 - 1, so the kernel is held to
    // population variance with eps 0.
    for (int k = 0; k < 4; ++k) var += (x[r * 4 + k] - mean) * (x[r * 4 + k] - mean) / 4;
    for (int k = 0; k < 4; ++k) CHECK(close(out[r * 4 + k], (x[r * 4 + k] - mean) / std::sqrt(var), 1e-15));
  }
}

TEST(row_kernels_do_not_depend_on_the_split) {
  // Each row of a large matrix equals the same row computed alone.
  struct Shape {
    uint64_t rows, cols;
  };
  // Many short rows, one long column of single-element rows, and three wide rows. Together they
  // cover splits across rows and long single rows.
  for (Shape s : {Shape{3001, 37}, Shape{20000, 1}, Shape{3, 5000}}) {
    const RowDims d{s.rows, s.cols};
    auto x = uniform_data(d.count(), -20.0, 20.0, 14);
    std::vector<double> sm(d.count()), ls(d.count()), ln(d.count()), one(s.cols);
    softmax(d, x, sm);
    log_softmax(d, x, ls);
    layer_norm(d, x, 1e-5, ln);
    // Every 97th row is recomputed alone and compared bitwise with `same()`. A row's result
    // therefore may not depend on how rows are shared among workers.
    for (uint64_t r = 0; r < s.rows; r += 97) {
      std::span<const double> row(x.data() + r * s.cols, s.cols);
      // `one` holds exactly one row and is reused for each kernel in turn.
      softmax({1, s.cols}, row, one);
      for (uint64_t k = 0; k < s.cols; ++k) CHECK(same(one[k], sm[r * s.cols + k]));
      log_softmax({1, s.cols}, row, one);
      for (uint64_t k = 0; k < s.cols; ++k) CHECK(same(one[k], ls[r * s.cols + k]));
      layer_norm({1, s.cols}, row, 1e-5, one);
      for (uint64_t k = 0; k < s.cols; ++k) CHECK(same(one[k], ln[r * s.cols + k]));
    }
    // Softmax rows sum to 1.
    for (uint64_t r = 0; r < s.rows; r += 101) {
      double t = 0;
      for (uint64_t k = 0; k < s.cols; ++k) t += sm[r * s.cols + k];
      CHECK(close(t, 1.0, 1e-12));
    }
  }
}

TEST(row_kernels_of_empty_rows) {
  // Many rows of no columns: nothing to read or write, and no row walk.
  const RowDims d{uint64_t{1} << 50, 0};
  std::span<const double> none;
  std::span<double> out;
  softmax(d, none, out);
  log_softmax(d, none, out);
  layer_norm(d, none, 1e-5, out);
  // With 0 columns, the empty parameter spans have the length the check expects.
  CHECK(batch_norm(d, none, none, none, none, none, out).ok());
  // Kernel 1 keeps all 2^50 rows, and the pooled count is still 0.
  auto pooled = pool_dims(d, 1);
  CHECK(pooled.ok() && pooled->rows == d.rows && pooled->count() == 0);
  CHECK(max_pool2d(d, none, 1, out).ok() && avg_pool2d(d, none, 1, out).ok());
}

TEST(batch_norm_values_and_errors) {
  const std::vector<double> x{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  // Per column, y = gamma × (x - mu) / sigma + beta, with sigma used as a divisor directly.
  // Example: 3 × (1 - 1) / 2 + 0.5 = 0.5, and 3 × (4 - 1) / 2 + 0.5 = 5.
  const std::vector<double> mu{1.0, 0.0, -1.0}, sigma{2.0, 1.0, 0.0}, gamma{3.0, 1.0, 1.0}, beta{0.5, 0.0, 0.0};
  std::vector<double> y(6);
  CHECK(batch_norm({2, 3}, x, mu, sigma, gamma, beta, y).ok());
  // Column 2 has sigma 0, so (3 + 1) / 0 and (6 + 1) / 0 give +inf; no epsilon is added.
  const double want[] = {0.5, 2.0, kInf, 5.0, 5.0, kInf};
  for (int i = 0; i < 6; ++i) CHECK(same(y[i], want[i]));

  const std::vector<double> zero3(3, 0.0), one3(3, 1.0);
  // With zero mean, unit sigma and gamma, and zero beta, the output equals the input exactly.
  CHECK(batch_norm({2, 3}, x, zero3, one3, one3, zero3, y).ok());
  for (int i = 0; i < 6; ++i) CHECK(y[i] == x[i]);

  const std::vector<double> two(2, 1.0);
  // A parameter whose length differs from the column count is refused, whether it is the first or
  // the last one passed.
  CHECK(is_error(batch_norm({2, 3}, x, two, one3, one3, zero3, y), ExceptionKind::ValueError, "Param dim mismatch"));
  CHECK(is_error(batch_norm({2, 3}, x, one3, one3, one3, two, y), ExceptionKind::ValueError, "Param dim mismatch"));
  // One mismatched length among the five is enough to fail. All zeros pass.
  CHECK(is_error(check_batch_norm_params(3, 3, 3, 4, 3), ExceptionKind::ValueError, "Param dim mismatch"));
  CHECK(check_batch_norm_params(0, 0, 0, 0, 0).ok());
}

// ---- dropout --------------------------------------------------------------------

TEST(dropout_probability_checks) {
  // Refused: negatives (even -1e-300), 1 and above, NaN, and both infinities.
  for (double p : {-0.1, 1.0, 1.5, kNaN, kInf, -kInf, -1e-300})
    CHECK(is_error(check_dropout_p(p), ExceptionKind::ValueError, "p must be in [0,1)"));
  // -0.0 passes because -0.0 ≥ 0 compares true.
  for (double p : {0.0, -0.0, 0.5, 0.999999}) CHECK(check_dropout_p(p).ok());
  // `y` is prefilled with 7.0 so any write before the error would show.
  std::vector<double> x(4, 1.0), y(4, 7.0);
  CHECK(is_error(dropout(1.0, x, y), ExceptionKind::ValueError, "p must be in [0,1)"));
  for (double v : y) CHECK(v == 7.0);  // nothing written on failure
}

TEST(dropout_statistics) {
  // Survivors are exactly x / (1 - p); the dropped fraction is p within a
  // wide margin (about six standard deviations).
  const size_t n = 400000;
  auto x = uniform_data(n, 0.5, 2.0, 15);
  for (double p : {0.0, 0.3, 0.5, 0.9}) {
    std::vector<double> y(n);
    CHECK(dropout(p, x, y).ok());
    // Survivors are compared with `==`, so the kernel's scaling must produce exactly `x * (1 / (1
    // - p))`.
    const double scale = 1.0 / (1.0 - p);
    size_t zeros = 0;
    for (size_t i = 0; i < n; ++i) {
      // Inputs lie in [0.5, 2), so a zero output can only be a dropped element.
      if (y[i] == 0.0)
        ++zeros;
      else
        CHECK(y[i] == x[i] * scale);
    }
    const double frac = static_cast<double>(zeros) / n;
    // The binomial standard deviation of the dropped fraction. At p = 0.5 and n = 400000 it is ≈
    // 0.00079, giving a margin of about 0.0047. At p = 0 it is 0, so no element may drop.
    const double sd = std::sqrt(p * (1 - p) / n);
    CHECK(std::fabs(frac - p) <= 6 * sd + 1e-12);
  }
}

TEST(dropout_with_a_seeded_generator) {
  // One draw per element, in index order: u > p keeps the element.
  auto x = uniform_data(1000, -1.0, 1.0, 16);
  std::vector<double> a(1000), b(1000);
  auto g1 = rng::ChaCha12::from_seed(99);
  auto g2 = rng::ChaCha12::from_seed(99);
  // The kernel takes the generator, p and the survivor scale explicitly.
  dropout_with(g1, 0.4, 1.0 / 0.6, x, a);
  for (size_t i = 0; i < 1000; ++i) {
    const double u = g2.uniform();
    // A draw exactly equal to p drops the element, since keeping needs u > p.
    b[i] = u > 0.4 ? x[i] * (1.0 / 0.6) : 0.0;
  }
  for (size_t i = 0; i < 1000; ++i) CHECK(same(a[i], b[i]));
}

// ---- losses ---------------------------------------------------------------------

TEST(shape_checks_of_losses) {
  struct Row {
    std::vector<uint64_t> a, b;
    bool ok;
  };
  // The shapes must match exactly: `{6}` and `{1, 6}` differ despite equal counts, and so do `{}`
  // and `{1}`. No dimension limit applies here, so 3-D shapes pass.
  const Row rows[] = {
      {{2, 3}, {2, 3}, true}, {{}, {}, true},       {{0}, {0}, true}, {{2, 3}, {3, 2}, false},
      {{6}, {1, 6}, false},   {{1, 6}, {6}, false}, {{}, {1}, false}, {{2, 3, 4}, {2, 3, 4}, true},
  };
  for (const Row& r : rows) {
    Status s = check_same_shape(r.a, r.b);
    if (r.ok)
      CHECK(s.ok());
    else
      CHECK(is_error(s, ExceptionKind::ValueError, "Shape mismatch"));
  }
}

TEST(loss_values) {
  // The differences are 0 and -2. MSE is (0 + 4) / 2 = 2 and MAE is (0 + 2) / 2 = 1. For Huber
  // with delta 1, the second term takes the linear branch: 1 × (2 - 0.5) = 1.5, giving a mean of
  // 0.75.
  const std::vector<double> p{1.0, 2.0}, y{1.0, 4.0};
  CHECK(mse_loss(p, y) == 2.0);
  CHECK(mae_loss(p, y) == 1.0);
  CHECK(huber_loss(p, y, 1.0) == 0.75);
  const std::vector<double> zero{0.0}, two{2.0}, one{1.0};
  CHECK(huber_loss(zero, two, 2.0) == 2.0);                           // quadratic branch at t = delta
  // A NaN compares unequal to itself; that is how the result is shown to be NaN.
  CHECK(huber_loss(zero, two, kNaN) != huber_loss(zero, two, kNaN));  // NaN delta: linear branch, NaN
  // With delta -1, t = 2 exceeds delta, so the linear branch gives -1 × (2 - (-0.5)) = -2.5.
  CHECK(huber_loss(zero, two, -1.0) == -1.0 * (2.0 + 0.5));
  // p = 1 is clipped to 1 - 1e-15, so a perfect prediction costs `-log(1 - 1e-15)`, a small
  // positive value rather than 0.
  CHECK(binary_cross_entropy(one, one) == -mathfn::log(1.0 - 1e-15));
  CHECK(binary_cross_entropy(one, one) > 0.0);
  const std::vector<double> q0{0.0}, nanp{kNaN};
  // p = 0 is clipped to 1e-15, so with y = 0 the cost is again `-log(1 - 1e-15)`.
  CHECK(binary_cross_entropy(q0, zero) == -mathfn::log(1.0 - 1e-15));
  // With y = 1, the clipped p = 1e-15 costs `-log(1e-15)` ≈ 34.5.
  CHECK(close(binary_cross_entropy(q0, one), -std::log(1e-15), 1e-15));
  // Clipping does not turn a NaN prediction into a number.
  CHECK(std::isnan(binary_cross_entropy(nanp, one)));
  const std::vector<double> empty;
  // Empty inputs average to NaN for every loss.
  CHECK(std::isnan(mse_loss(empty, empty)) && std::isnan(mae_loss(empty, empty)));
  CHECK(std::isnan(huber_loss(empty, empty, 1.0)) && std::isnan(binary_cross_entropy(empty, empty)));
  const std::vector<double> three{3.0};
  std::vector<double> g(1);
  // 2 × (3 - 1) / 1 = 4.
  mse_grad(three, one, g);
  CHECK(g[0] == 4.0);
  const std::vector<double> p4{1.0, 2.0, 3.0, 4.0}, y4{0.0, 0.0, 0.0, 8.0};
  std::vector<double> g4(4);
  // Each gradient is 2 × (p - y) / n with n = 4: 0.5, 1, 1.5 and 2 × (-4) / 4 = -2.
  mse_grad(p4, y4, g4);
  CHECK(g4[0] == 0.5 && g4[1] == 1.0 && g4[2] == 1.5 && g4[3] == -2.0);
}

TEST(long_losses_match_precise_sums) {
  const size_t n = 300007;
  // Predictions stay within [0.01, 0.99] so both logs in the BCE reference stay finite.
  auto p = uniform_data(n, 0.01, 0.99, 17);
  auto y = uniform_data(n, 0.0, 1.0, 18);
  // The `long double` sums serve as the precise references for the 1e-12 relative checks.
  long double se = 0, ae = 0, hu = 0, bce = 0;
  for (size_t i = 0; i < n; ++i) {
    const long double d = static_cast<long double>(p[i]) - y[i];
    se += d * d;
    ae += std::fabs(d);
    const long double t = std::fabs(d);
    // The Huber reference with delta 0.3: the linear branch is 0.3 × (t - 0.15).
    hu += 0.3L >= t ? 0.5L * t * t : 0.3L * (t - 0.15L);
    bce -= y[i] * std::log(static_cast<long double>(p[i])) + (1 - y[i]) * std::log(1 - static_cast<long double>(p[i]));
  }
  CHECK(close(mse_loss(p, y), static_cast<double>(se / n), 1e-12));
  CHECK(close(mae_loss(p, y), static_cast<double>(ae / n), 1e-12));
  CHECK(close(huber_loss(p, y, 0.3), static_cast<double>(hu / n), 1e-12));
  CHECK(close(binary_cross_entropy(p, y), static_cast<double>(bce / n), 1e-12));
  // The summation order is fixed, whatever the pool's size: test_native.py
  // runs this under several thread counts against the same bits.
  CHECK(mse_loss(p, y) == 0x1.4e0a9191ead88p-3);
  CHECK(mae_loss(p, y) == 0x1.517d31362c97dp-2);
  CHECK(huber_loss(p, y, 0.3) == 0x1.fe6a764c28b5dp-5);
  std::vector<double> g(n);
  mse_grad(p, y, g);
  // Bitwise equality fixes the order of operations: the difference is doubled first, then divided
  // by n.
  for (size_t i = 0; i < n; i += 1001) CHECK(g[i] == ((p[i] - y[i]) * 2.0) / static_cast<double>(n));
}

TEST(cross_entropy_and_its_gradient) {
  // `a` acts as log-probabilities: the loss is `-a[label]`, so label 0 gives 0.1 and label 2 gives
  // 4.5, exactly.
  const std::vector<double> a{-0.1, -2.3, -4.5};
  const std::vector<uint64_t> l0{0}, l2{2}, l3{3}, l01{0, 1}, none;
  auto ce = cross_entropy_loss({1, 3}, a, l0);
  CHECK(ce.ok() && *ce == 0.1);
  auto ce2 = cross_entropy_loss({1, 3}, a, l2);
  CHECK(ce2.ok() && *ce2 == 4.5);
  // A label past the last column is refused, not read from another row.
  CHECK(
      is_error(cross_entropy_loss({1, 3}, a, l3), ExceptionKind::ValueError, "label 3 is out of range for 3 classes"));
  const std::vector<double> m{0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Two labels for three rows.
  CHECK(is_error(cross_entropy_loss({3, 3}, m, l01), ExceptionKind::ValueError, "labels len mismatch"));
  const std::vector<uint64_t> l_bad{0, 1, 7};
  CHECK(is_error(cross_entropy_loss({3, 3}, m, l_bad), ExceptionKind::ValueError,
                 "label 7 is out of range for 3 classes"));
  // No rows: NaN (a 0-D array with no labels, too).
  auto nan0 = cross_entropy_loss({0, 1}, std::vector<double>{5.0}, none);
  CHECK(nan0.ok() && std::isnan(*nan0));
  // A 1-D array: one column, label 0 addresses each element.
  const std::vector<double> col{-1.0, -3.0};
  const std::vector<uint64_t> zz{0, 0}, z1{0, 1};
  // Labels 0 and 0 pick -1 and -3, so the mean is (1 + 3) / 2 = 2.
  auto c1 = cross_entropy_loss({2, 1}, col, zz);
  CHECK(c1.ok() && *c1 == 2.0);
  CHECK(is_error(cross_entropy_loss({2, 1}, col, z1), ExceptionKind::ValueError,
                 "label 1 is out of range for 1 classes"));
  // Rows with zero columns cannot hold any label.
  CHECK(is_error(cross_entropy_loss({2, 0}, std::vector<double>{}, zz), ExceptionKind::ValueError,
                 "label 0 is out of range for 0 classes"));

  // softmax_ce_grad = softmax - one_hot, not divided by rows.
  const std::vector<double> x{1.0, 2.0, 3.0, 0.5, -0.5, 2.0};
  // Labels 2 and 0 put the one-hot entries at flat indices 2 and 3 + 0 = 3.
  const std::vector<uint64_t> lab{2, 0};
  std::vector<double> g(6), s(6);
  CHECK(softmax_ce_grad({2, 3}, x, lab, g).ok());
  softmax({2, 3}, x, s);
  for (int i = 0; i < 6; ++i) CHECK(g[i] == s[i] - ((i == 2 || i == 3) ? 1.0 : 0.0));
  // g[2] = softmax ≈ 0.6652 minus 1 ≈ -0.3348.
  CHECK(std::round(g[2] * 1e4) == -3348);
  // Each gradient row sums to about zero, since the softmax sums to 1 and the one-hot row sums to
  // 1.
  CHECK(std::fabs(g[0] + g[1] + g[2]) < 1e-15);
  // Prefilled with 9.0. Both failing calls below, an out-of-range label and one label for two
  // rows, must leave it unwritten.
  std::vector<double> untouched(6, 9.0);
  const std::vector<uint64_t> lab_bad{2, 3};
  CHECK(is_error(softmax_ce_grad({2, 3}, x, lab_bad, untouched), ExceptionKind::ValueError,
                 "label 3 is out of range for 3 classes"));
  CHECK(is_error(softmax_ce_grad({2, 3}, x, l0, untouched), ExceptionKind::ValueError, "labels len mismatch"));
  for (double v : untouched) CHECK(v == 9.0);
}

// ---- padding and pooling --------------------------------------------------------

TEST(pad_values) {
  const std::vector<double> m{1.0, 2.0, 3.0, 4.0};
  // `pad_dims(in, top, bottom, left, right)` gives (2 + 1 + 1) × (2 + 1 + 1). `pad` itself takes
  // only top and left; the output dims carry the rest.
  auto d = pad_dims({2, 2}, 1, 1, 1, 1);
  CHECK(d.ok() && d->rows == 4 && d->cols == 4);
  std::vector<double> out(16);
  pad({2, 2}, m, 1, 1, *d, 0.0, out);
  const double want[] = {0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) CHECK(out[i] == want[i]);

  // A 1-D array is a column: pad(1, 0, 0, 2, 5.0) of [1, 2].
  const std::vector<double> v{1.0, 2.0};
  // Rows become 2 + 1 + 0 = 3 and columns 1 + 0 + 2 = 3. In reading order that is `[5 5 5]`, `[1 5
  // 5]`, `[2 5 5]`.
  auto d2 = pad_dims({2, 1}, 1, 0, 0, 2);
  CHECK(d2.ok() && d2->rows == 3 && d2->cols == 3);
  std::vector<double> o2(9);
  pad({2, 1}, v, 1, 0, *d2, 5.0, o2);
  const double want2[] = {5, 5, 5, 1, 5, 5, 2, 5, 5};
  for (int i = 0; i < 9; ++i) CHECK(o2[i] == want2[i]);

  // A 0-D array has no rows: only the border.
  auto d3 = pad_dims({0, 1}, 1, 1, 1, 1);
  CHECK(d3.ok() && d3->rows == 2 && d3->cols == 3);
  std::vector<double> o3(6);
  pad({0, 1}, std::vector<double>{42.0}, 1, 1, *d3, 9.0, o3);
  for (double x : o3) CHECK(x == 9.0);

  // No padding: an equal copy.
  auto d4 = pad_dims({2, 2}, 0, 0, 0, 0);
  std::vector<double> o4(4);
  pad({2, 2}, m, 0, 0, *d4, 5.0, o4);
  CHECK(o4 == m);
}

TEST(pad_sizes_are_checked) {
  // Sizes are summed in `uint64_t`. For example, 2 rows + (big - 1) wraps to exactly 0, which
  // would look like an empty result. That is why each extent sum, and not only the product, has to
  // be checked.
  const uint64_t big = UINT64_MAX;
  struct Row {
    RowDims in;
    uint64_t t, b, l, r;
  };
  // Each entry is a wrapped extent, a sum like 2 + (big - 2) that reaches the top without wrapping
  // but then overflows its product with the columns, a product of about 2^64 or 2^62 from moderate
  // extents, or rows past `kMaxElements`.
  const Row bad[] = {
      {{2, 2}, big, 0, 0, 0},          {{2, 2}, big - 1, 0, 0, 0},
      {{2, 2}, 0, big - 2, 0, 0},      {{2, 2}, 0, 0, big, 0},
      {{2, 2}, 0, 0, 0, big - 1},      {{2, 2}, uint64_t{1} << 32, 0, 0, uint64_t{1} << 32},
      {{2, 2}, kMaxElements, 0, 0, 0}, {{1, 1}, 1ull << 31, 0, 1ull << 31, 0},
  };
  for (const Row& r : bad)
    CHECK(is_error(pad_dims(r.in, r.t, r.b, r.l, r.r), ExceptionKind::ValueError, "padded size is too large"));
  // Huge extents are fine when the other one is 0.
  auto zero_cols = pad_dims({0, 0}, big - 1, 0, 0, 0);
  CHECK(zero_cols.ok() && zero_cols->rows == big - 1 && zero_cols->cols == 0);
}

TEST(pooling_values) {
  std::vector<double> m(16);
  // A 4 × 4 matrix holding 1..16 in reading order.
  for (int i = 0; i < 16; ++i) m[i] = i + 1;
  std::vector<double> out(4);
  CHECK(max_pool2d({4, 4}, m, 2, out).ok());
  // With kernel 2, the top-left window holds 1, 2, 5 and 6: its max is 6 and its mean is 14 / 4 =
  // 3.5.
  CHECK(out == (std::vector<double>{6, 8, 14, 16}));
  CHECK(avg_pool2d({4, 4}, m, 2, out).ok());
  CHECK(out == (std::vector<double>{3.5, 5.5, 11.5, 13.5}));
  std::vector<double> one(1);
  CHECK(max_pool2d({4, 4}, m, 4, one).ok() && one[0] == 16.0);
  // With kernel 4 the window is the whole matrix: 136 / 16 = 8.5.
  CHECK(avg_pool2d({4, 4}, m, 4, one).ok() && one[0] == 8.5);

  const std::vector<double> nans{kNaN, kNaN, kNaN, kNaN}, mixed{kNaN, 1.0, 0.0, kNaN};
  // An all-NaN window gives -inf for max: the maximum starts at -inf, and a NaN never compares
  // greater.
  CHECK(max_pool2d({2, 2}, nans, 2, one).ok() && one[0] == -kInf);
  CHECK(max_pool2d({2, 2}, mixed, 2, one).ok() && one[0] == 1.0);
  // The mean lets a NaN through.
  CHECK(avg_pool2d({2, 2}, mixed, 2, one).ok() && std::isnan(one[0]));

  // Kernel 1 of a column is the column itself.
  const std::vector<double> col{3.0, -1.0, 2.0};
  std::vector<double> oc(3);
  CHECK(avg_pool2d({3, 1}, col, 1, oc).ok() && oc == col);

  struct Bad {
    RowDims in;
    uint64_t k;
  };
  // Refused shapes: 3 rows with kernel 2, kernel 0, 4 not divisible by 3, a 3 × 1 column with
  // kernel 2, 6 columns with kernel 4, and kernel 0 even on an empty matrix.
  for (Bad b : {Bad{{3, 4}, 2}, Bad{{4, 4}, 0}, Bad{{4, 4}, 3}, Bad{{3, 1}, 2}, Bad{{4, 6}, 4}, Bad{{0, 0}, 0}}) {
    std::vector<double> any(64, 0.0);
    CHECK(is_error(max_pool2d(b.in, any, b.k, any), ExceptionKind::ValueError,
                   "rows and cols must be divisible by kernel_size"));
    CHECK(is_error(avg_pool2d(b.in, any, b.k, any), ExceptionKind::ValueError,
                   "rows and cols must be divisible by kernel_size"));
  }
  // Empty matrices pool to empty results for any kernel size.
  auto e = pool_dims({0, 6}, 3);
  CHECK(e.ok() && e->rows == 0 && e->cols == 2);
  // Zero divides by any positive kernel, however large.
  auto e2 = pool_dims({0, 0}, uint64_t{1} << 40);
  CHECK(e2.ok() && e2->count() == 0);
  std::vector<double> none;
  CHECK(avg_pool2d({0, 0}, none, uint64_t{1} << 40, none).ok());
}

TEST(pooling_matches_window_by_window_reduction) {
  // A large matrix (pooled on the pool) against a direct loop over each
  // window in reading order.
  const uint64_t rows = 600, cols = 420, k = 3;
  auto x = uniform_data(rows * cols, -5.0, 5.0, 19);
  // Flat index 7 is row 0, column 7. It falls in the window at column block 2 (columns 6–8), whose
  // mean must then be NaN.
  x[7] = kNaN;
  const RowDims in{rows, cols};
  auto od = pool_dims(in, k);
  CHECK(od.ok());
  std::vector<double> mx(od->count()), av(od->count());
  CHECK(max_pool2d(in, x, k, mx).ok());
  CHECK(avg_pool2d(in, x, k, av).ok());
  for (uint64_t i = 0; i < od->rows; ++i)
    for (uint64_t j = 0; j < od->cols; ++j) {
      // This mirrors the kernel's rule: `m < v` never holds for a NaN, so max skips it while the
      // sum keeps it.
      double m = -kInf, s = 0.0;
      for (uint64_t r = i * k; r < i * k + k; ++r)
        for (uint64_t c = j * k; c < j * k + k; ++c) {
          const double v = x[r * cols + c];
          if (m < v) m = v;
          // The sum runs in window reading order and is divided by 9 (k²). `same()` requires the
          // kernel to match that bit for bit.
          s += v;
        }
      CHECK(same(mx[i * od->cols + j], m));
      CHECK(same(av[i * od->cols + j], s / 9.0));
    }
}

// ---- initializers ---------------------------------------------------------------

TEST(initializer_counts_and_scales) {
  const std::vector<uint64_t> s3{3}, s48_3{4, 8, 3}, s0_5{0, 5}, none, s64_32{64, 32};
  // The count is the product of the dimensions: 3, 4 × 8 × 3 = 96, and 0 for `{0, 5}`.
  CHECK(initializer_count(s3).value() == 3 && initializer_count(s48_3).value() == 96 &&
        initializer_count(s0_5).value() == 0);
  CHECK(is_error(initializer_count(none), ExceptionKind::ValueError, "shape must have at least one dimension"));
  // `huge` multiplies to 2^64 and `wraps` to 2^65, both of which wrap a `uint64_t` to 0. `over`
  // exceeds the limit by one. All three must be refused rather than read as small counts.
  const std::vector<uint64_t> huge{uint64_t{1} << 32, uint64_t{1} << 32}, over{kMaxElements + 1},
      wraps{uint64_t{1} << 33, uint64_t{1} << 31, 2};
  for (const auto& s : {huge, over, wraps})
    CHECK(is_error(initializer_count(s), ExceptionKind::ValueError, "shape is too large"));
  // From these checks: `{3}` gives Glorot a fan sum of 6 (√(6/6) = 1), `{4, 8, 3}` gives He a
  // fan-in of 8, and `{64, 32}` gives Glorot a fan sum of 96.
  CHECK(initializer_scale(Initializer::GlorotUniform, s3) == 1.0);
  CHECK(initializer_scale(Initializer::HeNormal, s48_3) == 0.5);
  CHECK(initializer_scale(Initializer::HeUniform, s48_3) == std::sqrt(6.0 / 8.0));
  CHECK(initializer_scale(Initializer::GlorotNormal, s64_32) == std::sqrt(2.0 / 96.0));
  CHECK(initializer_scale(Initializer::GlorotUniform, s64_32) == std::sqrt(6.0 / 96.0));
}

TEST(initializer_draws) {
  struct Row {
    Initializer kind;
    std::vector<uint64_t> shape;
  };
  const Row rows[] = {
      {Initializer::GlorotUniform, {300, 200}},
      {Initializer::HeUniform, {50, 40, 30}},
      {Initializer::GlorotNormal, {60000}},
      {Initializer::HeNormal, {4, 8, 2000}},
  };
  for (const Row& r : rows) {
    const uint64_t n = initializer_count(r.shape).value();
    const double scale = initializer_scale(r.kind, r.shape);
    std::vector<double> a(n), b(n);
    auto g1 = rng::ChaCha12::from_seed(5);
    auto g2 = rng::ChaCha12::from_seed(5);
    initialize(r.kind, r.shape, a, g1);
    initialize(r.kind, r.shape, b, g2);
    CHECK(a == b);  // a seeded generator fixes the values
    double sum = 0, sq = 0;
    for (double v : a) {
      sum += v;
      sq += v * v;
    }
    // These are population moments; `sd` is √(E[v²] - mean²).
    const double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
    const bool uniform = r.kind == Initializer::GlorotUniform || r.kind == Initializer::HeUniform;
    // A uniform distribution on [-s, s) has standard deviation s / √3; for the normal rules, s
    // itself is the standard deviation.
    const double want_sd = uniform ? scale / std::sqrt(3.0) : scale;
    // The mean must fall within six standard errors of 0, and the spread within 2 %.
    CHECK(std::fabs(mean) < 6 * want_sd / std::sqrt(static_cast<double>(n)));
    CHECK(std::fabs(sd - want_sd) < 0.02 * want_sd);
    if (uniform)
      for (double v : a) CHECK(v >= -scale && v < scale);
    // The calling thread's generator gives values of the same law.
    std::vector<double> t(n);
    // With no generator given, the calling thread's generator is used. Its values are not
    // reproducible here, so only the root mean square is checked, within 3 %.
    initialize(r.kind, r.shape, t);
    double tsq = 0;
    for (double v : t) tsq += v * v;
    CHECK(std::fabs(std::sqrt(tsq / n) - want_sd) < 0.03 * want_sd);
  }
  // The uniform rule: one draw per element mapped from its top 52 bits.
  const std::vector<uint64_t> s3{3};
  std::vector<double> u(3);
  auto g = rng::ChaCha12::from_seed(8);
  auto h = rng::ChaCha12::from_seed(8);
  initialize(Initializer::GlorotUniform, s3, u, g);
  for (double v : u) {
    const uint64_t x = h.next_u64();
    // The scale for `{3}` is 1: 52 bits times 2^-52 lies in [0, 1), and doubling and subtracting 1
    // gives [-1, 1).
    CHECK(v == static_cast<double>(x >> 12) * 0x1p-52 * 2.0 - 1.0);
  }
  // Normal elements are s * z from the ziggurat sampler.
  const std::vector<uint64_t> s48_3{4, 8, 3};
  std::vector<double> z(96);
  auto gn = rng::ChaCha12::from_seed(9);
  auto hn = rng::ChaCha12::from_seed(9);
  initialize(Initializer::HeNormal, s48_3, z, gn);
  // 0.5 is the He scale of `{4, 8, 3}` from the checks above. Each element takes one normal draw,
  // in order.
  for (double v : z) CHECK(v == 0.5 * hn.normal());
  // An empty shape draws nothing.
  const std::vector<uint64_t> s0_5{0, 5};
  auto ge = rng::ChaCha12::from_seed(10);
  initialize(Initializer::GlorotUniform, s0_5, std::span<double>{}, ge);
  // This holds the generator to its freshly seeded position: the word index still at
  // `kBufferWords` and the block counter at 0, so an empty shape made no draw.
  CHECK(ge.word_index() == rng::ChaCha12::kBufferWords && ge.block_counter() == 0);
}
