// Inferential statistics over vector storages: Welch's two-sample t test,
// one-way analysis of variance and simple least-squares regression. Plain
// C++: no Python here. Degenerate data gives NaN or infinite values; the
// errors listed are the only ones.
#pragma once
#include <span>

#include "core/error.hpp"
#include "vector/reduce.hpp"
#include "vector/storage.hpp"

namespace zorva::stats {

// Mean, sum of squared deviations and count of a vector: stored values by
// the parallel moment pass, virtual ones by the vector engine's one-pass
// record (which reads a projected vector in place, at any length).
vec::WelfordStats welford_of(const vec::Storage& s);

struct TTest {
  double t, p;
};
// The two-sided p value of Student's t distribution with df degrees of
// freedom (df may be fractional): I_{df/(df+t²)}(df/2, 1/2). NaN when t or df
// is NaN or df is not positive.
double student_t_two_sided_p(double t, double df) noexcept;
// Welch's t statistic with the Welch–Satterthwaite degrees of freedom and its
// two-sided p value. Fewer than two values on either side give NaN.
TTest welch_t_test(const vec::Storage& a, const vec::Storage& b);

struct Anova {
  double f, df_between, df_within;
};
// Groups with no values are skipped; ValueError "Need at least 2 groups for
// ANOVA" when fewer than two remain.
Result<Anova> anova_oneway(std::span<const vec::WelfordStats> groups);

struct Regression {
  double slope, intercept, r_squared;
};
// ValueError "Need at least 2 points for regression" for fewer than two x
// values, then ValueError "Length mismatch" when y's length differs.
Result<Regression> linear_regression(const vec::Storage& x, const vec::Storage& y);

}  // namespace zorva::stats
