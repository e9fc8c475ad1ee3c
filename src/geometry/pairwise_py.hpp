// The pairwise distance matrix for Python: geometry.cdist and the Array
// methods cdist and distance (with an Array query).
#pragma once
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

}  // namespace zorva::geometry
