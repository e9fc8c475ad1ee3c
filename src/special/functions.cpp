#include "special/functions.hpp"

#include <cmath>
#include <limits>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace zorva::special {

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
}  // namespace

double gamma(double x) noexcept {
  if (std::isnan(x)) return x;
  return boost::math::tgamma(x, Policy());
}

double ln_gamma(double x) noexcept {
  if (std::isnan(x)) return x;
  return boost::math::lgamma(x, Policy());
}

double erf(double x) noexcept { return boost::math::erf(x, Policy()); }

}  // namespace zorva::special
