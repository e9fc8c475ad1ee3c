// The pairwise distance matrix for Python: geometry.cdist and the Array
// methods cdist and distance.
#pragma once
#include <vector>

#include "array/array.hpp"
#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"

namespace zorva::geometry {

// The shape errors with the interpreter lock held, then the distances with
// it released, wrapped in a new Array object. The caller holds shared
// borrows of both operands.
Result<py::Ref> pairwise_object(const arr::Array& a, const arr::Array& b);

const py::Method& cdist_row();

// Array's distance and cdist methods (the module entry adds them to the
// class in the documented order).
void add_array_members(std::vector<py::Method>& rows);

}  // namespace zorva::geometry
