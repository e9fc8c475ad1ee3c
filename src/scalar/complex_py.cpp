// The Complex class: two f64 parts, arithmetic, modulus ordering, the
// elementary functions and a fixed six-decimal text form.
#include <cmath>
#include <type_traits>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "scalar/scalar_py.hpp"

namespace zorva::scalar {

using namespace py::names;

namespace {

// Pool behind every Complex: complex_new and new_complex take objects from it, and the deallocator
// given to object_class in build_complex returns each one through release.
py::FreeList<ComplexValue> complexes;

inline ComplexValue& parts(PyObject* o) noexcept { return py::value_of<ComplexValue>(o); }

// The shared borrow an operation holds on its Complex for the whole call: the
// conversion of the other operand may run Python code (__float__, __index__),
// and an assignment to this object's `re` or `im` from there must fail with
// RuntimeError "Already borrowed" instead of changing the operand mid-call.
inline Result<py::SharedBorrow> borrow(PyObject* o) {
  return py::SharedBorrow::take(reinterpret_cast<ComplexObject*>(o)->borrow);
}
// Results of operators and methods come from new_complex, so they are always of complex_type
// whatever type the operand has; only complex_new uses the type the caller asks for.
inline Result<Ref> make(double re, double im) { return new_complex(re, im); }
inline Result<Ref> make(ComplexValue z) { return new_complex(z.re, z.im); }

[[gnu::cold]] PyError cannot_convert(PyObject* o) {
  return err::TypeError("cannot convert '{}' to Complex", py::type_name(o));
}

// The other operand as (x, y); a real number takes part as (x, +0.0). As
// for Scalar, only an ordinary Exception of the conversion is dropped.
Result<ComplexValue> complex_operand(PyObject* o) {
  // Forms are tried in order: a Complex as is, an exact float with no call, float conversion, int
  // conversion, then a Scalar. Each later form is tried only after the earlier one failed with an
  // ordinary Exception, which is cleared. PyErr_Occurred tells a genuine -1.0 or -1 from a
  // failure. Example: the int 3 is taken by the float conversion as (3.0, 0.0).
  if (is_complex(o)) return parts(o);
  if (PyFloat_CheckExact(o)) return ComplexValue{PyFloat_AS_DOUBLE(o), 0.0};
  double v = PyFloat_AsDouble(o);
  if (!(v == -1.0 && PyErr_Occurred())) return ComplexValue{v, 0.0};
  if (!py::discard_ordinary_error()) return PyError::pending();
  long l = PyLong_AsLong(o);
  if (!(l == -1 && PyErr_Occurred())) return ComplexValue{static_cast<double>(l), 0.0};
  if (!py::discard_ordinary_error()) return PyError::pending();
  if (is_scalar(o)) return ComplexValue{py::value_of<double>(o), 0.0};
  return cannot_convert(o);
}

// F is the engine function of the operator (complex_add, complex_sub, complex_mul or
// complex_div, the last of which may fail).
template <auto F>
PyObject* binary(PyObject* a, PyObject* b) {
  // Whichever operand is a Complex gives z and holds the shared borrow while the other one is
  // converted; when neither is, NotImplemented lets Python try the other operand's method.
  return py::frame([&]() -> Result<Ref> {
    ComplexValue r;
    if (is_complex(a)) {
      auto guard = ZTRY(borrow(a));
      ComplexValue z = parts(a);
      ComplexValue w = ZTRY(complex_operand(b));
      // Wrapping F's return in a Result lets ZTRY handle both kinds of engine function: a plain
      // ComplexValue passes through, and a failure of complex_div propagates as the Python
      // exception.
      r = ZTRY(Result<ComplexValue>(F(z, w)));
    } else if (is_complex(b)) {
      auto guard = ZTRY(borrow(b));
      ComplexValue z = parts(b);
      ComplexValue w = ZTRY(complex_operand(a));
      // Reflected case: the converted operand goes first so F keeps the written order; 2 -
      // Complex(1, 1) calls complex_sub((2, 0), (1, 1)) and gives (1, -1).
      r = ZTRY(Result<ComplexValue>(F(w, z)));
    } else {
      return Ref::borrow(Py_NotImplemented);
    }
    return make(r);
  });
}

PyObject* power(PyObject* a, PyObject* b, PyObject* mod) {
  return py::frame([&]() -> Result<Ref> {
    bool fwd = is_complex(a);
    if (!fwd && !is_complex(b)) return Ref::borrow(Py_NotImplemented);
    auto guard = ZTRY(borrow(fwd ? a : b));
    // Checked after the borrow, so a three-argument pow() with a Complex on either side raises
    // TypeError instead of returning NotImplemented.
    if (mod != Py_None) return err::TypeError("Complex does not support three-argument pow()");
    ComplexValue r;
    if (fwd) {
      ComplexValue w = ZTRY(complex_operand(b));
      r = ZTRY(complex_pow(parts(a), w));
    } else {
      ComplexValue w = ZTRY(complex_operand(a));
      r = ZTRY(complex_pow(w, parts(b)));
    }
    return make(r);
  });
}

PyObject* negative(PyObject* a) {
  // Both go through make, so -z and +z each return a new object; +z is a copy, not z itself.
  return py::frame([&]() -> Result<Ref> { return make(-parts(a).re, -parts(a).im); });
}
PyObject* positive(PyObject* a) {
  return py::frame([&]() -> Result<Ref> { return make(parts(a).re, parts(a).im); });
}
PyObject* absolute(PyObject* a) { return PyFloat_FromDouble(complex_abs(parts(a))); }

// False only when both parts equal 0.0, which -0.0 also does; a NaN part makes the value true.
int truth(PyObject* a) { return !(parts(a).re == 0.0 && parts(a).im == 0.0); }

Py_hash_t hash(PyObject* a) {
  double v[2] = {parts(a).re, parts(a).im};
  return static_cast<Py_hash_t>(value_hash(v, 2));
}

// Six fixed decimals for each part, with a '+' written before a non-negative imaginary part:
// Complex(1, 2) prints (1.000000+2.000000j); str uses the same function.
PyObject* repr(PyObject* a) {
  ComplexValue z = parts(a);
  std::string s = "(";
  text::append_fixed(s, z.re, 6);
  if (z.im >= 0) s += '+';
  text::append_fixed(s, z.im, 6);
  s += "j)";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* richcompare(PyObject* a, PyObject* b, int op) {
  return py::frame([&]() -> Result<Ref> {
    auto guard = ZTRY(borrow(a));
    ComplexValue z = parts(a);
    // Equality compares both parts exactly; an operand that cannot be converted gives == False and
    // != True instead of raising, while a pending non-ordinary error still propagates.
    if (op == Py_EQ || op == Py_NE) {
      Result<ComplexValue> w = complex_operand(b);
      if (!w.ok()) {
        if (w.error().kind == ExceptionKind::Pending) return std::move(w).error();
        return py::new_bool(op == Py_NE);
      }
      bool eq = z.re == w->re && z.im == w->im;
      return py::new_bool(eq == (op == Py_EQ));
    }
    // The orderings compare moduli, not values: Complex(3, 4) <= Complex(5, 0) holds since both
    // moduli are 5, and here an unconvertible operand raises.
    ComplexValue w = ZTRY(complex_operand(b));
    double m = complex_abs(z), n = complex_abs(w);
    switch (op) {
      case Py_LT: return py::new_bool(m < n);
      case Py_LE: return py::new_bool(m <= n);
      case Py_GT: return py::new_bool(m > n);
      // Only Py_GE reaches default; a NaN modulus on either side makes every ordering False.
      default: return py::new_bool(m >= n);
    }
  });
}

constexpr Param p_new[] = {{"re"}, {"im"}};
constexpr Signature sig_new{"Complex", "__new__", p_new, py::CallKind::Constructor};

// Unlike make, builds an instance of the type being constructed, with re and im already converted
// to doubles for sig_new.
Result<Ref> complex_new(PyTypeObject* type, double re, double im) {
  return complexes.make(type, ComplexValue{re, im});
}

// ---- attributes ----------------------------------------------------------

template <double ComplexValue::*Field>
PyObject* get_part(PyObject* self, void*) {
  return PyFloat_FromDouble(parts(self).*Field);
}

template <double ComplexValue::*Field>
int set_part(PyObject* self, PyObject* v, void* name) {
  // v is converted before the exclusive borrow is taken, so Python code run by to_f64 does not
  // meet this setter's borrow; the borrow then fails while an operation holds its shared one. The
  // closure carries the attribute name for the conversion's error text; deleting re or im raises
  // AttributeError.
  return py::frame_int([&]() -> Result<int> {
    if (!v) return err::AttributeError("can't delete attribute");
    double x = ZTRY(py::to_f64(v, static_cast<const char*>(name)));
    auto guard = ZTRY(py::ExclusiveBorrow::take(reinterpret_cast<ComplexObject*>(self)->borrow));
    parts(self).*Field = x;
    return 0;
  });
}

// ---- methods -------------------------------------------------------------

constexpr Signature sig_abs{"Complex", "abs", {}};
Result<Ref> m_abs(ComplexObject* s) { return py::new_float(complex_abs(s->value)); }

constexpr Signature sig_arg{"Complex", "arg", {}};
Result<Ref> m_arg(ComplexObject* s) { return py::new_float(complex_arg(s->value)); }

constexpr Signature sig_conjugate{"Complex", "conjugate", {}};
Result<Ref> m_conjugate(ComplexObject* s) { return make(s->value.re, -s->value.im); }

constexpr Signature sig_to_polar{"Complex", "to_polar", {}};
Result<Ref> m_to_polar(ComplexObject* s) {
  // A 2-tuple of floats, modulus first and then the argument; Complex(0, 2) gives (2.0, atan2(2,
  // 0)), that is pi/2.
  return py::new_ref(Py_BuildValue("(dd)", complex_abs(s->value), complex_arg(s->value)));
}

// The methods that are one engine function of the value (which may fail).
template <auto F>
Result<Ref> m_map(ComplexObject* s) {
  // The branch follows F's return type at compile time: a ComplexValue is wrapped directly, while
  // a Result is unwrapped by ZTRY so its error, such as log's ValueError for zero, propagates.
  if constexpr (std::is_same_v<decltype(F(s->value)), ComplexValue>)
    return make(F(s->value));
  else
    return make(ZTRY(F(s->value)));
}

constexpr Signature sig_exp{"Complex", "exp", {}};
constexpr Signature sig_log{"Complex", "log", {}};
constexpr Signature sig_sqrt{"Complex", "sqrt", {}};

constexpr Param p_other[] = {{"other"}};
constexpr Signature sig_pow{"Complex", "pow", p_other};
// other goes through complex_operand, so a Complex, float, int or Scalar is accepted, a real one
// as (x, 0.0); a failing complex_pow propagates its error.
Result<Ref> m_pow(py::Shared<ComplexObject> s, PyObject* other) {
  ComplexValue w = ZTRY(complex_operand(other));
  ComplexValue r = ZTRY(complex_pow(s->value, w));
  return make(r);
}

constexpr Signature sig_sin{"Complex", "sin", {}};
constexpr Signature sig_cos{"Complex", "cos", {}};

constexpr Signature sig_complex{"Complex", "__complex__", {}};
Result<Ref> m_complex(ComplexObject* s) { return py::new_ref(PyComplex_FromDoubles(s->value.re, s->value.im)); }

constexpr Param p_polar[] = {{"r"}, {"theta"}};
constexpr Signature sig_from_polar{"Complex", "from_polar", p_polar, py::CallKind::Static};
Result<Ref> m_from_polar(double r, double theta) {
  // Only a negative modulus is refused; a NaN r passes, since NaN < 0 is false.
  if (r < 0) return err::ValueError("from_polar: modulus r must be >= 0");
  ComplexValue z = complex_from_polar(r, theta);
  return make(z);
}

py::ClassDef build_complex() {
  py::ClassDef def = py::object_class<ComplexValue>(
      "zorva.scalar.Complex", "Complex",
      py::make_doc(sig_new,
                   "A complex number held as two 64-bit floats.\n\n"
                   "Arithmetic works with Complex numbers, Scalars, floats and ints in both\n"
                   "operand orders; <, <=, > and >= compare moduli.\n\n"
                   ">>> Complex(1, 2) * Complex(3, 4)\n(-5.000000+10.000000j)"),
      [](PyObject* o) noexcept { complexes.release(o); });
  // str and repr share one function; the four arithmetic operators are instances of binary, and
  // power is separate because of pow()'s third argument.
  def.slots = {
      py::constructor<complex_new, sig_new>(),
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_str, reinterpret_cast<void*>(repr)},
      {Py_tp_hash, reinterpret_cast<void*>(hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
      {Py_nb_negative, reinterpret_cast<void*>(negative)},
      {Py_nb_positive, reinterpret_cast<void*>(positive)},
      {Py_nb_absolute, reinterpret_cast<void*>(absolute)},
      {Py_nb_bool, reinterpret_cast<void*>(truth)},
      {Py_nb_add, reinterpret_cast<void*>(binary<complex_add>)},
      {Py_nb_subtract, reinterpret_cast<void*>(binary<complex_sub>)},
      {Py_nb_multiply, reinterpret_cast<void*>(binary<complex_mul>)},
      {Py_nb_true_divide, reinterpret_cast<void*>(binary<complex_div>)},
      {Py_nb_power, reinterpret_cast<void*>(power)},
  };
  def.getset = {
      {"re", get_part<&ComplexValue::re>, set_part<&ComplexValue::re>, "", const_cast<char*>("re")},
      {"im", get_part<&ComplexValue::im>, set_part<&ComplexValue::im>, "", const_cast<char*>("im")},
  };
  def.methods = {
      py::method<m_abs, sig_abs>("The modulus hypot(re, im) as a float."),
      py::method<m_arg, sig_arg>("The argument atan2(im, re) as a float."),
      py::method<m_conjugate, sig_conjugate>("The complex conjugate (re, -im)."),
      py::method<m_to_polar, sig_to_polar>("The tuple (modulus, argument)."),
      py::method<m_map<complex_exp>, sig_exp>("The complex exponential."),
      py::method<m_map<complex_log>, sig_log>("The principal natural logarithm; ValueError for zero."),
      py::method<m_map<complex_sqrt>, sig_sqrt>(
          "The principal square root.\n\n>>> Complex(3, 4).sqrt()\n(2.000000+1.000000j)"),
      py::method<m_pow, sig_pow>("The principal power z ** other."),
      py::method<m_map<complex_sin>, sig_sin>("The complex sine."),
      py::method<m_map<complex_cos>, sig_cos>("The complex cosine."),
      py::method<m_complex, sig_complex>("The value as a Python complex number."),
      py::method<m_from_polar, sig_from_polar>("The complex number with modulus r and argument theta.\n\n"
                                               ">>> Complex.from_polar(2, 0)\n(2.000000+0.000000j)"),
  };
  return def;
}

}  // namespace

// The Complex type object built from build_complex; new_complex and complex_new create its
// instances through the pool.
py::TypeHandle complex_type{build_complex};

// Entry point for C++ callers, also used by make: returns a new object of exactly complex_type
// from the pool.
Result<Ref> new_complex(double re, double im) {
  return complexes.make(complex_type, ComplexValue{re, im});
}

}  // namespace zorva::scalar
