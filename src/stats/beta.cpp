#include "stats/beta.hpp"

#include <cmath>
#include <limits>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>

namespace zorva::stats {

namespace {
// Errors become IEEE values (NaN, infinities) instead of exceptions or errno.
using Policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::rounding_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Boost's own checks refuse these; a NaN would otherwise reach its series.
bool outside(double a, double b, double x) noexcept {
  return !(a > 0.0) || !(b > 0.0) || !(x >= 0.0 && x <= 1.0) || std::isinf(a) || std::isinf(b);
}
}  // namespace

double ibeta(double a, double b, double x) noexcept {
  if (outside(a, b, x)) return kNaN;
  return boost::math::ibeta(a, b, x, Policy());
}

double ibetac(double a, double b, double x) noexcept {
  if (outside(a, b, x)) return kNaN;
  return boost::math::ibetac(a, b, x, Policy());
}

}  // namespace zorva::stats
