// Planar point sets: the convex hull by Andrew's monotone chain, and the
// even-odd crossing test of a point against a polygon. Plain C++.
#pragma once
#include <span>
#include <vector>

#include "core/error.hpp"

namespace zorva::geometry {

struct Point {
  double x, y;
};

// (a.x - o.x)(p.y - o.y) - (a.y - o.y)(p.x - o.x), each product rounded:
// positive when o, a, p turn counter-clockwise.
inline double cross(const Point& o, const Point& a, const Point& p) noexcept {
  const double l = (a.x - o.x) * (p.y - o.y);
  const double r = (a.y - o.y) * (p.x - o.x);
  return l - r;
}

// The hull vertices counter-clockwise from the smallest x (smallest y among
// equal x), points on an edge left out: Andrew's monotone chain over the
// points in the order of a stable sort by x, then y. Fewer than three points
// come back unchanged. With three or more, a NaN coordinate gives ValueError:
// the points would have no order to sort them by.
Result<std::vector<Point>> convex_hull(std::vector<Point> points);
// The same over two coordinate runs of equal length.
Result<std::vector<Point>> convex_hull(std::span<const double> xs, std::span<const double> ys);
// The same over the points (rows[2i], rows[2i + 1]).
Result<std::vector<Point>> convex_hull_of_rows(std::span<const double> rows);

// PNPOLY: true when (x, y) is inside the polygon by the even-odd rule.
// Fewer than three vertices, or runs of different lengths: false.
bool point_in_polygon(double x, double y, std::span<const double> poly_x, std::span<const double> poly_y) noexcept;

}  // namespace zorva::geometry
