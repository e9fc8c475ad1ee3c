// The `calculus` submodule.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status init_calculus_module(PyObject* m);

}  // namespace zorva
