// Vector arithmetic with a number or a second vector, and element-wise
// equality: the engine half of the operators and of the arithmetic methods.
// Plain C++ (no Python object is touched), so the callers may run all of it
// with the interpreter lock released.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "vector/ops.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

// op(a[i], b[i]) for two vectors of equal length: computed up to
// MATERIALIZE_LIMIT, a Projected pair function above. Unequal lengths give
// ValueError "length mismatch: {len a} vs {len b}" and nothing is computed.
Result<Storage> zip_vectors(PairOp op, const Storage& a, const Storage& b);

// clamp(x, lo, hi) by the element-wise dispatch rule. The bounds must be
// ordered and neither may be NaN (every element would otherwise depend on
// the order of the two comparisons): ValueError "clamp: low must be <= high",
// tested before the source is looked at.
Result<Storage> vector_clamp(const Storage& source, double lo, double hi);

// The second operand of a binary operation, already classified.
struct Operand {
  enum Kind : uint8_t { Number, Vector } kind = Number;
  double number = 0.0;
  Storage vector;  // a working copy: buffers and element functions shared
};

// One arithmetic operation in its two forms: with a number (a map step whose
// operand is the number) and with a vector (a pair operation).
struct Arith {
  MapOp with_number;
  PairOp with_vector;
};

// self op operand: the number path maps self with `with_number` (p0 = the
// number); the vector path zips self (first) with the operand.
Result<Storage> combine(const Arith& op, const Storage& self, const Operand& other);

// Element-wise IEEE comparison of `values` with a number or with the elements
// of `other` (the shorter length wins; callers compare lengths first): one
// flag per element, 1 where the pair is equal (or, for `equal` false, where
// it is unequal: NaN is unequal to everything).
std::vector<uint8_t> vector_eq(const Storage& other, std::span<const double> values, bool equal = true);
std::vector<uint8_t> vector_eq_number(std::span<const double> values, double s, bool equal = true);

}  // namespace zorva::vec
