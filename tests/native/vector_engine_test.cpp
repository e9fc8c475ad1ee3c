#include <cmath>

#include "harness.hpp"
#include "vector/elementfn.hpp"
#include "vector/engine.hpp"

using namespace zorva::vec;

// A million maps chained over a virtual vector: evaluating an element and
// releasing the chain must neither recurse per map nor change the values.
TEST(million_chained_maps_evaluate_and_release) {
  const uint64_t n = MATERIALIZE_LIMIT + 1;
  Storage v(Range{1.0, 2.0, n});
  const int k = 1000000;
  for (int i = 0; i < k; ++i) v = vector_map(v, MapStep{(i & 1) ? MapOp::SubScalar : MapOp::AddScalar, 0.5});
  CHECK(v.kind() == Storage::kProjected);
  CHECK(v.len() == n);
  CHECK(map_depth(*v.as_projected().fn) == static_cast<size_t>(k));
  // Pairs of +0.5 and -0.5 cancel exactly on these values.
  CHECK(v.at(0) == 1.0);
  CHECK(v.at(n - 1) == 1.0 + 2.0 * static_cast<double>(n - 1));
  double out[4];
  v.as_projected().fn->eval_range(10, 4, out);
  for (int j = 0; j < 4; ++j) CHECK(out[j] == 1.0 + 2.0 * (10 + j));
  v = empty_storage();  // releases the whole chain
}

TEST(projected_map_matches_computed_map) {
  // The same operation on a computed source and through an element function
  // gives the same bits.
  Storage r(Range{-3.0, 0.001, 6000});
  Storage computed = vector_map(r, MapStep{MapOp::Sin});
  Storage slice(Projected{6000, make_slice_fn(r, 0, 1)});
  Storage projected = vector_map(slice, MapStep{MapOp::Sin});
  CHECK(projected.kind() == Storage::kProjected);
  for (uint64_t i = 0; i < 6000; ++i) CHECK(computed.at(i) == projected.at(i));
}

TEST(map_of_shared_buffer_is_not_affected_by_later_writes) {
  OwnedBuffer b = OwnedBuffer::allocate(40);
  for (size_t i = 0; i < 40; ++i) b.data()[i] = static_cast<double>(i);
  Storage src = storage_from_buffer(std::move(b));
  Storage view(Projected{40, make_slice_fn(src, 0, 1)});
  Storage mapped = vector_map(view, MapStep{MapOp::MulScalar, 2.0});
  CHECK(vector_set_item(src, 3, 100.0).ok());
  CHECK(mapped.at(3) == 6.0);
  CHECK(src.at(3) == 100.0);
}

// Nested pairs and alternating maps and slices cannot be flattened; they are
// evaluated with an explicit stack once they nest deeply, so any depth works.
TEST(deeply_nested_pairs_evaluate_without_recursion) {
  const uint64_t n = MATERIALIZE_LIMIT + 1;
  const Storage ones(Range{1.0, 0.0, n});
  Storage v(Range{0.0, 1.0, n});
  const int k = 200000;
  for (int i = 0; i < k; ++i) v = Storage(Projected{n, make_pair_fn(PairOp::Add, v, ones)});
  CHECK(v.as_projected().fn->nesting() == static_cast<uint32_t>(k));
  CHECK(v.at(7) == 7.0 + k);
  // The right operand nested instead of the left one.
  Storage w(Range{0.0, 1.0, n});
  for (int i = 0; i < k; ++i) w = Storage(Projected{n, make_pair_fn(PairOp::Sub, ones, w)});
  CHECK(w.at(3) == 3.0);  // an even number of reflections
  v = empty_storage();
  w = empty_storage();
}

TEST(alternating_maps_and_slices_evaluate_without_recursion) {
  const uint64_t n = MATERIALIZE_LIMIT + 1;
  Storage v(Range{0.0, 1.0, n});
  const int k = 100000;
  for (int i = 0; i < k; ++i) {
    v = vector_map(v, MapStep{MapOp::AddScalar, 1.0});
    v = Storage(Projected{n, make_slice_fn(v, 0, 1)});
  }
  CHECK(v.at(11) == 11.0 + k);
  double out[3];
  v.as_projected().fn->eval_range(20, 3, out);
  for (int j = 0; j < 3; ++j) CHECK(out[j] == 20.0 + j + k);
  // Shallow functions take the direct path with the same values.
  Storage s(Range{0.0, 1.0, n});
  for (int i = 0; i < 10; ++i) s = Storage(Projected{n, make_pair_fn(PairOp::Mul, s, Storage(Range{2.0, 0.0, n}))});
  CHECK(s.at(3) == 3.0 * 1024.0);
}
