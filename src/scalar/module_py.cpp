// The `scalar` submodule: its doc, the scalar classes and constants.
#include <limits>

#include "py/module.hpp"
#include "scalar/scalar_py.hpp"

namespace zorva::scalar {

using py::Ref;

namespace {
constexpr const char* kDoc =
    "Scalar math on 64-bit IEEE-754 floats.\n"
    "\n"
    "`Scalar` holds one float whose operations chain (Scalar(2).sqrt().exp()),\n"
    "`Complex` holds a complex number, and `LazyPipeline` fuses a chain of\n"
    "element-wise steps and a reduction into one pass over the data (loop fusion).\n"
    "\n"
    "NaN and error policy\n"
    "--------------------\n"
    "The operators +, -, *, / and ** follow IEEE-754: domain errors give NaN or an\n"
    "infinity instead of raising (only a zero divisor raises ZeroDivisionError).\n"
    "Named methods such as sqrt, log and pow check their domains and raise\n"
    "ValueError instead.\n"
    "\n"
    "Example\n"
    "-------\n"
    ">>> import zorva.scalar as zs\n"
    ">>> zs.Scalar(0.5).sin().cos().exp()\n"
    "Scalar(2.428466651858...)\n";

// Each constant is stored as a Scalar object rather than a float, so zs.pi.sqrt() chains like any
// Scalar; the local Ref drops its own reference when the function returns.
Status add_constant(PyObject* m, const char* name, double v) {
  Ref s = ZTRY(new_scalar(v));
  return py::module_add(m, name, s.get());
}
}  // namespace

// Fills m step by step and stops at the first failing step, returning its status; the three
// classes are registered before the pipeline functions and the constants.
Status fill_scalar_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kDoc));
  ZTRY(py::module_add_class(m, scalar_type));
  ZTRY(py::module_add_class(m, complex_type));
  ZTRY(py::module_add_class(m, pipeline_type));
  ZTRY(add_pipeline_functions(m));
  // The decimal literals are the nearest doubles to pi, e, 2pi, sqrt(2), ln 2 and ln 10.
  ZTRY(add_constant(m, "pi", 3.141592653589793));
  ZTRY(add_constant(m, "e", 2.718281828459045));
  ZTRY(add_constant(m, "tau", 6.283185307179586));
  ZTRY(add_constant(m, "sqrt2", 1.4142135623730951));
  ZTRY(add_constant(m, "ln2", 0.6931471805599453));
  ZTRY(add_constant(m, "ln10", 2.302585092994046));
  // inf and nan also become Scalar objects, taken from numeric_limits rather than written as
  // literals.
  ZTRY(add_constant(m, "inf", std::numeric_limits<double>::infinity()));
  ZTRY(add_constant(m, "nan", std::numeric_limits<double>::quiet_NaN()));
  return ok();
}

}  // namespace zorva::scalar
