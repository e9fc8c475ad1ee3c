// The Python class Vector (a VectorStorage behind the interpreter's object
// header) and its iterator VectorIter.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <span>
#include <vector>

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

// Vector's members and the vector submodule's functions are contributed by
// the files that implement them (a static `Contribute` object in each); the
// class and the module take them in their documented order (member_order,
// function_order in registry.cpp), whatever the order of contribution.
struct Rows {
  std::vector<py::Method> methods;
  std::vector<PyType_Slot> slots;
};
Rows& vector_members();
Rows& vector_functions();

struct Contribute {
  Contribute(Rows& to, std::initializer_list<py::Method> methods, std::initializer_list<PyType_Slot> slots = {});
};

// The rows of `r` in the order of `names` (rows whose name is not listed
// follow, in contribution order).
std::vector<py::Method> ordered(const Rows& r, std::span<const char* const> names);
std::span<const char* const> member_order();
std::span<const char* const> function_order();

}  // namespace zorva::vec
