// The `special` submodule: gamma, ln_gamma and erf over numbers, sequences
// and Vectors (lazily over virtual ones). They keep the interpreter lock.
#include <cstring>

#include "array/array_py.hpp"
#include "py/module.hpp"
#include "special/module_py.hpp"
#include "special/special_map.hpp"
#include "vector/vector_py.hpp"

namespace zorva {

using namespace py::names;
using special::Rule;

namespace {

// A NumPy array of one or more dimensions. Its float conversion succeeds for
// one element (with NumPy's deprecation warning), which would make a
// one-element array give a float where every longer one gives a Vector.
bool is_numpy_array_with_dimensions(PyObject* o) {
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") != 0) return false;
  Ref ndim = Ref::steal(PyObject_GetAttrString(o, "ndim"));
  if (!ndim) {
    PyErr_Clear();
    return false;
  }
  const long n = PyLong_AsLong(ndim.get());
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return n > 0;
}

// The dispatch shared by the three functions, first match wins: an Array
// that can be borrowed (a new Array of its shape), a Vector that can be
// borrowed, then anything the interpreter's float conversion takes,
// then a sequence of numbers. A Vector being mutated, or a failed float
// conversion, is not an error by itself: the object goes on to the later
// cases, whose errors are raised (without an argument prefix). NumPy arrays
// other than 0-d ones are always read as sequences.
template <Rule R>
Result<Ref> f_special(PyObject* data) {
  if (arr::is_array(data)) {
    arr::ArrayObject* obj = arr::as_array(data);
    Result<py::SharedBorrow> borrow = py::SharedBorrow::take(obj->borrow);
    if (borrow.ok()) {
      const arr::Array hold = arr::to_contiguous(obj->value);
      const std::span<const double> in = arr::as_slice(hold);
      vec::OwnedBuffer out = vec::OwnedBuffer::allocate(in.size());
      special::map_values(R, in.data(), out.data(), in.size());
      return arr::new_array_object(arr::array_from_parts(std::move(out), obj->value.shape));
    }
  }
  if (vec::is_vector(data)) {
    vec::VectorObject* obj = vec::as_vector(data);
    Result<py::SharedBorrow> borrow = py::SharedBorrow::take(obj->borrow);
    if (borrow.ok()) return vec::new_vector_object(special::map_storage(R, obj->value));
  }
  if (!is_numpy_array_with_dimensions(data)) {
    const double x = PyFloat_AsDouble(data);
    if (!(x == -1.0 && PyErr_Occurred())) return py::new_float(special::apply_rule(R, x));
    PyErr_Clear();
  }
  vec::Storage values = ZTRY(vec::vector_from_any(data));
  return vec::new_vector_object(special::map_storage(R, values));
}

constexpr Param p_data[] = {{"data"}};
constexpr Signature sig_gamma{nullptr, "gamma", p_data, CallKind::Function};
constexpr Signature sig_ln_gamma{nullptr, "ln_gamma", p_data, CallKind::Function};
constexpr Signature sig_erf{nullptr, "erf", p_data, CallKind::Function};

const py::Method kRows[] = {
    py::method<f_special<Rule::Gamma>, sig_gamma>(
        "Compute the Gamma function Γ(x).\n\n"
        "Works across scalars, vectors and arrays: a number gives a float, a Vector or\n"
        "a sequence of numbers gives a Vector, an Array an Array of the same shape.\n\n"
        "Example:\n"
        "    >>> from zorva import special\n"
        "    >>> special.gamma(5.0)\n"
        "    24.0"),
    py::method<f_special<Rule::LnGamma>, sig_ln_gamma>(
        "Compute the natural logarithm of the Gamma function, ln |Γ(x)|.\n\n"
        "Faster and more numerically stable than taking the logarithm of `gamma`\n"
        "(no overflow for large x).\n\n"
        "Example:\n"
        "    >>> from zorva import special\n"
        "    >>> special.ln_gamma(10.0)\n"
        "    12.801827480081469"),
    py::method<f_special<Rule::Erf>, sig_erf>("Compute the Error function erf(x).\n\n"
                                              "erf(x) = (2/√π) · ∫ exp(-t²) dt, integrated from 0 to x.\n\n"
                                              "Examples:\n"
                                              "    >>> from zorva import special\n"
                                              "    >>> special.erf(0.0)\n"
                                              "    0.0\n"
                                              "    >>> special.erf(1.0)\n"
                                              "    0.8427007929497149"),
};

}  // namespace

Status init_special_module(PyObject* m) {
  ZTRY(py::module_set_doc(m,
                          "zorva.special — Special mathematical functions.\n\n"
                          "High-precision Gamma and Error functions that work across scalars, vectors and arrays."));
  return py::module_add_functions(m, kRows);
}

}  // namespace zorva
