// The `constants` submodule: twenty named floats. Each irrational constant is
// the double nearest to its mathematical value, written as the shortest
// decimal that reads back as that double.
#include <bit>
#include <cstdint>
#include <limits>

#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
// A name and a double, each added to the module as a float attribute under that name.
struct Constant {
  const char* name;
  double value;
};

// Read in table order by fill_constants_module. INF and NEG_INF come from numeric_limits, and NAN
// from a fixed bit pattern through bit_cast.
const Constant kConstants[] = {
    {"PI", 3.141592653589793},
    {"TAU", 6.283185307179586},
    {"E", 2.718281828459045},
    {"PHI", 1.618033988749895},
    {"SQRT_2", 1.4142135623730951},
    {"SQRT_3", 1.7320508075688772},
    {"SQRT_5", 2.23606797749979},
    {"SQRT_1_2", 0.7071067811865476},
    {"LN_2", 0.6931471805599453},
    {"LN_10", 2.302585092994046},
    {"LOG2_E", 1.4426950408889634},
    {"LOG10_E", 0.4342944819032518},
    {"EPSILON_F32", 1.1920928955078125e-07},
    {"EPSILON_F64", 2.220446049250313e-16},
    {"MAX_F32", 3.4028234663852886e+38},
    {"MAX_F64", 1.7976931348623157e+308},
    {"MIN_POSITIVE_F64", 2.2250738585072014e-308},
    {"INF", std::numeric_limits<double>::infinity()},
    {"NEG_INF", -std::numeric_limits<double>::infinity()},
    {"NAN", std::bit_cast<double>(uint64_t{0x7FF8000000000000})},
};

// Becomes the module's __doc__ string.
constexpr const char* kDoc =
    "Mathematical and physical constants.\n\nProvides high-precision constants including PI, E, PHI, TAU, "
    "and machine epsilons, bypassing Python's `math` module overhead.";
}  // namespace

// Sets __doc__ first, then each constant in table order. ZTRY returns at the first failure, so any
// constants added before it stay on the module.
Status fill_constants_module(PyObject* m) {
  py::Ref doc = ZTRY(py::new_ref(PyUnicode_FromString(kDoc)));
  ZTRY(py::module_add(m, "__doc__", doc.get()));
  for (const Constant& c : kConstants) {
    py::Ref v = ZTRY(py::new_float(c.value));
    ZTRY(py::module_add(m, c.name, v.get()));
  }
  return ok();
}

}  // namespace zorva
