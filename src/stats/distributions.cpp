#include "stats/distributions.hpp"

#include <cmath>
#include <limits>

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

// ---- Poisson helpers ----------------------------------------------------------------

// Stirling's error ln(n!) - ((n + 1/2) ln n - n + ln sqrt(2 pi)) for real n > 0:
// its series for large n, the definition below.
double stirling_error(double n) noexcept {
  constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
  if (n > 15.0) {
    const double nn = n * n;
    if (n > 500.0) return (s0 - s1 / nn) / n;
    if (n > 80.0) return (s0 - (s1 - s2 / nn) / nn) / n;
    if (n > 35.0) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / n;
    return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
  }
  return special::ln_gamma(n + 1.0) - (n + 0.5) * mathfn::log(n) + n - kLnSqrt2Pi;
}

// x ln(x / m) + m - x without cancellation when x is close to m.
double deviance(double x, double m) noexcept {
  const double d = x - m;
  if (std::fabs(d) < 0.1 * (x + m)) {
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
  return x * mathfn::log(x / m) + m - x;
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

double pdf(const StudentT& d, double x) noexcept {
  if (std::isinf(x)) return 0.0;
  const double nu = d.freedom;
  if (nu >= 1e8) return normal_pdf(d.location, d.scale, x);
  const double t = (x - d.location) / d.scale;
  const double ratio = mathfn::exp(special::ln_gamma((nu + 1.0) / 2.0) - special::ln_gamma(nu / 2.0));
  const double kernel = mathfn::pow(t * t / nu + 1.0, -(nu + 1.0) / 2.0);
  return ratio * kernel / std::sqrt(nu * kPi) / d.scale;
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
  const double i =
      r > 1.0 ? special::ibeta(nu / 2.0, 0.5, 1.0 / (1.0 + r)) : special::ibetac(0.5, nu / 2.0, r / (1.0 + r));
  return x <= d.location ? i / 2.0 : 1.0 - i / 2.0;
}

Result<double> ppf(const StudentT& d, double x) {
  if (!(x >= 0.0 && x <= 1.0)) return outside_unit_interval();
  const double nu = d.freedom;
  if (std::isinf(nu)) return normal_ppf(d.location, d.scale, x);
  const bool upper = x >= 0.5;
  double one_minus_w;
  const double w = special::ibeta_inv(nu / 2.0, 0.5, upper ? 2.0 * (1.0 - x) : 2.0 * x, &one_minus_w);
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

double pmf(const Poisson& d, uint64_t k) noexcept {
  const double kf = static_cast<double>(k);
  const double ln_fact =
      k < 171 ? mathfn::log(special::factorial(static_cast<unsigned>(k))) : special::ln_gamma(kf + 1.0);
  return mathfn::exp(mathfn::log(d.lambda) * kf - d.lambda - ln_fact);
}

double cdf(const Poisson& d, double k) noexcept {
  if (std::isnan(k) || std::isinf(d.lambda)) return kNaN;
  if (k < 0.0) return 0.0;
  constexpr double kMaxCount = 18446744073709551615.0;  // rounds to 2^64
  const double m = std::fmin(std::floor(k), kMaxCount) + 1.0;
  return special::gamma_q(m, d.lambda);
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
        k == 0.0 ? -lambda_ : -stirling_error(k) - deviance(k, lambda_) - 0.5 * mathfn::log(2.0 * kPi * k);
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
