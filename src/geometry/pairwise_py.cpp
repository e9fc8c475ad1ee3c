// geometry.cdist(a, b): Euclidean distances between the rows of two 2-D
// Arrays, computed with the interpreter lock released; and Array's distance
// and cdist methods.
#include "geometry/pairwise_py.hpp"

#include "array/arg_py.hpp"
#include "array/array_py.hpp"
#include "array/reduce.hpp"
#include "geometry/pairwise.hpp"
#include "py/gil.hpp"
#include "vector/vector_py.hpp"

namespace zorva::geometry {

// The shape checks run while the interpreter lock is still held, so their ValueError is raised
// before any release. out starts as an empty Array so that it can be assigned inside the block.
Result<py::Ref> pairwise_object(const arr::Array& a, const arr::Array& b) {
  ZTRY(pairwise_check(a, b));
  Result<arr::Array> out = arr::Array{};
  {
    // The clones are taken before the lock is released, and the computation reads only these
    // clones.
    const arr::Array ca = arr::array_clone(a), cb = arr::array_clone(b);
    py::ReleaseGil unlocked;
    // The lock is taken back when unlocked leaves the block. This happens before new_array_object
    // builds a Python object and before an error in out is returned through ZTRY.
    out = pairwise_distances(ca, cb);
  }
  return arr::new_array_object(ZTRY(std::move(out)));
}

namespace {

using namespace py::names;

constexpr Param p_ab[] = {{"a"}, {"b"}};
constexpr Signature sig_cdist{nullptr, "cdist", p_ab, CallKind::Function};

Result<py::Ref> f_cdist(const arr::ArrayArg& a, const arr::ArrayArg& b) {
  return pairwise_object(a.value(), b.value());
}

const py::Method kCdist = py::method<f_cdist, sig_cdist>(
    "Euclidean distance between every row of a and every row of b.\n\n"
    "a is M x D and b is N x D (two-dimensional Arrays of points); the result is\n"
    "the M x N Array whose element (i, j) is the distance between row i of a and\n"
    "row j of b. Rows are computed on the worker pool with the interpreter lock\n"
    "released.\n\n"
    ">>> cdist(Array([[0, 0], [1, 1]]), Array([[1, 0], [0, 1]])).to_list()\n"
    "[[1.0, 1.0], [1.0, 1.0]]");

// ---- Array's distance methods --------------------------------------------------------

using arr::Array;
using arr::ArrayArg;
using arr::ArraySelf;
using arr::MatrixReading;
using arr::as_array;
using arr::is_array;
using arr::matrix_cols;
using arr::read_matrix;
using arr::row_distances;

constexpr Param p_query[] = {{"query"}};
constexpr Param p_other[] = {{"other"}};
constexpr Signature sig_distance{"Array", "distance", p_query};
constexpr Signature sig_array_cdist{"Array", "cdist", p_other};

Result<Ref> distance_to_vector(const Array& a, const vec::Storage& q) {
  const uint64_t cols = matrix_cols(a);
  // The query length is compared with the column count before the matrix is read. For example, a
  // three-column Array with a two-element query gives this ValueError.
  if (q.len() != cols) return err::ValueError("Dimension mismatch between Array columns and query Vector");
  const MatrixReading m = ZTRY(read_matrix(a));
  vec::OwnedBuffer scratch;
  const std::span<const double> qv = vec::materialize(q, scratch);
  // row_distances gives one distance per row of the matrix, and that buffer becomes a new Vector.
  return vec::new_vector_object(vec::storage_from_buffer(row_distances(m.values().data(), m.rows, m.cols, qv.data())));
}

// A Vector query gives a Vector of distances, and an Array query gives the pairwise matrix through
// pairwise_object. In each case a shared borrow of the query is held for the call. Any other query
// type gives the TypeError below.
Result<Ref> m_distance(ArraySelf self, PyObject* q) {
  if (vec::is_vector(q)) {
    auto* v = reinterpret_cast<vec::VectorObject*>(q);
    Result<py::SharedBorrow> vborrow = py::SharedBorrow::take(v->borrow);
    if (vborrow.ok()) return distance_to_vector(self->value, v->value);
  } else if (is_array(q)) {
    Result<py::SharedBorrow> qborrow = py::SharedBorrow::take(as_array(q)->borrow);
    if (qborrow.ok()) return pairwise_object(self->value, as_array(q)->value);
  }
  return err::TypeError("Query must be a Vector or Array");
}

// other arrives as an ArrayArg, so a non-Array argument is refused by the argument reader before
// this body runs.
Result<Ref> m_cdist(ArraySelf self, const ArrayArg& other) {
  return pairwise_object(self->value, other.value());
}

const py::Method kArrayMembers[] = {
    py::method<m_distance, sig_distance>(
        "Euclidean distance of every row to a query: a Vector query gives a Vector of\n"
        "distances, an Array query the matrix of distances to each of its rows."),
    py::method<m_cdist, sig_array_cdist>("The matrix of Euclidean distances between the rows of this array and\n"
                                         "the rows of other (both two-dimensional)."),
};

}  // namespace

// Lets module_py.cpp reach the cdist row, which is defined inside this file's anonymous namespace.
const py::Method& cdist_row() { return kCdist; }

void add_array_members(std::vector<py::Method>& rows) {
  // distance and cdist are appended after any rows already present, in that order.
  rows.insert(rows.end(), std::begin(kArrayMembers), std::end(kArrayMembers));
}

}  // namespace zorva::geometry
