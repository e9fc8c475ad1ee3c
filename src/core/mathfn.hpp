// The one maths library of every path. Functions that are not single IEEE
// operations come from SLEEF's deterministic 1-ulp variants, which give the
// same bits in their scalar and vector forms and on every machine; so
// Scalar.sin, Vector.sin on any storage and length, Array.sin, projected
// element functions and pipelines all agree bit for bit. Exactly rounded
// operations (sqrt, fmod, rounding) are the C++ ones.
//
// Rules every form keeps, whatever the CPU:
// - a NaN result from arguments that are not NaN is the default quiet NaN
//   (bits 0x7FF8000000000000); a NaN argument comes back unchanged (the first
//   NaN argument of a two-argument function);
// - the array forms accept out == in (and out == x or out == y);
// - exp, sinh and cosh are finite up to the largest argument whose result is
//   (exp to 709.782712893384, sinh and cosh to 710.4758600739439);
// - tan and log1p of a zero or a tiny argument give the argument itself, so
//   signed zeros keep their sign.
// The function lists and the per-target code built from them are laid out by hand.
// clang-format off
#pragma once
#include <cstddef>

namespace zorva::mathfn {

#define ZORVA_MATHFN_UNARY(X) \
  X(sin) X(cos) X(tan) X(asin) X(acos) X(atan) X(sinh) X(cosh) X(tanh) X(exp) X(exp2) X(expm1) X(log) \
  X(log2) X(log10) X(log1p) X(cbrt)
#define ZORVA_MATHFN_BINARY(X) X(pow) X(hypot) X(atan2)

#define ZORVA_DECLARE_UNARY(f)  \
  double f(double x) noexcept; \
  void f(const double* in, double* out, size_t n) noexcept;
#define ZORVA_DECLARE_BINARY(f)          \
  double f(double x, double y) noexcept; \
  void f(const double* x, const double* y, double* out, size_t n) noexcept;
ZORVA_MATHFN_UNARY(ZORVA_DECLARE_UNARY)
ZORVA_MATHFN_BINARY(ZORVA_DECLARE_BINARY)
#undef ZORVA_DECLARE_UNARY
#undef ZORVA_DECLARE_BINARY

// The instruction-set target the element loops of this process run on, as
// the dispatcher names it ("AVX3", "AVX2", "SSE4", ...).
const char* backend() noexcept;

// The scalar form's implementation: "purecfma" where the CPU has fused
// multiply-add, else "purec".
const char* scalar_backend() noexcept;

}  // namespace zorva::mathfn
// clang-format on
