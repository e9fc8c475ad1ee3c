/*
 * Implements the Array record: reading its inline-or-heap storage, checked and unchecked element
 * counts, row-major strides, construction, views and row-major copies. Up to INLINE_CAPACITY
 * values live in the record itself; more sit in a shared buffer that views reach through their own
 * offset and strides. make_unique must run before any write through mutable_values, so that no
 * other array sees the write. Strided reads all go through copy_rows. copy_row_major and
 * fortran_to_row_major split that work by first-dimension rows onto the worker pool once an array
 * holds kParallelCopy elements or more.
 */
#include "array/array.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/pool.hpp"

namespace zorva::arr {

// ---- storage ---------------------------------------------------------------------

std::span<const double> ArrayStorage::values() const noexcept {
  // Only the len used slots of the inline record count, not all INLINE_CAPACITY of them; offsets
  // and strides index into this span.
  if (kind() == kInline) {
    const Inline& s = std::get<Inline>(v_);
    return {s.values, static_cast<size_t>(s.len)};
  }
  // A heap record gives its whole buffer, of which a view may reach only part.
  return std::get<Heap>(v_).buffer->span();
}

// Writes here reach every array sharing the heap buffer unless make_unique ran first. The inline
// branch is already private, because copying an Array copies the record.
std::span<double> ArrayStorage::mutable_values() noexcept {
  if (kind() == kInline) {
    Inline& s = std::get<Inline>(v_);
    return {s.values, static_cast<size_t>(s.len)};
  }
  vec::SharedBuffer& b = *std::get<Heap>(v_).buffer;
  return {b.mutable_data(), b.size()};
}

// A plain product, 1 for a 0-dimensional shape. It is not checked for overflow and relies on
// checked_size having run when the shape was made.
uint64_t Array::size() const noexcept {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

// ---- sizes -------------------------------------------------------------------------

bool checked_size(std::span<const uint64_t> shape, uint64_t& out) noexcept {
  // A zero length is looked for first, so that an empty shape whose other lengths would overflow,
  // such as [2^40, 2^40, 0], still reports 0 instead of failing.
  for (uint64_t d : shape)
    if (d == 0) {
      out = 0;
      return true;
    }
  uint64_t n = 1;
  for (uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return false;
  out = n;
  return true;
}

Result<uint64_t> shape_size(std::span<const uint64_t> shape) {
  uint64_t n;
  if (!checked_size(shape, n)) return err::MemoryError("Array of shape {} has too many elements", format_dims(shape));
  return n;
}

Strides row_major_strides(std::span<const uint64_t> shape) {
  Strides s(shape.size());
  uint64_t acc = 1;
  // Walks back from the last dimension; each stride is the product of the lengths after it, so
  // shape [2, 3, 4] gives [12, 4, 1].
  for (size_t k = shape.size(); k-- > 0;) {
    s[k] = static_cast<int64_t>(acc);
    acc *= shape[k];
  }
  return s;
}

// ---- basic operations ----------------------------------------------------------------

Array array_from_parts(vec::OwnedBuffer&& values, Dims shape) {
  Array a;
  // Up to INLINE_CAPACITY values are copied into the record and their buffer is dropped; more are
  // adopted as a shared buffer without copying.
  if (values.size() <= INLINE_CAPACITY) {
    Inline in;
    if (values.size()) std::memcpy(in.values, values.data(), values.size() * sizeof(double));
    in.len = values.size();
    a.storage = ArrayStorage(in);
    // The taken buffer is reset on this branch too, since its values now live in the record.
    values = vec::OwnedBuffer();
  } else {
    a.storage = ArrayStorage(Heap{vec::SharedBuffer::adopt(std::move(values))});
  }
  // Strides are computed from `shape` before it is moved into the record.
  a.strides = row_major_strides(shape);
  a.shape = std::move(shape);
  return a;
}

namespace {
// A record holding at most INLINE_CAPACITY values itself, filled where it
// lies (one named result, so it is built in the caller's place).
Array inline_array(std::span<const double> values, Dims shape) {
  Array a;  // its inline storage starts as zeros
  Inline& in = a.storage.as_inline();
  if (!values.empty()) std::memcpy(in.values, values.data(), values.size() * sizeof(double));
  in.len = static_cast<uint32_t>(values.size());
  a.strides = row_major_strides(shape);
  a.shape = std::move(shape);
  return a;
}
}  // namespace

Array array_from_values(std::span<const double> values, Dims shape) {
  // Small inputs are filled into the result's record in place; larger ones are copied once into a
  // fresh buffer, which is then adopted.
  if (values.size() <= INLINE_CAPACITY) return inline_array(values, std::move(shape));
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(values.size());
  pool::copy_doubles(values.data(), b.data(), values.size());
  return array_from_parts(std::move(b), std::move(shape));
}

void make_unique(Array& a) {
  // Inline records need nothing, because copying an Array already copies them.
  if (!a.storage.is_heap()) return;
  Heap& h = a.storage.as_heap();
  // A buffer held only by this array is written in place. Otherwise its values are copied and this
  // array's reference moves to the copy, leaving the other holders untouched.
  if (h.buffer->unique()) return;
  const std::span<const double> old = h.buffer->span();
  vec::OwnedBuffer copy = vec::OwnedBuffer::allocate(old.size());
  if (!old.empty()) pool::copy_doubles(old.data(), copy.data(), old.size());
  h.buffer = vec::SharedBuffer::adopt(std::move(copy));
}

bool is_contiguous(const Array& a) noexcept {
  // Compares each stride with its row-major value and ignores the offset, so a row slice of a
  // row-major array still counts. A transposed [2, 3] array has shape [3, 2] and strides [1, 3];
  // it fails at the last dimension, which expects 1.
  if (a.strides.size() != a.shape.size()) return false;
  uint64_t acc = 1;
  for (size_t k = a.shape.size(); k-- > 0;) {
    if (a.strides[k] != static_cast<int64_t>(acc)) return false;
    acc *= a.shape[k];
  }
  return true;
}

namespace {

// The elements at offset + sum(i_k * strides_k) of `src` whose first index
// lies in [lo, hi), in row-major order, to out (from the first of them on).
void copy_rows(const double* src, uint64_t offset, std::span<const uint64_t> shape, std::span<const int64_t> strides,
               uint64_t lo, uint64_t hi, double* out) {
  const size_t nd = shape.size();
  // A 0-dimensional array is a single element, copied whatever lo and hi are.
  if (nd == 0) {
    out[0] = src[offset];
    return;
  }
  if (nd == 1) {
    // Signed strides are used as unsigned: a negative stride wraps, and modular addition to the
    // offset still lands on the right position.
    const uint64_t s = static_cast<uint64_t>(strides[0]);
    for (uint64_t i = lo; i < hi; ++i) *out++ = src[offset + i * s];
    return;
  }
  if (nd == 2) {
    const uint64_t cols = shape[1];
    const uint64_t s0 = static_cast<uint64_t>(strides[0]), s1 = static_cast<uint64_t>(strides[1]);
    for (uint64_t i = lo; i < hi; ++i) {
      const double* row = src + (offset + i * s0);
      // A unit column stride makes each row one run, which memcpy copies whole.
      if (s1 == 1) {
        std::memcpy(out, row, cols * sizeof(double));
        out += cols;
      } else {
        for (uint64_t j = 0; j < cols; ++j) *out++ = row[j * s1];
      }
    }
    return;
  }
  // An odometer over the dimensions after the first.
  uint64_t inner = 1;
  for (size_t k = 1; k < nd; ++k) inner *= shape[k];
  // A later length of 0 leaves nothing to copy in any row.
  if (inner == 0) return;
  // counter[k] is the index in dimension k. counter[0] stays unused, since the odometer is reset
  // for each row.
  std::vector<uint64_t> counter(nd, 0);
  for (uint64_t i = lo; i < hi; ++i) {
    std::fill(counter.begin(), counter.end(), 0);
    uint64_t pos = offset + i * static_cast<uint64_t>(strides[0]);
    for (uint64_t p = 0; p < inner; ++p) {
      *out++ = src[pos];
      // The last dimension steps first. When it rolls over, pos is rewound by (shape[k] - 1)
      // strides and the next dimension out steps. For shape [r, 2, 3] that is 3 steps of
      // strides[2], then a rewind of 2 * strides[2] and one step of strides[1].
      for (size_t k = nd - 1; k >= 1; --k) {
        if (++counter[k] < shape[k]) {
          pos += static_cast<uint64_t>(strides[k]);
          break;
        }
        pos -= (shape[k] - 1) * static_cast<uint64_t>(strides[k]);
        counter[k] = 0;
      }
    }
  }
}

// The element count from which copies are split over the worker pool.
constexpr uint64_t kParallelCopy = uint64_t{1} << 16;

}  // namespace

void copy_row_major(const Array& a, double* out) {
  const uint64_t n = a.size();
  if (n == 0) return;
  if (is_contiguous(a)) {
    // A row-major array is one run starting at its offset.
    pool::copy_doubles(a.storage.values().data() + a.offset, out, n);
    return;
  }
  const uint64_t rows = a.ndim() == 0 ? 1 : a.shape[0];
  // Each row of the first dimension fills per_row slots of out, so a chunk starting at row b
  // writes from out + b * per_row. For shape [4, 5, 6] that is 30 slots per row, and row 2 starts
  // at slot 60.
  const uint64_t per_row = rows ? n / rows : 0;
  if (n < kParallelCopy || rows < 2) {
    copy_rows(a.storage.values().data(), a.offset, a.shape, a.strides, 0, rows, out);
    return;
  }
  // Chunks cover disjoint row ranges and therefore write disjoint parts of out.
  pool::for_range(rows, 1, [&](size_t b, size_t e) {
    copy_rows(a.storage.values().data(), a.offset, a.shape, a.strides, b, e, out + b * per_row);
  });
}

Array to_contiguous(const Array& a) {
  // The contiguous case returns a copy of the record that shares its heap buffer and keeps its
  // dtype; only the copied case gets the default label from array_from_parts.
  if (is_contiguous(a)) return a;
  const uint64_t n = a.size();
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  copy_row_major(a, b.data());
  return array_from_parts(std::move(b), a.shape);
}

std::span<const double> as_slice(const Array& a) {
  if (!is_contiguous(a))
    fatal("Attempted to access non-contiguous Array as a flat slice. Call .to_contiguous() first.");
  const std::span<const double> v = a.storage.values();
  const uint64_t n = a.size();
  if (n == 0) return {};
  // The bound is tested as n > size - offset, after offset <= size, so that offset + n cannot
  // wrap.
  if (a.offset > v.size() || n > v.size() - a.offset)
    fatal(fmt::format("Array run of {} values from {} lies outside its storage of {}", n, a.offset, v.size()));
  return v.subspan(a.offset, n);
}

// Only the label changes; the values stay doubles.
Result<Array> parse_dtype(Array a, std::string_view text) {
  if (text == "f64" || text == "float64") {
    a.dtype = "float64";
  } else if (text == "f32" || text == "float32") {
    a.dtype = "float32";
  } else if (text == "f16" || text == "float16") {
    a.dtype = "float16";
  } else {
    return err::ValueError("Unsupported dtype: '{}'", text);
  }
  return a;
}

uint64_t position_of(const Array& a, std::span<const uint64_t> index) noexcept {
  uint64_t pos = a.offset;
  // One stride per index entry, added in unsigned arithmetic so that negative strides wrap to the
  // right position.
  for (size_t k = 0; k < index.size(); ++k) pos += index[k] * static_cast<uint64_t>(a.strides[k]);
  return pos;
}

double element_at(const Array& a, std::span<const uint64_t> index) noexcept {
  return a.storage.values()[position_of(a, index)];
}

// ---- views ---------------------------------------------------------------------------

Result<uint64_t> resolve_index(int64_t k, uint64_t n) {
  // In unsigned arithmetic: a dimension of an array without elements may be
  // longer than any signed index, and then every index lies inside it.
  if (k >= 0) {
    if (static_cast<uint64_t>(k) < n) return static_cast<uint64_t>(k);
    return err::IndexError("Index {} out of bounds", k);
  }
  // -k is taken in unsigned arithmetic so that INT64_MIN does not overflow. k = -3 with n = 5
  // gives back 3 and position 2, and k = -5 gives position 0.
  const uint64_t back = uint64_t{0} - static_cast<uint64_t>(k);
  if (back <= n) return n - back;
  // Here n < -k <= 2^63, so k + n is negative and fits.
  return err::IndexError("Index {} out of bounds", k + static_cast<int64_t>(n));
}

Array array_view(const Array& a, std::span<const DimSelect> select) {
  Array v;
  // The view shares the storage and copies the label; only the offset, shape and strides change.
  v.storage = a.storage;
  v.dtype = a.dtype;
  v.offset = a.offset;
  v.shape.resize(a.ndim());
  v.strides.resize(a.ndim());
  for (size_t k = 0; k < a.ndim(); ++k) {
    const DimSelect& s = select[k];
    v.shape[k] = s.len;
    // A dimension emptied by the selection keeps its position: nothing of it
    // is read, and the offset never leaves the buffer.
    if (s.len > 0) v.offset += static_cast<uint64_t>(s.start) * static_cast<uint64_t>(a.strides[k]);
    // The step multiplies the stride in unsigned arithmetic, so a negative step gives a negative
    // stride. Stride 1 with step -1 becomes -1, and [::-1] over 5 starts at 4, reading 4, 3, 2, 1,
    // 0.
    v.strides[k] = static_cast<int64_t>(static_cast<uint64_t>(a.strides[k]) * static_cast<uint64_t>(s.step));
  }
  return v;
}

Array array_transpose(const Array& a) {
  Array t = a;
  const size_t n = a.ndim();
  if (n < 2) return t;
  // Only the last two lengths and strides swap. The storage is shared, so the result is usually
  // not contiguous.
  std::swap(t.shape[n - 1], t.shape[n - 2]);
  std::swap(t.strides[n - 1], t.strides[n - 2]);
  return t;
}

namespace {
// `a` (made contiguous first when it is not) under a new shape of the same size.
Array reshaped(const Array& a, Dims shape) {
  // A contiguous array keeps its buffer and offset, so reshaping it gives a view.
  Array r = is_contiguous(a) ? a : to_contiguous(a);
  r.strides = row_major_strides(shape);
  r.shape = std::move(shape);
  return r;
}
}  // namespace

Result<Array> array_reshape(const Array& a, Dims new_shape) {
  uint64_t n;
  // The product of the new shape is checked for overflow before it is compared with the current
  // size.
  if (!checked_size(new_shape, n) || n != a.size())
    return err::ValueError("Cannot reshape size {} into {}", a.size(), format_dims(new_shape));
  return reshaped(a, std::move(new_shape));
}

// The result always has two dimensions, even for a 1-dimensional array.
Array array_flatten(const Array& a) { return reshaped(a, Dims{1, a.size()}); }

Array array_squeeze(const Array& a) {
  Dims s;
  for (uint64_t d : a.shape)
    if (d != 1) s.push_back(d);
  // For example, [1, 3, 1, 4] becomes [3, 4] and [1, 1] becomes [1].
  if (s.empty()) s.push_back(1);
  return reshaped(a, std::move(s));
}

Result<Array> array_expand_dims(const Array& a, uint64_t axis) {
  // An axis equal to ndim appends the new length at the end.
  if (axis > a.ndim()) return err::ValueError("axis out of range");
  Dims s = a.shape;
  s.insert(s.begin() + static_cast<ptrdiff_t>(axis), 1);
  return reshaped(a, std::move(s));
}

Result<Array> array_slice_rows(const Array& a, uint64_t start, uint64_t end) {
  if (a.ndim() < 2) return err::ValueError("Not 2-D");
  // end is cut back to the row count; an empty or reversed range is refused.
  const uint64_t stop = std::min(end, a.shape[0]);
  if (start >= stop) return err::ValueError("start >= end");
  Array v = a;
  v.shape[0] = stop - start;
  // Only the first length and the offset change, so the view shares the storage.
  v.offset += start * static_cast<uint64_t>(a.strides[0]);
  return v;
}

Result<std::vector<double>> array_get_row(const Array& a, uint64_t i) {
  if (a.ndim() < 2) return err::ValueError("Not 2-D");
  if (i >= a.shape[0]) return err::IndexError("Row out of bounds");
  // A length of 0 past the second dimension leaves (i, c, 0, ...) outside
  // the array: nothing there is an element, whatever the storage holds.
  if (a.size() == 0) return std::vector<double>{};
  const double* src = a.storage.values().data();
  std::vector<double> out(a.shape[1]);
  // Dimensions past the second stay at index 0, which the offset already covers.
  const uint64_t base = a.offset + i * static_cast<uint64_t>(a.strides[0]);
  for (uint64_t c = 0; c < a.shape[1]; ++c) out[c] = src[base + c * static_cast<uint64_t>(a.strides[1])];
  return out;
}

Result<std::vector<double>> array_get_col(const Array& a, uint64_t j) {
  if (a.ndim() < 2) return err::ValueError("Not 2-D");
  if (j >= a.shape[1]) return err::IndexError("Col out of bounds");
  if (a.size() == 0) return std::vector<double>{};
  const double* src = a.storage.values().data();
  std::vector<double> out(a.shape[0]);
  const uint64_t base = a.offset + j * static_cast<uint64_t>(a.strides[1]);
  for (uint64_t r = 0; r < a.shape[0]; ++r) out[r] = src[base + r * static_cast<uint64_t>(a.strides[0])];
  return out;
}

uint64_t matrix_rows(const Array& a) noexcept { return a.ndim() == 0 ? 0 : a.shape[0]; }
uint64_t matrix_cols(const Array& a) noexcept { return a.ndim() >= 2 ? a.shape[1] : 1; }

Result<Dims> empty_list_levels(const Array& a) {
  Dims levels;
  for (uint64_t d : a.shape) {
    if (d == 0) break;
    levels.push_back(d);
  }
  // Every list costs at least a pointer in its parent: the total count of
  // lists past what 63-bit sizes can address is refused before any is made.
  constexpr uint64_t kMaxLists = static_cast<uint64_t>(INT64_MAX) / sizeof(void*);
  // per_level is the number of lists at each level, and total is the running sum with the root
  // included. Shape [3, 4, 0] gives levels [3, 4], per_level 3 then 12, and total 1 + 3 + 12 = 16.
  uint64_t per_level = 1, total = 1;
  for (uint64_t d : levels) {
    if (__builtin_mul_overflow(per_level, d, &per_level) || __builtin_add_overflow(total, per_level, &total) ||
        total > kMaxLists)
      return err::MemoryError("Array of shape {} has too many rows to convert to lists", format_dims(a.shape));
  }
  return levels;
}

Array array_copy(const Array& a) {
  const uint64_t n = a.size();
  // Unlike to_contiguous, this always copies, even a contiguous array.
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  copy_row_major(a, b.data());
  return array_from_parts(std::move(b), a.shape);
}

Result<vec::Storage> array_into_vector(const Array& a) {
  // Arrays of up to two dimensions are flattened row by row.
  if (a.ndim() >= 3) return err::ValueError("Cannot convert N-D array to Vector");
  const uint64_t n = a.size();
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  copy_row_major(a, b.data());
  return vec::storage_from_buffer(std::move(b));
}

void fortran_to_row_major(const double* src, std::span<const uint64_t> shape, double* dst) {
  const size_t nd = shape.size();
  uint64_t n;
  // Nothing is written for a shape whose product wraps or is 0.
  if (!checked_size(shape, n) || n == 0) return;
  // Up to one dimension, the two orders coincide.
  if (nd <= 1) {
    std::memcpy(dst, src, n * sizeof(double));
    return;
  }
  if (nd == 2) {
    // A transpose in square tiles, so that both sides are read and written
    // in runs that stay in cache.
    const uint64_t rows = shape[0], cols = shape[1];
    constexpr uint64_t kTile = 32;
    auto tiles = [&](uint64_t t_lo, uint64_t t_hi) {
      for (uint64_t ti = t_lo; ti < t_hi; ++ti) {
        // Tile ti covers rows [32*ti, 32*ti + 32), cut back to rows; 70 rows give 3 row tiles, the
        // last holding rows 64 to 69. Column-major src holds element (i, j) at i + j * rows.
        const uint64_t i0 = ti * kTile, i1 = std::min(rows, i0 + kTile);
        for (uint64_t j0 = 0; j0 < cols; j0 += kTile) {
          const uint64_t j1 = std::min(cols, j0 + kTile);
          for (uint64_t i = i0; i < i1; ++i)
            for (uint64_t j = j0; j < j1; ++j) dst[i * cols + j] = src[i + j * rows];
        }
      }
    };
    const uint64_t row_tiles = (rows + kTile - 1) / kTile;
    if (n < kParallelCopy || row_tiles < 2) {
      tiles(0, row_tiles);
    } else {
      // Each range of tiles writes its own rows of dst, so chunks never overlap.
      pool::for_range(row_tiles, 1, [&](size_t b, size_t e) { tiles(b, e); });
    }
    return;
  }
  // Column-major strides: the first index moves fastest.
  Strides fs(nd);
  uint64_t acc = 1;
  // Column-major strides grow forwards: shape [2, 3, 4] gives [1, 2, 6], which copy_rows then
  // reads in row-major order.
  for (size_t k = 0; k < nd; ++k) {
    fs[k] = static_cast<int64_t>(acc);
    acc *= shape[k];
  }
  const uint64_t rows = shape[0];
  // rows is nonzero here, since n > 0.
  const uint64_t per_row = n / rows;
  if (n < kParallelCopy || rows < 2) {
    copy_rows(src, 0, shape, fs, 0, rows, dst);
  } else {
    pool::for_range(rows, 1, [&](size_t b, size_t e) { copy_rows(src, 0, shape, fs, b, e, dst + b * per_row); });
  }
}

}  // namespace zorva::arr
