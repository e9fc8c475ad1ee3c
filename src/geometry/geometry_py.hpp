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
struct Operand {
  vec::Storage values;
  static Result<Operand> from_python(PyObject* o, const char* name);
};

// A list of numbers for a named parameter: the conversion's errors carry
// the argument prefix.
struct FloatList {
  vec::Storage values;
  static Result<FloatList> from_python(PyObject* o, const char* name);
};

// The geometry submodule's functions.
extern const py::Method euclidean_distance_row, manhattan_distance_row, minkowski_distance_row, cosine_similarity_row,
    angle_between_row, projection_row, cross_product_row;          // distance_py.cpp
extern const py::Method is_point_in_polygon_row, convex_hull_row;  // topology_py.cpp

extern py::TypeHandle quaternion_type;

}  // namespace zorva::geometry
