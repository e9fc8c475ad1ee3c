// Whole-vector transforms that normalise data: sigmoid (element-wise),
// softmax (shifted exponentials over their sum) and standardize (zero mean,
// unit sample standard deviation).
#include <cmath>

#include "py/gil.hpp"
#include "vector/engine.hpp"
#include "vector/reduce.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;

namespace {

Storage softmax(const Storage& x) {
  if (x.len() == 0) return empty_storage();
  const double m = vector_max(x);  // refuses a range above the limit
  Storage e = vector_map(x, MapStep{MapOp::SoftmaxExp, m});
  const double s = vector_sum(e);
  return vector_map(e, MapStep{MapOp::DivScalar, s});
}

Storage standardize(const Storage& x) {
  const WelfordStats w = vector_welford(x);
  if (w.count < 2) return x;
  const double var = w.m2 / static_cast<double>(w.count - 1);
  if (var == 0.0) return x;  // a constant vector comes back unchanged
  return vector_map(x, MapStep{MapOp::Standardize, w.mean, std::sqrt(var)});
}

// Runs `f` on a copy of the receiver's storage with the interpreter lock
// released; the receiver stays borrowed, so it cannot change meanwhile.
template <Storage (*F)(const Storage&)>
Result<Ref> released(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  Storage mine = self->value;
  Storage result;
  {
    py::ReleaseGil unlocked;
    Storage x = std::move(mine);
    result = F(x);
  }
  return new_vector_object(std::move(result));
}

Result<Ref> m_sigmoid(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return new_vector_object(vector_map(self->value, MapStep{MapOp::Sigmoid}));
}

constexpr Signature sig_sigmoid{"Vector", "sigmoid", {}};
constexpr Signature sig_softmax{"Vector", "softmax", {}};
constexpr Signature sig_standardize{"Vector", "standardize", {}};

}  // namespace

void add_normalize_members(Rows& rows) {
  rows.methods.insert(rows.methods.end(),
                      {
                          py::method<released<standardize>, sig_standardize>(
                              "(x - mean) / std for every element, with the sample standard deviation; a\n"
                              "vector of fewer than two elements or of zero variance comes back unchanged.\n\n"
                              ">>> Vector([1, 2, 3]).standardize()\nVector([-1.0000, 0.0000, 1.0000])"),
                          py::method<released<softmax>, sig_softmax>(
                              "exp(x - max) / sum of those exponentials, for every element: positive\n"
                              "values that sum to 1, without overflow for large inputs.\n\n"
                              ">>> Vector([1000, 1000]).softmax()\nVector([0.5000, 0.5000])"),
                      });
}

void add_sigmoid_member(Rows& rows) {
  rows.methods.push_back(
      py::method<m_sigmoid, sig_sigmoid>("The logistic function 1 / (1 + exp(-x)) of every element.\n\n"
                                         ">>> Vector([0]).sigmoid()\nVector([0.5000])"));
}

}  // namespace zorva::vec
