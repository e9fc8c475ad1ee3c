// The `vector` submodule, filled in two parts around the classes the layers
// above add to it (the module entry composes it).
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

// The doc, Vector and VectorIter.
Status init_vector_module(PyObject* m);
// The functions, in their documented order.
Status finish_vector_module(PyObject* m);

}  // namespace zorva
