// The fill functions of the submodules, one per owning subsystem.
#pragma once
#include <Python.h>

#include "core/error.hpp"

namespace zorva {

Status fill_constants_module(PyObject* m);
Status init_stats_module(PyObject* m);
Status init_vector_module(PyObject* m);
Status init_array_module(PyObject* m);
Status init_linalg_module(PyObject* m);
Status init_nn_module(PyObject* m);
Status init_geometry_module(PyObject* m);
Status init_special_module(PyObject* m);
Status init_signal_module(PyObject* m);
Status init_calculus_module(PyObject* m);

// The top-level functions sum, mean, min and max.
Status add_toplevel_reductions(PyObject* top);

}  // namespace zorva
