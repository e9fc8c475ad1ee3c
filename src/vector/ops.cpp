// The element operations of ops.hpp's tables: the scalar form, and the
// loops, compiled once per instruction-set target (Highway re-includes this
// file for each) and chosen at run time. The formula of each row is expanded
// into the loop body, so the compiler vectorises it for the target; the
// maths-library rows use the library's array forms, which dispatch the same
// way.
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
inline double sigmoid_of(double x) noexcept {
  double e = mathfn::exp(-x);
  return 1.0 / (e + 1.0);
}
inline double lerp_of(double x, double t, double other) noexcept {
  double d = other - x;
  double m = t * d;
  return x + m;
}

}  // namespace zorva::vec::formulas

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

// The formula rows; the library rows never reach here.
void map_loop(const MapStep& s, const double* in, ptrdiff_t is, double* out, ptrdiff_t os, size_t n) {
  const double p0 = s.p0, p1 = s.p1;
  (void)p0;
  (void)p1;
  switch (s.op) {
#define ZORVA_FORMULA(name, cheap, expr)                                       \
  case MapOp::name:                                                          \
    each([=](double x) HWY_ATTR { return expr; }, in, is, out, os, n); \
    return;
#define ZORVA_SKIP(...)
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_SKIP, ZORVA_SKIP)
#undef ZORVA_FORMULA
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
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_LIBRARY, ZORVA_LIBRARY2)
#undef ZORVA_FORMULA
#undef ZORVA_LIBRARY
#undef ZORVA_LIBRARY2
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
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_LIBRARY, ZORVA_LIBRARY)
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
    ZORVA_MAP_OPS(ZORVA_FORMULA, ZORVA_LIBRARY, ZORVA_LIBRARY2)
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
