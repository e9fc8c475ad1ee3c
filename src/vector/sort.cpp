#include "vector/sort.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/hash.hpp"
#include "core/parsort.hpp"

namespace zorva::vec {

namespace {

// ---- the order as unsigned keys -----------------------------------------------
//
// Each value maps to a 64-bit key whose unsigned order is the ascending
// order (parsort::ascending_key: -0.0 folded onto +0.0, every NaN onto the
// largest key). The long sorts are parsort's; the short ones and the order
// statistics here use the keys directly.

using parsort::kNanKey;
using parsort::kZeroKey;

inline uint64_t asc_key(double x) noexcept { return parsort::ascending_key(x); }

// Largest number first, NaNs still last: the ascending key of a number
// inverted (which never reaches kNanKey: the largest is ~key(-inf)).
inline uint64_t desc_key(double x) noexcept {
  if (x != x) return kNanKey;
  return ~asc_key(x);
}

inline double value_of_asc_key(uint64_t k) noexcept { return parsort::value_of_key(k); }

struct AscKey {
  static constexpr bool kAscending = true;
  uint64_t operator()(double x) const noexcept { return asc_key(x); }
};
struct DescKey {
  static constexpr bool kAscending = false;
  uint64_t operator()(double x) const noexcept { return desc_key(x); }
};

// An index with the key of its element (short argsorts).
struct Keyed {
  uint64_t key;
  uint64_t index;
};
struct KeyOfKeyed {
  uint64_t operator()(const Keyed& r) const noexcept { return r.key; }
};

// ---- sorts -------------------------------------------------------------------------

// Short runs: insertion sort, which moves an element left only past larger
// keys and so keeps equal elements in input order. Longer ones are sorted
// by parsort::sort_values, in the same order.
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
  parsort::sort_values(values.data(), n, out.data(), !KeyOf::kAscending);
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
  parsort::sort_values(copy.data(), n, values.data(), !KeyOf::kAscending);
}

// ---- selection -----------------------------------------------------------------

// The element at position `pos` of the stable ascending order of `values`,
// given its key and how many keys are smaller. Only the zero and NaN keys
// stand for more than one bit pattern; for them the element is the
// (pos - below)-th one with that key in input order, which is the one a
// stable sort puts at `pos`.
double stable_value(std::span<const double> values, size_t pos, parsort::Selected at) {
  if (at.key != kZeroKey && at.key != kNanKey) return value_of_asc_key(at.key);
  size_t rank = pos - at.below;
  for (double x : values)
    if (asc_key(x) == at.key && rank-- == 0) return x;
  return value_of_asc_key(at.key);  // not reached: pos holds an element with that key
}

// The elements at positions lo and lo + 1 (when `second`) of the ascending
// order, by selection instead of a full sort.
std::pair<double, double> select_pair(std::span<const double> values, size_t lo, bool second) {
  const parsort::SelectedPair at = parsort::select_keys(values.data(), values.size(), lo, second);
  const double a = stable_value(values, lo, at.first);
  if (!second) return {a, a};
  return {a, stable_value(values, lo + 1, at.second)};
}

// ---- the pattern set ------------------------------------------------------------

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
  parsort::argsort_values(values.data(), n, order.data());
  return order;
}

// ---- unique ------------------------------------------------------------------------

PatternSet::PatternSet(size_t expected) {
  const size_t size = table_size_for(expected);
  slots_ = new_table(size);
  mask_ = size - 1;
}

PatternSet::~PatternSet() { std::free(slots_); }

void PatternSet::prefetch(uint64_t key) const noexcept { __builtin_prefetch(slots_ + (mix64(key) & mask_), 1); }

bool PatternSet::insert(uint64_t key) {
  if (key == 0) {
    const bool fresh = !has_zero_;
    has_zero_ = true;
    return fresh;
  }
  size_t i = mix64(key) & mask_;
  while (true) {
    const uint64_t slot = slots_[i];
    if (slot == key) return false;
    if (slot == 0) break;
    i = (i + 1) & mask_;
  }
  // Keep the load at most 70% so that probe runs stay short.
  if ((count_ + 1) * 10 > (mask_ + 1) * 7) {
    grow();
    i = mix64(key) & mask_;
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
    size_t i = mix64(key) & mask;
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
