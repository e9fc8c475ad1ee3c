// Dual numbers v + d*eps with eps^2 = 0: forward-mode differentiation. An
// expression evaluated at (x, 1) carries f(x) in the value and f'(x) in the
// derivative. Plain C++.
#pragma once
#include <string>

#include "core/error.hpp"

namespace zorva::calculus {

struct Dual {
  double val;
  double der;
};

inline Dual dual_add(Dual a, Dual b) noexcept { return {a.val + b.val, a.der + b.der}; }
inline Dual dual_sub(Dual a, Dual b) noexcept { return {a.val - b.val, a.der - b.der}; }
inline Dual dual_mul(Dual a, Dual b) noexcept { return {a.val * b.val, a.der * b.val + a.val * b.der}; }
// ZeroDivisionError "div by zero" when b's value is zero (either sign); a
// NaN divisor divides as f64 does.
Result<Dual> dual_div(Dual a, Dual b);
inline Dual dual_neg(Dual a) noexcept { return {-a.val, -a.der}; }
// a ** p for a constant p.
Dual dual_pow(Dual a, double p) noexcept;

Dual dual_sin(Dual a) noexcept;
Dual dual_cos(Dual a) noexcept;
Dual dual_exp(Dual a) noexcept;
Dual dual_log(Dual a) noexcept;
Dual dual_erf(Dual a) noexcept;
Dual dual_gamma(Dual a) noexcept;

// "Dual(val=24, der=11)"
std::string dual_repr(Dual a);

}  // namespace zorva::calculus
