// The element operations of ops.hpp's tables: the scalar form, and the
// loops, compiled once per instruction-set target (Highway re-includes this
// file for each) and chosen at run time. The formula of each row is expanded
// into the loop body, so the compiler vectorises it for the target; the
// maths-library rows use the library's array forms, which dispatch the same
// way, and a staged row runs its pre- and post-steps in the target's loop
// around the library's array forms.
// The operation table and the code expanded from it are laid out by hand.
// clang-format off
#ifndef ZORVA_OPS_ONCE
#define ZORVA_OPS_ONCE

#include "vector/ops.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/gamma_erf.hpp"
#include "core/mathfn.hpp"

namespace zorva::vec::formulas {

// A rounding of x that gives a NaN argument back quieted, as the vector
// rounding instructions do, whichever form (a library call or an
// instruction) the scalar path compiles to.
// Both values are formed before the choice, which the compiler can then
// make with a blend and vectorise.
inline double quieted(double x, double rounded) noexcept {
  const double quiet = x + x;
  return x != x ? quiet : rounded;
}

// The sign of a NaN is the default quiet NaN, whatever the sign and payload
// of the input, so the result does not depend on how a NaN was produced.
inline double signum_of(double x) noexcept {
  if (x != x) return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  if (x == 0.0) return 0.0;
  return std::copysign(1.0, x);
}
// 1.0 carrying the sign bit of x (so -0.0 gives -1.0), the default quiet NaN
// for a NaN: both formed before the choice, which vectorises as a blend.
inline double sign_one_of(double x) noexcept {
  const double one = std::copysign(1.0, x);
  return x != x ? std::bit_cast<double>(uint64_t{0x7FF8000000000000}) : one;
}
// x to the integer power n (|n| small) by repeated squaring: x^4 is
// (x*x)*(x*x) and a negative power the reciprocal of the positive one.
inline double powi_of(double x, double exponent) noexcept {
  const int n = static_cast<int>(exponent);
  unsigned m = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  double r = (m & 1u) ? x : 1.0;
  while (m >> 1) {
    m >>= 1;
    x = x * x;
    if (m & 1u) r = r * x;
  }
  return n < 0 ? 1.0 / r : r;
}
inline double clamp_of(double x, double lo, double hi) noexcept {
  double y = x < lo ? lo : x;
  return y > hi ? hi : y;
}
inline double lerp_of(double x, double t, double other) noexcept {
  double d = other - x;
  double m = t * d;
  return x + m;
}

// The activations' constants and the parts of their formulas too long for
// a row. Every product and sum is rounded as written (no contraction), in
// the order written here.
inline constexpr double kSqrt2OverPi = 0.7978845608028654;
inline constexpr double kGeluCubic = 0.044715;
inline constexpr double kSeluAlpha = 1.6732632423543772;
inline constexpr double kSeluScale = 1.0507009873554805;

// A NaN x gives x back quieted (x + x) in the rules below that multiply it
// by another value that may be a NaN too (alpha, or a NaN of the other
// sign): which of two NaN operands a product returns follows the operand
// order the compiler picks, which differs between the scalar form and a
// vector loop. Each choice is formed before it is made, so the loops blend.
inline double leaky_relu_of(double x, double alpha) noexcept {
  const double quiet = x + x;
  const double scaled = alpha * x;
  return x >= 0.0 ? x : (x != x ? quiet : scaled);
}
// e is exp(x).
inline double elu_of(double x, double e, double alpha) noexcept {
  const double quiet = x + x;
  const double scaled = alpha * (e - 1.0);
  return x >= 0.0 ? x : (x != x ? quiet : scaled);
}
// t is tanh(softplus(x)), a NaN of the other sign for a NaN x.
inline double mish_of(double x, double t) noexcept {
  const double quiet = x + x;
  const double product = x * t;
  return x != x ? quiet : product;
}
inline double hardswish_of(double x) noexcept {
  double m = x + 3.0;
  if (m < 0.0) m = 0.0;
  if (m > 6.0) m = 6.0;
  return x * (m / 6.0);
}
// e is exp(x).
inline double selu_of(double x, double e) noexcept {
  const double inner = x >= 0.0 ? x : (e - 1.0) * kSeluAlpha;
  return inner * kSeluScale;
}
// The argument of gelu's tanh.
inline double gelu_inner_of(double x) noexcept {
  const double cubic = (x * (x * x)) * kGeluCubic;
  return (x + cubic) * kSqrt2OverPi;
}
// e is exp(-x): s(1 - s) for the sigmoid s.
inline double sigmoid_deriv_of(double e) noexcept {
  const double s = 1.0 / (e + 1.0);
  return s * (1.0 - s);
}

// A staged row's pre-step, stage and post-step run over blocks of this many
// elements, held on the stack.
inline constexpr size_t kStageBlock = 256;

}  // namespace zorva::vec::formulas

// The stages of the STAGED rows, each in a scalar form f(t) and an array
// form f(t, m) that replaces a block of m values in place. Both forms are
// made of the maths library's functions, whose scalar and array forms give
// the same bits, so a row's scalar form and its loops agree.
namespace zorva::vec::stages {

inline double exp(double t) noexcept { return mathfn::exp(t); }
inline void exp(double* t, size_t m) noexcept { mathfn::exp(t, t, m); }
inline double tanh(double t) noexcept { return mathfn::tanh(t); }
inline void tanh(double* t, size_t m) noexcept { mathfn::tanh(t, t, m); }

// ln(1 + e^t) as max(t, 0) + ln(1 + e^-|t|), so the exponential never
// overflows.
inline double softplus(double t) noexcept {
  const double pos = t > 0.0 ? t : 0.0;
  return pos + mathfn::log1p(mathfn::exp(-std::fabs(t)));
}
inline void softplus(double* t, size_t m) noexcept {
  double u[formulas::kStageBlock];
  for (size_t b = 0; b < m; b += formulas::kStageBlock) {
    const size_t k = std::min(formulas::kStageBlock, m - b);
    double* v = t + b;
    for (size_t i = 0; i < k; ++i) u[i] = -std::fabs(v[i]);
    mathfn::exp(u, u, k);
    mathfn::log1p(u, u, k);
    for (size_t i = 0; i < k; ++i) v[i] = (v[i] > 0.0 ? v[i] : 0.0) + u[i];
  }
}
inline double tanh_softplus(double t) noexcept { return mathfn::tanh(softplus(t)); }
inline void tanh_softplus(double* t, size_t m) noexcept {
  softplus(t, m);
  mathfn::tanh(t, t, m);
}

}  // namespace zorva::vec::stages

#endif  // ZORVA_OPS_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "vector/ops.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace zorva::vec::HWY_NAMESPACE {
using namespace zorva::vec::formulas;

// The loop around one element function: unit strides get the plain loop the
// compiler vectorises; in == out is safe, each element being read before
// its own slot is written.
template <class F>
HWY_INLINE void each(F f, const double* in, ptrdiff_t is, double* out, ptrdiff_t os, size_t n) {
  if (is == 1 && os == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[static_cast<ptrdiff_t>(i) * os] = f(in[static_cast<ptrdiff_t>(i) * is]);
}

// The loop of a staged row: a block at a time, t = pre(x) over the block,
// the stage's array form over t, then out = post(x, t). A strided input is
// gathered first, so post reads x from the block even when out is in.
template <class Pre, class Stage, class Post>
HWY_INLINE void staged(Pre pre, Stage stage, Post post, const double* in, ptrdiff_t is, double* out, ptrdiff_t os,
                       size_t n) {
  double t[kStageBlock], held[kStageBlock];
  for (size_t b = 0; b < n; b += kStageBlock) {
    const size_t m = std::min(kStageBlock, n - b);
    const double* x = in + static_cast<ptrdiff_t>(b) * is;
    if (is != 1) {
      for (size_t i = 0; i < m; ++i) held[i] = x[static_cast<ptrdiff_t>(i) * is];
      x = held;
    }
    for (size_t i = 0; i < m; ++i) t[i] = pre(x[i]);
    stage(t, m);
    double* y = out + static_cast<ptrdiff_t>(b) * os;
    if (os == 1) {
      for (size_t i = 0; i < m; ++i) y[i] = post(x[i], t[i]);
    } else {
      for (size_t i = 0; i < m; ++i) y[static_cast<ptrdiff_t>(i) * os] = post(x[i], t[i]);
    }
  }
}

template <class F>
HWY_INLINE void each2(F f, const double* a, ptrdiff_t as, const double* b, ptrdiff_t bs, double* out,
                      ptrdiff_t os, size_t n) {
  if (as == 1 && bs == 1 && os == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const ptrdiff_t k = static_cast<ptrdiff_t>(i);
    out[k * os] = f(a[k * as], b[k * bs]);
  }
}

// The formula and staged rows; the library rows never reach here.
void map_loop(const MapStep& s, const double* in, ptrdiff_t is, double* out, ptrdiff_t os, size_t n) {
  const double p0 = s.p0, p1 = s.p1;
  (void)p0;
  (void)p1;
  switch (s.op) {
#define ZORVA_FORMULA(name, cheap, expr)                                       \
  case MapOp::name:                                                          \
    each([=](double x) HWY_ATTR { return expr; }, in, is, out, os, n); \
    return;
#define ZORVA_STAGED(name, pre, stage, post)                                   \
  case MapOp::name:                                                          \
    staged([=](double x) HWY_ATTR { return pre; },                           \
           [](double* t, size_t m) HWY_ATTR { stages::stage(t, m); },        \
           [=](double x, double t) HWY_ATTR { (void)x; return post; },       \
           in, is, out, os, n);                                              \
    return;
#define ZORVA_SKIP(...)
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_SKIP, ZORVA_SKIP, ZORVA_STAGED)
#undef ZORVA_FORMULA
#undef ZORVA_STAGED
    default: return;
  }
}

void pair_loop(PairOp op, const double* a, ptrdiff_t as, const double* b, ptrdiff_t bs, double* out, ptrdiff_t os,
               size_t n) {
  switch (op) {
#define ZORVA_FORMULA(name, cheap, expr)                                                   \
  case PairOp::name:                                                                     \
    each2([](double a, double b) HWY_ATTR { return expr; }, a, as, b, bs, out, os, n); \
    return;
    ZORVA_PAIR_OPS(ZORVA_FORMULA, ZORVA_SKIP)
#undef ZORVA_FORMULA
#undef ZORVA_SKIP
    default: return;
  }
}

}  // namespace zorva::vec::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zorva::vec {

HWY_EXPORT(map_loop);
HWY_EXPORT(pair_loop);

using namespace formulas;

double apply(const MapStep& s, double x) noexcept {
  const double p0 = s.p0, p1 = s.p1;
  (void)p1;
  switch (s.op) {
#define ZORVA_FORMULA(name, cheap, expr) \
  case MapOp::name: return expr;
#define ZORVA_LIBRARY(name, f) \
  case MapOp::name: return mathfn::f(x);
#define ZORVA_LIBRARY2(name, f) \
  case MapOp::name: return mathfn::f(x, p0);
#define ZORVA_STAGED(name, pre, stage, post) \
  case MapOp::name: {                        \
    const double t = stages::stage(pre);     \
    return post;                             \
  }
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_LIBRARY, ZORVA_LIBRARY2, ZORVA_STAGED)
#undef ZORVA_FORMULA
#undef ZORVA_LIBRARY
#undef ZORVA_LIBRARY2
#undef ZORVA_STAGED
  }
  return x;
}

double apply_pair(PairOp op, double a, double b) noexcept {
  switch (op) {
#define ZORVA_FORMULA(name, cheap, expr) \
  case PairOp::name: return expr;
#define ZORVA_LIBRARY(name, f) \
  case PairOp::name: return mathfn::f(a, b);
    ZORVA_PAIR_OPS(ZORVA_FORMULA, ZORVA_LIBRARY)
#undef ZORVA_FORMULA
#undef ZORVA_LIBRARY
  }
  return a;
}

bool cheap(const MapStep& s) noexcept {
  if (s.op == MapOp::PowScalar) return s.p0 == 2.0;  // the square
  switch (s.op) {
#define ZORVA_FORMULA(name, cheap, expr) \
  case MapOp::name: return cheap;
#define ZORVA_LIBRARY(name, ...) \
  case MapOp::name: return false;
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_LIBRARY, ZORVA_LIBRARY, ZORVA_LIBRARY)
#undef ZORVA_FORMULA
#undef ZORVA_LIBRARY
  }
  return false;
}

bool cheap(PairOp op) noexcept {
  switch (op) {
#define ZORVA_FORMULA(name, cheap, expr) \
  case PairOp::name: return cheap;
#define ZORVA_LIBRARY(name, ...) \
  case PairOp::name: return false;
    ZORVA_PAIR_OPS(ZORVA_FORMULA, ZORVA_LIBRARY)
#undef ZORVA_FORMULA
#undef ZORVA_LIBRARY
  }
  return false;
}

namespace {

// Strided runs of the library rows go through a buffer on the stack, in
// blocks, to the contiguous array forms.
constexpr size_t kBlock = 256;

inline bool unit(ptrdiff_t s) noexcept { return s == 1; }

template <class F>
void library_run(F f, const double* in, ptrdiff_t is, double* out, ptrdiff_t os, size_t n) {
  if (unit(is) && unit(os)) {
    f(in, out, n);
    return;
  }
  double buf[kBlock];
  for (size_t i = 0; i < n; i += kBlock) {
    const size_t k = std::min(kBlock, n - i);
    for (size_t j = 0; j < k; ++j) buf[j] = in[static_cast<ptrdiff_t>(i + j) * is];
    f(buf, buf, k);
    for (size_t j = 0; j < k; ++j) out[static_cast<ptrdiff_t>(i + j) * os] = buf[j];
  }
}

// A two-argument library function with a constant second argument.
template <class F>
void with_constant(F f, double c, const double* in, ptrdiff_t is, double* out, ptrdiff_t os, size_t n) {
  double cs[kBlock];
  std::fill(cs, cs + kBlock, c);
  library_run(
      [&](const double* x, double* o, size_t m) {
        for (size_t i = 0; i < m; i += kBlock) f(x + i, cs, o + i, std::min(kBlock, m - i));
      },
      in, is, out, os, n);
}

}  // namespace

void apply_strided(const MapStep& s, const double* in, ptrdiff_t is, double* out, ptrdiff_t os, size_t n) noexcept {
  if (n == 0) return;
  // The square is x * x in every form of pow: the pair loop of a product.
  if (s.op == MapOp::PowScalar && s.p0 == 2.0) {
    HWY_DYNAMIC_DISPATCH(pair_loop)(PairOp::Mul, in, is, in, is, out, os, n);
    return;
  }
  switch (s.op) {
#define ZORVA_FORMULA(name, ...) \
  case MapOp::name: break;
#define ZORVA_LIBRARY(name, f)                                                                        \
  case MapOp::name:                                                                                 \
    library_run([](const double* x, double* o, size_t m) { mathfn::f(x, o, m); }, in, is, out, os, n); \
    return;
#define ZORVA_LIBRARY2(name, f)                                                                           \
  case MapOp::name:                                                                                     \
    with_constant([](const double* x, const double* y, double* o, size_t m) { mathfn::f(x, y, o, m); }, \
                  s.p0, in, is, out, os, n);                                                            \
    return;
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_LIBRARY, ZORVA_LIBRARY2, ZORVA_FORMULA)
#undef ZORVA_FORMULA
#undef ZORVA_LIBRARY
#undef ZORVA_LIBRARY2
  }
  HWY_DYNAMIC_DISPATCH(map_loop)(s, in, is, out, os, n);
}

void apply_array(const MapStep& s, const double* in, double* out, size_t n) noexcept {
  apply_strided(s, in, 1, out, 1, n);
}

void apply_pair_strided(PairOp op, const double* a, ptrdiff_t as, const double* b, ptrdiff_t bs, double* out,
                        ptrdiff_t os, size_t n) noexcept {
  if (n == 0) return;
  switch (op) {
#define ZORVA_FORMULA(name, ...) \
  case PairOp::name: break;
#define ZORVA_LIBRARY(name, f)                                                          \
  case PairOp::name:                                                                  \
    if (unit(as) && unit(bs) && unit(os)) {                                           \
      mathfn::f(a, b, out, n);                                                        \
    } else {                                                                          \
      double xa[kBlock], xb[kBlock];                                                  \
      for (size_t i = 0; i < n; i += kBlock) {                                        \
        const size_t k = std::min(kBlock, n - i);                                     \
        for (size_t j = 0; j < k; ++j) {                                              \
          xa[j] = a[static_cast<ptrdiff_t>(i + j) * as];                              \
          xb[j] = b[static_cast<ptrdiff_t>(i + j) * bs];                              \
        }                                                                             \
        mathfn::f(xa, xb, xa, k);                                                     \
        for (size_t j = 0; j < k; ++j) out[static_cast<ptrdiff_t>(i + j) * os] = xa[j]; \
      }                                                                               \
    }                                                                                 \
    return;
    ZORVA_PAIR_OPS(ZORVA_FORMULA, ZORVA_LIBRARY)
#undef ZORVA_FORMULA
#undef ZORVA_LIBRARY
  }
  HWY_DYNAMIC_DISPATCH(pair_loop)(op, a, as, b, bs, out, os, n);
}

void apply_pair_array(PairOp op, const double* a, const double* b, double* out, size_t n) noexcept {
  apply_pair_strided(op, a, 1, b, 1, out, 1, n);
}

}  // namespace zorva::vec
#endif
// clang-format on
