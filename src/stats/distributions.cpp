#include "stats/distributions.hpp"

#include <cmath>
#include <limits>

#include "core/gamma_erf.hpp"
#include "core/mathfn.hpp"
#include "core/pool.hpp"
#include "special/functions.hpp"

namespace zorva::stats {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310007;
constexpr double kPi = 3.141592653589793;
constexpr double kLnSqrt2Pi = 0.9189385332046728;

// "Not greater than zero", NaN included.
inline bool not_positive(double v) noexcept { return !(v > 0.0); }

[[gnu::cold]] PyError outside_unit_interval() { return err::ValueError("x must be in [0, 1]"); }

double normal_pdf(double mu, double sigma, double x) noexcept {
  const double z = (x - mu) / sigma;
  return mathfn::exp(z * (z * -0.5)) / (sigma * kSqrt2Pi);
}

double normal_cdf(double mu, double sigma, double x) noexcept {
  const double w = (mu - x) / (sigma * kSqrt2);
  if (std::isnan(w)) return w;
  if (std::isinf(w)) return w > 0.0 ? 0.0 : 1.0;
  return 0.5 * special::erfc(w);
}

// p already checked to lie in [0, 1].
double normal_ppf(double mu, double sigma, double p) noexcept {
  const double g = 2.0 * p;
  if (g <= 0.0) return -kInf;
  if (g >= 2.0) return kInf;
  return mu + sigma * -kSqrt2 * special::erfc_inv(g);
}

// Fills a fresh buffer of n draws: draw(generator) per element.
template <class Draw>
vec::Storage fill(uint64_t n, const Draw& draw) {
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(static_cast<size_t>(n));
  double* o = out.data();
  if (n >= vec::PARALLEL_THRESHOLD) {
    pool::for_parts(n, pool::part_length(n), [&](size_t, size_t lo, size_t hi) {
      rng::ChaCha12& g = rng::thread_generator();
      for (size_t i = lo; i < hi; ++i) o[i] = draw(g);
    });
  } else if (n > 0) {
    rng::ChaCha12& g = rng::thread_generator();
    for (size_t i = 0; i < n; ++i) o[i] = draw(g);
  }
  return vec::storage_from_buffer(std::move(out));
}

}  // namespace

// ---- constructors -------------------------------------------------------------------

Result<Normal> make_normal(double mu, double sigma) {
  if (std::isnan(mu)) return err::ValueError("Invalid Normal params: Mean is NaN");
  if (not_positive(sigma))
    return err::ValueError("Invalid Normal params: Standard deviation is NaN, zero or less than zero");
  return Normal{mu, sigma};
}

Result<StudentT> make_student_t(double location, double scale, double freedom) {
  if (std::isnan(location)) return err::ValueError("Invalid StudentT params: Location is NaN");
  if (not_positive(scale)) return err::ValueError("Invalid StudentT params: Scale is NaN, zero or less than zero");
  if (not_positive(freedom))
    return err::ValueError("Invalid StudentT params: Degrees of freedom are NaN, zero or less than zero");
  return StudentT{location, scale, freedom};
}

Result<Exponential> make_exponential(double rate) {
  if (not_positive(rate)) return err::ValueError("Invalid Exp params: Rate is NaN, zero or less than zero");
  return Exponential{rate};
}

Result<Poisson> make_poisson(double lambda) {
  if (not_positive(lambda)) return err::ValueError("Invalid Poisson params: Lambda is NaN, zero or less than zero");
  return Poisson{lambda};
}

// ---- Normal ---------------------------------------------------------------------------

double pdf(const Normal& d, double x) noexcept { return normal_pdf(d.mu, d.sigma, x); }
double cdf(const Normal& d, double x) noexcept { return normal_cdf(d.mu, d.sigma, x); }

Result<double> ppf(const Normal& d, double x) {
  if (!(x >= 0.0 && x <= 1.0)) return outside_unit_interval();
  return normal_ppf(d.mu, d.sigma, x);
}

// ---- StudentT ---------------------------------------------------------------------------

namespace {

// ln(Γ((ν+1)/2) / (Γ(ν/2) sqrt(ν/2))) from its asymptotic series in z = ν/2
// (the Bernoulli-number series of ln Γ(z + 1/2) - ln Γ(z) - ln z / 2); with
// z >= 25 the terms kept leave an error below 2e-20.
double ln_t_ratio(double nu) noexcept {
  const double z = nu / 2.0;
  const double w = 1.0 / (z * z);
  const double tail = 17.0 / 14336.0 + w * (-31.0 / 18432.0 + w * (691.0 / 180224.0));
  return (-1.0 / 8.0 + w * (1.0 / 192.0 + w * (-1.0 / 640.0 + w * tail))) / z;
}

// ln of the kernel (1 + t²/ν)^(-(ν+1)/2), computed so that neither t² nor
// t²/ν can overflow or lose the digits that 1 + t²/ν would round away.
// ln_abs_t is ln|t|, read only for |t| > 1e150 (t itself may have overflowed).
double ln_t_kernel(double t, double nu, double ln_abs_t) noexcept {
  const double at = std::fabs(t);
  if (at > 1e150) {
    // ln(1 + t²/ν) = 2 ln|t| - ln ν + ln(1 + ν/t²), with t² out of range.
    const double lead = 2.0 * ln_abs_t - mathfn::log(nu);
    return -0.5 * (nu + 1.0) * (lead + mathfn::log1p(nu / at / at));
  }
  const double r = t * t / nu;
  if (r == 0.0) return -0.5 * (t * t) * (1.0 + 1.0 / nu);
  if (r >= 1.0) return -0.5 * (nu + 1.0) * mathfn::log1p(r);
  // For small r: -(t²/2) (1 + 1/ν) ln(1 + r)/r, which tends to the normal's -t²/2.
  return -0.5 * (t * t) * (1.0 + 1.0 / nu) * (mathfn::log1p(r) / r);
}

// From this many degrees of freedom the density is formed from the series
// for the gamma ratio and the logarithm of the kernel: ln Γ((ν+1)/2) and
// ln Γ(ν/2) grow with ν and their difference, like the power of a rounded
// 1 + t²/ν, loses digits in proportion to ν.
constexpr double kRatioSeriesFreedom = 50.0;

// ln of the standard t density at q > 0.
double ln_t_density(double q, double nu) noexcept {
  if (nu < kRatioSeriesFreedom)
    return mathfn::ln_gamma((nu + 1.0) / 2.0) - mathfn::ln_gamma(nu / 2.0) - 0.5 * mathfn::log(nu * kPi) +
           ln_t_kernel(q, nu, mathfn::log(q));
  return ln_t_ratio(nu) - kLnSqrt2Pi + ln_t_kernel(q, nu, mathfn::log(q));
}

// b^-(ν+1) as b^-ν / b, and b^-(ν+1)/2 as b^-(ν/2) / sqrt(b): the exponents
// -ν and -ν/2 are exact, where ν + 1 would round and carry that rounding,
// times |ln of the result|, into it.
double far_t_kernel(double b, double nu) noexcept { return mathfn::pow(b, -nu) / b; }
double half_power(double b, double nu) noexcept { return mathfn::pow(b, -nu / 2.0) / std::sqrt(b); }

// ln|t| for t = (x - location) / scale, also where t overflowed (a tiny scale).
double ln_abs_t(const StudentT& d, double x, double t) noexcept {
  return std::isinf(t) ? mathfn::log(std::fabs(x - d.location)) - mathfn::log(d.scale) : mathfn::log(std::fabs(t));
}

// a B(a, 1/2) = Γ(a + 1) sqrt(π) / Γ(a + 1/2), for small a (no overflow).
double a_beta_half(double a) noexcept {
  constexpr double kSqrtPi = 1.7724538509055160;
  return mathfn::gamma(a + 1.0) * kSqrtPi / mathfn::gamma(a + 0.5);
}

// ln(a B(a, 1/2)) for any a > 0: from Γ below 25, above from the series for
// ln(Γ(a + 1/2) / (Γ(a) sqrt(a))), since ln Γ(a) - ln Γ(a + 1/2) cancels.
double ln_a_beta_half(double a) noexcept {
  constexpr double kLnSqrtPi = 0.5723649429247001;
  if (a < 25.0) return mathfn::log(a_beta_half(a));
  return 0.5 * mathfn::log(a) + kLnSqrtPi - ln_t_ratio(2.0 * a);
}

// ln I_y(a, 1/2) = ln(2 P(T <= -q)) for q > 0 with nu degrees of freedom,
// y = nu / (nu + q^2) and a = nu / 2, also for tails below the range of a
// double: from I_y(a, b) = y^a (1 - y)^b / (a B(a, b)) * F, F the incomplete
// beta's continued fraction (modified Lentz), which converges fast for
// y < (a + 1) / (a + 2.5), that is q^2 > 1.5 roughly.
double ln_tail_ibeta(double q, double nu) noexcept {
  const double a = nu / 2.0, b = 0.5;
  const double q2 = q * q;
  const double y = nu / (nu + q2), one_minus_y = q2 / (nu + q2);
  constexpr double kTiny = 1e-300;
  double c = 1.0, dd = 1.0 - (a + b) * y / (a + 1.0);
  if (std::fabs(dd) < kTiny) dd = kTiny;
  dd = 1.0 / dd;
  double f = dd;
  for (int m = 1; m < 100000; ++m) {
    const double m2 = 2.0 * m;
    double num = m * (b - m) * y / ((a + m2 - 1.0) * (a + m2));
    dd = 1.0 + num * dd;
    c = 1.0 + num / c;
    if (std::fabs(dd) < kTiny) dd = kTiny;
    if (std::fabs(c) < kTiny) c = kTiny;
    dd = 1.0 / dd;
    f *= dd * c;
    num = -(a + m) * (a + b + m) * y / ((a + m2) * (a + m2 + 1.0));
    dd = 1.0 + num * dd;
    c = 1.0 + num / c;
    if (std::fabs(dd) < kTiny) dd = kTiny;
    if (std::fabs(c) < kTiny) c = kTiny;
    dd = 1.0 / dd;
    const double delta = dd * c;
    f *= delta;
    if (std::fabs(delta - 1.0) < 1e-17) break;
  }
  // ln y as -ln(1 + q^2/nu): y itself rounds away the digits that a ln y needs for large a.
  return -a * mathfn::log1p(q2 / nu) + b * mathfn::log(one_minus_y) - ln_a_beta_half(a) + mathfn::log(f);
}

// The z > 0 with P(Z <= -z) = p for a standard normal Z and a p below the
// normal range (so z > 37.5): Newton's method on
// ln P(Z <= -z) = -z^2/2 - ln(z sqrt(2 pi)) + ln(1 - 1/z^2 + 3/z^4 - ...),
// whose asymptotic series is exact to rounding that far out.
double normal_tail_quantile_below_normal(double p) noexcept {
  const double ln_p = mathfn::log(p);
  double z = std::sqrt(-2.0 * ln_p);
  for (int i = 0; i < 50; ++i) {
    const double w = 1.0 / (z * z);
    double series = 1.0, term = 1.0;
    for (int k = 1; k <= 10; ++k) {
      term *= -(2.0 * k - 1.0) * w;
      series += term;
    }
    const double ln_tail = -0.5 * z * z - mathfn::log(z) - kLnSqrt2Pi + mathfn::log(series);
    // d ln P(Z <= -z) / dz = -z / series
    const double step = (ln_tail - ln_p) * series / z;
    z += step;
    if (std::fabs(step) <= 1e-16 * z) break;
  }
  return z;
}

// The q > 0 with I_y(nu/2, 1/2) = p (y = nu / (nu + q^2)) for a p below the
// normal range, where the library's inverse loses its digits. Up to 1e6
// degrees of freedom: Newton's method on ln I from the library's quantile at
// the smallest normal p (a few steps; ln I is nearly linear in q there).
// Beyond, where the continued fraction cannot resolve y from 1: the
// Cornish-Fisher expansion about the normal quantile z (whose terms fall by
// about z^2 / nu < 1.5e-3 each), to the fourth order.
double tail_quantile_below_normal(double p, double nu) noexcept {
  if (nu >= 1e6) {
    const double z = normal_tail_quantile_below_normal(p / 2.0);
    const double z2 = z * z;
    const double g1 = (z2 + 1.0) * z / 4.0;
    const double g2 = ((5.0 * z2 + 16.0) * z2 + 3.0) * z / 96.0;
    const double g3 = (((3.0 * z2 + 19.0) * z2 + 17.0) * z2 - 15.0) * z / 384.0;
    const double g4 = ((((79.0 * z2 + 776.0) * z2 + 1482.0) * z2 - 1920.0) * z2 - 945.0) * z / 92160.0;
    return z + (g1 + (g2 + (g3 + g4 / nu) / nu) / nu) / nu;
  }
  constexpr double kMinNormal = 0x1p-1022;
  double one_minus_w;
  const double w0 = special::ibeta_inv(nu / 2.0, 0.5, kMinNormal, &one_minus_w);
  double q = std::sqrt(nu * one_minus_w / w0);
  const double ln_p = mathfn::log(p);
  for (int i = 0; i < 50; ++i) {
    const double ln_i = ln_tail_ibeta(q, nu);
    // d ln I / dq = -2 density(q) / I
    const double step = (ln_i - ln_p) / (2.0 * mathfn::exp(ln_t_density(q, nu) - ln_i));
    q += step;
    if (std::fabs(step) <= 1e-16 * q) break;
  }
  return q;
}

}  // namespace

double pdf(const StudentT& d, double x) noexcept {
  if (std::isinf(x)) return 0.0;
  const double nu = d.freedom;
  const double t = (x - d.location) / d.scale;
  // The normal density where the t density differs from it by less than
  // rounding: their logarithms differ by about (t^4 - 2t^2 - 1) / (4ν).
  if (nu >= 1e8 && (1.0 + t * t) * (1.0 + t * t) <= nu * 0x1p-55) return normal_pdf(d.location, d.scale, x);
  if (nu < kRatioSeriesFreedom) {
    if (std::isnan(t)) return t;
    const double ln_ratio = mathfn::ln_gamma((nu + 1.0) / 2.0) - mathfn::ln_gamma(nu / 2.0);
    const double ratio = mathfn::exp(ln_ratio);
    // Far out, where t^2 would overflow, the kernel is (|t| / sqrt(ν))^-(ν+1)
    // to rounding (ν/t^2 < 1e-298).
    const bool far = std::fabs(t) > 1e150;
    if (!std::isinf(t)) {
      const double kernel =
          far ? far_t_kernel(std::fabs(t) / std::sqrt(nu), nu) : mathfn::pow(t * t / nu + 1.0, -(nu + 1.0) / 2.0);
      if (!(kernel < 0x1p-1000 && d.scale < 1.0)) return ratio * kernel / std::sqrt(nu * kPi) / d.scale;
    }
    // A kernel below the normal range that a small scale may bring back into
    // it, or a t that overflowed: in logarithms.
    return mathfn::exp(ln_ratio + ln_t_kernel(t, nu, ln_abs_t(d, x, t)) - 0.5 * mathfn::log(nu * kPi) -
                       mathfn::log(d.scale));
  }
  if (std::isnan(t)) return t;
  // A small scale may bring a density whose kernel is below the normal range
  // back into it: then the division by the scale goes into the exponent.
  const bool may_rise = d.scale < 1.0;
  // Past t^2 = ν the power of the rounded 1 + t^2/ν is the more accurate: its
  // error, (ν+1)/4 ulps, stays below that of the logarithm's, |ln kernel| ulps.
  if (std::fabs(t) <= 1e150 && t * t >= nu) {
    const double kernel = half_power(t * t / nu + 1.0, nu);
    if (!(kernel < 0x1p-1000 && may_rise)) return mathfn::exp(ln_t_ratio(nu)) * kernel / (d.scale * kSqrt2Pi);
  }
  const double e = ln_t_ratio(nu) + ln_t_kernel(t, nu, ln_abs_t(d, x, t));
  if (e < -690.0 && may_rise) return mathfn::exp(e - mathfn::log(d.scale)) / kSqrt2Pi;
  return mathfn::exp(e) / (d.scale * kSqrt2Pi);
}

double cdf(const StudentT& d, double x) noexcept {
  const double nu = d.freedom;
  if (std::isinf(nu)) return normal_cdf(d.location, d.scale, x);
  const double t = (x - d.location) / d.scale;
  if (std::isnan(t)) return t;
  // I = I_y(nu/2, 1/2) with y = nu / (nu + t^2). Where y is close to 1 the
  // equal complement 1 - I_{1-y}(1/2, nu/2) keeps the digits that y itself
  // would round away (large freedom, moderate t).
  const double r = t * t / nu;
  double i;
  if (r > 1e280) {
    // y below 1e-280, or t^2 out of range: the leading term of I_y's series,
    // y^a / (a B(a, 1/2)), is I_y to rounding; in logarithms, since y and y^a
    // may be far below the range of a double while I is not.
    // y^a = (sqrt(nu) / |t|)^nu, as a power where that base is a normal double.
    const double a = nu / 2.0;
    const double base = std::sqrt(nu) / std::fabs(t);
    const double a_ln_y = a * (mathfn::log(nu) - 2.0 * ln_abs_t(d, x, t));
    if (a_ln_y < -760.0)
      i = 0.0;
    else if (base >= 0x1p-1022)
      i = mathfn::pow(base, nu) / a_beta_half(a);
    else
      i = mathfn::exp(a_ln_y - mathfn::log(a_beta_half(a)));
  } else {
    i = r > 1.0 ? special::ibeta(nu / 2.0, 0.5, 1.0 / (1.0 + r)) : special::ibetac(0.5, nu / 2.0, r / (1.0 + r));
  }
  return x <= d.location ? i / 2.0 : 1.0 - i / 2.0;
}

Result<double> ppf(const StudentT& d, double x) {
  if (!(x >= 0.0 && x <= 1.0)) return outside_unit_interval();
  const double nu = d.freedom;
  if (std::isinf(nu)) return normal_ppf(d.location, d.scale, x);
  const bool upper = x >= 0.5;
  const double p = upper ? 2.0 * (1.0 - x) : 2.0 * x;
  const double a = nu / 2.0;
  // Far in a tail with few degrees of freedom the w with I_w(a, 1/2) = p falls
  // below the normal range (w is about (p a B(a, 1/2))^(1/a)), and 1/w then
  // overflows although the quantile sqrt(nu (1 - w) / w) is finite. There the
  // leading term of I_w's series, w^a / (a B(a, 1/2)), is exact to rounding
  // (the next is w times smaller), so the quantile is
  // sqrt(nu) (p a B(a, 1/2))^(-1/nu) = (p a B(a, 1/2) / nu^a)^(-1/nu).
  constexpr double kMinNormal = 0x1p-1022;
  if (p > 0.0 && (a < 1.2 || p < kMinNormal)) {
    const double ln_a_beta = ln_a_beta_half(a);
    const double ln_w = (mathfn::log(p) + ln_a_beta) / a;
    // The leading term serves while w is below 1e-280, and for a p below the
    // normal range (where the library's inverse fails) while w is below 1e-20.
    if (ln_w < -644.0 || (p < kMinNormal && ln_w < -46.0)) {
      const double ln_base = mathfn::log(p) + ln_a_beta - a * mathfn::log(nu);
      const double base = p * mathfn::exp(ln_a_beta) / mathfn::pow(nu, a);
      const double q = base >= kMinNormal ? mathfn::pow(base, -1.0 / nu) : mathfn::exp(-ln_base / nu);
      return d.location + (upper ? q : -q) * d.scale;
    }
    if (p < kMinNormal) return d.location - tail_quantile_below_normal(p, nu) * d.scale;
  }
  double one_minus_w;
  const double w = special::ibeta_inv(a, 0.5, p, &one_minus_w);
  const double q = std::sqrt(nu * one_minus_w / w);
  return d.location + (upper ? q : -q) * d.scale;
}

// ---- Exponential ----------------------------------------------------------------------------

double pdf(const Exponential& d, double x) noexcept {
  if (x < 0.0) return 0.0;
  return d.rate * mathfn::exp(-(d.rate * x));
}

// 1 - exp(-rate x), as -expm1 so that small rate x keeps its digits.
double cdf(const Exponential& d, double x) noexcept {
  if (x < 0.0) return 0.0;
  return -mathfn::expm1(-(d.rate * x));
}

double ppf(const Exponential& d, double x) noexcept { return -mathfn::log1p(-x) / d.rate; }

// ---- Poisson ----------------------------------------------------------------------------------

namespace {
// The textbook mass exp(k ln λ - λ - ln k!) carries half an ulp of each of its
// three terms into the exponent, so it is exact to rounding only while they
// are small. Loader's saddle-point form carries the deviance's own rounding
// when k is within a factor 3 of λ, and the sizes of k ln(k/λ), λ and k
// farther out. Each k below 171 takes the textbook form when its terms are
// below this bound or below those of the saddle-point form.
constexpr double kDirectMassLimit = 40.0;
}  // namespace

double pmf(const Poisson& d, uint64_t k) noexcept {
  const double lambda = d.lambda;
  if (std::isinf(lambda)) return kNaN;
  const double kf = static_cast<double>(k);
  if (k < 171) {
    const double ln_lambda = mathfn::log(lambda);
    const double ln_fact = mathfn::log(special::factorial(static_cast<unsigned>(k)));
    const double direct_terms = kf * std::fabs(ln_lambda) + lambda + ln_fact;
    const auto saddle_terms = [&] {
      if (std::fabs(kf - lambda) < 0.5 * (kf + lambda)) return 0.0;
      return kf * std::fabs(mathfn::log(kf / lambda)) + lambda + kf;
    };
    if (k == 0 || direct_terms <= kDirectMassLimit || direct_terms <= saddle_terms())
      return mathfn::exp(ln_lambda * kf - lambda - ln_fact);
  }
  // Loader's form exp(-stirling_error(k) - deviance(k, λ)) / sqrt(2πk).
  const double e = -special::stirling_error(kf) - special::deviance(kf, lambda);
  // Near underflow the division would round the subnormal a second time.
  if (e < -700.0) return mathfn::exp(e - 0.5 * mathfn::log(2.0 * kPi * kf));
  return mathfn::exp(e) / std::sqrt(2.0 * kPi * kf);
}

double cdf(const Poisson& d, double k) noexcept {
  if (std::isnan(k) || std::isinf(d.lambda)) return kNaN;
  if (k < 0.0) return 0.0;
  constexpr double kMaxCount = 18446744073709551615.0;  // rounds to 2^64
  const double n = std::fmin(std::floor(k), kMaxCount);
  // P(X <= n) = Q(n + 1, λ); n + 1 - λ is formed from n, since n + 1 itself
  // rounds past 2^53.
  return special::gamma_q(n + 1.0, d.lambda, (n - d.lambda) + 1.0);
}

PoissonSampler::PoissonSampler(double lambda) noexcept : lambda_(lambda), limit_(mathfn::exp(-lambda)) {
  const double root = std::sqrt(lambda);
  b_ = 0.931 + 2.53 * root;
  a_ = -0.059 + 0.02483 * b_;
  log_inv_alpha_ = mathfn::log(1.1239 + 1.1328 / (b_ - 3.4));
  v_r_ = 0.9277 - 3.6224 / (b_ - 2.0);
}

double PoissonSampler::operator()(rng::ChaCha12& g) const {
  if (lambda_ < 30.0) {
    double count = 0.0;
    double product = g.uniform();
    while (product > limit_) {
      count += 1.0;
      product *= g.uniform();
    }
    return count;
  }
  // Hormann's transformed rejection with squeeze (PTRS): most draws are
  // accepted by the squeeze at the cost of two uniforms; the rest compare
  // against the log-mass, taken in Loader's form, which is exact to rounding
  // for any lambda (k ln lambda - lambda - ln k! loses every digit past 1e15).
  for (;;) {
    const double u = g.uniform() - 0.5;
    const double v = g.uniform();
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2.0 * a_ / us + b_) * u + lambda_ + 0.43);
    if (us >= 0.07 && v <= v_r_) return k;
    if (k < 0.0 || (us < 0.013 && v > us)) continue;
    const double log_mass =
        k == 0.0 ? -lambda_
                 : -special::stirling_error(k) - special::deviance(k, lambda_) - 0.5 * mathfn::log(2.0 * kPi * k);
    if (mathfn::log(v) + log_inv_alpha_ - mathfn::log(a_ / (us * us) + b_) <= log_mass) return k;
  }
}

// ---- sampling ----------------------------------------------------------------------------------

vec::Storage sample(const Normal& d, uint64_t n) {
  const double mu = d.mu, sigma = d.sigma;
  return fill(n, [=](rng::ChaCha12& g) { return mu + sigma * g.normal(); });
}

double gamma_variate(rng::ChaCha12& g, double shape) {
  if (shape < 1.0) {
    const double boost = mathfn::pow(g.open_uniform(), 1.0 / shape);
    return gamma_variate(g, shape + 1.0) * boost;
  }
  const double dd = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * dd);
  for (;;) {
    double z, v;
    do {
      z = g.normal();
      v = 1.0 + c * z;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = g.open_uniform();
    const double z2 = z * z;
    if (u < 1.0 - 0.0331 * (z2 * z2)) return dd * v;
    if (mathfn::log(u) < 0.5 * z2 + dd * (1.0 - v + mathfn::log(v))) return dd * v;
  }
}

vec::Storage sample(const StudentT& d, uint64_t n) {
  const double mu = d.location, s = d.scale, nu = d.freedom;
  if (std::isinf(nu)) return fill(n, [=](rng::ChaCha12& g) { return mu + s * g.normal(); });
  const double shape = nu / 2.0;
  if (shape >= 1.0)
    return fill(n, [=](rng::ChaCha12& g) {
      const double z = g.normal();
      return mu + s * z * std::sqrt(nu / (2.0 * gamma_variate(g, shape)));
    });
  // Small shapes: the boosted gamma variate G = G1 * U^(1/shape) underflows
  // long before nu / (2G) overflows, so the ratio is formed from logarithms.
  const double log_half_nu = mathfn::log(shape);
  return fill(n, [=](rng::ChaCha12& g) {
    const double z = g.normal();
    const double log_g = mathfn::log(gamma_variate(g, shape + 1.0)) + mathfn::log(g.open_uniform()) / shape;
    return mu + s * z * mathfn::exp(0.5 * (log_half_nu - log_g));
  });
}

vec::Storage sample(const Exponential& d, uint64_t n) {
  const double rate = d.rate;
  return fill(n, [=](rng::ChaCha12& g) { return g.exponential() / rate; });
}

Result<vec::Storage> sample(const Poisson& d, uint64_t n) {
  if (std::isinf(d.lambda)) return err::ValueError("Cannot sample a Poisson distribution with infinite lambda");
  const PoissonSampler draw(d.lambda);
  return fill(n, [&](rng::ChaCha12& g) { return draw(g); });
}

}  // namespace zorva::stats
