// The Gram product X^T X of a tall, narrow matrix, computed by our own
// kernel on the worker pool. BLAS's symmetric rank-k update splits the
// columns of the result among its threads, which leaves a product with few
// columns on one thread at a fraction of its speed; here the rows are split
// instead, into parts of a length that depends only on the matrix's shape,
// and the partial products are added in part order. The sums are plain
// multiplications and additions (never fused), so the bits depend neither on
// the thread count nor on the CPU's instruction set.
// Plain C++: no Python here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zorva::arr {

// gram_product serves X^T X of matrices of up to this many columns. Wider
// ones go to BLAS, whose fused multiply-adds then win on few threads (and
// which spreads their columns over its threads).
inline constexpr uint64_t kGramProductMaxCols = 64;

// out (c x c, row-major, exactly symmetric) = X^T X for the r x c matrix
// whose element (i, j) is x[i*s0 + j*s1]. r >= 1, 1 <= c <= kGramProductMaxCols.
// Throws std::bad_alloc when its scratch cannot be had.
void gram_product(const double* x, uint64_t r, uint64_t c, int64_t s0, int64_t s1, double* out);

}  // namespace zorva::arr
