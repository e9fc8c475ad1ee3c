/*
 * Implements the dual-number rules that are not inline: each computes the value with the math
 * routine and scales the incoming derivative by that routine's derivative at the value (the chain
 * rule), so an expression evaluated at (x, 1) carries f'(x) beside f(x).
 */
#include "calculus/dual.hpp"

#include <cmath>

#include "core/gamma_erf.hpp"
#include "core/mathfn.hpp"
#include "core/text.hpp"
#include "special/functions.hpp"

namespace zorva::calculus {

namespace {
// The f64 nearest to 2 / sqrt(pi).
constexpr double kTwoOverSqrtPi = 1.1283791670955126;
}  // namespace

Result<Dual> dual_div(Dual a, Dual b) {
  if (b.val == 0.0) return err::ZeroDivisionError("div by zero");
  return Dual{a.val / b.val, (a.der * b.val - a.val * b.der) / (b.val * b.val)};
}

// The derivative is der * p * a^(p-1): for a = 2, p = 3, der = 1 this gives the value 8 and the
// derivative 3 * 4 = 12.
Dual dual_pow(Dual a, double p) noexcept {
  const double v = mathfn::pow(a.val, p);
  const double d = mathfn::pow(a.val, p - 1.0);
  return {v, a.der * (p * d)};
}

Dual dual_sin(Dual a) noexcept { return {mathfn::sin(a.val), mathfn::cos(a.val) * a.der}; }
Dual dual_cos(Dual a) noexcept { return {mathfn::cos(a.val), -(mathfn::sin(a.val) * a.der)}; }
Dual dual_exp(Dual a) noexcept {
  const double e = mathfn::exp(a.val);
  return {e, e * a.der};
}
Dual dual_log(Dual a) noexcept { return {mathfn::log(a.val), a.der / a.val}; }

Dual dual_erf(Dual a) noexcept {
  return {mathfn::erf_value(a.val), a.der * (mathfn::exp(-(a.val * a.val)) * kTwoOverSqrtPi)};
}

Dual dual_gamma(Dual a) noexcept {
  const double g = mathfn::gamma(a.val);
  return {g, a.der * (g * special::digamma(a.val))};
}

std::string dual_repr(Dual a) { return text::record("Dual", {{"val", a.val}, {"der", a.der}}); }

}  // namespace zorva::calculus
