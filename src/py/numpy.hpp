// NumPy exchange through NumPy's C API. The API table is fetched on first
// use, not at import: zorva imports without NumPy, and only the functions
// that hand data to NumPy need it.
#pragma once
#include <Python.h>

#include <cstddef>
#include <span>

#include "core/error.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// Fetches NumPy's C-API table once per process (ImportError and the like
// when NumPy cannot be imported).
Status ensure_numpy_api();

// numpy.asarray(array, dtype=dtype, copy=copy), each keyword passed only
// when it is given (not null): NumPy's array protocol on a fresh array.
Result<Ref> numpy_asarray(PyObject* array, PyObject* dtype, PyObject* copy);

// A new one-dimensional float64 ndarray holding a copy of `values`.
Result<Ref> numpy_array_from_f64(std::span<const double> values);

// A one-dimensional float64 ndarray in native byte order, read in place.
struct F64View {
  const char* data;
  size_t size;
  ptrdiff_t stride;  // in bytes
};
// True and the view when `o` is such an array (an exact ndarray); false,
// with nothing pending, for anything else.
bool numpy_f64_view(PyObject* o, F64View& out) noexcept;

}  // namespace zorva::py
