// The submodules whose contents come from more than one layer: each layer
// fills its own part, and the parts are put together here, in the documented
// order.
#include "array/autograd_py.hpp"
#include "array/module_py.hpp"
#include "lib/submodules.hpp"
#include "linalg/module_py.hpp"
#include "nn/module_py.hpp"
#include "py/module.hpp"
#include "signal/complex_vector_py.hpp"
#include "vector/module_py.hpp"

namespace zorva {

namespace {

// A submodule object of its own, filled by `fill`, added under its name.
Status add_submodule(PyObject* parent, const char* name, Status (*fill)(PyObject*)) {
  py::Ref sub = ZTRY(py::new_module(name));
  ZTRY(fill(sub.get()));
  return py::module_add_submodule(parent, sub.get());
}

}  // namespace

Status fill_vector_module(PyObject* m) {
  ZTRY(init_vector_module(m));
  ZTRY(py::module_add_class(m, signal::complex_vector_type));
  return finish_vector_module(m);
}

Status fill_array_module(PyObject* m) {
  ZTRY(init_array_module(m));
  ZTRY(py::module_add_class(m, ad::tensor_type));
  ZTRY(py::module_add_class(m, ad::sgd_type));
  ZTRY(py::module_add_class(m, ad::adam_type));
  ZTRY(add_submodule(m, "linalg", init_linalg_module));
  ZTRY(add_submodule(m, "nn", init_nn_module));
  return finish_array_module(m);
}

}  // namespace zorva
