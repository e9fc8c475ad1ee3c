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

#include "core/fatal.hpp"
#include "core/pool.hpp"
#include "linalg/library.hpp"
#include "linalg/linalg.hpp"
#include "linalg/pack.hpp"

namespace zorva::linalg {

using detail::ColMajor;
using detail::new_matrix;

namespace {

constexpr lapack_int kLapackMax = INT_MAX;

[[noreturn, gnu::cold]] void library_refused(const char* routine, lapack_int info) {
  fatal(fmt::format("LAPACK {} rejected its argument {}", routine, -info));
}

// The packed copy of a two-dimensional view. Anything else is ordinary user
// input, so it is a ValueError rather than a failure of the library.
Result<ColMajor> to_mat(const View& a) {
  if (a.shape.size() != 2) return err::ValueError("to_mat only supported for 2D arrays");
  detail::check_view(a);
  ZTRY(detail::check_dims(a.shape[0], a.shape[1], a.shape));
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
  LibraryCall call;
  lapack_int info = LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, n, n, m.data(), static_cast<lapack_int>(m.ld), ipiv.data());
  if (info < 0) library_refused("dgetrf", info);
  return ipiv;
}

// X from the LU factors for the n x k right-hand sides in `b` (in place).
void lu_solve_in_place(const ColMajor& lu, const std::vector<lapack_int>& ipiv, ColMajor& b) {
  LibraryCall call;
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

// Columns of L per panel in the factor loop below.
constexpr uint64_t kPanel = 32;
// Row updates of at least this many multiply-subtracts go to the pool.
constexpr uint64_t kParallelWork = uint64_t{1} << 16;

// Subtracts the contributions of columns 0 .. j0-1 of L (column-major, n
// rows per column) from the panel columns j0 .. j1-1 over rows rb .. re-1,
// k ascending for every element. A multiply and a subtraction per step,
// never fused (the build forbids contraction), so every target clone gives
// the same bits. Rows above the diagonal inside the panel are updated too:
// they hold nothing of L and are cleared once the factor is complete.
// Eight doubles as one value of the compiler's vector extension: one
// register on AVX-512, split into halves or quarters on older targets.
typedef double Lanes __attribute__((vector_size(64)));

inline Lanes load_lanes(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_lanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

__attribute__((target_clones("avx512f", "avx2", "default"))) void panel_update(double* lc, uint64_t n, uint64_t j0,
                                                                               uint64_t j1, uint64_t rb, uint64_t re) {
  // Blocks of 16 rows by 4 columns stay in registers across the whole k
  // loop and are stored once.
  const uint64_t full_rows = rb + (re - rb) / 16 * 16;
  const uint64_t full_cols = j0 + (j1 - j0) / 4 * 4;
  for (uint64_t i0 = rb; i0 < full_rows; i0 += 16) {
    for (uint64_t c0 = j0; c0 < full_cols; c0 += 4) {
      double* d0 = lc + c0 * n + i0;
      double* d1 = d0 + n;
      double* d2 = d1 + n;
      double* d3 = d2 + n;
      Lanes a0 = load_lanes(d0), b0 = load_lanes(d0 + 8);
      Lanes a1 = load_lanes(d1), b1 = load_lanes(d1 + 8);
      Lanes a2 = load_lanes(d2), b2 = load_lanes(d2 + 8);
      Lanes a3 = load_lanes(d3), b3 = load_lanes(d3 + 8);
      for (uint64_t k = 0; k < j0; ++k) {
        const double* src = lc + k * n;
        const Lanes x = load_lanes(src + i0), y = load_lanes(src + i0 + 8);
        const double l0 = src[c0], l1 = src[c0 + 1], l2 = src[c0 + 2], l3 = src[c0 + 3];
        a0 = a0 - x * l0;
        b0 = b0 - y * l0;
        a1 = a1 - x * l1;
        b1 = b1 - y * l1;
        a2 = a2 - x * l2;
        b2 = b2 - y * l2;
        a3 = a3 - x * l3;
        b3 = b3 - y * l3;
      }
      store_lanes(d0, a0), store_lanes(d0 + 8, b0);
      store_lanes(d1, a1), store_lanes(d1 + 8, b1);
      store_lanes(d2, a2), store_lanes(d2 + 8, b2);
      store_lanes(d3, a3), store_lanes(d3 + 8, b3);
    }
  }
  // The remaining columns over every row, and the remaining rows of the
  // blocked columns, with the same order of operations.
  auto plain = [&](uint64_t ib, uint64_t ie, uint64_t cb, uint64_t ce) {
    for (uint64_t k = 0; k < j0; ++k) {
      const double* __restrict src = lc + k * n;
      for (uint64_t j = cb; j < ce; ++j) {
        const double ljk = src[j];
        double* __restrict col = lc + j * n;
        for (uint64_t i = ib; i < ie; ++i) col[i] = col[i] - src[i] * ljk;
      }
    }
  };
  if (full_cols < j1) plain(rb, re, full_cols, j1);
  if (full_rows < re) plain(full_rows, re, j0, full_cols);
}

// The factor of the row-by-row (Cholesky-Banachiewicz) recurrence
//   s = A[i][j] - L[i][0]L[j][0] - L[i][1]L[j][1] - ...   (k ascending)
//   L[j][j] = sqrt(s), L[i][j] = s / L[j][j],
// evaluated column by column and in panels so that the updates run over
// contiguous columns, vectorised and on the pool. Every element still sees
// exactly the operations of the recurrence in the same order (each
// subtraction k ascending, no compensation), so the bits do not depend on
// the schedule. The columns start as A's lower triangle and become L's in
// place. Returns false at a pivot that is not positive (or NaN).
bool cholesky_factor(double* lc /* n x n, column-major: A in, L out (lower triangle) */, uint64_t n) {
  for (uint64_t j0 = 0; j0 < n; j0 += kPanel) {
    const uint64_t j1 = std::min(n, j0 + kPanel);
    // Subtract the contributions of every column left of the panel, k
    // ascending for each element; rows split across the pool.
    const uint64_t rows = n - j0;
    if (j0 * (j1 - j0) * rows >= kParallelWork && pool::threads() > 1)
      pool::for_range(rows, 64, [&](size_t b, size_t e) { panel_update(lc, n, j0, j1, j0 + b, j0 + e); });
    else
      panel_update(lc, n, j0, j1, j0, n);
    // Inside the panel, column by column.
    for (uint64_t j = j0; j < j1; ++j) {
      double* col = lc + j * n;
      for (uint64_t k = j0; k < j; ++k) {
        const double* src = lc + k * n;
        const double ljk = src[j];
        for (uint64_t i = j; i < n; ++i) col[i] = col[i] - src[i] * ljk;
      }
      const double s = col[j];
      if (!(s > 0.0)) return false;
      const double d = std::sqrt(s);
      col[j] = d;
      for (uint64_t i = j + 1; i < n; ++i) col[i] = col[i] / d;
    }
  }
  return true;
}

}  // namespace

Result<Matrix> cholesky(const View& a) {
  ZTRY(check_square("cholesky", a.shape));
  ColMajor m = ZTRY(to_mat(a));
  const uint64_t n = m.rows;
  if (n == 0) return new_matrix(0, 0);
  // The library decides positive definiteness on the lower triangle of a
  // copy (OpenBLAS lets a NaN pivot through; the loop below refuses it).
  ColMajor gate;
  gate.rows = gate.cols = gate.ld = n;
  gate.buf = vec::OwnedBuffer::allocate(n * n);
  std::memcpy(gate.data(), m.data(), n * n * sizeof(double));
  lapack_int info;
  {
    LibraryCall call;
    info = LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', static_cast<lapack_int>(n), gate.data(),
                               static_cast<lapack_int>(gate.ld));
  }
  if (info < 0) library_refused("dpotrf", info);
  if (info > 0) return err::ValueError("Not PD");
  gate = ColMajor{};
  // The factor itself comes from the recurrence, in the packed matrix.
  double* lc = m.data();
  if (!cholesky_factor(lc, n)) return err::ValueError("Not PD");
  for (uint64_t j = 1; j < n; ++j) std::fill_n(lc + j * n, j, 0.0);
  return unpack(lc, n, n, n);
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
  LibraryCall call;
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
  LibraryCall call;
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
  LibraryCall call;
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
  LibraryCall call;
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

// The lower triangle of a column-major c x c result is the upper triangle of
// the row-major matrix `v`: copied onto the other half, it makes the result
// exactly symmetric.
void mirror_upper(double* v, uint64_t c) {
  constexpr uint64_t T = 32;
  for (uint64_t ib = 0; ib < c; ib += T)
    for (uint64_t jb = 0; jb <= ib; jb += T)
      for (uint64_t i = ib; i < std::min(c, ib + T); ++i)
        for (uint64_t j = jb; j < std::min(i, jb + T); ++j) v[i * c + j] = v[j * c + i];
}

// X^T X from dsyrk, with A = X read transposed (`trans`) or as it is.
Matrix syrk_gram(const double* a, uint64_t r, uint64_t c, uint64_t lda, CBLAS_TRANSPOSE trans) {
  Matrix g = new_matrix(c, c);
  double* v = g.values.data();
  {
    LibraryCall call;
    cblas_dsyrk(CblasColMajor, CblasLower, trans, static_cast<blasint>(c), static_cast<blasint>(r), 1.0, a,
                static_cast<blasint>(lda), 0.0, v, static_cast<blasint>(c));
  }
  mirror_upper(v, c);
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
