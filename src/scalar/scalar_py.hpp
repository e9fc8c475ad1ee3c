// Scalar and Complex: the small value classes of the scalar submodule.
#pragma once
#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"
#include "scalar/complex.hpp"

namespace zorva::vec {
struct Rows;
}  // namespace zorva::vec

namespace zorva::scalar {

using ScalarObject = py::Object<double>;
using ComplexObject = py::Object<ComplexValue>;

extern py::TypeHandle scalar_type;
extern py::TypeHandle complex_type;
extern py::TypeHandle pipeline_type;  // LazyPipeline

// A new Scalar holding `v`.
Result<py::Ref> new_scalar(double v);
Result<py::Ref> new_complex(double re, double im);

inline bool is_scalar(PyObject* o) noexcept { return scalar_type.check(o); }
inline bool is_complex(PyObject* o) noexcept { return complex_type.check(o); }

// The function record of loop_range; the top-level module and the scalar
// submodule each make their function object from this one row.
const py::Method& loop_range_row();
// Adds loop_range, from_list, zeros and linspace to `module`, in this order.
Status add_pipeline_functions(PyObject* module);

// Fills the `scalar` submodule (classes, functions, constants).
Status fill_scalar_module(PyObject* module);

// Vector's member from this layer: lazy (the module entry adds it to the
// class in the documented order).
void add_vector_members(vec::Rows& rows);

}  // namespace zorva::scalar
