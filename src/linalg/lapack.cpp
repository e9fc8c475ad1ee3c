// The decompositions, on OpenBLAS's LAPACK through LAPACKE's `_work` entry
// points (the plain ones scan the input for NaN and refuse it, while a NaN
// here must flow through to the result) and its CBLAS.
//
// Every operation packs its input once into a column-major buffer (the
// library works in place on that copy, never on the caller's storage) and
// converts the results to row-major buffers of their own. Zero-size
// matrices are answered before any library call: LAPACK wants leading
// dimensions of at least 1.
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/blas_scope.hpp"
#include "core/fatal.hpp"
#include "array/matmul.hpp"
#include "core/pool.hpp"
#include "linalg/linalg.hpp"
#include "linalg/pack.hpp"

namespace zorva::linalg {

using blas::LibraryCall;
using detail::ColMajor;
using detail::new_matrix;

namespace {

constexpr lapack_int kLapackMax = INT_MAX;

[[noreturn, gnu::cold]] void library_refused(const char* routine, lapack_int info) {
  fatal(fmt::format("LAPACK {} rejected its argument {}", routine, -info));
}

// A two-dimensional view whose lengths LAPACK can state. Anything else is
// ordinary user input, so it is a ValueError rather than a failure of the
// library.
Status check_matrix(const View& a) {
  if (a.shape.size() != 2) return err::ValueError("to_mat only supported for 2D arrays");
  detail::check_view(a);
  return detail::check_dims(a.shape[0], a.shape[1], a.shape);
}

// The packed copy of a two-dimensional view.
Result<ColMajor> to_mat(const View& a) {
  ZTRY(check_matrix(a));
  return detail::pack(detail::origin(a), a.strides[0], a.strides[1], a.shape[0], a.shape[1]);
}

// A column-major r x c block (leading dimension ld) as a row-major matrix.
Matrix unpack(const double* src, uint64_t rows, uint64_t cols, uint64_t ld) {
  Matrix out = new_matrix(rows, cols);
  if (rows && cols)
    detail::copy_2d(src, 1, static_cast<ptrdiff_t>(ld), rows, cols, out.values.data(), static_cast<ptrdiff_t>(cols), 1);
  return out;
}

// Workspace sizes come back from the library as doubles.
Result<lapack_int> workspace(double query, std::span<const uint64_t> shape) {
  if (!(query <= static_cast<double>(kLapackMax)))
    return err::ValueError("Matrix of shape {} is too large for LAPACK", format_shape(shape));
  return std::max<lapack_int>(1, static_cast<lapack_int>(query));
}

// Guards the routines whose workspace grows with the square of the size,
// whose integer arithmetic would wrap inside the library before it could
// answer a workspace query.
Status check_workspace_bound(double need, std::span<const uint64_t> shape) {
  if (need > static_cast<double>(kLapackMax))
    return err::ValueError("Matrix of shape {} is too large for LAPACK", format_shape(shape));
  return ok();
}

// The workspace bounds of the symmetric eigensolver and of the SVD, checked
// on the shape before anything is packed.
Status eigh_bound(std::span<const uint64_t> shape) {
  if (shape.size() != 2) return ok();  // to_mat answers
  const double n = static_cast<double>(shape[0]);
  return check_workspace_bound(1 + 6 * n + 2 * n * n, shape);
}
Status svd_bound(std::span<const uint64_t> shape) {
  if (shape.size() != 2) return ok();
  const double m = static_cast<double>(shape[0]), n = static_cast<double>(shape[1]);
  const double k = std::min(m, n), big = std::max(m, n);
  return check_workspace_bound(m * n + 5 * k * k + 8 * (k + big), shape);
}

// The Householder routines' workspaces grow with the block size times the
// longer side.
Status qr_bound(std::span<const uint64_t> shape) {
  if (shape.size() != 2) return ok();
  return check_workspace_bound(64 * (static_cast<double>(shape[0]) + static_cast<double>(shape[1])), shape);
}

bool all_finite(const double* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

// LU with partial pivoting of the packed square matrix, in place. Never
// fails for singular input: the zero pivot is left in U.
std::vector<lapack_int> lu_in_place(ColMajor& m) {
  const lapack_int n = static_cast<lapack_int>(m.rows);
  std::vector<lapack_int> ipiv(static_cast<size_t>(n));
  LibraryCall call(blas::decomposition_threads(m.rows, m.rows));
  lapack_int info = LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, n, n, m.data(), static_cast<lapack_int>(m.ld), ipiv.data());
  if (info < 0) library_refused("dgetrf", info);
  return ipiv;
}

// X from the LU factors for the n x k right-hand sides in `b` (in place).
void lu_solve_in_place(const ColMajor& lu, const std::vector<lapack_int>& ipiv, ColMajor& b) {
  LibraryCall call(blas::solve_threads(lu.rows, lu.rows, b.cols));
  // dgetrs does not test the pivots, so a singular U gives infinities and
  // NaNs in X instead of an early return.
  lapack_int info = LAPACKE_dgetrs_work(LAPACK_COL_MAJOR, 'N', static_cast<lapack_int>(lu.rows),
                                        static_cast<lapack_int>(b.cols), lu.data(), static_cast<lapack_int>(lu.ld),
                                        ipiv.data(), b.data(), static_cast<lapack_int>(b.ld));
  if (info < 0) library_refused("dgetrs", info);
}

}  // namespace

// ---- LU: det, inv, solve ------------------------------------------------------------

Result<double> det(const View& a) {
  ZTRY(check_square("det", a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t n = m.rows;
  if (n == 0) return 1.0;
  std::vector<lapack_int> ipiv = lu_in_place(m);
  double d = 1.0;
  uint64_t swaps = 0;
  for (uint64_t i = 0; i < n; ++i) {
    d = d * m.data()[i * m.ld + i];
    if (ipiv[i] != static_cast<lapack_int>(i + 1)) ++swaps;
  }
  return (swaps & 1) ? -d : d;
}

Result<Matrix> inv(const View& a) {
  ZTRY(check_square("inv", a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t n = m.rows;
  if (n == 0) return new_matrix(0, 0);
  std::vector<lapack_int> ipiv = lu_in_place(m);
  // The inverse solves A X = I (dgetri would refuse an exactly singular U).
  ColMajor x;
  x.rows = x.cols = x.ld = n;
  x.buf = vec::OwnedBuffer::zeroed(n * n);
  for (uint64_t i = 0; i < n; ++i) x.data()[i * n + i] = 1.0;
  lu_solve_in_place(m, ipiv, x);
  return unpack(x.data(), n, n, n);
}

Result<Matrix> solve(const View& a, const View& b) {
  ZTRY(check_square("solve", a.shape));
  const uint64_t n = a.shape[0];
  const uint64_t rows_b = b.shape.empty() ? 0 : b.shape[0];
  if (rows_b != n) return err::ValueError("b rows != A rows");
  ColMajor m = ZTRY(to_mat(a));
  ColMajor x = ZTRY(to_mat(b));
  const uint64_t k = x.cols;
  if (n == 0 || k == 0) return new_matrix(n, k);
  std::vector<lapack_int> ipiv = lu_in_place(m);
  lu_solve_in_place(m, ipiv, x);
  return unpack(x.data(), n, k, x.ld);
}

// ---- Cholesky ------------------------------------------------------------------------

namespace {

constexpr uint64_t kTile = 32;
// The largest matrix whose positive definiteness the library's unblocked
// Cholesky factorisation decides.
constexpr uint64_t kUnblockedGateMax = 400;

// Column j of `lc` (leading dimension ld) receives A[i][j] for i >= j: the
// lower triangle of the view, read in tiles.
void pack_lower(const double* src, ptrdiff_t s0, ptrdiff_t s1, uint64_t n, double* lc, uint64_t ld) {
  const ptrdiff_t dl = static_cast<ptrdiff_t>(ld);
  for (uint64_t jb = 0; jb < n; jb += kTile) {
    const uint64_t je = std::min(n, jb + kTile);
    for (uint64_t i = jb; i < je; ++i)
      for (uint64_t j = jb; j <= i; ++j)
        lc[j * ld + i] = src[static_cast<ptrdiff_t>(i) * s0 + static_cast<ptrdiff_t>(j) * s1];
    if (je < n)
      detail::copy_2d(src + static_cast<ptrdiff_t>(je) * s0 + static_cast<ptrdiff_t>(jb) * s1, s0, s1, n - je,
                      je - jb, lc + jb * ld + je, 1, dl);
  }
}

// The row-major n x n lower-triangular matrix of the lower triangle of `lc`,
// with exact zeros above the diagonal, written over `out`.
void unpack_lower(const double* lc, uint64_t n, uint64_t ld, double* out) {
  for (uint64_t ib = 0; ib < n; ib += kTile) {
    const uint64_t ie = std::min(n, ib + kTile);
    if (ib > 0)
      detail::copy_2d(lc + ib, 1, static_cast<ptrdiff_t>(ld), ie - ib, ib, out + ib * n, static_cast<ptrdiff_t>(n), 1);
    for (uint64_t i = ib; i < ie; ++i) {
      for (uint64_t j = ib; j <= i; ++j) out[i * n + j] = lc[j * ld + i];
      std::fill(out + i * n + i + 1, out + (i + 1) * n, 0.0);
    }
  }
}

}  // namespace

Result<Matrix> cholesky(const View& a) {
  ZTRY(check_square("cholesky", a.shape));
  ZTRY(check_matrix(a));
  const uint64_t n = a.shape[0];
  if (n == 0) return new_matrix(0, 0);
  // The lower triangle, column-major with room for the loop's padding rows.
  const uint64_t ld = detail::cholesky_ld(n);
  vec::OwnedBuffer lc = vec::OwnedBuffer::allocate(ld * n);
  pack_lower(detail::origin(a), a.strides[0], a.strides[1], n, lc.data(), ld);
  // The library decides positive definiteness on the lower triangle of a
  // copy, made in the result's buffer (the factor is written over it
  // afterwards); the factor itself comes from the recurrence. A matrix is
  // refused when either refuses it. OpenBLAS lets a NaN pivot through; the
  // loop refuses it.
  Matrix out = new_matrix(n, n);
  double* gate = out.values.data();
  for (uint64_t j = 0; j < n; ++j) std::memcpy(gate + j * n + j, lc.data() + j * ld + j, (n - j) * sizeof(double));
  const lapack_int ln = static_cast<lapack_int>(n);
  lapack_int info = 0;
  bool factored = false;
  if (n <= kUnblockedGateMax) {
    // Up to a few hundred rows the library's unblocked factorisation is
    // asked: the blocked ones spend longer starting and waiting for their
    // threads than factoring, and far longer when the CPUs are busy. It runs
    // on one thread, as the loop does at this size, so the two run side by
    // side on the pool (one after the other on a pool of one thread).
    pool::for_parts(2, 1, [&](size_t part, size_t, size_t) {
      if (part == 0) {
        LibraryCall call(LibraryCall::Threads::One);
        LAPACK_dpotf2("L", &ln, gate, &ln, &info);
      } else {
        factored = detail::cholesky_in_place(lc.data(), n, ld);
      }
    });
  } else {
    // The recursive factorisation, then the loop.
    {
      LibraryCall call(blas::decomposition_threads(n, n));
      info = LAPACKE_dpotrf2_work(LAPACK_COL_MAJOR, 'L', ln, gate, ln);
    }
    if (info == 0) factored = detail::cholesky_in_place(lc.data(), n, ld);
  }
  if (info < 0) library_refused(n <= kUnblockedGateMax ? "dpotf2" : "dpotrf2", info);
  if (info > 0 || !factored) return err::ValueError("Not PD");
  unpack_lower(lc.data(), n, ld, out.values.data());
  return out;
}

bool is_positive_definite(const View& a) { return cholesky(a).ok(); }

// ---- symmetric eigendecomposition ---------------------------------------------------------

Result<EighResult> eigh(const View& a) {
  ZTRY(check_square("eigh", a.shape));
  ZTRY(eigh_bound(a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t n = m.rows;
  EighResult out;
  if (n == 0) {
    out.vectors = new_matrix(0, 0);
    return out;
  }
  // Only the lower triangle is read. With a non-finite entry there the
  // iterations have nothing to converge to, so the library is not asked.
  for (uint64_t j = 0; j < n; ++j)
    if (!all_finite(m.data() + j * m.ld + j, n - j)) return err::ValueError("Eigendecomposition did not converge");
  out.values = vec::OwnedBuffer::allocate(n);
  const lapack_int ln = static_cast<lapack_int>(n), ld = static_cast<lapack_int>(m.ld);
  double wq = 0;
  lapack_int iwq = 0;
  LibraryCall call(blas::decomposition_threads(n, n));
  lapack_int info =
      LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', ln, m.data(), ld, out.values.data(), &wq, -1, &iwq, -1);
  if (info < 0) library_refused("dsyevd", info);
  const lapack_int lwork = ZTRY(workspace(wq, a.shape));
  const lapack_int liwork = std::max<lapack_int>(1, iwq);
  vec::OwnedBuffer work = vec::OwnedBuffer::allocate(static_cast<size_t>(lwork));
  std::vector<lapack_int> iwork(static_cast<size_t>(liwork));
  info = LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', ln, m.data(), ld, out.values.data(), work.data(), lwork,
                             iwork.data(), liwork);
  if (info < 0) library_refused("dsyevd", info);
  if (info > 0) return err::ValueError("Eigendecomposition did not converge");
  out.vectors = unpack(m.data(), n, n, m.ld);
  return out;
}

// ---- SVD, rank, pseudo-inverse --------------------------------------------------------

namespace {

// The thin SVD of the packed matrix (destroyed). With `vectors` false only
// the singular values are computed. U is m x k (ld m), VT k x n (ld k).
struct RawSvd {
  vec::OwnedBuffer s, u, vt;
};

Result<RawSvd> raw_svd(ColMajor& m, bool vectors, std::span<const uint64_t> shape) {
  const uint64_t rows = m.rows, cols = m.cols, k = std::min(rows, cols);
  RawSvd out;
  if (!all_finite(m.data(), rows * cols)) return err::ValueError("SVD did not converge");
  out.s = vec::OwnedBuffer::allocate(k);
  const char job = vectors ? 'S' : 'N';
  const lapack_int lm = static_cast<lapack_int>(rows), ln = static_cast<lapack_int>(cols);
  const lapack_int ldu = static_cast<lapack_int>(std::max<uint64_t>(1, rows));
  const lapack_int ldvt = static_cast<lapack_int>(std::max<uint64_t>(1, k));
  if (vectors) {
    out.u = vec::OwnedBuffer::allocate(rows * k);
    out.vt = vec::OwnedBuffer::allocate(k * cols);
  }
  std::vector<lapack_int> iwork(8 * k);
  double wq = 0;
  LibraryCall call(blas::decomposition_threads(rows, cols));
  lapack_int info = LAPACKE_dgesdd_work(LAPACK_COL_MAJOR, job, lm, ln, m.data(), static_cast<lapack_int>(m.ld),
                                        out.s.data(), out.u.data(), ldu, out.vt.data(), ldvt, &wq, -1, iwork.data());
  if (info < 0) library_refused("dgesdd", info);
  const lapack_int lwork = ZTRY(workspace(wq, shape));
  vec::OwnedBuffer work = vec::OwnedBuffer::allocate(static_cast<size_t>(lwork));
  info = LAPACKE_dgesdd_work(LAPACK_COL_MAJOR, job, lm, ln, m.data(), static_cast<lapack_int>(m.ld), out.s.data(),
                             out.u.data(), ldu, out.vt.data(), ldvt, work.data(), lwork, iwork.data());
  if (info < 0) library_refused("dgesdd", info);
  if (info > 0) return err::ValueError("SVD did not converge");
  return out;
}

}  // namespace

Result<SvdResult> svd(const View& a) {
  ZTRY(svd_bound(a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t rows = m.rows, cols = m.cols, k = std::min(rows, cols);
  SvdResult out;
  if (k == 0) {
    out.u = new_matrix(rows, 0);
    out.vt = new_matrix(0, cols);
    return out;
  }
  RawSvd r = ZTRY(raw_svd(m, true, a.shape));
  out.s = std::move(r.s);
  out.u = unpack(r.u.data(), rows, k, rows);
  out.vt = unpack(r.vt.data(), k, cols, k);
  return out;
}

Result<uint64_t> rank(const View& a) {
  ZTRY(svd_bound(a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t k = std::min(m.rows, m.cols);
  // No singular values: nothing to count.
  if (k == 0) return uint64_t{0};
  RawSvd r = ZTRY(raw_svd(m, false, a.shape));
  const double* s = r.s.data();
  // fmax ignores a NaN operand, so the cut-off never drops below the tolerance.
  const double tol = std::fmax(std::fabs(s[0]), 1.0) * LINALG_TOLERANCE;
  uint64_t count = 0;
  for (uint64_t i = 0; i < k; ++i)
    if (std::fabs(s[i]) > tol) ++count;
  return count;
}

Result<Matrix> pseudo_inv(const View& a) {
  ZTRY(svd_bound(a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t rows = m.rows, cols = m.cols, k = std::min(rows, cols);
  if (k == 0) return new_matrix(cols, rows);
  RawSvd r = ZTRY(raw_svd(m, true, a.shape));
  // W = Sigma+ V^T: row i of V^T scaled by 1/s[i], or zeroed below the
  // absolute cut-off.
  double* vt = r.vt.data();
  for (uint64_t i = 0; i < k; ++i) {
    const double si = r.s.data()[i];
    const double f = std::fabs(si) > LINALG_TOLERANCE ? 1.0 / si : 0.0;
    for (uint64_t j = 0; j < cols; ++j) vt[j * k + i] = vt[j * k + i] * f;
  }
  // (V Sigma+) U^T is n x m; its row-major buffer is the column-major
  // m x n product U W.
  Matrix out = new_matrix(cols, rows, true);
  LibraryCall call(blas::solve_threads(rows, cols, k));
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(rows), static_cast<blasint>(cols),
              static_cast<blasint>(k), 1.0, r.u.data(), static_cast<blasint>(rows), vt, static_cast<blasint>(k), 0.0,
              out.values.data(), static_cast<blasint>(rows));
  return out;
}

// ---- QR --------------------------------------------------------------------------------

Result<QrResult> qr(const View& a) {
  ZTRY(qr_bound(a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t rows = m.rows, cols = m.cols, k = std::min(rows, cols);
  QrResult out;
  if (k == 0) {
    out.q = new_matrix(rows, 0);
    out.r = new_matrix(0, cols);
    return out;
  }
  // The reflections work on a copy; M itself is kept for R = Q^T M.
  ColMajor f;
  f.rows = rows;
  f.cols = cols;
  f.ld = m.ld;
  f.buf = vec::OwnedBuffer::allocate(rows * cols);
  std::memcpy(f.data(), m.data(), rows * cols * sizeof(double));
  const lapack_int lm = static_cast<lapack_int>(rows), ln = static_cast<lapack_int>(cols),
                   lk = static_cast<lapack_int>(k), ld = static_cast<lapack_int>(f.ld);
  vec::OwnedBuffer tau = vec::OwnedBuffer::allocate(k);
  LibraryCall call(blas::decomposition_threads(rows, cols));
  double wq = 0;
  lapack_int info = LAPACKE_dgeqrf_work(LAPACK_COL_MAJOR, lm, ln, f.data(), ld, tau.data(), &wq, -1);
  if (info < 0) library_refused("dgeqrf", info);
  double wq2 = 0;
  info = LAPACKE_dorgqr_work(LAPACK_COL_MAJOR, lm, lk, lk, f.data(), ld, tau.data(), &wq2, -1);
  if (info < 0) library_refused("dorgqr", info);
  const lapack_int lwork = ZTRY(workspace(std::max(wq, wq2), a.shape));
  vec::OwnedBuffer work = vec::OwnedBuffer::allocate(static_cast<size_t>(lwork));
  info = LAPACKE_dgeqrf_work(LAPACK_COL_MAJOR, lm, ln, f.data(), ld, tau.data(), work.data(), lwork);
  if (info < 0) library_refused("dgeqrf", info);
  // Q: the reflections applied to the first k columns of the identity.
  info = LAPACKE_dorgqr_work(LAPACK_COL_MAJOR, lm, lk, lk, f.data(), ld, tau.data(), work.data(), lwork);
  if (info < 0) library_refused("dorgqr", info);
  // R = Q^T M (k x n); its row-major buffer is the column-major n x k M^T Q.
  out.r = new_matrix(k, cols, true);
  cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<blasint>(cols), static_cast<blasint>(k),
              static_cast<blasint>(rows), 1.0, m.data(), ld, f.data(), ld, 0.0, out.r.values.data(),
              static_cast<blasint>(cols));
  out.q = unpack(f.data(), rows, k, f.ld);
  return out;
}

// ---- Gram product ------------------------------------------------------------------------

namespace {

// X^T X from dsyrk, with A = X read transposed (`trans`) or as it is.
Matrix syrk_gram(const double* a, uint64_t r, uint64_t c, uint64_t lda, CBLAS_TRANSPOSE trans) {
  Matrix g = new_matrix(c, c);
  double* v = g.values.data();
  {
    LibraryCall call;
    cblas_dsyrk(CblasColMajor, CblasLower, trans, static_cast<blasint>(c), static_cast<blasint>(r), 1.0, a,
                static_cast<blasint>(lda), 0.0, v, static_cast<blasint>(c));
  }
  // The lower triangle of the column-major result is the upper triangle of
  // the row-major matrix: copied onto the other half, it makes the result
  // exactly symmetric.
  arr::mirror_upper(v, c);
  return g;
}

}  // namespace

Matrix detail::gram_colmajor(const ColMajor& x) { return syrk_gram(x.data(), x.rows, x.cols, x.ld, CblasTrans); }

Matrix detail::gram_strided(const double* src, ptrdiff_t s0, ptrdiff_t s1, uint64_t r, uint64_t c) {
  const auto fits = [&](ptrdiff_t s, uint64_t least) {
    return s > 0 && static_cast<uint64_t>(s) >= least && s <= static_cast<ptrdiff_t>(kLapackMax);
  };
  // Rows contiguous (a row-major array): the memory is X^T column-major,
  // c x r with leading dimension s0, and X^T X is A A^T.
  if ((c == 1 || s1 == 1) && (r == 1 || fits(s0, c))) return syrk_gram(src, r, c, r == 1 ? c : s0, CblasNoTrans);
  // Columns contiguous (a transposed view): X itself, column-major r x c.
  if ((r == 1 || s0 == 1) && (c == 1 || fits(s1, r))) return syrk_gram(src, r, c, c == 1 ? r : s1, CblasTrans);
  return gram_colmajor(pack(src, s0, s1, r, c));
}

}  // namespace zorva::linalg
