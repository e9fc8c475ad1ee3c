// Per-element yes/no questions about a vector: one boolean (0 or 1) per
// element, in index order. The values are read in place for Inline and Heap
// storages (any length) and materialised for Range and Projected ones, with
// the usual fatal refusal above MATERIALIZE_LIMIT. One sequential pass on the
// calling thread.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "vector/storage.hpp"

namespace zorva::vec {

enum class Predicate : uint8_t { IsNan, IsInf, IsFinite, IsInteger, IsPrime };

std::vector<uint8_t> vector_predicate(Predicate p, const Storage& s);
// The same over values already in memory (arrays' elements, row-major).
std::vector<uint8_t> values_predicate(Predicate p, std::span<const double> values);

inline std::vector<uint8_t> vector_isnan(const Storage& s) { return vector_predicate(Predicate::IsNan, s); }
inline std::vector<uint8_t> vector_isinf(const Storage& s) { return vector_predicate(Predicate::IsInf, s); }
inline std::vector<uint8_t> vector_isfinite(const Storage& s) { return vector_predicate(Predicate::IsFinite, s); }
inline std::vector<uint8_t> vector_is_integer(const Storage& s) { return vector_predicate(Predicate::IsInteger, s); }
inline std::vector<uint8_t> vector_is_prime(const Storage& s) { return vector_predicate(Predicate::IsPrime, s); }

// The integer a value stands for in the primality test: |x| rounded to
// nearest with halves away from zero, saturated to u64 (NaN gives 0, 2^64
// and more, +inf included, give 2^64 - 1).
uint64_t prime_candidate(double x) noexcept;
// Whether n is prime (exact for every 64-bit n).
bool is_prime_u64(uint64_t n) noexcept;

}  // namespace zorva::vec
