// The linear-algebra engine: identities of the decompositions on random
// well-conditioned matrices in several layouts (row-major, transposed,
// strided with a reversed axis), the fixed examples, the error texts and
// the IEEE results of singular and NaN input.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "array/gram.hpp"
#include "core/blas_scope.hpp"
#include "core/fatal.hpp"
#include "core/pool.hpp"
#include "harness.hpp"
#include "linalg/linalg.hpp"
#include "linalg/pack.hpp"
#include "targets.hpp"

namespace zorva {
// *f(...) on a temporary result: its value, or a test failure when it is an error.
template <class T>
T operator*(Result<T>&& r) {
  if (!r.ok()) throw Failure{"unexpected error: " + r.error().message};
  return std::move(r).value();
}
}  // namespace zorva

using namespace zorva;
using namespace zorva::blas;
using namespace zorva::linalg;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// An array value for the tests: its own storage, shape, strides and offset.
struct Arr {
  std::vector<double> data;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  uint64_t offset = 0;
  View view() const { return View{data, shape, strides, offset}; }
  double at(uint64_t i, uint64_t j) const {
    return data[static_cast<size_t>(static_cast<int64_t>(offset) + static_cast<int64_t>(i) * strides[0] +
                                    static_cast<int64_t>(j) * strides[1])];
  }
};

// A plain dense matrix for the reference arithmetic of the tests.
struct M {
  uint64_t r = 0, c = 0;
  std::vector<double> v;
  double& operator()(uint64_t i, uint64_t j) { return v[i * c + j]; }
  double operator()(uint64_t i, uint64_t j) const { return v[i * c + j]; }
};

M zeros(uint64_t r, uint64_t c) { return M{r, c, std::vector<double>(r * c, 0.0)}; }
M from(const Matrix& m) {
  M out{m.rows, m.cols, {}};
  out.v.assign(m.values.data(), m.values.data() + m.rows * m.cols);
  return out;
}
M mul(const M& a, const M& b) {
  M out = zeros(a.r, b.c);
  for (uint64_t i = 0; i < a.r; ++i)
    for (uint64_t k = 0; k < a.c; ++k)
      for (uint64_t j = 0; j < b.c; ++j) out(i, j) += a(i, k) * b(k, j);
  return out;
}
M transpose(const M& a) {
  M out = zeros(a.c, a.r);
  for (uint64_t i = 0; i < a.r; ++i)
    for (uint64_t j = 0; j < a.c; ++j) out(j, i) = a(i, j);
  return out;
}
M identity(uint64_t n) {
  M out = zeros(n, n);
  for (uint64_t i = 0; i < n; ++i) out(i, i) = 1.0;
  return out;
}
double max_abs_diff(const M& a, const M& b) {
  CHECK(a.r == b.r && a.c == b.c);
  double d = 0;
  for (size_t i = 0; i < a.v.size(); ++i) d = std::max(d, std::fabs(a.v[i] - b.v[i]));
  return d;
}
double max_abs(const M& a) {
  double d = 0;
  for (double x : a.v) d = std::max(d, std::fabs(x));
  return d;
}
bool same_bits(const M& a, const M& b) {
  return a.r == b.r && a.c == b.c && std::memcmp(a.v.data(), b.v.data(), a.v.size() * sizeof(double)) == 0;
}

// Row-major array of a matrix.
Arr row_major(const M& m) { return Arr{m.v, {m.r, m.c}, {static_cast<int64_t>(m.c), 1}, 0}; }
Arr row_major(uint64_t r, uint64_t c, std::vector<double> v) {
  return Arr{std::move(v), {r, c}, {static_cast<int64_t>(c), 1}, 0};
}
// The same logical matrix as the transposed view of its stored transpose.
Arr transposed_view(const M& m) {
  M t = transpose(m);
  return Arr{t.v, {m.r, m.c}, {1, static_cast<int64_t>(m.r)}, 0};
}
// The same logical matrix inside a larger buffer: rows stored bottom-up
// (negative stride), every other column, after an offset.
Arr strided_view(const M& m) {
  const int64_t row_len = 2 * static_cast<int64_t>(m.c) + 3;
  Arr a;
  a.data.assign(static_cast<size_t>(row_len) * (m.r + 1) + 5, -777.0);
  a.shape = {m.r, m.c};
  a.strides = {-row_len, 2};
  a.offset = 5 + static_cast<uint64_t>(row_len) * (m.r > 0 ? m.r - 1 : 0);
  for (uint64_t i = 0; i < m.r; ++i)
    for (uint64_t j = 0; j < m.c; ++j)
      a.data[static_cast<size_t>(static_cast<int64_t>(a.offset) - static_cast<int64_t>(i) * row_len +
                                 2 * static_cast<int64_t>(j))] = m(i, j);
  return a;
}
std::vector<Arr> layouts(const M& m) { return {row_major(m), transposed_view(m), strided_view(m)}; }

std::mt19937_64& rng() {
  static std::mt19937_64 g(20261212);
  return g;
}
M random(uint64_t r, uint64_t c) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  M m = zeros(r, c);
  for (double& x : m.v) x = u(rng());
  return m;
}
// Diagonally dominant: well conditioned.
M random_well_conditioned(uint64_t n) {
  M m = random(n, n);
  for (uint64_t i = 0; i < n; ++i) m(i, i) += static_cast<double>(n);
  return m;
}
M random_spd(uint64_t n) {
  M b = random(n, n);
  M a = mul(transpose(b), b);
  for (uint64_t i = 0; i < n; ++i) a(i, i) += static_cast<double>(n);
  return a;
}
M random_symmetric(uint64_t n) {
  M b = random(n, n);
  M a = zeros(n, n);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j < n; ++j) a(i, j) = b(i, j) + b(j, i);
  return a;
}

template <class T>
std::string error_text(const Result<T>& r) {
  CHECK(!r.ok());
  CHECK(const_cast<Result<T>&>(r).error().kind == ExceptionKind::ValueError);
  return const_cast<Result<T>&>(r).error().message;
}

const double kEps = 1e-12;

}  // namespace

// ---- shape checks and messages ---------------------------------------------------------

TEST(linalg_square_check_messages) {
  struct Row {
    std::vector<uint64_t> shape;
    const char* op;
    const char* message;  // nullptr: passes
  };
  const Row rows[] = {
      {{2, 3}, "inv", "inv requires square matrix, got [2, 3]"},
      {{}, "det", "det requires square matrix, got []"},
      {{3}, "cholesky", "cholesky requires square matrix, got [3]"},
      {{0}, "eigh", "eigh requires square matrix, got [0]"},
      {{3, 2, 2}, "solve", "solve requires square matrix, got [3, 2, 2]"},
      {{1}, "det", nullptr},
      {{0, 0}, "det", nullptr},
      {{2, 2, 5}, "inv", nullptr},
  };
  for (const Row& r : rows) {
    Status s = check_square(r.op, r.shape);
    if (!r.message) {
      CHECK(s.ok());
    } else {
      CHECK(error_text(s) == r.message);
    }
  }
}

// Arrays that pass the square test without being matrices, and any other
// array that is not two-dimensional, are a ValueError (not a fatal error).
TEST(linalg_non_matrix_input_is_a_value_error) {
  const std::string want = "to_mat only supported for 2D arrays";
  Arr len1{{4.0}, {1}, {1}, 0};
  Arr cube{std::vector<double>(20, 1.0), {2, 2, 5}, {10, 5, 1}, 0};
  Arr vec3{{1, 2, 3}, {3}, {1}, 0};
  Arr scalar{{2.0}, {}, {}, 0};
  for (const Arr* a : {&len1, &cube}) {
    CHECK(error_text(det(a->view())) == want);
    CHECK(error_text(inv(a->view())) == want);
    CHECK(error_text(eigh(a->view())) == want);
    CHECK(error_text(cholesky(a->view())) == want);
  }
  for (const Arr* a : {&len1, &cube, &vec3, &scalar}) {
    CHECK(error_text(svd(a->view())) == want);
    CHECK(error_text(rank(a->view())) == want);
    CHECK(error_text(pseudo_inv(a->view())) == want);
    CHECK(error_text(qr(a->view())) == want);
  }
  // solve: a one-dimensional b of length n passes the row check, then stops.
  Arr a = row_major(2, 2, {1, 2, 3, 4});
  Arr b1{{5, 6}, {2}, {1}, 0};
  CHECK(error_text(solve(a.view(), b1.view())) == want);
  CHECK(error_text(solve(len1.view(), Arr{{1.0}, {1, 1}, {1, 1}, 0}.view())) == want);
}

TEST(linalg_solve_checks_in_order) {
  Arr a = row_major(2, 2, {1, 2, 3, 4});
  Arr rect = row_major(2, 3, {1, 2, 3, 4, 5, 6});
  Arr b3 = row_major(3, 1, {1, 2, 3});
  Arr b0{{1.0}, {}, {}, 0};
  CHECK(error_text(solve(rect.view(), b3.view())) == "solve requires square matrix, got [2, 3]");
  CHECK(error_text(solve(a.view(), b3.view())) == "b rows != A rows");
  CHECK(error_text(solve(a.view(), b0.view())) == "b rows != A rows");  // 0-D b has no rows
}

// ---- determinant -----------------------------------------------------------------------

TEST(linalg_det_examples) {
  CHECK(*det(row_major(2, 2, {1, 2, 3, 4}).view()) == -2.0);
  Arr empty{{}, {0, 0}, {0, 1}, 0};
  CHECK(*det(empty.view()) == 1.0);
  // One row interchange, then an exactly zero pivot: -0.0 and no error.
  double d = *det(row_major(2, 2, {1, 2, 2, 4}).view());
  CHECK(d == 0.0 && std::signbit(d));
  // No scaling: the running product overflows.
  CHECK(*det(row_major(2, 2, {1e200, 0, 0, 1e200}).view()) == kInf);
  CHECK(std::isnan(*det(row_major(2, 2, {1, kNaN, 3, 4}).view())));
  Arr one{{-3.5}, {1, 1}, {1, 1}, 0};
  CHECK(*det(one.view()) == -3.5);
}

// det of a permutation matrix is the sign of the permutation.
TEST(linalg_det_of_permutations) {
  std::vector<int> p = {0, 1, 2, 3, 4};
  int count = 0;
  do {
    M m = zeros(5, 5);
    for (int i = 0; i < 5; ++i) m(i, p[i]) = 1.0;
    int inversions = 0;
    for (int i = 0; i < 5; ++i)
      for (int j = i + 1; j < 5; ++j) inversions += p[i] > p[j];
    const double want = (inversions % 2) ? -1.0 : 1.0;
    for (const Arr& a : layouts(m)) CHECK(*det(a.view()) == want);
    ++count;
  } while (std::next_permutation(p.begin(), p.end()));
  CHECK(count == 120);
}

TEST(linalg_det_identities) {
  for (uint64_t n : {3u, 17u, 50u}) {
    M a = random(n, n), b = random(n, n);
    const double da = *det(row_major(a).view()), db = *det(row_major(b).view());
    const double dab = *det(row_major(mul(a, b)).view());
    CHECK(std::fabs(dab - da * db) <= 1e-9 * std::fabs(da * db) + 1e-300);
    // det A^T = det A; every layout of the same matrix gives the same value.
    CHECK(std::fabs(*det(row_major(transpose(a)).view()) - da) <= 1e-10 * std::fabs(da));
    for (const Arr& v : layouts(a)) CHECK(*det(v.view()) == da);
    // Triangular: the product of the diagonal.
    M t = a;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < i; ++j) t(i, j) = 0.0;
    double prod = 1.0;
    for (uint64_t i = 0; i < n; ++i) prod *= t(i, i);
    CHECK(std::fabs(*det(row_major(t).view()) - prod) <= 1e-12 * std::fabs(prod));
  }
}

// ---- inverse and solve ---------------------------------------------------------------------

TEST(linalg_inv_example_and_identity) {
  M want{2, 2, {-2, 1, 1.5, -0.5}};
  M got = from(*inv(row_major(2, 2, {1, 2, 3, 4}).view()));
  CHECK(max_abs_diff(got, want) < kEps);
  for (uint64_t n : {1u, 6u, 40u, 70u}) {
    M a = random_well_conditioned(n);
    M ref = from(*inv(row_major(a).view()));
    CHECK(max_abs_diff(mul(a, ref), identity(n)) < 1e-12 * static_cast<double>(n));
    CHECK(max_abs_diff(mul(ref, a), identity(n)) < 1e-12 * static_cast<double>(n));
    for (const Arr& v : layouts(a)) CHECK(same_bits(from(*inv(v.view())), ref));
    // The transposed matrix's inverse is the transposed inverse.
    M ti = from(*inv(row_major(transpose(a)).view()));
    CHECK(max_abs_diff(ti, transpose(ref)) < 1e-13 * max_abs(ref) * static_cast<double>(n));
  }
  Arr empty{{}, {0, 0}, {0, 1}, 0};
  Matrix e = *inv(empty.view());
  CHECK(e.rows == 0 && e.cols == 0);
}

TEST(linalg_singular_inverse_and_solve_give_non_finite_values) {
  Arr s = row_major(2, 2, {1, 2, 2, 4});
  M i = from(*inv(s.view()));
  CHECK(std::any_of(i.v.begin(), i.v.end(), [](double x) { return !std::isfinite(x); }));
  M x = from(*solve(s.view(), row_major(2, 1, {1, 1}).view()));
  CHECK(std::any_of(x.v.begin(), x.v.end(), [](double v) { return !std::isfinite(v); }));
  Arr zero = row_major(3, 3, std::vector<double>(9, 0.0));
  CHECK(*det(zero.view()) == 0.0);
  M zi = from(*inv(zero.view()));
  CHECK(std::all_of(zi.v.begin(), zi.v.end(), [](double v) { return !std::isfinite(v); }));
}

TEST(linalg_solve_examples_and_residuals) {
  Arr a = row_major(2, 2, {1, 2, 3, 4});
  CHECK(max_abs_diff(from(*solve(a.view(), row_major(2, 1, {5, 6}).view())), M{2, 1, {-4, 4.5}}) < kEps);
  Matrix two = *solve(a.view(), row_major(2, 2, {5, 1, 6, 0}).view());
  CHECK(two.rows == 2 && two.cols == 2);
  CHECK(max_abs_diff(from(two), M{2, 2, {-4, -2, 4.5, 1.5}}) < kEps);
  for (uint64_t n : {1u, 9u, 60u}) {
    for (uint64_t k : {1u, 4u}) {
      M m = random_well_conditioned(n), b = random(n, k);
      M x = from(*solve(row_major(m).view(), row_major(b).view()));
      CHECK(x.r == n && x.c == k);
      CHECK(max_abs_diff(mul(m, x), b) < 1e-12 * static_cast<double>(n));
      for (const Arr& av : layouts(m))
        for (const Arr& bv : layouts(b)) CHECK(same_bits(from(*solve(av.view(), bv.view())), x));
    }
  }
  // Empty systems: no library call.
  Arr e{{}, {0, 0}, {0, 1}, 0};
  Arr b0{{}, {0, 3}, {3, 1}, 0};
  Matrix r0 = *solve(e.view(), b0.view());
  CHECK(r0.rows == 0 && r0.cols == 3);
  Arr bk{{}, {2, 0}, {0, 1}, 0};
  Matrix r1 = *solve(a.view(), bk.view());
  CHECK(r1.rows == 2 && r1.cols == 0);
}

// ---- Cholesky -----------------------------------------------------------------------------

namespace {
// The row-by-row recurrence written out directly, as the reference for the
// bits of the panelled loop.
bool cholesky_reference(const M& a, M& l) {
  const uint64_t n = a.r;
  l = zeros(n, n);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j <= i; ++j) {
      double s = a(i, j);
      for (uint64_t k = 0; k < j; ++k) s = s - l(i, k) * l(j, k);
      if (j == i) {
        if (s <= 0) return false;
        l(i, i) = std::sqrt(s);
      } else {
        l(i, j) = s / l(j, j);
      }
    }
  return true;
}
}  // namespace

TEST(linalg_cholesky_examples) {
  M l = from(*cholesky(row_major(2, 2, {4, 2, 2, 3}).view()));
  CHECK(max_abs_diff(l, M{2, 2, {2, 0, 1, std::sqrt(2.0)}}) < kEps);
  // The upper triangle is never read.
  CHECK(same_bits(from(*cholesky(row_major(2, 2, {4, 100, 2, 3}).view())), l));
  // A transposed view is factored from its logical elements.
  Arr up{{4, 2, 100, 3}, {2, 2}, {1, 2}, 0};  // logical [[4, 100], [2, 3]]
  CHECK(same_bits(from(*cholesky(up.view())), l));
  Arr empty{{}, {0, 0}, {0, 1}, 0};
  Matrix e = *cholesky(empty.view());
  CHECK(e.rows == 0 && e.cols == 0);
}

TEST(linalg_cholesky_refuses_matrices_that_are_not_positive_definite) {
  const std::vector<std::vector<double>> cases = {
      {1, 2, 2, 1},     // indefinite
      {0, 0, 0, 0},     // zero pivot
      {-1, 0, 0, 1},    // negative pivot
      {kNaN, 0, 0, 1},  // NaN pivot
      {1, 0, 0, kNaN},  // NaN in the last pivot
      {1, 0, kNaN, 4},  // NaN below the diagonal makes the next pivot NaN
  };
  for (const auto& c : cases) CHECK(error_text(cholesky(row_major(2, 2, c).view())) == "Not PD");
  CHECK(error_text(cholesky(row_major(1, 1, {0.0}).view())) == "Not PD");
  CHECK(error_text(cholesky(row_major(1, 1, {-1.0}).view())) == "Not PD");
  CHECK(error_text(cholesky(row_major(2, 3, {1, 0, 0, 0, 1, 0}).view())) ==
        "cholesky requires square matrix, got [2, 3]");
}

TEST(linalg_cholesky_identity_and_bits) {
  // Sizes below one panel, across panels, and large enough for the pool.
  for (uint64_t n : {1u, 7u, 33u, 100u, 300u}) {
    M a = random_spd(n);
    M ref;
    CHECK(cholesky_reference(a, ref));
    M l = from(*cholesky(row_major(a).view()));
    CHECK(same_bits(l, ref));
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = i + 1; j < n; ++j) CHECK(l(i, j) == 0.0 && !std::signbit(l(i, j)));
    CHECK(max_abs_diff(mul(l, transpose(l)), a) < 1e-13 * max_abs(a));
    for (const Arr& v : layouts(a)) CHECK(same_bits(from(*cholesky(v.view())), ref));
  }
}

namespace {
// Symmetric and diagonally dominant, so positive definite, at a cost that
// stays quadratic for the larger sizes.
M dominant_spd(uint64_t n) {
  M a = random_symmetric(n);
  for (uint64_t i = 0; i < n; ++i) a(i, i) += 2.0 * static_cast<double>(n);
  return a;
}
// The loop's working matrix of A: the lower triangle column by column, with
// the loop's leading dimension.
std::vector<double> working_matrix(const M& a, uint64_t ld) {
  std::vector<double> lc(ld * a.r, -777.0);
  for (uint64_t j = 0; j < a.r; ++j)
    for (uint64_t i = j; i < a.r; ++i) lc[j * ld + i] = a(i, j);
  return lc;
}
}  // namespace

TEST(linalg_cholesky_bits_on_every_target) {
  // Sizes on both sides of the row blocks and panels of the loop.
  std::vector<M> inputs, refs;
  for (uint64_t n : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 65u, 130u, 257u}) {
    inputs.push_back(random_spd(n));
    refs.emplace_back();
    CHECK(cholesky_reference(inputs.back(), refs.back()));
  }
  for_each_target([&] {
    for (size_t t = 0; t < inputs.size(); ++t) {
      CHECK(same_bits(from(*cholesky(row_major(inputs[t]).view())), refs[t]));
      CHECK(same_bits(from(*cholesky(transposed_view(inputs[t]).view())), refs[t]));
    }
  });
  // Large enough for the rows below a panel to be split across the pool.
  M big = dominant_spd(600), ref;
  CHECK(cholesky_reference(big, ref));
  CHECK(same_bits(from(*cholesky(row_major(big).view())), ref));
}

TEST(linalg_cholesky_loop_stops_at_a_pivot_that_is_not_positive) {
  // The library's gate refuses such matrices before the loop runs, so the
  // loop is asked directly: the pivot of row 200 (in a later panel) is
  // negative, or NaN.
  for (double bad : {-1.0, 0.0, kNaN}) {
    M a = dominant_spd(230);
    a(200, 200) = bad;  // the products subtracted from it make it only smaller
    const uint64_t ld = linalg::detail::cholesky_ld(230);
    CHECK(ld % 16 == 0 && ld >= 230);
    for_each_target([&] {
      std::vector<double> lc = working_matrix(a, ld);
      CHECK(!linalg::detail::cholesky_in_place(lc.data(), 230, ld));
    });
  }
}

TEST(linalg_gram_product_same_bits_on_every_target) {
  // Narrow products on the pool's kernel: every layout, and every target,
  // give the same bits, exactly symmetric and close to the product.
  const std::vector<std::pair<uint64_t, uint64_t>> shapes = {{1, 1},  {3, 1},    {1, 9},     {7, 3},    {64, 8},
                                                              {65, 9}, {600, 50}, {5000, 17}, {1200, 64}};
  for (const auto& [r, c] : shapes) {
    M x = random(r, c);
    M want = mul(transpose(x), x);
    std::vector<Arr> views = layouts(x);
    // Rows with gaps between them: a column slice of a wider matrix.
    Arr wide = row_major(r, c + 3, std::vector<double>(r * (c + 3), -777.0));
    for (uint64_t i = 0; i < r; ++i)
      for (uint64_t j = 0; j < c; ++j) wide.data[i * (c + 3) + j + 1] = x(i, j);
    wide.shape = {r, c};
    wide.offset = 1;
    views.push_back(wide);
    std::vector<double> first;
    for_each_target([&] {
      for (const Arr& v : views) {
        M got = zeros(c, c);
        arr::gram_product(v.data.data() + v.offset, r, c, v.strides[0], v.strides[1], got.v.data());
        if (first.empty()) first = got.v;
        CHECK(std::memcmp(got.v.data(), first.data(), first.size() * sizeof(double)) == 0);
        CHECK(same_bits(got, transpose(got)));
        CHECK(max_abs_diff(got, want) < 1e-13 * static_cast<double>(r));
      }
    });
  }
}

// ---- symmetric eigendecomposition -------------------------------------------------------------

TEST(linalg_eigh_examples) {
  EighResult r = *eigh(row_major(2, 2, {2, 1, 1, 2}).view());
  CHECK(std::fabs(r.values.data()[0] - 1.0) < kEps && std::fabs(r.values.data()[1] - 3.0) < kEps);
  M v = from(r.vectors);
  const double h = 1.0 / std::sqrt(2.0);
  // Columns are +-[1, -1]/sqrt2 and +-[1, 1]/sqrt2: never compare signs.
  CHECK(std::fabs(std::fabs(v(0, 0)) - h) < kEps && std::fabs(v(0, 0) + v(1, 0)) < kEps);
  CHECK(std::fabs(std::fabs(v(0, 1)) - h) < kEps && std::fabs(v(0, 1) - v(1, 1)) < kEps);
  // Only the lower triangle is read.
  EighResult lower = *eigh(row_major(2, 2, {2, 100, 1, 2}).view());
  CHECK(std::memcmp(lower.values.data(), r.values.data(), 2 * sizeof(double)) == 0);
  CHECK(same_bits(from(lower.vectors), v));
  Arr empty{{}, {0, 0}, {0, 1}, 0};
  EighResult e = *eigh(empty.view());
  CHECK(e.values.size() == 0 && e.vectors.rows == 0 && e.vectors.cols == 0);
}

TEST(linalg_eigh_identities) {
  for (uint64_t n : {1u, 5u, 60u, 200u}) {
    M a = random_symmetric(n);
    EighResult r = *eigh(row_major(a).view());
    const double* w = r.values.data();
    for (uint64_t i = 1; i < n; ++i) CHECK(w[i - 1] <= w[i]);
    M v = from(r.vectors);
    CHECK(v.r == n && v.c == n);
    M av = mul(a, v), vw = v;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < n; ++j) vw(i, j) *= w[j];
    CHECK(max_abs_diff(av, vw) < 1e-12 * static_cast<double>(n));
    CHECK(max_abs_diff(mul(transpose(v), v), identity(n)) < 1e-13 * static_cast<double>(n));
    // The trace is the sum of the eigenvalues.
    double tr = 0, sw = 0;
    for (uint64_t i = 0; i < n; ++i) tr += a(i, i), sw += w[i];
    CHECK(std::fabs(tr - sw) < 1e-11 * static_cast<double>(n));
    for (const Arr& lv : layouts(a)) {
      EighResult o = *eigh(lv.view());
      CHECK(std::memcmp(o.values.data(), w, n * sizeof(double)) == 0);
    }
  }
}

TEST(linalg_eigh_non_finite_lower_triangle) {
  const std::string want = "Eigendecomposition did not converge";
  CHECK(error_text(eigh(row_major(2, 2, {1, 0, kNaN, 1}).view())) == want);
  CHECK(error_text(eigh(row_major(2, 2, {kInf, 0, 0, 1}).view())) == want);
  // A NaN in the ignored upper triangle does not matter.
  CHECK(eigh(row_major(2, 2, {1, kNaN, 0, 1}).view()).ok());
}

// ---- SVD, rank, pseudo-inverse ------------------------------------------------------------------

namespace {
void check_svd(const M& a) {
  const uint64_t m = a.r, n = a.c, k = std::min(m, n);
  SvdResult r = *svd(row_major(a).view());
  CHECK(r.u.rows == m && r.u.cols == k && r.s.size() == k && r.vt.rows == k && r.vt.cols == n);
  M u = from(r.u), vt = from(r.vt), us = u;
  const double* s = r.s.data();
  for (uint64_t i = 0; i < k; ++i) {
    CHECK(s[i] >= 0.0);
    if (i) CHECK(s[i - 1] >= s[i]);
  }
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < k; ++j) us(i, j) *= s[j];
  const double scale = std::max(1.0, max_abs(a)) * static_cast<double>(std::max(m, n));
  CHECK(max_abs_diff(mul(us, vt), a) < 1e-13 * scale);
  CHECK(max_abs_diff(mul(transpose(u), u), identity(k)) < 1e-13 * static_cast<double>(m));
  CHECK(max_abs_diff(mul(vt, transpose(vt)), identity(k)) < 1e-13 * static_cast<double>(n));
  for (const Arr& v : layouts(a)) {
    SvdResult o = *svd(v.view());
    CHECK(std::memcmp(o.s.data(), s, k * sizeof(double)) == 0);
  }
}
}  // namespace

TEST(linalg_svd_shapes_and_identities) {
  const std::pair<uint64_t, uint64_t> shapes[] = {{3, 2}, {2, 3}, {1, 1}, {1, 7}, {40, 40}, {150, 30}, {30, 150}};
  for (auto [m, n] : shapes) check_svd(random(m, n));
  // Empty factors of the thin shapes.
  const std::pair<uint64_t, uint64_t> empties[] = {{0, 0}, {3, 0}, {0, 4}};
  for (auto [m, n] : empties) {
    Arr e{{}, {m, n}, {static_cast<int64_t>(n), 1}, 0};
    SvdResult r = *svd(e.view());
    CHECK(r.u.rows == m && r.u.cols == 0 && r.s.size() == 0 && r.vt.rows == 0 && r.vt.cols == n);
    QrResult q = *qr(e.view());
    CHECK(q.q.rows == m && q.q.cols == 0 && q.r.rows == 0 && q.r.cols == n);
    Matrix p = *pseudo_inv(e.view());
    CHECK(p.rows == n && p.cols == m);
    CHECK(*rank(e.view()) == 0);
  }
  const std::string want = "SVD did not converge";
  for (double bad : {kNaN, kInf, -kInf}) {
    Arr a = row_major(2, 2, {1, 2, bad, 4});
    CHECK(error_text(svd(a.view())) == want);
    CHECK(error_text(rank(a.view())) == want);
    CHECK(error_text(pseudo_inv(a.view())) == want);
  }
}

TEST(linalg_rank_cut_offs) {
  CHECK(*rank(row_major(identity(3)).view()) == 3);
  CHECK(*rank(row_major(2, 2, {1, 2, 2, 4}).view()) == 1);
  // The cut-off is never below the tolerance itself.
  CHECK(*rank(row_major(1, 1, {1e-12}).view()) == 0);
  CHECK(*rank(row_major(1, 1, {2e-10}).view()) == 1);
  CHECK(*rank(row_major(1, 1, {-3.0}).view()) == 1);
  // Relative to the largest singular value above 1.
  CHECK(*rank(row_major(2, 2, {1e6, 0, 0, 1e-5}).view()) == 1);
  CHECK(*rank(row_major(2, 2, {1e6, 0, 0, 1e-3}).view()) == 2);
  CHECK(*rank(row_major(3, 3, std::vector<double>(9, 0.0)).view()) == 0);
  // Products of thin factors have the factors' rank.
  for (uint64_t r : {1u, 3u, 10u}) {
    M p = mul(random(25, r), random(r, 18));
    for (const Arr& v : layouts(p)) CHECK(*rank(v.view()) == r);
  }
}

namespace {
// The four Moore-Penrose conditions.
void check_pinv(const M& a) {
  M p = from(*pseudo_inv(row_major(a).view()));
  CHECK(p.r == a.c && p.c == a.r);
  const double tol = 1e-11 * std::max(1.0, max_abs(a)) * std::max(1.0, max_abs(p)) * static_cast<double>(a.r + a.c);
  CHECK(max_abs_diff(mul(mul(a, p), a), a) < tol * std::max(1.0, max_abs(a)));
  CHECK(max_abs_diff(mul(mul(p, a), p), p) < tol * std::max(1.0, max_abs(p)));
  M ap = mul(a, p), pa = mul(p, a);
  CHECK(max_abs_diff(ap, transpose(ap)) < tol);
  CHECK(max_abs_diff(pa, transpose(pa)) < tol);
}
}  // namespace

TEST(linalg_pseudo_inverse) {
  M p = from(*pseudo_inv(row_major(2, 2, {1, 2, 2, 4}).view()));
  CHECK(max_abs_diff(p, M{2, 2, {1.0 / 25, 2.0 / 25, 2.0 / 25, 4.0 / 25}}) < kEps);
  Matrix wide = *pseudo_inv(row_major(2, 3, {1, 0, 0, 0, 1, 0}).view());
  CHECK(wide.rows == 3 && wide.cols == 2);
  CHECK(max_abs_diff(from(wide), M{3, 2, {1, 0, 0, 1, 0, 0}}) < kEps);
  // Singular values at or below the tolerance contribute nothing.
  M tiny = from(*pseudo_inv(row_major(2, 2, {1e-11, 0, 0, 2}).view()));
  CHECK(max_abs_diff(tiny, M{2, 2, {0, 0, 0, 0.5}}) < kEps);
  check_pinv(random(6, 4));
  check_pinv(random(4, 6));
  check_pinv(mul(random(12, 3), random(3, 9)));
  // A well-conditioned square matrix: the inverse.
  M a = random_well_conditioned(20);
  CHECK(max_abs_diff(from(*pseudo_inv(row_major(a).view())), from(*inv(row_major(a).view()))) < 1e-14 * 20);
}

// ---- QR ------------------------------------------------------------------------------------

TEST(linalg_qr_identities) {
  const std::pair<uint64_t, uint64_t> shapes[] = {{3, 2}, {2, 3}, {1, 1}, {5, 5}, {120, 40}, {40, 120}};
  for (auto [m, n] : shapes) {
    M a = random(m, n);
    const uint64_t k = std::min(m, n);
    QrResult r = *qr(row_major(a).view());
    CHECK(r.q.rows == m && r.q.cols == k && r.r.rows == k && r.r.cols == n);
    M q = from(r.q), rr = from(r.r);
    CHECK(max_abs_diff(mul(transpose(q), q), identity(k)) < 1e-13 * static_cast<double>(m));
    CHECK(max_abs_diff(mul(q, rr), a) < 1e-13 * static_cast<double>(m + n));
    // R is upper triangular up to rounding (Q^T A, not the factor itself).
    for (uint64_t i = 0; i < k; ++i)
      for (uint64_t j = 0; j < i && j < n; ++j) CHECK(std::fabs(rr(i, j)) < 1e-13 * static_cast<double>(m));
    for (const Arr& v : layouts(a)) {
      QrResult o = *qr(v.view());
      CHECK(same_bits(from(o.q), q) && same_bits(from(o.r), rr));
    }
  }
  // NaN flows through without an error.
  QrResult nan = *qr(row_major(2, 2, {kNaN, 1, 2, 3}).view());
  CHECK(std::isnan(nan.r.values.data()[0]));
}

// ---- light operations --------------------------------------------------------------------------

TEST(linalg_trace) {
  CHECK(*trace(row_major(2, 2, {1, 2, 3, 4}).view()) == 5.0);
  Arr empty{{}, {0, 0}, {0, 1}, 0};
  double t0 = *trace(empty.view());
  CHECK(t0 == 0.0 && std::signbit(t0));
  CHECK(error_text(trace(row_major(2, 3, {1, 2, 3, 4, 5, 6}).view())) == "trace requires square matrix, got [2, 3]");
  M a = random(9, 9);
  const double t = *trace(row_major(a).view());
  for (const Arr& v : layouts(a)) CHECK(*trace(v.view()) == t);
  CHECK(*trace(row_major(transpose(a)).view()) == t);
  Arr one{{7.5}, {1}, {1}, 0};
  CHECK(*trace(one.view()) == 7.5);
  // Three dimensions with equal leading lengths: positions 0 and n+1 of the
  // row-major sequence.
  Arr cube{{1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}, {4, 2, 1}, 0};
  CHECK(*trace(cube.view()) == 1.0 + 4.0);
}

TEST(linalg_norm_frobenius) {
  CHECK(norm_frobenius(row_major(1, 2, {3, 4}).view()) == 5.0);
  Arr empty{{}, {0, 3}, {3, 1}, 0};
  double e = norm_frobenius(empty.view());
  CHECK(e == 0.0 && std::signbit(e));
  M a = random(7, 11);
  double s = -0.0;
  for (double x : a.v) s = s + x * x;
  const double want = std::sqrt(s);
  // Every layout reads in logical row-major order: the same sum, bit for bit.
  for (const Arr& v : layouts(a)) CHECK(norm_frobenius(v.view()) == want);
  Arr scalar{{-2.0}, {}, {}, 0};
  CHECK(norm_frobenius(scalar.view()) == 2.0);
  CHECK(std::isnan(norm_frobenius(row_major(1, 2, {kNaN, 1}).view())));
}

TEST(linalg_gram_and_covariance) {
  M g = from(*gram(row_major(2, 2, {1, 2, 3, 4}).view()));
  CHECK(same_bits(g, M{2, 2, {10, 14, 14, 20}}));
  Arr t{{1, 2, 3, 4}, {2, 2}, {1, 2}, 0};  // the transposed view
  CHECK(same_bits(from(*gram(t.view())), M{2, 2, {5, 11, 11, 25}}));
  Arr line{{1, 2, 3}, {3}, {1}, 0};  // one column
  CHECK(same_bits(from(*gram(line.view())), M{1, 1, {14}}));
  Arr scalar{{5.0}, {}, {}, 0};  // no rows
  CHECK(same_bits(from(*gram(scalar.view())), M{1, 1, {0}}));
  M x = random(50, 7);
  M want = mul(transpose(x), x);
  for (const Arr& v : layouts(x)) {
    M got = from(*gram(v.view()));
    CHECK(max_abs_diff(got, want) < 1e-13 * 50);
    CHECK(same_bits(got, transpose(got)));
  }

  M c = from(*covariance(row_major(3, 2, {1, 2, 3, 4, 5, 9}).view()));
  CHECK(max_abs_diff(c, M{2, 2, {4, 7, 7, 13}}) < kEps);
  CHECK(error_text(covariance(row_major(1, 3, {1, 2, 3}).view())) == "Need at least 2 rows");
  CHECK(error_text(covariance(scalar.view())) == "Need at least 2 rows");
  CHECK(max_abs_diff(from(*covariance(line.view())), M{1, 1, {1.0}}) < kEps);
  // Against the two-pass formula.
  M cov = zeros(7, 7);
  std::vector<double> mean(7, 0.0);
  for (uint64_t j = 0; j < 7; ++j) {
    for (uint64_t i = 0; i < 50; ++i) mean[j] += x(i, j);
    mean[j] /= 50;
  }
  for (uint64_t a = 0; a < 7; ++a)
    for (uint64_t b = 0; b < 7; ++b) {
      for (uint64_t i = 0; i < 50; ++i) cov(a, b) += (x(i, a) - mean[a]) * (x(i, b) - mean[b]);
      cov(a, b) /= 49;
    }
  for (const Arr& v : layouts(x)) CHECK(max_abs_diff(from(*covariance(v.view())), cov) < 1e-14 * 50);
}

// Lengths beyond LAPACK's integers, or workspaces that would wrap them, are
// refused before anything is packed (views with zero strides over one value
// make such shapes cheap).
TEST(linalg_sizes_beyond_lapack_are_value_errors) {
  const std::vector<double> one = {1.0};
  const uint64_t big = uint64_t{1} << 31;
  auto view = [&](std::vector<uint64_t>& shape, std::vector<int64_t>& strides) { return View{one, shape, strides, 0}; };
  std::vector<int64_t> zero2 = {0, 0};
  std::vector<uint64_t> tall = {big, 1}, wide = {3, big}, square = {big, big}, eig = {40000, 40000},
                        svd_big = {70000, 70000}, long_row = {1, 40000000};
  const std::string t1 = "Matrix of shape [2147483648, 1] is too large for LAPACK";
  CHECK(error_text(svd(view(tall, zero2))) == t1);
  CHECK(error_text(qr(view(tall, zero2))) == t1);
  CHECK(error_text(rank(view(tall, zero2))) == t1);
  CHECK(error_text(pseudo_inv(view(tall, zero2))) == t1);
  CHECK(error_text(gram(view(tall, zero2))) == t1);
  CHECK(error_text(covariance(view(wide, zero2))) == "Matrix of shape [3, 2147483648] is too large for LAPACK");
  CHECK(error_text(det(view(square, zero2))) == "Matrix of shape [2147483648, 2147483648] is too large for LAPACK");
  CHECK(error_text(solve(view(square, zero2), view(tall, zero2))) ==
        "Matrix of shape [2147483648, 2147483648] is too large for LAPACK");
  CHECK(error_text(eigh(view(eig, zero2))) == "Matrix of shape [40000, 40000] is too large for LAPACK");
  CHECK(error_text(svd(view(svd_big, zero2))) == "Matrix of shape [70000, 70000] is too large for LAPACK");
  CHECK(error_text(qr(view(long_row, zero2))) == "Matrix of shape [1, 40000000] is too large for LAPACK");
}

TEST(linalg_is_positive_definite) {
  CHECK(is_positive_definite(row_major(2, 2, {2, 0, 0, 3}).view()));
  CHECK(!is_positive_definite(row_major(2, 2, {1, 2, 2, 1}).view()));
  CHECK(!is_positive_definite(row_major(2, 3, {1, 0, 0, 0, 1, 0}).view()));
  CHECK(!is_positive_definite(row_major(2, 2, {kNaN, 0, 0, 1}).view()));
  Arr len1{{4.0}, {1}, {1}, 0};  // passes the square test, is no matrix
  CHECK(!is_positive_definite(len1.view()));
  Arr empty{{}, {0, 0}, {0, 1}, 0};
  CHECK(is_positive_definite(empty.view()));
}

// ---- frame -------------------------------------------------------------------------------------

TEST(linalg_view_outside_its_storage_is_fatal) {
  Arr bad{{1, 2, 3}, {2, 2}, {2, 1}, 0};  // needs 4 values
  bool caught = false;
  try {
    (void)det(bad.view());
  } catch (const FatalError& e) {
    caught = std::string(e.message()).find("index out of range") != std::string::npos;
  }
  CHECK(caught);
  Arr neg{{1, 2, 3, 4}, {2, 2}, {-2, 1}, 1};  // reaches position -1
  caught = false;
  try {
    (void)norm_frobenius(neg.view());
  } catch (const FatalError&) {
    caught = true;
  }
  CHECK(caught);
}

TEST(linalg_library_uses_the_pool_thread_count) {
  const int n = library_threads();
  CHECK(static_cast<size_t>(n) == std::min<size_t>(pool::threads(), INT_MAX));
  // OpenBLAS caps the count at the number it was built for.
  CHECK(openblas_get_num_threads() == n || n > 64);
}

// The operations run with the interpreter lock released, so several threads
// may call the library at once: every call must still give its own answer.
TEST(linalg_concurrent_calls_agree) {
  const uint64_t n = 64;
  std::vector<M> inputs;
  std::vector<M> inverses, factors;
  for (int t = 0; t < 4; ++t) {
    inputs.push_back(random_spd(n));
    inverses.push_back(from(*inv(row_major(inputs.back()).view())));
    factors.push_back(from(*cholesky(row_major(inputs.back()).view())));
  }
  std::vector<int> good(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      int ok = 1;
      for (int rep = 0; rep < 3; ++rep) {
        Result<Matrix> i = inv(row_major(inputs[t]).view());
        Result<Matrix> c = cholesky(row_major(inputs[t]).view());
        ok &= i.ok() && c.ok() && same_bits(from(i.value()), inverses[t]) && same_bits(from(c.value()), factors[t]);
      }
      good[t] = ok;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) CHECK(good[t] == 1);
}

// ---- the library's thread setting, matrix products --------------------------------------------

namespace {

// Whether the library runs with `n` threads now (it caps the count at the
// number it was built for).
bool library_runs_with(int n) {
  const int now = openblas_get_num_threads();
  return now == n || (n > 64 && now == 64);
}

}  // namespace

TEST(linalg_library_scopes_set_their_thread_count) {
  const int n = library_threads();
  {
    LibraryCall one(LibraryCall::Threads::One);
    CHECK(one.threads() == 1 && library_runs_with(1));
    LibraryCall inner;  // wants the pool's count, keeps the one in force
    CHECK(inner.threads() == 1 && library_runs_with(1));
  }
  {
    LibraryCall all;
    CHECK(all.threads() == n && library_runs_with(n));
    LibraryCall inner(LibraryCall::Threads::One);
    CHECK(inner.threads() == n && library_runs_with(n));
  }
  CHECK(library_calls_in_flight() == 0);
}

// Scopes that want different counts never overlap, whichever threads open
// them: each finds the library at its own count for as long as it is open.
TEST(linalg_library_scopes_of_different_counts_never_overlap) {
  const int n = library_threads();
  std::atomic<int> open_one{0}, open_all{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 300; ++rep) {
        const bool one = (rep + t) % 3 != 0 || n == 1;
        const int want = one ? 1 : n;
        LibraryCall call(one ? LibraryCall::Threads::One : LibraryCall::Threads::Pool);
        std::atomic<int>& mine = one ? open_one : open_all;
        std::atomic<int>& other = one ? open_all : open_one;
        ++mine;
        if (call.threads() != want || !library_runs_with(want) || other.load() != 0) ++bad;
        std::this_thread::yield();
        if (!library_runs_with(want) || other.load() != 0) ++bad;
        --mine;
      }
    });
  for (auto& th : threads) th.join();
  CHECK(bad.load() == 0);
  CHECK(library_calls_in_flight() == 0);
}

// Products of every size class (one call, tiles in row bands, column bands
// or both, ragged at the ends) in every layout of the operands, against a
// plain loop; also from inside a scope of either count, where the tiles run
// on the calling thread.
TEST(linalg_gemm_tiles_match_a_plain_loop) {
  struct Shape {
    size_t m, k, n;
  };
  for (const Shape s : {Shape{64, 64, 64}, Shape{128, 65, 128}, Shape{512, 256, 10}, Shape{256, 10, 512},
                        Shape{257, 33, 301}, Shape{37, 1000, 45}}) {
    // Multiples of 1/8 in [-2, 2]: every sum below is exact.
    std::vector<double> a(s.m * s.k), b(s.k * s.n);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<double>(static_cast<int>((i * 7919) % 33) - 16) / 8.0;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<double>(static_cast<int>((i * 104729) % 33) - 16) / 8.0;
    for (int layout = 0; layout < 4; ++layout) {
      const bool ta = layout & 1, tb = layout & 2;
      // op(A)(i, p) is a[i * k + p] either way: stored transposed, it is read as such.
      std::vector<double> as(a.size()), bs(b.size());
      for (size_t i = 0; i < s.m; ++i)
        for (size_t p = 0; p < s.k; ++p) as[ta ? p * s.m + i : i * s.k + p] = a[i * s.k + p];
      for (size_t p = 0; p < s.k; ++p)
        for (size_t j = 0; j < s.n; ++j) bs[tb ? j * s.k + p : p * s.n + j] = b[p * s.n + j];
      const size_t lda = ta ? s.m : s.k, ldb = tb ? s.k : s.n;
      std::vector<double> c(s.m * s.n, kNaN), in_one(s.m * s.n, kNaN), in_all(s.m * s.n, kNaN);
      gemm(ta, tb, s.m, s.n, s.k, as.data(), lda, bs.data(), ldb, c.data());
      {
        LibraryCall one(LibraryCall::Threads::One);
        gemm(ta, tb, s.m, s.n, s.k, as.data(), lda, bs.data(), ldb, in_one.data());
      }
      {
        LibraryCall all;
        gemm(ta, tb, s.m, s.n, s.k, as.data(), lda, bs.data(), ldb, in_all.data());
      }
      bool good = true;
      for (size_t i = 0; i < s.m; ++i)
        for (size_t j = 0; j < s.n; ++j) {
          double sum = 0.0;
          for (size_t p = 0; p < s.k; ++p) sum += a[i * s.k + p] * b[p * s.n + j];
          const size_t at = i * s.n + j;
          good &= c[at] == sum && in_one[at] == sum && in_all[at] == sum;
        }
      CHECK(good);
    }
  }
  CHECK(library_calls_in_flight() == 0);
}
