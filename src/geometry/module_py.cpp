// The `geometry` submodule.
#include "geometry/geometry_py.hpp"
#include "geometry/module_py.hpp"
#include "geometry/pairwise_py.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_geometry_module(PyObject* m) {
  ZTRY(py::module_set_doc(m,
                          "zorva.geometry — Spatial mathematics and geometric algorithms.\n\n"
                          "Provides high-performance distance metrics, spatial transformations (Quaternions), "
                          "and topological algorithms (Convex Hull, Point-in-Polygon)."));
  // The Quaternion class is added before any function. A failure here is returned at once through
  // ZTRY, and no function is added.
  ZTRY(py::module_add_class(m, geometry::quaternion_type));
  using namespace geometry;
  // The order of this array is the order in which the functions are added. cdist_row is a call
  // because its row is defined inside pairwise_py.cpp's anonymous namespace.
  const py::Method rows[] = {
      is_point_in_polygon_row, convex_hull_row, euclidean_distance_row, manhattan_distance_row, minkowski_distance_row,
      cosine_similarity_row,   projection_row,  cross_product_row,      angle_between_row,      cdist_row(),
  };
  return py::module_add_functions(m, rows);
}

}  // namespace zorva
