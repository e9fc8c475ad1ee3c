// The `calculus` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_calculus_module(PyObject* m) {
  return py::module_set_doc(m,
                            "zorva.calculus — Advanced automatic differentiation and numerical integration.\n\n"
                            "Exact derivatives by forward-mode automatic differentiation with dual numbers, and\n"
                            "numerical integration by the trapezoidal and Simpson rules.\n\n"
                            "Features:\n"
                            "- `Dual`: forward-mode dual numbers (value and derivative)\n"
                            "- `integrate_trapezoidal`, `integrate_simpson`: numerical integration\n"
                            "- `find_root_newton`: Newton root finding\n");
}

}  // namespace zorva
