// gamma, ln_gamma and erf: the values at the poles and the special points,
// and the whole-input maps (pool parts against the plain loop, lazy results
// over virtual sources).
#include <cmath>
#include <limits>
#include <vector>

#include "harness.hpp"
#include "special/functions.hpp"
#include "special/special_map.hpp"
#include "vector/elementfn.hpp"

using namespace zorva;
using special::Rule;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool close(double a, double b, double rel = 1e-14) { return std::fabs(a - b) <= rel * std::fabs(b); }
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}
}  // namespace

TEST(gamma_at_poles_and_limits) {
  struct Row {
    double x, gamma, ln_gamma;
  };
  const Row rows[] = {
      {0.0, kInf, kInf},  {-0.0, -kInf, kInf},  {-1.0, kNaN, kInf},
      {-2.0, kNaN, kInf}, {-1e300, kNaN, kInf}, {-kInf, kNaN, kInf},
      {kInf, kInf, kInf}, {kNaN, kNaN, kNaN},   {172.0, kInf, 711.71472580229},
  };
  for (const Row& r : rows) {
    CHECK(same(special::gamma(r.x), r.gamma));
    if (std::isfinite(r.ln_gamma))
      CHECK(close(special::ln_gamma(r.x), r.ln_gamma, 1e-12));
    else
      CHECK(same(special::ln_gamma(r.x), r.ln_gamma));
  }
}

TEST(gamma_values) {
  double fact = 1.0;
  for (int k = 1; k <= 25; ++k) {
    CHECK(close(special::gamma(k), fact));
    CHECK(close(special::ln_gamma(k), std::log(fact), 1e-13) || fact == 1.0);
    CHECK(special::factorial(static_cast<unsigned>(k - 1)) == fact || k > 23);
    fact *= k;
  }
  const double sqrt_pi = 1.7724538509055159;
  CHECK(close(special::gamma(0.5), sqrt_pi));
  CHECK(close(special::gamma(-0.5), -2.0 * sqrt_pi));
  CHECK(close(special::gamma(-1.5), 4.0 / 3.0 * sqrt_pi));
  CHECK(close(special::ln_gamma(-0.5), std::log(2.0 * sqrt_pi)));
  CHECK(close(special::ln_gamma(-2.5), std::log(8.0 / 15.0 * sqrt_pi)));
  CHECK(special::factorial(170) > 7.25e306 && std::isfinite(special::factorial(170)));
}

TEST(erf_special_values) {
  CHECK(std::isnan(special::erf_value(kNaN)));
  CHECK(special::erf_value(kInf) == 1.0);
  CHECK(special::erf_value(-kInf) == -1.0);
  CHECK(same(special::erf_value(-0.0), 0.0));
  CHECK(same(special::erf_value(0.0), 0.0));
  CHECK(close(special::erf_value(1.0), 0.8427007929497149));
  CHECK(close(special::erf_value(-0.5), -0.5204998778130465));
  CHECK(special::erf_value(6.0) == 1.0);
  CHECK(same(special::apply_rule(Rule::Erf, -0.0), 0.0));
}

TEST(map_values_matches_the_rule_at_every_length) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{50001}}) {
    std::vector<double> in(n), out(n);
    for (size_t i = 0; i < n; ++i) in[i] = -30.0 + 0.0013 * static_cast<double>(i);
    for (Rule r : {Rule::Gamma, Rule::LnGamma, Rule::Erf}) {
      special::map_values(r, in.data(), out.data(), n);
      for (size_t i = 0; i < n; ++i) CHECK(same(out[i], special::apply_rule(r, in[i])));
    }
  }
}

TEST(map_storage_follows_the_source_form) {
  using vec::Storage;
  // A short range is computed inline, a longer one into a buffer.
  Storage small = special::map_storage(Rule::Gamma, Storage(vec::Range{1.0, 1.0, 5}));
  CHECK(small.kind() == Storage::kInline && small.at(4) == 24.0);
  Storage heap = special::map_storage(Rule::Erf, Storage(vec::Range{-2.0, 0.0005, 9000}));
  CHECK(heap.kind() == Storage::kHeap && heap.len() == 9000);
  for (uint64_t i = 0; i < 9000; i += 7) CHECK(same(heap.at(i), special::erf_value(vec::range_at(-2.0, 0.0005, i))));

  // Past the materialisation limit: lazy, computed on each read.
  const uint64_t n = vec::MATERIALIZE_LIMIT + 1;
  Storage lazy = special::map_storage(Rule::LnGamma, Storage(vec::Range{0.25, 1e-6, n}));
  CHECK(lazy.kind() == Storage::kProjected && lazy.len() == n);
  for (uint64_t i : {uint64_t{0}, uint64_t{12345}, n - 1})
    CHECK(same(lazy.at(i), special::ln_gamma(vec::range_at(0.25, 1e-6, i))));

  // A projected source of three elements stays projected.
  Storage three(vec::Projected{3, vec::make_slice_fn(Storage(vec::Range{1.0, 1.0, 10}), 2, 1)});
  Storage g = special::map_storage(Rule::Gamma, three);
  CHECK(g.kind() == Storage::kProjected && g.len() == 3);
  CHECK(g.at(0) == 2.0 && g.at(2) == 24.0);
}

TEST(gamma_far_left_keeps_subnormals_and_signs) {
  CHECK(special::gamma(-171.5) == 1.9316265431712e-310);
  CHECK(special::gamma(-172.5) == -1.11978350329e-312);
  CHECK(special::gamma(-177.5) == 5e-324);
  CHECK(same(special::gamma(-178.3), -0.0));  // negative on (-179, -178), below the subnormals
  CHECK(same(special::gamma(-183.9), 0.0));
  CHECK(same(special::gamma(-200.5), -0.0));
  CHECK(same(special::gamma(-1e15 - 0.5), -0.0));
  CHECK(std::isnan(special::gamma(-180.0)));
}

TEST(arcsine_complement_keeps_small_arguments) {
  // (2/π) acos(sqrt(x)), from 40-digit values.
  const double rows[][2] = {{1e-16, 0.9999999936338023},
                            {1e-8, 0.9999363380226571},
                            {1e-3, 0.9798649583666225},
                            {3.9e-3, 0.9602172205201711}};
  for (const auto& r : rows) CHECK(close(special::ibetac(0.5, 0.5, r[0]), r[1], 4e-16));
  // Away from the shortcut the library's value is kept, and the two agree.
  CHECK(close(special::ibetac(0.5, 0.5, 0.3), 1.0 - special::ibeta(0.5, 0.5, 0.3), 4e-16));
}

TEST(incomplete_gamma_on_both_sides_of_the_uniform_expansion) {
  // Q(a, x) from mpmath's incomplete gamma at 40 digits; a = 4999 is the
  // library's, the rest Temme's expansion (non-integer a included).
  struct Row {
    double a, x, q, rel;
  };
  const Row rows[] = {
      {4999.0, 4900.0, 0.9199656591102491, 1e-14},
      {5000.0, 4900.0, 0.9220550437734861, 1e-15},
      {7777.25, 7000.0, 1.0, 0.0},
      {7777.25, 7777.25, 0.49849208767328385, 1e-15},
      {7777.25, 7800.0, 0.3968545308628045, 1e-15},
      {7777.25, 9000.0, 4.2502014096871135e-40, 1e-13},
      {1e6 + 0.5, 999000.0, 0.841465761692381, 1e-15},
      {1e6 + 0.5, 1003000.0, 0.0013639748842565146, 1e-14},
      {2.5e7, 2.5e7 - 2e4, 0.9999684623868625, 1e-15},
  };
  for (const Row& r : rows) CHECK(close(special::gamma_q(r.a, r.x), r.q, r.rel) || special::gamma_q(r.a, r.x) == r.q);
  CHECK(special::gamma_q(1e6, 0.0) == 1.0 && special::gamma_q(1e6, kInf) == 0.0);
  CHECK(std::isnan(special::gamma_q(1e6, kNaN)) && std::isnan(special::gamma_q(kNaN, 3.0)));
  // a = 2^53 + 3 does not fit a double: with a - x given, Q(a, 2^53) is
  // P(N <= 2^53 + 2) for N ~ Poisson(2^53), not the rounded a's value.
  const double two53 = 9007199254740992.0;
  CHECK(close(special::gamma_q(two53 + 4.0, two53, 3.0), 0.50000001120943990445, 1e-15));
  CHECK(!close(special::gamma_q(two53 + 4.0, two53), 0.50000001120943990445, 1e-9));
}

TEST(stirling_error_and_deviance) {
  // ln n! - ((n + 1/2) ln n - n + ln sqrt(2π)) and x ln(x/m) + m - x, 40-digit values.
  const double stirling[][2] = {{1, 0.08106146679532726},       {2, 0.0413406959554093},
                                {7, 0.01189670994589177},       {15, 0.005554733551962801},
                                {15.5, 0.005375599032926835},   {16, 0.0052076559196096404},
                                {35.5, 0.002347355765761607},   {100, 0.0008333305556349147},
                                {1e5, 8.333333333305556e-07}};
  // (absolute: the mass takes it as a term of its exponent)
  for (const auto& r : stirling) CHECK(std::fabs(special::stirling_error(r[0]) - r[1]) <= 2e-16);
  struct Row {
    double x, m, want;
  };
  const Row deviance[] = {
      {3.0, 1.0, 1.2958368660043291},  // where the series hands over to the logarithm
      {2.9999, 1.0, 1.2957270064421471},  {3.0001, 1.0, 1.2959467288998443},
      {1.0, 3.0, 0.9013877113318903},     {100.0, 100.5, 0.0012458488960926388},
      {1e10, 1e10 + 1e5, 0.4999966666916665}, {1.0, 1e-300, 689.7755278982137},
      {5.0, 5e-324, 3725.2475491690766},  // x / m overflows
  };
  for (const Row& r : deviance) CHECK(close(special::deviance(r.x, r.m), r.want, 4e-15));
}
