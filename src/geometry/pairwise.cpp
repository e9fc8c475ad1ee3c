#include "geometry/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "array/clones.hpp"
#include "core/pool.hpp"

namespace zorva::geometry {

namespace {

constexpr size_t kLanes = 32;

// Row i of the result against every row of b, 32 rows of b at a time:
// the 32 sums run side by side, each adding its own squares in
// coordinate order, over b stored coordinate-major (bt[k * n + j]).
ZORVA_VECTOR_CLONES void distance_row(const double* ai, const double* bt, size_t n, size_t d, double* out) {
  size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    double s[kLanes];
    for (double& x : s) x = -0.0;
    for (size_t k = 0; k < d; ++k) {
      const double x = ai[k];
      const double* col = bt + k * n + j;
      for (size_t l = 0; l < kLanes; ++l) {
        const double diff = x - col[l];
        s[l] += diff * diff;
      }
    }
    for (size_t l = 0; l < kLanes; ++l) out[j + l] = std::sqrt(s[l]);
  }
  for (; j < n; ++j) {
    double s = -0.0;
    for (size_t k = 0; k < d; ++k) {
      const double diff = ai[k] - bt[k * n + j];
      s += diff * diff;
    }
    out[j] = std::sqrt(s);
  }
}

}  // namespace

Status pairwise_check(const arr::Array& a, const arr::Array& b) {
  if (a.ndim() != 2 || b.ndim() != 2) return err::ValueError("Inputs must be 2D Arrays");
  if (a.shape[1] != b.shape[1]) return err::ValueError("Point dimensions must match");
  return ok();
}

Result<arr::Array> pairwise_distances(const arr::Array& a, const arr::Array& b) {
  ZTRY(pairwise_check(a, b));
  const size_t m = a.shape[0], n = b.shape[0], d = a.shape[1];
  arr::Dims shape{m, n};
  const uint64_t total = ZTRY(arr::shape_size(shape));
  if (total == 0) return arr::array_from_parts(vec::OwnedBuffer{}, std::move(shape));
  const arr::Array ac = arr::to_contiguous(a);
  const std::span<const double> av = arr::as_slice(ac);
  // b's coordinates transposed once, so that the lanes of 32 rows of b
  // read one contiguous run per coordinate.
  std::vector<double> bt(n * d);
  {
    const arr::Array bc = arr::to_contiguous(b);
    const std::span<const double> bv = arr::as_slice(bc);
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < d; ++k) bt[k * n + j] = bv[j * d + k];
  }
  vec::OwnedBuffer out = vec::OwnedBuffer::zeroed(static_cast<size_t>(total));
  pool::for_range(m, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) distance_row(av.data() + i * d, bt.data(), n, d, out.data() + i * n);
  });
  return arr::array_from_parts(std::move(out), std::move(shape));
}

}  // namespace zorva::geometry
