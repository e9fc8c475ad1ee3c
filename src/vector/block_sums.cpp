// Compiled once per instruction-set target (Highway re-includes this file);
// the parts that must exist once are guarded.
#ifndef ZORVA_BLOCK_SUMS_ONCE
#define ZORVA_BLOCK_SUMS_ONCE

#include "vector/block_sums.hpp"

#include <immintrin.h>

#include <cmath>
#include <memory>

#include "core/pool.hpp"

namespace zorva::vec {

namespace {

inline double term(BlockTerm t, const double* x, const double* y, size_t i) {
  switch (t) {
    case BlockTerm::Square: return x[i] * x[i];
    case BlockTerm::Magnitude: return std::fabs(x[i]);
    default: return x[i] * y[i];
  }
}

// The total of block b: its eight terms added left to right.
inline double block_total(BlockTerm t, const double* x, const double* y, size_t b) {
  const size_t i = 8 * b;
  double block = term(t, x, y, i);
  for (size_t k = 1; k < 8; ++k) block += term(t, x, y, i + k);
  return block;
}

inline void totals_scalar(BlockTerm t, const double* x, const double* y, size_t first, size_t count, double* out) {
  for (size_t b = first; b < first + count; ++b) out[b - first] = block_total(t, x, y, b);
}

// acc plus the totals of blocks [first, first + count), formed one by one.
inline double chain_scalar(BlockTerm t, const double* x, const double* y, size_t first, size_t count, double acc) {
  for (size_t b = first; b < first + count; ++b) acc += block_total(t, x, y, b);
  return acc;
}

}  // namespace
}  // namespace zorva::vec

#endif  // ZORVA_BLOCK_SUMS_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "vector/block_sums.cpp"
#include "core/per_target.hpp"

ZORVA_PER_TARGET_BEGIN(zorva::vec)

#if HWY_TARGET <= HWY_AVX2
// The totals of the four blocks starting at term i: the 32 terms are
// transposed so that lane b of vector m holds term m of block b; adding the
// eight vectors in order forms the four block totals exactly as the scalar
// loop does.
inline __m256d four_totals(BlockTerm t, const double* x, const double* y, size_t i) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d r[8];
  for (int q = 0; q < 8; ++q) {
    __m256d v = _mm256_loadu_pd(x + i + 4 * q);
    switch (t) {
      case BlockTerm::Square: v = _mm256_mul_pd(v, v); break;
      case BlockTerm::Magnitude: v = _mm256_andnot_pd(sign, v); break;
      default: v = _mm256_mul_pd(v, _mm256_loadu_pd(y + i + 4 * q)); break;
    }
    r[q] = v;
  }
  // r[2k] holds terms 0-3 of block k, r[2k + 1] terms 4-7.
  __m256d q[8];
  for (int h = 0; h < 2; ++h) {
    const __m256d a = r[h], bb = r[2 + h], c = r[4 + h], d = r[6 + h];
    const __m256d t0 = _mm256_unpacklo_pd(a, bb), t1 = _mm256_unpackhi_pd(a, bb);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    q[4 * h + 0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    q[4 * h + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    q[4 * h + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    q[4 * h + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
  __m256d s = _mm256_add_pd(q[0], q[1]);
  for (int m = 2; m < 8; ++m) s = _mm256_add_pd(s, q[m]);
  return s;
}

void totals(BlockTerm t, const double* x, const double* y, size_t first, size_t count, double* out) {
  size_t b = 0;
  for (; b + 4 <= count; b += 4) _mm256_storeu_pd(out + b, four_totals(t, x, y, 8 * (first + b)));
  _mm256_zeroupper();  // before the legacy SSE code of the scalar helper
  totals_scalar(t, x, y, first + b, count - b, out + b);
}

// acc plus the totals of blocks [0, count) in order. The accumulator's
// chain, one addition per block, is the only part that runs step by step:
// the next four totals are formed while it adds the last four.
double chain(BlockTerm t, const double* x, const double* y, size_t count, double acc) {
  size_t b = 0;
  for (; b + 4 <= count; b += 4) {
    alignas(32) double four[4];
    _mm256_store_pd(four, four_totals(t, x, y, 8 * b));
    acc += four[0];
    acc += four[1];
    acc += four[2];
    acc += four[3];
  }
  // The scalar helper is legacy SSE code: clear the upper halves first, or
  // it stalls behind them.
  _mm256_zeroupper();
  return chain_scalar(t, x, y, b, count - b, acc);
}

#else
void totals(BlockTerm t, const double* x, const double* y, size_t first, size_t count, double* out) {
  totals_scalar(t, x, y, first, count, out);
}

double chain(BlockTerm t, const double* x, const double* y, size_t count, double acc) {
  return chain_scalar(t, x, y, 0, count, acc);
}
#endif

ZORVA_PER_TARGET_END  // zorva::vec::HWY_NAMESPACE

#if HWY_ONCE
namespace zorva::vec {
namespace {

HWY_EXPORT(totals);
HWY_EXPORT(chain);

inline void totals(BlockTerm t, const double* x, const double* y, size_t first, size_t count, double* out) {
  HWY_DYNAMIC_DISPATCH(totals)(t, x, y, first, count, out);
}

// Below this many blocks the totals are formed on the calling thread,
// without a buffer for all of them.
constexpr size_t kParallelBlocks = size_t{1} << 14;

}  // namespace

double accumulate_blocks(BlockTerm t, const double* x, const double* y, size_t n, double acc) {
  const size_t nb = n / 8;
  if (nb >= kParallelBlocks) {
    std::unique_ptr<double[]> all(new double[nb]);
    pool::for_range(nb, kParallelBlocks / 4,
                    [&](size_t lo, size_t hi) { totals(t, x, y, lo, hi - lo, all.get() + lo); });
    for (size_t b = 0; b < nb; ++b) acc += all[b];
  } else if (nb >= 4) {
    acc = HWY_DYNAMIC_DISPATCH(chain)(t, x, y, nb, acc);
  } else {
    acc = chain_scalar(t, x, y, 0, nb, acc);
  }
  for (size_t i = 8 * nb; i < n; ++i) acc += term(t, x, y, i);
  return acc;
}

}  // namespace zorva::vec
#endif
