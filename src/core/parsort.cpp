// Compiled once per instruction-set target (Highway re-includes this file)
// for the vector kernels; everything else exists once (HWY_ONCE).
#ifndef ZORVA_PARSORT_ONCE
#define ZORVA_PARSORT_ONCE

#include "core/parsort.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <hwy/contrib/sort/vqsort.h>

#include "core/pool.hpp"

namespace zorva::parsort {
namespace {
// A key with the index of its element, ordered by key, then index: the
// layout of Highway's 128-bit keys (lo, hi).
struct alignas(16) KeyIndex {
  uint64_t index;
  uint64_t key;
};

// What turning a run of values into keys saw.
struct KeyStats {
  size_t nans = 0;
  size_t zeros = 0;
  uint64_t min = ~uint64_t{0};
  uint64_t max = 0;
};

// Keys that differ by less than this are sorted as the doubles 1 + (key -
// min) * 2^-52, which are exact and in the same order (see sort_keyed).
constexpr uint64_t kUnitSpan = uint64_t{1} << 52;
constexpr uint64_t kOne = 0x3FF0000000000000ULL;  // the bits of 1.0

// A sample sort has at most this many splitters, so 2 * 15 + 1 buckets.
constexpr size_t kMaxSplitters = 15;
constexpr size_t kMaxBuckets = 32;
// Bucket counts are kept in this many interleaved tables, so that a run of
// elements of one bucket does not wait on one counter.
constexpr size_t kCountTables = 4;
}  // namespace
}  // namespace zorva::parsort

#endif  // ZORVA_PARSORT_ONCE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/parsort.cpp"
#include "core/per_target.hpp"
// Highway's quicksort itself, built here per target so that it can be given
// an order on doubles of our own (below).
#include "hwy/contrib/sort/traits-inl.h"
#include "hwy/contrib/sort/vqsort-inl.h"

ZORVA_PER_TARGET_BEGIN(zorva::parsort)

using DF = hn::ScalableTag<double>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;

// Whether Highway's quicksort has vectors here (without them its 128-bit
// sort is missing and the others fall back to heapsort).
bool vectorised() { return HWY_TARGET != HWY_SCALAR; }

// ascending_key lane by lane; with `invert` all ones, the descending key
// (the ascending key of a number inverted, NaN's still the largest).
HWY_INLINE hn::Vec<DU> keys_of(hn::Vec<DF> v, hn::Vec<DU> invert) {
  const DF d;
  const DU du;
  const DI di;
  // + 0.0 folds -0.0 onto +0.0; negative numbers get every bit flipped,
  // the others only the sign.
  const auto b = hn::BitCast(du, hn::Add(v, hn::Zero(d)));
  const auto flip = hn::Or(hn::BitCast(du, hn::ShiftRight<63>(hn::BitCast(di, b))), hn::Set(du, kSign));
  const auto k = hn::Xor(hn::Xor(b, flip), invert);
  return hn::IfThenElse(hn::RebindMask(du, hn::IsNaN(v)), hn::Set(du, kNanKey), k);
}

HWY_INLINE uint64_t scalar_key(double x, bool descending) {
  return x != x ? kNanKey : (descending ? ~ascending_key(x) : ascending_key(x));
}

// Counts the NaNs and zeros among a vector of values, or one value, into st.
HWY_INLINE void count_nans_zeros(KeyStats& st, hn::Vec<DF> v) {
  const DF d;
  st.nans += hn::CountTrue(d, hn::IsNaN(v));
  st.zeros += hn::CountTrue(d, hn::Eq(v, hn::Zero(d)));
}
HWY_INLINE void count_nans_zeros(KeyStats& st, double x) {
  st.nans += x != x;
  st.zeros += x == 0.0;
}

// keys[i] = the key of values[i] (the same memory may be both), with the
// NaNs and zeros counted and the smallest and largest key.
KeyStats values_to_keys(const double* values, uint64_t* keys, size_t n, bool descending) {
  const DF d;
  const DU du;
  const size_t lanes = hn::Lanes(d);
  const auto invert = hn::Set(du, descending ? ~uint64_t{0} : 0);
  auto lo = hn::Set(du, ~uint64_t{0});
  auto hi = hn::Zero(du);
  KeyStats st;
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, values + i);
    count_nans_zeros(st, v);
    const auto k = keys_of(v, invert);
    lo = hn::Min(lo, k);
    hi = hn::Max(hi, k);
    hn::StoreU(k, du, keys + i);
  }
  HWY_ALIGN uint64_t lane[hn::MaxLanes(du)];
  hn::Store(lo, du, lane);
  for (size_t l = 0; l < lanes; ++l) st.min = std::min(st.min, lane[l]);
  hn::Store(hi, du, lane);
  for (size_t l = 0; l < lanes; ++l) st.max = std::max(st.max, lane[l]);
  for (; i < n; ++i) {
    const double x = values[i];
    count_nans_zeros(st, x);
    const uint64_t k = scalar_key(x, descending);
    st.min = std::min(st.min, k);
    st.max = std::max(st.max, k);
    keys[i] = k;
  }
  return st;
}

// The value of a (descending when inverted) key, lane by lane. The zero
// and NaN keys give +0.0 and some NaN.
HWY_INLINE hn::Vec<DF> values_of(hn::Vec<DU> k, hn::Vec<DU> invert) {
  const DF d;
  const DU du;
  const DI di;
  k = hn::Xor(k, invert);
  // Keys with the top bit set are non-negative numbers: only the sign bit
  // flips back; the others flip back whole.
  const auto top = hn::BitCast(du, hn::ShiftRight<63>(hn::BitCast(di, k)));
  return hn::BitCast(d, hn::Xor(k, hn::Or(hn::Not(top), hn::Set(du, kSign))));
}

// values[i] = the value of keys[i] (the same memory may be both).
void keys_to_values(const uint64_t* keys, double* values, size_t n, bool descending) {
  const DF d;
  const DU du;
  const size_t lanes = hn::Lanes(d);
  const auto invert = hn::Set(du, descending ? ~uint64_t{0} : 0);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(values_of(hn::LoadU(du, keys + i), invert), d, values + i);
  for (; i < n; ++i) values[i] = value_of_key(descending ? ~keys[i] : keys[i]);
}

// Keys in [base, base + kUnitSpan) to the bits of 1 + (key - base) * 2^-52
// in place.
void keys_to_units(uint64_t* keys, size_t n, uint64_t base) {
  const DU du;
  const size_t lanes = hn::Lanes(du);
  const auto b = hn::Set(du, base), one = hn::Set(du, kOne);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(hn::Or(hn::Sub(hn::LoadU(du, keys + i), b), one), du, keys + i);
  for (; i < n; ++i) keys[i] = (keys[i] - base) | kOne;
}

// The inverse of keys_to_units, on to the values (the same memory).
void units_to_values(const uint64_t* units, double* values, size_t n, uint64_t base, bool descending) {
  const DF d;
  const DU du;
  const size_t lanes = hn::Lanes(du);
  const auto invert = hn::Set(du, descending ? ~uint64_t{0} : 0);
  const auto b = hn::Set(du, base), fraction = hn::Set(du, kUnitSpan - 1);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    hn::StoreU(values_of(hn::Add(hn::And(hn::LoadU(du, units + i), fraction), b), invert), d, values + i);
  for (; i < n; ++i) {
    const uint64_t k = (units[i] & (kUnitSpan - 1)) + base;
    values[i] = value_of_key(descending ? ~k : k);
  }
}

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// Lane indices that move the lanes of a vector of eight whose mask bit is
// clear to the front and the others behind them, each group in lane order
// (4 bits per lane). A table of its own, at namespace scope: the compiler
// copies the library's (a local constant) onto the stack at every call,
// which made the partition several times slower.
struct PartitionTable {
  uint64_t packed[256];
  constexpr PartitionTable() : packed() {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t p = 0;
      unsigned at = 0;
      for (unsigned set = 0; set < 2; ++set)
        for (unsigned l = 0; l < 8; ++l)
          if (((m >> l) & 1) == set) p |= uint64_t{l} << (4 * at++);
      packed[m] = p;
    }
  }
};
constexpr PartitionTable kPartition{};

// Doubles in ascending (or descending) order for the quicksort, exact for
// every number: the padding is an infinity (not the largest finite value,
// which would come back in place of an infinity), and the value just before
// a pivot in the order is the neighbouring double (not the pivot -/+ 2^-52,
// which skips numbers below 1 and is the pivot itself above 2). The two
// zeros are equal (a comparison may return either), so callers put the
// zeros back themselves; there must be no NaN.
template <bool kAscending>
struct ExactOrder
    : std::conditional_t<kAscending, hn::detail::OrderAscending<double>, hn::detail::OrderDescending<double>> {
  template <class V, class M>
  HWY_INLINE V CompressKeys(V keys, M mask) const {
    const auto packed = _mm512_set1_epi64(static_cast<long long>(kPartition.packed[static_cast<uint8_t>(mask.raw)]));
    const auto index = _mm512_srlv_epi64(packed, _mm512_setr_epi64(0, 4, 8, 12, 16, 20, 24, 28));
    return V{_mm512_permutexvar_pd(index, keys.raw)};
  }
  template <class D>
  HWY_INLINE hn::Vec<D> FirstValue(D d) const {
    return hn::Set(d, kAscending ? -HUGE_VAL : HUGE_VAL);
  }
  template <class D>
  HWY_INLINE hn::Vec<D> LastValue(D d) const {
    return hn::Set(d, kAscending ? HUGE_VAL : -HUGE_VAL);
  }
  template <class D>
  HWY_INLINE hn::Vec<D> PrevValue(D d, hn::Vec<D> v) const {
    const hn::RebindToSigned<D> di;
    const auto b = hn::BitCast(di, v);
    // Away from zero is a step up of the bit pattern, towards it a step
    // down; next to either zero is the smallest subnormal of the sign the
    // order moves to. The first value of the order stays where it is.
    const auto one = hn::Set(di, 1);
    const auto away = kAscending ? hn::Lt(b, hn::Zero(di)) : hn::Gt(b, hn::Zero(di));
    const auto stepped = hn::IfThenElse(away, hn::Add(b, one), hn::Sub(b, one));
    const auto zero = hn::RebindMask(di, hn::Eq(v, hn::Zero(d)));
    const auto first = hn::RebindMask(di, hn::Eq(v, FirstValue(d)));
    const auto next = hn::Set(di, static_cast<int64_t>(kAscending ? (kSign | 1) : 1));
    return hn::BitCast(d, hn::IfThenElse(first, b, hn::IfThenElse(zero, next, stepped)));
  }
};
#endif

// Whether sort_doubles sorts on this target.
bool have_exact_sort() {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  return true;
#else
  return false;
#endif
}

// Sorts the numbers v[0, n) (no NaN among them) ascending or descending,
// where have_exact_sort(); the zeros come out among themselves in no
// particular order, and perhaps with their signs changed.
void sort_doubles(double* v, size_t n, bool descending) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if (n < 2) return;
  const hn::SortTag<double> d;
  double* const no_buffer = nullptr;  // the vectors are fixed: it sorts on the stack
  if (descending)
    hn::Sort(d, hn::detail::SharedTraits<hn::detail::TraitsLane<ExactOrder<false>>>(), v, n, no_buffer);
  else
    hn::Sort(d, hn::detail::SharedTraits<hn::detail::TraitsLane<ExactOrder<true>>>(), v, n, no_buffer);
#else
  (void)v;
  (void)n;
  (void)descending;
#endif
}

// The numbers among src[0, n) to the front of dst (the same memory may be
// both), in input order; the NaNs and zeros counted.
KeyStats gather_numbers(const double* src, double* dst, size_t n) {
  const DF d;
  const size_t lanes = hn::Lanes(d);
  KeyStats st;
  size_t c = 0, i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, src + i);
    const auto nan = hn::IsNaN(v);
    st.nans += hn::CountTrue(d, nan);
    st.zeros += hn::CountTrue(d, hn::Eq(v, hn::Zero(d)));
    c += hn::CompressStore(v, hn::Not(nan), d, dst + c);
  }
  for (; i < n; ++i) {
    const double x = src[i];
    count_nans_zeros(st, x);
    if (x == x) dst[c++] = x;
  }
  return st;
}

// dst = src (as bit patterns); true when some value has its sign bit set or
// is a NaN (a NaN lane is folded in as all ones).
bool copy_signed(const double* HWY_RESTRICT src, uint64_t* HWY_RESTRICT dst, size_t n) {
  const DF d;
  const DU du;
  const DI di;
  const size_t lanes = hn::Lanes(d);
  auto seen = hn::Zero(du);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, src + i);
    const auto b = hn::BitCast(du, v);
    seen = hn::Or(seen, hn::Or(b, hn::VecFromMask(du, hn::RebindMask(du, hn::IsNaN(v)))));
    hn::StoreU(b, du, dst + i);
  }
  bool any = !hn::AllFalse(di, hn::Lt(hn::BitCast(di, seen), hn::Zero(di)));
  for (; i < n; ++i) {
    const double x = src[i];
    const uint64_t b = std::bit_cast<uint64_t>(x);
    any = any || (b >> 63) != 0 || x != x;
    dst[i] = b;
  }
  return any;
}

// The number of NaNs and zeros among values[0, n).
KeyStats tally(const double* values, size_t n) {
  const DF d;
  const size_t lanes = hn::Lanes(d);
  KeyStats st;
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) count_nans_zeros(st, hn::LoadU(d, values + i));
  for (; i < n; ++i) count_nans_zeros(st, values[i]);
  return st;
}

// The buckets of full vectors of keys among m >= 1 distinct sorted
// splitters t (with t[m] = t[m - 1] after them): with lt splitters below a
// key, its bucket is 2 lt, or 2 lt + 1 when it equals t[lt]. Writes ids[i]
// and counts the buckets into counts[(i % kCountTables) * kMaxBuckets + id];
// returns how many keys it took (whole vectors).
template <class LoadKeys>
size_t classify(LoadKeys load, size_t n, const uint64_t* HWY_RESTRICT t, size_t m, uint8_t* HWY_RESTRICT ids,
                uint32_t* HWY_RESTRICT counts) {
  const DU du;
  const DI di;
  const size_t lanes = hn::Lanes(du);
  HWY_ALIGN uint64_t id[hn::MaxLanes(du)];
  const auto one = hn::Set(du, 1);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto k = load(i);
    auto lt = hn::Zero(du);
    for (size_t j = 0; j < m; ++j) lt = hn::Sub(lt, hn::VecFromMask(du, hn::Lt(hn::Set(du, t[j]), k)));
    const auto equal = hn::Eq(hn::GatherIndex(du, t, hn::BitCast(di, lt)), k);
    hn::Store(hn::Add(hn::Add(lt, lt), hn::IfThenElseZero(equal, one)), du, id);
    for (size_t l = 0; l < lanes; ++l) {
      ids[i + l] = static_cast<uint8_t>(id[l]);
      ++counts[(l % kCountTables) * kMaxBuckets + id[l]];
    }
  }
  return i;
}

size_t classify_values(const double* HWY_RESTRICT x, size_t n, bool descending, const uint64_t* HWY_RESTRICT t,
                       size_t m, uint8_t* HWY_RESTRICT ids, uint32_t* HWY_RESTRICT counts) {
  const DF d;
  const DU du;
  const auto invert = hn::Set(du, descending ? ~uint64_t{0} : 0);
  return classify([&](size_t i) { return keys_of(hn::LoadU(d, x + i), invert); }, n, t, m, ids, counts);
}

size_t classify_keys(const uint64_t* HWY_RESTRICT x, size_t n, const uint64_t* HWY_RESTRICT t, size_t m,
                     uint8_t* HWY_RESTRICT ids, uint32_t* HWY_RESTRICT counts) {
  const DU du;
  return classify([&](size_t i) { return hn::LoadU(du, x + i); }, n, t, m, ids, counts);
}

// The keys of values[0, n) against the bracket [lo, hi]: returns how many
// are below it, and stores those in it into `inside` (which has room for n
// keys and one vector more), counting them in `*count`.
size_t bracket(const double* HWY_RESTRICT values, size_t n, uint64_t lo, uint64_t hi, uint64_t* HWY_RESTRICT inside,
               size_t* count) {
  const DF d;
  const DU du;
  const size_t lanes = hn::Lanes(d);
  const auto none = hn::Zero(du);
  const auto vlo = hn::Set(du, lo), vhi = hn::Set(du, hi);
  size_t below = 0, c = 0, i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto k = keys_of(hn::LoadU(d, values + i), none);
    const auto under = hn::Lt(k, vlo);
    below += hn::CountTrue(du, under);
    c += hn::CompressStore(k, hn::Not(hn::Or(under, hn::Lt(vhi, k))), du, inside + c);
  }
  for (; i < n; ++i) {
    const uint64_t k = ascending_key(values[i]);
    below += k < lo;
    if (k >= lo && k <= hi) inside[c++] = k;
  }
  *count = c;
  return below;
}

ZORVA_PER_TARGET_END  // zorva::parsort::HWY_NAMESPACE

#if HWY_ONCE
namespace zorva::parsort {
namespace {

HWY_EXPORT(vectorised);
HWY_EXPORT(values_to_keys);
HWY_EXPORT(keys_to_values);
HWY_EXPORT(keys_to_units);
HWY_EXPORT(units_to_values);
HWY_EXPORT(tally);
HWY_EXPORT(copy_signed);
HWY_EXPORT(classify_values);
HWY_EXPORT(classify_keys);
HWY_EXPORT(bracket);
HWY_EXPORT(sort_doubles);
HWY_EXPORT(have_exact_sort);
HWY_EXPORT(gather_numbers);

inline uint64_t key_of(double x, bool descending) noexcept {
  return x != x ? kNanKey : (descending ? ~ascending_key(x) : ascending_key(x));
}

// ---- runs sorted by Highway's quicksort ------------------------------------------

hwy::Sorter& sorter() {
  // A sorter holds scratch memory and is used by one thread at a time.
  thread_local hwy::Sorter s;
  return s;
}

static_assert(sizeof(KeyIndex) == sizeof(hwy::uint128_t) && alignof(KeyIndex) == alignof(hwy::uint128_t));

// On processors without the vector instructions the quicksort needs, the
// standard library's sort stands in.
bool have_quicksort() { return HWY_DYNAMIC_DISPATCH(vectorised)(); }

void sort_run(uint64_t* keys, size_t n) {
  if (n < 2) return;
  if (have_quicksort())
    sorter()(keys, n, hwy::SortAscending());
  else
    std::sort(keys, keys + n);
}

// By key, then index.
void sort_run(KeyIndex* pairs, size_t n) {
  if (n < 2) return;
  if (have_quicksort())
    sorter()(reinterpret_cast<hwy::uint128_t*>(pairs), n, hwy::SortAscending());
  else
    std::sort(pairs, pairs + n, [](const KeyIndex& a, const KeyIndex& b) {
      return a.key < b.key || (a.key == b.key && a.index < b.index);
    });
}

// The stretches of a sorted run v[0, n) that hold its zeros (from z on) and
// its NaNs (at the end), as counted in `st`, filled with the zeros and NaNs
// of `special` in the order they come there.
void place_special(double* v, size_t n, size_t z, const KeyStats& st, const double* special) {
  const size_t z_end = z + st.zeros;
  size_t q = n - st.nans;
  for (size_t i = 0; z < z_end || q < n; ++i) {
    const double x = special[i];
    if (x != x)
      v[q++] = x;
    else if (x == 0.0)
      v[z++] = x;
  }
}

// A run of values whose keys (made by values_to_keys, which saw `st`) are
// in its place: sorted, and turned back into values. The keys of the zeros
// and of the NaNs stand for several bit patterns each: their stretches of
// the sorted run are filled with the zeros and NaNs of `special` (the
// run's own in their input order, among other values) as they come.
//
// Highway's quicksort is given doubles only in [1, 2), where the keys are
// exact and it is fastest: its float sort pads with the largest finite
// value (losing infinities) and steps below a pivot by a fixed 2^-52
// (misplacing numbers far from 1), so it never sees the values themselves.
void sort_keyed(double* v, size_t n, bool descending, const KeyStats& st, const double* special) {
  auto* keys = reinterpret_cast<uint64_t*>(v);
  const uint64_t zero_key = descending ? ~kZeroKey : kZeroKey;
  size_t z = 0;
  if (n >= 2 && st.max - st.min < kUnitSpan && have_quicksort() && hwy::Sorter::HaveFloat64()) {
    HWY_DYNAMIC_DISPATCH(keys_to_units)(keys, n, st.min);
    sorter()(v, n, hwy::SortAscending());
    if (st.zeros) z = static_cast<size_t>(std::lower_bound(keys, keys + n, (zero_key - st.min) | kOne) - keys);
    HWY_DYNAMIC_DISPATCH(units_to_values)(keys, v, n, st.min, descending);
  } else {
    sort_run(keys, n);
    if (st.zeros) z = static_cast<size_t>(std::lower_bound(keys, keys + n, zero_key) - keys);
    HWY_DYNAMIC_DISPATCH(keys_to_values)(keys, v, n, descending);
  }
  place_special(v, n, z, st, special);
}

// ---- runs sorted as doubles ----------------------------------------------------------

// Whether the target chosen for this processor has the quicksort on
// doubles built here (asked each time: tests change the choice).
bool have_exact_sort_here() { return HWY_DYNAMIC_DISPATCH(have_exact_sort)(); }

// v[0, n) = src[0, n) (the same memory, or another buffer) in the order of
// sort_values, by have_exact_sort_here(): the numbers are gathered to the
// front and sorted as doubles, then the stretch of the zeros and the NaNs
// at the end are filled from `special` (the run's own zeros and NaNs in
// their input order, among other values).
void sort_exact(const double* src, double* v, size_t n, bool descending, const double* special) {
  const KeyStats st = HWY_DYNAMIC_DISPATCH(gather_numbers)(src, v, n);
  const size_t m = n - st.nans;
  HWY_DYNAMIC_DISPATCH(sort_doubles)(v, m, descending);
  size_t z = 0;
  if (st.zeros) {
    z = static_cast<size_t>(descending ? std::partition_point(v, v + m, [](double x) { return x > 0.0; }) - v
                                       : std::partition_point(v, v + m, [](double x) { return x < 0.0; }) - v);
  }
  place_special(v, n, z, st, special);
}

// ---- the sample sort ---------------------------------------------------------------

// Inputs shorter than this are sorted as one run even on several threads.
constexpr size_t kParallelMin = size_t{1} << 16;
// A pass over the input is cut into chunks of at least this many elements.
constexpr size_t kMinChunk = size_t{1} << 14;

// Whether a sort of n elements is shared out: on one thread, the two more
// passes over the input cost more than sorting buckets in cache saves.
bool sort_in_parallel(size_t n) {
  // Inside a pool job every part would run on this one thread.
  return n >= kParallelMin && !pool::in_job() && pool::threads() > 1;
}

// The bucket of one key (the vector kernel's rule, for the last few).
uint8_t bucket_of(uint64_t k, const uint64_t* t, size_t m) {
  size_t lt = 0;
  for (size_t j = 0; j < m; ++j) lt += t[j] < k;
  return static_cast<uint8_t>(2 * lt + (t[lt] == k));
}

// A bucket of a sample sort, as its finishing step sees it.
struct BucketInfo {
  bool equal;
  size_t id;
  const uint64_t* t;
  size_t m;
  bool holds(uint64_t k) const { return bucket_of(k, t, m) == id; }
};

// A deterministic stream of sample positions (splitmix64).
struct SamplePositions {
  uint64_t state;
  size_t next(size_t n) noexcept {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<size_t>(static_cast<unsigned __int128>(z) * n >> 64);
  }
};

// Moves the n elements make(i) into `out`, grouped by the buckets of their
// keys key_at(i) in key order, each bucket in input order; then
// finish(bucket, first, len) runs for every non-empty bucket on the pool
// (first: its position in out; bucket.equal: every key in it is the same;
// bucket.holds(k): whether a key k would be in it). classify(lo, hi, t, m,
// ids, counts) is the vector kernel for elements lo..hi-1; it returns how
// many it took, the rest are done here.
template <class T, class KeyAt, class Classify, class Make, class Finish>
void sample_sort(size_t n, T* out, KeyAt key_at, Classify classify, Make make, Finish finish) {
  const size_t threads = pool::threads();
  // Four buckets per thread for the balance, more for long inputs (buckets
  // of at most about 128Ki elements sort in a core's cache); each splitter
  // costs a comparison per element.
  const size_t want = std::clamp<size_t>(std::max(4 * threads, n >> 17), 4, kMaxSplitters + 1);
  std::vector<uint64_t> sample(std::min(n, 64 * want));
  SamplePositions pos{n};
  for (uint64_t& k : sample) k = key_at(pos.next(n));
  std::sort(sample.begin(), sample.end());
  std::vector<uint64_t> t;  // the splitters, distinct
  for (size_t j = 1; j < want; ++j) {
    const uint64_t k = sample[j * sample.size() / want];
    if (t.empty() || t.back() < k) t.push_back(k);
  }
  const size_t m = t.size();
  t.push_back(t.back());  // what a key above every splitter is compared with
  const size_t buckets = 2 * m + 1;

  // Pass 1: the bucket of every element, and how many each chunk puts in
  // each bucket.
  const size_t chunks = std::clamp<size_t>(n / kMinChunk, 1, 8 * threads);
  auto chunk_begin = [&](size_t c) { return c * n / chunks; };
  std::unique_ptr<uint8_t[]> ids(new uint8_t[n]);
  std::vector<size_t> counts(chunks * buckets, 0);
  pool::for_parts(chunks, 1, [&](size_t c, size_t, size_t) {
    const size_t lo = chunk_begin(c), hi = chunk_begin(c + 1);
    uint32_t tables[kCountTables * kMaxBuckets] = {};
    uint8_t* id = ids.get();
    for (size_t i = lo + classify(lo, hi, t.data(), m, id + lo, tables); i < hi; ++i) {
      id[i] = bucket_of(key_at(i), t.data(), m);
      ++tables[id[i]];
    }
    size_t* count = counts.data() + c * buckets;
    for (size_t b = 0; b < buckets; ++b)
      for (size_t q = 0; q < kCountTables; ++q) count[b] += tables[q * kMaxBuckets + b];
  });

  // Where each bucket starts, and where each chunk writes into it.
  std::vector<size_t> start(buckets), len(buckets, 0);
  size_t at = 0;
  for (size_t b = 0; b < buckets; ++b) {
    start[b] = at;
    for (size_t c = 0; c < chunks; ++c) {
      const size_t k = counts[c * buckets + b];
      counts[c * buckets + b] = at;
      at += k;
    }
    len[b] = at - start[b];
  }

  // Pass 2: every element to its bucket.
  pool::for_parts(chunks, 1, [&](size_t c, size_t, size_t) {
    const size_t lo = chunk_begin(c), hi = chunk_begin(c + 1);
    size_t* next = counts.data() + c * buckets;
    const uint8_t* id = ids.get();
    for (size_t i = lo; i < hi; ++i) out[next[id[i]]++] = make(i);
  });
  ids.reset();

  // The buckets, side by side, the longest first: the last to start are
  // short, so the workers finish together.
  std::vector<size_t> by_len(buckets);
  for (size_t b = 0; b < buckets; ++b) by_len[b] = b;
  std::stable_sort(by_len.begin(), by_len.end(), [&](size_t a, size_t b) { return len[a] > len[b]; });
  pool::for_parts(buckets, 1, [&](size_t k, size_t, size_t) {
    const size_t b = by_len[k];
    if (len[b] != 0) finish(BucketInfo{b % 2 == 1, b, t.data(), m}, out + start[b], len[b]);
  });
}

}  // namespace

// ---- the sorts -------------------------------------------------------------------------

void sort_values(const double* src, size_t n, double* out, bool descending) {
  if (!sort_in_parallel(n)) {
    auto* keys = reinterpret_cast<uint64_t*>(out);
    // Numbers without a sign bit (no -0.0, no NaN) are in the order of their
    // bit patterns: they are sorted as they are, saving the passes to keys
    // and back. A few samples tell whether the input looks like that.
    bool plain = have_quicksort();
    for (size_t j = 0; plain && j < 16; ++j) {
      const double x = src[(n - 1) * j / 15];
      plain = !std::signbit(x) && x == x;
    }
    if (plain && !HWY_DYNAMIC_DISPATCH(copy_signed)(src, keys, n)) {
      // Without a sign bit or NaN, +0.0 is the only zero: sorted as doubles
      // (faster than as integers), they need nothing more.
      if (have_exact_sort_here()) {
        HWY_DYNAMIC_DISPATCH(sort_doubles)(out, n, descending);
        return;
      }
      if (descending)
        sorter()(keys, n, hwy::SortDescending());
      else
        sorter()(keys, n, hwy::SortAscending());
      return;
    }
    // The numbers are gathered (or the keys made) straight into `out`
    // (over the copy, if there is one); the zeros and NaNs come from src.
    if (have_exact_sort_here()) {
      sort_exact(plain ? out : src, out, n, descending, src);
      return;
    }
    const KeyStats st = HWY_DYNAMIC_DISPATCH(values_to_keys)(plain ? out : src, keys, n, descending);
    sort_keyed(out, n, descending, st, src);
    return;
  }
  // The values themselves go to their buckets, in input order: a bucket of
  // one key holds its elements as a stable sort leaves them (both zeros, or
  // all the NaNs, in input order), and the others are sorted by their keys.
  sample_sort(
      n, out, [src, descending](size_t i) { return key_of(src[i], descending); },
      [src, descending](size_t lo, size_t hi, const uint64_t* t, size_t m, uint8_t* ids, uint32_t* counts) {
        return HWY_DYNAMIC_DISPATCH(classify_values)(src + lo, hi - lo, descending, t, m, ids, counts);
      },
      [src](size_t i) { return src[i]; },
      [descending](const BucketInfo& bucket, double* v, size_t len) {
        if (bucket.equal) return;
        // Zeros and NaNs can only be in the buckets of their keys.
        std::vector<double> special;
        const bool exact = have_exact_sort_here();
        if (bucket.holds(descending ? ~kZeroKey : kZeroKey) || bucket.holds(kNanKey)) {
          const KeyStats seen = HWY_DYNAMIC_DISPATCH(tally)(v, len);
          special.reserve(seen.nans + seen.zeros);
          for (size_t i = 0; special.size() < seen.nans + seen.zeros; ++i)
            if (v[i] != v[i] || v[i] == 0.0) special.push_back(v[i]);
        } else if (exact) {
          // Numbers only, and no zero: nothing to set aside or put back.
          HWY_DYNAMIC_DISPATCH(sort_doubles)(v, len, descending);
          return;
        }
        if (exact) {
          sort_exact(v, v, len, descending, special.data());
          return;
        }
        const KeyStats st = HWY_DYNAMIC_DISPATCH(values_to_keys)(v, reinterpret_cast<uint64_t*>(v), len, descending);
        sort_keyed(v, len, descending, st, special.data());
      });
}

void argsort_values(const double* values, size_t n, uint64_t* order) {
  if (n == 0) return;
  std::unique_ptr<KeyIndex[]> pairs(new KeyIndex[n]);
  KeyIndex* p = pairs.get();
  if (!sort_in_parallel(n)) {
    for (size_t i = 0; i < n; ++i) p[i] = KeyIndex{i, ascending_key(values[i])};
    sort_run(p, n);
    for (size_t i = 0; i < n; ++i) order[i] = p[i].index;
    return;
  }
  // Pairs of one key go to their bucket in index order, their sorted order.
  sample_sort(
      n, p, [values](size_t i) { return ascending_key(values[i]); },
      [values](size_t lo, size_t hi, const uint64_t* t, size_t m, uint8_t* ids, uint32_t* counts) {
        return HWY_DYNAMIC_DISPATCH(classify_values)(values + lo, hi - lo, false, t, m, ids, counts);
      },
      [values](size_t i) { return KeyIndex{i, ascending_key(values[i])}; },
      [p, order](const BucketInfo& bucket, KeyIndex* b, size_t len) {
        if (!bucket.equal) sort_run(b, len);
        uint64_t* o = order + (b - p);
        for (size_t i = 0; i < len; ++i) o[i] = b[i].index;
      });
}

void sort_keys(uint64_t* keys, size_t n) {
  if (!sort_in_parallel(n)) {
    sort_run(keys, n);
    return;
  }
  std::unique_ptr<uint64_t[]> sorted(new uint64_t[n]);
  sample_sort(
      n, sorted.get(), [keys](size_t i) { return keys[i]; },
      [keys](size_t lo, size_t hi, const uint64_t* t, size_t m, uint8_t* ids, uint32_t* counts) {
        return HWY_DYNAMIC_DISPATCH(classify_keys)(keys + lo, hi - lo, t, m, ids, counts);
      },
      [keys](size_t i) { return keys[i]; },
      [keys, &sorted](const BucketInfo& bucket, uint64_t* b, size_t len) {
        if (!bucket.equal) sort_run(b, len);
        std::memcpy(keys + (b - sorted.get()), b, len * sizeof(uint64_t));
      });
}

// ---- selection -------------------------------------------------------------------------

namespace {

// The selection among keys[0, n) (which it reorders), `below` more keys
// being smaller than all of them.
SelectedPair select_among(uint64_t* keys, size_t n, size_t below, size_t pos, bool second) {
  std::nth_element(keys, keys + pos, keys + n);
  const uint64_t k = keys[pos];
  // Everything before pos is at most k.
  size_t smaller = below;
  for (size_t i = 0; i < pos; ++i) smaller += keys[i] < k;
  const Selected first{k, smaller};
  if (!second) return {first, first};
  const uint64_t k2 = *std::min_element(keys + pos + 1, keys + n);
  return {first, Selected{k2, k2 == k ? smaller : below + pos + 1}};
}

// Below this many elements the keys are all gathered and searched.
constexpr size_t kSelectBracketMin = size_t{1} << 15;

}  // namespace

SelectedPair select_keys(const double* values, size_t n, size_t pos, bool second) {
  std::unique_ptr<uint64_t[]> keys;
  if (n >= kSelectBracketMin) {
    // Sample ranks spread about sqrt(s) / 2 around the quantile they
    // estimate; the bracket reaches five of those on either side.
    const size_t s = std::clamp<size_t>(n / 256, 1024, 32768);
    std::unique_ptr<uint64_t[]> sample(new uint64_t[s]);
    SamplePositions at{n ^ 0x5eed};
    for (size_t j = 0; j < s; ++j) sample[j] = ascending_key(values[at.next(n)]);
    sort_run(sample.get(), s);
    const size_t reach = static_cast<size_t>(2.5 * std::sqrt(static_cast<double>(s))) + 4;
    const size_t r_lo = static_cast<size_t>(static_cast<unsigned __int128>(pos) * s / n);
    const size_t r_hi = static_cast<size_t>(static_cast<unsigned __int128>(pos + 1 + second) * s / n);
    const uint64_t lo = r_lo >= reach ? sample[r_lo - reach] : 0;
    const uint64_t hi = r_hi + reach < s ? sample[r_hi + reach] : ~uint64_t{0};
    sample.reset();
    // Each chunk gathers into its own stretch, with a vector to spare.
    constexpr size_t kSpare = 16;
    const size_t chunks = std::clamp<size_t>(n >> 16, 1, 4 * pool::threads());
    auto chunk_begin = [&](size_t c) { return c * n / chunks; };
    keys.reset(new uint64_t[n + chunks * kSpare]);
    std::vector<size_t> below(chunks), count(chunks);
    pool::for_parts(chunks, 1, [&](size_t c, size_t, size_t) {
      const size_t b = chunk_begin(c);
      below[c] = HWY_DYNAMIC_DISPATCH(bracket)(values + b, chunk_begin(c + 1) - b, lo, hi, keys.get() + b + c * kSpare,
                                               &count[c]);
    });
    size_t under = 0, inside = 0;
    for (size_t c = 0; c < chunks; ++c) {
      under += below[c];
      std::memmove(keys.get() + inside, keys.get() + chunk_begin(c) + c * kSpare, count[c] * sizeof(uint64_t));
      inside += count[c];
    }
    if (under <= pos && pos + second < under + inside)
      return select_among(keys.get(), inside, under, pos - under, second);
    // The sample missed (rare, and never wrong): every key is searched.
  } else {
    keys.reset(new uint64_t[n]);
  }
  HWY_DYNAMIC_DISPATCH(values_to_keys)(values, keys.get(), n, false);
  return select_among(keys.get(), n, 0, pos, second);
}

}  // namespace zorva::parsort
#endif  // HWY_ONCE
