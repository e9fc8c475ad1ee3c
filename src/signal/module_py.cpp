// The `signal` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

Status init_signal_module(PyObject* m) {
  return py::module_set_doc(m,
                            "zorva.signal — Signal processing operations.\n\n"
                            "Fast Fourier Transforms and one-dimensional convolutions on parallel kernels.");
}

}  // namespace zorva
