// NumPy exchange through NumPy's C API. The API table is fetched on first
// use, not at import: zorva imports without NumPy, and only the functions
// that hand data to NumPy need it.
#pragma once
#include <Python.h>

#include <span>

#include "core/error.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// Fetches NumPy's C-API table once per process (ImportError and the like
// when NumPy cannot be imported).
Status ensure_numpy_api();

// A new one-dimensional float64 ndarray holding a copy of `values`.
Result<Ref> numpy_array_from_f64(std::span<const double> values);

}  // namespace zorva::py
