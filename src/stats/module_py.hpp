// The `stats` submodule.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status init_stats_module(PyObject* m);

}  // namespace zorva
