// The `vector` submodule.
#include "py/module.hpp"
#include "vector/module_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva {

namespace {
// The module's docstring, which init_vector_module sets before it adds either class.
constexpr const char* kDoc =
    "zorva.vector — parallel element-wise math on one-dimensional numeric data.\n"
    "\n"
    "The `Vector` class holds float64 values; the functional wrappers of this module\n"
    "apply the same operations to vectors. Work on vectors of 8,192 elements or more\n"
    "runs in parallel on all cores. Storage is tiered: small vectors are held inline,\n"
    "larger ones in a shared copy-on-write buffer. `Vector.lazy()` bridges into a\n"
    "fused `LazyPipeline`.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> v = Vector([1, 2, 3])\n"
    "    >>> print(v.mul_scalar(2).sum())\n"
    "    12.0\n";
}  // namespace

// Each ZTRY returns the first failing Status at once, so a failure leaves the later steps undone,
// for example the classes not added if setting the doc fails.
Status init_vector_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kDoc));
  ZTRY(py::module_add_class(m, vec::vector_type));
  ZTRY(py::module_add_class(m, vec::vector_iter_type));
  return ok();
}

// Every add_* call appends rows to one table, and the module receives them all in a single
// module_add_functions call, so reordering these calls reorders the listed functions.
Status finish_vector_module(PyObject* m) {
  // The functions in their documented order.
  vec::Functions rows;
  vec::add_constructor_functions(rows);
  vec::add_sum_range_function(rows);
  vec::add_random_functions(rows);
  vec::add_map_functions(rows);
  vec::add_reduction_functions(rows);
  vec::add_order_statistic_functions(rows);
  vec::add_extreme_functions(rows);
  vec::add_arith_functions(rows);
  vec::add_predicate_functions(rows);
  // The Status of this one call is the function's result.
  return py::module_add_functions(m, rows);
}

}  // namespace zorva
