// The `linalg` submodule (built twice: top level and inside `array`).
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status init_linalg_module(PyObject* m);

}  // namespace zorva
