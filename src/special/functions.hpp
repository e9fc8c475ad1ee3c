// Special functions, from Boost.Math (kept behind this header so that only
// one translation unit includes it).
#pragma once

namespace zorva::special {

double gamma(double x) noexcept;
double ln_gamma(double x) noexcept;
double erf(double x) noexcept;

}  // namespace zorva::special
