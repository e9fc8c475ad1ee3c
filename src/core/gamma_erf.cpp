#include "core/gamma_erf.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "core/boost_policy.hpp"

namespace zorva::mathfn {

namespace {
using Policy = BoostPolicy;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Γ far left of zero is evaluated in the wider type, whose range holds
// Γ(1 - x) there.
static_assert(LDBL_MAX_EXP >= 16384, "long double must have the x87 or quad exponent range");

// A pole of Γ: zero or a negative integer (-∞ is handled by each caller).
inline bool is_pole(double x) noexcept { return x <= 0.0 && x == std::floor(x); }

// Γ(x) for a non-integer x < -171, where Boost's double evaluation of the
// reflection π / (x sin(πx) Γ(-x)) overflows in Γ(-x) and returns +0 for a
// result that is really subnormal and signed. The wider type holds Γ(-x), so
// the one rounding to double is the last step. Below -190 even the largest
// |Γ(x)| (next to a pole) is under half the smallest subnormal.
double gamma_far_left(double x) noexcept {
  if (x < -190.0) {
    // Γ is negative on (-2k - 1, -2k) and positive on (-2k - 2, -2k - 1).
    const bool negative = std::fmod(std::floor(-x), 2.0) == 0.0;
    return negative ? -0.0 : 0.0;
  }
  return static_cast<double>(boost::math::tgamma(static_cast<long double>(x), Policy()));
}
}  // namespace

double gamma(double x) noexcept {
  if (std::isnan(x)) return x;
  if (x == 0.0) return std::copysign(kInf, x);
  // The ignored pole error would give NaN as well, but without a library call.
  if (std::isinf(x) ? x < 0.0 : is_pole(x)) return kNaN;
  const double g = boost::math::tgamma(x, Policy());
  // Boost gives exactly zero only where its reflection overflowed.
  if (g == 0.0) return gamma_far_left(x);
  return g;
}

double ln_gamma(double x) noexcept {
  if (std::isnan(x)) return x;
  if (std::isinf(x) || is_pole(x)) return kInf;
  return boost::math::lgamma(x, Policy());
}

double erf(double x) noexcept { return boost::math::erf(x, Policy()); }

double erf_value(double x) noexcept {
  if (std::isnan(x)) return x;
  if (std::isinf(x)) return x > 0.0 ? 1.0 : -1.0;
  if (x == 0.0) return 0.0;
  return boost::math::erf(x, Policy());
}

}  // namespace zorva::mathfn
