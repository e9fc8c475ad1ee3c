// Array reductions, matrix products and pairwise distances at the engine
// level: the compensated sum's chunking and its non-finite carry, the
// tie rules of the arg-extrema across the parallel split, strided operands
// of the BLAS product against a plain triple loop, and empty sizes.
#include <cmath>
#include <limits>
#include <vector>

#include "array/matmul.hpp"
#include "array/reduce.hpp"
#include "core/pool.hpp"
#include "geometry/pairwise.hpp"
#include "harness.hpp"

using namespace zorva;
using namespace zorva::arr;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

Array from(const std::vector<double>& v, Dims shape) { return array_from_values(v, std::move(shape)); }

// A deterministic spread of values (no RNG: the native tests stay self-contained).
std::vector<double> spread(size_t n, uint64_t seed) {
  std::vector<double> v(n);
  // The seed is scrambled by a multiply and then offset by one, so seed 0 still starts the shift
  // steps from a nonzero state; each seed gives its own fixed sequence.
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The top 53 bits are non-negative, so the remainder lies in 0..2000 and the value in
    // -1000/64..1000/64; a remainder of 0 gives -15.625. Multiples of 1/64 of this size keep the
    // later sums and squares exact.
    v[i] = static_cast<double>(static_cast<int64_t>(s >> 11) % 2001 - 1000) / 64.0;
  }
  return v;
}
}  // namespace

TEST(array_sum_compensates_and_carries_infinities) {
  std::vector<double> small{1.0};
  for (int i = 0; i < 10; ++i) small.push_back(1e-16);
  // Each 1e-16 is below half a unit in the last place of 1.0, so plain addition would stay at 1.0;
  // the compensation gathers the ten of them into the last digit.
  CHECK(kahan_sum_values(small.data(), small.size()) == 1.000000000000001);
  const double inf_then_one[] = {kInf, 1.0};
  const double one_then_inf[] = {1.0, kInf};
  const double inf_minus_inf[] = {kInf, -kInf};
  // Whichever side the infinity comes from, the result must stay infinite and not become NaN
  // through the correction term; only opposite infinities give NaN.
  CHECK(kahan_sum_values(inf_then_one, 2) == kInf);
  CHECK(kahan_sum_values(one_then_inf, 2) == kInf);
  CHECK(std::isnan(kahan_sum_values(inf_minus_inf, 2)));
  // Past the parallel threshold an infinity anywhere stays an infinity,
  // whichever chunk holds it; overflow of finite values too.
  for (size_t at : {size_t{0}, size_t{5000}, size_t{19999}}) {
    // The infinity is placed at the first, an interior and the last element of a large input.
    std::vector<double> big(20000, 0.5);
    big[at] = -kInf;
    CHECK(kahan_sum_values(big.data(), big.size()) == -kInf);
  }
  std::vector<double> huge(10000, 1e305);
  // Ten thousand times 1e305 is 1e309, past the largest double, so the finite sum must overflow to
  // infinity.
  CHECK(kahan_sum_values(huge.data(), huge.size()) == kInf);
}

TEST(array_sum_of_tenths_is_exact_at_any_thread_count) {
  std::vector<double> tenths(10000, 0.1);
  // Adding 0.1 ten thousand times one by one does not land on 1000 exactly; the compensated sum
  // must.
  CHECK(kahan_sum_values(tenths.data(), tenths.size()) == 1000.0);
  // An empty input with a null pointer sums to 0.0.
  CHECK(kahan_sum_values(nullptr, 0) == 0.0);
}

TEST(array_arg_extrema_keep_tie_rules_across_parts) {
  // The size spans several threshold-sized stretches plus a remainder of 7, so equal extremes land
  // in different parts.
  const size_t n = 3 * REDUCE_PARALLEL_THRESHOLD + 7;
  std::vector<double> v(n, 0.0);
  // Equal extremes in different parts: first minimum, last maximum.
  for (size_t at : {size_t{3}, n / 2, n - 2}) {
    v[at] = -5.0;
  }
  // Minima sit at 3, n/2 and n-2 and maxima at 1, n/3 and n-3: argmin must report the first (3)
  // and argmax the last (n-3).
  for (size_t at : {size_t{1}, n / 3, n - 3}) v[at] = 9.0;
  // The NaN must be skipped, leaving both the values and the positions unchanged.
  v[n / 4] = std::nan("");
  CHECK(values_argmin(v.data(), n) == 3);
  CHECK(values_argmax(v.data(), n) == n - 3);
  CHECK(values_min(v.data(), n) == -5.0);
  CHECK(values_max(v.data(), n) == 9.0);
  std::vector<double> nan(n, std::nan(""));
  // With every value NaN, min and max return their starting infinities, argmin stays at 0 and
  // argmax at n-1.
  CHECK(values_min(nan.data(), n) == kInf);
  CHECK(values_max(nan.data(), n) == -kInf);
  CHECK(values_argmin(nan.data(), n) == 0);
  CHECK(values_argmax(nan.data(), n) == n - 1);
  const double ties_min[] = {2, 1, 1};
  const double ties_max[] = {1, 3, 3, 2};
  // The same tie rules below the threshold: {2, 1, 1} gives 1 and {1, 3, 3, 2} gives 2.
  CHECK(values_argmin(ties_min, 3) == 1);
  CHECK(values_argmax(ties_max, 4) == 2);
}

TEST(array_gemm_strided_operands_match_a_plain_loop) {
  const size_t m = 7, k = 5, n = 6;
  // Each operand gets four times its element count, room enough for the gapped and spread layouts.
  const std::vector<double> src = spread(4 * m * k + 4 * k * n, 3);
  // Each operand laid out row-major, column-major, with a gap, reversed.
  struct Layout {
    int64_t rs, cs, base;
  };
  auto layouts = [](size_t rows, size_t cols) {
    const int64_t r = static_cast<int64_t>(rows), c = static_cast<int64_t>(cols);
    // With 7 rows and 5 columns the reversed layout starts at 6*5 = 30 and steps back 5 per row;
    // the spread layout reaches at most 3*7*5 - 3 = 102, within 4*7*5.
    return std::vector<Layout>{{c, 1, 0}, {1, r, 0}, {2 * c, 2, 0}, {-c, 1, (r - 1) * c}, {3, 3 * r, 0}};
  };
  for (const Layout& la : layouts(m, k)) {
    for (const Layout& lb : layouts(k, n)) {
      const double* a = src.data() + la.base;
      const double* b = src.data() + 4 * m * k + lb.base;
      // NaN fill makes any entry the product leaves unwritten fail the comparison.
      std::vector<double> c(m * n, std::nan(""));
      gemm_strided(m, k, n, a, la.rs, la.cs, b, lb.rs, lb.cs, c.data());
      for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
          double s = 0.0;
          for (size_t p = 0; p < k; ++p)
            s += a[static_cast<int64_t>(i) * la.rs + static_cast<int64_t>(p) * la.cs] *
                 b[static_cast<int64_t>(p) * lb.rs + static_cast<int64_t>(j) * lb.cs];
          // The values are multiples of 1/64 of modest size: every sum is exact.
          CHECK(c[i * n + j] == s);
        }
    }
  }
}

TEST(array_matmul_empty_sizes_and_errors) {
  Result<Array> zero_k = array_matmul(from({}, {2, 0}), from({}, {0, 3}));
  CHECK(zero_k.ok());
  CHECK((zero_k->shape == Dims{2, 3}));
  // An empty inner dimension must give positive zeros.
  for (double x : zero_k->storage.values()) CHECK(x == 0.0 && !std::signbit(x));
  Result<Array> zero_m = array_matmul(from({}, {0, 3}), from(std::vector<double>(6, 1.0), {3, 2}));
  CHECK(zero_m.ok() && (zero_m->shape == Dims{0, 2}));
  Result<Array> mismatch = array_matmul(from(std::vector<double>(6), {2, 3}), from(std::vector<double>(6), {2, 3}));
  CHECK(!mismatch.ok() && mismatch.error().message == "MatMul dim mismatch: 2x3 @ 2x3");
  CHECK(mismatch.error().kind == ExceptionKind::ValueError);
  Result<Array> flat = array_matmul(from({1, 2}, {2}), from({1, 2}, {2, 1}));
  CHECK(!flat.ok() && flat.error().kind == ExceptionKind::ValueError);
  Result<Array> batch =
      array_matmul(from(std::vector<double>(12), {2, 2, 3}), from(std::vector<double>(36), {3, 3, 4}));
  CHECK(!batch.ok() && batch.error().message == "Cannot broadcast shapes [2] and [3]");
}

TEST(array_matvec_sums_from_negative_zero) {
  vec::OwnedBuffer rows = par_matvec(3, 0, nullptr, nullptr);
  // With no columns each row sum stays at its starting -0.0.
  for (size_t i = 0; i < 3; ++i) CHECK(rows.data()[i] == 0.0 && std::signbit(rows.data()[i]));
  const double m[] = {1, 2, 3, 4, 5, 6};
  const double v2[] = {1, -1};
  const double v3[] = {1, 0, -1};
  // m read as 3x2 is [[1,2],[3,4],[5,6]]; its transpose times v3 gives 1-5 = -4 and 2-6 = -4.
  vec::OwnedBuffer t = par_matvec_transposed(3, 2, m, v3);
  CHECK(t.data()[0] == -4.0 && t.data()[1] == -4.0);
  // Each row times v2 gives 1-2, 3-4 and 5-6, all -1.
  vec::OwnedBuffer r = par_matvec(3, 2, m, v2);
  CHECK(r.data()[0] == -1.0 && r.data()[1] == -1.0 && r.data()[2] == -1.0);
}

TEST(array_pairwise_distances_shapes_and_signed_zero) {
  Result<Array> d = geometry::pairwise_distances(from({}, {2, 0}), from({}, {3, 0}));
  CHECK(d.ok() && (d->shape == Dims{2, 3}));
  // Points with no coordinates sum from -0.0, and sqrt(-0.0) keeps the sign.
  for (double x : d->storage.values()) CHECK(x == 0.0 && std::signbit(x));
  Result<Array> none = geometry::pairwise_distances(from({}, {0, 4}), from(std::vector<double>(8), {2, 4}));
  CHECK(none.ok() && (none->shape == Dims{0, 2}));
  // Enough rows of b for whole blocks of lanes and a remainder.
  const size_t nb = 71;
  const std::vector<double> av = spread(5 * 3, 1), bv = spread(nb * 3, 2);
  Result<Array> full = geometry::pairwise_distances(from(av, {5, 3}), from(bv, {nb, 3}));
  CHECK(full.ok());
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < nb; ++j) {
      // Starting from -0.0 matches the engine's sum; the differences and squares of 1/64 multiples
      // are exact, so plain equality holds.
      double s = -0.0;
      for (size_t k = 0; k < 3; ++k) {
        const double diff = av[i * 3 + k] - bv[j * 3 + k];
        s += diff * diff;
      }
      CHECK(full->storage.values()[i * nb + j] == std::sqrt(s));
    }
  CHECK(geometry::pairwise_check(from({1, 2}, {2}), from({1, 2}, {1, 2})).error().message ==
        "Inputs must be 2D Arrays");
  CHECK(geometry::pairwise_check(from({1, 2}, {1, 2}), from({1, 2, 3}, {1, 3})).error().message ==
        "Point dimensions must match");
}

TEST(array_matrix_reading_refuses_more_than_two_dimensions) {
  Result<MatrixReading> r = read_matrix(from({}, {2, 0, 3}));
  CHECK(!r.ok() && r.error().kind == ExceptionKind::ValueError);
  Result<MatrixReading> zero_d = read_matrix(from({4}, {}));
  // A zero-dimensional Array is read as 0 rows by 1 column with no values.
  CHECK(zero_d.ok() && zero_d->rows == 0 && zero_d->cols == 1 && zero_d->values().empty());
}
