// The matrix of Euclidean distances between the rows of two 2-D arrays.
// Plain C++: no Python here.
#pragma once
#include "array/array.hpp"
#include "core/error.hpp"

namespace zorva::geometry {

// The shape checks, made before any work (and before a caller releases the
// interpreter lock): ValueError "Inputs must be 2D Arrays" unless both have
// exactly two dimensions, then ValueError "Point dimensions must match" when
// their column counts differ.
Status pairwise_check(const arr::Array& a, const arr::Array& b);

// Element (i, j) = sqrt of the squares of row i of a less row j of b, added
// in coordinate order from -0.0, as an (a rows) x (b rows) array. The rows of
// the result are computed on the worker pool. Checks as pairwise_check.
Result<arr::Array> pairwise_distances(const arr::Array& a, const arr::Array& b);

}  // namespace zorva::geometry
