// The error policy of every Boost.Math call: errors become IEEE values (NaN,
// infinities) instead of exceptions or errno. Included only by the .cpp files
// that call Boost.Math.
#pragma once
#include <boost/math/policies/policy.hpp>

namespace zorva {

using BoostPolicy =
    boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::pole_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::rounding_error<boost::math::policies::ignore_error>,
                                  boost::math::policies::promote_double<false>>;

}  // namespace zorva
