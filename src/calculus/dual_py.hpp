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

// The calculus submodule's functions (integration_py.cpp).
extern const py::Method integrate_trapezoidal_row, integrate_simpson_row, integrate_simpson_array_row,
    find_root_newton_row;

}  // namespace zorva::calculus
