// Sorting, order statistics and the other sequence engines of Vector: sorted
// copies, the sorting permutation, first occurrences, median, percentile,
// and append/extend/reverse/cumsum/cumprod/diff/tail. Plain C++, no Python;
// none changes its source.
//
// The order. IEEE `<` is not a strict weak order once a NaN takes part, and a
// comparison sort given such a predicate may misbehave (std::sort can read
// outside the range). Every engine here therefore sorts by one total order:
//   ascending   numbers from -inf to +inf, then every NaN;
//   descending  numbers from +inf to -inf, then every NaN.
// NaNs come last in both directions. -0.0 and +0.0 are equal, all NaNs
// (whatever their sign and payload) are equal, and equal elements keep their
// input order: the sorts and argsort are stable. So sort(v) is v taken in the
// order argsort(v), and median/percentile read the element that sort puts at
// their position, down to the sign of a zero and the payload of a NaN.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

// Stable in-place sorts of a run of values in the orders above.
void sort_ascending(std::span<double> values);
void sort_descending(std::span<double> values);

// Sorted copies (a Range or Projected source is materialised, with the
// refusal above MATERIALIZE_LIMIT).
Storage vector_sort(const Storage& s);
Storage vector_sort_desc(const Storage& s);

// The indices 0..n-1 in ascending order of their elements; equal elements in
// ascending index order.
std::vector<uint64_t> vector_argsort(const Storage& s);

// A set of 64-bit keys (the bit patterns of values) with insert-if-absent.
class PatternSet {
 public:
  // Room for `expected` keys without growing.
  explicit PatternSet(size_t expected = 0);
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // True when `key` was not in the set (it is now).
  bool insert(uint64_t key);
  // A hint that `key` will be inserted soon.
  void prefetch(uint64_t key) const noexcept;
  size_t size() const noexcept { return count_ + (has_zero_ ? 1 : 0); }

 private:
  void grow();
  uint64_t* slots_ = nullptr;  // 0 marks a free slot; the key 0 is has_zero_
  size_t mask_ = 0;
  size_t count_ = 0;
  bool has_zero_ = false;
};

// The step of vector_unique: inserts the bit pattern of x and says whether
// it was new.
bool unique_filter(double x, PatternSet& seen);

// The first occurrence of every distinct bit pattern, in input order (so
// -0.0 and +0.0 are distinct, NaNs with one pattern count once).
Storage vector_unique(const Storage& s);

// The middle element of the ascending order, or the mean of the two middle
// ones; NaN when empty.
double vector_median(const Storage& s);
// The q-th percentile (q a percentage) by linear interpolation between the
// neighbouring ranks of the ascending order; an integral rank gives its
// element as it is. ValueError "q must be in [0, 100]" for q outside that
// range (tested first); NaN for an empty source or a NaN q.
Result<double> vector_percentile(const Storage& s, double q);

// ---- sequence engines (each materialises its operands, with the refusal) ----

Storage vector_append(const Storage& s, double value);
// a's elements, then b's (a materialised first).
Storage vector_concat(const Storage& a, const Storage& b);
Storage vector_reverse(const Storage& s);
// Running sums from +0.0, plain additions in order.
Storage vector_cumsum(const Storage& s);
// Running products from 1.0.
Storage vector_cumprod(const Storage& s);
// x[i+1] - x[i]; empty for fewer than two elements.
Storage vector_diff(const Storage& s);
// The last min(n, len) elements (the whole source is materialised first).
Storage vector_tail(const Storage& s, uint64_t n);

}  // namespace zorva::vec
