// The integration and root-finding functions of the calculus submodule. They
// run on the caller's thread with the interpreter lock held: two of them call
// back into Python, and an exception raised there ends the call at once.
#include "calculus/dual_py.hpp"
#include "calculus/integration.hpp"
#include "vector/vector_py.hpp"

namespace zorva::calculus {

using namespace py::names;
using vec::VectorArg;

namespace {

// f(x) for a new float x, its result through the float conversion.
Result<double> call_real(PyObject* f, double x) {
  // Any exception from making the argument, from the call itself or from the float conversion is
  // returned as the pending error, so simpson_rule stops and the Python caller sees that exception
  // unchanged.
  Ref arg = ZTRY(py::new_float(x));
  Ref r = ZTRY(py::new_ref(PyObject_CallOneArg(f, arg.get())));
  const double v = PyFloat_AsDouble(r.get());
  // A result of -1.0 is a legal value too; only a pending exception marks the conversion as
  // failed.
  if (v == -1.0 && PyErr_Occurred()) return PyError::pending();
  return v;
}

// f(Dual(x, 1)); the result must be a Dual.
Result<Dual> call_dual(PyObject* f, Dual x) {
  // Each round makes a new Dual object for f; a result of any other type becomes a conversion
  // error naming Dual rather than being coerced.
  Ref arg = ZTRY(new_dual(x));
  Ref r = ZTRY(py::new_ref(PyObject_CallOneArg(f, arg.get())));
  if (!is_dual(r.get())) return py::cannot_convert(r.get(), "Dual");
  return py::value_of<Dual>(r.get());
}

// The spans may point into sx and sy, so those buffers live in this frame until trapezoid_sum has
// returned; inputs of unequal length come back as ValueError.
Result<Ref> f_trapezoidal(const VectorArg& x, const VectorArg& y) {
  vec::OwnedBuffer sx, sy;
  std::span<const double> xv = vec::materialize(x.value(), sx);
  std::span<const double> yv = vec::materialize(y.value(), sy);
  return py::new_float(ZTRY(trapezoid_sum(xv, yv)));
}

// The lambda turns each Python call into a Result, so the first exception raised by f ends the
// loop; n = 100 means 101 calls of f.
Result<Ref> f_simpson(PyObject* f, double a, double b, uint64_t n) {
  return py::new_float(ZTRY(simpson_rule([f](double x) { return call_real(f, x); }, a, b, n)));
}

// For Vector([1, 4, 9]) and dx = 1, one Simpson panel gives (1 + 16 + 9) / 3 = 8.666...
Result<Ref> f_simpson_array(const VectorArg& y, double dx) {
  vec::OwnedBuffer scratch;
  return py::new_float(ZTRY(simpson_samples(vec::materialize(y.value(), scratch), dx)));
}

// Starting from 1.5 on x**2 - 2, the first round sees the value 0.25 and the derivative 3 and
// moves x to 1.41666...
Result<Ref> f_newton(PyObject* f, double x0, double tol, uint64_t max_iter) {
  return py::new_float(ZTRY(newton([f](Dual x) { return call_dual(f, x); }, x0, tol, max_iter)));
}

// These are the names Python callers use as keywords, in the order of each function's parameters.
constexpr Param p_trapezoidal[] = {{"x"}, {"y"}};
constexpr Param p_simpson[] = {{"f"}, {"a"}, {"b"}, {"n"}};
constexpr Param p_simpson_array[] = {{"y"}, {"dx"}};
constexpr Param p_newton[] = {{"f"}, {"x0"}, {"tol"}, {"max_iter"}};
constexpr Signature sig_trapezoidal{nullptr, "integrate_trapezoidal", p_trapezoidal, CallKind::Function};
constexpr Signature sig_simpson{nullptr, "integrate_simpson", p_simpson, CallKind::Function};
constexpr Signature sig_simpson_array{nullptr, "integrate_simpson_array", p_simpson_array, CallKind::Function};
constexpr Signature sig_newton{nullptr, "find_root_newton", p_newton, CallKind::Function};

}  // namespace

// These rows are declared in dual_py.hpp and registered by init_calculus_module.
const py::Method integrate_trapezoidal_row = py::method<f_trapezoidal, sig_trapezoidal>(
    "Compute the definite integral of `y` with respect to `x` using the trapezoidal rule.\n\n"
    ">>> from zorva.vector import Vector\n"
    ">>> from zorva.calculus import integrate_trapezoidal\n"
    ">>> integrate_trapezoidal(Vector([0, 1, 2]), Vector([1, 1, 1]))\n"
    "2.0");
const py::Method integrate_simpson_row = py::method<f_simpson, sig_simpson>(
    "Compute the definite integral of a function `f` from `a` to `b` using Simpson's Rule.\n"
    "Requires `n` (number of sub-intervals) to be even.\n\n"
    ">>> from zorva.calculus import integrate_simpson\n"
    ">>> integrate_simpson(lambda x: x**2, 0.0, 1.0, 100)  # about 1/3\n"
    "0.3333333333333334");
const py::Method integrate_simpson_array_row = py::method<f_simpson_array, sig_simpson_array>(
    "Compute the definite integral of evenly spaced data using Simpson's Rule.\n"
    "It uses Simpson's 1/3 rule and, for an even number of points, the trapezoidal\n"
    "rule on the final interval.\n\n"
    ">>> from zorva.vector import Vector\n"
    ">>> from zorva.calculus import integrate_simpson_array\n"
    ">>> integrate_simpson_array(Vector([1, 4, 9]), 1.0)\n"
    "8.666666666666666");
const py::Method find_root_newton_row = py::method<f_newton, sig_newton>(
    "Root finding using Newton's method with Automatic Differentiation.\n\n"
    "It uses the derivative information carried by `Dual` numbers to find the\n"
    "roots of f(x) = 0, with no step size to choose.\n\n"
    "Args:\n"
    "    f: a function that accepts and returns a `zorva.calculus.Dual` number\n"
    "    x0: initial guess\n"
    "    tol: convergence tolerance\n"
    "    max_iter: maximum number of iterations\n\n"
    ">>> from zorva.calculus import find_root_newton\n"
    ">>> f = lambda x: x**2 - 2\n"
    ">>> find_root_newton(f, 1.5, 1e-7, 10)\n"
    "1.4142135623746899");

}  // namespace zorva::calculus
