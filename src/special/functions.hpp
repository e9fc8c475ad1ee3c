// Special functions, from Boost.Math (kept behind this header so that only
// one translation unit includes it). None of them throws or sets errno:
// arguments outside a function's domain give NaN, poles and overflow give
// infinities, underflow gives zero.
#pragma once

namespace zorva::special {

// Γ(x). Γ(±0) = ±∞ (the limit from that side); Γ at the negative integers
// and at -∞ is NaN; overflow gives +∞.
double gamma(double x) noexcept;
// ln |Γ(x)|. +∞ at the poles (0 and the negative integers) and at ±∞.
double ln_gamma(double x) noexcept;
// erf(x) from the library, for any x.
double erf(double x) noexcept;
// The error function with its fixed special values: NaN for NaN, ±1 for ±∞,
// +0 for either zero (the library is asked only for finite, non-zero x).
double erf_value(double x) noexcept;

// The complementary error function and its inverse on [0, 2]
// (erfc_inv(0) = +∞, erfc_inv(2) = -∞, NaN outside).
double erfc(double x) noexcept;
double erfc_inv(double p) noexcept;

// ψ(x), the derivative of ln Γ.
double digamma(double x) noexcept;

// The regularised incomplete beta function I_x(a, b) and its complement
// 1 - I_x(a, b), each computed directly (no cancellation).
double ibeta(double a, double b, double x) noexcept;
double ibetac(double a, double b, double x) noexcept;
// The x with I_x(a, b) = p; `one_minus_x` receives 1 - x computed without
// cancellation (for x close to 1).
double ibeta_inv(double a, double b, double p, double* one_minus_x) noexcept;

// The regularised upper incomplete gamma function Q(a, x).
double gamma_q(double a, double x) noexcept;

// k! for k <= 170, correctly rounded (from the library's table).
double factorial(unsigned k) noexcept;

}  // namespace zorva::special
