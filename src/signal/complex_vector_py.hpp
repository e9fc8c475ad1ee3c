// The Python class ComplexVector (a ComplexVector behind the interpreter's
// object header), published in zorva.vector and produced by the transforms.
#pragma once
#include <Python.h>

#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"
#include "signal/complex_vector.hpp"

namespace zorva::signal {

using ComplexVectorObject = py::Object<ComplexVector>;

extern py::TypeHandle complex_vector_type;

inline bool is_complex_vector(PyObject* o) noexcept { return complex_vector_type.check(o); }

// A new ComplexVector holding `v` (interleaved re, im pairs).
Result<py::Ref> new_complex_vector(ComplexVector v);

}  // namespace zorva::signal
