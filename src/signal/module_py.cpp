// The `signal` submodule.
#include "signal/module_py.hpp"
#include "py/module.hpp"
#include "signal/signal_py.hpp"

namespace zorva {

Status init_signal_module(PyObject* m) {
  // The submodule's docstring is set before any function is added.
  ZTRY(py::module_set_doc(m,
                          "zorva.signal — Signal processing operations.\n\n"
                          "Fast Fourier Transforms and one-dimensional convolutions on parallel kernels."));
  // The rows are added in this array's order: the four transforms from fft_py.cpp, then
  // convolve_row.
  const py::Method rows[] = {signal::fft_row, signal::fft_styled_row, signal::rfft_row, signal::ifft_row,
                             signal::convolve_row};
  return py::module_add_functions(m, rows);
}

}  // namespace zorva
