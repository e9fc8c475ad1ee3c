// The Python class Array (an Array value behind the interpreter's object
// header, then the borrow counter) and the conversions other classes use.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "array/array.hpp"
#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"

namespace zorva::vec {
struct Rows;
}  // namespace zorva::vec

namespace zorva::arr {

using ArrayObject = py::Object<Array>;

extern py::TypeHandle array_type;

// True for an Array or an instance of a Python subclass (the type exists
// once any Array was made or the module was imported).
inline bool is_array(PyObject* o) noexcept { return array_type.check(o); }
inline ArrayObject* as_array(PyObject* o) noexcept { return reinterpret_cast<ArrayObject*>(o); }

// The receiver of a method, borrowed shared before any argument is converted.
using ArraySelf = py::Shared<ArrayObject>;

// An Array parameter: an Array (nothing else is converted), borrowed shared
// for the whole call. A handler declares it as `const ArrayArg& a`. Anything
// else is the TypeError "argument '{name}': '{type}' object cannot be
// converted to 'Array'"; an Array being mutated is RuntimeError "Already
// mutably borrowed".
struct ArrayArg {
  ArrayObject* obj;
  py::SharedBorrow borrow;
  static Result<ArrayArg> from_python(PyObject* o, const char* name) {
    if (!is_array(o)) [[unlikely]]
      return py::argument_cannot_convert(o, name, "Array");
    ArrayObject* a = as_array(o);
    Result<py::SharedBorrow> b = py::SharedBorrow::take(a->borrow);
    if (!b.ok()) [[unlikely]]
      return std::move(b).error();
    return ArrayArg{a, std::move(b).value()};
  }
  ArrayObject* operator->() const noexcept { return obj; }
  const Array& value() const noexcept { return obj->value; }
};

// A new object of class Array holding `a`.
Result<py::Ref> new_array_object(Array a);

// The constructor's conversion: a Vector, a nested list of numbers or a
// number; `kwargs` (or null) may hold "dtype".
Result<Array> array_from_py(PyObject* data, PyObject* kwargs);

// The most dimensions a shape read from Python may have. No array needs
// many: while its size fits 64 bits, at most 64 of its lengths can be 2 or
// more, and the rest are 1 (or one of them 0). The cap stays well above what
// any file format records (the native file: 65,535), so such arrays can be
// made and their refusals seen.
inline constexpr size_t kMaxShapeDims = size_t{1} << 20;

// A shape argument: a sequence (not a str) of non-negative ints, each
// converted as it is read ("argument '{name}': ..." for an item that is not
// an integer, the interpreter's OverflowError for a negative one), and
// ValueError beyond kMaxShapeDims items, which stops the reading there.
Result<Dims> to_dims(PyObject* o, const char* name);

// The lengths of a starred shape parameter (zeros(2, 3)): the positional ints
// bound to *args, converted as the parameter `name`.
Result<Dims> varargs_dims(const py::Args& a, const char* name);

// The copying exchange with NumPy.
Result<py::Ref> array_to_numpy(const Array& a);
Result<Array> array_from_numpy(PyObject* obj);
// numpy.asarray of a fresh float64 copy, with `dtype` / `copy` (null: absent).
Result<py::Ref> array_asarray(const Array& a, PyObject* dtype, PyObject* copy);

// Array's methods come from the files that implement them; the class takes
// them all when its type object is made.
// The groups of Array's members, each defined beside the code it binds; the
// module entry adds them, with those of the layers above, in the documented
// order.
void add_core_members(std::vector<py::Method>& rows);       // construction, indexing, shape, conversion, text
void add_maths_members(std::vector<py::Method>& rows);      // comparisons, arithmetic, powers, maps
void add_reduction_members(std::vector<py::Method>& rows);  // reductions, matrix products, distances
void add_file_members(std::vector<py::Method>& rows);       // native, CSV, raw and safetensors files
void add_exchange_members(std::vector<py::Method>& rows);   // NumPy, pandas, PyTorch, JAX, DLPack exchange
void add_lazy_member(std::vector<py::Method>& rows);        // lazy

// The @ operator's slot (defined beside the matrix products).
binaryfunc array_matmul_slot();

// The functions of the array submodule, in their documented order.
std::span<const py::Method> array_module_functions();

// What Vector takes from this layer (Vector sits below it): the method
// into_array, and the reading of an Array where a vector is read (no value
// for an object that is not an Array, or one being mutated).
void add_vector_members(vec::Rows& rows);  // into_array
std::optional<Result<vec::Storage>> vector_from_array(PyObject* data);

}  // namespace zorva::arr
