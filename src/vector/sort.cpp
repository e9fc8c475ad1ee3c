#include "vector/sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <hwy/contrib/sort/vqsort.h>

#include "core/pool.hpp"

namespace zorva::vec {

namespace {

// ---- the order as unsigned keys -----------------------------------------------
//
// Each value maps to a 64-bit key whose unsigned order is the sorting order:
// the usual sign-magnitude flip of the bit pattern, with -0.0 folded onto
// +0.0 and every NaN onto the largest key. Sorting by key with a stable sort
// gives the order described in the header.

constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kNanKey = ~uint64_t{0};
constexpr uint64_t kZeroKey = kSign;  // the ascending key of either zero

inline uint64_t asc_key(double x) noexcept {
  if (x != x) return kNanKey;
  // x + 0.0 turns -0.0 into +0.0 and leaves every other value alone.
  const uint64_t b = std::bit_cast<uint64_t>(x + 0.0);
  const uint64_t flip = static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) | kSign;
  return b ^ flip;
}

// Largest number first, NaNs still last: the ascending key of a number
// inverted (which never reaches kNanKey: the largest is ~key(-inf)).
inline uint64_t desc_key(double x) noexcept {
  if (x != x) return kNanKey;
  return ~asc_key(x);
}

// The value of an ascending key. Exact for every key that one bit pattern
// alone maps to; the zero and NaN keys need the source (stable_value).
inline double value_of_asc_key(uint64_t k) noexcept { return std::bit_cast<double>((k & kSign) ? (k ^ kSign) : ~k); }

struct AscKey {
  static constexpr bool kAscending = true;
  uint64_t operator()(double x) const noexcept { return asc_key(x); }
};
struct DescKey {
  static constexpr bool kAscending = false;
  uint64_t operator()(double x) const noexcept { return desc_key(x); }
};

// An index with the key of its element (argsort).
struct Keyed {
  uint64_t key;
  uint64_t index;
};
struct KeyOfKeyed {
  uint64_t operator()(const Keyed& r) const noexcept { return r.key; }
};

// ---- raw buffers ----------------------------------------------------------------

// Uninitialised storage for n records of a trivial type, from the same
// allocator as the vectors' buffers (aligned, huge pages when large).
template <class T>
class Scratch {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(double) == 0);

 public:
  explicit Scratch(size_t n) : buf_(OwnedBuffer::allocate(n * (sizeof(T) / sizeof(double)))) {}
  T* data() noexcept { return reinterpret_cast<T*>(buf_.data()); }

 private:
  OwnedBuffer buf_;
};

// ---- stable sorts ----------------------------------------------------------------

// Short runs: insertion sort, which moves an element left only past larger
// keys and so keeps equal elements in input order.
constexpr size_t kInsertionMax = 48;

template <class T, class Less>
void insertion_sort(T* v, size_t n, Less less) {
  for (size_t i = 1; i < n; ++i) {
    const T x = v[i];
    size_t j = i;
    for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// Records sorted by their key.
template <class T, class KeyOf>
void insertion_sort_by_key(T* v, size_t n, KeyOf key_of) {
  insertion_sort(v, n, [key_of](const T& a, const T& b) { return key_of(a) < key_of(b); });
}

// Values: without NaN the key order is IEEE `<` (both zeros equal), which
// is cheaper to test than the keys.
template <class KeyOf>
void insertion_sort_by_key(double* v, size_t n, KeyOf key_of) {
  bool nan = false;
  for (size_t i = 0; i < n; ++i) nan |= v[i] != v[i];
  if (nan) {
    insertion_sort(v, n, [key_of](double a, double b) { return key_of(a) < key_of(b); });
  } else if constexpr (KeyOf::kAscending) {
    insertion_sort(v, n, [](double a, double b) { return a < b; });
  } else {
    insertion_sort(v, n, [](double a, double b) { return b < a; });
  }
}

// Longer runs: Highway's vectorised quicksort on the keys. Keys stand for
// exactly one bit pattern each, except the zero key (both zeros) and the NaN
// key (every NaN); the stretches those keys occupy after the sort are filled
// with the zeros and NaNs of the input in input order, which is what a stable
// sort puts there. The result therefore equals the stable sort's.
constexpr size_t kParallelMin = size_t{1} << 16;
// From this length the pool's parallel quicksort beats one thread's
// vectorised one.
constexpr size_t kParallelSortMin = size_t{1} << 15;
constexpr size_t kMinPart = size_t{1} << 14;

hwy::Sorter& sorter() {
  // A sorter holds scratch memory and is used by one thread at a time.
  thread_local hwy::Sorter s;
  return s;
}

template <class KeyOf>
inline double value_of_key(uint64_t k) noexcept {
  return KeyOf::kAscending ? value_of_asc_key(k) : value_of_asc_key(~k);
}

template <class KeyOf>
constexpr uint64_t zero_key() noexcept {
  return KeyOf::kAscending ? kZeroKey : ~kZeroKey;
}

// Sorts the n values of `src` into `out` (which may be `src`).
template <class KeyOf>
void key_sort(const double* src, size_t n, double* out, KeyOf key_of) {
  // The keys live in the output's memory until they are turned back into values.
  auto* keys = reinterpret_cast<uint64_t*>(out);
  auto fill = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const double x = src[i];
      keys[i] = key_of(x);
    }
  };
  if (n < kParallelMin)
    fill(0, n);
  else
    pool::for_range(n, kMinPart, fill);
  if (n >= kParallelSortMin)
    pool::sort_keys(keys, n);
  else
    sorter()(keys, n, hwy::SortAscending());
  const uint64_t zk = zero_key<KeyOf>();
  const size_t zero_lo = static_cast<size_t>(std::lower_bound(keys, keys + n, zk) - keys);
  const size_t zero_hi = static_cast<size_t>(std::upper_bound(keys + zero_lo, keys + n, zk) - keys);
  const size_t nan_lo = static_cast<size_t>(std::lower_bound(keys, keys + n, kNanKey) - keys);
  auto back = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const uint64_t k = keys[i];
      out[i] = value_of_key<KeyOf>(k);
    }
  };
  if (n < kParallelMin)
    back(0, n);
  else
    pool::for_range(n, kMinPart, back);
  if (zero_lo == zero_hi && nan_lo == n) return;
  // The input is still intact unless it is the output; then the zeros and
  // NaNs it held were all overwritten, and their order is lost: callers that
  // sort in place therefore pass a copy when the run holds either.
  size_t z = zero_lo, q = nan_lo;
  for (size_t i = 0; i < n && (z < zero_hi || q < n); ++i) {
    const double x = src[i];
    if (x != x)
      out[q++] = x;
    else if (x == 0.0)
      out[z++] = x;
  }
}

// The sorted copy of `s` by `key_of`.
template <class KeyOf>
Storage sorted_storage(const Storage& s, KeyOf key_of) {
  const uint64_t n = s.len();
  if (n == 0) return empty_storage();
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  if (n <= kInsertionMax) {
    OwnedBuffer out = scratch.data() ? std::move(scratch) : OwnedBuffer::allocate(n);
    if (out.data() != values.data()) std::memcpy(out.data(), values.data(), n * sizeof(double));
    insertion_sort_by_key(out.data(), n, key_of);
    return storage_from_buffer(std::move(out));
  }
  OwnedBuffer out = OwnedBuffer::allocate(n);
  key_sort(values.data(), n, out.data(), key_of);
  return storage_from_buffer(std::move(out));
}

template <class KeyOf>
void sort_in_place(std::span<double> values, KeyOf key_of) {
  const size_t n = values.size();
  if (n < 2) return;
  if (n <= kInsertionMax) {
    insertion_sort_by_key(values.data(), n, key_of);
    return;
  }
  OwnedBuffer copy = OwnedBuffer::allocate(n);
  std::memcpy(copy.data(), values.data(), n * sizeof(double));
  key_sort(copy.data(), n, values.data(), key_of);
}

// ---- selection -----------------------------------------------------------------

// The ascending keys of `values`, computed in parallel for long runs.
Scratch<uint64_t> keys_of(std::span<const double> values) {
  const size_t n = values.size();
  Scratch<uint64_t> keys(n);
  uint64_t* out = keys.data();
  const double* in = values.data();
  if (n < kParallelMin) {
    for (size_t i = 0; i < n; ++i) out[i] = asc_key(in[i]);
  } else {
    pool::for_range(n, kMinPart, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) out[i] = asc_key(in[i]);
    });
  }
  return keys;
}

// The element at position `pos` of the stable ascending order of `values`,
// given its key `k` and the keys of all elements (in any order). Only the
// zero and NaN keys stand for more than one bit pattern; for them the
// element is the (pos - #smaller)-th one with that key in input order, which
// is the one a stable sort puts at `pos`.
double stable_value(std::span<const double> values, const uint64_t* keys, size_t pos, uint64_t k) {
  if (k != kZeroKey && k != kNanKey) return value_of_asc_key(k);
  const size_t n = values.size();
  size_t smaller = 0;
  for (size_t i = 0; i < n; ++i) smaller += keys[i] < k;
  size_t rank = pos - smaller;
  for (double x : values)
    if (asc_key(x) == k && rank-- == 0) return x;
  return value_of_asc_key(k);  // not reached: pos holds an element with key k
}

// The elements at positions lo and lo + 1 (when `second`) of the ascending
// order, by selection instead of a full sort.
std::pair<double, double> select_pair(std::span<const double> values, size_t lo, bool second) {
  const size_t n = values.size();
  Scratch<uint64_t> scratch = keys_of(values);
  uint64_t* keys = scratch.data();
  std::nth_element(keys, keys + lo, keys + n);
  const uint64_t k_lo = keys[lo];
  const double a = stable_value(values, keys, lo, k_lo);
  if (!second) return {a, a};
  const uint64_t k_hi = *std::min_element(keys + lo + 1, keys + n);
  return {a, stable_value(values, keys, lo + 1, k_hi)};
}

// ---- the pattern set ------------------------------------------------------------

inline uint64_t mix(uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Table sizes: a power of two, filled to at most 70%.
size_t table_size_for(size_t count) {
  size_t want = count + count / 2 + 16;
  if (want < count) throw std::bad_alloc();
  return std::bit_ceil(want);
}

uint64_t* new_table(size_t size) {
  // calloc: fresh zero pages for large tables, touched only where used.
  void* p = std::calloc(size, sizeof(uint64_t));
  if (!p) throw std::bad_alloc();
  return static_cast<uint64_t*>(p);
}

}  // namespace

// ---- sorting -------------------------------------------------------------------------

void sort_ascending(std::span<double> values) { sort_in_place(values, AscKey{}); }
void sort_descending(std::span<double> values) { sort_in_place(values, DescKey{}); }

Storage vector_sort(const Storage& s) { return sorted_storage(s, AscKey{}); }
Storage vector_sort_desc(const Storage& s) { return sorted_storage(s, DescKey{}); }

std::vector<uint64_t> vector_argsort(const Storage& s) {
  const uint64_t n = s.len();
  std::vector<uint64_t> order;
  if (n == 0) return order;
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  order.resize(n);
  if (n <= kInsertionMax) {
    Keyed ra[kInsertionMax];
    for (size_t i = 0; i < n; ++i) ra[i] = Keyed{asc_key(values[i]), i};
    insertion_sort_by_key(ra, n, KeyOfKeyed{});
    for (size_t i = 0; i < n; ++i) order[i] = ra[i].index;
    return order;
  }
  // (key, index) pairs compared as 128-bit numbers: equal keys keep their
  // input order, so the sort is stable.
  Scratch<hwy::uint128_t> a(n);
  hwy::uint128_t* ra = a.data();
  auto fill = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      ra[i].hi = asc_key(values[i]);
      ra[i].lo = i;
    }
  };
  if (n < kParallelMin)
    fill(0, n);
  else
    pool::for_range(n, kMinPart, fill);
  scratch = OwnedBuffer();
  static_assert(sizeof(hwy::uint128_t) == sizeof(pool::KeyIndex));
  if (n >= kParallelSortMin)
    pool::sort_key_index(reinterpret_cast<pool::KeyIndex*>(ra), n);
  else
    sorter()(ra, n, hwy::SortAscending());
  for (size_t i = 0; i < n; ++i) order[i] = ra[i].lo;
  return order;
}

// ---- unique ------------------------------------------------------------------------

PatternSet::PatternSet(size_t expected) {
  const size_t size = table_size_for(expected);
  slots_ = new_table(size);
  mask_ = size - 1;
}

PatternSet::~PatternSet() { std::free(slots_); }

void PatternSet::prefetch(uint64_t key) const noexcept { __builtin_prefetch(slots_ + (mix(key) & mask_), 1); }

bool PatternSet::insert(uint64_t key) {
  if (key == 0) {
    const bool fresh = !has_zero_;
    has_zero_ = true;
    return fresh;
  }
  size_t i = mix(key) & mask_;
  while (true) {
    const uint64_t slot = slots_[i];
    if (slot == key) return false;
    if (slot == 0) break;
    i = (i + 1) & mask_;
  }
  // Keep the load at most 70% so that probe runs stay short.
  if ((count_ + 1) * 10 > (mask_ + 1) * 7) {
    grow();
    i = mix(key) & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
  }
  slots_[i] = key;
  ++count_;
  return true;
}

void PatternSet::grow() {
  const size_t old_size = mask_ + 1;
  const size_t size = old_size * 2;
  if (size < old_size) throw std::bad_alloc();
  uint64_t* table = new_table(size);
  const size_t mask = size - 1;
  for (size_t j = 0; j < old_size; ++j) {
    const uint64_t key = slots_[j];
    if (key == 0) continue;
    size_t i = mix(key) & mask;
    while (table[i] != 0) i = (i + 1) & mask;
    table[i] = key;
  }
  std::free(slots_);
  slots_ = table;
  mask_ = mask;
}

bool unique_filter(double x, PatternSet& seen) { return seen.insert(std::bit_cast<uint64_t>(x)); }

Storage vector_unique(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return empty_storage();
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  PatternSet seen(n);
  OwnedBuffer out = OwnedBuffer::allocate(n);
  double* o = out.data();
  size_t count = 0;
  // The table slot of an element a few steps ahead is fetched while the
  // current one is inserted; the inserts themselves stay in input order.
  constexpr size_t kAhead = 16;
  const double* v = values.data();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) seen.prefetch(std::bit_cast<uint64_t>(v[i + kAhead]));
    if (unique_filter(v[i], seen)) o[count++] = v[i];
  }
  if (count == n) return storage_from_buffer(std::move(out));
  return storage_from_values(std::span<const double>(o, count));
}

// ---- order statistics ----------------------------------------------------------------

double vector_median(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  const size_t m = n / 2;
  if (n % 2 == 1) return select_pair(values, m, false).first;
  auto [a, b] = select_pair(values, m - 1, true);
  return (a + b) * 0.5;
}

Result<double> vector_percentile(const Storage& s, double q) {
  if (q < 0.0 || q > 100.0) return err::ValueError("q must be in [0, 100]");
  const uint64_t n = s.len();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  if (q != q) return std::numeric_limits<double>::quiet_NaN();
  const double rank = (q / 100.0) * static_cast<double>(n - 1);
  const double lo_f = std::floor(rank);
  const size_t lo = std::min<size_t>(static_cast<size_t>(lo_f), n - 1);
  // An integral rank is an element: no interpolation, which would turn an
  // infinite element into NaN (inf + 0 * (inf - inf)).
  if (lo_f == rank || lo + 1 >= n) return select_pair(values, lo, false).first;
  auto [a, b] = select_pair(values, lo, true);
  return a + (rank - lo_f) * (b - a);
}

// ---- sequence engines -----------------------------------------------------------------

Storage vector_append(const Storage& s, double value) {
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  OwnedBuffer out = OwnedBuffer::allocate(values.size() + 1);
  copy_values(values.data(), out.data(), values.size());
  out.data()[values.size()] = value;
  return storage_from_buffer(std::move(out));
}

Storage vector_concat(const Storage& a, const Storage& b) {
  OwnedBuffer scratch_a, scratch_b;
  std::span<const double> va = materialize(a, scratch_a);
  std::span<const double> vb = materialize(b, scratch_b);
  const size_t n = va.size() + vb.size();
  if (n == 0) return empty_storage();
  OwnedBuffer out = OwnedBuffer::allocate(n);
  copy_values(va.data(), out.data(), va.size());
  copy_values(vb.data(), out.data() + va.size(), vb.size());
  return storage_from_buffer(std::move(out));
}

Storage vector_reverse(const Storage& s) {
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  const size_t n = values.size();
  if (n == 0) return empty_storage();
  if (scratch.data()) {
    std::reverse(scratch.data(), scratch.data() + n);
    return storage_from_buffer(std::move(scratch));
  }
  OwnedBuffer out = OwnedBuffer::allocate(n);
  std::reverse_copy(values.begin(), values.end(), out.data());
  return storage_from_buffer(std::move(out));
}

namespace {
// Running op over the elements, written in place over a private copy.
template <class Op>
Storage running(const Storage& s, double init, Op op) {
  OwnedBuffer values = materialize_owned(s);
  const size_t n = values.size();
  if (n == 0) return empty_storage();
  double acc = init;
  double* v = values.data();
  for (size_t i = 0; i < n; ++i) {
    acc = op(acc, v[i]);
    v[i] = acc;
  }
  return storage_from_buffer(std::move(values));
}
}  // namespace

Storage vector_cumsum(const Storage& s) {
  return running(s, 0.0, [](double acc, double x) { return acc + x; });
}

Storage vector_cumprod(const Storage& s) {
  return running(s, 1.0, [](double acc, double x) { return acc * x; });
}

Storage vector_diff(const Storage& s) {
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  const size_t n = values.size();
  if (n < 2) return empty_storage();
  OwnedBuffer out = OwnedBuffer::allocate(n - 1);
  double* o = out.data();
  for (size_t i = 0; i + 1 < n; ++i) o[i] = values[i + 1] - values[i];
  return storage_from_buffer(std::move(out));
}

Storage vector_tail(const Storage& s, uint64_t n) {
  OwnedBuffer scratch;
  std::span<const double> values = materialize(s, scratch);
  const size_t count = n < values.size() ? static_cast<size_t>(n) : values.size();
  return storage_from_values(values.subspan(values.size() - count, count));
}

}  // namespace zorva::vec
