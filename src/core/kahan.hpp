// Compensated summation, one home for every sum of the library.
#pragma once
#include <cmath>

namespace zorva {

// The classic Kahan summation (not Neumaier's: no branch on the
// magnitudes). `c` is the rounding error of the last addition, subtracted
// from the next value. Once the running sum is not finite (an infinity or a
// NaN came in, or the sum overflowed) compensation stops and the values are
// added as IEEE addition adds them: compensating an infinite sum would give
// inf - inf = NaN and poison every later step. Finite sums are unchanged.
struct Kahan {
  double sum = 0.0;
  double c = 0.0;
  void add(double x) noexcept {
    if (!std::isfinite(sum)) [[unlikely]] {
      sum += x;
      return;
    }
    const double y = x - c;
    const double t = sum + y;
    c = (t - sum) - y;
    sum = t;
  }
  // Adds the sum of the values that followed, kept by `right`: its sum, then
  // its compensation taken off (the excess its rounded sum carries).
  void merge(const Kahan& right) noexcept {
    add(right.sum);
    if (std::isfinite(right.sum)) add(-right.c);
  }
};

}  // namespace zorva
