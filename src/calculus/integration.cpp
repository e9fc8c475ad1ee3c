#include "calculus/integration.hpp"

namespace zorva::calculus {

Result<double> trapezoid_sum(std::span<const double> x, std::span<const double> y) {
  const size_t n = x.size();
  if (y.size() != n) return err::ValueError("Length mismatch");
  if (n < 2) return 0.0;
  double sum = 0.0;
  for (size_t i = 1; i < n; ++i) sum += ((x[i] - x[i - 1]) * (y[i - 1] + y[i])) * 0.5;
  return sum;
}

Result<double> simpson_samples(std::span<const double> y, double dx) {
  const size_t n = y.size();
  if (n < 3) return err::ValueError("Simpson needs n>=3");
  const double c = dx / 3.0;
  double sum = 0.0;
  // Simpson panels over the first n points (odd n) or the first n - 1 (even
  // n, the last interval then taken by the trapezoid).
  const size_t last = (n % 2 == 1) ? n - 3 : n - 4;
  for (size_t j = 0; j <= last; j += 2) sum = sum + c * ((y[j] + y[j + 1] * 4.0) + y[j + 2]);
  if (n % 2 == 0) sum = sum + (dx * 0.5) * (y[n - 2] + y[n - 1]);
  return sum;
}

Status check_simpson_intervals(uint64_t n) {
  if (n % 2 == 1) return err::ValueError("n must be even for Simpson's Rule");
  if (n == 0) return err::ValueError("n must be at least 2 for Simpson's Rule");
  return ok();
}

}  // namespace zorva::calculus
