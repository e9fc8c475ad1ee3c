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
