// Distances and similarity of two vectors, cross product and projection.
// Plain C++: no Python here. Operands are storages; a virtual operand is
// materialised into a temporary buffer (with the usual refusal above
// MATERIALIZE_LIMIT) before the lengths are compared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::geometry {

// Reductions of at least this many elements run on the worker pool: far
// below the vector engine's threshold, as each element costs a subtraction
// and a product (or a pow) on top of the addition.
inline constexpr size_t GEOMETRY_PARALLEL_THRESHOLD = 1024;

// The summed terms of the distance family, over spans of equal length.
// Each part of the sum starts at -0.0 and adds its terms in index order with
// one accumulator; parallel parts are combined left to right.
double sum_squared_differences(const double* a, const double* b, size_t n);
double sum_abs_differences(const double* a, const double* b, size_t n);
double sum_pow_abs_differences(const double* a, const double* b, size_t n, double p);

// dot = sum a*b, saa = sum a*a, sbb = sum b*b, each from +0.0 in index order.
struct CosineSums {
  double dot = 0.0, saa = 0.0, sbb = 0.0;
};
CosineSums cosine_sums(const double* a, const double* b, size_t n);
// 0.0 when either squared norm is exactly zero, else dot / (|a| * |b|).
double cosine_from_sums(const CosineSums& s) noexcept;
// acos of the cosine clamped to [-1, 1] (NaN passes unchanged).
double angle_from_cosine(double c) noexcept;

// ValueError "Dimension mismatch" for operands of different lengths.
Result<double> euclidean_distance(const vec::Storage& a, const vec::Storage& b);
Result<double> manhattan_distance(const vec::Storage& a, const vec::Storage& b);
Result<double> minkowski_distance(const vec::Storage& a, const vec::Storage& b, double p);
Result<double> cosine_similarity(const vec::Storage& a, const vec::Storage& b);
Result<double> angle_between(const vec::Storage& a, const vec::Storage& b);

// The projection of v onto target: target * (v.target / target.target), or
// the target itself when target.target is exactly zero. Lengths that differ
// give the dot product's ValueError (the length of v first).
Result<vec::Storage> projection(const vec::Storage& v, const vec::Storage& target);

// a x b for two three-element operands; any other length of either gives
// ValueError "Cross product is only defined for 3D vectors".
Result<vec::Storage> cross3(std::span<const double> a, const vec::Storage& b);
Result<vec::Storage> cross_product(const vec::Storage& a, const vec::Storage& b);

}  // namespace zorva::geometry
