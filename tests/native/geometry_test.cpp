/*
 * Exercises the geometry library: distance sums, storage distances, cosine and angle, projection,
 * cross product, convex hull, point-in-polygon and quaternions. random_values and stored build
 * seeded inputs and wrap them as Storage. Sizes up to 1023 are checked bit for bit against a plain
 * loop, and sizes from 1024 against a long-double reference. Hull tests pin exact small outputs,
 * the refusal of NaN, convexity and coverage on random clouds, and bit-level agreement among three
 * input forms.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/mathfn.hpp"
#include "core/pool.hpp"
#include "geometry/distance.hpp"
#include "geometry/quaternion.hpp"
#include "geometry/topology.hpp"
#include "harness.hpp"

using namespace zorva;
using namespace zorva::geometry;
using vec::Storage;

namespace {

// A fixed mt19937_64 seed gives the same vector on every run. The normal distribution has mean 0
// and deviation 3, so values of both signs occur and seeds 1 and 2 give unrelated a and b.
std::vector<double> random_values(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> d(0.0, 3.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(g);
  return v;
}

Storage stored(const std::vector<double>& v) { return vec::storage_from_values(v); }

}  // namespace

// Below the threshold the sum is the plain left-to-right loop from -0.0,
// bit for bit, whatever blocks the loop forms its terms in.
TEST(serial_distance_sums_keep_index_order) {
  // 0 covers empty input, and 7, 8 and 9 put a size on each side of a multiple of eight.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 300u, 1023u}) {
    auto a = random_values(n, 1), b = random_values(n, 2);
    // The reference starts at -0.0 because same_bits tells -0.0 from +0.0, so for n = 0 the
    // library must return negative zero.
    double sq = -0.0, ab = -0.0, pw = -0.0;
    for (size_t i = 0; i < n; ++i) {
      const double d = a[i] - b[i];
      sq += d * d;
      ab += std::fabs(d);
      // The expected bits come from mathfn::pow, so each term of the library's sum must match this
      // call exactly.
      pw += mathfn::pow(std::fabs(d), 2.5);
    }
    CHECK(same_bits(sum_squared_differences(a.data(), b.data(), n), sq));
    CHECK(same_bits(sum_abs_differences(a.data(), b.data(), n), ab));
    CHECK(same_bits(sum_pow_abs_differences(a.data(), b.data(), n, 2.5), pw));
  }
}

// From the threshold on the parts run on the pool; the result agrees with a
// long-double reference to rounding.
TEST(parallel_distance_sums_agree_with_reference) {
  for (size_t n : {1024u, 1025u, 100000u}) {
    auto a = random_values(n, 3), b = random_values(n, 4);
    // The long-double sums serve as reference. The 1e-12 relative bound allows for the parallel
    // parts adding in another order.
    long double sq = 0, ab = 0;
    for (size_t i = 0; i < n; ++i) {
      const long double d = static_cast<long double>(a[i]) - b[i];
      sq += d * d;
      ab += std::fabs(d);
    }
    CHECK(std::fabs(sum_squared_differences(a.data(), b.data(), n) - static_cast<double>(sq)) <=
          1e-12 * static_cast<double>(sq));
    CHECK(std::fabs(sum_abs_differences(a.data(), b.data(), n) - static_cast<double>(ab)) <=
          1e-12 * static_cast<double>(ab));
    // Each difference is +0.0, and -0.0 + 0.0 is +0.0, so the expected result is positive zero
    // however the parts are grouped.
    CHECK(same_bits(sum_squared_differences(a.data(), a.data(), n), 0.0));
    CosineSums c = cosine_sums(a.data(), b.data(), n);
    long double dot = 0;
    for (size_t i = 0; i < n; ++i) dot += static_cast<long double>(a[i]) * b[i];
    // The dot product can cancel towards zero, so the bound is scaled by the product of the norms,
    // sqrt(saa * sbb), rather than by dot itself.
    CHECK(std::fabs(c.dot - static_cast<double>(dot)) <= 1e-9 * std::sqrt(c.saa * c.sbb));
  }
}

TEST(distances_of_storages) {
  Storage a = stored({0, 0}), b = stored({3, 4});
  // 3-4-5 triangle: sqrt(9 + 16) = 5 and |3| + |4| = 7. Minkowski with p = 2 must equal the
  // euclidean result.
  CHECK(ZTRY_OR_FAIL(euclidean_distance(a, b)) == 5.0);
  CHECK(ZTRY_OR_FAIL(manhattan_distance(a, b)) == 7.0);
  CHECK(ZTRY_OR_FAIL(minkowski_distance(a, b, 2.0)) == 5.0);
  Result<double> bad = euclidean_distance(stored({1, 2}), stored({1, 2, 3}));
  // Operands of different lengths give a ValueError with this exact message, not a value.
  CHECK(!bad.ok() && bad.error().kind == ExceptionKind::ValueError && bad.error().message == "Dimension mismatch");
  // A virtual range gives what its values give.
  Storage r(vec::Range{1.0, 0.5, 5000});
  std::vector<double> rv(5000);
  // range_at materializes the virtual range's values so both paths can be compared bit for bit.
  for (size_t i = 0; i < rv.size(); ++i) rv[i] = vec::range_at(1.0, 0.5, i);
  auto other = random_values(5000, 9);
  CHECK(same_bits(ZTRY_OR_FAIL(manhattan_distance(r, stored(other))),
                  ZTRY_OR_FAIL(manhattan_distance(stored(rv), stored(other)))));
  // Empty operands: the sums' starting -0.0.
  CHECK(same_bits(ZTRY_OR_FAIL(euclidean_distance(Storage(), Storage())), -0.0));
  // With p = 1 the empty sum's -0.0 comes back unchanged.
  CHECK(same_bits(ZTRY_OR_FAIL(minkowski_distance(Storage(), Storage(), 1.0)), -0.0));
  // With p = 2 the empty result is +0.0, so empty distances do not all share one sign of zero.
  CHECK(same_bits(ZTRY_OR_FAIL(minkowski_distance(Storage(), Storage(), 2.0)), 0.0));
}

TEST(cosine_and_angle_edges) {
  // A zero operand gives a cosine of 0 rather than NaN.
  CHECK(ZTRY_OR_FAIL(cosine_similarity(stored({1, 0}), stored({0, 0}))) == 0.0);
  // This matches that cosine: the angle with a zero vector is pi/2.
  CHECK(ZTRY_OR_FAIL(angle_between(stored({0, 0}), stored({1, 0}))) == 1.5707963267948966);
  // Cosines one ulp past ±1 are clamped to 0 and pi instead of giving NaN. A NaN cosine still
  // passes through as NaN.
  CHECK(angle_from_cosine(1.0000000000000002) == 0.0);
  CHECK(angle_from_cosine(-1.0000000000000002) == 3.141592653589793);
  CHECK(std::isnan(angle_from_cosine(std::numeric_limits<double>::quiet_NaN())));
}

TEST(projection_and_cross_product) {
  // dot((2,3),(1,0)) = 2 and |b|² = 1, so the projection is (2,0).
  Storage p = ZTRY_OR_FAIL(projection(stored({2, 3}), stored({1, 0})));
  CHECK(p.len() == 2 && p.at(0) == 2.0 && p.at(1) == 0.0);
  Storage zero = stored({0, 0});
  // Projecting onto a zero vector gives a zero vector of the same length.
  Storage z = ZTRY_OR_FAIL(projection(stored({3, 4}), zero));
  CHECK(z.len() == 2 && z.at(0) == 0.0 && z.at(1) == 0.0);
  Result<Storage> bad = projection(stored({1, 2}), stored({1, 2, 3}));
  // The mismatch error is dot's message and names both lengths.
  CHECK(!bad.ok() && bad.error().message == "dot: length mismatch 2 vs 3");
  Storage c = ZTRY_OR_FAIL(cross_product(stored({1, 0, 0}), stored({0, 1, 0})));
  // x × y = z, and the result is stored inline.
  CHECK(c.kind() == Storage::kInline && c.at(0) == 0.0 && c.at(1) == 0.0 && c.at(2) == 1.0);
  Result<Storage> two = cross_product(stored({1, 0}), stored({0, 1, 0}));
  CHECK(!two.ok() && two.error().message == "Cross product is only defined for 3D vectors");
}

namespace {
// Hulls separate coordinate vectors and records a failed result through CHECK.
std::vector<Point> hull_of(std::vector<double> xs, std::vector<double> ys) {
  Result<std::vector<Point>> h = convex_hull(xs, ys);
  CHECK(h.ok());
  return *h;
}
// Compares exactly and in order, so the starting vertex and the direction both matter.
bool points_equal(const std::vector<Point>& h, std::vector<Point> want) {
  if (h.size() != want.size()) return false;
  for (size_t i = 0; i < h.size(); ++i)
    if (h[i].x != want[i].x || h[i].y != want[i].y) return false;
  return true;
}
}  // namespace

TEST(convex_hull_small_cases) {
  // The interior point (1,1) and the repeated (0,0) are dropped. Output runs counter-clockwise
  // from the smallest (x, y).
  CHECK(points_equal(hull_of({0, 1, 2, 1, 0}, {0, 2, 0, 1, 0}), {{0, 0}, {2, 0}, {1, 2}}));
  // The interior point (1,1) and the edge midpoint (1,0) are dropped, so collinear points are not
  // vertices.
  CHECK(points_equal(hull_of({0, 2, 2, 0, 1, 1}, {0, 0, 2, 2, 1, 0}), {{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
  // Collinear input gives only its two endpoints.
  CHECK(points_equal(hull_of({0, 1, 2}, {0, 1, 2}), {{0, 0}, {2, 2}}));
  // Identical points give two copies of the point.
  CHECK(points_equal(hull_of({1, 1, 1}, {1, 1, 1}), {{1, 1}, {1, 1}}));
  // Two points come back in input order, unsorted.
  CHECK(points_equal(hull_of({3, 1}, {0, 0}), {{3, 0}, {1, 0}}));
  Result<std::vector<Point>> mismatch = convex_hull(std::vector<double>{0, 1}, std::vector<double>{0});
  CHECK(!mismatch.ok() && mismatch.error().message == "Length mismatch");
}

TEST(convex_hull_refuses_nan_coordinates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // k = 0 puts the NaN in xs and k = 1 in ys.
  for (int k = 0; k < 2; ++k) {
    std::vector<double> xs{0, 1, 2, 3}, ys{0, 1, 0, 5};
    (k ? ys : xs)[2] = nan;
    Result<std::vector<Point>> h = convex_hull(xs, ys);
    CHECK(!h.ok() && h.error().kind == ExceptionKind::ValueError);
  }
  // Two points are returned as given, NaN or not.
  CHECK(convex_hull(std::vector<double>{nan, 1}, std::vector<double>{0, 0}).ok());
}

// Random clouds: the hull turns strictly counter-clockwise at every vertex,
// starts at the smallest (x, y), and no input point lies outside any edge.
TEST(convex_hull_of_random_clouds_is_convex_and_covers) {
  std::mt19937_64 g(42);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (size_t n : {3u, 10u, 1000u, 20000u}) {
    std::vector<double> xs(n), ys(n);
    for (size_t i = 0; i < n; ++i) {
      xs[i] = u(g);
      ys[i] = u(g);
    }
    std::vector<Point> h = hull_of(xs, ys);
    // Every size, including 3, is expected to give at least a triangle.
    CHECK(h.size() >= 3);
    const size_t m = h.size();
    // The check wraps around the vertex list, so every turn must be strictly positive:
    // counter-clockwise and with no collinear vertex.
    for (size_t i = 0; i < m; ++i) CHECK(cross(h[i], h[(i + 1) % m], h[(i + 2) % m]) > 0.0);
    for (size_t i = 0; i < n; ++i) {
      CHECK(h[0].x < xs[i] || (h[0].x == xs[i] && h[0].y <= ys[i]));
      // A cross of at least 0 puts each point left of or on every edge, so inside the hull.
      for (size_t e = 0; e < m; ++e) CHECK(cross(h[e], h[(e + 1) % m], Point{xs[i], ys[i]}) >= 0.0);
    }
  }
}

// The three forms of input read the same points and give the same bits; x
// values a few ulps apart (equal in the leading bits the sort looks at
// first) still come out in (x, y) order. Long enough for the parallel steps.
TEST(convex_hull_forms_agree_and_order_close_x_exactly) {
  std::mt19937_64 g(7);
  const size_t n = 50000;
  std::vector<double> xs(n), ys(n), rows(2 * n);
  std::vector<Point> points(n);
  for (size_t i = 0; i < n; ++i) {
    // x = 1 + k·2^-52 with k in 0..39, which are 40 adjacent doubles just above 1.
    xs[i] = 1.0 + std::ldexp(static_cast<double>(g() % 40), -52);
    ys[i] = static_cast<double>(g() % 7) - 3.0;
    // Zeros are randomly made -0.0, so the bit comparison also checks that the three forms keep
    // the same signed zeros.
    if (ys[i] == 0.0 && (g() & 1)) ys[i] = -0.0;
    points[i] = {xs[i], ys[i]};
    rows[2 * i] = xs[i];
    rows[2 * i + 1] = ys[i];
  }
  const std::vector<Point> a = hull_of(xs, ys);
  Result<std::vector<Point>> b = convex_hull(points);
  Result<std::vector<Point>> c = convex_hull_of_rows(rows);
  CHECK(b.ok() && c.ok());
  // memcmp compares raw bits, so a -0.0 against a 0.0 counts as a difference.
  auto bits_equal = [](const std::vector<Point>& u, const std::vector<Point>& v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof(Point)) == 0;
  };
  CHECK(bits_equal(a, *b) && bits_equal(a, *c));
  // The extreme x values and y values of this set, counter-clockwise.
  const double lo = 1.0, hi = 1.0 + std::ldexp(39.0, -52);
  // All the points on the rectangle's sides are collinear and dropped, leaving four corners.
  CHECK(points_equal(a, {{lo, -3}, {hi, -3}, {hi, 3}, {lo, 3}}));
  // Index 7 is the y of the fourth point (2·3 + 1).
  rows[7] = std::numeric_limits<double>::quiet_NaN();
  Result<std::vector<Point>> refused = convex_hull_of_rows(rows);
  CHECK(!refused.ok() && refused.error().message == "convex_hull: coordinates must not be NaN");
}

TEST(point_in_polygon_edges_and_concave) {
  const std::vector<double> sx{0, 2, 2, 0}, sy{0, 0, 2, 2};
  CHECK(point_in_polygon(1, 1, sx, sy));
  // Points on the bottom and left edges and the corner (0,0) count as inside. Those on the top and
  // right edges do not.
  CHECK(point_in_polygon(1, 0, sx, sy));
  CHECK(point_in_polygon(0, 1, sx, sy));
  CHECK(point_in_polygon(0, 0, sx, sy));
  CHECK(!point_in_polygon(1, 2, sx, sy));
  CHECK(!point_in_polygon(2, 1, sx, sy));
  CHECK(!point_in_polygon(3, 1, sx, sy));
  CHECK(!point_in_polygon(std::numeric_limits<double>::quiet_NaN(), 1, sx, sy));
  // An L shape whose upper-right unit square is cut out.
  const std::vector<double> lx{0, 2, 2, 1, 1, 0}, ly{0, 0, 1, 1, 2, 2};
  CHECK(!point_in_polygon(1.5, 1.5, lx, ly));
  CHECK(point_in_polygon(0.5, 1.5, lx, ly));
  // Two vertices give false, and so do coordinate lists of different lengths. Neither is reported
  // as an error.
  CHECK(!point_in_polygon(1, 1, std::vector<double>{0, 2}, std::vector<double>{0, 2}));
  CHECK(!point_in_polygon(1, 1, sx, std::vector<double>{0, 0, 2}));
}

TEST(quaternion_products_and_rotation) {
  Quaternion i{0, 1, 0, 0}, j{0, 0, 1, 0};
  // i·j = k but j·i = -k, so the product is order-dependent.
  Quaternion k = hamilton(i, j), mk = hamilton(j, i);
  CHECK(k.w == 0 && k.x == 0 && k.y == 0 && k.z == 1);
  CHECK(mk.z == -1);
  // sqrt(1 + 4 + 4 + 16) = 5.
  CHECK(norm(Quaternion{1, 2, 2, 4}) == 5.0);
  CHECK(quaternion_repr(normalize(Quaternion{1, 2, 2, 4})) == "Quaternion(w=0.2, x=0.4, y=0.4, z=0.8)");
  // 1e-200 squared underflows to 0, so the norm is 0. The test expects normalize to return the
  // quaternion unchanged.
  Quaternion tiny = normalize(Quaternion{1e-200, 0, 0, 0});
  CHECK(tiny.w == 1e-200);
  const double h = std::sqrt(0.5);
  const double v[3] = {1, 0, 0};
  // w = z = sqrt(0.5) is a 90° turn about z: (1,0,0) goes to about (0,1,0), with y one ulp above
  // 1.
  Storage r = ZTRY_OR_FAIL(quaternion_rotate(Quaternion{h, 0, 0, h}, v));
  CHECK(std::fabs(r.at(0)) < 1e-15 && r.at(1) == 1.0000000000000002 && r.at(2) == 0.0);
  const double w[3] = {1, 2, 3};
  // The pure z quaternion turns 180° about z and negates x and y.
  Storage s = ZTRY_OR_FAIL(quaternion_rotate(Quaternion{0, 0, 0, 1}, w));
  CHECK(s.at(0) == -1.0 && s.at(1) == -2.0 && s.at(2) == 3.0);
  const double two[2] = {1, 2};
  Result<Storage> bad = quaternion_rotate(Quaternion{1, 0, 0, 0}, two);
  CHECK(!bad.ok() && bad.error().message == "Can only rotate 3D vectors");
  // Values print in short form, and -0.0 prints as "-0".
  CHECK(quaternion_repr(Quaternion{0.5, -1, 2.25, -0.0}) == "Quaternion(w=0.5, x=-1, y=2.25, z=-0)");
}
