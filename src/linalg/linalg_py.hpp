// The Python surface of the linear-algebra engine: the functions of the
// `linalg` submodule and Array's linear-algebra methods.
#pragma once
#include <span>
#include <vector>

#include "py/class.hpp"

namespace zorva::linalg {

// inv, det, solve, rank, transpose, qr, svd, eigh, cholesky, pseudo_inv, in
// this order.
std::span<const py::Method> linalg_module_functions();

// The groups of Array's members this layer contributes (the module entry
// adds them to the class in the documented order).
void add_array_members(std::vector<py::Method>& rows);             // inv ... covariance
void add_positive_definite_member(std::vector<py::Method>& rows);  // is_positive_definite

}  // namespace zorva::linalg
