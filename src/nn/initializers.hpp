// Weight initializers: Glorot (Xavier) and He (Kaiming), uniform and normal,
// filling a new array of a given shape with random draws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/rng.hpp"

namespace zorva::nn {

enum class Initializer : uint8_t { GlorotUniform, GlorotNormal, HeUniform, HeNormal };

// The element count of an initializer's shape. ValueError "shape must have
// at least one dimension" for no dimensions (the fans are read from the
// first), ValueError "shape is too large" when the product overflows or
// exceeds the elements one array can hold.
Result<uint64_t> initializer_count(std::span<const uint64_t> shape);

// The bound L of the uniform initializers (elements in [-L, L)) or the
// standard deviation s of the normal ones. Fans: Glorot uses d0 + d1 (d0 + d0
// for one dimension), He uses d1 (d0 for one dimension); later dimensions
// count only in the element count. shape has at least one dimension.
double initializer_scale(Initializer kind, std::span<const uint64_t> shape);

// Fills out (initializer_count(shape) values) in index order on the calling
// thread from gen: uniform elements from one 64-bit draw each,
// (u - 1) * 2L - L with u = 1 + (x >> 12) * 2^-52, redrawn in the rare case
// rounding gives L; normal elements s * z, z from the ziggurat sampler.
void initialize(Initializer kind, std::span<const uint64_t> shape, std::span<double> out, rng::ChaCha12& gen);
// The same from the calling thread's generator.
void initialize(Initializer kind, std::span<const uint64_t> shape, std::span<double> out);

}  // namespace zorva::nn
