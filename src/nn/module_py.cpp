// The `nn` submodule and its `initializers` submodule.
#include "lib/submodules.hpp"
#include "nn/nn_py.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
// One line each until their functions are built.
constexpr const char* kDoc = "zorva.nn — Neural Network building blocks.";
constexpr const char* kInitializersDoc = "zorva.nn.initializers — Weight initialization strategies.";

Status add_functions(PyObject* m, std::span<const py::Method> rows) {
  for (const py::Method& row : rows) {
    py::Ref f = ZTRY(py::new_module_function(row, m));
    ZTRY(py::module_add_function(m, f.get()));
  }
  return ok();
}

Status init_initializers_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kInitializersDoc));
  return add_functions(m, nn::initializer_functions());
}
}  // namespace

Status init_nn_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kDoc));
  ZTRY(add_functions(m, nn::nn_functions()));
  py::Ref init = ZTRY(py::new_module("initializers"));
  ZTRY(init_initializers_module(init.get()));
  ZTRY(py::module_add_submodule(m, init.get()));
  py::register_in_sys_modules("import sys; sys.modules['zorva.nn.initializers'] = init_mod", "init_mod", init.get());
  return ok();
}

}  // namespace zorva
