// The Python class Vector (a VectorStorage behind the interpreter's object
// header) and its iterator VectorIter.
#pragma once
#include <Python.h>

#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

using VectorObject = py::Object<Storage>;

extern py::TypeHandle vector_type;
extern py::TypeHandle vector_iter_type;

inline bool is_vector(PyObject* o) noexcept { return vector_type.check(o); }

// A new Vector holding `s`.
Result<py::Ref> new_vector_object(Storage s);

// The storage made from any accepted Python input: a sequence of numbers
// read item by item (a Vector read element by element, a one-dimensional
// float64 NumPy array read through its buffer). Errors are returned as the
// interpreter or the refusal gives them.
Result<Storage> vector_from_any(PyObject* data);

}  // namespace zorva::vec
