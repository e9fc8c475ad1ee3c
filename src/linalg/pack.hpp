// Moving matrix elements between strided views and dense buffers: shared by
// the LAPACK-backed decompositions and the light matrix operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "linalg/linalg.hpp"

namespace zorva::linalg::detail {

// A fatal error unless shape and strides agree in length and every element
// of the view lies inside its storage.
void check_view(const View& a);

// The address of element [0, 0, ...] (valid only when the view is not empty).
inline const double* origin(const View& a) noexcept { return a.storage.data() + a.offset; }

// The element count of the view (its lengths were checked when the array was
// made, so the product fits).
uint64_t element_count(const View& a) noexcept;

// dst[i*d0 + j*d1] = src[i*s0 + j*s1] for i < rows, j < cols, in tiles so
// that both sides stay in cache whichever of them is strided.
void copy_2d(const double* src, ptrdiff_t s0, ptrdiff_t s1, uint64_t rows, uint64_t cols, double* dst, ptrdiff_t d0,
             ptrdiff_t d1) noexcept;

// Calls f(element) for every element in logical row-major order.
template <class F>
void for_each_row_major(const View& a, F&& f) {
  const size_t nd = a.shape.size();
  if (element_count(a) == 0) return;
  const double* base = origin(a);
  if (nd == 0) {
    f(base[0]);
    return;
  }
  const uint64_t inner = a.shape[nd - 1];
  const ptrdiff_t inner_stride = a.strides[nd - 1];
  uint64_t idx[64] = {};
  std::vector<uint64_t> big;
  uint64_t* index = idx;
  if (nd > 64) {
    big.assign(nd, 0);
    index = big.data();
  }
  ptrdiff_t pos = 0;
  for (;;) {
    for (uint64_t k = 0; k < inner; ++k) f(base[pos + static_cast<ptrdiff_t>(k) * inner_stride]);
    // Advance the outer index like an odometer.
    size_t d = nd - 1;
    for (;;) {
      if (d == 0) return;
      --d;
      ++index[d];
      pos += a.strides[d];
      if (index[d] < a.shape[d]) break;
      pos -= static_cast<ptrdiff_t>(index[d]) * a.strides[d];
      index[d] = 0;
    }
  }
}

// A row-major matrix of rows x cols with uninitialised (or zeroed) values.
Matrix new_matrix(uint64_t rows, uint64_t cols, bool zero = false);

// ValueError unless both lengths fit LAPACK's integers.
Status check_dims(uint64_t rows, uint64_t cols, std::span<const uint64_t> shape);

// A column-major matrix as LAPACK wants it: element (i, j) at data()[j*ld + i],
// with ld = max(1, rows).
struct ColMajor {
  vec::OwnedBuffer buf;
  uint64_t rows = 0, cols = 0, ld = 1;
  double* data() noexcept { return buf.data(); }
  const double* data() const noexcept { return buf.data(); }
};
// Copies rows x cols elements read at src[i*s0 + j*s1].
ColMajor pack(const double* src, ptrdiff_t s0, ptrdiff_t s1, uint64_t rows, uint64_t cols);

// The leading dimension of the working matrix of cholesky_in_place for an
// n x n matrix: n rounded up to a whole number of the loop's row blocks.
uint64_t cholesky_ld(uint64_t n);
// The factor of the row-by-row Cholesky recurrence, in place: `lc` holds n
// columns of ld = cholesky_ld(n) values, column j with A[i][j] in rows
// i >= j on entry and L[i][j] there on return. The rows above the diagonal
// and those past n are scratch. Returns false at a pivot that is not
// positive (or NaN), leaving `lc` partly factored.
bool cholesky_in_place(double* lc, uint64_t n, uint64_t ld);

// X^T X of a packed matrix (rows >= 1, cols >= 1), exactly symmetric.
Matrix gram_colmajor(const ColMajor& x);
// X^T X of the r x c matrix read at src[i*s0 + j*s1] (r >= 1, c >= 1),
// exactly symmetric. Rows or columns that are contiguous are read in place;
// any other layout is packed first.
Matrix gram_strided(const double* src, ptrdiff_t s0, ptrdiff_t s1, uint64_t r, uint64_t c);

}  // namespace zorva::linalg::detail
