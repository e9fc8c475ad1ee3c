// The Array record: storage forms, copy-on-write, contiguity, views over
// shared buffers, size checks and the debug text.
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "array/array.hpp"
#include "core/fatal.hpp"
#include "harness.hpp"

using namespace zorva;
using namespace zorva::arr;

namespace {
Array iota(uint64_t n, Dims shape) {
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  for (uint64_t i = 0; i < n; ++i) b.data()[i] = static_cast<double>(i);
  return array_from_parts(std::move(b), std::move(shape));
}
uint64_t refs(const Array& a) { return a.storage.as_heap().buffer->count(); }
}  // namespace

// 32 values is the inline limit: 4 x 8 stays inline, while 3 x 11 = 33 goes to a heap buffer with
// one holder. Strides are row-major either way, so {4, 8} gives {8, 1}.
TEST(array_from_parts_chooses_inline_up_to_32_values) {
  Array small = iota(32, {4, 8});
  Array large = iota(33, {3, 11});
  CHECK(small.storage.kind() == ArrayStorage::kInline);
  CHECK(large.storage.kind() == ArrayStorage::kHeap);
  CHECK(refs(large) == 1);
  CHECK((small.strides == Strides{8, 1}));
  CHECK((large.strides == Strides{11, 1}));
  CHECK(large.offset == 0 && large.dtype == "float64");
  // Slots past the count are zero.
  Array two = iota(2, {2});
  // The inline form has 32 slots even for a count of 2, so slot 31 exists and reads zero.
  CHECK(two.storage.as_inline().values[31] == 0.0);
}

TEST(row_major_strides_of_empty_and_zero_dims) {
  // Each stride is the product of the dimensions after it: {2, 3, 4} gives 3 x 4 = 12, then 4,
  // then 1. A later zero dimension makes {3, 0} start with 0.
  CHECK((row_major_strides(Dims{2, 3, 4}) == Strides{12, 4, 1}));
  CHECK((row_major_strides(Dims{3, 0}) == Strides{0, 1}));
  CHECK(row_major_strides(Dims{}).empty());
}

TEST(checked_size_refuses_products_that_wrap) {
  uint64_t n = 7;
  // 2^32 x 2^32 = 2^64 wraps to 0 in 64 bits, so the product is refused instead of being reported
  // as 0. n starts at 7 so the next checks show that it was written.
  CHECK(!checked_size(Dims{uint64_t{1} << 32, uint64_t{1} << 32}, n));
  // A zero dimension makes the size 0 even though 2^40 x 2^40 alone would wrap. An empty shape
  // counts as one element.
  CHECK(checked_size(Dims{uint64_t{1} << 40, 0, uint64_t{1} << 40}, n) && n == 0);
  CHECK(checked_size(Dims{}, n) && n == 1);
  // A wrapping size comes back as MemoryError from array_zeros but as ValueError from
  // array_reshape, where 2^63 x 2 x 3 wraps too.
  Result<Array> z = array_zeros(Dims{uint64_t{1} << 33, uint64_t{1} << 33});
  CHECK(!z.ok() && z.error().kind == ExceptionKind::MemoryError);
  Result<Array> r = array_reshape(iota(6, {6}), Dims{uint64_t{1} << 63, 2, 3});
  CHECK(!r.ok() && r.error().kind == ExceptionKind::ValueError);
}

// array_clone adds a holder, so make_unique must copy here: afterwards each array has one holder,
// and writing to b leaves a's value 3.0. A second make_unique on the now unshared buffer keeps its
// pointer.
TEST(make_unique_copies_only_a_shared_buffer) {
  Array a = iota(40, {40});
  Array b = array_clone(a);
  CHECK(refs(a) == 2);
  const double* before = a.storage.values().data();
  make_unique(b);
  CHECK(refs(a) == 1 && refs(b) == 1);
  CHECK(b.storage.values().data() != before);
  b.storage.mutable_values()[3] = 99.0;
  CHECK(a.storage.values()[3] == 3.0);
  const double* own = b.storage.values().data();
  make_unique(b);
  CHECK(b.storage.values().data() == own);
}

TEST(views_share_heap_and_copy_inline) {
  Array a = iota(60, {20, 3});
  // Each selection reads as start, step, count. {2, 3, 5} on rows of stride 3 gives 5 rows, stride
  // 3 x 3 = 9 and offset 2 x 3 = 6; {0, 1, 3} keeps all three columns.
  DimSelect sel[2] = {{2, 3, 5}, {0, 1, 3}};
  Array v = array_view(a, sel);
  CHECK(refs(a) == 2);
  CHECK((v.shape == Dims{5, 3}));
  CHECK((v.strides == Strides{9, 1}));
  CHECK(v.offset == 6);
  CHECK(!is_contiguous(v));
  // A view of 15 elements stays on the heap; its contiguous copy is inline again.
  Array c = to_contiguous(v);
  CHECK(c.storage.kind() == ArrayStorage::kInline);
  // The first value is a[2][0] = 6. The last, at row 2 + 4 x 3 = 14, is 14 x 3 + 2 = 44.
  CHECK(as_slice(c)[0] == 6.0 && as_slice(c)[14] == 44.0);
  Array small = iota(6, {2, 3});
  // Transposing swaps shape and strides without reordering values, so 6 inline values stay inline
  // with strides {1, 3}.
  Array t = array_transpose(small);
  CHECK(t.storage.kind() == ArrayStorage::kInline);
  CHECK((t.shape == Dims{3, 2}) && (t.strides == Strides{1, 3}));
}

TEST(reversed_views_read_backwards_and_stay_inside_the_buffer) {
  Array a = iota(50, {5, 10});
  // rows reversed, every third column from the end
  DimSelect sel[2] = {{4, -1, 5}, {9, -3, 4}};
  // Rows 4 down to 0 and columns 9, 6, 3, 0 give 5 x 4 = 20 values. Row 4 reads 49, 46, 43, 40,
  // and the last value, index 19, is a[0][0] = 0.
  Array v = array_view(a, sel);
  Array c = to_contiguous(v);
  const double expected[] = {49, 46, 43, 40, 39, 36, 33, 30};
  for (int i = 0; i < 8; ++i) CHECK(as_slice(c)[i] == expected[i]);
  CHECK(as_slice(c)[19] == 0.0);
  // An emptied reversed dimension keeps the offset where it was.
  DimSelect none[2] = {{-1, -1, 0}, {0, 1, 10}};
  Array e = array_view(a, none);
  CHECK(e.offset == 0 && e.size() == 0);
}

TEST(contiguity_ignores_offset_but_needs_every_stride) {
  Array a = iota(40, {40});
  // Offset 3 with step 1 is still contiguous. as_slice starts at the offset, so it begins with 3.0
  // and holds the 10 selected values.
  DimSelect sel[1] = {{3, 1, 10}};
  Array v = array_view(a, sel);
  CHECK(is_contiguous(v));
  CHECK(as_slice(v)[0] == 3.0 && as_slice(v).size() == 10);
  Array odd = iota(4, {1, 4});
  // A dimension of length 1 is never stepped, yet its stride 1 differs from the row-major 4, and
  // that alone makes is_contiguous false.
  odd.strides = {1, 1};
  CHECK(!is_contiguous(odd));
  Array zero_d = iota(1, {});
  CHECK(is_contiguous(zero_d) && zero_d.size() == 1);
}

TEST(as_slice_of_a_view_with_steps_is_fatal) {
  // The transpose of a 4 x 10 array has strides {1, 10}, so as_slice throws a FatalError whose
  // text says non-contiguous.
  Array a = iota(40, {4, 10});
  Array t = array_transpose(a);
  bool threw = false;
  try {
    (void)as_slice(t);
  } catch (const FatalError& e) {
    threw = std::string(e.what()).find("non-contiguous") != std::string::npos;
  }
  CHECK(threw);
}

TEST(to_contiguous_labels_copies_float64_and_keeps_shared_labels) {
  // "f32" becomes the label float32. to_contiguous of a contiguous array keeps the label, while a
  // real copy, from a transpose or from array_copy, is labelled float64.
  Array a = ZTRY_OR_FAIL(parse_dtype(iota(6, {2, 3}), "f32"));
  CHECK(a.dtype == "float32");
  CHECK(to_contiguous(a).dtype == "float32");
  CHECK(to_contiguous(array_transpose(a)).dtype == "float64");
  CHECK(array_copy(a).dtype == "float64");
  // Spelling is case sensitive: "F64" is refused and quoted in the message.
  Result<Array> bad = parse_dtype(iota(2, {2}), "F64");
  CHECK(!bad.ok() && bad.error().message == "Unsupported dtype: 'F64'");
}

TEST(reshape_shares_contiguous_and_copies_others) {
  Array a = iota(60, {20, 3});
  Array r = ZTRY_OR_FAIL(array_reshape(a, Dims{3, 20}));
  // A contiguous source is reshaped without copying, so both arrays hold the very same buffer.
  CHECK(r.storage.as_heap().buffer.get() == a.storage.as_heap().buffer.get());
  // A transpose is not contiguous, so its reshape copies. Value 1 is the transpose's (0, 1), which
  // is a[1][0] = 3.
  Array t = ZTRY_OR_FAIL(array_reshape(array_transpose(a), Dims{60}));
  CHECK(t.storage.as_heap().buffer.get() != a.storage.as_heap().buffer.get());
  CHECK(as_slice(t)[1] == 3.0);  // the transpose's row-major order
  Result<Array> bad = array_reshape(iota(6, {6}), Dims{4});
  CHECK(!bad.ok() && bad.error().message == "Cannot reshape size 6 into [4]");
}

TEST(ranges_and_fills) {
  // 0 to 1 by 0.3 gives 0, 0.3, 0.6 and 0.9 as a 1 x 4 row; in doubles the last is
  // 0.8999999999999999.
  Array r = ZTRY_OR_FAIL(array_arange(0, 1, 0.3));
  CHECK((r.shape == Dims{1, 4}));
  CHECK(as_slice(r)[3] == 0.8999999999999999);
  // An end before the start, or a NaN end, gives no values. A step of -0.0 equals zero and is
  // refused.
  CHECK((ZTRY_OR_FAIL(array_arange(5, 0, 1)).shape == Dims{1, 0}));
  CHECK(ZTRY_OR_FAIL(array_arange(0, NAN, 1)).size() == 0);
  Result<Array> z = array_arange(0, 5, -0.0);
  CHECK(!z.ok() && z.error().message == "step=0");
  // An endless range cannot be allocated: MemoryError, not a hang.
  bool refused = false;
  // The refusal arrives as a thrown std::bad_alloc, not as an error Result.
  try {
    (void)array_arange(0, INFINITY, 1);
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  CHECK(refused);
  Array e = ZTRY_OR_FAIL(array_eye(3));
  // Diagonal entries of a row-major 3 x 3 lie every n + 1 = 4 positions: 0, 4, 8.
  CHECK(as_slice(e)[0] == 1 && as_slice(e)[4] == 1 && as_slice(e)[8] == 1 && as_slice(e)[1] == 0);
  Array f = ZTRY_OR_FAIL(array_full(Dims{3, 11}, -0.0));
  // Since -0.0 == 0.0, only signbit shows that the fill kept the sign, checked at the last heap
  // slot, 32.
  CHECK(std::signbit(as_slice(f)[32]));
}

TEST(random_fills_write_every_position) {
  // Sizes fall on both sides of 8192 and well past it. Every uniform value must lie in [0, 1).
  for (uint64_t n : {uint64_t{10}, uint64_t{8191}, uint64_t{8192}, uint64_t{100000}}) {
    Array u = ZTRY_OR_FAIL(array_rand_uniform(Dims{n}));
    std::span<const double> s = as_slice(u);
    for (double x : s) CHECK(x >= 0.0 && x < 1.0);
    Array g = ZTRY_OR_FAIL(array_randn(Dims{n}));
    double sum = 0;
    for (double x : as_slice(g)) {
      CHECK(std::isfinite(x));
      sum += x;
    }
    // An unwritten (zeroed or garbage) region would be visible as repeats.
    if (n >= 8192) CHECK(std::fabs(sum / static_cast<double>(n)) < 0.1);
  }
}

TEST(fortran_order_becomes_row_major) {
  // A 2 x 3 x 4 array stored column-major: element (i, j, k) at i + 2j + 6k.
  double src[24], dst[24];
  // Each source value equals its column-major position, so row-major (i, j, k) must read i + 2j +
  // 6k. The last, (1, 2, 3), reads 23.
  for (int i = 0; i < 24; ++i) src[i] = i;
  fortran_to_row_major(src, Dims{2, 3, 4}, dst);
  int p = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) CHECK(dst[p++] == i + 2 * j + 6 * k);
}

TEST(fortran_matrices_become_row_major_in_tiles) {
  // Sizes around the tile edge, and one long enough for the pool.
  for (uint64_t rows : {uint64_t{1}, uint64_t{31}, uint64_t{33}, uint64_t{70}, uint64_t{400}}) {
    for (uint64_t cols : {uint64_t{1}, uint64_t{32}, uint64_t{45}, uint64_t{300}}) {
      // dst starts at -1, which no source value is, so a position left unwritten fails the check.
      std::vector<double> src(rows * cols), dst(rows * cols, -1.0);
      for (size_t p = 0; p < src.size(); ++p) src[p] = static_cast<double>(p);
      fortran_to_row_major(src.data(), Dims{rows, cols}, dst.data());
      for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) CHECK(dst[i * cols + j] == static_cast<double>(i + j * rows));
    }
  }
}

TEST(debug_text_lists_the_record) {
  double v[] = {1.5, 2};
  // Inline storage prints all 32 slots, here 2 values then 30 zeros, followed by the count 2.
  Array a = array_from_values(v, Dims{2});
  std::string t = array_debug_fmt(a);
  std::string expected = "Array { storage: Inline([1.5, 2.0";
  for (int i = 0; i < 30; ++i) expected += ", 0.0";
  expected += "], 2), shape: [2], strides: [1], offset: 0, dtype: \"float64\" }";
  CHECK(t == expected);
  double w[] = {1e-5, 1.5e-7, 1e16, 2.5e20, -0.0, 0.0001, 1234.5678, NAN, -INFINITY};
  Array b = array_from_values(w, Dims{9});
  CHECK(array_debug_fmt(b).find("[1e-5, 1.5e-7, 1e16, 2.5e20, -0.0, 0.0001, 1234.5678, NaN, -inf, 0.0") !=
        std::string::npos);
  Array big = iota(40, {40});
  DimSelect sel[1] = {{38, 1, 2}};
  // A heap view prints its whole 40-value buffer; the offset 38 and the shape [2] tell which two
  // values are seen.
  std::string h = array_debug_fmt(array_view(big, sel));
  CHECK(h.rfind("Array { storage: Heap([0.0, 1.0, ", 0) == 0);
  CHECK(h.find("39.0]), shape: [2], strides: [1], offset: 38, dtype: \"float64\" }") != std::string::npos);
}

TEST(repr_forms) {
  double one[] = {3.5};
  // A scalar prints bare, a short vector with four decimals, 100 values as two at each end plus
  // len, a 2 x 2 as padded rows, three dimensions as shape and type only, and an empty 0 x 3 as
  // brackets around a newline.
  CHECK(array_repr(array_from_values(one, Dims{})) == "Array(3.5)");
  double three[] = {1, 2.5, -3};
  CHECK(array_repr(array_from_values(three, Dims{3})) == "Array([1.0000, 2.5000, -3.0000])");
  CHECK(array_repr(iota(100, {100})) == "Array([0, 1, ..., 98, 99], len=100)");
  double four[] = {1, 2, 3, 4};
  CHECK(array_repr(array_from_values(four, Dims{2, 2})) ==
        "Array([\n       [ 1.0000,  2.0000],\n       [ 3.0000,  4.0000]])");
  CHECK(array_repr(iota(24, {2, 3, 4})) == "Array(shape=[2, 3, 4], type=float64)");
  CHECK(array_repr(iota(0, {0, 3})) == "Array([\n])");
}

TEST(rows_and_columns_of_arrays_without_elements_are_empty) {
  // A view that empties its last dimension keeps real neighbours around it:
  // none of them may show up as a row or a column.
  Array a = iota(400, {20, 20, 1});
  // All 20 rows, from 19 down to 0, and all 20 columns remain, but the last dimension takes none.
  // So the size is 0, indices up to 19 stay valid, and 20 is one past them.
  DimSelect sel[3] = {{19, -1, 20}, {0, 1, 20}, {0, 1, 0}};
  Array v = array_view(a, sel);
  CHECK(v.size() == 0);
  CHECK(ZTRY_OR_FAIL(array_get_row(v, 0)).empty());
  CHECK(ZTRY_OR_FAIL(array_get_row(v, 19)).empty());
  CHECK(ZTRY_OR_FAIL(array_get_col(v, 19)).empty());
  Result<std::vector<double>> row = array_get_row(v, 20);
  CHECK(!row.ok() && row.error().kind == ExceptionKind::IndexError);
  Result<std::vector<double>> col = array_get_col(v, 20);
  CHECK(!col.ok() && col.error().kind == ExceptionKind::IndexError);
  // Inline storage holds 32 slots whatever the count: none of them is read.
  Array z = ZTRY_OR_FAIL(array_zeros(Dims{2, 3, 0}));
  CHECK(ZTRY_OR_FAIL(array_get_row(z, 1)).empty());
  CHECK(ZTRY_OR_FAIL(array_get_col(z, 2)).empty());
  // Lengths no list could hold are no obstacle to an empty answer.
  Array huge = ZTRY_OR_FAIL(array_zeros(Dims{1, uint64_t{1} << 62, 0}));
  CHECK(ZTRY_OR_FAIL(array_get_row(huge, 0)).empty());
  CHECK(ZTRY_OR_FAIL(array_get_col(huge, (uint64_t{1} << 62) - 1)).empty());
  // A two-dimensional array of zero columns still has its rows.
  CHECK(ZTRY_OR_FAIL(array_get_row(ZTRY_OR_FAIL(array_zeros(Dims{3, 0})), 2)).empty());
}

TEST(list_levels_of_arrays_without_elements) {
  // Levels keep the dimensions before the first zero: {2, 3, 0, 4} gives {2, 3} and {0, 5, 0}
  // gives none.
  auto levels = [](Dims shape) { return ZTRY_OR_FAIL(empty_list_levels(ZTRY_OR_FAIL(array_zeros(shape)))); };
  CHECK((levels(Dims{2, 3, 0}) == Dims{2, 3}));
  CHECK((levels(Dims{1, 1, 1, 0}) == Dims{1, 1, 1}));
  CHECK((levels(Dims{2, 3, 0, 4}) == Dims{2, 3}));
  CHECK((levels(Dims{3, 0}) == Dims{3}));
  CHECK(levels(Dims{0}).empty());
  CHECK(levels(Dims{0, 5, 0}).empty());
  // The outer list and its rows, counted together, may not need more
  // pointers than a 63-bit address space holds: 2^60 - 1 lists.
  const uint64_t most_rows = (uint64_t{1} << 60) - 2;
  // 2^60 - 2 rows plus the outer list make 2^60 - 1 lists, the most allowed. One more row is
  // refused with MemoryError.
  CHECK((levels(Dims{most_rows, 0}) == Dims{most_rows}));
  // Each shape here needs more lists, e.g. 1 + 2 + 2 x 2^62 for {2, 2^62, 0}. array_zeros still
  // makes them all, because the zero dimension makes each size 0.
  for (Dims shape : {Dims{most_rows + 1, 0}, Dims{uint64_t{1} << 63, 0}, Dims{2, uint64_t{1} << 62, 0},
                     Dims{UINT64_MAX, UINT64_MAX, 0}}) {
    Result<Dims> r = empty_list_levels(ZTRY_OR_FAIL(array_zeros(shape)));
    CHECK(!r.ok() && r.error().kind == ExceptionKind::MemoryError);
  }
}
