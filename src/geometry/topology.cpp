#include "geometry/topology.hpp"

#include <algorithm>
#include <cmath>

namespace zorva::geometry {

namespace {

// Appends the points of [first, last) to `chain`, dropping every point that
// makes a clockwise or straight turn (a NaN turn drops nothing).
template <class It>
void build_chain(It first, It last, std::vector<Point>& chain) {
  for (It it = first; it != last; ++it) {
    while (chain.size() >= 2 && cross(chain[chain.size() - 2], chain.back(), *it) <= 0.0) chain.pop_back();
    chain.push_back(*it);
  }
}

}  // namespace

Result<std::vector<Point>> convex_hull(std::vector<Point> points) {
  if (points.size() < 3) return points;
  for (const Point& p : points)
    if (std::isnan(p.x) || std::isnan(p.y)) return err::ValueError("convex_hull: coordinates must not be NaN");
  // Without NaN, x then y is a strict weak order; equal points keep their
  // input order.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  std::vector<Point> lower, upper;
  lower.reserve(points.size());
  build_chain(points.begin(), points.end(), lower);
  upper.reserve(points.size());
  build_chain(points.rbegin(), points.rend(), upper);
  // Each chain ends where the other begins.
  lower.pop_back();
  upper.pop_back();
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

Result<std::vector<Point>> convex_hull(std::span<const double> xs, std::span<const double> ys) {
  if (xs.size() != ys.size()) return err::ValueError("Length mismatch");
  std::vector<Point> points(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) points[i] = {xs[i], ys[i]};
  return convex_hull(std::move(points));
}

bool point_in_polygon(double x, double y, std::span<const double> poly_x, std::span<const double> poly_y) noexcept {
  const size_t n = poly_x.size();
  if (n < 3 || poly_y.size() != n) return false;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    if ((poly_y[i] > y) != (poly_y[j] > y)) {
      const double x_cross = poly_x[i] + ((y - poly_y[i]) * (poly_x[j] - poly_x[i])) / (poly_y[j] - poly_y[i]);
      if (x < x_cross) inside = !inside;
    }
  }
  return inside;
}

}  // namespace zorva::geometry
