/*
 * Checks dual numbers, which carry a value and its derivative, against hand-worked results and
 * central differences. Also checks trapezoid and Simpson sums over samples, simpson_rule calling a
 * function point by point until its first error, and newton, which takes its slopes from a
 * Dual-valued function.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "calculus/dual.hpp"
#include "calculus/integration.hpp"
#include "harness.hpp"
#include "special/functions.hpp"

using namespace zorva;
using namespace zorva::calculus;

TEST(dual_rules) {
  const Dual x{3.0, 1.0};
  Dual f = dual_add(dual_pow(x, 2.0), dual_mul(Dual{5.0, 0.0}, x));
  // f = x^2 + 5x at x = 3 with seed 1: 9 + 15 = 24 and 2 x 3 + 5 = 11. Then 4 / (2 + ε) gives 2
  // and -4 / 2^2 = -1.
  CHECK(f.val == 24.0 && f.der == 11.0);
  Dual q = ZTRY_OR_FAIL(dual_div(Dual{4.0, 0.0}, Dual{2.0, 1.0}));
  CHECK(q.val == 2.0 && q.der == -1.0);
  for (double z : {0.0, -0.0}) {
    Result<Dual> bad = dual_div(Dual{1.0, 1.0}, Dual{z, 5.0});
    // Either sign of zero is refused whatever the divisor's derivative. A NaN divisor is not
    // refused and yields NaN.
    CHECK(!bad.ok() && bad.error().kind == ExceptionKind::ZeroDivisionError && bad.error().message == "div by zero");
  }
  CHECK(std::isnan(dual_div(Dual{1.0, 1.0}, Dual{NAN, 1.0})->val));
  CHECK(dual_repr(dual_cos(Dual{0.0, 1.0})) == "Dual(val=1, der=-0)");
  Dual r = dual_pow(Dual{0.0, 1.0}, 0.5);
  // The slope of sqrt at 0 is 0.5 / 0 = inf. With a zero seed the derivative comes out NaN, not 0.
  CHECK(r.val == 0.0 && r.der == INFINITY);
  CHECK(std::isnan(dual_pow(Dual{0.0, 0.0}, 0.5).der));
}

// Chain rule of every method against a central difference.
TEST(dual_methods_match_numerical_derivatives) {
  Dual (*fns[])(Dual) = {dual_sin, dual_cos, dual_exp, dual_log, dual_erf, dual_gamma};
  for (auto fn : fns) {
    for (double x : {0.3, 1.7, 2.5}) {
      const double h = 1e-6;
      const double numeric = (fn(Dual{x + h, 0}).val - fn(Dual{x - h, 0}).val) / (2 * h);
      const Dual d = fn(Dual{x, 2.0});
      // The seed 2 must scale the derivative, so it is compared with twice the difference, within
      // a tolerance relative to its size.
      CHECK(std::fabs(d.der - 2.0 * numeric) <= 1e-6 * (1.0 + std::fabs(numeric)));
    }
  }
  Dual e = dual_erf(Dual{INFINITY, 1.0});
  CHECK(e.val == 1.0 && e.der == 0.0);
  Dual z = dual_erf(Dual{-0.0, 1.0});
  // erf(-0) returns +0 by its bits, and its slope there is 2 / sqrt(pi).
  CHECK(same_bits(z.val, 0.0) && z.der == 1.1283791670955126);
  CHECK(special::erf_value(-INFINITY) == -1.0 && std::isnan(special::erf_value(NAN)));
}

TEST(trapezoid_and_simpson_samples) {
  CHECK(ZTRY_OR_FAIL(trapezoid_sum(std::vector<double>{0, 1, 2}, std::vector<double>{1, 1, 1})) == 2.0);
  // Points come first and values second: a constant 1 over 0 to 2 gives 2, reversed points give
  // -2, and one point gives 0.
  CHECK(ZTRY_OR_FAIL(trapezoid_sum(std::vector<double>{2, 1, 0}, std::vector<double>{1, 1, 1})) == -2.0);
  CHECK(ZTRY_OR_FAIL(trapezoid_sum(std::vector<double>{5}, std::vector<double>{1})) == 0.0);
  Result<double> mism = trapezoid_sum(std::vector<double>{0, 1, 2}, std::vector<double>{1, 1});
  CHECK(!mism.ok() && mism.error().message == "Length mismatch");
  // With spacing 1, samples 1, 4, 9 give (1 + 4 x 4 + 9) / 3 = 26/3. Four samples are also
  // accepted, but two are refused.
  CHECK(ZTRY_OR_FAIL(simpson_samples(std::vector<double>{1, 4, 9}, 1.0)) == 8.666666666666666);
  CHECK(ZTRY_OR_FAIL(simpson_samples(std::vector<double>{0, 1, 4}, 1.0)) == 2.6666666666666665);
  CHECK(ZTRY_OR_FAIL(simpson_samples(std::vector<double>{0, 1, 4, 9}, 1.0)) == 9.166666666666666);
  Result<double> few = simpson_samples(std::vector<double>{0, 1}, 1.0);
  CHECK(!few.ok() && few.error().message == "Simpson needs n>=3");
}

TEST(simpson_rule_calls_and_failures) {
  std::vector<double> seen;
  auto f = [&](double x) -> Result<double> {
    seen.push_back(x);
    return x * x;
  };
  double r = ZTRY_OR_FAIL(simpson_rule(f, 1.0, 3.0, 2));
  // Both ends are evaluated before the midpoint. h = (3 - 1) / 2 = 1 gives ((1 + 9) + 4 x 4) / 3.
  CHECK((seen == std::vector<double>{1.0, 3.0, 2.0}));
  CHECK(r == (1.0 * ((1.0 + 9.0) + 4.0 * 4.0)) / 3.0);
  seen.clear();
  CHECK(std::fabs(ZTRY_OR_FAIL(simpson_rule(f, 0.0, 1.0, 100)) - 1.0 / 3.0) < 1e-12);
  // n intervals take n + 1 calls. n = 0 or an odd 3 is refused before f is called at all.
  CHECK(seen.size() == 101);
  for (uint64_t n : {0u, 3u}) {
    seen.clear();
    Result<double> bad = simpson_rule(f, 0.0, 1.0, n);
    CHECK(!bad.ok() && bad.error().kind == ExceptionKind::ValueError && seen.empty());
  }
  // The first failure of the function stops the rule.
  int calls = 0;
  Result<double> stop = simpson_rule(
      [&](double) -> Result<double> {
        if (++calls == 3) return err::RuntimeError("boom");
        return 1.0;
      },
      0.0, 1.0, 10);
  CHECK(!stop.ok() && stop.error().message == "boom" && calls == 3);
}

TEST(newton_iterations) {
  auto f = [](Dual x) -> Result<Dual> { return dual_sub(dual_pow(x, 2.0), Dual{2.0, 0.0}); };
  CHECK(ZTRY_OR_FAIL(newton(f, 1.5, 1e-7, 10)) == 1.4142135623746899);
  CHECK(ZTRY_OR_FAIL(newton(f, 1.5, 1e-7, 0)) == 1.5);
  // One step from 1.5 on x^2 - 2 subtracts f / f' = 0.25 / 3. Zero iterations return the start
  // unchanged.
  CHECK(ZTRY_OR_FAIL(newton(f, 1.5, 1e-7, 1)) == 1.5 - 0.25 / 3.0);
  Result<double> flat = newton(
      [](Dual x) -> Result<Dual> {
        return dual_add(dual_mul(x, x), Dual{1.0, 0.0});
      },
      0.0, 1e-9, 5);
  // x^2 + 1 has derivative 0 at the start 0, so Newton fails with an error.
  CHECK(!flat.ok() && flat.error().message == "Derivative is zero, Newton failed");
}
