// The `special` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_special_module(PyObject* m) {
  return py::module_set_doc(m,
                            "zorva.special — Special mathematical functions.\n\n"
                            "High-precision Gamma and Error functions that work across scalars, vectors and arrays.");
}

}  // namespace zorva
