// The `array` submodule, with its own `linalg` and `nn` submodule objects.
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
// One line until the classes it will hold are built.
constexpr const char* kDoc = "zorva.array — N-dimensional float64 arrays.";
}  // namespace

Status init_array_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kDoc));
  py::Ref linalg = ZTRY(py::new_module("linalg"));
  ZTRY(init_linalg_module(linalg.get()));
  ZTRY(py::module_add_submodule(m, linalg.get()));
  py::Ref nn = ZTRY(py::new_module("nn"));
  ZTRY(init_nn_module(nn.get()));
  ZTRY(py::module_add_submodule(m, nn.get()));
  return ok();
}

}  // namespace zorva
