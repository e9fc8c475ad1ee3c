// stats.correlation_matrix(arr) and Array.correlation_matrix(): Pearson
// correlations between the rows of a two-dimensional Array, computed with the
// interpreter lock released.
#include "stats/correlation_py.hpp"

#include "array/arg_py.hpp"
#include "array/array_py.hpp"
#include "py/gil.hpp"
#include "stats/descriptive.hpp"

namespace zorva::stats {

Result<py::Ref> correlation_matrix_object(const arr::Array& a) {
  if (a.ndim() != 2) return err::ValueError("Array must be 2D");
  const uint64_t r = a.shape[0], c = a.shape[1];
  // This repeats a check that correlation_matrix also makes, so that the error is raised before
  // the array is cloned or the lock is released.
  if (c < 2) return err::ValueError("Need at least 2 observations per variable");
  // This starts as an empty Array so that the block can store either the matrix or the error,
  // which is unwrapped only after the block ends.
  Result<arr::Array> out = arr::Array{};
  {
    // The clone is taken while the lock is still held. After the release, only the clone and its
    // contiguous copy are read.
    const arr::Array clone = arr::array_clone(a);
    py::ReleaseGil unlocked;
    const arr::Array rows = arr::to_contiguous(clone);
    // correlation_matrix reads row i at offset i * c, so it needs the contiguous row-major copy.
    Result<vec::OwnedBuffer> m = correlation_matrix(arr::as_slice(rows), r, c);
    if (m.ok()) {
      out = arr::array_from_parts(std::move(m).value(), arr::Dims{r, r});
    } else {
      out = std::move(m).error();
    }
  }
  // The Python object is created only after `unlocked` has gone out of scope. ZTRY returns a
  // failure from the computation at this point.
  return arr::new_array_object(ZTRY(std::move(out)));
}

namespace {

using namespace py::names;

constexpr Param p_arr[] = {{"arr"}};
constexpr Signature sig_correlation_matrix{nullptr, "correlation_matrix", p_arr, CallKind::Function};

Result<py::Ref> f_correlation_matrix(const arr::ArrayArg& arr) { return correlation_matrix_object(arr.value()); }

constexpr const char* kCorrelationMatrix =
    "Calculate the Pearson correlation matrix for an Array (rows = variables, cols = observations).\n"
    "\n"
    "Element (i, j) is the correlation of rows i and j: 1.0 on the diagonal, 0.0\n"
    "against a row without spread. Runs on the worker pool with the interpreter\n"
    "lock released.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva import Array\n"
    "    >>> from zorva.stats import correlation_matrix\n"
    "    >>> correlation_matrix(Array([[1, 2, 3], [1, 2, 2]]))\n"
    "    Array([\n"
    "           [ 1.0000,  0.8660],\n"
    "           [ 0.8660,  1.0000]])";

// Array's correlation_matrix method.
constexpr Signature sig_array_correlation_matrix{"Array", "correlation_matrix", {}};

Result<py::Ref> m_correlation_matrix(arr::ArrayObject* self) {
  // `borrow` lives until the return, so self->value stays under the shared borrow for the whole
  // computation. If take fails, nothing is computed.
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return correlation_matrix_object(self->value);
}

}  // namespace

const py::Method correlation_matrix_row = py::method<f_correlation_matrix, sig_correlation_matrix>(kCorrelationMatrix);

void add_array_members(std::vector<py::Method>& rows) {
  rows.push_back(py::method0<m_correlation_matrix, sig_array_correlation_matrix>(
      "The Pearson correlation matrix of the rows (rows = variables, columns =\n"
      "observations)."));
}

}  // namespace zorva::stats
