// The correlation matrix of an Array's rows, shared by the stats function
// and the Array method.
#pragma once
#include <vector>

#include "array/array.hpp"
#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"

namespace zorva::stats {

// ValueError "Array must be 2D", then the engine's "Need at least 2
// observations per variable", both with the interpreter lock held; then the
// lock is released while the matrix is computed, and the result is a new
// Array object of shape [rows, rows]. The caller holds a shared borrow of `a`.
Result<py::Ref> correlation_matrix_object(const arr::Array& a);

extern const py::Method correlation_matrix_row;

// Array's correlation_matrix method (the module entry adds it to the class
// in the documented order).
void add_array_members(std::vector<py::Method>& rows);

}  // namespace zorva::stats
