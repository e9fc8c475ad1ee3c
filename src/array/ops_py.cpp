// Array arithmetic for Python: the binary methods and operators (+ - * / **
// in the operand orders that exist), the element-wise maps and the unary
// operators, the scalar-parameter maps, the element tests and comparisons,
// and the in-place operators.
//
// add, sub, mul and the operators + - * take their own references to what
// they read (clones of the arrays, sharing heap buffers; a copy of a Vector's
// storage) and compute with the interpreter lock released. The shared
// borrows they hold meanwhile make an in-place operator on those objects
// decline, and copy-on-write keeps every other writer away from the shared
// buffers. Everything else keeps the lock.
#include <algorithm>
#include <optional>

#include "array/array_py.hpp"
#include "array/ops.hpp"
#include "array/ops_py.hpp"
#include "py/gil.hpp"
#include "py/sequence.hpp"
#include "vector/predicates.hpp"
#include "vector/vector_py.hpp"

namespace zorva::arr {

using namespace py::names;
using vec::MapOp;
using vec::MapStep;
using vec::PairOp;

namespace {

using Self = py::Shared<ArrayObject>;

inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

Result<Ref> wrap(Result<Array>&& r) {
  if (!r.ok()) return std::move(r).error();
  return new_array_object(std::move(r).value());
}

// The interpreter's float conversion of an operand; nullopt (the error
// discarded) when it fails with an ordinary exception. KeyboardInterrupt,
// SystemExit and zorva.FatalError raised by the operand's own conversion
// go on to the caller.
Result<std::optional<double>> number_of(PyObject* o) {
  if (PyFloat_CheckExact(o)) [[likely]]
    return std::optional<double>(PyFloat_AS_DOUBLE(o));
  const double v = PyFloat_AsDouble(o);
  if (!(v == -1.0 && PyErr_Occurred())) return std::optional<double>(v);
  if (!py::discard_ordinary_error()) return PyError::pending();
  return std::optional<double>();
}

// ---- the operand engines ------------------------------------------------------------

enum class Bin : uint8_t { Add, Sub, Mul, Div };

struct BinRule {
  PairOp pair;
  MapOp with_number;
  MapOp reflected;  // s op x
  bool release;     // computes with the interpreter lock released
  const char* invalid;
  const char* invalid_reflected;
};

constexpr BinRule rule_of(Bin k) {
  switch (k) {
    case Bin::Add: return {PairOp::Add, MapOp::AddScalar, MapOp::AddScalar, true, "Invalid type for +", nullptr};
    case Bin::Sub:
      return {PairOp::Sub, MapOp::SubScalar, MapOp::Rsub, true, "Invalid type for -", "Invalid type for rsub"};
    case Bin::Mul: return {PairOp::Mul, MapOp::MulScalar, MapOp::MulScalar, true, "Invalid type for *", nullptr};
    case Bin::Div:
      return {PairOp::Div, MapOp::DivScalar, MapOp::Rdiv, false, "Invalid type for /", "Invalid type for rtruediv"};
  }
  return {};
}

// Below this many elements the work costs less than handing the
// interpreter lock to another thread and taking it back, so it is kept (the
// figure NumPy uses for the same choice).
constexpr uint64_t kReleaseMin = 500;

// Runs f() with the lock released when `release`, on values the call owns.
template <class F>
Result<Array> maybe_unlocked(bool release, F&& f) {
  if (!release) return f();
  py::ReleaseGil released;
  return f();
}

// a op rhs, a held unchanged by the caller: an Array operand broadcast, a
// Vector combined with every row, or a number. Work that releases the lock
// runs on the call's own references to the operands (clones sharing their
// buffers); work done under the lock reads the borrowed operands in place.
Result<Array> operand_engine(Bin k, const Array& a, PyObject* rhs) {
  const BinRule r = rule_of(k);
  if (is_array(rhs)) {
    Result<py::SharedBorrow> b = py::SharedBorrow::take(as_array(rhs)->borrow);
    if (b.ok()) {
      const Array& other = as_array(rhs)->value;
      if (!r.release || std::max(a.size(), other.size()) < kReleaseMin) return broadcast_binary(a, other, r.pair);
      const Array x = array_clone(a), y = array_clone(other);
      py::ReleaseGil released;
      return broadcast_binary(x, y, r.pair);
    }
  }
  if (vec::is_vector(rhs)) {
    Result<py::SharedBorrow> b = py::SharedBorrow::take(vec::as_vector(rhs)->borrow);
    if (b.ok()) {
      const vec::Storage w = vec::as_vector(rhs)->value;
      // The shape test comes before any conversion or materialisation.
      if (a.ndim() != 2 || w.len() != a.shape[1]) return err::ValueError("Vector broadcast len mismatch");
      const Array x = array_clone(a);
      return maybe_unlocked(r.release && a.size() >= kReleaseMin, [&]() -> Result<Array> {
        vec::OwnedBuffer scratch;
        const std::span<const double> values = vec::materialize(w, scratch);
        return array_with_row_values(x, values, r.pair);
      });
    }
  }
  const std::optional<double> s = ZTRY(number_of(rhs));
  if (!s) return err::TypeError("{}", r.invalid);
  if (k == Bin::Div && *s == 0.0) return err::ZeroDivisionError("div by zero");
  const double v = *s;
  if (!r.release || a.size() < kReleaseMin) return array_map(a, MapStep{r.with_number, v});
  const Array x = array_clone(a);
  py::ReleaseGil released;
  return array_map(x, MapStep{r.with_number, v});
}

// x op A with a number x on the left (- and /), the lock kept.
Result<Array> reflected_engine(Bin k, const Array& a, PyObject* x) {
  const BinRule r = rule_of(k);
  const std::optional<double> s = ZTRY(number_of(x));
  if (!s) return err::TypeError("{}", r.invalid_reflected);
  return array_map(a, MapStep{r.reflected, *s});
}

// a ** exponent: an Array exponent broadcast (pow for every pair), else a
// number with its special values.
Result<Array> array_pow(const Array& a, PyObject* exponent) {
  if (is_array(exponent)) {
    Result<py::SharedBorrow> b = py::SharedBorrow::take(as_array(exponent)->borrow);
    if (b.ok()) return broadcast_binary(a, as_array(exponent)->value, PairOp::Pow);
  }
  const std::optional<double> d = ZTRY(number_of(exponent));
  if (!d) return err::TypeError("Invalid type for **");
  return array_pow_number(a, *d);
}

// ---- the binary operators -------------------------------------------------------------

// One slot serves both operand orders: the forward engine when the left
// operand is an Array that can be borrowed, else (the right one being an
// Array) the same engine with the operands swapped for + and *, the
// reflected computation for - and /.
template <Bin K>
PyObject* binary(PyObject* left, PyObject* right) {
  return py::frame([&]() -> Result<Ref> {
    if (is_array(left)) {
      Result<py::SharedBorrow> b = py::SharedBorrow::take(as_array(left)->borrow);
      if (b.ok()) return wrap(operand_engine(K, as_array(left)->value, right));
    }
    if (!is_array(right)) return not_implemented();
    Result<py::SharedBorrow> b = py::SharedBorrow::take(as_array(right)->borrow);
    if (!b.ok()) return not_implemented();
    if constexpr (K == Bin::Add || K == Bin::Mul) {
      return wrap(operand_engine(K, as_array(right)->value, left));
    } else {
      return wrap(reflected_engine(K, as_array(right)->value, left));
    }
  });
}

// ---- unary operators --------------------------------------------------------------------

template <MapOp Op>
PyObject* unary(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_array(self)->borrow));
    return new_array_object(array_map(as_array(self)->value, MapStep{Op}));
  });
}

// ---- in-place operators ------------------------------------------------------------------

// self op= other: the elements of self change (its buffer copied first when
// shared), the object stays the same. An Array borrowed at that moment
// declines, and the interpreter falls back to the binary operator.
template <Bin K>
PyObject* inplace(PyObject* self, PyObject* other) {
  return py::frame([&]() -> Result<Ref> {
    if (!is_array(self)) return not_implemented();
    ArrayObject* me = as_array(self);
    Result<py::ExclusiveBorrow> lock = py::ExclusiveBorrow::take(me->borrow);
    if (!lock.ok()) return not_implemented();
    const BinRule r = rule_of(K);
    const std::optional<double> s = ZTRY(number_of(other));
    if (s) {
      if (K == Bin::Div && *s == 0.0) return err::ZeroDivisionError("div by zero");
      array_update(me->value, MapStep{r.with_number, *s});
      return Ref::borrow(self);
    }
    if (!vec::is_vector(other)) return err::TypeError("Expected float or Vector");
    Result<py::SharedBorrow> vb = py::SharedBorrow::take(vec::as_vector(other)->borrow);
    if (!vb.ok()) return err::TypeError("Expected float or Vector");
    const vec::Storage& w = vec::as_vector(other)->value;
    Array& a = me->value;
    const uint64_t want = a.ndim() >= 2 ? a.shape[1] : 1;
    if (w.len() != want) return err::ValueError("Len mismatch");
    vec::OwnedBuffer scratch;
    const std::span<const double> values = vec::materialize(w, scratch);
    if (a.ndim() >= 2) {
      array_update_rows(a, values, r.pair);
    } else {
      array_update(a, MapStep{r.with_number, values[0]});
    }
    return Ref::borrow(self);
  });
}

// ---- methods: arithmetic ------------------------------------------------------------------

template <Bin K>
Result<Ref> m_arith(Self self, PyObject* rhs) {
  return wrap(operand_engine(K, self->value, rhs));
}
Result<Ref> m_pow(Self self, PyObject* rhs) { return wrap(array_pow(self->value, rhs)); }

template <PairOp Op>
Result<Ref> m_array(Self self, const ArrayArg& other) {
  return wrap(broadcast_binary(self->value, other.value(), Op));
}

// ---- methods: maps ----------------------------------------------------------------------------

template <MapOp Op>
Result<Ref> m_map(Self self) {
  return new_array_object(array_map(self->value, MapStep{Op}));
}

template <MapOp Op>
Result<Ref> m_map1(Self self, double p) {
  return new_array_object(array_map(self->value, MapStep{Op, p}));
}

Result<Ref> m_clamp(Self self, double lo, double hi) {
  // A NaN bound would make every element depend on the order of the two
  // comparisons: refused like crossed bounds.
  if (!(lo <= hi)) return err::ValueError("clamp: low must be <= high");
  return new_array_object(array_map(self->value, MapStep{MapOp::Clamp, lo, hi}));
}
Result<Ref> m_lerp(Self self, double other, double t) {
  return new_array_object(array_map(self->value, MapStep{MapOp::Lerp, t, other}));
}
Result<Ref> m_fma(Self self, double mul, double add) {
  return new_array_object(array_map(self->value, MapStep{MapOp::Fma, mul, add}));
}

// (self - mean) / std through the two operand engines.
Result<Ref> m_normalize(Self self, PyObject* mean, PyObject* std) {
  const Array centred = ZTRY(operand_engine(Bin::Sub, self->value, mean));
  return wrap(operand_engine(Bin::Div, centred, std));
}

// ---- methods: element tests ----------------------------------------------------------------

template <MapOp Op>
Result<Ref> m_compare(Self self, double val) {
  return py::new_bool_list(array_mask(self->value, MapStep{Op, val}));
}

template <vec::Predicate P>
Result<Ref> m_test(Self self) {
  const std::vector<double> v = array_row_major(self->value);
  return py::new_bool_list(vec::values_predicate(P, v));
}

Result<Ref> m_is_symmetric(Self self) { return py::new_bool(array_is_symmetric(self->value)); }

[[gnu::cold]] PyError mask_len_mismatch() { return err::ValueError("Mask len mismatch"); }

// The mask of an array of n elements: a sequence (not a str) of mask items,
// each checked as it is read. A mask cannot be longer than the array, so the
// item after the n-th ends the reading with the length mismatch; a shorter
// one is refused by the caller, after `other` is converted.
Result<std::vector<uint8_t>> read_mask(PyObject* mask, size_t n) {
  if (PyUnicode_Check(mask) || !PySequence_Check(mask)) return py::argument_cannot_convert(mask, "mask", "Sequence");
  return py::read_mask(mask, "mask", n, mask_len_mismatch);
}

Result<Ref> m_where_scalar(Self self, PyObject* mask, PyObject* other) {
  const Array& a = self->value;
  const std::vector<uint8_t> keep = ZTRY(read_mask(mask, a.size()));
  const double fill = ZTRY(py::to_f64(other, "other"));
  if (keep.size() != a.size()) return mask_len_mismatch();
  std::vector<double> v = array_row_major(a);
  for (size_t i = 0; i < keep.size(); ++i)
    if (!keep[i]) v[i] = fill;
  return new_array_object(array_from_values(v, a.shape));
}

// ---- the rows ------------------------------------------------------------------------------

constexpr Param p_rhs[] = {{"rhs"}};
constexpr Param p_other[] = {{"other"}};
constexpr Param p_p[] = {{"p"}};
constexpr Param p_val[] = {{"val"}};
constexpr Param p_lo_hi[] = {{"lo"}, {"hi"}};
constexpr Param p_other_t[] = {{"other"}, {"t"}};
constexpr Param p_mul_add[] = {{"mul"}, {"add"}};
constexpr Param p_mask_other[] = {{"mask"}, {"other"}};
constexpr Param p_mean_std[] = {{"mean"}, {"std"}};

#define ZORVA_SIG(id, name, params) constexpr Signature sig_##id{"Array", name, params};
ZORVA_SIG(add_array, "add_array", p_other)
ZORVA_SIG(sub_array, "sub_array", p_other)
ZORVA_SIG(mul_array_elementwise, "mul_array_elementwise", p_other)
ZORVA_SIG(div_array_elementwise, "div_array_elementwise", p_other)
ZORVA_SIG(pow, "pow", p_rhs)
ZORVA_SIG(add, "add", p_rhs)
ZORVA_SIG(sub, "sub", p_rhs)
ZORVA_SIG(mul, "mul", p_rhs)
ZORVA_SIG(div, "div", p_rhs)
ZORVA_SIG(pow_scalar, "pow_scalar", p_p)
ZORVA_SIG(clamp, "clamp", p_lo_hi)
ZORVA_SIG(hypot_scalar, "hypot_scalar", p_other)
ZORVA_SIG(atan2_scalar, "atan2_scalar", p_other)
ZORVA_SIG(lerp_scalar, "lerp_scalar", p_other_t)
ZORVA_SIG(fma, "fma", p_mul_add)
ZORVA_SIG(normalize, "normalize", p_mean_std)
ZORVA_SIG(gt, "gt", p_val)
ZORVA_SIG(lt, "lt", p_val)
ZORVA_SIG(ge, "ge", p_val)
ZORVA_SIG(le, "le", p_val)
ZORVA_SIG(eq_scalar, "eq_scalar", p_val)
ZORVA_SIG(ne_scalar, "ne_scalar", p_val)
ZORVA_SIG(where_scalar, "where_scalar", p_mask_other)
#undef ZORVA_SIG

#define ZORVA_SIG0(id) constexpr Signature sig_##id{"Array", #id, {}};
ZORVA_SIG0(abs)
ZORVA_SIG0(sqrt)
ZORVA_SIG0(cbrt)
ZORVA_SIG0(exp)
ZORVA_SIG0(exp2)
ZORVA_SIG0(expm1)
ZORVA_SIG0(log)
ZORVA_SIG0(log2)
ZORVA_SIG0(log10)
ZORVA_SIG0(log1p)
ZORVA_SIG0(sin)
ZORVA_SIG0(cos)
ZORVA_SIG0(tan)
ZORVA_SIG0(asin)
ZORVA_SIG0(acos)
ZORVA_SIG0(atan)
ZORVA_SIG0(sinh)
ZORVA_SIG0(cosh)
ZORVA_SIG0(tanh)
ZORVA_SIG0(ceil)
ZORVA_SIG0(floor)
ZORVA_SIG0(round)
ZORVA_SIG0(trunc)
ZORVA_SIG0(fract)
ZORVA_SIG0(signum)
ZORVA_SIG0(recip)
ZORVA_SIG0(isnan)
ZORVA_SIG0(isfinite)
ZORVA_SIG0(isinf)
ZORVA_SIG0(is_prime)
ZORVA_SIG0(is_symmetric)
#undef ZORVA_SIG0

// The maps below all return a new float64 array of the receiver's shape.
#define ZORVA_MAP_DOC(text) text "\n\nA new float64 Array of the same shape; the receiver is unchanged."

const py::Method ops_block[] = {
    py::method<m_array<PairOp::Add>, sig_add_array>(nullptr),
    py::method<m_array<PairOp::Sub>, sig_sub_array>(nullptr),
    py::method<m_array<PairOp::Mul>, sig_mul_array_elementwise>(nullptr),
    py::method<m_array<PairOp::Div>, sig_div_array_elementwise>(nullptr),
    py::method<m_pow, sig_pow>(nullptr),
    py::method<m_arith<Bin::Add>, sig_add>(nullptr),
    py::method<m_arith<Bin::Sub>, sig_sub>(nullptr),
    py::method<m_arith<Bin::Mul>, sig_mul>(nullptr),
    py::method<m_arith<Bin::Div>, sig_div>(nullptr),
    py::method<m_map<MapOp::Abs>, sig_abs>(ZORVA_MAP_DOC("Element-wise absolute value |x| (abs(-0.0) is 0.0).")),
    py::method<m_map<MapOp::Sqrt>, sig_sqrt>(ZORVA_MAP_DOC("Element-wise square root; negative elements give NaN.")),
    py::method<m_map<MapOp::Cbrt>, sig_cbrt>(ZORVA_MAP_DOC("Element-wise cube root, real for negative elements too.")),
    py::method<m_map<MapOp::Exp>, sig_exp>("Element-wise exponential.\n\n"
                                           ">>> Array([0.0, 1.0]).exp().to_flat_list()\n[1.0, 2.718281828459045]"),
    py::method<m_map<MapOp::Exp2>, sig_exp2>(ZORVA_MAP_DOC("Element-wise 2 ** x.")),
    py::method<m_map<MapOp::Expm1>, sig_expm1>(ZORVA_MAP_DOC("Element-wise exp(x) - 1, accurate for x near 0.")),
    py::method<m_map<MapOp::Log>, sig_log>("Element-wise natural logarithm."),
    py::method<m_map<MapOp::Log2>, sig_log2>(ZORVA_MAP_DOC(
        "Element-wise base-2 logarithm; 0 gives -inf, negative elements NaN.")),
    py::method<m_map<MapOp::Log10>, sig_log10>(ZORVA_MAP_DOC(
        "Element-wise base-10 logarithm; 0 gives -inf, negative elements NaN.")),
    py::method<m_map<MapOp::Log1p>, sig_log1p>(ZORVA_MAP_DOC(
        "Element-wise log(1 + x), accurate for x near 0; -1 gives -inf.")),
    py::method<m_map<MapOp::Sin>, sig_sin>("Element-wise Sine.\n\n"
                                           ">>> Array([0.0]).sin().to_flat_list()\n[0.0]"),
    py::method<m_map<MapOp::Cos>, sig_cos>(ZORVA_MAP_DOC("Element-wise cosine, x in radians.")),
    py::method<m_map<MapOp::Tan>, sig_tan>(ZORVA_MAP_DOC("Element-wise tangent, x in radians.")),
    py::method<m_map<MapOp::Asin>, sig_asin>(ZORVA_MAP_DOC(
        "Element-wise arcsine in radians; elements outside [-1, 1] give NaN.")),
    py::method<m_map<MapOp::Acos>, sig_acos>(ZORVA_MAP_DOC(
        "Element-wise arccosine in radians; elements outside [-1, 1] give NaN.")),
    py::method<m_map<MapOp::Atan>, sig_atan>(ZORVA_MAP_DOC(
        "Element-wise arctangent, in radians within [-pi/2, pi/2].")),
    py::method<m_map<MapOp::Sinh>, sig_sinh>(ZORVA_MAP_DOC("Element-wise hyperbolic sine.")),
    py::method<m_map<MapOp::Cosh>, sig_cosh>(ZORVA_MAP_DOC("Element-wise hyperbolic cosine.")),
    py::method<m_map<MapOp::Tanh>, sig_tanh>(ZORVA_MAP_DOC("Element-wise hyperbolic tangent.")),
    py::method<m_map<MapOp::Ceil>, sig_ceil>(ZORVA_MAP_DOC(
        "Element-wise ceiling: the smallest whole number not below x.")),
    py::method<m_map<MapOp::Floor>, sig_floor>(ZORVA_MAP_DOC(
        "Element-wise floor: the largest whole number not above x.")),
    py::method<m_map<MapOp::Round>, sig_round>(ZORVA_MAP_DOC(
        "Element-wise rounding to the nearest whole number, halves away from zero\n"
        "(2.5 gives 3.0, -0.5 gives -1.0).")),
    py::method<m_map<MapOp::Trunc>, sig_trunc>(ZORVA_MAP_DOC("Element-wise truncation toward zero.")),
    py::method<m_map<MapOp::Fract>, sig_fract>(ZORVA_MAP_DOC(
        "Element-wise fractional part x - trunc(x), with the sign of x (-1.25 gives -0.25).")),
    py::method<m_map<MapOp::SignOne>, sig_signum>(ZORVA_MAP_DOC(
        "Element-wise sign, 1.0 or -1.0 from the sign bit (0.0 gives 1.0, -0.0 gives -1.0);\n"
        "NaN stays NaN.")),
    py::method<m_map<MapOp::Recip>, sig_recip>(ZORVA_MAP_DOC(
        "Element-wise reciprocal 1 / x (0.0 gives inf, -0.0 gives -inf).")),
    py::method<m_map1<MapOp::PowScalar>, sig_pow_scalar>("pow(x, p) of every element, for every p."),
    py::method<m_clamp, sig_clamp>("lo where x < lo, hi where x > hi, else x (NaN stays NaN)."),
    py::method<m_map1<MapOp::Hypot>, sig_hypot_scalar>("hypot(x, other) of every element."),
    py::method<m_map1<MapOp::Atan2>, sig_atan2_scalar>(
        "atan2(x, other) of every element: the element is the ordinate."),
    py::method<m_lerp, sig_lerp_scalar>("x + t * (other - x) of every element."),
    py::method<m_fma, sig_fma>("x * mul + add of every element, rounded once."),
    py::method<m_compare<MapOp::GtMask>, sig_gt>("One bool per element (row-major): x > val."),
    py::method<m_compare<MapOp::LtMask>, sig_lt>("One bool per element (row-major): x < val."),
    py::method<m_compare<MapOp::GeMask>, sig_ge>("One bool per element (row-major): x >= val."),
    py::method<m_compare<MapOp::LeMask>, sig_le>("One bool per element (row-major): x <= val."),
    py::method<m_compare<MapOp::EqMask>, sig_eq_scalar>("One bool per element (row-major): x == val."),
    py::method<m_compare<MapOp::NeMask>, sig_ne_scalar>("One bool per element (row-major): not (x == val)."),
    py::method<m_test<vec::Predicate::IsNan>, sig_isnan>("One bool per element (row-major): x is NaN."),
    py::method<m_test<vec::Predicate::IsFinite>, sig_isfinite>("One bool per element (row-major): x is finite."),
    py::method<m_test<vec::Predicate::IsInf>, sig_isinf>("One bool per element (row-major): x is +inf or -inf."),
    py::method<m_where_scalar, sig_where_scalar>(
        "A new Array: x where mask is True, else other (mask in row-major order)."),
    py::method<m_test<vec::Predicate::IsPrime>, sig_is_prime>(
        "One bool per element (row-major): |x| rounded half away from zero is prime."),
    py::method<m_is_symmetric, sig_is_symmetric>("Whether the array is square and equals its transpose within 1e-10."),
    py::method<m_normalize, sig_normalize>("(self - mean) / std, each operand a number, a Vector or an Array."),
};
#undef ZORVA_MAP_DOC

}  // namespace

void add_maths_members(std::vector<py::Method>& rows) {
  rows.insert(rows.end(), std::begin(ops_block), std::end(ops_block));
}

PyObject* nb_add(PyObject* l, PyObject* r) { return binary<Bin::Add>(l, r); }
PyObject* nb_subtract(PyObject* l, PyObject* r) { return binary<Bin::Sub>(l, r); }
PyObject* nb_multiply(PyObject* l, PyObject* r) { return binary<Bin::Mul>(l, r); }
PyObject* nb_true_divide(PyObject* l, PyObject* r) { return binary<Bin::Div>(l, r); }

// a ** b and pow(a, b, m): the modulus is accepted and ignored; there is no
// reflected power.
PyObject* nb_power(PyObject* left, PyObject* right, PyObject*) {
  return py::frame([&]() -> Result<Ref> {
    if (!is_array(left)) return not_implemented();
    Result<py::SharedBorrow> b = py::SharedBorrow::take(as_array(left)->borrow);
    if (!b.ok()) return not_implemented();
    return wrap(array_pow(as_array(left)->value, right));
  });
}

PyObject* nb_negative(PyObject* self) { return unary<MapOp::Neg>(self); }
PyObject* nb_absolute(PyObject* self) { return unary<MapOp::Abs>(self); }

// +a: a clone, sharing a heap buffer and keeping strides, offset and label.
PyObject* nb_positive(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_array(self)->borrow));
    return new_array_object(array_clone(as_array(self)->value));
  });
}

PyObject* nb_inplace_add(PyObject* s, PyObject* o) { return inplace<Bin::Add>(s, o); }
PyObject* nb_inplace_subtract(PyObject* s, PyObject* o) { return inplace<Bin::Sub>(s, o); }
PyObject* nb_inplace_multiply(PyObject* s, PyObject* o) { return inplace<Bin::Mul>(s, o); }
PyObject* nb_inplace_true_divide(PyObject* s, PyObject* o) { return inplace<Bin::Div>(s, o); }

}  // namespace zorva::arr
