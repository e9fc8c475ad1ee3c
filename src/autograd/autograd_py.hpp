// The Python classes Tensor, SGD and Adam.
#pragma once
#include <Python.h>

#include "autograd/optimizers.hpp"
#include "autograd/tensor.hpp"
#include "py/class.hpp"

namespace zorva::ad {

using TensorObject = py::Object<Tensor>;

extern py::TypeHandle tensor_type;
extern py::TypeHandle sgd_type;
extern py::TypeHandle adam_type;

inline bool is_tensor(PyObject* o) noexcept { return tensor_type.check(o); }
// A handle of a Tensor object, copied under a shared borrow (it carries the
// object's own flag).
Result<Tensor> handle_of(PyObject* o);
Result<py::Ref> new_tensor_object(Tensor t);

}  // namespace zorva::ad
