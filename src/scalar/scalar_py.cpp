// The Scalar class: one f64 with the numeric protocol of a Python number.
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/hash.hpp"
#include "core/mathfn.hpp"
#include "core/text.hpp"
#include "scalar/scalar_py.hpp"
#include "vector/ops.hpp"

namespace zorva::scalar {

using namespace py::names;

namespace {

// Pool from which every Scalar is made: new_scalar and scalar_new both draw from it, and the
// release callback given to object_class in build_scalar returns each object to it.
py::FreeList<double> scalars;

// Reads the f64 held by a Scalar object. Callers must already know `o` is a Scalar, either by
// is_scalar or because the function is a slot or method of the class.
inline double value(PyObject* o) noexcept { return py::value_of<double>(o); }

inline Result<Ref> make(double v) { return new_scalar(v); }

// TypeError naming the operand's type, raised once both conversions in scalar_operand have failed
// with ordinary errors.
[[gnu::cold]] PyError cannot_convert(PyObject* o) {
  return err::TypeError("cannot convert '{}' to Scalar", py::type_name(o));
}

// The other operand of an operator or comparison as an f64. A failed
// conversion is dropped only when it is an ordinary Exception;
// KeyboardInterrupt, SystemExit and zorva.FatalError raised by the operand's
// own __float__ or __index__ come back pending, for the caller to pass on.
Result<double> scalar_operand(PyObject* o) {
  // An exact Python float is read directly, without running any Python code and with no error
  // possible.
  if (PyFloat_CheckExact(o)) [[likely]]
    return PyFloat_AS_DOUBLE(o);
  if (is_scalar(o)) return value(o);
  // Goes through the interpreter's float conversion, which can run the operand's own Python code.
  double v = PyFloat_AsDouble(o);
  // -1.0 is the C API's failure sentinel, but it means failure only when an error is also set. An
  // operand whose value really is -1.0 is therefore accepted here.
  if (!(v == -1.0 && PyErr_Occurred())) return v;
  if (!py::discard_ordinary_error()) return PyError::pending();
  // Second attempt, through integer conversion, for operands the float conversion refused; the
  // same sentinel rule applies to -1.
  long l = PyLong_AsLong(o);
  if (!(l == -1 && PyErr_Occurred())) return static_cast<double>(l);
  if (!py::discard_ordinary_error()) return PyError::pending();
  return cannot_convert(o);
}

// ---- operators -----------------------------------------------------------

enum class Op { Add, Sub, Mul, Div, FloorDiv, Mod };

template <Op op>
double apply(double x, double y) {
  // Exactly one branch survives for each Op, so each instantiation compiles to a single
  // expression.
  if constexpr (op == Op::Add) return x + y;
  if constexpr (op == Op::Sub) return x - y;
  if constexpr (op == Op::Mul) return x * y;
  if constexpr (op == Op::Div) return x / y;
  // floor of the true quotient: 7 // 2 gives floor(3.5) = 3, and -7 // 2 gives -4.
  if constexpr (op == Op::FloorDiv) return std::floor(x / y);
  // fmod keeps the sign of x, so Scalar(-7) % 3 gives -1.0 and Scalar(7) % -3 gives 1.0.
  if constexpr (op == Op::Mod) return std::fmod(x, y);
}

template <Op op>
[[gnu::cold]] PyError zero_divisor() {
  if constexpr (op == Op::Div) return err::ZeroDivisionError("Scalar division by zero");
  if constexpr (op == Op::FloorDiv) return err::ZeroDivisionError("Scalar floor division by zero");
  return err::ZeroDivisionError("Scalar modulo by zero");
}

// One function serves both operand orders. When `a` is a Scalar it is the left operand; otherwise
// the interpreter is trying the reflected form and `b` is the Scalar.
template <Op op>
PyObject* binary(PyObject* a, PyObject* b) {
  return py::frame([&]() -> Result<Ref> {
    // Compile-time constant, so for Add, Sub and Mul the zero test below disappears entirely. A
    // divisor of -0.0 also compares equal to 0.0 and raises.
    constexpr bool divides = op == Op::Div || op == Op::FloorDiv || op == Op::Mod;
    if (is_scalar(a)) {
      double s = value(a);
      double o = ZTRY(scalar_operand(b));
      // The divisor is converted before the test, so a conversion error wins over
      // ZeroDivisionError in this order.
      if (divides && o == 0.0) return zero_divisor<op>();
      return make(apply<op>(s, o));
    }
    // Neither side is this class. Returning NotImplemented lets the interpreter try the other
    // operand's own method.
    if (!is_scalar(b)) return Ref::borrow(Py_NotImplemented);
    double s = value(b);
    // In the reflected order the Scalar is the divisor. Its zero is tested before `a` is
    // converted, so any left operand divided by Scalar(0) raises ZeroDivisionError.
    if (divides && s == 0.0) return zero_divisor<op>();
    double o = ZTRY(scalar_operand(a));
    return make(apply<op>(o, s));
  });
}

PyObject* power(PyObject* a, PyObject* b, PyObject* mod) {
  return py::frame([&]() -> Result<Ref> {
    bool fwd = is_scalar(a);
    // The Scalar checks come before the modulus check, so foreign operands get NotImplemented
    // rather than the TypeError.
    if (!fwd && !is_scalar(b)) return Ref::borrow(Py_NotImplemented);
    // The interpreter passes None here for two-argument pow and the ** operator. Any real modulus
    // is refused.
    if (mod != Py_None) return err::TypeError("Scalar does not support three-argument pow() with a modulus");
    if (fwd) {
      double o = ZTRY(scalar_operand(b));
      // The operator has no domain check, unlike the pow method: results such as NaN come back as
      // they are.
      return make(mathfn::pow(value(a), o));
    }
    double o = ZTRY(scalar_operand(a));
    return make(mathfn::pow(o, value(b)));
  });
}

PyObject* negative(PyObject* a) {
  return py::frame([&]() -> Result<Ref> { return make(-value(a)); });
}
PyObject* positive(PyObject* a) {
  return py::frame([&]() -> Result<Ref> { return make(value(a)); });
}
PyObject* absolute(PyObject* a) {
  return py::frame([&]() -> Result<Ref> { return make(std::fabs(value(a))); });
}

// Only values strictly above or below zero are true, so 0.0, -0.0 and NaN are all false.
int truth(PyObject* a) {
  double v = value(a);
  return v > 0.0 || v < 0.0;
}

PyObject* to_float(PyObject* a) { return PyFloat_FromDouble(value(a)); }

PyObject* to_int(PyObject* a) {
  return py::frame([&]() -> Result<Ref> {
    double v = value(a);
    // NaN and infinities are refused first, each with its own exception type.
    if (std::isnan(v)) return err::ValueError("cannot convert NaN Scalar to int");
    if (std::isinf(v)) return err::OverflowError("cannot convert infinite Scalar to int");
    PyObject* r = PyLong_FromDouble(v);  // truncates toward zero, exactly
    // A null result from the C API leaves its exception set, and it is passed on as pending.
    if (!r) return PyError::pending();
    return Ref::steal(r);
  });
}

Py_hash_t hash(PyObject* a) {
  double v = value(a);
  // The hash comes from value_hash over a one-element run holding the value, then cast to the
  // interpreter's hash type.
  return static_cast<Py_hash_t>(value_hash(&v, 1));
}

PyObject* text_of(const std::string& s) {
  // Passes the size explicitly, so the text need not end in a NUL. A null return leaves the
  // exception set for the interpreter.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* repr(PyObject* a) {
  std::string s = "Scalar(";
  // Shortest text of the value inside the wrapper; 2.5 gives "Scalar(2.5)".
  text::append_shortest(s, value(a));
  s += ')';
  return text_of(s);
}

PyObject* str(PyObject* a) { return text_of(text::shortest(value(a))); }

// `a` is always the Scalar: for reflected comparisons the interpreter swaps the operands and the
// operator.
PyObject* richcompare(PyObject* a, PyObject* b, int op) {
  return py::frame([&]() -> Result<Ref> {
    double s = value(a);
    // Equality never raises for an operand that cannot convert. It just compares unequal, so ==
    // gives False and != gives True.
    if (op == Py_EQ || op == Py_NE) {
      Result<double> o = scalar_operand(b);
      if (!o.ok()) {
        // Interrupts and fatal errors raised by the operand's conversion are still passed on
        // rather than read as "unequal".
        if (o.error().kind == ExceptionKind::Pending) return std::move(o).error();
        return py::new_bool(op == Py_NE);
      }
      // NaN compares unequal to everything: NaN == NaN gives (false == true), which is False, and
      // != gives (false == false), which is True.
      return py::new_bool((s == *o) == (op == Py_EQ));
    }
    // Ordering comparisons, unlike equality, raise when the operand cannot convert.
    double o = ZTRY(scalar_operand(b));
    switch (op) {
      case Py_LT: return py::new_bool(s < o);
      case Py_LE: return py::new_bool(s <= o);
      case Py_GT: return py::new_bool(s > o);
      // The only operator left is Py_GE.
      default: return py::new_bool(s >= o);
    }
  });
}

constexpr Param p_value[] = {{"value"}};
constexpr Signature sig_new{"Scalar", "__new__", p_value, py::CallKind::Constructor};

// Builds an instance of the type it is called with, so a subclass call yields a subclass instance;
// new_scalar always uses scalar_type.
Result<Ref> scalar_new(PyTypeObject* type, double value) { return scalars.make(type, value); }

// ---- core methods ----------------------------------------------------------

constexpr Signature sig_to_python{"Scalar", "to_python", {}};
// Returns a plain Python float, losing the Scalar type.
Result<Ref> m_to_python(ScalarObject* self) { return py::new_float(self->value); }

constexpr Param p_format[] = {{"format_spec"}};
constexpr Signature sig_format{"Scalar", "__format__", p_format};
Result<Ref> m_format(ScalarObject* self, PyObject* format_spec) {
  // Only str and its subclasses are accepted as specs.
  if (!PyUnicode_Check(format_spec)) return py::argument_cannot_convert(format_spec, "format_spec", "str");
  Ref f = ZTRY(py::new_float(self->value));
  // PyUnicode_FromObject turns a str subclass into an exact str before formatting.
  Ref spec = ZTRY(py::new_ref(PyUnicode_FromObject(format_spec)));
  // Formatting is delegated entirely to Python float formatting of the same value.
  return py::new_ref(PyObject_Format(f.get(), spec.get()));
}

constexpr Signature sig_is_nan{"Scalar", "is_nan", {}};
Result<Ref> m_is_nan(ScalarObject* self) { return py::new_bool(std::isnan(self->value)); }
constexpr Signature sig_is_inf{"Scalar", "is_inf", {}};
Result<Ref> m_is_inf(ScalarObject* self) { return py::new_bool(std::isinf(self->value)); }
constexpr Signature sig_is_finite{"Scalar", "is_finite", {}};
Result<Ref> m_is_finite(ScalarObject* self) { return py::new_bool(std::isfinite(self->value)); }

constexpr Param p_clamp[] = {{"low"}, {"high"}};
constexpr Signature sig_clamp{"Scalar", "clamp", p_clamp};
Result<Ref> m_clamp(ScalarObject* self, double low, double high) {
  // Written so that a NaN bound fails the test too, as Vector.clamp's does.
  if (!(low <= high)) return err::ValueError("clamp: low must be <= high");
  // Uses the same element map as Vector, so a Scalar clamps exactly like one element of a Vector;
  // for example 5 clamped to [0, 3] gives 3.
  return make(vec::apply({vec::MapOp::Clamp, low, high}, self->value));
}

constexpr Signature sig_signum{"Scalar", "signum", {}};
Result<Ref> m_signum(ScalarObject* self) { return make(vec::apply({vec::MapOp::Signum}, self->value)); }

constexpr Param p_lerp[] = {{"other"}, {"t"}};
constexpr Signature sig_lerp{"Scalar", "lerp", p_lerp};
Result<Ref> m_lerp(ScalarObject* self, double other, double t) {
  // The map takes t first and `other` second. With value 0, other 10 and t 0.25, the result is 0 +
  // 0.25 * (10 - 0) = 2.5.
  return make(vec::apply({vec::MapOp::Lerp, t, other}, self->value));
}

// ---- math methods ------------------------------------------------------------

[[gnu::cold]] PyError domain(const char* text) { return {ExceptionKind::ValueError, text}; }

// Defines sig_NAME and m_NAME. EXPR is written in terms of `x`, the Scalar's value.
#define UNARY(NAME, EXPR)                              \
  constexpr Signature sig_##NAME{"Scalar", #NAME, {}}; \
  Result<Ref> m_##NAME(ScalarObject* self) {           \
    double x = self->value;                            \
    return make(EXPR);                                 \
  }
// Like UNARY, but BAD is tested on `x` first and a true result raises ValueError with MESSAGE. A
// NaN input makes every BAD below false, so NaN passes through to EXPR.
#define CHECKED(NAME, BAD, MESSAGE, EXPR)              \
  constexpr Signature sig_##NAME{"Scalar", #NAME, {}}; \
  Result<Ref> m_##NAME(ScalarObject* self) {           \
    double x = self->value;                            \
    if (BAD) return domain(MESSAGE);                   \
    return make(EXPR);                                 \
  }

double asinh_of(double x) {
  double a = std::fabs(x);
  // For a = 0, i is +inf, hypot gives inf, and a/(inf + inf) is 0, so log1p(0) = 0.
  double i = 1.0 / a;
  double r = mathfn::log1p(a + a / (mathfn::hypot(1.0, i) + i));
  return std::copysign(r, x);
}

CHECKED(sqrt, x < 0, "sqrt: domain error — cannot take square root of a negative Scalar", std::sqrt(x))
UNARY(cbrt, mathfn::cbrt(x))
UNARY(exp, mathfn::exp(x))
UNARY(exp2, mathfn::exp2(x))
CHECKED(log2, x <= 0, "log2: domain error — input must be positive", mathfn::log2(x))
CHECKED(log10, x <= 0, "log10: domain error — input must be positive", mathfn::log10(x))
UNARY(sin, mathfn::sin(x))
UNARY(cos, mathfn::cos(x))
UNARY(tan, mathfn::tan(x))
CHECKED(asin, std::fabs(x) > 1, "asin: domain error — input must be in [-1, 1]", mathfn::asin(x))
CHECKED(acos, std::fabs(x) > 1, "acos: domain error — input must be in [-1, 1]", mathfn::acos(x))
UNARY(atan, mathfn::atan(x))
UNARY(sinh, mathfn::sinh(x))
UNARY(cosh, mathfn::cosh(x))
UNARY(tanh, mathfn::tanh(x))
UNARY(asinh, asinh_of(x))
CHECKED(acosh, x < 1, "acosh: domain error — input must be >= 1", mathfn::log(x + std::sqrt(x - 1) * std::sqrt(x + 1)))
CHECKED(atanh, std::fabs(x) >= 1, "atanh: domain error — input must be in (-1, 1)",
        0.5 * mathfn::log1p((x + x) / (1 - x)))
UNARY(ceil, vec::apply({vec::MapOp::Ceil}, x))
UNARY(floor, vec::apply({vec::MapOp::Floor}, x))
UNARY(round, vec::apply({vec::MapOp::Round}, x))
UNARY(trunc, vec::apply({vec::MapOp::Trunc}, x))
UNARY(fract, vec::apply({vec::MapOp::Fract}, x))
UNARY(abs, std::fabs(x))
#undef UNARY
#undef CHECKED

constexpr Param p_exp[] = {{"exp"}};
constexpr Signature sig_pow{"Scalar", "pow", p_exp};
[[gnu::cold]] PyError pow_domain(double x, double e) {
  return err::ValueError("pow: math domain error — Scalar({}).pow({})", text::shortest(x), text::shortest(e));
}
// Same computation as the ** operator, plus a domain check.
Result<Ref> m_pow(ScalarObject* self, double e) {
  double x = self->value;
  double r = mathfn::pow(x, e);
  // A NaN result raises only when the base was not NaN, so NaN.pow(e) stays NaN. A NaN exponent
  // with a base that mathfn::pow does not map to a number raises.
  if (std::isnan(r) && !std::isnan(x)) return pow_domain(x, e);
  return make(r);
}

constexpr Param p_base[] = {{"base", ParamKind::Optional, "None"}};
constexpr Signature sig_log{"Scalar", "log", p_base};
// base_arg is empty when `base` is None or left out, giving the natural logarithm.
Result<Ref> m_log(ScalarObject* self, std::optional<double> base_arg) {
  double x = self->value;
  // The value is checked before the base, so a bad value is reported even when the base is bad
  // too.
  if (x <= 0) return domain("log: domain error — input must be positive");
  if (!base_arg) return make(mathfn::log(x));
  double base = *base_arg;
  // A NaN base passes this test, because both comparisons are false.
  if (base <= 0 || base == 1) return domain("log: base must be positive and not equal to 1");
  return make(mathfn::log(x) / mathfn::log(base));
}

constexpr Param p_x[] = {{"x"}};
constexpr Signature sig_atan2{"Scalar", "atan2", p_x};
// The Scalar is the y coordinate and the argument is x, matching atan2(y, x).
Result<Ref> m_atan2(ScalarObject* self, double x) { return make(mathfn::atan2(self->value, x)); }

constexpr Param p_other[] = {{"other"}};
constexpr Signature sig_hypot{"Scalar", "hypot", p_other};
Result<Ref> m_hypot(ScalarObject* self, double o) { return make(mathfn::hypot(self->value, o)); }

py::ClassDef build_scalar() {
  py::ClassDef def = py::object_class<double>(
      "zorva.scalar.Scalar", "Scalar",
      py::make_doc(sig_new,
                   "A 64-bit IEEE-754 float with chainable math.\n\n"
                   "Arithmetic with Scalars, floats and ints works in both operand orders and\n"
                   "follows IEEE-754 (NaN and infinities instead of exceptions, except for a\n"
                   "zero divisor); the named methods check their domains.\n\n"
                   ">>> Scalar(2).sqrt().pow(2)\nScalar(2.0000000000000004)"),
      [](PyObject* o) noexcept { scalars.release(o); });
  // Maps interpreter slot ids to the functions above. Each binary template instance fills one
  // numeric operator slot, covering both operand orders.
  def.slots = {
      py::constructor<scalar_new, sig_new>(),
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_str, reinterpret_cast<void*>(str)},
      {Py_tp_hash, reinterpret_cast<void*>(hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
      {Py_nb_negative, reinterpret_cast<void*>(negative)},
      {Py_nb_positive, reinterpret_cast<void*>(positive)},
      {Py_nb_absolute, reinterpret_cast<void*>(absolute)},
      {Py_nb_add, reinterpret_cast<void*>(binary<Op::Add>)},
      {Py_nb_subtract, reinterpret_cast<void*>(binary<Op::Sub>)},
      {Py_nb_multiply, reinterpret_cast<void*>(binary<Op::Mul>)},
      {Py_nb_remainder, reinterpret_cast<void*>(binary<Op::Mod>)},
      {Py_nb_true_divide, reinterpret_cast<void*>(binary<Op::Div>)},
      {Py_nb_floor_divide, reinterpret_cast<void*>(binary<Op::FloorDiv>)},
      {Py_nb_power, reinterpret_cast<void*>(power)},
      {Py_nb_float, reinterpret_cast<void*>(to_float)},
      {Py_nb_int, reinterpret_cast<void*>(to_int)},
      {Py_nb_bool, reinterpret_cast<void*>(truth)},
  };
  def.methods = {
      // core
      py::method<m_to_python, sig_to_python>("The value as a Python float."),
      py::method<m_format, sig_format>(
          "Formats the value as a Python float would: format(Scalar(3.14159), '.2f') == '3.14'."),
      py::method<m_is_nan, sig_is_nan>("True if the value is NaN."),
      py::method<m_is_inf, sig_is_inf>("True if the value is +inf or -inf."),
      py::method<m_is_finite, sig_is_finite>("True if the value is neither NaN nor infinite."),
      py::method<m_clamp, sig_clamp>("The value limited to [low, high].\n\n>>> Scalar(5).clamp(0, 3)\nScalar(3)"),
      py::method<m_signum, sig_signum>("1 with the sign of the value; 0 for either zero; NaN for NaN."),
      py::method<m_lerp, sig_lerp>(
          "Linear interpolation value + t * (other - value).\n\n>>> Scalar(0).lerp(10, 0.25)\nScalar(2.5)"),
      // math
      py::method<m_sqrt, sig_sqrt>("Square root; ValueError for a negative value.\n\n>>> Scalar(16).sqrt()\nScalar(4)"),
      py::method<m_cbrt, sig_cbrt>("Cube root (defined for negative values).\n\n>>> Scalar(-8).cbrt()\nScalar(-2)"),
      py::method<m_pow, sig_pow>("The value raised to `exp`; ValueError where the result is not a real number.\n\n>>> "
                                 "Scalar(2).pow(10)\nScalar(1024)"),
      py::method<m_exp, sig_exp>("e raised to the value."),
      py::method<m_exp2, sig_exp2>("2 raised to the value."),
      py::method<m_log, sig_log>("Natural logarithm, or the logarithm to `base`; ValueError for a value <= 0.\n\n>>> "
                                 "Scalar(8).log(2)\nScalar(3)"),
      py::method<m_log2, sig_log2>("Base-2 logarithm; ValueError for a value <= 0."),
      py::method<m_log10, sig_log10>("Base-10 logarithm; ValueError for a value <= 0."),
      py::method<m_sin, sig_sin>("Sine (radians)."),
      py::method<m_cos, sig_cos>("Cosine (radians)."),
      py::method<m_tan, sig_tan>("Tangent (radians)."),
      py::method<m_asin, sig_asin>("Arc sine; ValueError outside [-1, 1]."),
      py::method<m_acos, sig_acos>("Arc cosine; ValueError outside [-1, 1]."),
      py::method<m_atan, sig_atan>("Arc tangent."),
      py::method<m_atan2, sig_atan2>("Arc tangent of value / x in the right quadrant (the value is the y coordinate)."),
      py::method<m_sinh, sig_sinh>("Hyperbolic sine."),
      py::method<m_cosh, sig_cosh>("Hyperbolic cosine."),
      py::method<m_tanh, sig_tanh>("Hyperbolic tangent."),
      py::method<m_asinh, sig_asinh>("Inverse hyperbolic sine."),
      py::method<m_acosh, sig_acosh>("Inverse hyperbolic cosine; ValueError below 1."),
      py::method<m_atanh, sig_atanh>("Inverse hyperbolic tangent; ValueError outside (-1, 1)."),
      py::method<m_ceil, sig_ceil>("Rounds toward +infinity."),
      py::method<m_floor, sig_floor>("Rounds toward -infinity."),
      py::method<m_round, sig_round>(
          "Rounds to the nearest integer, halfway cases away from zero.\n\n>>> Scalar(2.5).round()\nScalar(3)"),
      py::method<m_trunc, sig_trunc>("Rounds toward zero."),
      py::method<m_fract, sig_fract>(
          "The fractional part, with the sign of the value.\n\n>>> Scalar(-2.75).fract()\nScalar(-0.75)"),
      py::method<m_abs, sig_abs>("The absolute value."),
      py::method<m_hypot, sig_hypot>(
          "sqrt(value**2 + other**2) without undue overflow.\n\n>>> Scalar(3).hypot(4)\nScalar(5)"),
  };
  return def;
}

}  // namespace

// The class object built from build_scalar's definition. is_scalar and new_scalar both go through
// it.
py::TypeHandle scalar_type{build_scalar};

// Always makes an exact Scalar, never a subclass. The `make` helper above routes every operator
// and method result through here.
Result<Ref> new_scalar(double v) {
  return scalars.make(scalar_type, v);
}

}  // namespace zorva::scalar
