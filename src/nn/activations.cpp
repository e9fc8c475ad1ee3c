#include "nn/activations.hpp"

#include <algorithm>

#include "core/pool.hpp"

namespace zorva::nn {

namespace {

// Each part of a pooled map covers at least this many elements, so that a
// part's work outweighs handing it to a worker.
constexpr size_t kMinPart = 2048;
// The activations that need exp, log1p or tanh run in blocks: the maths
// function over the whole block through mathfn's array form (the same bits
// as its scalar form), the rest of the formula element by element.
constexpr size_t kBlock = 256;

template <class F>
void map_run(const double* in, double* out, size_t n, F f) {
  for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

// For each block: t[i] = pre(x[i]); math(t); out[i] = post(x[i], t[i]).
// out may be in: every x[i] is read before out[i] is written.
template <class Pre, class Math, class Post>
void map_blocked(const double* in, double* out, size_t n, Pre pre, Math math, Post post) {
  double t[kBlock];
  for (size_t b = 0; b < n; b += kBlock) {
    const size_t m = std::min(kBlock, n - b);
    const double* x = in + b;
    for (size_t i = 0; i < m; ++i) t[i] = pre(x[i]);
    math(t, m);
    double* y = out + b;
    for (size_t i = 0; i < m; ++i) y[i] = post(x[i], t[i]);
  }
}

void exp_of(double* t, size_t m) { mathfn::exp(t, t, m); }
void tanh_of(double* t, size_t m) { mathfn::tanh(t, t, m); }
// t = softplus(x) from t = -|x| and the positive part added after.
void log1p_exp_of(double* t, size_t m) {
  mathfn::exp(t, t, m);
  mathfn::log1p(t, t, m);
}
inline double neg(double x) { return -x; }
inline double neg_abs(double x) { return -std::fabs(x); }
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }
inline double sigmoid_from_exp(double e) { return 1.0 / (e + 1.0); }

// x * tanh(softplus(x)), both maths steps over the block.
void mish_run(const double* in, double* out, size_t n) {
  double t[kBlock];
  for (size_t b = 0; b < n; b += kBlock) {
    const size_t m = std::min(kBlock, n - b);
    const double* x = in + b;
    for (size_t i = 0; i < m; ++i) t[i] = neg_abs(x[i]);
    log1p_exp_of(t, m);
    for (size_t i = 0; i < m; ++i) t[i] = positive_part(x[i]) + t[i];
    tanh_of(t, m);
    double* y = out + b;
    for (size_t i = 0; i < m; ++i) y[i] = x[i] * t[i];
  }
}

void map_part(Activation op, double alpha, const double* in, double* out, size_t n) {
  switch (op) {
    case Activation::Relu: return map_run(in, out, n, relu);
    case Activation::ReluDeriv: return map_run(in, out, n, relu_deriv);
    case Activation::LeakyRelu: return map_run(in, out, n, [alpha](double x) { return leaky_relu(x, alpha); });
    case Activation::LeakyReluDeriv:
      return map_run(in, out, n, [alpha](double x) { return leaky_relu_deriv(x, alpha); });
    case Activation::Hardswish: return map_run(in, out, n, hardswish);
    case Activation::Elu:
      return map_blocked(
          in, out, n, [](double x) { return x; }, exp_of,
          [alpha](double x, double e) { return x >= 0.0 ? x : alpha * (e - 1.0); });
    case Activation::Selu:
      return map_blocked(
          in, out, n, [](double x) { return x; }, exp_of,
          [](double x, double e) {
            const double inner = x >= 0.0 ? x : (e - 1.0) * kSeluAlpha;
            return inner * kSeluScale;
          });
    case Activation::Gelu:
      return map_blocked(
          in, out, n,
          [](double x) {
            const double cubic = (x * (x * x)) * kGeluCubic;
            return (x + cubic) * kSqrt2OverPi;
          },
          tanh_of, [](double x, double t) { return (x * 0.5) * (t + 1.0); });
    case Activation::Swish:
      return map_blocked(in, out, n, neg, exp_of, [](double x, double e) { return x / (e + 1.0); });
    case Activation::Softplus:
      return map_blocked(in, out, n, neg_abs, log1p_exp_of, [](double x, double l) { return positive_part(x) + l; });
    case Activation::Mish: return mish_run(in, out, n);
    case Activation::Sigmoid:
      return map_blocked(in, out, n, neg, exp_of, [](double, double e) { return sigmoid_from_exp(e); });
    case Activation::SigmoidDeriv:
      return map_blocked(in, out, n, neg, exp_of, [](double, double e) {
        const double s = sigmoid_from_exp(e);
        return s * (1.0 - s);
      });
  }
}

}  // namespace

void activate(Activation op, double alpha, std::span<const double> in, std::span<double> out) {
  const size_t n = std::min(in.size(), out.size());
  const double* src = in.data();
  double* dst = out.data();
  if (n < kParallelThreshold) {
    map_part(op, alpha, src, dst, n);
    return;
  }
  pool::for_range(n, kMinPart, [&](size_t b, size_t e) { map_part(op, alpha, src + b, dst + b, e - b); });
}

}  // namespace zorva::nn
