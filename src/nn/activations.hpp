// The element-wise activations of the neural-network toolkit and their
// derivatives: one scalar function each, written with the exact order of
// operations the results are defined by (the build turns off contraction, so
// every product and sum is rounded as written), and one span loop that runs
// any of them over a contiguous run, on the pool for long runs.
//
// exp, log1p and tanh come from mathfn, so the scalar forms here and any
// vectorised form built on mathfn's array functions give the same bits.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/mathfn.hpp"

namespace zorva::nn {

// Runs of at least this many elements are computed on the worker pool.
inline constexpr size_t kParallelThreshold = 8192;

inline constexpr double kSqrt2OverPi = 0.7978845608028654;
inline constexpr double kGeluCubic = 0.044715;
inline constexpr double kSeluAlpha = 1.6732632423543772;
inline constexpr double kSeluScale = 1.0507009873554805;

// NaN fails every comparison, so it takes the "else" branch of each rule.

// x if x > 0, else +0.0 (so -0.0 and NaN give +0.0).
inline double relu(double x) noexcept { return x > 0.0 ? x : 0.0; }
inline double relu_deriv(double x) noexcept { return x > 0.0 ? 1.0 : 0.0; }
// -0.0 stays -0.0; NaN gives NaN.
inline double leaky_relu(double x, double alpha) noexcept { return x >= 0.0 ? x : alpha * x; }
// 0 and -0.0 give 1; NaN gives alpha.
inline double leaky_relu_deriv(double x, double alpha) noexcept { return x >= 0.0 ? 1.0 : alpha; }
inline double elu(double x, double alpha) noexcept { return x >= 0.0 ? x : alpha * (mathfn::exp(x) - 1.0); }
inline double selu(double x) noexcept {
  const double inner = x >= 0.0 ? x : (mathfn::exp(x) - 1.0) * kSeluAlpha;
  return inner * kSeluScale;
}
// The tanh approximation of x * Phi(x).
inline double gelu(double x) noexcept {
  const double cubic = (x * (x * x)) * kGeluCubic;
  const double t = mathfn::tanh((x + cubic) * kSqrt2OverPi);
  return (x * 0.5) * (t + 1.0);
}
inline double swish(double x) noexcept { return x / (mathfn::exp(-x) + 1.0); }
// ln(1 + e^x) as max(x, 0) + ln(1 + e^-|x|): the exponential never
// overflows, so large inputs give x rather than +inf, and small ones keep
// their precision through log1p. NaN stays NaN; -inf gives 0, +inf gives +inf.
inline double softplus(double x) noexcept {
  const double pos = x > 0.0 ? x : 0.0;
  return pos + mathfn::log1p(mathfn::exp(-std::fabs(x)));
}
inline double mish(double x) noexcept { return x * mathfn::tanh(softplus(x)); }
inline double hardswish(double x) noexcept {
  double m = x + 3.0;
  if (m < 0.0) m = 0.0;
  if (m > 6.0) m = 6.0;
  return x * (m / 6.0);
}
inline double sigmoid(double x) noexcept { return 1.0 / (mathfn::exp(-x) + 1.0); }
inline double sigmoid_deriv(double x) noexcept {
  const double s = sigmoid(x);
  return s * (1.0 - s);
}

enum class Activation : uint8_t {
  Relu,
  ReluDeriv,
  LeakyRelu,       // takes alpha
  LeakyReluDeriv,  // takes alpha
  Elu,             // takes alpha
  Selu,
  Gelu,
  Swish,
  Mish,
  Softplus,
  Hardswish,
  Sigmoid,
  SigmoidDeriv,
};

// The activation's value at x; alpha is read only by the three that take it.
inline double activation(Activation op, double x, double alpha) noexcept {
  switch (op) {
    case Activation::Relu: return relu(x);
    case Activation::ReluDeriv: return relu_deriv(x);
    case Activation::LeakyRelu: return leaky_relu(x, alpha);
    case Activation::LeakyReluDeriv: return leaky_relu_deriv(x, alpha);
    case Activation::Elu: return elu(x, alpha);
    case Activation::Selu: return selu(x);
    case Activation::Gelu: return gelu(x);
    case Activation::Swish: return swish(x);
    case Activation::Mish: return mish(x);
    case Activation::Softplus: return softplus(x);
    case Activation::Hardswish: return hardswish(x);
    case Activation::Sigmoid: return sigmoid(x);
    case Activation::SigmoidDeriv: return sigmoid_deriv(x);
  }
  return x;
}

// out[i] = activation(op, in[i], alpha) for every i; in and out have the same
// length and may be the same run. Sequential below kParallelThreshold
// elements, on the worker pool from it on; the values never depend on the
// split. Never fails.
void activate(Activation op, double alpha, std::span<const double> in, std::span<double> out);

}  // namespace zorva::nn
