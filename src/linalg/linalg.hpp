// Dense linear algebra on f64 matrices: LU determinant, inverse and solve,
// Cholesky, symmetric eigendecomposition, thin SVD with rank and
// pseudo-inverse, thin QR, and the light operations (trace, Frobenius norm,
// Gram and covariance matrices).
//
// Inputs are read-only strided views of N-dimensional arrays (an Array's
// storage, shape, strides and offset); elements are read in their logical
// order whatever the layout, so transposed and sliced views need no copy
// first. The decompositions pack their input once into the column-major
// buffers LAPACK wants and hand back row-major results in buffers of their
// own, ready to become new arrays without another copy.
//
// Everything here is plain C++ that never touches the interpreter, so it can
// run with the interpreter lock released. Expected failures are PyError
// values; a view that reaches outside its storage is a fatal error.
//
// Errors shared by every decomposition (det, inv, solve, cholesky, eigh, svd,
// rank, pseudo_inv, qr), after the square check where there is one:
//   ValueError "to_mat only supported for 2D arrays"  input not two-dimensional
//   ValueError "Matrix of shape [..] is too large for LAPACK"  a length (or the
//     workspace it needs) beyond LAPACK's 32-bit integers
// and std::bad_alloc when a buffer cannot be had.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::linalg {

// The relative factor of the rank cut-off and the absolute cut-off of the
// pseudo-inverse.
inline constexpr double LINALG_TOLERANCE = 1e-10;

// A read-only N-dimensional strided view: element [i0, i1, ...] is
// storage[offset + i0*strides[0] + i1*strides[1] + ...].
struct View {
  std::span<const double> storage;
  std::span<const uint64_t> shape;
  std::span<const int64_t> strides;
  uint64_t offset = 0;
};

// A dense row-major matrix: element (i, j) is values[i*cols + j].
struct Matrix {
  uint64_t rows = 0, cols = 0;
  vec::OwnedBuffer values;
  double at(uint64_t i, uint64_t j) const noexcept { return values.data()[i * cols + j]; }
};

struct EighResult {
  vec::OwnedBuffer values;  // n eigenvalues, ascending
  Matrix vectors;           // n x n, column j is the unit eigenvector of values[j]
};
struct SvdResult {
  Matrix u;            // m x k, orthonormal columns
  vec::OwnedBuffer s;  // k singular values, non-negative and descending
  Matrix vt;           // k x n, orthonormal rows
};
struct QrResult {
  Matrix q;  // m x k, orthonormal columns
  Matrix r;  // k x n, computed as Q^T A
};

// "[2, 3]": a shape as a bracketed list.
std::string format_shape(std::span<const uint64_t> shape);

// ValueError "{op} requires square matrix, got {shape}" unless the shape is
// square: no dimensions fails, one dimension passes only with length 1, two
// or more compare the first two lengths.
Status check_square(const char* op, std::span<const uint64_t> shape);

// LU with partial pivoting: the ordered product of U's diagonal, negated for
// an odd number of row interchanges. An exactly singular matrix gives a zero,
// NaN entries give NaN, and nothing is scaled, so large determinants overflow.
// A 0 x 0 matrix gives 1.
Result<double> det(const View& a);
// The inverse from the LU factors. A singular matrix is not an error: its
// inverse holds infinite or NaN entries.
Result<Matrix> inv(const View& a);
// X with A X = B for every column of B (n x k). ValueError "b rows != A rows"
// when B's leading length differs from A's.
Result<Matrix> solve(const View& a, const View& b);
// Lower-triangular L with A = L L^T, reading only A's lower triangle.
// ValueError "Not PD" when A is not positive definite (NaN pivots included).
Result<Matrix> cholesky(const View& a);
// Whether cholesky gives a factor: false for any error (not square, not
// two-dimensional, not positive definite), never an exception but
// std::bad_alloc.
bool is_positive_definite(const View& a);
// Eigenvalues (ascending) and eigenvectors of the symmetric matrix mirrored
// from A's lower triangle. ValueError "Eigendecomposition did not converge"
// when the library does not converge or the lower triangle is not finite.
Result<EighResult> eigh(const View& a);
// Thin SVD A = U diag(s) V^T of any m x n matrix (k = min(m, n)).
// ValueError "SVD did not converge" when the library does not converge or A
// holds a non-finite entry.
Result<SvdResult> svd(const View& a);
// The number of singular values above max(s[0], 1) * LINALG_TOLERANCE; 0 for
// a matrix with a zero dimension.
Result<uint64_t> rank(const View& a);
// Moore-Penrose pseudo-inverse (n x m) as (V Sigma+) U^T, where Sigma+ keeps
// 1/s[i] for |s[i]| > LINALG_TOLERANCE and 0 otherwise.
Result<Matrix> pseudo_inv(const View& a);
// Thin Householder QR without pivoting; R is Q^T A (k x n), so its entries
// below the diagonal are rounding residue rather than exact zeros.
Result<QrResult> qr(const View& a);

// The sum of the elements at positions 0, n+1, 2(n+1), ... of the row-major
// sequence (the diagonal of an n x n matrix), from -0.0 in order.
// ValueError "trace requires square matrix, got {shape}".
Result<double> trace(const View& a);
// sqrt of the in-order sum of squares of every element; -0.0 when empty.
double norm_frobenius(const View& a);
// X^T X (c x c) of the rows x columns reading of X: c = shape[1] from two
// dimensions on, else 1 (a one-dimensional array is one column, a 0-D array
// has no rows). Arrays of three or more dimensions are read through their
// first two dimensions.
Result<Matrix> gram(const View& x);
// The sample covariance of the columns: the Gram matrix of the centred
// columns times 1/(rows - 1). ValueError "Need at least 2 rows".
Result<Matrix> covariance(const View& x);

}  // namespace zorva::linalg
