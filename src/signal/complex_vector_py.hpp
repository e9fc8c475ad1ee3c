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

// A ComplexVector parameter: a ComplexVector (nothing else is converted),
// borrowed shared for the whole call.
struct ComplexVectorArg {
  ComplexVectorObject* obj;
  py::SharedBorrow borrow;
  static Result<ComplexVectorArg> from_python(PyObject* o, const char* name) {
    if (!is_complex_vector(o)) [[unlikely]]
      return py::argument_cannot_convert(o, name, "ComplexVector");
    auto* cv = reinterpret_cast<ComplexVectorObject*>(o);
    Result<py::SharedBorrow> b = py::SharedBorrow::take(cv->borrow);
    if (!b.ok()) [[unlikely]]
      return std::move(b).error();
    return ComplexVectorArg{cv, std::move(b).value()};
  }
  const ComplexVector& value() const noexcept { return obj->value; }
};

}  // namespace zorva::signal
