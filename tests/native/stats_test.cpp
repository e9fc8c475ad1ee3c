#include <cmath>
#include <limits>
#include <vector>

#include "harness.hpp"
#include "stats/descriptive.hpp"
#include "stats/inferential.hpp"

using namespace zorva;
using namespace zorva::stats;

namespace {

bool near(double got, double want, double rel) {
  return std::fabs(got - want) <= rel * std::fmax(std::fabs(want), 1e-300);
}

// Central moments by a two-pass sum in long double.
struct Reference {
  long double mean = 0, m2 = 0, m3 = 0, m4 = 0;
};
Reference reference(const std::vector<double>& v) {
  Reference r;
  for (double x : v) r.mean += x;
  r.mean /= static_cast<long double>(v.size());
  for (double x : v) {
    const long double d = x - r.mean;
    r.m2 += d * d;
    r.m3 += d * d * d;
    r.m4 += d * d * d * d;
  }
  return r;
}

// A skewed sample far from zero: the moments must survive the offset.
std::vector<double> skewed(size_t n, double offset) {
  std::vector<double> v(n);
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const double u = static_cast<double>(s >> 11) * 0x1.0p-53;
    v[i] = offset + u * u * 10.0;
  }
  return v;
}

}  // namespace

// Block boundaries, part boundaries and the merges between them all give the
// central moments of the whole run.
TEST(stats_moments_match_two_pass_reference) {
  for (size_t n : {size_t{2}, size_t{3}, size_t{511}, size_t{512}, size_t{513}, size_t{4097}, size_t{100003}}) {
    for (double offset : {0.0, 1e6}) {
      const std::vector<double> v = skewed(n, offset);
      const Reference want = reference(v);
      for (const MomentState& got : {par_moments(v), moments_sequential(v)}) {
        CHECK(got.count == static_cast<double>(n));
        CHECK(near(got.mean, static_cast<double>(want.mean), 1e-15));
        // The offset costs digits in any one-pass method (the means carry
        // the rounding of 1e6); the bounds are far below what a wrong merge
        // term gives.
        const double m2 = static_cast<double>(want.m2);
        CHECK(near(got.m2, m2, 1e-11));
        // m3 relative to its natural scale (it is 0 for two values).
        CHECK(std::fabs(got.m3 - static_cast<double>(want.m3)) <= 1e-9 * m2 * std::sqrt(m2));
        CHECK(near(got.m4, static_cast<double>(want.m4), 1e-10));
      }
    }
  }
}

// A repeated value whose rounded block mean is not the value itself still
// has no spread at all, whatever the split.
TEST(stats_constant_runs_have_exactly_zero_moments) {
  for (size_t n : {size_t{2}, size_t{1000}, size_t{100001}}) {
    const std::vector<double> v(n, 0.1);
    const MomentState s = par_moments(v);
    CHECK(s.mean == 0.1);
    CHECK(s.m2 == 0.0 && s.m3 == 0.0 && s.m4 == 0.0);
    Result<Summary> d = describe_values(v);
    CHECK(d.ok());
    CHECK(d->variance == 0.0 && d->skewness == 0.0 && d->kurtosis == 0.0);
  }
}

TEST(stats_merge_with_empty_state_is_identity) {
  const MomentState a{3.0, 2.0, 1.5, -0.25, 4.0};
  const MomentState e{};
  for (const MomentState& m : {moment_merge(a, e), moment_merge(e, a)}) {
    CHECK(m.count == a.count && m.mean == a.mean && m.m2 == a.m2 && m.m3 == a.m3 && m.m4 == a.m4);
  }
}

// Closed forms of Student's t: df = 1 is Cauchy, df = 2 has
// p = 1 - |t| / sqrt(2 + t²); 2.776445105197799 is the two-sided 5% point
// for df = 4; df = inf is the normal distribution.
TEST(stats_student_t_p_values) {
  const double pi = 3.14159265358979323846;
  for (double t : {0.1, 1.0, 3.0, 50.0, -7.5}) {
    CHECK(near(student_t_two_sided_p(t, 1.0), 1.0 - 2.0 / pi * std::atan(std::fabs(t)), 1e-13));
    CHECK(near(student_t_two_sided_p(t, 2.0), 1.0 - std::fabs(t) / std::sqrt(2.0 + t * t), 1e-12));
  }
  CHECK(near(student_t_two_sided_p(2.776445105197799, 4.0), 0.05, 1e-12));
  CHECK(near(student_t_two_sided_p(1.959963984540054, std::numeric_limits<double>::infinity()), 0.05, 1e-12));
  CHECK(student_t_two_sided_p(0.0, 3.0) == 1.0);
  CHECK(student_t_two_sided_p(std::numeric_limits<double>::infinity(), 3.0) == 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CHECK(std::isnan(student_t_two_sided_p(nan, 3.0)));
  CHECK(std::isnan(student_t_two_sided_p(1.0, nan)));
  CHECK(std::isnan(student_t_two_sided_p(1.0, 0.0)));
  // Tiny p values keep their digits (no 1 - x cancellation).
  CHECK(near(student_t_two_sided_p(1e4, 1.0), 1.0 - 2.0 / pi * std::atan(1e4), 1e-9));
}

TEST(stats_correlation_matrix_cells) {
  // rows [1, 2, 3] and [1, 2, 2]: r = 0.5 / sqrt(2 * 1/3) = sqrt(3) / 2.
  const double data[] = {1, 2, 3, 1, 2, 2};
  Result<vec::OwnedBuffer> m = correlation_matrix(data, 2, 3);
  CHECK(m.ok());
  const double* c = m->data();
  CHECK(c[0] == 1.0 && c[3] == 1.0);
  CHECK(near(c[1], std::sqrt(3.0) / 2.0, 1e-15));
  CHECK(c[1] == c[2]);
}

// Every cell equals Pearson's r of the two rows; a constant row has 1.0 on
// the diagonal and 0 elsewhere.
TEST(stats_correlation_matrix_matches_pairwise_pearson) {
  const size_t r = 37, c = 301;
  std::vector<double> data = skewed(r * c, 5.0);
  for (size_t k = 0; k < c; ++k) data[4 * c + k] = 2.0;
  Result<vec::OwnedBuffer> m = correlation_matrix(data, r, c);
  CHECK(m.ok());
  const double* cell = m->data();
  for (size_t i = 0; i < r; ++i) {
    CHECK(cell[i * r + i] == 1.0);
    for (size_t j = 0; j < r; ++j) {
      if (i == j) continue;
      CHECK(cell[i * r + j] == cell[j * r + i]);
      if (i == 4 || j == 4) {
        CHECK(cell[i * r + j] == 0.0);
        continue;
      }
      Result<double> p =
          pearson_of(std::span<const double>(data.data() + i * c, c), std::span<const double>(data.data() + j * c, c));
      CHECK(p.ok());
      CHECK(std::fabs(cell[i * r + j] - p.value()) < 1e-13);
    }
  }
}

TEST(stats_correlation_matrix_refusals_and_empty) {
  const double data[] = {1, 2, 3};
  Result<vec::OwnedBuffer> one_column = correlation_matrix(data, 3, 1);
  CHECK(!one_column.ok());
  CHECK(one_column.error().message == "Need at least 2 observations per variable");
  Result<vec::OwnedBuffer> no_rows = correlation_matrix({}, 0, 5);
  CHECK(no_rows.ok() && no_rows->size() == 0);
}
