// The `calculus` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_calculus_module(PyObject* m) {
  // One line until its functions are built.
  return py::module_set_doc(m, "zorva.calculus — Advanced automatic differentiation and numerical integration.");
}

}  // namespace zorva
