// The digamma function psi = Gamma'/Gamma, from Boost.Math (kept behind this
// header so that only one translation unit includes it).
#pragma once

namespace zorva::special {

// NaN at the poles (0, -1, -2, ...) and for NaN; no exception, no errno.
double digamma(double x) noexcept;

}  // namespace zorva::special
