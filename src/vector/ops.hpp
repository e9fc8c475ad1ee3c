// The element operations: each written once, in the tables below. The
// scalar form (`apply`), the loops over contiguous buffers and strided runs
// (compiled once per instruction-set target and chosen at run time), the
// cost class that sets part lengths (`cheap`), Scalar's clamp, signum and
// lerp, and the element functions of projected vectors all come from these
// rows, so every path gives the same bits.
//
// Adding an operation is one row here (and, for a formula that needs a
// helper, the helper beside the others in ops.cpp).
// The operation table and the code expanded from it are laid out by hand.
// clang-format off
#pragma once
#include <cstddef>
#include <cstdint>

namespace zorva::vec {

// Map operations over an element x with the step's scalar operands p0, p1:
//   FORMULA(Name, cheap, expression of x, p0, p1)
//   LIBRARY(Name, f): the maths library's f(x) and its array form
//   LIBRARY2(Name, f): the maths library's f(x, p0) and its array form
//   STAGED(Name, pre, stage, post): t = pre (an expression of x, p0, p1),
//     then t = stage(t), then the result is post (an expression of x, t, p0,
//     p1). The loops run a block at a time: pre over the block, the stage's
//     array form over it (the maths library's own, or a helper in ops.cpp
//     made of them), post over it. A formula that called the maths library
//     per element could not vectorise.
// A cheap operation costs one or two IEEE operations per element, so its
// parts on the pool are longer; a LIBRARY or STAGED row never is.
//
// The activations: NaN fails every comparison, so it takes the "else" branch
// of each rule. Relu is x if x > 0, else +0.0 (so -0.0 and NaN give +0.0);
// LeakyRelu keeps -0.0 and NaN (p0 is alpha); LeakyRelu, Elu and Mish give
// a NaN x back quieted, whatever alpha is; LeakyReluDeriv gives 1 for both
// zeros and alpha for NaN. Softplus is ln(1 + e^x) written as
// max(x, 0) + ln(1 + e^-|x|): the exponential never overflows, so large
// inputs give x rather than +inf, and small ones keep their precision
// through log1p; -inf gives 0. Gelu is the tanh approximation of x * Phi(x).
#define ZORVA_MAP_OPS(FORMULA, LIBRARY, LIBRARY2, STAGED)    \
  FORMULA(Abs, true, std::fabs(x))                           \
  FORMULA(Neg, true, -x)                                     \
  FORMULA(Sqrt, true, std::sqrt(x))                          \
  LIBRARY(Cbrt, cbrt)                                        \
  FORMULA(Recip, true, 1.0 / x)                              \
  FORMULA(Floor, true, quieted(x, std::floor(x)))            \
  FORMULA(Ceil, true, quieted(x, std::ceil(x)))              \
  FORMULA(Trunc, true, quieted(x, std::trunc(x)))            \
  FORMULA(Round, true, quieted(x, std::round(x)))            \
  FORMULA(Fract, true, x - std::trunc(x))                    \
  FORMULA(Signum, false, signum_of(x))                       \
  FORMULA(SignOne, true, sign_one_of(x))                     \
  FORMULA(Square, true, x * x)                               \
  FORMULA(Cube, true, x * (x * x))                           \
  FORMULA(Powi, false, powi_of(x, p0))                       \
  FORMULA(Clamp, true, clamp_of(x, p0, p1))                  \
  STAGED(Sigmoid, -x, exp, 1.0 / (t + 1.0))                  \
  LIBRARY(Sin, sin)                                          \
  LIBRARY(Cos, cos)                                          \
  LIBRARY(Tan, tan)                                          \
  LIBRARY(Asin, asin)                                        \
  LIBRARY(Acos, acos)                                        \
  LIBRARY(Atan, atan)                                        \
  LIBRARY(Sinh, sinh)                                        \
  LIBRARY(Cosh, cosh)                                        \
  LIBRARY(Tanh, tanh)                                        \
  LIBRARY(Exp, exp)                                          \
  LIBRARY(Exp2, exp2)                                        \
  LIBRARY(Expm1, expm1)                                      \
  LIBRARY(Log, log)                                          \
  LIBRARY(Log2, log2)                                        \
  LIBRARY(Log10, log10)                                      \
  LIBRARY(Log1p, log1p)                                      \
  FORMULA(AddScalar, true, x + p0)                           \
  FORMULA(SubScalar, true, x - p0)                           \
  FORMULA(MulScalar, true, x * p0)                           \
  FORMULA(DivScalar, true, x / p0)                           \
  LIBRARY2(PowScalar, pow)                                   \
  FORMULA(Rsub, true, p0 - x)                                \
  FORMULA(Rdiv, true, p0 / x)                                \
  FORMULA(Floordiv, false, std::floor(x / p0))               \
  FORMULA(Fmod, false, std::fmod(x, p0))                     \
  LIBRARY2(Hypot, hypot)                                     \
  LIBRARY2(Atan2, atan2)                                     \
  FORMULA(Lerp, true, lerp_of(x, p0, p1))                    \
  FORMULA(Fma, true, std::fma(x, p0, p1))                    \
  FORMULA(GtMask, true, x > p0 ? 1.0 : 0.0)                  \
  FORMULA(LtMask, true, x < p0 ? 1.0 : 0.0)                  \
  FORMULA(EqMask, true, x == p0 ? 1.0 : 0.0)                 \
  FORMULA(GeMask, true, x >= p0 ? 1.0 : 0.0)                 \
  FORMULA(LeMask, true, x <= p0 ? 1.0 : 0.0)                 \
  FORMULA(NeMask, true, x != p0 ? 1.0 : 0.0)                 \
  STAGED(SoftmaxExp, x - p0, exp, t)                         \
  FORMULA(Standardize, false, (x - p0) / p1)                 \
  FORMULA(Gamma, false, mathfn::gamma(x))                    \
  FORMULA(LnGamma, false, mathfn::ln_gamma(x))               \
  FORMULA(Erf, false, mathfn::erf_value(x))                  \
  FORMULA(Relu, true, x > 0.0 ? x : 0.0)                     \
  FORMULA(ReluDeriv, true, x > 0.0 ? 1.0 : 0.0)              \
  FORMULA(LeakyRelu, true, leaky_relu_of(x, p0))            \
  FORMULA(LeakyReluDeriv, true, x >= 0.0 ? 1.0 : p0)         \
  FORMULA(Hardswish, false, hardswish_of(x))                 \
  STAGED(Elu, x, exp, elu_of(x, t, p0))                     \
  STAGED(Selu, x, exp, selu_of(x, t))                        \
  STAGED(Gelu, gelu_inner_of(x), tanh, (x * 0.5) * (t + 1.0)) \
  STAGED(Swish, -x, exp, x / (t + 1.0))                      \
  STAGED(Softplus, x, softplus, t)                           \
  STAGED(Mish, x, tanh_softplus, mish_of(x, t))             \
  STAGED(SigmoidDeriv, -x, exp, sigmoid_deriv_of(t))

// Pair operations over a left element a and a right element b:
//   FORMULA(Name, cheap, expression of a, b); LIBRARY(Name, f): f(a, b).
// TanhGrad is a gradient a carried through tanh whose value is b: a times
// 1 - b², in one pass instead of three.
#define ZORVA_PAIR_OPS(FORMULA, LIBRARY)    \
  FORMULA(Add, true, a + b)                 \
  FORMULA(Sub, true, a - b)                 \
  FORMULA(Mul, true, a * b)                 \
  FORMULA(Div, true, a / b)                 \
  FORMULA(Floordiv, false, std::floor(a / b)) \
  FORMULA(Fmod, false, std::fmod(a, b))     \
  LIBRARY(Pow, pow)                         \
  FORMULA(TanhGrad, true, a * (1.0 - b * b))

#define ZORVA_OP_NAME(name, ...) name,
enum class MapOp : uint8_t { ZORVA_MAP_OPS(ZORVA_OP_NAME, ZORVA_OP_NAME, ZORVA_OP_NAME, ZORVA_OP_NAME) };
enum class PairOp : uint8_t { ZORVA_PAIR_OPS(ZORVA_OP_NAME, ZORVA_OP_NAME) };
#undef ZORVA_OP_NAME

// One step of a map: the operation and its scalar operands (p0, p1).
struct MapStep {
  MapOp op;
  double p0 = 0.0, p1 = 0.0;
};

double apply(const MapStep& s, double x) noexcept;
// out[i] = apply(s, in[i]); in and out may be the same array.
void apply_array(const MapStep& s, const double* in, double* out, size_t n) noexcept;
// out[i * out_stride] = apply(s, in[i * in_stride]) for i < n (strides in
// elements, either sign); out may be in with the same stride.
void apply_strided(const MapStep& s, const double* in, ptrdiff_t in_stride, double* out, ptrdiff_t out_stride,
                   size_t n) noexcept;

double apply_pair(PairOp op, double a, double b) noexcept;
// out[i] = apply_pair(op, a[i], b[i]); out may alias a or b.
void apply_pair_array(PairOp op, const double* a, const double* b, double* out, size_t n) noexcept;
// The strided form of apply_pair_array; out may be a or b with the same stride.
void apply_pair_strided(PairOp op, const double* a, ptrdiff_t a_stride, const double* b, ptrdiff_t b_stride,
                        double* out, ptrdiff_t out_stride, size_t n) noexcept;

// The cost class: true for operations of one or two IEEE operations per
// element (memory-bound), whose parts on the pool are longer.
bool cheap(const MapStep& s) noexcept;
bool cheap(PairOp op) noexcept;

}  // namespace zorva::vec
// clang-format on
