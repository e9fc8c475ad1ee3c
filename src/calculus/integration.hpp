// Numerical integration (trapezoid over samples, Simpson over samples or a
// function) and Newton's method with derivatives from dual numbers. Plain
// C++: the functions to integrate or solve are callables returning Result,
// so a failure of the caller's function stops the loop at once.
#pragma once
#include <cmath>
#include <cstdint>
#include <span>

#include "calculus/dual.hpp"
#include "core/error.hpp"

namespace zorva::calculus {

// Sum over i of ((x[i] - x[i-1]) * (y[i-1] + y[i])) * 0.5, left to right.
// ValueError "Length mismatch"; fewer than two samples give 0.0.
Result<double> trapezoid_sum(std::span<const double> x, std::span<const double> y);

// Simpson's 1/3 rule over evenly spaced samples, with the trapezoid on the
// last interval when the count is even. ValueError "Simpson needs n>=3".
Result<double> simpson_samples(std::span<const double> y, double dx);

// The parity and count checks of the composite Simpson rule, made before the
// function is called: n odd, or n = 0 (no interval: the step would be
// infinite).
Status check_simpson_intervals(uint64_t n);

// Composite Simpson rule over n (even, positive) intervals of [a, b]:
// f(a), f(b), then the interior points in increasing order, n + 1 calls in
// all. f: double -> Result<double>.
template <class F>
Result<double> simpson_rule(F&& f, double a, double b, uint64_t n) {
  ZTRY(check_simpson_intervals(n));
  const double fa = ZTRY(f(a));
  const double fb = ZTRY(f(b));
  const double h = (b - a) / static_cast<double>(n);
  double sum = fa + fb;
  for (uint64_t i = 1; i < n; ++i) {
    const double step = h * static_cast<double>(i);
    const double y = ZTRY(f(a + step));
    const double w = (i & 1) ? 4.0 : 2.0;
    sum = sum + w * y;
  }
  return (h * sum) / 3.0;
}

// Newton's method from x0: at most max_iter evaluations of f at (x, 1); the
// point is returned as soon as |value| < tol, and after the last round
// without a further test. ValueError "Derivative is zero, Newton failed".
// f: Dual -> Result<Dual>.
template <class F>
Result<double> newton(F&& f, double x0, double tol, uint64_t max_iter) {
  double x = x0;
  for (uint64_t k = 0; k < max_iter; ++k) {
    const Dual r = ZTRY(f(Dual{x, 1.0}));
    if (std::fabs(r.val) < tol) return x;
    if (r.der == 0.0) return err::ValueError("Derivative is zero, Newton failed");
    x = x - r.val / r.der;
  }
  return x;
}

}  // namespace zorva::calculus
