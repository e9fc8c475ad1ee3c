#include "array/matmul.hpp"

#include "array/ops.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "array/gram.hpp"
#include "core/blas_scope.hpp"
#include "core/pool.hpp"

namespace zorva::arr {

void mirror_upper(double* c, size_t n) {
  constexpr size_t T = 32;
  for (size_t ib = 0; ib < n; ib += T)
    for (size_t jb = 0; jb <= ib; jb += T)
      for (size_t i = ib; i < std::min(n, ib + T); ++i)
        for (size_t j = jb; j < std::min(i, jb + T); ++j) c[i * n + j] = c[j * n + i];
}

namespace {

// One operand as a row-major BLAS call takes it: a pointer, whether it is
// read transposed, and its leading dimension.
struct BlasOperand {
  const double* p = nullptr;
  CBLAS_TRANSPOSE trans = CblasNoTrans;
  size_t ld = 1;
};

constexpr size_t kBlasIntMax = static_cast<size_t>(INT_MAX);

// The layout BLAS can read in place, if any: row-major with unit column
// stride, or column-major (a transposed view) with unit row stride. A stride
// along a dimension of length 1 never matters.
bool direct_layout(const double* p, size_t rows, size_t cols, int64_t rs, int64_t cs, BlasOperand& out) {
  const size_t r1 = std::max<size_t>(rows, 1), c1 = std::max<size_t>(cols, 1);
  if ((cols <= 1 || cs == 1) && (rows <= 1 || (rs > 0 && static_cast<size_t>(rs) >= c1))) {
    out = {p, CblasNoTrans, rows <= 1 ? c1 : static_cast<size_t>(rs)};
    return out.ld <= kBlasIntMax;
  }
  if ((rows <= 1 || rs == 1) && (cols <= 1 || (cs > 0 && static_cast<size_t>(cs) >= r1))) {
    out = {p, CblasTrans, cols <= 1 ? r1 : static_cast<size_t>(cs)};
    return out.ld <= kBlasIntMax;
  }
  return false;
}

// rows x cols elements at p with strides (rs, cs) into row-major `out`.
void pack(const double* p, size_t rows, size_t cols, int64_t rs, int64_t cs, double* out) {
  for (size_t i = 0; i < rows; ++i) {
    const double* row = p + static_cast<int64_t>(i) * rs;
    double* o = out + i * cols;
    if (cs == 1) {
      std::memcpy(o, row, cols * sizeof(double));
    } else {
      for (size_t j = 0; j < cols; ++j) o[j] = row[static_cast<int64_t>(j) * cs];
    }
  }
}

// The product without BLAS, for sizes BLAS's 32-bit integers cannot state.
void gemm_plain(size_t m, size_t k, size_t n, const double* a, int64_t a_rs, int64_t a_cs, const double* b,
                int64_t b_rs, int64_t b_cs, double* c) {
  pool::for_range(m, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      double* crow = c + i * n;
      for (size_t j = 0; j < n; ++j) crow[j] = 0.0;
      for (size_t p = 0; p < k; ++p) {
        const double x = a[static_cast<int64_t>(i) * a_rs + static_cast<int64_t>(p) * a_cs];
        const double* brow = b + static_cast<int64_t>(p) * b_rs;
        for (size_t j = 0; j < n; ++j) crow[j] += x * brow[static_cast<int64_t>(j) * b_cs];
      }
    }
  });
}

// Packing scratch for the operands BLAS cannot read in place, reused across
// the batches of one product.
struct Scratch {
  std::vector<double> a, b;
};

void gemm_with(size_t m, size_t k, size_t n, const double* a, int64_t a_rs, int64_t a_cs, const double* b, int64_t b_rs,
               int64_t b_cs, double* c, Scratch& scratch) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill(c, c + m * n, 0.0);
    return;
  }
  if (m > kBlasIntMax || n > kBlasIntMax || k > kBlasIntMax) {
    gemm_plain(m, k, n, a, a_rs, a_cs, b, b_rs, b_cs, c);
    return;
  }
  BlasOperand oa, ob;
  if (!direct_layout(a, m, k, a_rs, a_cs, oa)) {
    if (k > kBlasIntMax) {
      gemm_plain(m, k, n, a, a_rs, a_cs, b, b_rs, b_cs, c);
      return;
    }
    scratch.a.resize(m * k);
    pack(a, m, k, a_rs, a_cs, scratch.a.data());
    oa = {scratch.a.data(), CblasNoTrans, k};
  }
  if (!direct_layout(b, k, n, b_rs, b_cs, ob)) {
    scratch.b.resize(k * n);
    pack(b, k, n, b_rs, b_cs, scratch.b.data());
    ob = {scratch.b.data(), CblasNoTrans, n};
  }
  bool mirror = false;
  if (m == n && oa.p == ob.p && oa.ld == ob.ld && oa.trans != ob.trans) {
    // One operand is the other read transposed (x.t() @ x, x @ x.t()): the
    // product is the Gram matrix Y^T Y of the k x n matrix Y = B (A for
    // x @ x.t()), symmetric, so half of it is computed and mirrored.
    if (n <= kGramProductMaxCols) {
      const int64_t ld = static_cast<int64_t>(oa.ld);
      if (oa.trans == CblasTrans)
        gram_product(oa.p, k, n, ld, 1, c);
      else
        gram_product(oa.p, k, n, 1, ld, c);
      return;
    }
    // Wider ones: the library's symmetric update where a product would run
    // on the library's threads anyway; below that the tiles keep the bits
    // independent of the thread count.
    if (static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(k) >
        static_cast<double>(blas::kTiledProduct)) {
      {
        blas::LibraryCall call;
        cblas_dsyrk(CblasRowMajor, CblasUpper, oa.trans, static_cast<blasint>(n), static_cast<blasint>(k), 1.0, oa.p,
                    static_cast<blasint>(oa.ld), 0.0, c, static_cast<blasint>(n));
      }
      mirror_upper(c, n);
      return;
    }
    // Between the two: the ordinary tiled product, mirrored. The library's
    // kernels need not add up c[i][j] and c[j][i] in the same order.
    mirror = true;
  }
  blas::gemm(oa.trans == CblasTrans, ob.trans == CblasTrans, m, n, k, oa.p, oa.ld, ob.p, ob.ld, c);
  if (mirror) mirror_upper(c, n);
}

// The storage position of an operand's matrix for each batch coordinate:
// its own batch dimensions aligned with S from the right, a dimension of
// length 1 adding nothing.
int64_t batch_start(const Array& x, std::span<const uint64_t> coord) {
  const size_t own = x.ndim() - 2;
  int64_t pos = static_cast<int64_t>(x.offset);
  for (size_t k = 0; k < own; ++k) {
    if (x.shape[k] <= 1) continue;
    pos += static_cast<int64_t>(coord[coord.size() - own + k]) * x.strides[k];
  }
  return pos;
}

// Left unfilled: the product writes every element (zeros when the inner
// dimension is empty), and BLAS never reads C when beta is 0.
vec::OwnedBuffer result_buffer(const Dims& shape) {
  uint64_t n = 0;
  Result<uint64_t> size = shape_size(shape);
  if (size.ok()) n = size.value();
  if (!size.ok() || n > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
  return vec::OwnedBuffer::allocate(static_cast<size_t>(n));
}

}  // namespace

void gemm_strided(size_t m, size_t k, size_t n, const double* a, int64_t a_rs, int64_t a_cs, const double* b,
                  int64_t b_rs, int64_t b_cs, double* c) {
  Scratch scratch;
  gemm_with(m, k, n, a, a_rs, a_cs, b, b_rs, b_cs, c, scratch);
}

Result<Array> array_matmul(const Array& a, const Array& b) {
  if (a.ndim() < 2 || b.ndim() < 2)
    return err::ValueError("matmul needs at least 2 dimensions, got {} @ {}", format_dims(a.shape),
                           format_dims(b.shape));
  const size_t na = a.ndim(), nb = b.ndim();
  const uint64_t m = a.shape[na - 2], k = a.shape[na - 1], h = b.shape[nb - 2], n = b.shape[nb - 1];
  const double* av = a.storage.values().data();
  const double* bv = b.storage.values().data();
  if (na == 2 && nb == 2) {
    if (k != h) return err::ValueError("MatMul dim mismatch: {}x{} @ {}x{}", m, k, h, n);
    Dims shape{m, n};
    vec::OwnedBuffer c = result_buffer(shape);
    if (m * n != 0) {
      gemm_strided(m, k, n, av + a.offset, a.strides[0], a.strides[1], bv + b.offset, b.strides[0], b.strides[1],
                   c.data());
    }
    return array_from_parts(std::move(c), std::move(shape));
  }
  const Dims batch_a(a.shape.begin(), a.shape.end() - 2), batch_b(b.shape.begin(), b.shape.end() - 2);
  Dims shape = ZTRY(broadcast_shapes(batch_a, batch_b));  // aligned from the right
  if (k != h) return err::ValueError("MatMul dim mismatch: {}x{} @ {}x{}", m, k, h, n);
  const Strides batch_strides = row_major_strides(shape);
  const size_t batch_nd = shape.size();
  shape.push_back(m);
  shape.push_back(n);
  vec::OwnedBuffer c = result_buffer(shape);
  const uint64_t mn = m * n;
  if (c.size() != 0) {
    const uint64_t batches = c.size() / mn;
    auto run = [&](size_t lo, size_t hi) {
      std::vector<uint64_t> coord(batch_nd);
      Scratch scratch;
      for (uint64_t p = lo; p < hi; ++p) {
        uint64_t rem = p;
        for (size_t d = 0; d < batch_nd; ++d) {
          const uint64_t s = static_cast<uint64_t>(batch_strides[d]);
          coord[d] = rem / s;
          rem %= s;
        }
        const double* ap = av + batch_start(a, coord);
        const double* bp = bv + batch_start(b, coord);
        gemm_with(m, k, n, ap, a.strides[na - 2], a.strides[na - 1], bp, b.strides[nb - 2], b.strides[nb - 1],
                  c.data() + p * mn, scratch);
      }
    };
    // Products that are one call of the library each, or tiled products
    // numerous enough to keep every worker busy, are spread over the pool a
    // product at a time (a product's tiles then run one after another: the
    // same calls either way, so the values do not change).
    const uint64_t work = m * n * k;
    if (batches >= 2 && (work <= blas::kOneCallProduct ||
                         (work <= blas::kTiledProduct && batches >= pool::threads()))) {
      pool::for_range(batches, 1, run);
    } else {
      run(0, batches);
    }
  }
  return array_from_parts(std::move(c), std::move(shape));
}

vec::OwnedBuffer par_matvec(size_t rows, size_t cols, const double* m, const double* v) {
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(rows);
  double* o = out.data();
  // Four rows at a time: four independent sums, each in its own j order.
  auto body = [&](size_t b, size_t e) {
    size_t i = b;
    for (; i + 4 <= e; i += 4) {
      const double *r0 = m + i * cols, *r1 = r0 + cols, *r2 = r1 + cols, *r3 = r2 + cols;
      double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
      for (size_t j = 0; j < cols; ++j) {
        const double x = v[j];
        s0 += r0[j] * x;
        s1 += r1[j] * x;
        s2 += r2[j] * x;
        s3 += r3[j] * x;
      }
      o[i] = s0;
      o[i + 1] = s1;
      o[i + 2] = s2;
      o[i + 3] = s3;
    }
    for (; i < e; ++i) {
      const double* r = m + i * cols;
      double s = -0.0;
      for (size_t j = 0; j < cols; ++j) s += r[j] * v[j];
      o[i] = s;
    }
  };
  if (rows < 2) {
    body(0, rows);
  } else {
    pool::for_range(rows, 1, body);
  }
  return out;
}

vec::OwnedBuffer par_matvec_transposed(size_t rows, size_t cols, const double* m, const double* v) {
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(cols);
  double* o = out.data();
  // Each part walks the rows top to bottom over its own columns.
  auto body = [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) o[j] = -0.0;
    for (size_t i = 0; i < rows; ++i) {
      const double x = v[i];
      const double* r = m + i * cols;
      for (size_t j = b; j < e; ++j) o[j] += r[j] * x;
    }
  };
  if (cols < 2) {
    body(0, cols);
  } else {
    pool::for_range(cols, 1, body);
  }
  return out;
}

}  // namespace zorva::arr
