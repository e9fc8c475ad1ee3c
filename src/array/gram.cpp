// The Gram product's kernel, compiled once per instruction-set target
// (Highway re-includes this file); the parts that must exist once are
// guarded.
#ifndef ZORVA_GRAM_ONCE
#define ZORVA_GRAM_ONCE

#include "array/gram.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/pool.hpp"

namespace zorva::arr::gram_detail {

// The kernel adds the rows in blocks of about kBlockValues values, which
// stay in the first-level cache while every tile of the product reads them.
// Rows that cannot be read in place are copied into such a block, each row
// padded with zeros to a multiple of kPadLanes (the widest vector).
constexpr uint64_t kBlockValues = 3072;
constexpr uint64_t kPadLanes = 8;
// The rows are split into at most kMaxParts parts of at least kMinPartRows
// rows, a multiple of kPartRowsStep.
constexpr uint64_t kMaxParts = 32;
constexpr uint64_t kMinPartRows = 512;
constexpr uint64_t kPartRowsStep = 64;

}  // namespace zorva::arr::gram_detail

#endif  // ZORVA_GRAM_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/gram.cpp"
#include "core/per_target.hpp"
#include "hwy/cache_control.h"

ZORVA_PER_TARGET_BEGIN(zorva::arr::gram_detail)

// Four rows of the product (columns i0 .. i0+3 of X) by V vectors of its
// columns from j0, held in registers while the block's rows are added in
// order: part[i][j] += x[i] * x[j] for each row x. With `next`, the rows of
// the next block are fetched into the cache on the way, one per row added.
template <size_t V, class D>
HWY_INLINE void tile(D d, const double* rows, size_t stride, size_t nrows, size_t cp, size_t i0, size_t j0,
                     double* part, const double* next = nullptr) {
  const size_t n = hn::Lanes(d);
  hn::Vec<D> acc[4][V];
  for (size_t r = 0; r < 4; ++r)
    for (size_t v = 0; v < V; ++v) acc[r][v] = hn::LoadU(d, part + (i0 + r) * cp + j0 + v * n);
  for (size_t q = 0; q < nrows; ++q) {
    const double* x = rows + q * stride;
    if (next)
      for (size_t c = 0; c < cp; c += 8) hwy::Prefetch(next + q * stride + c);
    hn::Vec<D> b[V];
    for (size_t v = 0; v < V; ++v) b[v] = hn::LoadU(d, x + j0 + v * n);
    for (size_t r = 0; r < 4; ++r) {
      const hn::Vec<D> a = hn::Set(d, x[i0 + r]);
      for (size_t v = 0; v < V; ++v) acc[r][v] = hn::Add(acc[r][v], hn::Mul(b[v], a));
    }
  }
  for (size_t r = 0; r < 4; ++r)
    for (size_t v = 0; v < V; ++v) hn::StoreU(acc[r][v], d, part + (i0 + r) * cp + j0 + v * n);
}

// Adds the products of `nrows` rows (`stride` apart, cp values read from
// each) to the upper triangle (and a little beyond it, on the diagonal
// tiles) of the cp x cp `part`. Values read past a row's c columns land in
// rows and columns of `part` from c on, which are never used. `next`, if
// given, is the next block of rows (as many, as far apart) read from memory,
// fetched while the first tile runs.
void gram_block(const double* rows, size_t stride, size_t nrows, size_t cp, double* part, const double* next) {
  const hn::ScalableTag<double> d;
  const size_t n = hn::Lanes(d);
  for (size_t i0 = 0; i0 < cp; i0 += 4) {
    size_t j0 = i0 / n * n;
    if (i0 == 0 && next && j0 + 3 * n <= cp) {
      tile<3>(d, rows, stride, nrows, cp, i0, j0, part, next);
      j0 += 3 * n;
    }
    for (; j0 + 3 * n <= cp; j0 += 3 * n) tile<3>(d, rows, stride, nrows, cp, i0, j0, part);
    if (j0 + 2 * n <= cp) {
      tile<2>(d, rows, stride, nrows, cp, i0, j0, part);
    } else if (j0 + n <= cp) {
      tile<1>(d, rows, stride, nrows, cp, i0, j0, part);
    }
  }
}

ZORVA_PER_TARGET_END  // zorva::arr::gram_detail::HWY_NAMESPACE

#if HWY_ONCE
namespace zorva::arr {

namespace gram_detail {
HWY_EXPORT(gram_block);
}  // namespace gram_detail

void gram_product(const double* x, uint64_t r, uint64_t c, int64_t s0, int64_t s1, double* out) {
  using namespace gram_detail;
  const uint64_t cp = (c + kPadLanes - 1) / kPadLanes * kPadLanes;
  const uint64_t area = cp * cp;
  uint64_t part_rows = std::max(kMinPartRows, (r + kMaxParts - 1) / kMaxParts);
  part_rows = (part_rows + kPartRowsStep - 1) / kPartRowsStep * kPartRowsStep;
  const uint64_t block_rows = std::max<uint64_t>(8, kBlockValues / cp);
  const uint64_t parts = (r + part_rows - 1) / part_rows;
  std::vector<double> partials(parts * area, 0.0);
  // Rows with contiguous columns are read where they are, every vector of
  // cp values included, as long as it ends inside the matrix (the last one
  // or few rows do not); the rest are copied into a padded block first.
  uint64_t in_place = 0;
  if (s1 == 1 && s0 >= static_cast<int64_t>(c)) {
    const uint64_t step = static_cast<uint64_t>(s0);
    const uint64_t beyond = (cp - c + step - 1) / step;  // rows whose vectors would pass the end
    in_place = r > beyond ? r - beyond : 0;
  }
  pool::for_parts(r, part_rows, [&](size_t k, size_t b, size_t e) {
    double* part = partials.data() + k * area;
    std::vector<double> block;
    for (size_t r0 = b; r0 < e; r0 += block_rows) {
      const size_t nrows = std::min<size_t>(block_rows, e - r0);
      const double* src = x + static_cast<int64_t>(r0) * s0;
      if (r0 + nrows <= in_place) {
        const double* next = r0 + nrows + block_rows <= in_place && r0 + nrows < e ? src + nrows * s0 : nullptr;
        HWY_DYNAMIC_DISPATCH(gram_block)(src, static_cast<size_t>(s0), nrows, cp, part, next);
        continue;
      }
      if (block.empty()) block.assign(block_rows * cp, 0.0);
      if (s1 == 1) {
        for (size_t q = 0; q < nrows; ++q)
          std::memcpy(block.data() + q * cp, src + static_cast<int64_t>(q) * s0, c * sizeof(double));
      } else {
        // Down each column: contiguous reads for a transposed view.
        for (size_t j = 0; j < c; ++j) {
          const double* col = src + static_cast<int64_t>(j) * s1;
          for (size_t q = 0; q < nrows; ++q) block[q * cp + j] = col[static_cast<int64_t>(q) * s0];
        }
      }
      HWY_DYNAMIC_DISPATCH(gram_block)(block.data(), cp, nrows, cp, part, nullptr);
    }
  });
  // The parts in order, into the first; then its upper triangle, mirrored.
  double* sum = partials.data();
  for (uint64_t k = 1; k < parts; ++k) {
    const double* p = partials.data() + k * area;
    for (uint64_t i = 0; i < c; ++i)
      for (uint64_t j = i; j < c; ++j) sum[i * cp + j] = sum[i * cp + j] + p[i * cp + j];
  }
  for (uint64_t i = 0; i < c; ++i)
    for (uint64_t j = i; j < c; ++j) out[i * c + j] = out[j * c + i] = sum[i * cp + j];
}

}  // namespace zorva::arr
#endif  // HWY_ONCE
