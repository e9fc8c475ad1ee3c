/*
 * Computes Welch's t test, one-way ANOVA and least-squares regression from each vector's mean and
 * sum of squared deviations. welford_of supplies these from the parallel moment pass, or from the
 * vector engine for a virtual vector. The t test turns its statistic into a p value through
 * student_t_two_sided_p, which uses the regularized incomplete beta functions.
 */
#include "stats/inferential.hpp"

#include <cmath>
#include <limits>

#include "special/functions.hpp"
#include "stats/descriptive.hpp"

namespace zorva::stats {

using vec::OwnedBuffer;
using vec::Storage;
using vec::WelfordStats;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

WelfordStats welford_of(const Storage& s) {
  if (s.is_virtual()) return vec::vector_welford(s);
  const MomentState m = par_moments(s.contiguous());
  return WelfordStats{m.mean, m.m2, s.len()};
}

double student_t_two_sided_p(double t, double df) noexcept {
  if (std::isnan(t) || std::isnan(df) || !(df > 0.0)) return kNaN;
  // Infinite df falls back to the normal tail erfc(|t|/√2), so t = 1.96 gives about 0.05. An
  // infinite t gives 0. For t = 0, x = 1 and ibetac is reached with argument 0, so p = 1.
  if (std::isinf(df)) return std::erfc(std::fabs(t) / std::sqrt(2.0));
  if (std::isinf(t)) return 0.0;
  const double t2 = t * t;
  const double x = df / (df + t2);
  // Near x = 1 (small |t|) the complement's argument t²/(df + t²) keeps the
  // digits that 1 - x would lose.
  if (x < 0.5) return special::ibeta(df * 0.5, 0.5, x);
  // ibetac(1/2, df/2, 1 - x) equals ibeta(df/2, 1/2, x) by the beta symmetry, so both branches
  // give the same p.
  return special::ibetac(0.5, df * 0.5, t2 / (df + t2));
}

TTest welch_t_test(const Storage& a, const Storage& b) {
  const double na = static_cast<double>(a.len()), nb = static_cast<double>(b.len());
  const double ma = a.len() == 0 ? kNaN : vec::vector_sum(a) / na;
  const double mb = b.len() == 0 ? kNaN : vec::vector_sum(b) / nb;
  const WelfordStats wa = welford_of(a), wb = welford_of(b);
  const double va = wa.count >= 2 ? wa.m2 / static_cast<double>(wa.count - 1) : kNaN;
  const double vb = wb.count >= 2 ? wb.m2 / static_cast<double>(wb.count - 1) : kNaN;
  const double sa = va / na, sb = vb / nb;
  const double se2 = sa + sb;
  const double t = (ma - mb) / std::sqrt(se2);
  // For a = [1, 2, 3] and b = [4, 5, 6], both variances are 1, so sa = sb = 1/3. Then t =
  // -3/√(2/3) ≈ -3.674 and df = (4/9)/(1/18 + 1/18) = 4.
  const double df = (se2 * se2) / (sa * sa / (na - 1.0) + sb * sb / (nb - 1.0));
  return {t, student_t_two_sided_p(t, df)};
}

Result<Anova> anova_oneway(std::span<const WelfordStats> groups) {
  double k = 0.0, total_n = 0.0, total = 0.0;
  for (const WelfordStats& g : groups) {
    if (g.count == 0) continue;
    const double n = static_cast<double>(g.count);
    k += 1.0;
    total_n += n;
    total += g.mean * n;
  }
  if (k < 2.0) return err::ValueError("Need at least 2 groups for ANOVA");
  const double grand = total / total_n;
  double ssb = -0.0, ssw = -0.0;
  for (const WelfordStats& g : groups) {
    if (g.count == 0) continue;
    const double d = g.mean - grand;
    ssb += static_cast<double>(g.count) * (d * d);
    ssw += g.m2;
  }
  // For groups [1, 2, 3] and [4, 5, 6] the grand mean is 3.5, ssb = 3·1.5² + 3·1.5² = 13.5 and ssw
  // = 2 + 2 = 4. So f = 13.5 / (4/4) = 13.5, with df 1 and 4.
  const double f = (ssb / (k - 1.0)) / (ssw / (total_n - k));
  return Anova{f, k - 1.0, total_n - k};
}

Result<Regression> linear_regression(const Storage& x, const Storage& y) {
  if (x.len() < 2) return err::ValueError("Need at least 2 points for regression");
  if (y.len() != x.len()) return err::ValueError("Length mismatch");
  // Materialised first: a virtual vector too long to copy is refused
  // before anything is computed.
  OwnedBuffer sx, sy;
  const std::span<const double> xv = vec::materialize(x, sx);
  const std::span<const double> yv = vec::materialize(y, sy);
  const WelfordStats wx = welford_of(x), wy = welford_of(y);
  const size_t n = xv.size();
  double sxy = -0.0;
  for (size_t i = 0; i < n; ++i) sxy += (xv[i] - wx.mean) * (yv[i] - wy.mean);
  // A constant x has m2 = 0, which makes the slope infinite or NaN. A constant y does the same to
  // r_squared.
  const double slope = sxy / wx.m2;
  const double intercept = wy.mean - slope * wx.mean;
  double ss_res = -0.0;
  for (size_t i = 0; i < n; ++i) {
    const double r = yv[i] - (intercept + slope * xv[i]);
    ss_res += r * r;
  }
  return Regression{slope, intercept, 1.0 - ss_res / wy.m2};
}

}  // namespace zorva::stats
