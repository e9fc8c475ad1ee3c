// Special functions, from Boost.Math (kept behind this header so that only
// one translation unit includes it) and our own where Boost falls short.
// None of them throws or sets errno: arguments outside a function's domain
// give NaN, poles and overflow give infinities, results below the normal
// range are kept as subnormals (with their sign) and underflow gives zero.
#pragma once
#include "core/gamma_erf.hpp"

namespace zorva::special {

// Γ, ln Γ and erf are element operations of every path, so they live with
// the maths library; the special functions offer them under their own names.
using mathfn::erf;
using mathfn::erf_value;
using mathfn::gamma;
using mathfn::ln_gamma;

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

// The regularised upper incomplete gamma function Q(a, x). From a = 5000 on
// it is Temme's uniform asymptotic expansion, accurate to a few ulps where Q
// is not tiny and in the far tails to the rounding of the exponent of its
// e^-(a ln(a/x) + x - a) (Boost's series lose digits there and give wrong
// values when a and x are both large and close).
double gamma_q(double a, double x) noexcept;
// The same with a - x supplied by the caller, for an a that does not fit a
// double exactly (n + 1 past 2^53): the expansion needs the difference, not
// the rounded a.
double gamma_q(double a, double x, double a_minus_x) noexcept;

// Stirling's error ln(n!) - ((n + 1/2) ln n - n + ln sqrt(2 pi)) for real
// n > 0 (exact to rounding at the integers up to 15, its series above 15).
double stirling_error(double n) noexcept;
// x ln(x / m) + m - x for x >= 0, m > 0, without cancellation when x is close
// to m; the second form takes x - m from the caller.
double deviance(double x, double m) noexcept;
double deviance(double x, double m, double x_minus_m) noexcept;

// k! for k <= 170, correctly rounded (from the library's table).
double factorial(unsigned k) noexcept;

}  // namespace zorva::special
