// FFTW takes every byte of its memory (plans, their tables, the scratch of a
// running transform) through two functions of its own, called across the
// library boundary. Defined here, in the extension itself, they come first in
// the lookup order of FFTW's calls, so FFTW's memory comes from this
// library's blocks: large tables from mappings given back the moment a plan
// goes, where the C heap would keep them until trimmed, and every plan's
// size known to the byte. When FFTW was loaded and bound by someone else
// first, its own functions stay in use and fft.cpp notices
// (fftw_memory_routed).
#include <cstddef>

#include "signal/fft.hpp"

extern "C" {
[[gnu::visibility("default")]] void* fftw_kernel_malloc(size_t bytes) {
  return zorva::signal::fftw_memory_alloc(bytes);
}
[[gnu::visibility("default")]] void fftw_kernel_free(void* p) { zorva::signal::fftw_memory_free(p); }
}
