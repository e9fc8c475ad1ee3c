// The `array` submodule, filled in two parts around what the layers above
// add to it: Tensor and the optimizers, the `linalg` and `nn` submodule
// objects (the module entry composes it).
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

// The doc and Array.
Status init_array_module(PyObject* m);
// LazyArray, MmapArray, the chunk iterators and the functions.
Status finish_array_module(PyObject* m);

}  // namespace zorva
