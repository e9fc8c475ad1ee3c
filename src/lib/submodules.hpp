// The parts of the module that the module entry composes itself: the classes
// and submodules built from several layers' pieces, the constants and the
// top-level reductions.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

// Hands the classes built from several layers their members (and Vector the
// conversions it takes from the layers above); runs before any type is made.
void compose_classes();

Status fill_constants_module(PyObject* m);
// The vector submodule: Vector and VectorIter, ComplexVector, the functions.
Status fill_vector_module(PyObject* m);
// The array submodule: Array, Tensor and the optimizers, the linalg and nn
// submodule objects, the lazy and memory-mapped classes, the functions.
Status fill_array_module(PyObject* m);

// The top-level functions sum, mean, min and max.
Status add_toplevel_reductions(PyObject* top);

}  // namespace zorva
