// The `array` submodule.
#include "array/array_py.hpp"
#include "array/lazy/lazy_py.hpp"
#include "array/module_py.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
// The module's docstring, set by init_array_module.
constexpr const char* kDoc =
    "zorva.array — N-dimensional float64 arrays.\n"
    "\n"
    "The `Array` class holds N-dimensional data with broadcasting arithmetic,\n"
    "reductions and matrix products; `Tensor` adds automatic differentiation.\n"
    "Element-wise work runs in parallel from 8,192 elements. Small arrays are held\n"
    "inline, larger ones in shared heap buffers, and memory-mapped files serve data\n"
    "larger than memory. Arrays exchange data with NumPy.\n"
    "\n"
    "Example:\n"
    "    >>> import zorva.array as za\n"
    "    >>> a = za.randn(1000, 1000)\n"
    "    >>> b = za.ones(1000, 1000)\n"
    "    >>> (a * b).exp().sum()  # random, near 10**6 * e**0.5 = 1648721.27\n"
    "    16...\n";
}  // namespace

// This is the first of the two parts and runs before the layers above add their classes. ZTRY
// returns the first failing step's error, and the later steps are skipped.
Status init_array_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kDoc));
  ZTRY(py::module_add_class(m, arr::array_type));
  return ok();
}

// Both lazy classes and their iterators are added before the functions. A failure stops the
// remaining additions but leaves the earlier ones in the module. The MmapChunkIterator type is
// placed here although its qualified name is top-level.
Status finish_array_module(PyObject* m) {
  ZTRY(py::module_add_class(m, arr::lazy_array_type));
  ZTRY(py::module_add_class(m, arr::mmap_array_type));
  ZTRY(py::module_add_class(m, arr::chunk_iterator_type));
  ZTRY(py::module_add_class(m, arr::mmap_chunk_iterator_type));
  return py::module_add_functions(m, arr::array_module_functions());
}

}  // namespace zorva
