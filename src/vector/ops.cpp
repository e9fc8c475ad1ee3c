#include "vector/ops.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/mathfn.hpp"
#include "special/functions.hpp"

namespace zorva::vec {

namespace {
// The sign of a NaN is the default quiet NaN, whatever the sign and payload
// of the input, so the result does not depend on how a NaN was produced.
inline double signum(double x) {
  if (std::isnan(x)) return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  if (x == 0.0) return 0.0;
  return std::copysign(1.0, x);
}
inline double clamp(double x, double lo, double hi) {
  double y = x < lo ? lo : x;
  return y > hi ? hi : y;
}
inline double sigmoid(double x) {
  double e = mathfn::exp(-x);
  return 1.0 / (e + 1.0);
}
inline double lerp(double x, double t, double other) {
  double d = other - x;
  double m = t * d;
  return x + m;
}
inline double erf_of(double x) {
  if (std::isnan(x)) return x;
  if (std::isinf(x)) return x > 0 ? 1.0 : -1.0;
  if (x == 0.0) return 0.0;
  return special::erf(x);
}
}  // namespace

double apply(const MapStep& s, double x) noexcept {
  const double p0 = s.p0, p1 = s.p1;
  switch (s.op) {
    case MapOp::Abs: return std::fabs(x);
    case MapOp::Neg: return -x;
    case MapOp::Sqrt: return std::sqrt(x);
    case MapOp::Cbrt: return mathfn::cbrt(x);
    case MapOp::Recip: return 1.0 / x;
    case MapOp::Floor: return std::floor(x);
    case MapOp::Ceil: return std::ceil(x);
    case MapOp::Trunc: return std::trunc(x);
    case MapOp::Round: return std::round(x);
    case MapOp::Fract: return x - std::trunc(x);
    case MapOp::Signum: return signum(x);
    case MapOp::Clamp: return clamp(x, p0, p1);
    case MapOp::Sigmoid: return sigmoid(x);
    case MapOp::Sin: return mathfn::sin(x);
    case MapOp::Cos: return mathfn::cos(x);
    case MapOp::Tan: return mathfn::tan(x);
    case MapOp::Asin: return mathfn::asin(x);
    case MapOp::Acos: return mathfn::acos(x);
    case MapOp::Atan: return mathfn::atan(x);
    case MapOp::Sinh: return mathfn::sinh(x);
    case MapOp::Cosh: return mathfn::cosh(x);
    case MapOp::Tanh: return mathfn::tanh(x);
    case MapOp::Exp: return mathfn::exp(x);
    case MapOp::Exp2: return mathfn::exp2(x);
    case MapOp::Expm1: return mathfn::expm1(x);
    case MapOp::Log: return mathfn::log(x);
    case MapOp::Log2: return mathfn::log2(x);
    case MapOp::Log10: return mathfn::log10(x);
    case MapOp::Log1p: return mathfn::log1p(x);
    case MapOp::AddScalar: return x + p0;
    case MapOp::SubScalar: return x - p0;
    case MapOp::MulScalar: return x * p0;
    case MapOp::DivScalar: return x / p0;
    case MapOp::PowScalar: return mathfn::pow(x, p0);
    case MapOp::Rsub: return p0 - x;
    case MapOp::Rdiv: return p0 / x;
    case MapOp::Floordiv: return std::floor(x / p0);
    case MapOp::Fmod: return std::fmod(x, p0);
    case MapOp::Hypot: return mathfn::hypot(x, p0);
    case MapOp::Atan2: return mathfn::atan2(x, p0);
    case MapOp::Lerp: return lerp(x, p0, p1);
    case MapOp::GtMask: return x > p0 ? 1.0 : 0.0;
    case MapOp::LtMask: return x < p0 ? 1.0 : 0.0;
    case MapOp::EqMask: return x == p0 ? 1.0 : 0.0;
    case MapOp::SoftmaxExp: return mathfn::exp(x - p0);
    case MapOp::Standardize: return (x - p0) / p1;
    case MapOp::Gamma: return special::gamma(x);
    case MapOp::LnGamma: return special::ln_gamma(x);
    case MapOp::Erf: return erf_of(x);
  }
  return x;
}

namespace {
template <class F>
inline void each(const double* in, double* out, size_t n, F f) {
  for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

// A two-argument maths function with a constant second argument, through the
// library's array form (same bits as its scalar form).
inline void with_constant(void (*f)(const double*, const double*, double*, size_t) noexcept, const double* in,
                          double c, double* out, size_t n) {
  constexpr size_t kBlock = 256;
  double cs[kBlock];
  for (size_t k = 0; k < kBlock; ++k) cs[k] = c;
  for (size_t i = 0; i < n; i += kBlock) f(in + i, cs, out + i, n - i < kBlock ? n - i : kBlock);
}
}  // namespace

void apply_array(const MapStep& s, const double* in, double* out, size_t n) noexcept {
  const double p0 = s.p0;
  switch (s.op) {
    // The maths-library maps use the vector forms, which give the same bits.
    case MapOp::Sin: mathfn::sin(in, out, n); return;
    case MapOp::Cos: mathfn::cos(in, out, n); return;
    case MapOp::Tan: mathfn::tan(in, out, n); return;
    case MapOp::Asin: mathfn::asin(in, out, n); return;
    case MapOp::Acos: mathfn::acos(in, out, n); return;
    case MapOp::Atan: mathfn::atan(in, out, n); return;
    case MapOp::Sinh: mathfn::sinh(in, out, n); return;
    case MapOp::Cosh: mathfn::cosh(in, out, n); return;
    case MapOp::Tanh: mathfn::tanh(in, out, n); return;
    case MapOp::Exp: mathfn::exp(in, out, n); return;
    case MapOp::Exp2: mathfn::exp2(in, out, n); return;
    case MapOp::Expm1: mathfn::expm1(in, out, n); return;
    case MapOp::Log: mathfn::log(in, out, n); return;
    case MapOp::Log2: mathfn::log2(in, out, n); return;
    case MapOp::Log10: mathfn::log10(in, out, n); return;
    case MapOp::Log1p: mathfn::log1p(in, out, n); return;
    case MapOp::Cbrt: mathfn::cbrt(in, out, n); return;
    // Simple arithmetic: loops the compiler vectorises.
    case MapOp::Abs: each(in, out, n, [](double x) { return std::fabs(x); }); return;
    case MapOp::Neg: each(in, out, n, [](double x) { return -x; }); return;
    case MapOp::Sqrt: each(in, out, n, [](double x) { return std::sqrt(x); }); return;
    case MapOp::Recip: each(in, out, n, [](double x) { return 1.0 / x; }); return;
    case MapOp::AddScalar: each(in, out, n, [p0](double x) { return x + p0; }); return;
    case MapOp::SubScalar: each(in, out, n, [p0](double x) { return x - p0; }); return;
    case MapOp::MulScalar: each(in, out, n, [p0](double x) { return x * p0; }); return;
    case MapOp::DivScalar: each(in, out, n, [p0](double x) { return x / p0; }); return;
    case MapOp::Rsub: each(in, out, n, [p0](double x) { return p0 - x; }); return;
    case MapOp::Rdiv: each(in, out, n, [p0](double x) { return p0 / x; }); return;
    case MapOp::PowScalar:
      if (p0 == 2.0)
        each(in, out, n, [](double x) { return x * x; });
      else
        with_constant(mathfn::pow, in, p0, out, n);
      return;
    case MapOp::Hypot: with_constant(mathfn::hypot, in, p0, out, n); return;
    case MapOp::Atan2: with_constant(mathfn::atan2, in, p0, out, n); return;
    case MapOp::Floor: each(in, out, n, [](double x) { return std::floor(x); }); return;
    case MapOp::Ceil: each(in, out, n, [](double x) { return std::ceil(x); }); return;
    case MapOp::Trunc: each(in, out, n, [](double x) { return std::trunc(x); }); return;
    case MapOp::Round: each(in, out, n, [](double x) { return std::round(x); }); return;
    case MapOp::Fract: each(in, out, n, [](double x) { return x - std::trunc(x); }); return;
    case MapOp::Clamp: each(in, out, n, [p0, p1 = s.p1](double x) { return clamp(x, p0, p1); }); return;
    case MapOp::Lerp: each(in, out, n, [p0, p1 = s.p1](double x) { return lerp(x, p0, p1); }); return;
    case MapOp::GtMask: each(in, out, n, [p0](double x) { return x > p0 ? 1.0 : 0.0; }); return;
    case MapOp::LtMask: each(in, out, n, [p0](double x) { return x < p0 ? 1.0 : 0.0; }); return;
    case MapOp::EqMask: each(in, out, n, [p0](double x) { return x == p0 ? 1.0 : 0.0; }); return;
    default: each(in, out, n, [&s](double x) { return apply(s, x); }); return;
  }
}

double apply_pair(PairOp op, double a, double b) noexcept {
  switch (op) {
    case PairOp::Add: return a + b;
    case PairOp::Sub: return a - b;
    case PairOp::Mul: return a * b;
    case PairOp::Div: return a / b;
    case PairOp::Floordiv: return std::floor(a / b);
    case PairOp::Fmod: return std::fmod(a, b);
    case PairOp::Pow: return mathfn::pow(a, b);
  }
  return a;
}

void apply_pair_array(PairOp op, const double* a, const double* b, double* out, size_t n) noexcept {
  switch (op) {
    case PairOp::Add: for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i]; return;
    case PairOp::Sub: for (size_t i = 0; i < n; ++i) out[i] = a[i] - b[i]; return;
    case PairOp::Mul: for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i]; return;
    case PairOp::Div: for (size_t i = 0; i < n; ++i) out[i] = a[i] / b[i]; return;
    case PairOp::Pow: mathfn::pow(a, b, out, n); return;
    default: for (size_t i = 0; i < n; ++i) out[i] = apply_pair(op, a[i], b[i]); return;
  }
}

}  // namespace zorva::vec
