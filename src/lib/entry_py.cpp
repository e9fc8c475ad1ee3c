// The extension entry and the top-level module body.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "array/array_py.hpp"
#include "array/lazy/lazy_py.hpp"
#include "autograd/autograd_py.hpp"
#include "calculus/module_py.hpp"
#include "geometry/module_py.hpp"
#include "lib/submodules.hpp"
#include "linalg/module_py.hpp"
#include "nn/module_py.hpp"
#include "py/frame.hpp"
#include "py/module.hpp"
#include "scalar/scalar_py.hpp"
#include "signal/module_py.hpp"
#include "special/module_py.hpp"
#include "stats/module_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva {

namespace {

// Holds -1 until an interpreter imports the module. PyInit__zorva claims it with a
// compare-exchange, and every later import must come from that same interpreter id.
std::atomic<int64_t> first_interpreter_id{-1};
// Once set, it is never released, so later imports in the same interpreter get this module back
// instead of a new one.
PyObject* module_cell = nullptr;  // the module after its first complete initialisation

using Fill = Status (*)(PyObject*);

// statement is Python run by register_in_sys_modules. Inside it, local names the submodule object,
// so the statement can store it in sys.modules under its dotted name.
struct Submodule {
  const char* name;
  Fill fill;
  const char* statement;
  const char* local;
};

// Submodules are built, filled and attached in this order, so a fill function runs only after the
// entries above it.
const Submodule kSubmodules[] = {
    {"constants", fill_constants_module, "import sys; sys.modules['zorva.constants'] = constants_mod", "constants_mod"},
    {"scalar", scalar::fill_scalar_module, "import sys; sys.modules['zorva.scalar'] = scalar_mod", "scalar_mod"},
    {"stats", init_stats_module, "import sys; sys.modules['zorva.stats'] = stats_mod", "stats_mod"},
    {"vector", fill_vector_module, "import sys; sys.modules['zorva.vector'] = vector_mod", "vector_mod"},
    {"array", fill_array_module, "import sys; sys.modules['zorva.array'] = array_mod", "array_mod"},
    {"linalg", init_linalg_module, "import sys; sys.modules['zorva.linalg'] = linalg_mod", "linalg_mod"},
    {"nn", init_nn_module, "import sys; sys.modules['zorva.nn'] = nn_mod", "nn_mod"},
    {"geometry", init_geometry_module, "import sys; sys.modules['zorva.geometry'] = geom_mod", "geom_mod"},
    {"special", init_special_module, "import sys; sys.modules['zorva.special'] = special_mod", "special_mod"},
    {"signal", init_signal_module, "import sys; sys.modules['zorva.signal'] = signal_mod", "signal_mod"},
    {"calculus", init_calculus_module, "import sys; sys.modules['zorva.calculus'] = calculus_mod", "calculus_mod"},
};

// compose_classes runs before any submodule is filled, so Vector and Array already have their
// members when fill functions add those classes.
Status init_top_module(PyObject* top) {
  compose_classes();
  ZTRY(py::watch_interpreter_exit());
  for (const Submodule& s : kSubmodules) {
    py::Ref sub = ZTRY(py::new_module(s.name));
    ZTRY(s.fill(sub.get()));
    ZTRY(py::module_add_submodule(top, sub.get()));
    py::register_in_sys_modules(s.statement, s.local, sub.get());
  }
  // Top-level functions, then classes; the others join as their subsystems
  // are built. loop_range is the scalar submodule's function record, bound
  // here to the top-level module.
  py::Ref loop_range = ZTRY(py::new_module_function(scalar::loop_range_row(), top));
  ZTRY(py::module_add_function(top, loop_range.get()));
  ZTRY(add_toplevel_reductions(top));
  ZTRY(py::module_add_class(top, scalar::scalar_type));
  ZTRY(py::module_add_class(top, vec::vector_type));
  ZTRY(py::module_add_class(top, arr::array_type));
  ZTRY(py::module_add_class(top, ad::tensor_type));
  ZTRY(py::module_add_class(top, arr::lazy_array_type));
  // The fatal-error class is reachable from the package but listed in no __all__.
  PyObject* fatal_class = py::fatal_error_class();
  // A null class or a failed setattr leaves a Python error set, which PyError::pending passes on.
  if (!fatal_class || PyObject_SetAttrString(top, "FatalError", fatal_class) < 0) return PyError::pending();
  return ok();
}

// Size 0 and no method table: every function, class and submodule is added by init_top_module, not
// here.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_zorva",
    "zorva: a high-performance, multi-threaded mathematical toolkit for Python.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// If init_top_module fails, the Ref m still owns the module and drops it. Only a successful first
// build releases m into module_cell, which then keeps it for later imports.
Result<py::Ref> create_extension_module() {
  py::Ref m = py::Ref::steal(PyModule_Create(&module_def));
  if (!m) return PyError::pending();
  ZTRY(init_top_module(m.get()));
  if (!module_cell) module_cell = m.release();
  return py::Ref::borrow(module_cell);
}

}  // namespace

}  // namespace zorva

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__zorva() {
  using namespace zorva;
  return py::frame([]() -> Result<py::Ref> {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    // An id of -1 means the interpreter id could not be read and a Python error is set.
    if (id == -1) return PyError::pending();
    int64_t expected = -1;
    // If the exchange fails, expected now holds the stored id. The import is refused only when
    // that id is not the current interpreter's.
    if (!first_interpreter_id.compare_exchange_strong(expected, id) && expected != id)
      return err::ImportError(
          "zorva does not support sub-interpreters: it can only be imported once per process, "
          "into the interpreter that imported it first");
    if (module_cell) return py::Ref::borrow(module_cell);
    return create_extension_module();
  });
}
