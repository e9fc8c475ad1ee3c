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
