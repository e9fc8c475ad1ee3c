// The `signal` submodule.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status init_signal_module(PyObject* m);

}  // namespace zorva
