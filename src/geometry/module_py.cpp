// The `geometry` submodule.
#include "geometry/geometry_py.hpp"
#include "geometry/pairwise_py.hpp"
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_geometry_module(PyObject* m) {
  ZTRY(py::module_set_doc(m,
                          "zorva.geometry — Spatial mathematics and geometric algorithms.\n\n"
                          "Provides high-performance distance metrics, spatial transformations (Quaternions), "
                          "and topological algorithms (Convex Hull, Point-in-Polygon)."));
  ZTRY(py::module_add_class(m, geometry::quaternion_type));
  const py::Method* rows[] = {
      &geometry::is_point_in_polygon_row(), &geometry::convex_hull_row(),     &geometry::euclidean_distance_row(),
      &geometry::manhattan_distance_row(),  &geometry::minkowski_distance_row(), &geometry::cosine_similarity_row(),
      &geometry::projection_row(),          &geometry::cross_product_row(),   &geometry::angle_between_row(),
      &geometry::cdist_row(),
  };
  for (const py::Method* row : rows) {
    py::Ref f = ZTRY(py::new_module_function(*row, m));
    ZTRY(py::module_add_function(m, f.get()));
  }
  return ok();
}

}  // namespace zorva
