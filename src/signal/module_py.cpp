// The `signal` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_signal_module(PyObject* m) {
  // One line until its functions are built.
  return py::module_set_doc(m, "zorva.signal — Signal processing operations.");
}

}  // namespace zorva
