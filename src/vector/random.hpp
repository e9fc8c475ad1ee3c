// Random vectors: uniform values in [0, 1) and standard-normal values, from
// the per-thread generators (not reproducible) or from a seed (the same
// values on every call, machine and thread count). No size limit: a buffer
// that cannot be allocated throws std::bad_alloc.
#pragma once
#include <cstdint>
#include <span>

#include "vector/storage.hpp"

namespace zorva::vec {

// Fill every slot once, in index order within each part, each part from the
// generator of the pool thread that runs it.
void par_fill_uniform(std::span<double> out);
void par_fill_normal(std::span<double> out);

// Below PARALLEL_THRESHOLD from the calling thread's generator in order,
// from there on the pool.
Storage vector_rand(uint64_t n);
Storage vector_randn(uint64_t n);

// One fresh generator keyed from `seed`, drawn in order: a shorter vector
// from a seed is a prefix of a longer one.
Storage vector_rand_seeded(uint64_t n, uint64_t seed);
Storage vector_randn_seeded(uint64_t n, uint64_t seed);

}  // namespace zorva::vec
