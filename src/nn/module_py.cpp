// The `nn` submodule and its `initializers` submodule.
#include "nn/module_py.hpp"
#include "nn/nn_py.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
constexpr const char* kDoc =
    "zorva.nn — Neural Network building blocks.\n"
    "\n"
    "Activations: relu, sigmoid, leaky_relu, gelu, softmax\n"
    "Losses: mse_loss, cross_entropy_loss\n"
    "Layers: batch_norm, layer_norm, dropout\n"
    "\n"
    "Weight initializers are in the submodule `initializers`.";
constexpr const char* kInitializersDoc =
    "zorva.nn.initializers — Weight initialization strategies.\n"
    "\n"
    "Offers Glorot (Xavier) and He (Kaiming) initializations, each drawing a new\n"
    "Array whose dimensions are given as separate arguments (glorot_uniform(64, 32)):\n"
    "- glorot_uniform, he_uniform: uniform draws\n"
    "- glorot_normal, he_normal: normal draws";

// Sets the docstring before adding the four initializer functions; the first failing step returns
// its error and the steps after it are skipped.
Status init_initializers_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kInitializersDoc));
  return py::module_add_functions(m, nn::initializer_functions());
}
}  // namespace

// Fills m in a fixed order: the docstring, the nn functions, then the initializers submodule. A
// failure at any step returns at once, and m keeps whatever was already added.
Status init_nn_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kDoc));
  ZTRY(py::module_add_functions(m, nn::nn_functions()));
  py::Ref init = ZTRY(py::new_module("initializers"));
  ZTRY(init_initializers_module(init.get()));
  ZTRY(py::module_add_submodule(m, init.get()));
  // Registers the submodule under its dotted name in sys.modules, so an import of
  // zorva.nn.initializers can find this module object.
  py::register_in_sys_modules("import sys; sys.modules['zorva.nn.initializers'] = init_mod", "init_mod", init.get());
  return ok();
}

}  // namespace zorva
