/*
 * Computes ψ(x) through Boost.Math under a policy that ignores every error class and keeps double
 * arithmetic unpromoted, so poles and overflow come back as IEEE values instead of exceptions or
 * errno.
 */
#include "special/digamma.hpp"

#include <cmath>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/digamma.hpp>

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

double digamma(double x) noexcept {
  // A NaN goes back unchanged without reaching Boost's evaluation.
  if (std::isnan(x)) return x;
  return boost::math::digamma(x, Policy());
}

}  // namespace zorva::special
