// The distributions' samplers on seeded generators (the Python classes draw
// from unseeded per-thread generators only), and the quantile functions as
// inverses of the distribution functions.
#include <cmath>
#include <limits>
#include <vector>

#include "core/rng.hpp"
#include "harness.hpp"
#include "stats/distributions.hpp"

using namespace zorva;
using rng::ChaCha12;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Moments {
  double mean, var;
};
template <class Draw>
Moments moments(int n, Draw draw) {
  double m = 0.0, s = 0.0;
  for (int i = 1; i <= n; ++i) {
    const double x = draw();
    const double d = x - m;
    m += d / i;
    s += d * (x - m);
  }
  return {m, s / (n - 1)};
}
}  // namespace

TEST(exponential_tables) {
  const rng::ZigguratTables& t = rng::exponential_tables();
  CHECK(t.x[1] == rng::kExpTailStart);
  CHECK(t.x[256] == 0.0 && t.f[256] == 1.0);
  for (int i = 0; i < 256; ++i) CHECK(t.x[i + 1] < t.x[i] && t.f[i + 1] > t.f[i]);
  // Every layer has the same area V; the recurrence closes near x = 0.
  for (int i = 1; i < 255; ++i) CHECK(std::fabs(t.x[i] * (t.f[i + 1] - t.f[i]) - rng::kExpLayerArea) < 1e-12);
  CHECK(std::fabs(std::log(rng::kExpLayerArea / t.x[255] + t.f[255])) < 1e-12);
}

TEST(exponential_sampler_distribution) {
  ChaCha12 g = ChaCha12::from_seed(31);
  const int n = 1000000;
  std::vector<double> xs(n);
  g.fill_exponential(xs);
  double sum = 0, sq = 0;
  int below_one = 0, tail = 0;
  for (double x : xs) {
    CHECK(x >= 0.0 && std::isfinite(x));
    sum += x;
    sq += x * x;
    below_one += x < 1.0;
    tail += x > rng::kExpTailStart;
  }
  const double mean = sum / n, var = sq / n - mean * mean;
  CHECK(std::fabs(mean - 1.0) < 0.005);
  CHECK(std::fabs(var - 1.0) < 0.01);
  CHECK(std::fabs(below_one / double(n) - 0.6321205588) < 0.002);
  // P(X > R) = 4.54e-4: about 454 samples from the tail.
  CHECK(tail > 360 && tail < 550);
}

TEST(gamma_variate_moments) {
  for (double shape : {0.05, 0.5, 1.0, 2.5, 50.0, 1e6}) {
    ChaCha12 g = ChaCha12::from_seed(static_cast<uint64_t>(shape * 1000));
    const int n = 400000;
    Moments m = moments(n, [&] { return stats::gamma_variate(g, shape); });
    // mean and variance are both `shape`; the bounds are about five
    // standard errors.
    CHECK(std::fabs(m.mean - shape) < 5.0 * std::sqrt(shape / n));
    CHECK(std::fabs(m.var / shape - 1.0) < 5.0 * std::sqrt((2.0 + 6.0 / shape) / n));
  }
}

TEST(poisson_sampler_moments) {
  for (double lambda : {0.01, 0.7, 5.0, 29.5, 30.0, 31.7, 1000.0, 2.5e7, 1e17}) {
    ChaCha12 g = ChaCha12::from_seed(static_cast<uint64_t>(lambda * 10) + 1);
    const stats::PoissonSampler draw(lambda);
    const int n = 300000;
    bool integral = true;
    Moments m = moments(n, [&] {
      const double k = draw(g);
      integral &= k >= 0.0 && k == std::floor(k);
      return k;
    });
    CHECK(integral);
    CHECK(std::fabs(m.mean - lambda) < 5.0 * std::sqrt(lambda / n));
    CHECK(std::fabs(m.var / lambda - 1.0) < 5.0 * std::sqrt((2.0 + 1.0 / lambda) / n));
  }
}

// The rejection sampler's counts against the mass function (a chi-square
// statistic over the cells holding all but a sliver of the mass).
TEST(poisson_sampler_matches_mass_function) {
  for (double lambda : {12.0, 30.0, 64.5}) {
    const stats::Poisson d{lambda};
    const stats::PoissonSampler draw(lambda);
    ChaCha12 g = ChaCha12::from_seed(99);
    const int n = 500000;
    const int cells = static_cast<int>(lambda * 3) + 10;
    std::vector<int> count(cells + 1, 0);
    for (int i = 0; i < n; ++i) {
      const double k = draw(g);
      ++count[k < cells ? static_cast<int>(k) : cells];
    }
    double chi2 = 0.0;
    int used = 0;
    for (int k = 0; k < cells; ++k) {
      const double expected = n * stats::pmf(d, static_cast<uint64_t>(k));
      if (expected < 20.0) continue;
      chi2 += (count[k] - expected) * (count[k] - expected) / expected;
      ++used;
    }
    // Mean `used`, standard deviation sqrt(2 used): far below a biased sampler.
    CHECK(chi2 < used + 6.0 * std::sqrt(2.0 * used));
  }
}

TEST(quantiles_invert_distribution_functions) {
  const double ps[] = {1e-12, 1e-6, 0.01, 0.25, 0.5, 0.75, 0.975, 1.0 - 1e-9};
  const stats::Normal normal{1.5, 3.0};
  for (double p : ps) CHECK(std::fabs(stats::cdf(normal, stats::ppf(normal, p).value()) - p) <= 1e-13 + 1e-12 * p);
  for (double nu : {0.3, 1.0, 2.0, 7.5, 1e3, 1e12, kInf}) {
    const stats::StudentT t{-2.0, 0.5, nu};
    for (double p : ps) {
      const double q = stats::ppf(t, p).value();
      CHECK(std::fabs(stats::cdf(t, q) - p) <= 1e-12 * std::fmin(p, 1.0 - p) + 1e-15);
    }
  }
  const stats::Exponential e{0.25};
  for (double p : ps) CHECK(std::fabs(stats::cdf(e, stats::ppf(e, p)) - p) <= 1e-15 + 1e-14 * p);
}

TEST(student_t_with_large_freedom_keeps_its_digits) {
  // Towards the normal distribution as the freedom grows; at 1e20 the two
  // agree to rounding, where y = nu / (nu + t^2) itself would round to 1.
  const stats::Normal z{0.0, 1.0};
  for (double x : {-3.0, -0.1, 0.7, 2.0}) {
    const stats::StudentT t{0.0, 1.0, 1e20};
    CHECK(std::fabs(stats::cdf(t, x) - stats::cdf(z, x)) < 1e-14);
    CHECK(std::fabs(stats::ppf(t, stats::cdf(z, x)).value() - x) < 1e-12);
  }
}
