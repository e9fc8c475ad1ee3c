// The `special` submodule.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status init_special_module(PyObject* m);

}  // namespace zorva
