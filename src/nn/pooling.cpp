/*
 * Implements the padding and pooling kernels. pad_dims and pool_dims check and size the result.
 * pad fills the output with the border value and copies each input row into place. max_pool2d and
 * avg_pool2d each run the shared pool_rows loop with their own start, step and finish lambdas,
 * after calling pool_dims again so that a bad kernel size returns an error before any output is
 * written.
 */
#include "nn/pooling.hpp"

#include <algorithm>
#include <limits>

#include "core/pool.hpp"

namespace zorva::nn {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Smallest share of input elements one pool part should cover; pool_rows turns it into a minimum
// count of output rows per part.
constexpr size_t kMinPartElements = 2048;

bool add_overflows(uint64_t a, uint64_t b, uint64_t* sum) { return __builtin_add_overflow(a, b, sum); }

// One pass over the input rows of each output row: the window of output
// (i, j) still sees its elements row by row, left to right.
template <class Start, class Step, class Finish>
void pool_rows(RowDims in, const double* src, uint64_t k, double* dst, Start start, Step step, Finish finish) {
  // k must be nonzero here, because in.rows / k divides by it; both callers run pool_dims first,
  // and pool_dims refuses k == 0.
  const size_t kk = static_cast<size_t>(k);
  const size_t cols = static_cast<size_t>(in.cols);
  const size_t out_rows = static_cast<size_t>(in.rows / k);
  const size_t out_cols = static_cast<size_t>(in.cols / k);
  if (out_rows == 0 || out_cols == 0) return;
  // Each output row reads kk * cols input elements. For example, k = 2 and cols = 512 read 1024
  // per output row, so a part gets at least 2048 / 1024 = 2 rows. Past 2048 the division gives 0
  // and the max raises it to 1.
  const size_t min_rows = std::max<size_t>(1, kMinPartElements / std::max<size_t>(1, kk * cols));
  pool::for_range(out_rows, min_rows, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      double* y = dst + i * out_cols;
      // Seeding every window of the output row first lets each input row then feed all out_cols
      // windows in one left-to-right pass over contiguous memory.
      for (size_t j = 0; j < out_cols; ++j) y[j] = start();
      for (size_t r = i * kk; r < i * kk + kk; ++r) {
        const double* x = src + r * cols;
        for (size_t j = 0; j < out_cols; ++j) {
          double acc = y[j];
          // Input columns past out_cols * kk are never read; pool_dims guarantees cols is a
          // multiple of k, so none exist.
          for (size_t c = j * kk; c < j * kk + kk; ++c) acc = step(acc, x[c]);
          y[j] = acc;
        }
      }
      for (size_t j = 0; j < out_cols; ++j) y[j] = finish(y[j]);
    }
  });
}

}  // namespace

Result<RowDims> pad_dims(RowDims in, uint64_t top, uint64_t bottom, uint64_t left, uint64_t right) {
  uint64_t r = 0, c = 0, n = 0;
  // Each addition and the final product are checked in turn. For example, rows 3 with top 1 and
  // bottom 2 gives r = 6, and cols 4 with left 1 and right 1 gives c = 6, so n = 36.
  if (add_overflows(top, in.rows, &r) || add_overflows(r, bottom, &r) || add_overflows(left, in.cols, &c) ||
      add_overflows(c, right, &c) || __builtin_mul_overflow(r, c, &n) || n > kMaxElements)
    return err::ValueError("padded size is too large");
  return RowDims{r, c};
}

void pad(RowDims in, std::span<const double> data, uint64_t top, uint64_t left, RowDims padded, double val,
         std::span<double> out) {
  // Filling first leaves every border cell at val and returns an all-val result when the input is
  // empty.
  std::fill(out.begin(), out.end(), val);
  if (in.rows == 0 || in.cols == 0) return;
  const size_t cols = static_cast<size_t>(in.cols);
  const size_t width = static_cast<size_t>(padded.cols);
  // Input row r starts at (top + r) * width + left. For example, top 1, left 2 and width 6 put row
  // 0 at offset 8.
  for (size_t r = 0; r < in.rows; ++r)
    std::copy_n(data.data() + r * cols, cols, out.data() + (static_cast<size_t>(top) + r) * width + left);
}

Result<RowDims> pool_dims(RowDims in, uint64_t k) {
  if (k == 0 || in.rows % k != 0 || in.cols % k != 0)
    return err::ValueError("rows and cols must be divisible by kernel_size");
  return RowDims{in.rows / k, in.cols / k};
}

Status max_pool2d(RowDims in, std::span<const double> data, uint64_t k, std::span<double> out) {
  ZTRY(pool_dims(in, k));
  pool_rows(
      in, data.data(), k, out.data(), [] { return kNegInf; }, [](double m, double x) { return m < x ? x : m; },
      [](double m) { return m; });
  return ok();
}

Status avg_pool2d(RowDims in, std::span<const double> data, uint64_t k, std::span<double> out) {
  ZTRY(pool_dims(in, k));
  // Read only for a nonempty output, where k <= rows and k <= cols, so
  // k * k <= rows * cols has not wrapped.
  const double area = static_cast<double>(k * k);
  pool_rows(
      in, data.data(), k, out.data(), [] { return 0.0; }, [](double s, double x) { return s + x; },
      [area](double s) { return s / area; });
  return ok();
}

}  // namespace zorva::nn
