// The `stats` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
// One line until its functions are built.
constexpr const char* kDoc = "zorva.stats — high-performance parallelized statistical analysis.";
}  // namespace

Status init_stats_module(PyObject* m) { return py::module_set_doc(m, kDoc); }

}  // namespace zorva
