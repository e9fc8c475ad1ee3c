#include "special/functions.hpp"

#include <cmath>
#include <limits>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/factorials.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "core/boost_policy.hpp"
#include "core/mathfn.hpp"

namespace zorva::special {

namespace {
using Policy = BoostPolicy;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
constexpr double kLnSqrt2Pi = 0.9189385332046728;

// Arguments outside the incomplete beta's domain: Boost's own checks refuse
// them, and a NaN would otherwise reach its series.
inline bool beta_outside(double a, double b, double x) noexcept {
  return !(a > 0.0) || !(b > 0.0) || !(x >= 0.0 && x <= 1.0) || std::isinf(a) || std::isinf(b);
}
}  // namespace

double erfc(double x) noexcept {
  if (std::isnan(x)) return x;
  return boost::math::erfc(x, Policy());
}

double erfc_inv(double p) noexcept {
  if (std::isnan(p) || p < 0.0 || p > 2.0) return kNaN;
  if (p == 0.0) return kInf;
  if (p == 2.0) return -kInf;
  return boost::math::erfc_inv(p, Policy());
}

double ibeta(double a, double b, double x) noexcept {
  if (beta_outside(a, b, x)) return kNaN;
  return boost::math::ibeta(a, b, x, Policy());
}

double ibetac(double a, double b, double x) noexcept {
  if (beta_outside(a, b, x)) return kNaN;
  // The arcsine case: Boost's shortcut for a = b = 1/2 loses the digits of a
  // small x (relative error 1e-15 at x = 1e-3, 2e-14 at 1e-6, 3e-9 at 1e-16),
  // while (2/pi) acos(sqrt(x)) is well conditioned there.
  if (a == 0.5 && b == 0.5 && x < 4e-3) return mathfn::acos(std::sqrt(x)) * (2.0 / kPi);
  return boost::math::ibetac(a, b, x, Policy());
}

double digamma(double x) noexcept {
  if (std::isnan(x)) return x;
  return boost::math::digamma(x, Policy());
}

double ibeta_inv(double a, double b, double p, double* one_minus_x) noexcept {
  if (std::isnan(a) || std::isnan(b) || std::isnan(p)) {
    *one_minus_x = kNaN;
    return kNaN;
  }
  return boost::math::ibeta_inv(a, b, p, one_minus_x, Policy());
}

namespace {

// From this a on, Q(a, x) is Temme's uniform expansion. Boost's series and
// fractions lose digits in proportion to a (relative errors of 4e-13 at
// a = 5e3, 3e-12 at 2e4, 1e-10 at 1e6) and give wrong values past 3e10, where
// their iteration limit cuts them short. With a >= 5e3 every x whose Q is
// neither 0 nor 1 in double has |eta| <= 0.56, where the Taylor polynomials
// below are exact to rounding (their radius of convergence is 2 sqrt(pi)),
// and the terms past c_4 / a^4 are below 1e-19.
constexpr double kUniformMinA = 5e3;

// Taylor coefficients in eta of Temme's c_0 .. c_4, from the exact series of
// lambda(eta) (eta^2 / 2 = lambda - 1 - ln lambda) and the recurrence
// c_k = c_{k-1}' / eta + (-1)^k g_k / (lambda - 1), g_k those of Stirling's
// series for Γ, worked in rational arithmetic and rounded once.
constexpr int kUniformTerms = 5;
constexpr int kUniformDegree = 24;
constexpr double kUniformCoeffs[kUniformTerms][kUniformDegree + 1] = {
    {-0.33333333333333331, 0.083333333333333329, -0.014814814814814815, 0.0011574074074074073,
     0.00035273368606701942, -0.0001787551440329218, 3.9192631785224377e-05, -2.185448510679992e-06,
     -1.85406221071516e-06, 8.2967113409530865e-07, -1.7665952736826078e-07, 6.7078535434014984e-09,
     1.0261809784240309e-08, -4.3820360184533529e-09, 9.1476995822367902e-10, -2.5514193994946248e-11,
     -5.8307721325504256e-11, 2.4361948020667415e-11, -5.0276692801141755e-12, 1.1004392031956135e-13,
     3.3717632624009851e-13, -1.3923887224181621e-13, 2.8534893807047445e-14, -5.1391118342425723e-16,
     -1.9752288294349442e-15},
    {-0.0018518518518518519, -0.003472222222222222, 0.0026455026455026454, -0.00099022633744855963,
     0.00020576131687242798, -4.018775720164609e-07, -1.8098550334489977e-05, 7.6491609160811098e-06,
     -1.6120900894563446e-06, 4.647127802807434e-09, 1.3786334469157209e-07, -5.7525456035177047e-08,
     1.1951628599778148e-08, -1.7543241719747647e-11, -1.0091543710600413e-09, 4.1627929918425828e-10,
     -8.5639070264929801e-11, 6.0672151016047582e-14, 7.1624989648114856e-12, -2.9331866437714371e-12,
     5.9966963656836885e-13, -2.1671786527323313e-16, -4.9783399723692617e-14, 2.0291628823713425e-14,
     -4.1312557138106099e-15},
    {0.0041335978835978834, -0.0026813271604938273, 0.0007716049382716049, 2.0093878600823047e-06,
     -0.0001073665322636516, 5.2923448829120125e-05, -1.2760635188618728e-05, 3.4235787340961378e-08,
     1.3721957309062934e-06, -6.2989921383800548e-07, 1.4280614206064242e-07, -2.0477098421990866e-10,
     -1.409252991086752e-08, 6.2289740849220218e-09, -1.3670488396617114e-09, 9.428356159014678e-13,
     1.2872252400089318e-10, -5.5645956134363323e-11, 1.1975935546366981e-11, -4.1689782251838634e-15,
     -1.0940640427884595e-12, 4.6622399463901356e-13, -9.9051057639069066e-14, 1.8931876768373515e-17,
     8.8592218725911265e-15},
    {0.00064943415637860077, 0.00022947209362139917, -0.0004691894943952557, 0.00026772063206283885,
     -7.5618016718839766e-05, -2.3965051138672968e-07, 1.1082654115347302e-05, -5.6749528269915965e-06,
     1.4230900732435883e-06, -2.7861080291528143e-11, -1.6958404091930278e-07, 8.0994649053880827e-08,
     -1.9111168485973655e-08, 2.3928620439808118e-12, 2.0620131815488797e-09, -9.460496661855133e-10,
     2.1541049775774907e-10, -1.388823336813903e-14, -2.1894761681963938e-11, 9.7909989511716844e-12,
     -2.1782191880180961e-12, 6.2088195734079008e-17, 2.1269783632797371e-13, -9.344688791517433e-14,
     2.0453671226782849e-14},
    {-0.00086188829091671173, 0.00078403922172006662, -0.00029907248030319018, -1.4638452578843418e-06,
     6.6414982154651219e-05, -3.9683650471794347e-05, 1.1375726970678419e-05, 2.5074972262375329e-10,
     -1.6954149536558305e-06, 8.9075075322053094e-07, -2.2929348340008049e-07, 2.9567941375440492e-11,
     2.8865829742708783e-08, -1.4189739437803219e-08, 3.4463580499464896e-09, -2.3024517174528067e-13,
     -3.9409233028046403e-10, 1.8602338968504501e-10, -4.3563230050566177e-11, 1.278600101629623e-15,
     4.6792750266579197e-12, -2.149246470613483e-12, 4.908815614809652e-13, -6.3385914848915601e-18,
     -5.0453320690800942e-14},
};

// Q(a, x) = erfc(eta sqrt(a/2)) / 2 + e^(-a eta^2 / 2) / sqrt(2 pi a) * sum_k c_k(eta) / a^k,
// where a eta^2 / 2 = a ln(a / x) + x - a is the deviance of a from x and
// eta has the sign of x - a.
double gamma_q_uniform(double a, double x, double a_minus_x) noexcept {
  if (x == 0.0) return 1.0;
  if (std::isinf(x)) return 0.0;
  const double y = deviance(a, x, a_minus_x);
  // Past 760 the correction term and erfc are both below half the smallest
  // subnormal (or 1 - Q is below half an ulp of 1).
  if (!(y <= 760.0)) return a_minus_x < 0.0 ? 0.0 : 1.0;
  const double root_y = std::sqrt(y);
  const double eta = (a_minus_x < 0.0 ? root_y : -root_y) * std::sqrt(2.0 / a);
  double sum = 0.0;
  for (int k = kUniformTerms - 1; k >= 0; --k) {
    double c = kUniformCoeffs[k][kUniformDegree];
    for (int n = kUniformDegree - 1; n >= 0; --n) c = c * eta + kUniformCoeffs[k][n];
    sum = sum / a + c;
  }
  const double z = a_minus_x < 0.0 ? root_y : -root_y;
  return 0.5 * erfc(z) + sum / std::sqrt(2.0 * kPi * a) * mathfn::exp(-y);
}

}  // namespace

double gamma_q(double a, double x) noexcept { return gamma_q(a, x, a - x); }

double gamma_q(double a, double x, double a_minus_x) noexcept {
  if (std::isnan(a) || std::isnan(x)) return kNaN;
  if (a >= kUniformMinA && x >= 0.0 && !std::isinf(a)) return gamma_q_uniform(a, x, a_minus_x);
  return boost::math::gamma_q(a, x, Policy());
}

namespace {
// Stirling's error at 1, 2, ..., 15, correctly rounded: the definition would
// cancel there (ln n! against a sum of nearly the same size).
constexpr double kStirlingErrorAt[16] = {
    0.0,  // unused
    0.08106146679532726,  0.0413406959554093,   0.02767792568499834,   0.020790672103765093,
    0.016644691189821193, 0.013876128823070748, 0.01189670994589177,   0.010411265261972096,
    0.009255462182712733, 0.00833056343336287,  0.007573675487951841,  0.00694284010720953,
    0.006408994188004207, 0.0059513701127588475, 0.005554733551962801,
};
}  // namespace

double stirling_error(double n) noexcept {
  constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
  if (n > 15.0) {
    const double nn = n * n;
    if (n > 500.0) return (s0 - s1 / nn) / n;
    if (n > 80.0) return (s0 - (s1 - s2 / nn) / nn) / n;
    if (n > 35.0) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / n;
    return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
  }
  if (n >= 1.0 && n == std::floor(n)) return kStirlingErrorAt[static_cast<int>(n)];
  return ln_gamma(n + 1.0) - (n + 0.5) * mathfn::log(n) + n - kLnSqrt2Pi;
}

double deviance(double x, double m) noexcept { return deviance(x, m, x - m); }

double deviance(double x, double m, double x_minus_m) noexcept {
  const double d = x_minus_m;
  // Within a factor of 3 of each other the series, whose terms fall by v^2
  // each, beats the logarithmic form (which cancels by up to 10x).
  if (std::fabs(d) < 0.5 * (x + m)) {
    // With v = d / (x + m): x ln(x/m) + m - x = d v + 2x (v^3/3 + v^5/5 + ...).
    double v = d / (x + m);
    double s = d * v;
    double term = 2.0 * x * v;
    v *= v;
    for (int j = 1; j < 1000; ++j) {
      term *= v;
      const double next = s + term / (2 * j + 1);
      if (next == s) return next;
      s = next;
    }
    return s;
  }
  const double ratio = x / m;
  // A ratio that overflows (m tiny) is taken apart in logarithms.
  if (std::isinf(ratio)) return x * (mathfn::log(x) - mathfn::log(m)) + m - x;
  return x * mathfn::log(ratio) + m - x;
}

double factorial(unsigned k) noexcept { return boost::math::unchecked_factorial<double>(k); }

}  // namespace zorva::special
