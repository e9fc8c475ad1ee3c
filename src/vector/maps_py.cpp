// The element-wise maths maps and predicates of Vector: each as a method
// without arguments and as a function of the vector submodule taking one
// Vector `v`. Both forms call the same engine, keep the interpreter lock, and
// hold a shared borrow of the vector for the whole call.
#include "vector/engine.hpp"
#include "vector/predicates.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;

namespace {

// Both forms of a map or a predicate run the engine on the vector under a
// shared borrow.
Result<Ref> run(VectorObject* v, MapOp op) {
  // The borrow is a local, so it is held across both the map and the creation of the new Vector
  // object; if it cannot be taken, its error is returned before anything is computed.
  auto borrow = ZTRY(py::SharedBorrow::take(v->borrow));
  // MapStep is built from the operation alone: these maps take no parameter, unlike the threshold
  // masks, which also pass a value.
  return new_vector_object(vector_map(v->value, MapStep{op}));
}

Result<Ref> run(VectorObject* v, Predicate p) {
  // The predicate form takes the borrow the same way and keeps it until the list is built.
  auto borrow = ZTRY(py::SharedBorrow::take(v->borrow));
  // A predicate yields a Python list of bool, one per element, rather than a new Vector.
  return py::new_bool_list(vector_predicate(p, v->value));
}

// The method and the module function of a map (MapOp) or a predicate (Predicate).
template <auto Op>
Result<Ref> m_run(VectorObject* self) {
  // Because the template takes `auto`, one template serves both kinds: the type of Op, MapOp or
  // Predicate, selects which overload of run is called.
  return run(self, Op);
}
// The module-function form reaches the same run overload through the converted argument, so the
// method and the function behave identically.
template <auto Op>
Result<Ref> f_run(const VectorArg& v) {
  // The Vector comes from the converted `v` argument rather than from self.
  return run(v.obj, Op);
}

// This is the single parameter of every module-function form.
constexpr Param p_v[] = {{"v"}};

// Each X entry is (Python name, MapOp enumerator, docstring). The list is expanded twice, for
// signatures and for rows, so a new map needs only an entry here and a mention in both
// registration lists below.
#define ZORVA_MAPS(X)                                                                             \
  X(sin, Sin, "The sine of each element (radians).")                                              \
  X(cos, Cos, "The cosine of each element (radians).")                                            \
  X(tan, Tan, "The tangent of each element (radians).")                                           \
  X(asin, Asin, "The arcsine of each element; NaN where |x| > 1.")                                \
  X(acos, Acos, "The arccosine of each element; NaN where |x| > 1.")                              \
  X(atan, Atan, "The arctangent of each element; +-inf give +-pi/2.")                             \
  X(sinh, Sinh, "The hyperbolic sine of each element; overflow gives +-inf.")                     \
  X(cosh, Cosh, "The hyperbolic cosine of each element; overflow gives +inf.")                    \
  X(tanh, Tanh, "The hyperbolic tangent of each element.")                                        \
  X(exp, Exp, "e to the power of each element; overflow gives +inf.")                             \
  X(exp2, Exp2, "2 to the power of each element; overflow gives +inf.")                           \
  X(expm1, Expm1, "e^x - 1 of each element, accurate near 0.")                                    \
  X(log, Log, "The natural logarithm of each element; 0 gives -inf, x < 0 NaN.")                  \
  X(log2, Log2, "The base-2 logarithm of each element; 0 gives -inf, x < 0 NaN.")                 \
  X(log10, Log10, "The base-10 logarithm of each element; 0 gives -inf, x < 0 NaN.")              \
  X(log1p, Log1p, "ln(1 + x) of each element, accurate near 0; -1 gives -inf.")                   \
  X(sqrt, Sqrt, "The square root of each element; x < 0 gives NaN, -0 gives -0.")                 \
  X(cbrt, Cbrt, "The real cube root of each element (negative for negative x).")                  \
  X(abs, Abs, "The absolute value of each element (the sign bit cleared).")                       \
  X(ceil, Ceil, "Each element rounded toward +inf.")                                              \
  X(floor, Floor, "Each element rounded toward -inf.")                                            \
  X(round, Round,                                                                                 \
    "Each element rounded to the nearest integer, halves away from zero.\n\n"                     \
    ">>> Vector([2.5, -2.5, 0.4]).round()\nVector([3.0000, -3.0000, 0.0000])")                    \
  X(trunc, Trunc, "Each element rounded toward zero.")                                            \
  X(fract, Fract, "x - trunc(x) of each element: the sign of x, +0 for integers, NaN for +-inf.") \
  X(signum, Signum, "1 with the sign of each element; +0 for either zero; NaN for NaN.")          \
  X(recip, Recip, "1 / x of each element: +0 gives +inf, -0 gives -inf.")

// These entries have the same shape as the maps, but OP names a Predicate enumerator, and the
// docstrings state that the result is a list of bool.
#define ZORVA_PREDICATES(X)                                                                         \
  X(isnan, IsNan, "True for each NaN element (a list of bool).")                                    \
  X(isinf, IsInf, "True for each element that is +inf or -inf (a list of bool).")                   \
  X(isfinite, IsFinite, "True for each element that is neither NaN nor infinite (a list of bool).") \
  X(is_integer, IsInteger,                                                                          \
    "True for each element with no fractional part, -0 included; false for NaN and\n"               \
    "+-inf (a list of bool).")                                                                      \
  X(is_prime, IsPrime,                                                                              \
    "True for each element whose absolute value, rounded to the nearest integer\n"                  \
    "(halves away from zero), is a prime number (a list of bool).\n\n"                              \
    ">>> Vector([2, 4, -7, 2.5]).is_prime()\n[True, False, True, True]")

// The method signature has no parameters because the vector is self, while the function signature
// has no owning type and takes `v`.
#define ZORVA_SIGNATURES(NAME, OP, DOC)                  \
  constexpr Signature sig_m_##NAME{"Vector", #NAME, {}}; \
  constexpr Signature sig_f_##NAME{nullptr, #NAME, p_v, CallKind::Function};
// Both lists share one signature generator, so a name appearing in both lists would define sig_m_
// and sig_f_ twice and fail to compile.
ZORVA_MAPS(ZORVA_SIGNATURES)
ZORVA_PREDICATES(ZORVA_SIGNATURES)
#undef ZORVA_SIGNATURES

}  // namespace

namespace {
// Only the method row carries the docstring, and the function row is given nullptr.
#define ZORVA_ROWS(NAME, OP, DOC)                                           \
  const py::Method row_m_##NAME = py::method<m_run<OP>, sig_m_##NAME>(DOC); \
  const py::Method row_f_##NAME = py::method<f_run<OP>, sig_f_##NAME>(nullptr);
// Qualifying OP with its enum here lets ZORVA_ROWS stay generic over maps and predicates.
#define ZORVA_MAP_ROWS(NAME, OP, DOC) ZORVA_ROWS(NAME, MapOp::OP, DOC)
#define ZORVA_PRED_ROWS(NAME, P, DOC) ZORVA_ROWS(NAME, Predicate::P, DOC)
ZORVA_MAPS(ZORVA_MAP_ROWS)
ZORVA_PREDICATES(ZORVA_PRED_ROWS)
#undef ZORVA_ROWS
#undef ZORVA_MAP_ROWS
#undef ZORVA_PRED_ROWS
}  // namespace

// Rows are registered by explicit name, not by expanding the macro, so an entry added to
// ZORVA_PREDICATES is defined but not exposed until it is also listed here and in
// add_predicate_functions.
void add_predicate_members(Rows& rows) {
  // The order here is the order appended to rows.methods. It differs from the macro order and does
  // not depend on it.
  rows.methods.insert(rows.methods.end(), {row_m_isnan, row_m_isfinite, row_m_isinf, row_m_is_integer, row_m_is_prime});
}

// Every map in ZORVA_MAPS should appear here as a method; this list has to be kept in step with
// add_map_functions by hand.
void add_map_members(Rows& rows) {
  rows.methods.insert(rows.methods.end(),
                      {
                          row_m_sqrt,  row_m_cbrt,  row_m_sin,   row_m_cos,    row_m_tan,   row_m_asin, row_m_acos,
                          row_m_atan,  row_m_sinh,  row_m_cosh,  row_m_tanh,   row_m_exp,   row_m_exp2, row_m_expm1,
                          row_m_log,   row_m_log2,  row_m_log10, row_m_log1p,  row_m_abs,   row_m_ceil, row_m_floor,
                          row_m_round, row_m_trunc, row_m_fract, row_m_signum, row_m_recip,
                      });
}

// The function rows are appended to the submodule's function list instead of the Vector methods.
void add_map_functions(Functions& rows) {
  rows.insert(rows.end(), {
                              row_f_sin,   row_f_cos,   row_f_tan,   row_f_asin,   row_f_acos,  row_f_atan, row_f_sinh,
                              row_f_cosh,  row_f_tanh,  row_f_exp,   row_f_exp2,   row_f_expm1, row_f_log,  row_f_log2,
                              row_f_log10, row_f_log1p, row_f_sqrt,  row_f_cbrt,   row_f_abs,   row_f_ceil, row_f_floor,
                              row_f_round, row_f_trunc, row_f_fract, row_f_signum, row_f_recip,
                          });
}

// The predicates are also exposed as submodule functions, listed in the same order as their
// methods.
void add_predicate_functions(Functions& rows) {
  rows.insert(rows.end(), {row_f_isnan, row_f_isfinite, row_f_isinf, row_f_is_integer, row_f_is_prime});
}

#undef ZORVA_MAPS
#undef ZORVA_PREDICATES

}  // namespace zorva::vec
