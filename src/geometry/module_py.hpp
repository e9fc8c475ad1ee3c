// The `geometry` submodule.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status init_geometry_module(PyObject* m);

}  // namespace zorva
