// Matrix products of arrays: one product of two matrices, batched products
// with broadcast leading dimensions, and the matrix-vector products. The
// array-array products go to the platform's BLAS (OpenBLAS); the vector
// products are plain left-to-right sums on the worker pool.
// Plain C++: no Python here, and no BLAS header either.
#pragma once
#include <cstddef>
#include <cstdint>

#include "array/array.hpp"
#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::arr {

// a @ b for operands of at least two dimensions each: the matrix product of
// the last two dimensions, the leading (batch) dimensions broadcast. Errors:
// ValueError "matmul needs at least 2 dimensions, got {:?} @ {:?}" for a
// smaller operand; ValueError "Cannot broadcast shapes {:?} and {:?}" for
// batch shapes that do not broadcast; ValueError "MatMul dim mismatch: {}x{}
// @ {}x{}" (m, k, h, n) for inner dimensions that differ. Transposed views
// go to BLAS as they are; other strided operands are packed once. A matrix
// times its own transposed view (x.t() @ x) is computed as one symmetric
// half and mirrored, so the result is exactly symmetric.
Result<Array> array_matmul(const Array& a, const Array& b);

// value i = sum over j of m[i*cols + j] * v[j], from -0.0 in j order; the
// rows are computed on the pool (a single row on the calling thread).
vec::OwnedBuffer par_matvec(size_t rows, size_t cols, const double* m, const double* v);
// value j = sum over i of m[i*cols + j] * v[i], from -0.0 in i order.
vec::OwnedBuffer par_matvec_transposed(size_t rows, size_t cols, const double* m, const double* v);

// The general product C = A * B (m x k times k x n) of row-major-addressed
// operands with any element strides, written to row-major C (ldc = n).
// Exposed for the native tests; sizes of 0 write zeros (or nothing).
void gemm_strided(size_t m, size_t k, size_t n, const double* a, int64_t a_rs, int64_t a_cs, const double* b,
                  int64_t b_rs, int64_t b_cs, double* c);

// Copies the upper triangle of the row-major n x n matrix c onto its lower
// triangle (a symmetric product's other half), in tiles so that the
// column-wise writes stay in cache.
void mirror_upper(double* c, size_t n);

}  // namespace zorva::arr
