// Sorting long runs of numbers, on the pool when it has several threads.
//
// On one thread (and for inputs too short to share out) a sort is one call
// of Highway's vectorised quicksort: on processors with 512-bit vectors,
// built here over the doubles themselves with an order exact for every
// number (the NaNs set aside and the zeros put back in input order
// afterwards); elsewhere the library's, over integer keys. On several, it is a sample sort: the
// splitters drawn from a sample of the input cut the range of keys into
// buckets; one pass counts the bucket of every element, a second moves
// every element into its bucket (stably: in input order), and the buckets
// are then sorted by the vectorised quicksort side by side, each on one
// worker. Every splitter has a bucket of its own for the elements equal to
// it, which needs no sorting, so inputs with few distinct values cost two
// passes. The result never depends on the number of threads.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zorva::parsort {

// The ascending key of a value: a 64-bit number whose unsigned order is the
// order of the values, with -0.0 folded onto +0.0 and every NaN (whatever
// its sign and payload) onto the largest key.
inline constexpr uint64_t kSign = uint64_t{1} << 63;
inline constexpr uint64_t kNanKey = ~uint64_t{0};
inline constexpr uint64_t kZeroKey = kSign;  // the key of either zero
inline uint64_t ascending_key(double x) noexcept {
  if (x != x) return kNanKey;
  // x + 0.0 turns -0.0 into +0.0 and leaves every other value alone.
  const uint64_t b = std::bit_cast<uint64_t>(x + 0.0);
  const uint64_t flip = static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) | kSign;
  return b ^ flip;
}
// The value of a key; exact for every key but the zero and NaN keys, which
// stand for several bit patterns (+0.0 and one NaN come back).
inline double value_of_key(uint64_t k) noexcept { return std::bit_cast<double>((k & kSign) ? (k ^ kSign) : ~k); }

// A sorted copy of src[0, n) in `out` (another buffer): the numbers
// ascending (or descending), equal numbers, the two zeros among them, in
// input order, then every NaN in input order. So the sort is stable for the
// order in which NaNs are equal to each other and greater than any number.
void sort_values(const double* src, size_t n, double* out, bool descending);

// The stable ascending order of values[0, n) by their keys: order[k] is the
// index of the k-th element; equal keys (both zeros, all NaNs) in index
// order.
void argsort_values(const double* values, size_t n, uint64_t* order);

// Sorts n keys ascending in place.
void sort_keys(uint64_t* keys, size_t n);

// Order statistics by selection: the key at position `pos` of the sorted
// keys of values[0, n) (pos < n), with how many keys are smaller than it;
// with `second`, the same for position pos + 1 (pos + 1 < n). A sample of
// the keys brackets the positions, one pass counts the keys below the
// bracket and gathers those in it, and only these are searched.
struct Selected {
  uint64_t key;
  size_t below;
};
struct SelectedPair {
  Selected first, second;
};
SelectedPair select_keys(const double* values, size_t n, size_t pos, bool second);

}  // namespace zorva::parsort
