// The regularised incomplete beta function, from Boost.Math (kept behind this
// header so that only one translation unit includes it). Domain errors and
// NaN arguments give NaN; nothing throws.
#pragma once

namespace zorva::stats {

// I_x(a, b).
double ibeta(double a, double b, double x) noexcept;
// 1 - I_x(a, b), computed without the cancellation of the subtraction.
double ibetac(double a, double b, double x) noexcept;

}  // namespace zorva::stats
