// The Python class Vector (a VectorStorage behind the interpreter's object
// header) and its iterator VectorIter.
#pragma once
#include <Python.h>

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "py/class.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

using VectorObject = py::Object<Storage>;

extern py::TypeHandle vector_type;
extern py::TypeHandle vector_iter_type;

inline bool is_vector(PyObject* o) noexcept { return vector_type.check(o); }

// A new Vector holding `s`.
Result<py::Ref> new_vector_object(Storage s);

// The storage made from any accepted Python input: a sequence of numbers
// read item by item (a Vector read element by element, a one-dimensional
// float64 NumPy array read through its buffer, an Array through the array
// reader). Errors are returned as the interpreter or the refusal gives them.
Result<Storage> vector_from_any(PyObject* data);

// Vector's item read gives a Scalar, and where a vector is read (the
// constructor, vector_from_any) an Array is taken too; both classes belong
// to the layers above, so the module entry hands over their functions before
// the first Vector is made. The array reader gives no value for an object it
// does not take.
using ElementObject = Result<py::Ref> (*)(double v);
using ArrayReader = std::optional<Result<Storage>> (*)(PyObject* data);
void set_element_object(ElementObject f) noexcept;
void set_array_reader(ArrayReader f) noexcept;

inline VectorObject* as_vector(PyObject* o) noexcept { return reinterpret_cast<VectorObject*>(o); }

// The receiver of a method, borrowed shared before any argument is converted.
using VectorSelf = py::Shared<VectorObject>;

// A Vector parameter: a Vector (nothing else is converted), borrowed shared
// for the whole call. A handler declares it as `const VectorArg& v`.
struct VectorArg {
  VectorObject* obj;
  py::SharedBorrow borrow;
  static Result<VectorArg> from_python(PyObject* o, const char* name) {
    if (!is_vector(o)) [[unlikely]]
      return py::argument_cannot_convert(o, name, "Vector");
    VectorObject* v = as_vector(o);
    Result<py::SharedBorrow> b = py::SharedBorrow::take(v->borrow);
    if (!b.ok()) [[unlikely]]
      return std::move(b).error();
    return VectorArg{v, std::move(b).value()};
  }
  VectorObject* operator->() const noexcept { return obj; }
  const Storage& value() const noexcept { return obj->value; }
};

// The same, for functions whose refusal names only the received type
// ("'list' object cannot be converted to 'Vector'", no argument prefix).
struct BareVectorArg : VectorArg {
  static Result<BareVectorArg> from_python(PyObject* o, const char* = nullptr) {
    if (!is_vector(o)) [[unlikely]]
      return py::cannot_convert(o, "Vector");
    VectorObject* v = as_vector(o);
    Result<py::SharedBorrow> b = py::SharedBorrow::take(v->borrow);
    if (!b.ok()) [[unlikely]]
      return std::move(b).error();
    return BareVectorArg{{v, std::move(b).value()}};
  }
};

// Runs f(handle) on a handle of its own to `s`, without the interpreter
// lock; the handle is dropped before the lock is taken back, and the object
// it was copied from keeps its own reference, so dropping it frees nothing.
template <class F>
auto without_lock(const Storage& s, F&& f) {
  Storage own = s;
  py::ReleaseGil released;
  auto r = f(own);
  own = Storage();
  return r;
}

// Runs f(a, b) with the lock released; the working copies move into the
// released scope and are dropped there. Values held in the storages
// themselves are too few for letting other threads run meanwhile to pay
// (and their copies free nothing): those run with the lock held.
template <class F>
auto unlocked(Storage& a, Storage& b, F f) {
  if (a.kind() == Storage::kInline && b.kind() == Storage::kInline) return f(a, b);
  py::ReleaseGil released;
  Storage x = std::move(a);
  Storage y = std::move(b);
  return f(x, y);
}

// The class's members and the vector submodule's functions come in groups,
// one per implementing file; the module entry adds the members, with those
// of the layers above, and finish_vector_module the functions, in the
// documented order.
struct Rows {
  std::vector<py::Method> methods;
  std::vector<PyType_Slot> slots;
};
using Functions = std::vector<py::Method>;

// Vector's members, in their documented order.
void add_constructor_members(Rows& rows);      // zeros ... linspace
void add_sum_range_member(Rows& rows);         // sum_range
void add_list_members(Rows& rows);             // to_list, tolist
void add_power_member(Rows& rows);             // pow
void add_numpy_members(Rows& rows);            // to_numpy, __array__
void add_arith_members(Rows& rows);            // add ... div_scalar and the operators
void add_reduction_members(Rows& rows);        // sum ... argmax
void add_normalize_members(Rows& rows);        // standardize, softmax
void add_spread_members(Rows& rows);           // variance ... pop_std_dev
void add_order_statistic_members(Rows& rows);  // median, percentile
void add_norm_members(Rows& rows);             // norm ... all
void add_predicate_members(Rows& rows);        // isnan ... is_prime
void add_filter_members(Rows& rows);           // filter_by_mask ... where_
void add_sequence_members(Rows& rows);         // sort ... extend
void add_map_members(Rows& rows);              // sqrt ... recip
void add_sigmoid_member(Rows& rows);           // sigmoid
void add_scalar_param_members(Rows& rows);     // clip ... lerp_scalar

// The vector submodule's functions, in their documented order.
void add_constructor_functions(Functions& rows);      // zeros ... linspace
void add_sum_range_function(Functions& rows);         // sum_range
void add_random_functions(Functions& rows);           // rand ... randn_seeded
void add_map_functions(Functions& rows);              // sin ... recip
void add_reduction_functions(Functions& rows);        // dot ... pop_std_dev
void add_order_statistic_functions(Functions& rows);  // median, percentile
void add_extreme_functions(Functions& rows);          // vmin ... norm_lp
void add_arith_functions(Functions& rows);            // add_scalar ... div_vec
void add_predicate_functions(Functions& rows);        // isnan ... is_prime

}  // namespace zorva::vec
