// The `nn` submodule (built twice: top level and inside `array`) and its `initializers` submodule.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status init_nn_module(PyObject* m);

}  // namespace zorva
