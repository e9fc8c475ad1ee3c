// The `calculus` submodule.
#include "calculus/dual_py.hpp"
#include "calculus/module_py.hpp"
#include "py/module.hpp"

namespace zorva {

// Fills the submodule in order: its docstring, then the Dual class, then the four functions; ZTRY
// returns the error of the first step that fails and skips the rest.
Status init_calculus_module(PyObject* m) {
  ZTRY(py::module_set_doc(m,
                          "zorva.calculus — Advanced automatic differentiation and numerical integration.\n\n"
                          "Exact derivatives by forward-mode automatic differentiation with dual numbers, and\n"
                          "numerical integration by the trapezoidal and Simpson rules.\n\n"
                          "Features:\n"
                          "- `Dual`: forward-mode dual numbers (value and derivative)\n"
                          "- `integrate_trapezoidal`, `integrate_simpson`: numerical integration\n"
                          "- `find_root_newton`: Newton root finding\n"));
  ZTRY(py::module_add_class(m, calculus::dual_type));
  // The rows are copied from the Method values defined in integration_py.cpp into one local array,
  // which is handed as a whole to module_add_functions.
  const py::Method rows[] = {
      calculus::integrate_trapezoidal_row,
      calculus::integrate_simpson_row,
      calculus::integrate_simpson_array_row,
      calculus::find_root_newton_row,
  };
  return py::module_add_functions(m, rows);
}

}  // namespace zorva
