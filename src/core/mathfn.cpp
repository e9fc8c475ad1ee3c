// The maths library: SLEEF's deterministic functions, their array forms
// compiled once per instruction-set target and chosen at run time by
// Highway's dispatcher. This file is compiled once per target (Highway's
// foreach_target re-includes it); the parts that must exist once are
// guarded.
// The function lists and the per-target code built from them are laid out by hand.
// clang-format off
#ifndef ZORVA_MATHFN_ONCE
#define ZORVA_MATHFN_ONCE

#include "core/mathfn.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "hwy/targets.h"

// SLEEF names: Sleef_finz_<f>d1_<u>purecfma, ...d4_<u>avx2, ...d8_<u>avx512f
// (fused multiply-add) and Sleef_cinz_<f>d1_<u>purec (without it). sleef.h
// declares each only when the translation unit itself is compiled for that
// instruction set; the targets here are chosen at run time, so the
// declarations are our own.
#define ZORVA_SLEEF_DECLARE_UNARY(f, u)                             \
  extern "C" double Sleef_finz_##f##d1_##u##purecfma(double);       \
  extern "C" double Sleef_cinz_##f##d1_##u##purec(double);          \
  extern "C" __m256d Sleef_finz_##f##d4_##u##avx2(__m256d);         \
  extern "C" __m512d Sleef_finz_##f##d8_##u##avx512f(__m512d);
#define ZORVA_SLEEF_DECLARE_BINARY(f, u)                                   \
  extern "C" double Sleef_finz_##f##d1_##u##purecfma(double, double);      \
  extern "C" double Sleef_cinz_##f##d1_##u##purec(double, double);         \
  extern "C" __m256d Sleef_finz_##f##d4_##u##avx2(__m256d, __m256d);       \
  extern "C" __m512d Sleef_finz_##f##d8_##u##avx512f(__m512d, __m512d);

// Every function: its name, SLEEF's accuracy variant and the arguments that
// take the exact slow path (see `Edge`).
#define ZORVA_MATHFN_UNARY_TABLE(X)                                                                      \
  X(sin, u10, None) X(cos, u10, None) X(tan, u10, Tiny) X(asin, u10, None) X(acos, u10, None)           \
  X(atan, u10, None) X(sinh, u10, Huge) X(cosh, u10, Huge) X(tanh, u10, None) X(exp, u10, Over)         \
  X(exp2, u10, None) X(expm1, u10, None) X(log, u10, None) X(log2, u10, None) X(log10, u10, None)       \
  X(log1p, u10, TinyOrLarge) X(cbrt, u10, None)
// The flag marks pow, whose square (y == 2) is x * x.
#define ZORVA_MATHFN_BINARY_TABLE(X) X(pow, u10, true) X(hypot, u05, false) X(atan2, u10, false)

#define ZORVA_DECLARE_U(f, u, e) ZORVA_SLEEF_DECLARE_UNARY(f, u)
#define ZORVA_DECLARE_B(f, u, sq) ZORVA_SLEEF_DECLARE_BINARY(f, u)
ZORVA_MATHFN_UNARY_TABLE(ZORVA_DECLARE_U)
ZORVA_MATHFN_BINARY_TABLE(ZORVA_DECLARE_B)
#undef ZORVA_DECLARE_U
#undef ZORVA_DECLARE_B

namespace zorva::mathfn::detail {

// The fused multiply-add forms where the CPU has them (every CPU with AVX2);
// both families are deterministic, so every path of one process agrees. Read
// once, while the library loads, before anything can restrict the targets: a
// plain flag, so that the scalar forms make no call before SLEEF's (a call
// there would move the argument out of its register and back, on the
// latency path of every Scalar method). No static initialiser elsewhere
// calls the maths library; one that did would see the flag still false.
inline const bool have_fma = (hwy::SupportedTargets() & (HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL)) != 0;

constexpr uint64_t kQuietNaN = 0x7FF8000000000000;
inline double quiet_nan() noexcept { return std::bit_cast<double>(kQuietNaN); }

// A NaN result keeps a NaN argument as it came; from other arguments it is
// the default quiet NaN, whichever sign the hardware or the library gave it.
inline double fix_nan(double x, double r) noexcept {
  if (r == r) [[likely]]
    return r;
  return x != x ? x : quiet_nan();
}
inline double fix_nan(double x, double y, double r) noexcept {
  if (r == r) [[likely]]
    return r;
  if (x != x) return x;
  return y != y ? y : quiet_nan();
}

// Arguments whose results SLEEF gets wrong, and which take an exact slow path:
// Over: exp above 709.78 (SLEEF overflows early, from just below the largest
//       argument with a finite result);
// Huge: sinh and cosh beyond ±709.78 (likewise, up to ±710.4758600739439);
// Tiny: a zero or an argument below 2^-60, where f(x) rounds to x (SLEEF
//       loses the sign of a zero result);
// TinyOrLarge: log1p's tiny arguments, and those above 1e300, where 1 + x
//       rounds to x so log(x) is the value (SLEEF overflows above ~1e307).
enum class Edge { None, Over, Huge, Tiny, TinyOrLarge };
constexpr double kOver = 709.78;
constexpr double kTiny = 0x1p-60;
constexpr double kLarge = 1e300;

template <Edge E>
inline bool on_edge(double x) noexcept {
  if constexpr (E == Edge::Over) return x > kOver;
  if constexpr (E == Edge::Huge) return std::fabs(x) > kOver;
  if constexpr (E == Edge::Tiny) return std::fabs(x) < kTiny;
  if constexpr (E == Edge::TinyOrLarge) return std::fabs(x) < kTiny || x > kLarge;
  return false;
}

#define ZORVA_CORE1(f, u, ...) \
  (::zorva::mathfn::detail::have_fma ? Sleef_finz_##f##d1_##u##purecfma(__VA_ARGS__) : Sleef_cinz_##f##d1_##u##purec(__VA_ARGS__))

// exp(a) / 4 for a above 709.78, without the early overflow: a - C is exact
// (C is 2 ln 2 rounded to a multiple of 2^-41, and a and a - C both lie in
// [512, 1024), where doubles are multiples of 2^-43), and the rest of 2 ln 2,
// C_lo, scales the result by exp(-C_lo) = 1 - C_lo to far below an ulp.
inline double exp_quarter(double a) noexcept {
  constexpr double kC = 0x1.62e42fefa3800p+0;
  constexpr double kCLo = 1.0995846037416742e-13;
  const double r = ZORVA_CORE1(exp, u10, a - kC);
  if (std::isinf(r)) return r;  // a = inf, or far beyond the edge
  return r - r * kCLo;
}

}  // namespace zorva::mathfn::detail

namespace zorva::mathfn {

// The scalar forms: SLEEF's one-lane function with the edges and NaN rule.
#define ZORVA_SCALAR_UNARY(f, u, e)                                       \
  double f(double x) noexcept {                                           \
    if (detail::on_edge<detail::Edge::e>(x)) [[unlikely]]                 \
      return f##_edge(x);                                                 \
    return detail::fix_nan(x, ZORVA_CORE1(f, u, x));                      \
  }

// The slow paths of the edges, by function.
static double exp_edge(double x) noexcept { return detail::exp_quarter(x) * 4.0; }
static double sinh_edge(double x) noexcept { return std::copysign(detail::exp_quarter(std::fabs(x)) * 2.0, x); }
static double cosh_edge(double x) noexcept { return detail::exp_quarter(std::fabs(x)) * 2.0; }
static double tan_edge(double x) noexcept { return x; }
static double log1p_edge(double x) noexcept { return x > detail::kLarge ? log(x) : x; }
#define ZORVA_NO_EDGE(f) \
  [[gnu::unused]] static double f##_edge(double x) noexcept { return x; }
ZORVA_NO_EDGE(sin) ZORVA_NO_EDGE(cos) ZORVA_NO_EDGE(asin) ZORVA_NO_EDGE(acos) ZORVA_NO_EDGE(atan)
ZORVA_NO_EDGE(tanh) ZORVA_NO_EDGE(exp2) ZORVA_NO_EDGE(expm1) ZORVA_NO_EDGE(log) ZORVA_NO_EDGE(log2)
ZORVA_NO_EDGE(log10) ZORVA_NO_EDGE(cbrt)
#undef ZORVA_NO_EDGE

ZORVA_MATHFN_UNARY_TABLE(ZORVA_SCALAR_UNARY)
#undef ZORVA_SCALAR_UNARY

// pow(x, 2) is x * x: the correctly rounded square, which a 1-ulp pow need
// not give, and far cheaper. Every form takes the same branch.
double pow(double x, double y) noexcept {
  if (y == 2.0) return x * x;
  return detail::fix_nan(x, y, ZORVA_CORE1(pow, u10, x, y));
}
double hypot(double x, double y) noexcept { return detail::fix_nan(x, y, ZORVA_CORE1(hypot, u05, x, y)); }
double atan2(double x, double y) noexcept { return detail::fix_nan(x, y, ZORVA_CORE1(atan2, u10, x, y)); }

const char* scalar_backend() noexcept { return detail::have_fma ? "purecfma" : "purec"; }

}  // namespace zorva::mathfn

#endif  // ZORVA_MATHFN_ONCE

// ---- the array forms, once per target ------------------------------------------------

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/mathfn.cpp"
#include "core/per_target.hpp"

ZORVA_PER_TARGET_BEGIN(zorva::mathfn)
using detail::Edge;

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
#define ZORVA_SLEEF_VEC(f, u) Sleef_finz_##f##d8_##u##avx512f
#define ZORVA_HAVE_SLEEF_VEC 1
#elif HWY_TARGET == HWY_AVX2
#define ZORVA_SLEEF_VEC(f, u) Sleef_finz_##f##d4_##u##avx2
#define ZORVA_HAVE_SLEEF_VEC 1
#else
#define ZORVA_HAVE_SLEEF_VEC 0
#endif

#if ZORVA_HAVE_SLEEF_VEC
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
constexpr size_t kMaxLanes = 8;

// The lanes whose argument is on one of the function's edges.
template <Edge E>
HWY_INLINE hn::Mask<D> edge_lanes(V x) {
  const D d;
  if constexpr (E == Edge::Over) {
    return x > hn::Set(d, detail::kOver);
  } else if constexpr (E == Edge::Huge) {
    return hn::Abs(x) > hn::Set(d, detail::kOver);
  } else if constexpr (E == Edge::Tiny) {
    return hn::Abs(x) < hn::Set(d, detail::kTiny);
  } else {
    return hn::Or(hn::Abs(x) < hn::Set(d, detail::kTiny), x > hn::Set(d, detail::kLarge));
  }
}

HWY_INLINE V quiet_nans() {
  const D d;
  const hn::RebindToUnsigned<D> du;
  return hn::BitCast(d, hn::Set(du, detail::kQuietNaN));
}

// One vector of results with the NaN rule and the edges applied: NaN lanes
// take the argument if it is a NaN, else the default quiet NaN; lanes whose
// argument is on an edge are redone by the scalar form.
template <Edge E>
HWY_INLINE V finish(V x, V r, double (*scalar)(double) noexcept) {
  const D d;
  const auto nan = hn::IsNaN(r);
  if (!hn::AllFalse(d, nan)) r = hn::IfThenElse(nan, hn::IfThenElse(hn::IsNaN(x), x, quiet_nans()), r);
  if constexpr (E != Edge::None) {
    if (!hn::AllFalse(d, edge_lanes<E>(x))) {
      alignas(64) double xs[kMaxLanes], rs[kMaxLanes];
      hn::Store(x, d, xs);
      hn::Store(r, d, rs);
      for (size_t j = 0; j < hn::Lanes(d); ++j)
        if (detail::on_edge<E>(xs[j])) rs[j] = scalar(xs[j]);
      r = hn::Load(d, rs);
    }
  }
  return r;
}

// Whether any lane has a NaN result or an argument on an edge. exp, sinh and
// cosh give NaN only for a NaN argument, so one ordered comparison of the
// argument covers both.
template <Edge E>
HWY_INLINE bool rare_lanes(V x, V r) {
  const D d;
  if constexpr (E == Edge::None) {
    return !hn::AllFalse(d, hn::IsNaN(r));
  } else if constexpr (E == Edge::Over) {
    return !hn::AllTrue(d, x <= hn::Set(d, detail::kOver));
  } else if constexpr (E == Edge::Huge) {
    return !hn::AllTrue(d, hn::Abs(x) <= hn::Set(d, detail::kOver));
  } else {
    return !hn::AllFalse(d, hn::Or(hn::IsNaN(r), edge_lanes<E>(x)));
  }
}

// One test per vector for the rare lanes (NaN results, arguments on an
// edge). The argument is loaded again after the call rather than kept: every
// vector register is the callee's to clobber, so keeping it would cost a
// spill; and the result is stored only after, so out may be in.
template <Edge E, class Vf>
HWY_INLINE void unary_loop(Vf vf, double (*scalar)(double) noexcept, const double* in, double* out, size_t n) {
  const D d;
  const size_t lanes = hn::Lanes(d);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    V r{vf(hn::LoadU(d, in + i).raw)};
    const V x = hn::LoadU(d, in + i);
    if (rare_lanes<E>(x, r)) [[unlikely]]
      r = finish<E>(x, r, scalar);
    hn::StoreU(r, d, out + i);
  }
  for (; i < n; ++i) out[i] = scalar(in[i]);
}

template <class Vf>
HWY_INLINE void binary_loop(Vf vf, double (*scalar)(double, double) noexcept, bool square_at_two, const double* x,
                            const double* y, double* out, size_t n) {
  const D d;
  const size_t lanes = hn::Lanes(d);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    V r{vf(hn::LoadU(d, x + i).raw, hn::LoadU(d, y + i).raw)};
    const V a = hn::LoadU(d, x + i);  // loaded again, as in unary_loop
    const V b = hn::LoadU(d, y + i);
    if (square_at_two) r = hn::IfThenElse(b == hn::Set(d, 2.0), a * a, r);
    const auto nan = hn::IsNaN(r);
    if (!hn::AllFalse(d, nan)) [[unlikely]] {
      const V arg = hn::IfThenElse(hn::IsNaN(a), a, hn::IfThenElse(hn::IsNaN(b), b, quiet_nans()));
      r = hn::IfThenElse(nan, arg, r);
    }
    hn::StoreU(r, d, out + i);
  }
  for (; i < n; ++i) out[i] = scalar(x[i], y[i]);
}

#define ZORVA_TARGET_UNARY(f, u, e)                                                                      \
  void f##_loop(const double* in, double* out, size_t n) {                                              \
    unary_loop<Edge::e>([](auto v) HWY_ATTR { return ZORVA_SLEEF_VEC(f, u)(v); },                        \
                        static_cast<double (*)(double) noexcept>(&zorva::mathfn::f), in, out, n);       \
  }
#define ZORVA_TARGET_BINARY(f, u, sq)                                                                    \
  void f##_loop(const double* x, const double* y, double* out, size_t n) {                              \
    binary_loop([](auto a, auto b) HWY_ATTR { return ZORVA_SLEEF_VEC(f, u)(a, b); },                     \
                static_cast<double (*)(double, double) noexcept>(&zorva::mathfn::f), sq, x, y, out, n);  \
  }
#else
// No SLEEF vector form for this target: the scalar form, element by element.
#define ZORVA_TARGET_UNARY(f, u, e)                                   \
  void f##_loop(const double* in, double* out, size_t n) {           \
    for (size_t i = 0; i < n; ++i) out[i] = zorva::mathfn::f(in[i]); \
  }
#define ZORVA_TARGET_BINARY(f, u, sq)                                             \
  void f##_loop(const double* x, const double* y, double* out, size_t n) {       \
    for (size_t i = 0; i < n; ++i) out[i] = zorva::mathfn::f(x[i], y[i]);        \
  }
#endif

ZORVA_MATHFN_UNARY_TABLE(ZORVA_TARGET_UNARY)
ZORVA_MATHFN_BINARY_TABLE(ZORVA_TARGET_BINARY)

const char* target_name() { return hwy::TargetName(HWY_TARGET); }
#undef ZORVA_TARGET_UNARY
#undef ZORVA_TARGET_BINARY
#undef ZORVA_SLEEF_VEC
#undef ZORVA_HAVE_SLEEF_VEC

ZORVA_PER_TARGET_END  // zorva::mathfn::HWY_NAMESPACE

#if HWY_ONCE
namespace zorva::mathfn {

#define ZORVA_EXPORT_UNARY(f, u, e)                                  \
  HWY_EXPORT(f##_loop);                                              \
  void f(const double* in, double* out, size_t n) noexcept {         \
    HWY_DYNAMIC_DISPATCH(f##_loop)(in, out, n);                      \
  }
#define ZORVA_EXPORT_BINARY(f, u, sq)                                             \
  HWY_EXPORT(f##_loop);                                                           \
  void f(const double* x, const double* y, double* out, size_t n) noexcept {      \
    HWY_DYNAMIC_DISPATCH(f##_loop)(x, y, out, n);                                 \
  }
ZORVA_MATHFN_UNARY_TABLE(ZORVA_EXPORT_UNARY)
ZORVA_MATHFN_BINARY_TABLE(ZORVA_EXPORT_BINARY)
#undef ZORVA_EXPORT_UNARY
#undef ZORVA_EXPORT_BINARY

HWY_EXPORT(target_name);
const char* backend() noexcept { return HWY_DYNAMIC_DISPATCH(target_name)(); }

}  // namespace zorva::mathfn
#endif
// clang-format on
