// geometry.cdist(a, b): Euclidean distances between the rows of two 2-D
// Arrays, computed with the interpreter lock released.
#include "geometry/pairwise_py.hpp"

#include "array/arg_py.hpp"
#include "array/array_py.hpp"
#include "geometry/pairwise.hpp"
#include "py/gil.hpp"

namespace zorva::geometry {

Result<py::Ref> pairwise_object(const arr::Array& a, const arr::Array& b) {
  ZTRY(pairwise_check(a, b));
  Result<arr::Array> out = arr::Array{};
  {
    const arr::Array ca = arr::array_clone(a), cb = arr::array_clone(b);
    py::ReleaseGil unlocked;
    out = pairwise_distances(ca, cb);
  }
  return arr::new_array_object(ZTRY(std::move(out)));
}

namespace {

using py::Args;
using py::CallKind;
using py::Param;
using py::Signature;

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

}  // namespace

const py::Method& cdist_row() { return kCdist; }

}  // namespace zorva::geometry
