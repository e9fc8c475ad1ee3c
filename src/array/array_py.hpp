// The Python class Array (an Array value behind the interpreter's object
// header, then the borrow counter) and the conversions other classes use.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <vector>

#include "array/array.hpp"
#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"

namespace zorva::arr {

using ArrayObject = py::Object<Array>;

extern py::TypeHandle array_type;

// True for an Array or an instance of a Python subclass (the type exists
// once any Array was made or the module was imported).
inline bool is_array(PyObject* o) noexcept { return array_type.check(o); }
inline ArrayObject* as_array(PyObject* o) noexcept { return reinterpret_cast<ArrayObject*>(o); }

// A new object of class Array holding `a`.
Result<py::Ref> new_array_object(Array a);

// The constructor's conversion: a Vector, a nested list of numbers or a
// number; `kwargs` (or null) may hold "dtype".
Result<Array> array_from_py(PyObject* data, PyObject* kwargs);

// The copying exchange with NumPy.
Result<py::Ref> array_to_numpy(const Array& a);
Result<Array> array_from_numpy(PyObject* obj);
// numpy.asarray of a fresh float64 copy, with `dtype` / `copy` (null: absent).
Result<py::Ref> array_asarray(const Array& a, PyObject* dtype, PyObject* copy);

// Array's methods come from the files that implement them; the class takes
// them all when its type object is made.
std::vector<py::Method>& array_methods();
struct ContributeMethods {
  ContributeMethods(std::initializer_list<py::Method> rows);
};

// The @ operator's slot (defined beside the matrix products).
binaryfunc array_matmul_slot();

// The functions of the array submodule, in their documented order.
std::span<const py::Method> array_module_functions();

}  // namespace zorva::arr
