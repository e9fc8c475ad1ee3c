// The element-wise maths maps and predicates of Vector: each as a method
// without arguments and as a function of the vector submodule taking one
// Vector `v`. Both forms call the same engine, keep the interpreter lock, and
// hold a shared borrow of the vector for the whole call.
#include "vector/engine.hpp"
#include "vector/predicates.hpp"
#include "vector/vector.hpp"

namespace zorva::vec {

using py::Args;
using py::CallKind;
using py::Param;
using py::Ref;
using py::Signature;

namespace {

inline VectorObject* as_vector(PyObject* o) noexcept { return reinterpret_cast<VectorObject*>(o); }

// The module functions take only a Vector: nothing else is converted.
Result<VectorObject*> vector_argument(PyObject* o) {
  if (!is_vector(o)) return py::argument_cannot_convert(o, "v", "Vector");
  return as_vector(o);
}

Result<Ref> map_of(VectorObject* v, MapOp op) {
  auto borrow = ZTRY(py::SharedBorrow::take(v->borrow));
  return new_vector_object(vector_map(v->value, MapStep{op}));
}

Result<Ref> bools_to_list(const std::vector<uint8_t>& flags) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(flags.size()));
  if (!list) return PyError::pending();
  for (size_t i = 0; i < flags.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(flags[i] ? Py_True : Py_False));
  return Ref::steal(list);
}

Result<Ref> predicate_of(VectorObject* v, Predicate p) {
  auto borrow = ZTRY(py::SharedBorrow::take(v->borrow));
  return bools_to_list(vector_predicate(p, v->value));
}

template <MapOp Op>
Result<Ref> m_map(VectorObject* self) {
  return map_of(self, Op);
}
template <MapOp Op>
Result<Ref> f_map(const Args& a) {
  VectorObject* v = ZTRY(vector_argument(a[0]));
  return map_of(v, Op);
}
template <Predicate P>
Result<Ref> m_pred(VectorObject* self) {
  return predicate_of(self, P);
}
template <Predicate P>
Result<Ref> f_pred(const Args& a) {
  VectorObject* v = ZTRY(vector_argument(a[0]));
  return predicate_of(v, P);
}

constexpr Param p_v[] = {{"v"}};

#define ZORVA_MAPS(X)                                                                                        \
  X(sin, Sin, "The sine of each element (radians).")                                                         \
  X(cos, Cos, "The cosine of each element (radians).")                                                       \
  X(tan, Tan, "The tangent of each element (radians).")                                                      \
  X(asin, Asin, "The arcsine of each element; NaN where |x| > 1.")                                           \
  X(acos, Acos, "The arccosine of each element; NaN where |x| > 1.")                                         \
  X(atan, Atan, "The arctangent of each element; +-inf give +-pi/2.")                                        \
  X(sinh, Sinh, "The hyperbolic sine of each element; overflow gives +-inf.")                                \
  X(cosh, Cosh, "The hyperbolic cosine of each element; overflow gives +inf.")                               \
  X(tanh, Tanh, "The hyperbolic tangent of each element.")                                                   \
  X(exp, Exp, "e to the power of each element; overflow gives +inf.")                                        \
  X(exp2, Exp2, "2 to the power of each element; overflow gives +inf.")                                      \
  X(expm1, Expm1, "e^x - 1 of each element, accurate near 0.")                                               \
  X(log, Log, "The natural logarithm of each element; 0 gives -inf, x < 0 NaN.")                            \
  X(log2, Log2, "The base-2 logarithm of each element; 0 gives -inf, x < 0 NaN.")                           \
  X(log10, Log10, "The base-10 logarithm of each element; 0 gives -inf, x < 0 NaN.")                        \
  X(log1p, Log1p, "ln(1 + x) of each element, accurate near 0; -1 gives -inf.")                              \
  X(sqrt, Sqrt, "The square root of each element; x < 0 gives NaN, -0 gives -0.")                           \
  X(cbrt, Cbrt, "The real cube root of each element (negative for negative x).")                             \
  X(abs, Abs, "The absolute value of each element (the sign bit cleared).")                                  \
  X(ceil, Ceil, "Each element rounded toward +inf.")                                                         \
  X(floor, Floor, "Each element rounded toward -inf.")                                                       \
  X(round, Round, "Each element rounded to the nearest integer, halves away from zero.\n\n"                  \
                  ">>> Vector([2.5, -2.5, 0.4]).round()\nVector([3.0000, -3.0000, 0.0000])")                 \
  X(trunc, Trunc, "Each element rounded toward zero.")                                                       \
  X(fract, Fract, "x - trunc(x) of each element: the sign of x, +0 for integers, NaN for +-inf.")            \
  X(signum, Signum, "1 with the sign of each element; +0 for either zero; NaN for NaN.")                     \
  X(recip, Recip, "1 / x of each element: +0 gives +inf, -0 gives -inf.")

#define ZORVA_PREDICATES(X)                                                                                  \
  X(isnan, IsNan, "True for each NaN element (a list of bool).")                                             \
  X(isinf, IsInf, "True for each element that is +inf or -inf (a list of bool).")                            \
  X(isfinite, IsFinite, "True for each element that is neither NaN nor infinite (a list of bool).")          \
  X(is_integer, IsInteger, "True for each element with no fractional part, -0 included; false for NaN and\n" \
                           "+-inf (a list of bool).")                                                        \
  X(is_prime, IsPrime, "True for each element whose absolute value, rounded to the nearest integer\n"        \
                       "(halves away from zero), is a prime number (a list of bool).\n\n"                    \
                       ">>> Vector([2, 4, -7, 2.5]).is_prime()\n[True, False, True, True]")

#define ZORVA_SIGNATURES(NAME, OP, DOC)                                          \
  constexpr Signature sig_m_##NAME{"Vector", #NAME, {}};                         \
  constexpr Signature sig_f_##NAME{nullptr, #NAME, p_v, CallKind::Function};
ZORVA_MAPS(ZORVA_SIGNATURES)
ZORVA_PREDICATES(ZORVA_SIGNATURES)
#undef ZORVA_SIGNATURES

}  // namespace

#define ZORVA_MAP_METHOD(NAME, OP, DOC) py::method0<m_map<MapOp::OP>, sig_m_##NAME>(DOC),
#define ZORVA_MAP_FUNCTION(NAME, OP, DOC) py::method<f_map<MapOp::OP>, sig_f_##NAME>(nullptr),
#define ZORVA_PRED_METHOD(NAME, P, DOC) py::method0<m_pred<Predicate::P>, sig_m_##NAME>(DOC),
#define ZORVA_PRED_FUNCTION(NAME, P, DOC) py::method<f_pred<Predicate::P>, sig_f_##NAME>(nullptr),

const Contribute map_members(vector_members(), {ZORVA_MAPS(ZORVA_MAP_METHOD) ZORVA_PREDICATES(ZORVA_PRED_METHOD)});
const Contribute map_functions(vector_functions(),
                               {ZORVA_MAPS(ZORVA_MAP_FUNCTION) ZORVA_PREDICATES(ZORVA_PRED_FUNCTION)});

#undef ZORVA_MAP_METHOD
#undef ZORVA_MAP_FUNCTION
#undef ZORVA_PRED_METHOD
#undef ZORVA_PRED_FUNCTION
#undef ZORVA_MAPS
#undef ZORVA_PREDICATES

}  // namespace zorva::vec
