// Array: the N-dimensional f64 value. A shape, strides and an offset (both
// counted in elements) over storage that is either held in the record (up to
// 32 values) or a shared, reference-counted heap buffer — the same kind of
// buffer that backs Vector's heap storage. Views share the buffer; a writer
// calls make_unique first, so a write never shows through another array.
//
// Strides are signed so that a slice with a negative step is a reversed view
// of the same buffer. Plain C++: no Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::arr {

inline constexpr size_t INLINE_CAPACITY = 32;
// Random fills of this many values and more run on the worker pool.
inline constexpr uint64_t PARALLEL_THRESHOLD = 8192;

using Dims = std::vector<uint64_t>;
using Strides = std::vector<int64_t>;

struct Inline {
  double values[INLINE_CAPACITY] = {};
  uint64_t len = 0;
};
struct Heap {
  vec::BufferRef buffer;
};

class ArrayStorage {
 public:
  ArrayStorage() noexcept : v_(Inline{}) {}
  ArrayStorage(Inline s) noexcept : v_(s) {}
  ArrayStorage(Heap s) noexcept : v_(std::move(s)) {}

  enum Kind : uint8_t { kInline = 0, kHeap = 1 };
  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_heap() const noexcept { return kind() == kHeap; }
  // Every value of the storage (the used Inline slots or the whole buffer).
  std::span<const double> values() const noexcept;
  // The same, writable: only after make_unique.
  std::span<double> mutable_values() noexcept;
  const Inline& as_inline() const { return std::get<Inline>(v_); }
  Inline& as_inline() { return std::get<Inline>(v_); }
  const Heap& as_heap() const { return std::get<Heap>(v_); }
  Heap& as_heap() { return std::get<Heap>(v_); }

 private:
  std::variant<Inline, Heap> v_;
};

struct Array {
  ArrayStorage storage;
  Dims shape;
  Strides strides;
  uint64_t offset = 0;
  std::string dtype = "float64";

  size_t ndim() const noexcept { return shape.size(); }
  // The element count; shapes are checked when they are made, so it fits.
  uint64_t size() const noexcept;
};

// ---- sizes -------------------------------------------------------------------------

// The product of the lengths (1 for an empty shape, 0 when any length is 0),
// or nothing when it does not fit in 64 bits.
bool checked_size(std::span<const uint64_t> shape, uint64_t& out) noexcept;
// The same as a Result: MemoryError when the product cannot be represented
// (such an array could never be allocated).
Result<uint64_t> shape_size(std::span<const uint64_t> shape);
// Row-major strides of `shape` (wrap-around products: only an empty array can
// have lengths whose product wraps, and nothing of it is ever read).
Strides row_major_strides(std::span<const uint64_t> shape);

// ---- the basic operations ------------------------------------------------------------

// Takes the values (exactly the product of `shape` of them): up to 32 into
// the record, more become a new shared buffer without copying.
Array array_from_parts(vec::OwnedBuffer&& values, Dims shape);
Array array_from_values(std::span<const double> values, Dims shape);
// A clone shares a heap buffer (and copies inline values).
inline Array array_clone(const Array& a) { return a; }
// Gives `a` a buffer of its own when its heap buffer is shared.
void make_unique(Array& a);
bool is_contiguous(const Array& a) noexcept;
// A row-major array with the same elements: the clone of a contiguous array,
// else a fresh copy labelled "float64".
Array to_contiguous(const Array& a);
// The `size` values from `offset` of a contiguous array; a fatal error for
// any other (callers make views contiguous first).
std::span<const double> as_slice(const Array& a);
// An array's elements as one run in logical row-major order: read in place
// when the array is row-major, else from a copy held here. Not movable: the
// run may point into the held array's inline values.
class RowMajor {
 public:
  explicit RowMajor(const Array& a) : held_(to_contiguous(a)), run_(as_slice(held_)) {}
  RowMajor(const RowMajor&) = delete;
  RowMajor& operator=(const RowMajor&) = delete;
  std::span<const double> run() const noexcept { return run_; }

 private:
  Array held_;
  std::span<const double> run_;
};
// The elements in row-major order into `out` (size() slots), whatever the strides.
void copy_row_major(const Array& a, double* out);
// `a` with its label set from "f64"/"float64", "f32"/"float32", "f16"/"float16".
Result<Array> parse_dtype(Array a, std::string_view text);
// The element at `index` (one entry per dimension, each in range).
double element_at(const Array& a, std::span<const uint64_t> index) noexcept;
// Storage position of the element at `index`.
uint64_t position_of(const Array& a, std::span<const uint64_t> index) noexcept;

// ---- views ---------------------------------------------------------------------------

// One dimension of a view: the first position, the step and the count.
struct DimSelect {
  int64_t start = 0;
  int64_t step = 1;
  uint64_t len = 0;
};
// The view that keeps, per dimension, the positions start + step*i for
// i < len (validated by the caller against the dimension's length).
Array array_view(const Array& a, std::span<const DimSelect> select);
// An integer index resolved against a dimension of length n: negatives count
// from the end; IndexError "Index {} out of bounds" with the adjusted value.
Result<uint64_t> resolve_index(int64_t k, uint64_t n);

// Swaps the last two axes (a clone below two dimensions).
Array array_transpose(const Array& a);
// The same elements under a new shape: a view of a contiguous array, else of
// its row-major copy. ValueError "Cannot reshape size {} into {:?}".
Result<Array> array_reshape(const Array& a, Dims new_shape);
// Shape [1, size]; the shape without its 1s ([1] when none remain); a 1
// inserted before `axis` (ValueError "axis out of range" past ndim).
Array array_flatten(const Array& a);
Array array_squeeze(const Array& a);
Result<Array> array_expand_dims(const Array& a, uint64_t axis);
// Rows start..min(end, rows) along the first dimension, as a view.
Result<Array> array_slice_rows(const Array& a, uint64_t start, uint64_t end);
// Row i / column j of the first two dimensions (the rest at index 0). An
// array without elements has none to give: its rows and columns are empty
// lists once the index passes its check.
Result<std::vector<double>> array_get_row(const Array& a, uint64_t i);
Result<std::vector<double>> array_get_col(const Array& a, uint64_t j);
// Rows as the matrix reading sees them: shape[0] (0 for 0-D) and shape[1]
// from two dimensions on, else 1.
uint64_t matrix_rows(const Array& a) noexcept;
uint64_t matrix_cols(const Array& a) noexcept;
// The list form of an array without elements nests as NumPy's tolist does:
// one level of lists per dimension before the first of length 0, the
// innermost lists empty. These are the lengths of those levels (none for
// shape [0, ...], one, shape[0], for [r, 0]), or MemoryError when the lists
// could never be built (more of them than an address space can point to).
Result<Dims> empty_list_levels(const Array& a);
// A row-major copy over a buffer of its own, labelled "float64".
Array array_copy(const Array& a);
// The elements of an array of at most two dimensions, row-major, as vector
// storage of its own; ValueError "Cannot convert N-D array to Vector" beyond.
Result<vec::Storage> array_into_vector(const Array& a);

// ---- constructors ----------------------------------------------------------------------

Result<Array> array_zeros(Dims shape);
Result<Array> array_ones(Dims shape);
Result<Array> array_full(Dims shape, double value);
Result<Array> array_randn(Dims shape);
Result<Array> array_rand_uniform(Dims shape);
Result<Array> array_eye(uint64_t n);
// Shape [1, n] of start + step*i; ValueError "step=0".
Result<Array> array_arange(double start, double stop, double step);
Result<Array> array_linspace(double start, double stop, uint64_t n);

// Column-major values of `shape` into row-major order.
void fortran_to_row_major(const double* src, std::span<const uint64_t> shape, double* dst);

// ---- text ---------------------------------------------------------------------------

// What repr() shows.
std::string array_repr(const Array& a);
// The structural debug text of the record.
std::string array_debug_fmt(const Array& a);
// "[2, 3]": a shape as a bracketed list.
std::string format_dims(std::span<const uint64_t> shape);

}  // namespace zorva::arr
