/*
 * Validates element-wise vector arithmetic and hands it to the engine. zip_vectors and
 * vector_clamp check lengths or bounds before calling vector_zip or vector_map, and combine picks
 * the map or zip path from the operand's kind. The two equality helpers build one 0/1 flag per
 * element.
 */
#include "vector/arith.hpp"

#include "vector/engine.hpp"

namespace zorva::vec {

Result<Storage> zip_vectors(PairOp op, const Storage& a, const Storage& b) {
  const uint64_t na = a.len(), nb = b.len();
  // The check comes before the engine runs: lengths 3 and 4 give "length mismatch: 3 vs 4" and
  // vector_zip is never called.
  if (na != nb) return err::ValueError("length mismatch: {} vs {}", na, nb);
  return vector_zip(op, a, b);
}

Result<Storage> vector_clamp(const Storage& source, double lo, double hi) {
  // Written so that a NaN bound fails the test too.
  if (!(lo <= hi)) return err::ValueError("clamp: low must be <= high");
  return vector_map(source, MapStep{MapOp::Clamp, lo, hi});
}

Result<Storage> combine(const Arith& op, const Storage& self, const Operand& other) {
  if (other.kind == Operand::Number) return vector_map(self, MapStep{op.with_number, other.number});
  return zip_vectors(op.with_vector, self, other.vector);
}

std::vector<uint8_t> vector_eq(const Storage& other, std::span<const double> values, bool equal) {
  OwnedBuffer scratch;
  std::span<const double> theirs = materialize(other, scratch);
  const size_t n = values.size() < theirs.size() ? values.size() : theirs.size();
  std::vector<uint8_t> out(n);
  // This is IEEE ==, where NaN compares unequal even to NaN, so a NaN pair's flag is 0 when equal
  // is true and 1 when it is false.
  for (size_t i = 0; i < n; ++i) out[i] = (values[i] == theirs[i]) == equal;
  return out;
}

std::vector<uint8_t> vector_eq_number(std::span<const double> values, double s, bool equal) {
  std::vector<uint8_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = (values[i] == s) == equal;
  return out;
}

}  // namespace zorva::vec
