// Sums in blocks of eight: each block's terms added left to right, the
// block totals then added to an accumulator in order. The order of every
// rounding is fixed; the kernels only compute independent blocks side by
// side (SIMD lanes, pool threads), which changes no result.
#pragma once
#include <cstddef>

namespace zorva::vec {

enum class BlockTerm { Square, Magnitude, Product };

// acc plus the block-of-eight sum of the terms of x (and y for Product)
// over n elements; n need not be a multiple of eight: the last partial
// block's terms are added one by one after the full blocks.
double accumulate_blocks(BlockTerm t, const double* x, const double* y, size_t n, double acc);

}  // namespace zorva::vec
