// The `geometry` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_geometry_module(PyObject* m) {
  return py::module_set_doc(m,
                            "zorva.geometry — Spatial mathematics and geometric algorithms.\n\n"
                            "Provides high-performance distance metrics, spatial transformations (Quaternions), "
                            "and topological algorithms (Convex Hull, Point-in-Polygon).");
}

}  // namespace zorva
