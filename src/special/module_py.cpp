// The `special` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_special_module(PyObject* m) {
  // One line until its functions are built.
  return py::module_set_doc(m, "zorva.special — Special mathematical functions.\n");
}

}  // namespace zorva
