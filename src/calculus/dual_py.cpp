// The Dual class: forward-mode dual numbers with the arithmetic operators
// (either operand may be a plain number), a constant power and the chain rule
// of sin, cos, exp, log, erf and gamma. Instances never change.
#include "calculus/dual_py.hpp"

#include <string>

namespace zorva::calculus {

using namespace py::names;

namespace {

py::FreeList<Dual> instances;

inline DualObject* as_dual(PyObject* o) noexcept { return reinterpret_cast<DualObject*>(o); }

[[gnu::cold]] PyError not_an_operand() { return err::TypeError("Expected Dual or float"); }

// An operand of +, -, *, /: a Dual as it is, a number as a constant. Whatever
// the float conversion refuses, with any ordinary exception (an int too large
// for a float, a __float__ that raises), is not an operand; KeyboardInterrupt,
// SystemExit and zorva.FatalError pass through.
Result<Dual> dual_operand(PyObject* o) {
  if (is_dual(o)) {
    auto borrow = ZTRY(py::SharedBorrow::take(as_dual(o)->borrow));
    return as_dual(o)->value;
  }
  if (PyFloat_CheckExact(o)) return Dual{PyFloat_AS_DOUBLE(o), 0.0};
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!py::discard_ordinary_error()) return PyError::pending();
    return not_an_operand();
  }
  return Dual{v, 0.0};
}

// One slot serves both operand orders: a Dual on the left takes any number on
// the right; otherwise a Dual on the right takes the number on the left.
// F is the engine function of the operator (dual_add, dual_sub, dual_mul or
// dual_div, the last of which may fail).
template <auto F>
PyObject* binary(PyObject* a, PyObject* b) {
  return py::frame([&]() -> Result<Ref> {
    if (is_dual(a)) {
      Result<py::SharedBorrow> borrow = py::SharedBorrow::take(as_dual(a)->borrow);
      if (borrow.ok()) {
        const Dual right = ZTRY(dual_operand(b));
        return new_dual(ZTRY(Result<Dual>(F(as_dual(a)->value, right))));
      }
    }
    if (!is_dual(b)) return Ref::borrow(Py_NotImplemented);
    const Dual left = ZTRY(dual_operand(a));
    auto borrow = ZTRY(py::SharedBorrow::take(as_dual(b)->borrow));
    return new_dual(ZTRY(Result<Dual>(F(left, as_dual(b)->value))));
  });
}

// The float conversion of a power's exponent or modulus: false when it does
// not convert (an ordinary exception, dropped); an error when it raised
// KeyboardInterrupt, SystemExit or zorva.FatalError, which pass through.
Result<bool> float_of(PyObject* o, double& out) {
  out = PyFloat_AsDouble(o);
  if (out == -1.0 && PyErr_Occurred()) {
    if (!py::discard_ordinary_error()) return PyError::pending();
    return false;
  }
  return true;
}

// Dual ** number only; the modulus of pow(d, p, m) is accepted and ignored.
PyObject* power(PyObject* a, PyObject* b, PyObject* mod) {
  return py::frame([&]() -> Result<Ref> {
    if (!is_dual(a)) return Ref::borrow(Py_NotImplemented);
    double p, m;
    if (!ZTRY(float_of(b, p))) return Ref::borrow(Py_NotImplemented);
    if (mod != Py_None && !ZTRY(float_of(mod, m))) return Ref::borrow(Py_NotImplemented);
    auto borrow = ZTRY(py::SharedBorrow::take(as_dual(a)->borrow));
    return new_dual(dual_pow(as_dual(a)->value, p));
  });
}

PyObject* negative(PyObject* a) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_dual(a)->borrow));
    return new_dual(dual_neg(as_dual(a)->value));
  });
}

PyObject* repr(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    const std::string s = dual_repr(as_dual(self)->value);
    return py::new_str(s);
  });
}

PyObject* get_value(PyObject* self, void*) { return PyFloat_FromDouble(as_dual(self)->value.val); }
PyObject* get_derivative(PyObject* self, void*) { return PyFloat_FromDouble(as_dual(self)->value.der); }

constexpr Param p_new[] = {{"val"}, {"der"}};
constexpr Signature sig_new{"Dual", "__new__", p_new, py::CallKind::Constructor};

Result<Ref> dual_new(PyTypeObject* type, double val, double der) { return instances.make(type, Dual{val, der}); }

template <Dual (*F)(Dual)>
Result<Ref> m_chain(py::Shared<DualObject> self) {
  return new_dual(F(self->value));
}

constexpr Signature sig_sin{"Dual", "sin", {}};
constexpr Signature sig_cos{"Dual", "cos", {}};
constexpr Signature sig_exp{"Dual", "exp", {}};
constexpr Signature sig_log{"Dual", "log", {}};
constexpr Signature sig_erf{"Dual", "erf", {}};
constexpr Signature sig_gamma{"Dual", "gamma", {}};

py::ClassDef build_dual() {
  py::ClassDef def = py::object_class<Dual>(
      "zorva.Dual", "Dual",
      py::make_doc(sig_new,
                   "A dual number a + b*epsilon with epsilon**2 = 0, the foundation of\n"
                   "forward-mode automatic differentiation: `val` is the value and `der`\n"
                   "the derivative. Evaluating a function built from Dual arithmetic and\n"
                   "methods at Dual(x, 1.0) gives f(x) in the value and the exact\n"
                   "derivative f'(x) in the derivative.\n\n"
                   ">>> from zorva.calculus import Dual\n"
                   ">>> x = Dual(3.0, 1.0)\n"
                   ">>> y = x**2 + 5*x\n"
                   ">>> y.value, y.derivative\n"
                   "(24.0, 11.0)"),
      [](PyObject* o) noexcept { instances.release(o); });
  def.slots = {
      py::constructor<dual_new, sig_new>(),
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_nb_add, reinterpret_cast<void*>(binary<dual_add>)},
      {Py_nb_subtract, reinterpret_cast<void*>(binary<dual_sub>)},
      {Py_nb_multiply, reinterpret_cast<void*>(binary<dual_mul>)},
      {Py_nb_true_divide, reinterpret_cast<void*>(binary<dual_div>)},
      {Py_nb_power, reinterpret_cast<void*>(power)},
      {Py_nb_negative, reinterpret_cast<void*>(negative)},
  };
  def.methods = {
      py::method<m_chain<dual_sin>, sig_sin>("Sine of a dual number.\n\n"
                                             "Derivative: cos(u) * du/dx\n\n"
                                             ">>> from zorva.calculus import Dual\n"
                                             ">>> Dual(0.0, 1.0).sin()\nDual(val=0, der=1)"),
      py::method<m_chain<dual_cos>, sig_cos>("Cosine of a dual number.\n\n"
                                             "Derivative: -sin(u) * du/dx\n\n"
                                             ">>> from zorva.calculus import Dual\n"
                                             ">>> Dual(0.0, 1.0).cos()\nDual(val=1, der=-0)"),
      py::method<m_chain<dual_exp>, sig_exp>("Natural exponential of a dual number.\n\n"
                                             "Derivative: exp(u) * du/dx\n\n"
                                             ">>> from zorva.calculus import Dual\n"
                                             ">>> Dual(0.0, 1.0).exp()\nDual(val=1, der=1)"),
      py::method<m_chain<dual_log>, sig_log>("Natural logarithm of a dual number.\n\n"
                                             "Derivative: (1/u) * du/dx\n\n"
                                             ">>> from zorva.calculus import Dual\n"
                                             ">>> Dual(1.0, 1.0).log()\nDual(val=0, der=1)"),
      py::method<m_chain<dual_erf>, sig_erf>("Derivative: 2/sqrt(pi) * exp(-u^2) * du/dx"),
      py::method<m_chain<dual_gamma>, sig_gamma>("Derivative: gamma(u) * digamma(u) * du/dx"),
  };
  def.getset = {
      {"value", get_value, nullptr, "The value part.", nullptr},
      {"derivative", get_derivative, nullptr, "The derivative part.", nullptr},
  };
  return def;
}

}  // namespace

py::TypeHandle dual_type{build_dual};

Result<Ref> new_dual(Dual d) {
  return instances.make(dual_type, d);
}

}  // namespace zorva::calculus
