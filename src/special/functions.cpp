#include "special/functions.hpp"

#include <cmath>
#include <limits>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/factorials.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace zorva::special {

namespace {
// Errors become IEEE values (NaN, infinities) instead of exceptions or errno.
using Policy =
    boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::pole_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::rounding_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::promote_double<false>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments outside the incomplete beta's domain: Boost's own checks refuse
// them, and a NaN would otherwise reach its series.
inline bool beta_outside(double a, double b, double x) noexcept {
  return !(a > 0.0) || !(b > 0.0) || !(x >= 0.0 && x <= 1.0) || std::isinf(a) || std::isinf(b);
}

// A pole of Γ: zero or a negative integer (-∞ is handled by each caller).
inline bool is_pole(double x) noexcept { return x <= 0.0 && x == std::floor(x); }
}  // namespace

double gamma(double x) noexcept {
  if (std::isnan(x)) return x;
  if (x == 0.0) return std::copysign(kInf, x);
  // The ignored pole error would give NaN as well, but without a library call.
  if (std::isinf(x) ? x < 0.0 : is_pole(x)) return kNaN;
  return boost::math::tgamma(x, Policy());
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

double erfc(double x) noexcept {
  if (std::isnan(x)) return x;
  return boost::math::erfc(x, Policy());
}

double erfc_inv(double p) noexcept {
  if (std::isnan(p) || p < 0.0 || p > 2.0) return kNaN;
  if (p == 0.0) return kInf;
  if (p == 2.0) return -kInf;
  return boost::math::erfc_inv(p, Policy());
}

double ibeta(double a, double b, double x) noexcept {
  if (beta_outside(a, b, x)) return kNaN;
  return boost::math::ibeta(a, b, x, Policy());
}

double ibetac(double a, double b, double x) noexcept {
  if (beta_outside(a, b, x)) return kNaN;
  return boost::math::ibetac(a, b, x, Policy());
}

double digamma(double x) noexcept {
  if (std::isnan(x)) return x;
  return boost::math::digamma(x, Policy());
}

double ibeta_inv(double a, double b, double p, double* one_minus_x) noexcept {
  if (std::isnan(a) || std::isnan(b) || std::isnan(p)) {
    *one_minus_x = kNaN;
    return kNaN;
  }
  return boost::math::ibeta_inv(a, b, p, one_minus_x, Policy());
}

double gamma_q(double a, double x) noexcept {
  if (std::isnan(a) || std::isnan(x)) return kNaN;
  return boost::math::gamma_q(a, x, Policy());
}

double factorial(unsigned k) noexcept { return boost::math::unchecked_factorial<double>(k); }

}  // namespace zorva::special
