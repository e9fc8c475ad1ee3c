// Array arguments of functions and methods: the shared borrow of an Array
// object passed for a named parameter.
#pragma once
#include <Python.h>

#include "array/array_py.hpp"
#include "py/args.hpp"

namespace zorva::arr {

// The binding layer's TypeError "argument '{name}': '{type}' object cannot be
// converted to 'Array'" for anything else; RuntimeError "Already mutably
// borrowed" for an Array being mutated.
inline Result<py::SharedBorrow> borrow_array_arg(PyObject* o, const char* name) {
  if (!is_array(o)) return py::argument_cannot_convert(o, name, "Array");
  return py::SharedBorrow::take(as_array(o)->borrow);
}

}  // namespace zorva::arr
