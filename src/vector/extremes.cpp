// Compiled once per instruction-set target (Highway re-includes this file);
// the parts that must exist once are guarded.
#ifndef ZORVA_EXTREMES_ONCE
#define ZORVA_EXTREMES_ONCE

#include "vector/extremes.hpp"

#include <immintrin.h>

#endif  // ZORVA_EXTREMES_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "vector/extremes.cpp"
#include "core/per_target.hpp"

ZORVA_PER_TARGET_BEGIN(zorva::vec)

// Compiled with each target's own instruction encoding, like the vector
// loop that calls it: legacy SSE code run between AVX instructions stalls.
template <bool kMax>
inline double take(double x, double lane) noexcept {
  if constexpr (kMax)
    return x > lane ? x : lane;
  else
    return x < lane ? x : lane;
}

template <bool kMax>
double fold_scalar(const double* x, size_t n, double start) noexcept {
  double l0 = start, l1 = start, l2 = start, l3 = start;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    l0 = take<kMax>(x[i], l0);
    l1 = take<kMax>(x[i + 1], l1);
    l2 = take<kMax>(x[i + 2], l2);
    l3 = take<kMax>(x[i + 3], l3);
  }
  for (; i < n; ++i) l0 = take<kMax>(x[i], l0);
  return take<kMax>(take<kMax>(l1, l0), take<kMax>(l3, l2));
}

#if HWY_TARGET <= HWY_AVX2
// Four vectors of four lanes (256-bit on AVX-512 too: as fast from the
// caches, without the wider unit's start-up on short runs). MAXPD and MINPD
// return their second operand when the comparison fails (equal values, or a
// NaN on either side), so max(x, lane) is exactly "x when x > lane, else the
// lane".
constexpr size_t kLanes = 4;

template <bool kMax>
inline __m256d take_v(__m256d x, __m256d lane) {
  return kMax ? _mm256_max_pd(x, lane) : _mm256_min_pd(x, lane);
}

// The lanes folded to one value (none of them NaN).
template <bool kMax>
inline double across(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  __m128d m = kMax ? _mm_max_pd(lo, hi) : _mm_min_pd(lo, hi);
  m = kMax ? _mm_max_sd(m, _mm_unpackhi_pd(m, m)) : _mm_min_sd(m, _mm_unpackhi_pd(m, m));
  return _mm_cvtsd_f64(m);
}

template <bool kMax>
double fold(const double* x, size_t n, double start) {
  constexpr size_t kStep = 4 * kLanes;
  if (n < kStep) return fold_scalar<kMax>(x, n, start);
  __m256d a = _mm256_set1_pd(start), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    a = take_v<kMax>(_mm256_loadu_pd(x + i), a);
    b = take_v<kMax>(_mm256_loadu_pd(x + i + kLanes), b);
    c = take_v<kMax>(_mm256_loadu_pd(x + i + 2 * kLanes), c);
    d = take_v<kMax>(_mm256_loadu_pd(x + i + 3 * kLanes), d);
  }
  const double r = across<kMax>(take_v<kMax>(take_v<kMax>(b, a), take_v<kMax>(d, c)));
  return i == n ? r : take<kMax>(fold_scalar<kMax>(x + i, n - i, start), r);
}
#else
template <bool kMax>
double fold(const double* x, size_t n, double start) {
  return fold_scalar<kMax>(x, n, start);
}
#endif

double greatest(const double* x, size_t n, double start) { return fold<true>(x, n, start); }
double least(const double* x, size_t n, double start) { return fold<false>(x, n, start); }

ZORVA_PER_TARGET_END  // zorva::vec::HWY_NAMESPACE

#if HWY_ONCE
namespace zorva::vec {

HWY_EXPORT(greatest);
HWY_EXPORT(least);

double fold_greatest(const double* x, size_t n, double start) noexcept {
  return HWY_DYNAMIC_DISPATCH(greatest)(x, n, start);
}
double fold_least(const double* x, size_t n, double start) noexcept {
  return HWY_DYNAMIC_DISPATCH(least)(x, n, start);
}

}  // namespace zorva::vec
#endif
