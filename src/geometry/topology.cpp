#include "geometry/topology.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include <hwy/contrib/sort/vqsort.h>

#include "core/pool.hpp"

namespace zorva::geometry {

namespace {

// From this many points the key fill and the gather run on the pool, and the
// two chains are built at the same time.
constexpr size_t kParallelMin = size_t{1} << 15;
constexpr size_t kMinPart = size_t{1} << 14;

// ---- the order of the points ---------------------------------------------------------
//
// The points are taken in the order of a stable sort by x, then y. They are
// sorted as 64-bit keys: the high bits are the leading bits of an unsigned
// key whose order is the order of x, the low bits the point's index. Every
// point has its own key, so any sort of the keys gives one result; points of
// equal x share the high bits and come out in index order, and a run of keys
// with equal high bits (equal x, or x values too close for the bits kept) is
// then put in the exact order: x, then y, then index. That is the stable
// sort's order, -0.0 and +0.0 compared equal as `<` and `==` do.

// The unsigned key of a non-NaN x: the sign-magnitude flip of its bits, with
// -0.0 folded onto +0.0.
inline uint64_t order_key(double x) noexcept {
  // x + 0.0 turns -0.0 into +0.0 and leaves every other value alone.
  const uint64_t b = std::bit_cast<uint64_t>(x + 0.0);
  return b ^ (static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) | (uint64_t{1} << 63));
}

hwy::Sorter& sorter() {
  // A sorter holds scratch memory and is used by one thread at a time.
  thread_local hwy::Sorter s;
  return s;
}

// Runs body(begin, end) over [0, n): on the pool for long runs.
template <class Body>
void over(size_t n, Body body) {
  if (n < kParallelMin) {
    body(size_t{0}, n);
  } else {
    pool::for_range(n, kMinPart, body);
  }
}

// A point with its index, in a run being put in order.
struct Entry {
  Point p;
  uint64_t index;
};

inline bool entry_less(const Entry& a, const Entry& b) noexcept {
  if (a.p.x != b.p.x) return a.p.x < b.p.x;
  if (a.p.y != b.p.y) return a.p.y < b.p.y;
  return a.index < b.index;
}

// From this length a run of one x (a column of points: integer grids, many
// duplicates) is ordered by keys of y as the whole set is by keys of x.
constexpr size_t kKeyedRunMin = 256;

// Puts `entries`, which come in ascending index order, in (x, y, index)
// order; the buffers are kept for the next run.
struct RunSorter {
  std::vector<Entry> entries, sorted;
  std::vector<uint64_t> keys;

  void sort() {
    const size_t m = entries.size();
    const double x = entries[0].p.x;
    const bool one_x = std::all_of(entries.begin(), entries.end(), [x](const Entry& e) { return e.p.x == x; });
    if (!one_x || m < kKeyedRunMin) {
      std::sort(entries.begin(), entries.end(), entry_less);
      return;
    }
    // Positions in the run ascend with the index, so they break ties alike.
    const int bits = std::bit_width(m - 1);
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    keys.resize(m);
    for (size_t i = 0; i < m; ++i) keys[i] = (order_key(entries[i].p.y) & ~mask) | i;
    sorter()(keys.data(), m, hwy::SortAscending());
    sorted.resize(m);
    for (size_t i = 0; i < m; ++i) sorted[i] = entries[keys[i] & mask];
    for (size_t lo = 0; lo < m;) {
      size_t hi = lo + 1;
      while (hi < m && (keys[hi] & ~mask) == (keys[lo] & ~mask)) ++hi;
      if (hi - lo > 1) std::sort(sorted.begin() + lo, sorted.begin() + hi, entry_less);
      lo = hi;
    }
    entries.swap(sorted);
  }
};

// The points of `at` (at(i) gives point i) in the stable (x, y) order; only
// `nan` set (and nothing sorted) when a coordinate is NaN.
template <class At>
std::unique_ptr<Point[]> sorted_points(size_t n, At at, bool& nan) {
  const int index_bits = std::bit_width(n - 1);
  const uint64_t index_mask = index_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << index_bits) - 1;
  auto keys = std::make_unique_for_overwrite<uint64_t[]>(n);
  uint64_t* k = keys.get();
  std::atomic<bool> any_nan{false};
  over(n, [&](size_t lo, size_t hi) {
    bool part_nan = false;
    for (size_t i = lo; i < hi; ++i) {
      const Point p = at(i);
      part_nan |= std::isnan(p.x) | std::isnan(p.y);
      k[i] = (order_key(p.x) & ~index_mask) | i;
    }
    if (part_nan) any_nan.store(true, std::memory_order_relaxed);
  });
  if (any_nan.load(std::memory_order_relaxed)) {
    nan = true;
    return nullptr;
  }
  sorter()(k, n, hwy::SortAscending());

  // Runs of equal high bits, put in the exact order.
  RunSorter runs;
  for (size_t lo = 0; lo < n;) {
    const uint64_t high = k[lo] & ~index_mask;
    size_t hi = lo + 1;
    while (hi < n && (k[hi] & ~index_mask) == high) ++hi;
    if (hi - lo > 1) {
      std::vector<Entry>& run = runs.entries;
      run.clear();
      for (size_t i = lo; i < hi; ++i) run.push_back(Entry{at(k[i] & index_mask), k[i] & index_mask});
      runs.sort();
      for (size_t i = lo; i < hi; ++i) k[i] = run[i - lo].index;  // high bits no longer needed
    }
    lo = hi;
  }

  auto sorted = std::make_unique_for_overwrite<Point[]>(n);
  Point* out = sorted.get();
  over(n, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = at(k[i] & index_mask);
  });
  return sorted;
}

// ---- the chains --------------------------------------------------------------------------

// The chain over the n points first, first + step, ...: each point is
// appended after dropping every point that makes a clockwise or straight turn
// with it (a NaN turn drops nothing). The stack never holds more points than
// have been read; its pages are only touched as deep as it grows.
std::vector<Point> build_chain(const Point* first, ptrdiff_t step, size_t n) {
  auto stack = std::make_unique_for_overwrite<Point[]>(n);
  Point* st = stack.get();
  size_t top = 0;
  const Point* p = first;
  for (size_t i = 0; i < n; ++i, p += step) {
    const Point q = *p;
    while (top >= 2 && cross(st[top - 2], st[top - 1], q) <= 0.0) --top;
    st[top++] = q;
  }
  return std::vector<Point>(st, st + top);
}

template <class At>
Result<std::vector<Point>> hull_of(size_t n, At at) {
  if (n < 3) {
    std::vector<Point> same(n);
    for (size_t i = 0; i < n; ++i) same[i] = at(i);
    return same;
  }
  bool nan = false;
  const std::unique_ptr<Point[]> sorted = sorted_points(n, at, nan);
  if (nan) return err::ValueError("convex_hull: coordinates must not be NaN");
  const Point* s = sorted.get();
  std::vector<Point> lower, upper;
  auto chain = [&](size_t which) {
    if (which == 0) {
      lower = build_chain(s, 1, n);
    } else {
      upper = build_chain(s + (n - 1), -1, n);
    }
  };
  if (n < kParallelMin) {
    chain(0);
    chain(1);
  } else {
    pool::for_parts(2, 1, [&](size_t part, size_t, size_t) { chain(part); });
  }
  // Each chain ends where the other begins.
  lower.pop_back();
  upper.pop_back();
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

}  // namespace

Result<std::vector<Point>> convex_hull(std::vector<Point> points) {
  return hull_of(points.size(), [&](size_t i) { return points[i]; });
}

Result<std::vector<Point>> convex_hull(std::span<const double> xs, std::span<const double> ys) {
  if (xs.size() != ys.size()) return err::ValueError("Length mismatch");
  return hull_of(xs.size(), [&](size_t i) { return Point{xs[i], ys[i]}; });
}

Result<std::vector<Point>> convex_hull_of_rows(std::span<const double> rows) {
  return hull_of(rows.size() / 2, [&](size_t i) { return Point{rows[2 * i], rows[2 * i + 1]}; });
}

bool point_in_polygon(double x, double y, std::span<const double> poly_x, std::span<const double> poly_y) noexcept {
  const size_t n = poly_x.size();
  if (n < 3 || poly_y.size() != n) return false;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    if ((poly_y[i] > y) != (poly_y[j] > y)) {
      const double x_cross = poly_x[i] + ((y - poly_y[i]) * (poly_x[j] - poly_x[i])) / (poly_y[j] - poly_y[i]);
      if (x < x_cross) inside = !inside;
    }
  }
  return inside;
}

}  // namespace zorva::geometry
