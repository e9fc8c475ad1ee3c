// The Python surface of the geometry engines: the rows of the geometry
// submodule's functions and the Quaternion class, and the argument reading
// they share.
#pragma once
#include <Python.h>

#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"
#include "vector/storage.hpp"

namespace zorva::geometry {

// A vector operand: a Vector (its storage shared, the borrow held only while
// it is copied) or a sequence of numbers read into a new storage. Errors come
// back as the conversion gives them, without a parameter name.
Result<vec::Storage> geometry_operand(PyObject* o);

// A list of numbers for a named parameter: the conversion's errors carry
// the argument prefix.
Result<vec::Storage> float_list_argument(PyObject* o, const char* name);

// Function rows, one each.
const py::Method& euclidean_distance_row();
const py::Method& manhattan_distance_row();
const py::Method& minkowski_distance_row();
const py::Method& cosine_similarity_row();
const py::Method& angle_between_row();
const py::Method& projection_row();
const py::Method& cross_product_row();
const py::Method& is_point_in_polygon_row();
const py::Method& convex_hull_row();

extern py::TypeHandle quaternion_type;

}  // namespace zorva::geometry
