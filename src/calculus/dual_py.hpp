// The Python class Dual (a Dual behind the interpreter's object header).
#pragma once
#include <Python.h>

#include "calculus/dual.hpp"
#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"

namespace zorva::calculus {

using DualObject = py::Object<Dual>;

extern py::TypeHandle dual_type;

inline bool is_dual(PyObject* o) noexcept { return dual_type.check(o); }

// A new Dual object.
Result<py::Ref> new_dual(Dual d);

// The rows of the calculus submodule's functions, in their documented order.
const py::Method& integrate_trapezoidal_row();
const py::Method& integrate_simpson_row();
const py::Method& integrate_simpson_array_row();
const py::Method& find_root_newton_row();

}  // namespace zorva::calculus
