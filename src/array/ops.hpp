// Array element-wise engines: broadcasting, the binary engines, the maps and
// the powers. Every element value comes from the one table of operations
// (vector/ops.hpp); this file only decides which elements meet. Plain C++:
// the callers may run any of it with the interpreter lock released.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "array/array.hpp"
#include "core/error.hpp"
#include "vector/ops.hpp"

namespace zorva::arr {

// The shape two shapes broadcast to: aligned at their last dimensions, each
// pair of lengths equal or one of them 1. A pair (1, 0) gives 0, as the
// operand of length 1 has no element to meet. ValueError "Cannot broadcast
// shapes {a} and {b}" for a pair that does not fit; MemoryError when the
// result could not be counted in 64 bits.
Result<Dims> broadcast_shapes(std::span<const uint64_t> a, std::span<const uint64_t> b);

// op(x, y) over the broadcast shape of a and b: a new row-major array
// labelled "float64". Operands are read where they lie (no copy), through
// their offsets and strides; from PARALLEL_THRESHOLD elements on the worker
// pool computes parts of the result.
Result<Array> broadcast_binary(const Array& a, const Array& b, vec::PairOp op);

inline Result<Array> array_add_array(const Array& a, const Array& b) {
  return broadcast_binary(a, b, vec::PairOp::Add);
}
inline Result<Array> array_sub_array(const Array& a, const Array& b) {
  return broadcast_binary(a, b, vec::PairOp::Sub);
}
inline Result<Array> array_mul_array(const Array& a, const Array& b) {
  return broadcast_binary(a, b, vec::PairOp::Mul);
}
inline Result<Array> array_div_array(const Array& a, const Array& b) {
  return broadcast_binary(a, b, vec::PairOp::Div);
}

// op(a[r, j], w[j]): the values w combined with every row of a two-dimensional
// array; ValueError "Vector broadcast len mismatch" for any other array or
// a length other than the column count.
Result<Array> array_with_row_values(const Array& a, std::span<const double> w, vec::PairOp op);

// step applied to every element: same shape, row-major, "float64".
Array array_map(const Array& a, const vec::MapStep& step);
inline Array array_abs(const Array& a) { return array_map(a, {vec::MapOp::Abs}); }
inline Array array_exp(const Array& a) { return array_map(a, {vec::MapOp::Exp}); }
inline Array array_log(const Array& a) { return array_map(a, {vec::MapOp::Log}); }
inline Array array_tanh(const Array& a) { return array_map(a, {vec::MapOp::Tanh}); }

// a ** d for a number d: squares, cubes, square roots, reciprocals, the
// identity (a clone sharing a's buffer), ones, and integral powers up to 32
// in magnitude by repeated squaring; pow for every other exponent.
Array array_pow_number(const Array& a, double d);

// step over every element in place (after make_unique), on the calling
// thread: the in-place operators.
void array_update(Array& a, const vec::MapStep& step);
// a[i, j, ...] = op(a[i, j, ...], w[j]) in place: the values along the
// second dimension (the caller checks w's length against it).
void array_update_rows(Array& a, std::span<const double> w, vec::PairOp op);

// One flag per element in row-major order: step's mask value (a table row
// giving 1.0 or 0.0) is nonzero.
std::vector<uint8_t> array_mask(const Array& a, const vec::MapStep& step);
// The elements in row-major order, read in place when the array is contiguous.
std::vector<double> array_row_major(const Array& a);
// Whether a square two-dimensional array equals its transpose within 1e-10.
bool array_is_symmetric(const Array& a);

}  // namespace zorva::arr
