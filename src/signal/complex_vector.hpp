// ComplexVector: a run of complex numbers held as interleaved (re, im) pairs
// of f64, and the maps that turn such runs into real vectors (magnitudes and
// phases). Plain C++: no Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/buffer_memory.hpp"
#include "vector/storage.hpp"

namespace zorva::signal {

struct ComplexVector {
  // Element i is (values[2i], values[2i + 1]); the size is always even.
  core::BlockVector<double> values;

  size_t len() const noexcept { return values.size() / 2; }
};

// The pairs (re[i], im[i]); the spans have the same length.
ComplexVector interleave(std::span<const double> re, std::span<const double> im);

// Sets element i to (0.0, 0.0) wherever keep[i] is 0; keep.size() == v.len().
void zero_unkept(ComplexVector& v, std::span<const uint8_t> keep) noexcept;

// hypot(re, im) of each element of an interleaved run, in element order.
vec::Storage complex_magnitudes(std::span<const double> interleaved);
// atan2(im, re) of each element, in radians.
vec::Storage complex_phases(std::span<const double> interleaved);

}  // namespace zorva::signal
