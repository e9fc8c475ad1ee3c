// convex_hull and is_point_in_polygon of the geometry submodule. Both run on
// the caller's thread with the interpreter lock held.
#include <vector>

#include "array/array_py.hpp"
#include "geometry/geometry_py.hpp"
#include "geometry/topology.hpp"
#include "vector/vector_py.hpp"

namespace zorva::geometry {

using namespace py::names;
using vec::Storage;

namespace {

Result<Ref> float_list(const std::vector<Point>& points, double Point::*coordinate) {
  return py::new_list(points.size(), [&](size_t i) { return py::new_float(points[i].*coordinate); });
}

Result<Ref> hull_of_lists(PyObject* xs_any, PyObject* ys_any) {
  Storage xs = ZTRY(vec::vector_from_any(xs_any));
  Storage ys = ZTRY(vec::vector_from_any(ys_any));
  std::vector<Point> hull = ZTRY(convex_hull(xs.contiguous(), ys.contiguous()));
  Ref hx = ZTRY(float_list(hull, &Point::x));
  Ref hy = ZTRY(float_list(hull, &Point::y));
  return py::new_ref(PyTuple_Pack(2, hx.get(), hy.get()));
}

// Without y coordinates the points are the rows of an (N, 2) Array, read in
// logical row-major order; the hull comes back as an (M, 2) Array.
Result<Ref> hull_of_array(PyObject* points) {
  if (!arr::is_array(points)) return py::cannot_convert(points, "Array");
  arr::ArrayObject* obj = arr::as_array(points);
  arr::Array rows;
  {
    auto borrow = ZTRY(py::SharedBorrow::take(obj->borrow));
    const arr::Array& a = obj->value;
    if (a.shape.size() != 2 || a.shape[1] != 2) return err::ValueError("Array must be shape (N, 2)");
    // A row-major Array shares its buffer here; any other view is copied.
    rows = arr::to_contiguous(a);
  }
  std::vector<Point> hull = ZTRY(convex_hull_of_rows(arr::as_slice(rows)));
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(2 * hull.size());
  for (size_t i = 0; i < hull.size(); ++i) {
    out.data()[2 * i] = hull[i].x;
    out.data()[2 * i + 1] = hull[i].y;
  }
  return arr::new_array_object(arr::array_from_parts(std::move(out), arr::Dims{hull.size(), 2}));
}

// Both arguments stay unconverted until the form is known; then the x
// coordinates are read before the y ones.
Result<Ref> f_convex_hull(PyObject* arg1, PyObject* arg2) {
  if (arg2 && arg2 != Py_None) return hull_of_lists(arg1, arg2);
  return hull_of_array(arg1);
}

Result<Ref> f_point_in_polygon(double x, double y, const FloatList& poly_x, const FloatList& poly_y) {
  const bool inside = point_in_polygon(x, y, poly_x.values.contiguous(), poly_y.values.contiguous());
  return py::new_bool(inside);
}

constexpr Param p_hull[] = {{"arg1"}, {"arg2", ParamKind::Optional, "None"}};
constexpr Param p_pip[] = {{"x"}, {"y"}, {"poly_x"}, {"poly_y"}};
constexpr Signature sig_hull{nullptr, "convex_hull", p_hull, CallKind::Function};
constexpr Signature sig_pip{nullptr, "is_point_in_polygon", p_pip, CallKind::Function};

}  // namespace

const py::Method convex_hull_row = py::method<f_convex_hull, sig_hull>(
    "The convex hull of a set of 2-D points (Andrew's monotone chain).\n\n"
    "With two arguments, `arg1` holds the x and `arg2` the y coordinates and the\n"
    "result is a tuple (hull_x, hull_y) of lists; with one, `arg1` is an (N, 2)\n"
    "Array of points and the result an (M, 2) Array. The hull runs\n"
    "counter-clockwise from the point with the smallest x (then y); points on an\n"
    "edge are left out. Fewer than three points come back unchanged; with three\n"
    "or more, a NaN coordinate raises ValueError.\n\n"
    ">>> convex_hull([0, 1, 2, 1, 0], [0, 2, 0, 1, 0])\n([0.0, 2.0, 1.0], [0.0, 0.0, 2.0])");
const py::Method is_point_in_polygon_row = py::method<f_point_in_polygon, sig_pip>(
    "True when the point (x, y) lies inside the polygon whose vertices are\n"
    "(poly_x[i], poly_y[i]), by the even-odd crossing rule; the last vertex\n"
    "connects back to the first. A polygon of fewer than three vertices, or\n"
    "coordinate lists of different lengths, gives False.\n\n"
    ">>> is_point_in_polygon(1, 1, [0, 2, 2, 0], [0, 0, 2, 2])\nTrue");

}  // namespace zorva::geometry
