// The strided driver of the array engines. A result position is a row-major
// index tuple of the result's shape; each operand maps it to a storage
// position through its offset and strides, a broadcast dimension having
// stride 0. Before any element is touched the dimensions are simplified:
// lengths of 1 are dropped and neighbours that every operand walks as one
// run are merged, so two contiguous operands of one shape are a single flat
// run and a row added to a matrix is rows of unit-stride runs. The innermost
// run of each step goes to the table's loops (vector/ops.hpp) with (pointer,
// stride) pairs; the outer dimensions are counted like an odometer.
#include "array/ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "array/tiles.hpp"
#include "core/pool.hpp"

namespace zorva::arr {

namespace {

// Parts shorter than this cost more to schedule than to compute; memory-bound
// operations take longer parts (the vector engine's figures).
constexpr size_t kMinPart = 2048;
constexpr size_t kMinCheapPart = 16384;

// Up to two inputs and one output walked together.
struct Walk {
  static constexpr size_t kMax = 3;  // out, in0, in1
  size_t count = 0;                  // operands in use (out included)
  std::vector<uint64_t> dims;        // simplified shape, outermost first
  std::array<std::vector<int64_t>, kMax> strides;
  std::array<const double*, kMax> base{};  // base[0] is the output
  double* out = nullptr;
};
using Offsets = std::array<ptrdiff_t, Walk::kMax>;

// Drops lengths of 1 and merges dimensions every operand walks as one run.
// `full` holds the strides of each operand aligned with `shape`.
void simplify(Walk& w, std::span<const uint64_t> shape, const std::array<const int64_t*, Walk::kMax>& full) {
  std::vector<uint64_t> dims;
  std::array<std::vector<int64_t>, Walk::kMax> st;
  // From the innermost dimension outwards; reversed at the end.
  for (size_t d = shape.size(); d-- > 0;) {
    if (shape[d] == 1) continue;
    bool merge = !dims.empty();
    for (size_t k = 0; merge && k < w.count; ++k)
      merge = full[k][d] == st[k].back() * static_cast<int64_t>(dims.back());
    if (merge) {
      dims.back() *= shape[d];
    } else {
      dims.push_back(shape[d]);
      for (size_t k = 0; k < w.count; ++k) st[k].push_back(full[k][d]);
    }
  }
  if (dims.empty()) {
    dims.push_back(1);
    for (size_t k = 0; k < w.count; ++k) st[k].push_back(0);
  }
  std::reverse(dims.begin(), dims.end());
  for (size_t k = 0; k < w.count; ++k) {
    std::reverse(st[k].begin(), st[k].end());
    w.strides[k] = std::move(st[k]);
  }
  w.dims = std::move(dims);
}

// Runs kernel(pointers, strides of the innermost dimension, count) over the
// result positions [begin, end) in row-major order.
template <class Kernel>
void walk_range(const Walk& w, size_t begin, size_t end, Kernel kernel) {
  if (begin >= end) return;
  const size_t nd = w.dims.size();
  const uint64_t len = w.dims[nd - 1];
  std::array<ptrdiff_t, Walk::kMax> inner{}, off{};
  for (size_t k = 0; k < w.count; ++k) inner[k] = w.strides[k][nd - 1];
  // Outer coordinates of `begin` (the last outer dimension fastest).
  std::vector<uint64_t> c(nd - 1, 0);
  uint64_t row = begin / len, col = begin % len;
  for (size_t d = nd - 1; d-- > 0;) {
    c[d] = row % w.dims[d];
    row /= w.dims[d];
  }
  for (size_t k = 0; k < w.count; ++k) {
    ptrdiff_t o = 0;
    for (size_t d = 0; d + 1 < nd; ++d) o += static_cast<ptrdiff_t>(c[d]) * w.strides[k][d];
    off[k] = o;
  }
  size_t pos = begin;
  while (pos < end) {
    const size_t cnt = static_cast<size_t>(std::min<uint64_t>(len - col, end - pos));
    std::array<ptrdiff_t, Walk::kMax> at{};
    for (size_t k = 0; k < w.count; ++k) at[k] = off[k] + static_cast<ptrdiff_t>(col) * inner[k];
    kernel(at, inner, cnt);
    pos += cnt;
    col = 0;
    if (pos >= end) break;
    for (size_t d = nd - 1; d-- > 0;) {
      ++c[d];
      for (size_t k = 0; k < w.count; ++k) off[k] += w.strides[k][d];
      if (c[d] < w.dims[d]) break;
      for (size_t k = 0; k < w.count; ++k) off[k] -= w.strides[k][d] * static_cast<ptrdiff_t>(w.dims[d]);
      c[d] = 0;
    }
  }
}

// ---- transposed inputs ---------------------------------------------------------
//
// An input that walks the last two dimensions the other way round (a
// transposed view) has a strided innermost run while the dimension above is
// nearly contiguous: row by row, every element would come from a different
// cache line, fetched again for the next row. Such walks go in tiles, laid
// out one of two ways, whichever copies fewer inputs:
//  - by rows: a tile's inputs as runs along the result's rows (transposed
//    inputs copied, the others read in place); the element loop writes the
//    result's rows. Tiles are taken band by band across the result, the
//    next tile's lines asked for while one is computed.
//  - by columns: a tile's inputs as runs in the memory order of the
//    transposed ones (those read in place, others copied); the element loop
//    runs down the result's columns and its values are transposed into
//    place, which counts as one more copy. Tiles go strip by strip of the
//    result's columns, so a transposed input is read as a few long runs at a
//    time, and each row of the result is written a couple of lines at a
//    time. A large result is written past the caches in whole lines: a
//    row's partial line waits, carried over, for the next strip's values.
// A sum of two transposed views copies nothing by columns but the result.
// Every position is still written once from its own input elements, so
// neither the layout nor the order changes a value.

// By rows: bands of kBand rows, tiles kTile columns wide.
constexpr size_t kBand = 64, kTile = 32;
// By columns: strips of kStrip columns (whole cache lines), tiles kDepth
// rows deep, passes of at most kPassRows rows (each row carrying a line).
constexpr size_t kLine = kLineDoubles, kStrip = kPutCols, kDepth = 32, kPassRows = 2048;
static_assert(kDepth <= kPutRows);
// A unit of parallel work: kUnitRows rows of one outer position; parts of
// the pool take at least kPartRows rows when there are enough.
constexpr uint64_t kUnitRows = 64, kPartRows = 1024;
// Results of this many bytes or more (the second level cache, which holds
// no more than them and their inputs) are written past the caches when
// walked by columns.
constexpr uint64_t kStreamBytes = uint64_t{2} << 20;

// Whether an input is walked the other way round, and both of the last two
// dimensions are long enough for tiles.
bool wants_tiles(const Walk& w) {
  const size_t nd = w.dims.size();
  if (nd < 2 || w.dims[nd - 1] < 2 * kTile || w.dims[nd - 2] < 2 * kTile || w.strides[0][nd - 1] != 1) return false;
  for (size_t k = 1; k < w.count; ++k) {
    const int64_t inner = std::abs(w.strides[k][nd - 1]), above = std::abs(w.strides[k][nd - 2]);
    if (inner > 8 && above < inner) return true;
  }
  return false;
}

// An input's part of a tile as runs of contiguous values, run k at
// p + k * pitch.
struct Runs {
  const double* p = nullptr;
  ptrdiff_t pitch = 0;
  const double* run(size_t k) const { return p + static_cast<ptrdiff_t>(k) * pitch; }
};

// `count` runs of n values, value i of run k at p + i * along + k * across:
// read in place when along is 1, else copied into buf (runs `stride` apart),
// by a block transposition when the runs are side by side in memory.
Runs runs_of(const double* p, ptrdiff_t along, ptrdiff_t across, size_t n, size_t count, double* buf, size_t stride) {
  if (along == 1) return {p, across};
  if (across == 1) {
    transpose_block(p, along, n, count, buf, static_cast<ptrdiff_t>(stride));
  } else if (std::abs(across) < std::abs(along)) {
    for (size_t i = 0; i < n; ++i)
      for (size_t k = 0; k < count; ++k)
        buf[k * stride + i] = p[static_cast<ptrdiff_t>(i) * along + static_cast<ptrdiff_t>(k) * across];
  } else {
    for (size_t k = 0; k < count; ++k)
      for (size_t i = 0; i < n; ++i)
        buf[k * stride + i] = p[static_cast<ptrdiff_t>(i) * along + static_cast<ptrdiff_t>(k) * across];
  }
  return {buf, static_cast<ptrdiff_t>(stride)};
}

// The last two dimensions of a tiled walk. Offsets index 0 is the result,
// k + 1 input k.
struct Plane {
  size_t inputs = 0;
  uint64_t rows = 0, cols = 0;
  Offsets inner{}, down{};
  std::array<const double*, 2> in{};
  double* out = nullptr;
};

// Rows [r0, r1) by rows; `at` holds the offsets of row 0, column 0.
template <class Loop>
void by_rows(const Plane& pl, const Offsets& at, uint64_t r0, uint64_t r1, Loop& loop) {
  double buf[2][kBand * kTile];
  for (uint64_t rb = r0; rb < r1; rb += kBand) {
    const size_t h = static_cast<size_t>(std::min<uint64_t>(kBand, r1 - rb));
    const auto start = [&](size_t k, uint64_t c0) {
      return static_cast<ptrdiff_t>(rb) * pl.down[k] + static_cast<ptrdiff_t>(c0) * pl.inner[k] + at[k];
    };
    for (uint64_t c0 = 0; c0 < pl.cols; c0 += kTile) {
      const size_t w = static_cast<size_t>(std::min<uint64_t>(kTile, pl.cols - c0));
      if (c0 + kTile < pl.cols) {
        // The next tile's lines: those of the copied inputs that run down
        // its columns, and the result's, to be written.
        const size_t wn = static_cast<size_t>(std::min<uint64_t>(kTile, pl.cols - c0 - kTile));
        for (size_t k = 1; k <= pl.inputs; ++k) {
          if (pl.inner[k] == 1 || std::abs(pl.down[k]) != 1) continue;
          const double* p = pl.in[k - 1] + start(k, c0 + kTile);
          for (size_t j = 0; j < wn; ++j)
            for (size_t i = 0; i < h; i += kLine)
              __builtin_prefetch(p + static_cast<ptrdiff_t>(j) * pl.inner[k] + static_cast<ptrdiff_t>(i) * pl.down[k]);
        }
        const double* o = pl.out + start(0, c0 + kTile);
        for (size_t r = 0; r < h; ++r)
          for (size_t j = 0; j < wn; j += kLine) __builtin_prefetch(o + static_cast<ptrdiff_t>(r) * pl.down[0] + j, 1);
      }
      std::array<Runs, 2> in{};
      for (size_t k = 0; k < pl.inputs; ++k)
        in[k] = runs_of(pl.in[k] + start(k + 1, c0), pl.inner[k + 1], pl.down[k + 1], w, h, buf[k], kTile);
      double* o = pl.out + start(0, c0);
      for (size_t r = 0; r < h; ++r) loop({in[0].run(r), in[1].run(r)}, o + static_cast<ptrdiff_t>(r) * pl.down[0], w);
    }
  }
}

// Asks for the lines of a tile by columns before it is computed: those of
// the runs read in place (a strip reads 2 * kStrip runs side by side, more
// than the hardware follows) and, unless streamed, the result's lines it
// will write. `at` holds the offsets of the tile's first position.
void ask_for_tile(const Plane& pl, const Offsets& at, size_t h, size_t w, bool stream) {
  for (size_t k = 0; k < pl.inputs; ++k) {
    if (pl.down[k + 1] != 1) continue;
    const double* p = pl.in[k] + at[k + 1];
    for (size_t j = 0; j < w; ++j)
      for (size_t i = 0; i < h; i += kLine)
        __builtin_prefetch(p + static_cast<ptrdiff_t>(j) * pl.inner[k + 1] + static_cast<ptrdiff_t>(i));
  }
  if (stream) return;
  for (size_t i = 0; i < h; ++i) {
    const double* row = pl.out + at[0] + static_cast<ptrdiff_t>(i) * pl.down[0];
    for (size_t j = 0; j < w; j += kLine) __builtin_prefetch(row + j, 1);
    __builtin_prefetch(row + w - 1, 1);
  }
}

// Rows [r0, r1) (at most kPassRows) by columns; `at` as for by_rows.
template <class Loop>
void by_columns(const Plane& pl, const Offsets& at, uint64_t r0, uint64_t r1, bool stream, Loop& loop) {
  double buf[2][kStrip * kDepth], down_cols[kStrip * kDepth];
  const size_t height = static_cast<size_t>(r1 - r0);
  std::unique_ptr<double[]> carry(stream && pl.cols > kStrip ? new double[height * kLine] : nullptr);
  for (uint64_t c0 = 0; c0 < pl.cols; c0 += kStrip) {
    const size_t w = static_cast<size_t>(std::min<uint64_t>(kStrip, pl.cols - c0));
    const auto tile_at = [&](uint64_t r) {
      Offsets t{};
      for (size_t k = 0; k <= pl.inputs; ++k)
        t[k] = static_cast<ptrdiff_t>(r) * pl.down[k] + static_cast<ptrdiff_t>(c0) * pl.inner[k] + at[k];
      return t;
    };
    for (uint64_t rb = r0; rb < r1; rb += kDepth) {
      const size_t h = static_cast<size_t>(std::min<uint64_t>(kDepth, r1 - rb));
      if (rb + kDepth < r1)
        ask_for_tile(pl, tile_at(rb + kDepth), static_cast<size_t>(std::min<uint64_t>(kDepth, r1 - rb - kDepth)), w,
                     stream);
      const Offsets t = tile_at(rb);
      std::array<Runs, 2> in{};
      for (size_t k = 0; k < pl.inputs; ++k)
        in[k] = runs_of(pl.in[k] + t[k + 1], pl.down[k + 1], pl.inner[k + 1], h, w, buf[k], kDepth);
      for (size_t j = 0; j < w; ++j) loop({in[0].run(j), in[1].run(j)}, down_cols + j * kDepth, h);
      const Strip strip{pl.out + t[0] - static_cast<ptrdiff_t>(c0),
                        pl.down[0],
                        c0,
                        pl.cols,
                        w,
                        c0 + w == pl.cols,
                        stream,
                        carry ? carry.get() + (rb - r0) * kLine : nullptr};
      put_tile(strip, down_cols, kDepth, h);
    }
  }
}

// The walk of wants_tiles. A unit of work is kUnitRows rows of one outer
// position; a part of the pool takes consecutive units.
template <class Loop>
void walk_tiles(const Walk& w, std::array<const double*, 2> in, double* out, uint64_t total, bool parallel,
                bool cheap_op, Loop loop) {
  const size_t nd = w.dims.size();
  Plane pl;
  pl.inputs = w.count - 1;
  pl.rows = w.dims[nd - 2];
  pl.cols = w.dims[nd - 1];
  pl.in = in;
  pl.out = out;
  size_t copies_by_rows = 0, copies_by_columns = 1;
  for (size_t k = 0; k < w.count; ++k) {
    pl.inner[k] = w.strides[k][nd - 1];
    pl.down[k] = w.strides[k][nd - 2];
    if (k == 0) continue;
    copies_by_rows += pl.inner[k] != 1;
    copies_by_columns += pl.down[k] != 1;
  }
  const bool columns = copies_by_columns <= copies_by_rows;
  const bool stream = columns && total >= kStreamBytes / sizeof(double);
  const uint64_t per_outer = (pl.rows + kUnitRows - 1) / kUnitRows;
  const uint64_t units = total / (pl.rows * pl.cols) * per_outer;
  auto run = [&](size_t ub, size_t ue) {
    for (uint64_t u = ub; u < ue;) {
      const uint64_t outer = u / per_outer, end = std::min<uint64_t>(ue, (outer + 1) * per_outer);
      const uint64_t r0 = (u - outer * per_outer) * kUnitRows;
      const uint64_t r1 = std::min(pl.rows, (end - outer * per_outer) * kUnitRows);
      Offsets at{};
      uint64_t rest = outer;
      for (size_t d = nd - 2; d-- > 0;) {
        const auto c = static_cast<ptrdiff_t>(rest % w.dims[d]);
        rest /= w.dims[d];
        for (size_t k = 0; k < w.count; ++k) at[k] += c * w.strides[k][d];
      }
      if (columns) {
        for (uint64_t r = r0; r < r1; r += kPassRows) by_columns(pl, at, r, std::min(r1, r + kPassRows), stream, loop);
      } else {
        by_rows(pl, at, r0, r1, loop);
      }
      u = end;
    }
    if (stream) finish_streams();
  };
  if (!parallel || total < PARALLEL_THRESHOLD) {
    run(0, units);
    return;
  }
  // Parts of at least kPartRows rows where there are enough for every
  // thread: a transposed input is read in runs as long as a part is tall.
  const size_t per_unit = static_cast<size_t>(kUnitRows * pl.cols);
  const size_t min_units = std::max({size_t{1}, (cheap_op ? kMinCheapPart : kMinPart) / per_unit,
                                     std::min<size_t>(kPartRows / kUnitRows, units / pool::threads())});
  pool::for_range(units, min_units, run);
}

// The whole walk: on the calling thread below PARALLEL_THRESHOLD positions
// (or when `parallel` is false), else in parts on the pool. Every position
// is written once from its own operand elements, so any split gives the
// same result.
template <class Kernel>
void walk(const Walk& w, uint64_t total, bool parallel, bool cheap_op, Kernel kernel) {
  if (!parallel || total < PARALLEL_THRESHOLD) {
    walk_range(w, 0, total, kernel);
    return;
  }
  pool::for_range(total, cheap_op ? kMinCheapPart : kMinPart, [&](size_t b, size_t e) { walk_range(w, b, e, kernel); });
}

// An operand's strides aligned with a result of `n` dimensions: 0 for the
// leading dimensions it lacks and for its lengths of 1.
std::vector<int64_t> aligned_strides(const Array& a, size_t n) {
  std::vector<int64_t> s(n, 0);
  const size_t na = a.ndim();
  for (size_t e = 0; e < na; ++e)
    if (a.shape[e] != 1) s[n - na + e] = a.strides[e];
  return s;
}

const double* base_of(const Array& a) { return a.storage.values().data() + a.offset; }

// Values of a strided run gathered into a block (a repeated value for
// stride 0), for the contiguous loops.
constexpr size_t kBlock = 512;
const double* gather(const double* p, ptrdiff_t stride, double* block, size_t m) {
  if (stride == 0) {
    std::fill_n(block, m, *p);
  } else if (stride == -1) {
    for (size_t i = 0; i < m; ++i) block[i] = *(p - static_cast<ptrdiff_t>(i));
  } else {
    for (size_t i = 0; i < m; ++i) block[i] = p[static_cast<ptrdiff_t>(i) * stride];
  }
  return block;
}

// Pair walk: out (row-major of `shape` unless out_strides is given) = op(x, y).
void run_pair(vec::PairOp op, std::span<const uint64_t> shape, uint64_t total, double* out,
              const std::vector<int64_t>& out_strides, const double* x, const std::vector<int64_t>& xs, const double* y,
              const std::vector<int64_t>& ys, bool parallel) {
  Walk w;
  w.count = 3;
  simplify(w, shape, {out_strides.data(), xs.data(), ys.data()});
  if (wants_tiles(w)) {
    walk_tiles(w, {x, y}, out, total, parallel, vec::cheap(op),
               [op](const std::array<const double*, 2>& in, double* o, size_t n) {
                 vec::apply_pair_array(op, in[0], in[1], o, n);
               });
    return;
  }
  walk(w, total, parallel, vec::cheap(op), [&](const Offsets& at, const Offsets& s, size_t n) {
    if (s[0] == 1 && s[1] == 1 && s[2] == 1) {
      vec::apply_pair_array(op, x + at[1], y + at[2], out + at[0], n);
    } else if (s[0] != 1) {
      vec::apply_pair_strided(op, x + at[1], s[1], y + at[2], s[2], out + at[0], s[0], n);
    } else {
      // A broadcast or reversed input run is gathered block by block so the
      // contiguous loop does the arithmetic.
      double bx[kBlock], by[kBlock];
      for (size_t done = 0; done < n; done += kBlock) {
        const size_t m = std::min(kBlock, n - done);
        const double* px = x + at[1] + static_cast<ptrdiff_t>(done) * s[1];
        const double* py = y + at[2] + static_cast<ptrdiff_t>(done) * s[2];
        if (s[1] != 1) px = gather(px, s[1], bx, m);
        if (s[2] != 1) py = gather(py, s[2], by, m);
        vec::apply_pair_array(op, px, py, out + at[0] + done, m);
      }
    }
  });
}

void run_map(const vec::MapStep& step, std::span<const uint64_t> shape, uint64_t total, double* out,
             const std::vector<int64_t>& out_strides, const double* x, const std::vector<int64_t>& xs, bool parallel) {
  Walk w;
  w.count = 2;
  simplify(w, shape, {out_strides.data(), xs.data(), nullptr});
  if (wants_tiles(w)) {
    walk_tiles(w, {x, nullptr}, out, total, parallel, vec::cheap(step),
               [&step](const std::array<const double*, 2>& in, double* o, size_t n) {
                 vec::apply_array(step, in[0], o, n);
               });
    return;
  }
  walk(w, total, parallel, vec::cheap(step), [&](const Offsets& at, const Offsets& s, size_t n) {
    if (s[0] == 1 && s[1] == 1) {
      vec::apply_array(step, x + at[1], out + at[0], n);
    } else if (s[0] != 1) {
      vec::apply_strided(step, x + at[1], s[1], out + at[0], s[0], n);
    } else {
      double bx[kBlock];
      for (size_t done = 0; done < n; done += kBlock) {
        const size_t m = std::min(kBlock, n - done);
        const double* px = gather(x + at[1] + static_cast<ptrdiff_t>(done) * s[1], s[1], bx, m);
        vec::apply_array(step, px, out + at[0] + done, m);
      }
    }
  });
}

// A flat loop over n contiguous values, in parts on the pool from the threshold.
template <class Body>
void flat(size_t n, bool cheap_op, Body body) {
  if (n < PARALLEL_THRESHOLD) {
    body(size_t{0}, n);
    return;
  }
  pool::for_range(n, cheap_op ? kMinCheapPart : kMinPart, [&](size_t b, size_t e) { body(b, e); });
}

[[gnu::cold]] PyError cannot_broadcast(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return err::ValueError("Cannot broadcast shapes {} and {}", format_dims(a), format_dims(b));
}

}  // namespace

Result<Dims> broadcast_shapes(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  const size_t na = a.size(), nb = b.size(), n = std::max(na, nb);
  Dims s(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i >= n - na ? a[i - (n - na)] : 1;
    const uint64_t y = i >= n - nb ? b[i - (n - nb)] : 1;
    if (x == y || y == 1) {
      s[i] = x;
    } else if (x == 1) {
      s[i] = y;
    } else {
      return cannot_broadcast(a, b);
    }
  }
  ZTRY(shape_size(s));
  return s;
}

Result<Array> broadcast_binary(const Array& a, const Array& b, vec::PairOp op) {
  Dims s = ZTRY(broadcast_shapes(a.shape, b.shape));
  const uint64_t total = ZTRY(shape_size(s));
  if (total <= INLINE_CAPACITY && a.shape == b.shape && is_contiguous(a) && is_contiguous(b)) {
    // A result held in the record itself: computed on the stack, no buffer.
    double small[INLINE_CAPACITY];
    vec::apply_pair_array(op, base_of(a), base_of(b), small, total);
    return array_from_values({small, total}, std::move(s));
  }
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(total);
  if (total > 0) {
    if (a.shape == b.shape && is_contiguous(a) && is_contiguous(b)) {
      const double *x = base_of(a), *y = base_of(b);
      double* o = out.data();
      flat(total, vec::cheap(op),
           [&](size_t lo, size_t hi) { vec::apply_pair_array(op, x + lo, y + lo, o + lo, hi - lo); });
    } else {
      run_pair(op, s, total, out.data(), row_major_strides(s), base_of(a), aligned_strides(a, s.size()), base_of(b),
               aligned_strides(b, s.size()), true);
    }
  }
  return array_from_parts(std::move(out), std::move(s));
}

Result<Array> array_with_row_values(const Array& a, std::span<const double> w, vec::PairOp op) {
  if (a.ndim() != 2 || w.size() != a.shape[1]) return err::ValueError("Vector broadcast len mismatch");
  const uint64_t total = a.size();
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(total);
  if (total > 0)
    run_pair(op, a.shape, total, out.data(), row_major_strides(a.shape), base_of(a), a.strides, w.data(), {0, 1}, true);
  return array_from_parts(std::move(out), a.shape);
}

Array array_map(const Array& a, const vec::MapStep& step) {
  const uint64_t total = a.size();
  if (total <= INLINE_CAPACITY && is_contiguous(a)) {
    double small[INLINE_CAPACITY];
    vec::apply_array(step, base_of(a), small, total);
    return array_from_values({small, total}, a.shape);
  }
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(total);
  if (total > 0) {
    if (is_contiguous(a)) {
      const double* x = base_of(a);
      double* o = out.data();
      flat(total, vec::cheap(step), [&](size_t lo, size_t hi) { vec::apply_array(step, x + lo, o + lo, hi - lo); });
    } else {
      run_map(step, a.shape, total, out.data(), row_major_strides(a.shape), base_of(a), a.strides, true);
    }
  }
  return array_from_parts(std::move(out), a.shape);
}

Array array_pow_number(const Array& a, double d) {
  using vec::MapOp;
  if (d == 2.0) return array_map(a, {MapOp::Square});
  if (d == 3.0) return array_map(a, {MapOp::Cube});
  if (d == 0.5) return array_map(a, {MapOp::Sqrt});
  if (d == -1.0) return array_map(a, {MapOp::Recip});
  if (d == 1.0) return array_clone(a);
  if (d == 0.0) {
    const uint64_t n = a.size();
    vec::OwnedBuffer ones = vec::OwnedBuffer::allocate(n);
    std::fill_n(ones.data(), n, 1.0);
    return array_from_parts(std::move(ones), a.shape);
  }
  if (std::trunc(d) == d && std::fabs(d) <= 32.0) return array_map(a, {MapOp::Powi, d});
  return array_map(a, {MapOp::PowScalar, d});
}

void array_update(Array& a, const vec::MapStep& step) {
  const uint64_t total = a.size();
  if (total == 0) return;
  make_unique(a);
  double* p = a.storage.mutable_values().data() + a.offset;
  run_map(step, a.shape, total, p, a.strides, p, a.strides, false);
}

void array_update_rows(Array& a, std::span<const double> w, vec::PairOp op) {
  const uint64_t total = a.size();
  if (total == 0) return;
  make_unique(a);
  double* p = a.storage.mutable_values().data() + a.offset;
  // w runs along the second dimension and repeats along every other.
  std::vector<int64_t> ws(a.ndim(), 0);
  if (a.ndim() >= 2 && a.shape[1] != 1) ws[1] = 1;
  run_pair(op, a.shape, total, p, a.strides, p, a.strides, w.data(), ws, false);
}

std::vector<double> array_row_major(const Array& a) {
  std::vector<double> v(a.size());
  if (v.empty()) return v;
  if (is_contiguous(a)) {
    const std::span<const double> x = as_slice(a);
    std::copy(x.begin(), x.end(), v.begin());
  } else {
    copy_row_major(a, v.data());
  }
  return v;
}

std::vector<uint8_t> array_mask(const Array& a, const vec::MapStep& step) {
  std::vector<double> v = array_row_major(a);
  vec::apply_array(step, v.data(), v.data(), v.size());
  std::vector<uint8_t> flags(v.size());
  for (size_t i = 0; i < v.size(); ++i) flags[i] = v[i] != 0.0;
  return flags;
}

bool array_is_symmetric(const Array& a) {
  if (a.ndim() != 2 || a.shape[0] != a.shape[1]) return false;
  const uint64_t n = a.shape[0];
  if (n == 0) return true;
  const std::vector<double> v = array_row_major(a);
  constexpr double kTolerance = 1e-10;
  for (uint64_t i = 1; i < n; ++i)
    for (uint64_t k = 0; k < i; ++k)
      if (std::fabs(v[i * n + k] - v[k * n + i]) > kTolerance) return false;
  return true;
}

}  // namespace zorva::arr
