// The classes and submodules whose contents come from more than one layer:
// each layer contributes its own groups of members or its part of a module,
// and they are put together here, in the documented order.
#include <utility>
#include <vector>

#include "array/array_py.hpp"
#include "array/module_py.hpp"
#include "autograd/autograd_py.hpp"
#include "geometry/pairwise_py.hpp"
#include "lib/submodules.hpp"
#include "linalg/linalg_py.hpp"
#include "linalg/module_py.hpp"
#include "nn/module_py.hpp"
#include "nn/nn_py.hpp"
#include "py/module.hpp"
#include "scalar/scalar_py.hpp"
#include "signal/complex_vector_py.hpp"
#include "stats/correlation_py.hpp"
#include "vector/module_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva {

namespace {

// A submodule object of its own, filled by `fill`, added under its name.
Status add_submodule(PyObject* parent, const char* name, Status (*fill)(PyObject*)) {
  py::Ref sub = ZTRY(py::new_module(name));
  ZTRY(fill(sub.get()));
  return py::module_add_submodule(parent, sub.get());
}

// Vector's members: the vector layer's groups, lazy from the scalar layer
// and into_array from the array layer.
void vector_members(py::ClassDef& def) {
  vec::Rows rows;
  vec::add_constructor_members(rows);
  vec::add_sum_range_member(rows);
  vec::add_list_members(rows);
  scalar::add_vector_members(rows);
  vec::add_power_member(rows);
  arr::add_vector_members(rows);
  vec::add_numpy_members(rows);
  vec::add_arith_members(rows);
  vec::add_reduction_members(rows);
  vec::add_normalize_members(rows);
  vec::add_spread_members(rows);
  vec::add_order_statistic_members(rows);
  vec::add_norm_members(rows);
  vec::add_predicate_members(rows);
  vec::add_filter_members(rows);
  vec::add_sequence_members(rows);
  vec::add_map_members(rows);
  vec::add_sigmoid_member(rows);
  vec::add_scalar_param_members(rows);
  def.slots.insert(def.slots.end(), rows.slots.begin(), rows.slots.end());
  def.methods = std::move(rows.methods);
}

// Array's members: the array layer's groups, distance and cdist from
// geometry, correlation_matrix from stats, the linear-algebra methods and
// the neural-network methods.
void array_members(py::ClassDef& def) {
  std::vector<py::Method>& rows = def.methods;
  arr::add_core_members(rows);
  arr::add_maths_members(rows);
  arr::add_reduction_members(rows);
  geometry::add_array_members(rows);
  stats::add_array_members(rows);
  linalg::add_array_members(rows);
  linalg::add_positive_definite_member(rows);
  nn::add_array_members(rows);
  arr::add_file_members(rows);
  arr::add_exchange_members(rows);
  arr::add_lazy_member(rows);
}

}  // namespace

void compose_classes() {
  vec::vector_type.set_members(vector_members);
  vec::set_element_object(scalar::new_scalar);
  vec::set_array_reader(arr::vector_from_array);
  arr::array_type.set_members(array_members);
}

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
