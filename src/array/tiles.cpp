// Compiled once per instruction-set target (Highway re-includes this file);
// the parts that must exist once are guarded.
#ifndef ZORVA_TILES_ONCE
#define ZORVA_TILES_ONCE

#include "array/tiles.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "hwy/cache_control.h"

namespace zorva::arr {
namespace {

inline void transpose_scalar(const double* src, ptrdiff_t sp, size_t rows, size_t cols, double* dst,
                             ptrdiff_t dp) noexcept {
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c)
      dst[static_cast<ptrdiff_t>(c) * dp + static_cast<ptrdiff_t>(r)] =
          src[static_cast<ptrdiff_t>(r) * sp + static_cast<ptrdiff_t>(c)];
}

}  // namespace
}  // namespace zorva::arr

#endif  // ZORVA_TILES_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "array/tiles.cpp"
#include "core/per_target.hpp"

ZORVA_PER_TARGET_BEGIN(zorva::arr)

#if HWY_TARGET <= HWY_AVX2
// 4 x 4 blocks in four registers: pairs of rows interleaved, then the
// 128-bit halves exchanged.
HWY_INLINE void transpose4(const double* s, ptrdiff_t sp, double* d, ptrdiff_t dp) {
  const __m256d r0 = _mm256_loadu_pd(s), r1 = _mm256_loadu_pd(s + sp);
  const __m256d r2 = _mm256_loadu_pd(s + 2 * sp), r3 = _mm256_loadu_pd(s + 3 * sp);
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  _mm256_storeu_pd(d, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(d + dp, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(d + 2 * dp, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(d + 3 * dp, _mm256_permute2f128_pd(t1, t3, 0x31));
}

void transpose(const double* src, ptrdiff_t sp, size_t rows, size_t cols, double* dst, ptrdiff_t dp) {
  const size_t r4 = rows & ~size_t{3}, c4 = cols & ~size_t{3};
  for (size_t r = 0; r < r4; r += 4)
    for (size_t c = 0; c < c4; c += 4)
      transpose4(src + static_cast<ptrdiff_t>(r) * sp + static_cast<ptrdiff_t>(c), sp,
                 dst + static_cast<ptrdiff_t>(c) * dp + static_cast<ptrdiff_t>(r), dp);
  // The columns right of the blocks, then the rows below them.
  const auto c4s = static_cast<ptrdiff_t>(c4), r4s = static_cast<ptrdiff_t>(r4);
  if (c4 < cols) transpose_scalar(src + c4s, sp, r4, cols - c4, dst + c4s * dp, dp);
  if (r4 < rows) transpose_scalar(src + r4s * sp, sp, rows - r4, cols, dst + r4s, dp);
}
#else
void transpose(const double* src, ptrdiff_t sp, size_t rows, size_t cols, double* dst, ptrdiff_t dp) {
  transpose_scalar(src, sp, rows, cols, dst, dp);
}
#endif

// dst[i] = src[i] for i < n; streamed, the whole lines of dst go through
// non-temporal stores and the partial lines at either end normally.
HWY_INLINE void put(double* dst, const double* src, size_t n, bool stream) {
  if (!stream) {
    std::copy_n(src, n, dst);
    return;
  }
  const hn::ScalableTag<double> d;
  const size_t lanes = hn::Lanes(d);
  const size_t misaligned = (reinterpret_cast<uintptr_t>(dst) / sizeof(double)) % kLineDoubles;
  const size_t head = std::min(n, misaligned == 0 ? 0 : kLineDoubles - misaligned);
  std::copy_n(src, head, dst);
  size_t i = head;
  for (; i + kLineDoubles <= n; i += kLineDoubles)
    for (size_t k = 0; k < kLineDoubles; k += lanes) hn::Stream(hn::LoadU(d, src + i + k), d, dst + i + k);
  std::copy_n(src + i, n - i, dst + i);
}

void put_tile(const Strip& s, const double* down, size_t pitch, size_t h) {
  // A row of the transposed tile: the line carried from the strip before,
  // then this strip's values (vals[kLineDoubles + j] is column c0 + j).
  constexpr size_t kPitch = kLineDoubles + kPutCols;
  HWY_ALIGN double rows[kPutRows * kPitch];
  transpose(down, static_cast<ptrdiff_t>(pitch), s.w, h, rows + kLineDoubles, kPitch);
  for (size_t i = 0; i < h; ++i) {
    double* row = s.row0 + static_cast<ptrdiff_t>(i) * s.row_pitch;
    double* vals = rows + i * kPitch;
    const size_t m = s.stream ? (reinterpret_cast<uintptr_t>(row) / sizeof(double)) % kLineDoubles : 0;
    if (m == 0) {
      put(row + s.c0, vals + kLineDoubles, s.w, s.stream);
      continue;
    }
    double* kept = s.carry + i * kLineDoubles;
    if (s.c0 > 0) std::copy_n(kept, kLineDoubles, vals);
    const uint64_t lo = s.c0 >= m ? s.c0 - m : 0, hi = s.last ? s.cols : s.c0 + s.w - m;
    put(row + lo, vals + (lo + kLineDoubles - s.c0), static_cast<size_t>(hi - lo), true);
    if (!s.last) std::copy_n(vals + s.w, kLineDoubles, kept);
  }
}

ZORVA_PER_TARGET_END  // zorva::arr::HWY_NAMESPACE

#if HWY_ONCE
namespace zorva::arr {

HWY_EXPORT(transpose);
HWY_EXPORT(put_tile);

void transpose_block(const double* src, ptrdiff_t src_pitch, size_t rows, size_t cols, double* dst,
                     ptrdiff_t dst_pitch) noexcept {
  HWY_DYNAMIC_DISPATCH(transpose)(src, src_pitch, rows, cols, dst, dst_pitch);
}

void put_tile(const Strip& s, const double* down, size_t pitch, size_t h) noexcept {
  HWY_DYNAMIC_DISPATCH(put_tile)(s, down, pitch, h);
}

void finish_streams() noexcept { hwy::FlushStream(); }

}  // namespace zorva::arr
#endif
