// The Python surface of the linear-algebra engine: the functions of the
// `linalg` submodule (Array's linear-algebra methods join the class from
// linalg_py.cpp itself).
#pragma once
#include <span>

#include "py/class.hpp"

namespace zorva::linalg {

// inv, det, solve, rank, transpose, qr, svd, eigh, cholesky, pseudo_inv, in
// this order.
std::span<const py::Method> linalg_module_functions();

}  // namespace zorva::linalg
