// The shape checks, the view helpers and the light matrix operations that
// need no decomposition: trace, Frobenius norm and covariance (its Gram
// product runs in BLAS, in lapack.cpp).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/fatal.hpp"
#include "array/gram.hpp"
#include "linalg/linalg.hpp"
#include "linalg/pack.hpp"

namespace zorva::linalg {

std::string format_shape(std::span<const uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Status check_square(const char* op, std::span<const uint64_t> shape) {
  bool square = false;
  if (shape.size() == 1)
    square = shape[0] == 1;
  else if (shape.size() >= 2)
    square = shape[0] == shape[1];
  if (!square) return err::ValueError("{} requires square matrix, got {}", op, format_shape(shape));
  return ok();
}

namespace detail {

uint64_t element_count(const View& a) noexcept {
  uint64_t n = 1;
  for (uint64_t len : a.shape) n *= len;
  return n;
}

void check_view(const View& a) {
  if (a.shape.size() != a.strides.size())
    fatal(fmt::format("Array view has {} lengths but {} strides", a.shape.size(), a.strides.size()));
  // An empty view reads nothing; a zero length also keeps the product below
  // from overflowing.
  for (uint64_t len : a.shape)
    if (len == 0) return;
  __int128 lo = a.offset, hi = a.offset;
  for (size_t d = 0; d < a.shape.size(); ++d) {
    __int128 reach = static_cast<__int128>(a.shape[d] - 1) * a.strides[d];
    if (reach < 0)
      lo += reach;
    else
      hi += reach;
  }
  if (lo < 0 || hi >= static_cast<__int128>(a.storage.size()))
    fatal(fmt::format("index out of range: an Array view reaches beyond its storage of {} values", a.storage.size()));
}

void copy_2d(const double* src, ptrdiff_t s0, ptrdiff_t s1, uint64_t rows, uint64_t cols, double* dst, ptrdiff_t d0,
             ptrdiff_t d1) noexcept {
  constexpr uint64_t T = 32;
  if (s0 == 1 && d0 == 1) {
    // Columns are contiguous on both sides.
    for (uint64_t j = 0; j < cols; ++j)
      std::copy_n(src + static_cast<ptrdiff_t>(j) * s1, rows, dst + static_cast<ptrdiff_t>(j) * d1);
    return;
  }
  if (s1 == 1 && d1 == 1) {
    for (uint64_t i = 0; i < rows; ++i)
      std::copy_n(src + static_cast<ptrdiff_t>(i) * s0, cols, dst + static_cast<ptrdiff_t>(i) * d0);
    return;
  }
  // A transpose from rows to columns is one from columns to rows with the
  // roles of i and j exchanged.
  if (s1 == 1 && d0 == 1) return copy_2d(src, s1, s0, cols, rows, dst, d1, d0);
  if (s0 == 1 && d1 == 1) {
    // Columns to rows: pairs of elements of two columns become pairs of two
    // rows, two registers' worth at a time.
    typedef double Pair __attribute__((vector_size(16)));
    const auto load = [](const double* p) {
      Pair v;
      std::memcpy(&v, p, sizeof v);
      return v;
    };
    const auto store = [](double* p, Pair v) { std::memcpy(p, &v, sizeof v); };
    for (uint64_t ib = 0; ib < rows; ib += T) {
      const uint64_t ie = std::min(rows, ib + T);
      for (uint64_t jb = 0; jb < cols; jb += T) {
        const uint64_t je = std::min(cols, jb + T);
        uint64_t i = ib;
        for (; i + 2 <= ie; i += 2) {
          double* d = dst + static_cast<ptrdiff_t>(i) * d0;
          uint64_t j = jb;
          for (; j + 2 <= je; j += 2) {
            const Pair a = load(src + static_cast<ptrdiff_t>(j) * s1 + static_cast<ptrdiff_t>(i));
            const Pair b = load(src + static_cast<ptrdiff_t>(j + 1) * s1 + static_cast<ptrdiff_t>(i));
            store(d + j, __builtin_shufflevector(a, b, 0, 2));
            store(d + d0 + j, __builtin_shufflevector(a, b, 1, 3));
          }
          for (; j < je; ++j) {
            d[j] = src[static_cast<ptrdiff_t>(j) * s1 + static_cast<ptrdiff_t>(i)];
            d[d0 + j] = src[static_cast<ptrdiff_t>(j) * s1 + static_cast<ptrdiff_t>(i) + 1];
          }
        }
        for (; i < ie; ++i)
          for (uint64_t j = jb; j < je; ++j)
            dst[static_cast<ptrdiff_t>(i) * d0 + static_cast<ptrdiff_t>(j)] =
                src[static_cast<ptrdiff_t>(j) * s1 + static_cast<ptrdiff_t>(i)];
      }
    }
    return;
  }
  for (uint64_t ib = 0; ib < rows; ib += T) {
    const uint64_t ie = std::min(rows, ib + T);
    for (uint64_t jb = 0; jb < cols; jb += T) {
      const uint64_t je = std::min(cols, jb + T);
      for (uint64_t i = ib; i < ie; ++i) {
        const double* s = src + static_cast<ptrdiff_t>(i) * s0;
        double* d = dst + static_cast<ptrdiff_t>(i) * d0;
        for (uint64_t j = jb; j < je; ++j) d[static_cast<ptrdiff_t>(j) * d1] = s[static_cast<ptrdiff_t>(j) * s1];
      }
    }
  }
}

Status check_dims(uint64_t rows, uint64_t cols, std::span<const uint64_t> shape) {
  constexpr uint64_t kMax = 2147483647;  // LAPACK's 32-bit integers
  if (rows > kMax || cols > kMax)
    return err::ValueError("Matrix of shape {} is too large for LAPACK", format_shape(shape));
  return ok();
}

ColMajor pack(const double* src, ptrdiff_t s0, ptrdiff_t s1, uint64_t rows, uint64_t cols) {
  ColMajor m;
  m.rows = rows;
  m.cols = cols;
  m.ld = rows > 0 ? rows : 1;
  if (rows == 0 || cols == 0) return m;
  m.buf = vec::OwnedBuffer::allocate(rows * cols);
  copy_2d(src, s0, s1, rows, cols, m.data(), 1, static_cast<ptrdiff_t>(m.ld));
  return m;
}

Matrix new_matrix(uint64_t rows, uint64_t cols, bool zero) {
  // Both lengths fit LAPACK's integers, so the product cannot wrap; a count
  // that cannot be allocated is std::bad_alloc.
  const uint64_t n = rows * cols;
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.values = zero ? vec::OwnedBuffer::zeroed(n) : vec::OwnedBuffer::allocate(n);
  return m;
}

}  // namespace detail

using detail::check_view;
using detail::element_count;
using detail::origin;

Result<double> trace(const View& a) {
  ZTRY(check_square("trace", a.shape));
  check_view(a);
  const uint64_t n = a.shape[0];
  double t = -0.0;
  // Nothing to read: a 0 x 0 matrix, or a further length of 0.
  if (element_count(a) == 0) return t;
  const double* base = origin(a);
  const size_t nd = a.shape.size();
  for (uint64_t i = 0; i < n; ++i) {
    // Position i*(n+1) of the row-major sequence, located through the strides.
    uint64_t p = i * (n + 1);
    ptrdiff_t pos = 0;
    for (size_t d = nd; d-- > 0;) {
      const uint64_t len = a.shape[d];
      pos += static_cast<ptrdiff_t>(p % len) * a.strides[d];
      p /= len;
    }
    t = t + base[pos];
  }
  return t;
}

double norm_frobenius(const View& a) {
  check_view(a);
  if (element_count(a) == 0) return -0.0;
  double s = -0.0;
  detail::for_each_row_major(a, [&](double x) { s = s + x * x; });
  return std::sqrt(s);
}

namespace {
// The rows x columns reading shared by the Gram and covariance matrices.
struct RowsCols {
  uint64_t rows, cols;
  ptrdiff_t s0, s1;
};
RowsCols rows_cols(const View& x) {
  const size_t nd = x.shape.size();
  RowsCols rc{0, 1, 0, 0};
  if (nd >= 1) {
    rc.rows = x.shape[0];
    rc.s0 = x.strides[0];
  }
  if (nd >= 2) {
    rc.cols = x.shape[1];
    rc.s1 = x.strides[1];
  }
  return rc;
}
}  // namespace

Result<Matrix> gram(const View& x) {
  check_view(x);
  const RowsCols rc = rows_cols(x);
  ZTRY(detail::check_dims(rc.rows, rc.cols, x.shape));
  // The reading may skip elements of a view with three or more dimensions,
  // but every element it reads is inside the view.
  if (rc.rows == 0 || rc.cols == 0) return detail::new_matrix(rc.cols, rc.cols, true);
  if (rc.cols <= arr::kGramProductMaxCols) {
    Matrix g = detail::new_matrix(rc.cols, rc.cols);
    arr::gram_product(origin(x), rc.rows, rc.cols, rc.s0, rc.s1, g.values.data());
    return g;
  }
  return detail::gram_strided(origin(x), rc.s0, rc.s1, rc.rows, rc.cols);
}

Result<Matrix> covariance(const View& x) {
  if (x.shape.empty() || x.shape[0] < 2) return err::ValueError("Need at least 2 rows");
  check_view(x);
  const RowsCols rc = rows_cols(x);
  ZTRY(detail::check_dims(rc.rows, rc.cols, x.shape));
  const uint64_t r = rc.rows, c = rc.cols;
  if (c == 0) return detail::new_matrix(0, 0);
  detail::ColMajor xm = detail::pack(origin(x), rc.s0, rc.s1, r, c);
  // Centre each column on its mean: the column summed row by row in order,
  // times 1/rows.
  const double inv_rows = 1.0 / static_cast<double>(r);
  for (uint64_t j = 0; j < c; ++j) {
    double* col = xm.data() + j * xm.ld;
    double s = 0.0;
    for (uint64_t i = 0; i < r; ++i) s = s + col[i];
    const double mean = s * inv_rows;
    for (uint64_t i = 0; i < r; ++i) col[i] = col[i] - mean;
  }
  Matrix g;
  if (c <= arr::kGramProductMaxCols) {
    g = detail::new_matrix(c, c);
    arr::gram_product(xm.data(), r, c, 1, static_cast<int64_t>(xm.ld), g.values.data());
  } else {
    g = detail::gram_colmajor(xm);
  }
  // A multiplication by the reciprocal, not a division.
  const double f = 1.0 / static_cast<double>(r - 1);
  double* v = g.values.data();
  for (uint64_t i = 0, n = c * c; i < n; ++i) v[i] = v[i] * f;
  return g;
}

}  // namespace zorva::linalg
