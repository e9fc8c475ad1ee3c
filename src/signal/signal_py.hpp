// The function rows of the signal submodule, contributed by the files that
// implement them and registered by module_py.cpp in the documented order.
#pragma once
#include "py/class.hpp"

namespace zorva::signal {

// fft, fft_styled, rfft and ifft (fft_py.cpp).
extern const py::Method fft_row, fft_styled_row, rfft_row, ifft_row;
// convolve (convolution_py.cpp).
extern const py::Method convolve_row;

}  // namespace zorva::signal
