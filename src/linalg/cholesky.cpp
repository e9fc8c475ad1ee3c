// The Cholesky factor's own loop, compiled once per instruction-set target
// (Highway re-includes this file); the parts that must exist once are
// guarded.
//
// The factor is that of the row-by-row (Cholesky-Banachiewicz) recurrence
//   s = A[i][j] - L[i][0]L[j][0] - L[i][1]L[j][1] - ...   (k ascending)
//   L[j][j] = sqrt(s), L[i][j] = s / L[j][j],
// evaluated in panels of columns so that the work runs in vector registers
// and on the pool. Every element still sees exactly the operations of the
// recurrence in the same order: each subtraction of a product, k ascending,
// then the square root or the division, each rounded on its own (the build
// forbids contraction into fused multiply-adds). The schedule, the vector
// width and the thread count therefore never change a bit.
#ifndef ZORVA_CHOLESKY_ONCE
#define ZORVA_CHOLESKY_ONCE

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/pool.hpp"
#include "linalg/pack.hpp"

namespace zorva::linalg::detail {

// Columns of L per panel.
constexpr uint64_t kPanel = 32;
// Rows per block of the update below a panel's diagonal block (and the
// leading dimension's multiple): whole vectors on every target.
constexpr uint64_t kBlock = 16;
// Panel updates of at least this many multiply-subtracts go to the pool.
constexpr uint64_t kParallelWork = uint64_t{1} << 21;

}  // namespace zorva::linalg::detail

#endif  // ZORVA_CHOLESKY_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "linalg/cholesky.cpp"
#include "core/per_target.hpp"

ZORVA_PER_TARGET_BEGIN(zorva::linalg::detail)

// Columns per register tile of the panel update: twice as many where there
// are 32 vector registers.
template <class D>
constexpr size_t tile_columns(D d) {
  return hn::MaxLanes(d) >= 8 ? 8 : 4;
}

// Rows i0 .. i0+2N of the panel's w columns (from j0), minus the products
// of the columns k < j0: s = s - L[i][k] * L[c][k], k ascending. `ap`
// receives the rows' values of those columns, k by k; `bp` holds the
// panel rows' values, kPanel per k (zeros past w).
template <class D>
HWY_INLINE void update_tile(D d, double* lc, size_t ld, size_t i0, size_t j0, size_t w, const double* bp,
                            double* ap) {
  constexpr size_t C = tile_columns(D());
  const size_t n = hn::Lanes(d);
  const size_t rows = 2 * n;
  for (size_t k = 0; k < j0; ++k) std::memcpy(ap + k * rows, lc + k * ld + i0, rows * sizeof(double));
  for (size_t c0 = 0; c0 < w; c0 += C) {
    const size_t cw = std::min(C, w - c0);
    hn::Vec<D> acc[C][2];
    for (size_t c = 0; c < C; ++c) {
      // Columns past the panel are computed on a copy of its first column
      // and never stored.
      const double* col = lc + (j0 + c0 + (c < cw ? c : 0)) * ld + i0;
      acc[c][0] = hn::LoadU(d, col);
      acc[c][1] = hn::LoadU(d, col + n);
    }
    for (size_t k = 0; k < j0; ++k) {
      const hn::Vec<D> x = hn::LoadU(d, ap + k * rows), y = hn::LoadU(d, ap + k * rows + n);
      const double* b = bp + k * kPanel + c0;
      for (size_t c = 0; c < C; ++c) {
        const hn::Vec<D> l = hn::Set(d, b[c]);
        acc[c][0] = hn::Sub(acc[c][0], hn::Mul(x, l));
        acc[c][1] = hn::Sub(acc[c][1], hn::Mul(y, l));
      }
    }
    for (size_t c = 0; c < cw; ++c) {
      double* col = lc + (j0 + c0 + c) * ld + i0;
      hn::StoreU(acc[c][0], d, col);
      hn::StoreU(acc[c][1], d, col + n);
    }
  }
}

// Rows i0 .. i0+V*N below the panel's diagonal block, whose factor is
// complete: the subtractions of the panel's own columns k < j, then the
// division by L[j][j], column by column.
template <size_t V, class D>
HWY_INLINE void solve_rows(D d, double* lc, size_t ld, size_t i0, size_t j0, size_t w) {
  const size_t n = hn::Lanes(d);
  for (size_t j = 0; j < w; ++j) {
    double* cj = lc + (j0 + j) * ld + i0;
    hn::Vec<D> acc[V];
    for (size_t v = 0; v < V; ++v) acc[v] = hn::LoadU(d, cj + v * n);
    for (size_t k = 0; k < j; ++k) {
      const double* ck = lc + (j0 + k) * ld;
      const hn::Vec<D> t = hn::Set(d, ck[j0 + j]);
      for (size_t v = 0; v < V; ++v) acc[v] = hn::Sub(acc[v], hn::Mul(hn::LoadU(d, ck + i0 + v * n), t));
    }
    const hn::Vec<D> dj = hn::Set(d, lc[(j0 + j) * ld + j0 + j]);
    for (size_t v = 0; v < V; ++v) hn::StoreU(hn::Div(acc[v], dj), d, cj + v * n);
  }
}

// Rows [ib, ie) (multiples of kBlock) of the panel's columns: the update by
// the columns left of the panel, then with `solve` the panel's own part.
// `ap` has room for kBlock * j0 values.
void cholesky_rows(double* lc, size_t ld, size_t ib, size_t ie, size_t j0, size_t w, const double* bp, double* ap,
                   bool solve) {
  const hn::ScalableTag<double> d;
  const size_t n = hn::Lanes(d);
  for (size_t i = ib; i < ie; i += kBlock) {
    if (j0 > 0)
      for (size_t t = i; t < i + kBlock; t += 2 * n) update_tile(d, lc, ld, t, j0, w, bp, ap);
    if (solve)
      for (size_t t = i; t < i + kBlock; t += std::min<size_t>(4 * n, kBlock)) {
        if (4 * n <= kBlock)
          solve_rows<4>(d, lc, ld, t, j0, w);
        else
          solve_rows<2>(d, lc, ld, t, j0, w);
      }
  }
}

ZORVA_PER_TARGET_END  // zorva::linalg::detail::HWY_NAMESPACE

#if HWY_ONCE
namespace zorva::linalg::detail {

HWY_EXPORT(cholesky_rows);

uint64_t cholesky_ld(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

bool cholesky_in_place(double* lc, uint64_t n, uint64_t ld) {
  const uint64_t rows_end = ld;  // a multiple of kBlock
  std::vector<double> bp(kPanel * n);
  std::vector<double> ap(kBlock * n);
  auto rows = HWY_DYNAMIC_DISPATCH(cholesky_rows);
  for (uint64_t j0 = 0; j0 < n; j0 += kPanel) {
    const uint64_t w = std::min(kPanel, n - j0), j1 = j0 + w;
    // Rows past n, and the rows above the diagonal inside the panel, are
    // worked on like the others and never read back: zeros keep them tame.
    for (uint64_t j = j0; j < j1; ++j) {
      std::fill(lc + j * ld + j0, lc + j * ld + j, 0.0);
      std::fill(lc + j * ld + n, lc + j * ld + ld, 0.0);
    }
    for (uint64_t k = 0; k < j0; ++k) {
      std::memcpy(bp.data() + k * kPanel, lc + k * ld + j0, w * sizeof(double));
      std::fill(bp.data() + k * kPanel + w, bp.data() + (k + 1) * kPanel, 0.0);
    }
    // The diagonal block: the update by the columns left of the panel, then
    // the recurrence column by column.
    const uint64_t dend = std::min(j0 + kPanel, rows_end);
    rows(lc, ld, j0, dend, j0, w, bp.data(), ap.data(), false);
    for (uint64_t j = j0; j < j1; ++j) {
      double* col = lc + j * ld;
      for (uint64_t k = j0; k < j; ++k) {
        const double* src = lc + k * ld;
        const double ljk = src[j];
        for (uint64_t i = j; i < j1; ++i) col[i] = col[i] - src[i] * ljk;
      }
      const double s = col[j];
      if (!(s > 0.0)) return false;
      const double dj = std::sqrt(s);
      col[j] = dj;
      for (uint64_t i = j + 1; i < j1; ++i) col[i] = col[i] / dj;
    }
    // The rows below it, in blocks, on the pool when there is enough work.
    if (dend >= rows_end) continue;
    const uint64_t blocks = (rows_end - dend) / kBlock;
    if ((j0 + w) * w * (rows_end - dend) >= kParallelWork && pool::threads() > 1) {
      pool::for_range(blocks, 1, [&](size_t b, size_t e) {
        std::vector<double> scratch(kBlock * j0 + 1);
        rows(lc, ld, dend + b * kBlock, dend + e * kBlock, j0, w, bp.data(), scratch.data(), true);
      });
    } else {
      rows(lc, ld, dend, rows_end, j0, w, bp.data(), ap.data(), true);
    }
  }
  return true;
}

}  // namespace zorva::linalg::detail
#endif  // HWY_ONCE
