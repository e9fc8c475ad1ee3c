// The top-level functions sum, mean, min and max. Each takes a Vector as it
// is (a virtual one reduced as the engines reduce it, never copied) or
// anything the Vector constructor accepts, converted first; every refused
// input gives the same TypeError. They keep the interpreter lock.
#include <limits>

#include "lib/submodules.hpp"
#include "py/module.hpp"
#include "vector/reduce.hpp"
#include "vector/vector_py.hpp"

namespace zorva {

using namespace py::names;
using vec::Storage;

namespace {

double sum_of(const Storage& s) { return vec::vector_sum(s); }
double mean_of(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return vec::vector_sum(s) / static_cast<double>(n);
}
double min_of(const Storage& s) { return vec::vector_min(s); }
double max_of(const Storage& s) { return vec::vector_max(s); }

template <double (*F)(const Storage&)>
Result<Ref> reduce_any(PyObject* v) {
  if (vec::is_vector(v)) {
    vec::VectorObject* obj = vec::as_vector(v);
    Result<py::SharedBorrow> borrow = py::SharedBorrow::take(obj->borrow);
    // A Vector that is being mutated takes the conversion road below.
    if (borrow.ok()) return py::new_float(F(obj->value));
  }
  Result<Storage> s = vec::vector_from_any(v);
  if (!s.ok()) {
    // KeyboardInterrupt, SystemExit and zorva.FatalError raised while the
    // argument was read are passed on, not replaced.
    if (s.error().kind == ExceptionKind::Pending && !py::discard_ordinary_error()) return PyError::pending();
    return err::TypeError("Expected Vector or Array compatible sequence");
  }
  return py::new_float(F(s.value()));
}

constexpr Param p_v[] = {{"v"}};
constexpr Signature sig_sum{nullptr, "sum", p_v, CallKind::Function};
constexpr Signature sig_mean{nullptr, "mean", p_v, CallKind::Function};
constexpr Signature sig_min{nullptr, "min", p_v, CallKind::Function};
constexpr Signature sig_max{nullptr, "max", p_v, CallKind::Function};

// Their doc strings are the text signature alone.
const py::Method kRows[] = {
    py::method<reduce_any<sum_of>, sig_sum>(nullptr),
    py::method<reduce_any<mean_of>, sig_mean>(nullptr),
    py::method<reduce_any<min_of>, sig_min>(nullptr),
    py::method<reduce_any<max_of>, sig_max>(nullptr),
};

}  // namespace

Status add_toplevel_reductions(PyObject* top) { return py::module_add_functions(top, kRows); }

}  // namespace zorva
