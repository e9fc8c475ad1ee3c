// The array element-wise engines: broadcast shapes, transposed and sliced
// operands (which Python reaches only through other methods), the parallel
// walk against an element-by-element evaluation, and the in-place updates on
// shared buffers.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "array/array.hpp"
#include "array/ops.hpp"
#include "arrays.hpp"
#include "harness.hpp"
#include "hwy/targets.h"

using namespace zorva;
using namespace zorva::arr;

namespace {
Array iota(uint64_t n, Dims shape, double scale = 1.0) {
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  for (uint64_t i = 0; i < n; ++i) b.data()[i] = static_cast<double>(i) * scale - 3.0;
  return array_from_parts(std::move(b), std::move(shape));
}
}  // namespace

TEST(broadcast_shapes_rule) {
  CHECK((broadcast_shapes(Dims{2, 3}, Dims{3}).value() == Dims{2, 3}));
  CHECK((broadcast_shapes(Dims{2, 1, 3}, Dims{4, 3}).value() == Dims{2, 4, 3}));
  CHECK((broadcast_shapes(Dims{}, Dims{5}).value() == Dims{5}));
  CHECK((broadcast_shapes(Dims{1}, Dims{0}).value() == Dims{0}));
  CHECK((broadcast_shapes(Dims{0, 3}, Dims{1, 3}).value() == Dims{0, 3}));
  Result<Dims> bad = broadcast_shapes(Dims{2, 3}, Dims{2});
  CHECK(!bad.ok());
  CHECK(bad.error().message == "Cannot broadcast shapes [2, 3] and [2]");
  // A product past 64 bits is refused before anything is allocated.
  CHECK(!broadcast_shapes(Dims{uint64_t{1} << 40, 1}, Dims{1, uint64_t{1} << 40}).ok());
}

TEST(transposed_operands_at_both_sides_of_the_threshold) {
  for (uint64_t rows : {uint64_t{3}, uint64_t{70}, uint64_t{200}}) {
    const uint64_t cols = 123;
    Array a = iota(rows * cols, {cols, rows}, 0.5);  // transposed below: rows x cols
    Array t = array_transpose(a);
    Array b = iota(rows * cols, {rows, cols}, 0.25);
    Array r = broadcast_binary(t, b, vec::PairOp::Div).value();
    CHECK((r.shape == Dims{rows, cols}) && r.offset == 0 && r.dtype == "float64");
    const std::vector<double> got = elements(r);
    for (uint64_t i = 0; i < rows; ++i)
      for (uint64_t j = 0; j < cols; ++j) {
        const uint64_t ij[2] = {i, j}, ji[2] = {j, i};
        const double want = element_at(a, ji) / element_at(b, ij);
        CHECK(same_bits(got[i * cols + j], want));
      }
  }
}

// Transposed operands are moved through blocks and rows by code compiled per
// instruction-set target. Under each target the CPU has, a sum of two
// transposed views, a product with a row-major partner and a map, large
// enough to be written past the caches and with rows that begin off a cache
// line boundary, give the element-by-element bits.
TEST(transposed_walks_under_every_target) {
  const uint64_t rows = 600, cols = 1003;
  Array a = iota(rows * cols, {cols, rows}, 0.5), b = iota(rows * cols, {cols, rows}, 0.25);
  Array ta = array_transpose(a), tb = array_transpose(b);
  Array plain = iota(rows * cols, {rows, cols}, 0.125);
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    const std::vector<double> sum = elements(broadcast_binary(ta, tb, vec::PairOp::Add).value());
    const std::vector<double> product = elements(broadcast_binary(plain, ta, vec::PairOp::Mul).value());
    const std::vector<double> negated = elements(array_map(ta, {vec::MapOp::Neg}));
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    for (uint64_t i = 0; i < rows; ++i)
      for (uint64_t j = 0; j < cols; ++j) {
        const uint64_t ij[2] = {i, j}, ji[2] = {j, i};
        const double x = element_at(a, ji);
        if (!same_bits(sum[i * cols + j], x + element_at(b, ji)) ||
            !same_bits(product[i * cols + j], element_at(plain, ij) * x) || !same_bits(negated[i * cols + j], -x)) {
          std::fprintf(stderr, "under target %s at row %llu, column %llu\n", hwy::TargetName(target),
                       static_cast<unsigned long long>(i), static_cast<unsigned long long>(j));
          CHECK(false);
        }
      }
  }
}

TEST(maps_of_transposed_views_and_powers) {
  Array a = iota(200 * 50, {200, 50}, 0.01);
  Array t = array_transpose(a);
  Array e = array_map(t, {vec::MapOp::Exp});
  Array p = array_pow_number(t, 4.0);
  CHECK((e.shape == Dims{50, 200}));
  const std::vector<double> ge = elements(e), gp = elements(p);
  for (uint64_t i = 0; i < 50; ++i)
    for (uint64_t j = 0; j < 200; ++j) {
      const uint64_t ji[2] = {j, i};
      const double x = element_at(a, ji);
      CHECK(same_bits(ge[i * 200 + j], vec::apply({vec::MapOp::Exp}, x)));
      CHECK(same_bits(gp[i * 200 + j], (x * x) * (x * x)));
    }
  // The identity shares the buffer and stays a view.
  Array one = array_pow_number(t, 1.0);
  CHECK(one.strides == t.strides);
  CHECK(one.storage.as_heap().buffer.get() == a.storage.as_heap().buffer.get());
}

TEST(row_values_and_in_place_updates_copy_shared_buffers) {
  Array a = iota(40 * 3, {40, 3});
  const std::vector<double> before = elements(a);
  Array clone = array_clone(a);
  const double w[3] = {1.0, 2.0, 4.0};
  Array r = array_with_row_values(a, w, vec::PairOp::Mul).value();
  array_update_rows(clone, w, vec::PairOp::Mul);
  CHECK(elements(a) == before);  // the clone copied the buffer before writing
  CHECK(elements(clone) == elements(r));
  Array t = array_transpose(iota(3 * 40, {3, 40}));
  array_update(t, {vec::MapOp::AddScalar, 1.5});
  CHECK((t.strides == Strides{1, 40}));
  CHECK(!array_with_row_values(iota(6, {6}), std::span<const double>(w, 3), vec::PairOp::Add).ok());
}
