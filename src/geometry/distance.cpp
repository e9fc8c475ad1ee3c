/*
 * Computes distances, cosine similarity, angle, projection and cross product of two storages. Each
 * public function reads both operands through read_pair, which materialises them into scratch
 * buffers owned by a local Pair and checks the lengths. It then runs a pointer-level sum. At
 * GEOMETRY_PARALLEL_THRESHOLD elements or more, the sum is split into parts on the worker pool.
 * split_sum does this for the distance family, and cosine_sums does it with its own three-field
 * combine. Every part adds its terms in index order.
 */
#include "geometry/distance.hpp"

#include <cmath>

#include "core/mathfn.hpp"
#include "core/pool.hpp"
#include "vector/engine.hpp"
#include "vector/reduce.hpp"

namespace zorva::geometry {

using vec::OwnedBuffer;
using vec::Storage;

namespace {

// Terms of one block of eight are formed together (the compiler may use
// vector instructions for them); the additions stay one at a time in index
// order, so the sum is the same as the plain loop's.
template <class Term>
double ordered_sum(const double* a, const double* b, size_t n, Term term) {
  // -0.0 is the exact identity of addition (-0.0 + +0.0 is +0.0), so the first term passes through
  // unchanged. With n = 0 the result is -0.0.
  double s = -0.0;
  size_t i = 0;
  // For n = 20, this loop handles two blocks starting at 0 and 8, and the tail loop then adds
  // elements 16 to 19.
  for (; i + 8 <= n; i += 8) {
    double t[8];
    for (size_t k = 0; k < 8; ++k) t[k] = term(a[i + k], b[i + k]);
    for (size_t k = 0; k < 8; ++k) s += t[k];
  }
  for (; i < n; ++i) s += term(a[i], b[i]);
  return s;
}

// Splits long runs over the pool: one part per worker, each summed from
// -0.0, the part sums added left to right.
template <class Serial>
double split_sum(size_t n, Serial serial) {
  // Below the threshold there is one serial call over [0, n), the same as a single part.
  if (n < GEOMETRY_PARALLEL_THRESHOLD) return serial(0, n);
  return pool::reduce(n, pool::part_length(n), -0.0, serial, [](double l, double r) { return l + r; });
}

double sq_serial(const double* a, const double* b, size_t n) {
  return ordered_sum(a, b, n, [](double x, double y) {
    const double d = x - y;
    return d * d;
  });
}

double abs_serial(const double* a, const double* b, size_t n) {
  return ordered_sum(a, b, n, [](double x, double y) { return std::fabs(x - y); });
}

// pow(|a - b|, p) through the maths library's array form, whose values are
// those of its scalar form, in blocks; the block's terms are then added in
// index order.
double pow_serial(const double* a, const double* b, size_t n, double p) {
  constexpr size_t kBlock = 256;
  double d[kBlock], e[kBlock], t[kBlock];
  // Every term uses the same exponent, so the exponent array is filled once and reused for every
  // block.
  for (size_t k = 0; k < kBlock; ++k) e[k] = p;
  double s = -0.0;
  for (size_t i = 0; i < n; i += kBlock) {
    // m is the length of this block. For n = 600 the blocks are 256, 256 and 88.
    const size_t m = n - i < kBlock ? n - i : kBlock;
    for (size_t k = 0; k < m; ++k) d[k] = std::fabs(a[i + k] - b[i + k]);
    mathfn::pow(d, e, t, m);
    for (size_t k = 0; k < m; ++k) s += t[k];
  }
  return s;
}

// The three sums run in one pass with separate accumulators, each starting from the +0.0 defaults
// of CosineSums.
CosineSums cosine_serial(const double* a, const double* b, size_t n) {
  CosineSums s;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    s.dot += x * y;
    s.saa += x * x;
    s.sbb += y * y;
  }
  return s;
}

// The values of both operands, the first materialised first; then the
// lengths compared.
struct Pair {
  // When an operand is virtual, these buffers hold its values and the spans may refer into them,
  // so the spans are only valid while the Pair lives.
  OwnedBuffer scratch_a, scratch_b;
  std::span<const double> a, b;
};

// Both operands are materialised before the lengths are compared. The returned pointer only
// carries success through Result, and callers discard it after ZTRY.
Result<Pair*> read_pair(Pair& p, const Storage& a, const Storage& b) {
  p.a = vec::materialize(a, p.scratch_a);
  p.b = vec::materialize(b, p.scratch_b);
  if (p.a.size() != p.b.size()) return err::ValueError("Dimension mismatch");
  return &p;
}

}  // namespace

double sum_squared_differences(const double* a, const double* b, size_t n) {
  return split_sum(n, [&](size_t lo, size_t hi) { return sq_serial(a + lo, b + lo, hi - lo); });
}

double sum_abs_differences(const double* a, const double* b, size_t n) {
  return split_sum(n, [&](size_t lo, size_t hi) { return abs_serial(a + lo, b + lo, hi - lo); });
}

double sum_pow_abs_differences(const double* a, const double* b, size_t n, double p) {
  return split_sum(n, [&](size_t lo, size_t hi) { return pow_serial(a + lo, b + lo, hi - lo, p); });
}

CosineSums cosine_sums(const double* a, const double* b, size_t n) {
  auto serial = [&](size_t lo, size_t hi) { return cosine_serial(a + lo, b + lo, hi - lo); };
  if (n < GEOMETRY_PARALLEL_THRESHOLD) return serial(0, n);
  return pool::reduce(n, pool::part_length(n), CosineSums{}, serial, [](const CosineSums& l, const CosineSums& r) {
    return CosineSums{l.dot + r.dot, l.saa + r.saa, l.sbb + r.sbb};
  });
}

double cosine_from_sums(const CosineSums& s) noexcept {
  // Without this, an all-zero vector such as [0, 0] would give 0/0, which is NaN; here it gives
  // 0.0.
  if (s.saa == 0.0 || s.sbb == 0.0) return 0.0;
  return s.dot / (std::sqrt(s.saa) * std::sqrt(s.sbb));
}

double angle_from_cosine(double c) noexcept {
  // Rounding can give a cosine such as 1.0000000000000002, and acos of that would be NaN. A NaN
  // fails both comparisons and is passed on as it is.
  if (c < -1.0) c = -1.0;
  if (c > 1.0) c = 1.0;
  return mathfn::acos(c);
}

Result<double> euclidean_distance(const Storage& a, const Storage& b) {
  Pair p;
  ZTRY(read_pair(p, a, b));
  return std::sqrt(sum_squared_differences(p.a.data(), p.b.data(), p.a.size()));
}

Result<double> manhattan_distance(const Storage& a, const Storage& b) {
  Pair p;
  ZTRY(read_pair(p, a, b));
  return sum_abs_differences(p.a.data(), p.b.data(), p.a.size());
}

Result<double> minkowski_distance(const Storage& a, const Storage& b, double p) {
  Pair v;
  ZTRY(read_pair(v, a, b));
  const double s = sum_pow_abs_differences(v.a.data(), v.b.data(), v.a.size(), p);
  // For example, with p = 2 and s = 25, the result is 25^(1/2) = 5.
  return mathfn::pow(s, 1.0 / p);
}

Result<double> cosine_similarity(const Storage& a, const Storage& b) {
  Pair p;
  ZTRY(read_pair(p, a, b));
  return cosine_from_sums(cosine_sums(p.a.data(), p.b.data(), p.a.size()));
}

Result<double> angle_between(const Storage& a, const Storage& b) {
  const double c = ZTRY(cosine_similarity(a, b));
  return angle_from_cosine(c);
}

Result<Storage> projection(const Storage& v, const Storage& target) {
  const double dvt = ZTRY(vec::vector_dot(v, target));
  const double dtt = ZTRY(vec::vector_dot(target, target));
  // Both dot products run first, so a length error comes before this zero-target case.
  if (dtt == 0.0) return target;
  // Example: v = [2, 3] and target = [1, 0] give dvt = 2 and dtt = 1, so the factor is 2 and the
  // result is [2, 0].
  return vec::vector_map(target, vec::MapStep{vec::MapOp::MulScalar, dvt / dtt});
}

Result<Storage> cross3(std::span<const double> a, const Storage& b) {
  OwnedBuffer scratch;
  std::span<const double> bv = vec::materialize(b, scratch);
  if (a.size() != 3 || bv.size() != 3) return err::ValueError("Cross product is only defined for 3D vectors");
  // Example: [1, 0, 0] x [0, 1, 0] gives [0, 0, 1].
  const double r[3] = {a[1] * bv[2] - a[2] * bv[1], a[2] * bv[0] - a[0] * bv[2], a[0] * bv[1] - a[1] * bv[0]};
  return vec::storage_from_values(r);
}

Result<Storage> cross_product(const Storage& a, const Storage& b) {
  OwnedBuffer scratch;
  // The scratch buffer stays alive until cross3 returns, so the span passed in stays valid for the
  // whole computation.
  return cross3(vec::materialize(a, scratch), b);
}

}  // namespace zorva::geometry
