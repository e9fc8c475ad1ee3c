// The IEEE comparison folds behind the maxima and minima of a run of values.
#pragma once
#include <cmath>
#include <cstddef>

namespace zorva::vec {

// IEEE maxNum (minNum) with +0.0 above -0.0; a NaN operand gives way to the
// other.
inline double max_num(double a, double b) noexcept {
  if (b > a || a != a) return b;
  if (b == a && std::signbit(a) && !std::signbit(b)) return b;
  return a;
}
inline double min_num(double a, double b) noexcept {
  if (b < a || a != a) return b;
  if (b == a && !std::signbit(a) && std::signbit(b)) return b;
  return a;
}

// The greatest (least) of `start` and x[0..n) by IEEE > (<): several lanes
// each start at `start` and take a value only when it compares greater
// (less) than the lane's own, so a NaN is never taken (nor given: `start`
// must not be NaN); the lanes are then joined the same way. When the answer
// is a zero and both signs of zero occur, which one comes back is not
// settled here.
double fold_greatest(const double* x, size_t n, double start) noexcept;
double fold_least(const double* x, size_t n, double start) noexcept;

}  // namespace zorva::vec
