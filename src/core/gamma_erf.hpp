// Γ, ln Γ and the error function: the element operations gamma, ln_gamma
// and erf of every path (numbers, vectors, arrays). They come from Boost.Math
// (kept inside gamma_erf.cpp) with our own handling where Boost falls short.
// None of them throws or sets errno: arguments outside a function's domain
// give NaN, poles and overflow give infinities, results below the normal
// range are kept as subnormals (with their sign) and underflow gives zero.
#pragma once

namespace zorva::mathfn {

// Γ(x). Γ(±0) = ±∞ (the limit from that side); Γ at the negative integers
// and at -∞ is NaN; overflow gives +∞. Far left of zero, where |Γ(x)| falls
// below the normal range, the result is the subnormal (or zero) of Γ(x)'s
// sign.
double gamma(double x) noexcept;
// ln |Γ(x)|. +∞ at the poles (0 and the negative integers) and at ±∞.
double ln_gamma(double x) noexcept;
// erf(x) from the library, for any x.
double erf(double x) noexcept;
// The error function with its fixed special values: NaN for NaN, ±1 for ±∞,
// +0 for either zero (the library is asked only for finite, non-zero x).
double erf_value(double x) noexcept;

}  // namespace zorva::mathfn
