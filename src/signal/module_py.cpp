// The `signal` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"
#include "signal/signal_py.hpp"

namespace zorva {

Status init_signal_module(PyObject* m) {
  ZTRY(py::module_set_doc(m,
                          "zorva.signal — Signal processing operations.\n\n"
                          "Fast Fourier Transforms and one-dimensional convolutions on parallel kernels."));
  for (const py::Method* row : {&signal::fft_row, &signal::fft_styled_row, &signal::rfft_row, &signal::ifft_row,
                                &signal::convolve_row}) {
    py::Ref f = ZTRY(py::new_module_function(*row, m));
    ZTRY(py::module_add_function(m, f.get()));
  }
  return ok();
}

}  // namespace zorva
