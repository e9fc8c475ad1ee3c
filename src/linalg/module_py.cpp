// The `linalg` submodule (built twice: top level and inside `array`).
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
// One line until its routines are built.
constexpr const char* kDoc = "zorva.linalg — Linear Algebra routines.\n";
}  // namespace

Status init_linalg_module(PyObject* m) { return py::module_set_doc(m, kDoc); }

}  // namespace zorva
