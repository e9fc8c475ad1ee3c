// The Array class: construction from Python data, the getters and length,
// item reading and writing, the shape and conversion methods, the static
// constructors and the text form; and the array submodule's functions.
//
// Each handler is an adapter that converts the bound arguments and a
// function over the converted C++ values.
#include "array/array_py.hpp"

#include <algorithm>
#include <cstring>

#include "array/ops_py.hpp"
#include "py/module.hpp"
#include "py/sequence.hpp"
#include "vector/vector_py.hpp"

namespace zorva::arr {

using namespace py::names;

namespace {

// ---- conversions -----------------------------------------------------------------

[[gnu::cold]] PyError inhomogeneous() { return err::ValueError("Inhomogeneous shape in nested list"); }

// Shape lists are capped at kMaxShapeDims entries; this builds the message for that cap.
[[gnu::cold]] PyError too_many_dims() {
  return err::ValueError("Too many dimensions: a shape has at most {}", kMaxShapeDims);
}

}  // namespace

// Shapes and index lists. A shape is short, so its items are read before its
// length is looked at: a bad item is reported as such wherever it stands
// among the first kMaxShapeDims, and reading them costs little.
Result<Dims> to_dims(PyObject* o, const char* name) {
  ZTRY(py::check_sequence(o, name));
  Dims out;
  ZTRY(py::for_each_item(o, {name}, [&](PyObject* item) -> Status {
    // The cap is tested before each push, so the error arises at item kMaxShapeDims + 1. Each item
    // goes through to_u64 under `name`.
    if (out.size() == kMaxShapeDims) return too_many_dims();
    out.push_back(ZTRY(py::to_u64(item, name)));
    return ok();
  }));
  return out;
}

// The positional arguments are read as a shape; no arguments give an empty shape, that is, a
// 0-dimensional array.
Result<Dims> varargs_dims(const Args& a, const char* name) {
  PyObject* t = a.varargs.get();
  const Py_ssize_t n = t ? PyTuple_GET_SIZE(t) : 0;
  Dims out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = ZTRY(py::to_u64(PyTuple_GET_ITEM(t, i), name));
  return out;
}

namespace {

// The "dtype" entry of a keyword dict, or null.
PyObject* dtype_keyword(PyObject* kwargs) {
  if (!kwargs) return nullptr;
  // PyDict_GetItemString also suppresses lookup errors, so a failed lookup reads as no keyword.
  return PyDict_GetItemString(kwargs, "dtype");  // borrowed; a missing key sets nothing
}

// Applies a dtype keyword that must be a str.
Result<Array> apply_dtype(Array a, PyObject* dtype) {
  // No keyword keeps the record's label; a non-str is a conversion error naming PyString; a str
  // goes to parse_dtype, which rejects unknown names.
  if (!dtype) return a;
  if (!PyUnicode_Check(dtype)) return py::cannot_convert(dtype, "PyString");
  Py_ssize_t len;
  const char* s = PyUnicode_AsUTF8AndSize(dtype, &len);
  // A str that cannot be encoded as UTF-8 leaves the interpreter's error pending.
  if (!s) return PyError::pending();
  return parse_dtype(std::move(a), std::string_view(s, static_cast<size_t>(len)));
}

// ---- construction from Python data ----------------------------------------------------

// The values of a Vector, read from a snapshot of its storage.
Result<Array> from_vector(PyObject* o) {
  auto* v = reinterpret_cast<vec::VectorObject*>(o);
  vec::Storage snapshot;
  {
    // The Vector's borrow is held only while its storage is copied, so the conversion below runs
    // without it.
    auto borrow = ZTRY(py::SharedBorrow::take(v->borrow));
    snapshot = v->value;
  }
  const uint64_t n = snapshot.len();
  // Plain storage is copied; virtual storage is materialized into a buffer that the array adopts.
  if (!snapshot.is_virtual()) return array_from_values(snapshot.contiguous(), Dims{n});
  return array_from_parts(vec::materialize_owned(snapshot), Dims{n});
}

// A list of equally long lists of numbers; false (nothing pending) as soon as
// the data is anything else, and the general walk takes over.
bool rectangular(PyObject* data, std::vector<double>& values, Dims& shape) {
  // The caller guarantees a non-empty list whose first item is a list; cols is taken from that
  // first row.
  const Py_ssize_t rows = PyList_GET_SIZE(data);
  const Py_ssize_t cols = PyList_GET_SIZE(PyList_GET_ITEM(data, 0));
  uint64_t total;
  // If rows times cols overflows 64 bits, the data is left to the general walk.
  if (__builtin_mul_overflow(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols), &total)) return false;
  // The reservation is capped at 2^24 values, so a large claimed size allocates nothing up front;
  // push_back grows past the cap.
  values.reserve(static_cast<size_t>(std::min<uint64_t>(total, uint64_t{1} << 24)));
  for (Py_ssize_t r = 0; r < rows; ++r) {
    // Strong references throughout: an item's __float__ may change the lists.
    if (r >= PyList_GET_SIZE(data)) return false;
    Ref row = Ref::borrow(PyList_GET_ITEM(data, r));
    if (!PyList_Check(row.get()) || PyList_GET_SIZE(row.get()) != cols) return false;
    for (Py_ssize_t c = 0; c < cols; ++c) {
      if (c >= PyList_GET_SIZE(row.get())) return false;
      Ref item = Ref::borrow(PyList_GET_ITEM(row.get(), c));
      // Exact floats are read directly; anything else goes through PyFloat_AsDouble.
      double x = PyFloat_CheckExact(item.get()) ? PyFloat_AS_DOUBLE(item.get()) : PyFloat_AsDouble(item.get());
      // A failed conversion is cleared, not reported: the general walk converts the item again and
      // raises its own error.
      if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      values.push_back(x);
    }
  }
  // The outer list must still have its starting length after all rows are read.
  if (PyList_GET_SIZE(data) != rows) return false;
  shape = Dims{static_cast<uint64_t>(rows), static_cast<uint64_t>(cols)};
  return true;
}

// The general walk over nested lists, depth first, without recursion: a
// stack of the lists being read, each held by a strong reference. Nesting
// deeper than the interpreter's recursion limit (a list that holds itself,
// for one) raises RecursionError.
Status collect_nested_list(PyObject* data, std::vector<double>& values, Dims& shape) {
  struct Level {
    Ref list;
    Py_ssize_t len;
    Py_ssize_t next;
  };
  std::vector<Level> stack;
  // Depth is bounded by the interpreter's recursion limit (at least 1), even though the walk uses
  // an explicit stack.
  const size_t max_depth = static_cast<size_t>(std::max(Py_GetRecursionLimit(), 1));
  // The depth of the first number seen. Until then it is SIZE_MAX, so no list counts as too deep.
  size_t leaf_depth = SIZE_MAX;
  auto visit = [&](PyObject* o, size_t depth) -> Status {
    if (PyList_Check(o)) {
      // A list at or below the depth where numbers were found makes the nesting uneven, as in [1,
      // [2]].
      if (depth >= leaf_depth) return inhomogeneous();
      if (depth >= max_depth) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum nesting depth exceeded while converting a nested list to an Array");
        return PyError::pending();
      }
      const Py_ssize_t len = PyList_GET_SIZE(o);
      // The first list at a depth fixes that depth's length, and later ones must match it. In [[1,
      // 2], [3]] the shape [2, 2] is set, and the length 1 of [3] then fails.
      if (depth == shape.size()) {
        shape.push_back(static_cast<uint64_t>(len));
      } else if (shape[depth] != static_cast<uint64_t>(len)) {
        return inhomogeneous();
      }
      stack.push_back(Level{Ref::borrow(o), len, 0});
      return ok();
    }
    // A number above the deepest list level seen so far is uneven too, as in [[1, 2], 3].
    if (depth < shape.size()) return inhomogeneous();
    leaf_depth = depth;
    double x = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    // Conversion errors propagate with the interpreter's own message.
    if (x == -1.0 && PyErr_Occurred()) return PyError::pending();
    values.push_back(x);
    return ok();
  };
  // The root is held by a strong reference, just as each stack entry holds its list.
  Ref root = Ref::borrow(data);
  ZTRY(visit(root.get(), 0));
  while (!stack.empty()) {
    Level& top = stack.back();
    // A list whose items have all been read is done.
    if (top.next == top.len) {
      stack.pop_back();
      continue;
    }
    // A list shortened meanwhile (by an item's conversion) no longer has
    // the length recorded for its depth.
    if (top.next >= PyList_GET_SIZE(top.list.get())) return inhomogeneous();
    Ref item = Ref::borrow(PyList_GET_ITEM(top.list.get(), top.next));
    ++top.next;
    // The stack size is the depth of the item just taken, since the root sits at depth 0.
    ZTRY(visit(item.get(), stack.size()));
  }
  uint64_t n;
  // The shape product must fit in 64 bits and equal the number of values read.
  if (!checked_size(shape, n) || n != values.size()) return inhomogeneous();
  return ok();
}

}  // namespace

Result<Array> array_from_py(PyObject* data, PyObject* kwargs) {
  PyObject* dtype = dtype_keyword(kwargs);
  // A Vector and an empty list bypass the walk; the empty list becomes shape [0, 0].
  if (vec::is_vector(data) || (PyList_Check(data) && PyList_GET_SIZE(data) == 0)) {
    Array a = vec::is_vector(data) ? ZTRY(from_vector(data)) : array_from_values({}, Dims{0, 0});
    // On these two roads a label that is not a str is ignored.
    if (dtype && PyUnicode_Check(dtype)) return apply_dtype(std::move(a), dtype);
    return a;
  }
  std::vector<double> values;
  Dims shape;
  bool done = false;
  // data is a non-empty list here, so its first item exists; the rectangular fast path is tried
  // only when that item is a list.
  if (PyList_Check(data) && PyList_Check(PyList_GET_ITEM(data, 0))) {
    done = rectangular(data, values, shape);
    if (!done) {
      // The fast path may have read part of the data before giving up.
      values.clear();
      shape.clear();
    }
  }
  // The general walk also takes non-list data: a bare number gives shape [] and one value, a
  // 0-dimensional array.
  if (!done) ZTRY(collect_nested_list(data, values, shape));
  // The dtype is applied last, so a bad label fails only after the data has converted.
  return apply_dtype(array_from_values(values, std::move(shape)), dtype);
}

Result<Ref> new_array_object(Array a) {
  return py::new_object(array_type, std::move(a));
}

namespace {

using ArrayObject = arr::ArrayObject;

Result<py::SharedBorrow> read(ArrayObject* self) { return py::SharedBorrow::take(self->borrow); }

// ---- constructor and slots ------------------------------------------------------------

constexpr Param p_new[] = {{"data"}, {"kwargs", ParamKind::VarKwargs}};
constexpr Signature sig_new{"Array", "__new__", p_new, CallKind::Constructor};

Result<Ref> array_new(PyTypeObject* type, const Args& a) {
  // Building on `type` lets a subclass construct instances of itself.
  Array value = ZTRY(array_from_py(a[0], a.kwargs.get()));
  return py::new_object(type, std::move(value));
}

Py_ssize_t length(PyObject* self) {
  return py::frame_ssize([&]() -> Result<Py_ssize_t> {
    auto borrow = ZTRY(read(as_array(self)));
    const Array& a = as_array(self)->value;
    // Takes shape[0] under a shared borrow, or 0 for a 0-dimensional array; larger than Py_ssize_t
    // is an OverflowError.
    const uint64_t n = a.ndim() == 0 ? 0 : a.shape[0];
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return err::OverflowError("Array length does not fit in an index");
    return static_cast<Py_ssize_t>(n);
  });
}

// One index item against a dimension of length n: a slice or an integer.
Result<DimSelect> select_item(PyObject* item, uint64_t n, bool& is_slice) {
  if (PySlice_Check(item)) {
    is_slice = true;
    // PySlice_AdjustIndices takes a Py_ssize_t length, so larger dimensions are refused here.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX))
      return err::OverflowError("Array dimension does not fit in an index");
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0) return PyError::pending();
    // Clamps start and stop to n and returns the count. With n = 5, [::-1] gives start 4, step -1,
    // len 5, and [1:10:2] gives start 1, step 2, len 2.
    const Py_ssize_t len = PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
    return DimSelect{static_cast<int64_t>(start), static_cast<int64_t>(step), static_cast<uint64_t>(len)};
  }
  is_slice = false;
  // Anything else must support __index__ and fit in a long long; any failure there becomes one
  // TypeError naming the item's type.
  Ref index = Ref::steal(PyNumber_Index(item));
  long long k = -1;
  if (index) k = PyLong_AsLongLong(index.get());
  if (!index || (k == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    // The type's __name__ falls back to Unknown, and errors from this lookup are cleared as well.
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__name__");
    std::string text = "Unknown";
    if (name && PyUnicode_Check(name)) {
      if (const char* s = PyUnicode_AsUTF8(name)) text = s;
    }
    Py_XDECREF(name);
    PyErr_Clear();
    return err::TypeError("Expected integer or slice, got {}", text);
  }
  // An integer selects one position as a dimension of length 1, so a view keeps that dimension.
  const uint64_t i = ZTRY(resolve_index(static_cast<int64_t>(k), n));
  return DimSelect{static_cast<int64_t>(i), 1, 1};
}

// The common element access, a tuple of plain ints in range, one per
// dimension (negative ones counted from the end when `from_end`): the
// storage position, or false to take the general road, which also reports
// every error.
bool element_position(const Array& a, PyObject* key, uint64_t& pos, bool from_end) noexcept {
  // Only an exact tuple of exactly ndim exact ints qualifies; int subclasses such as bool, lists
  // and slices all take the general road.
  if (!PyTuple_CheckExact(key) || static_cast<size_t>(PyTuple_GET_SIZE(key)) != a.ndim()) return false;
  uint64_t p = a.offset;
  for (size_t k = 0; k < a.ndim(); ++k) {
    PyObject* item = PyTuple_GET_ITEM(key, static_cast<Py_ssize_t>(k));
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(item, &overflow);
    // Values beyond long long clear their error and fall back, so that the general road reports
    // them.
    if (overflow || (i == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    const uint64_t n = a.shape[k];
    // Lengths past the signed range belong to arrays without elements:
    // the general road reports them.
    if (n > static_cast<uint64_t>(INT64_MAX)) return false;
    // With from_end, -1 becomes n - 1; without it, any negative index is left to the general road.
    if (i < 0 && from_end) i += static_cast<long long>(n);
    if (i < 0 || static_cast<uint64_t>(i) >= n) return false;
    p += static_cast<uint64_t>(i) * static_cast<uint64_t>(a.strides[k]);
  }
  pos = p;
  return true;
}

// a[key]: a float for one integer per dimension, else a view.
Result<Ref> get_item(const Array& a, PyObject* key) {
  uint64_t pos;
  if (element_position(a, key, pos, true)) [[likely]]
    return py::new_float(a.storage.values()[pos]);
  Ref items;
  // The key becomes a tuple of per-dimension items: a tuple as it is, a list copied, and any other
  // key as the only item.
  if (PyTuple_Check(key)) {
    items = Ref::borrow(key);
  } else if (PyList_Check(key)) {
    // A list longer than the dimensions is refused before it is copied.
    if (static_cast<size_t>(PyList_GET_SIZE(key)) > a.ndim()) return err::IndexError("Too many indices");
    items = Ref::steal(PyList_AsTuple(key));
    if (!items) return PyError::pending();
  } else {
    items = Ref::steal(PyTuple_Pack(1, key));
    if (!items) return PyError::pending();
  }
  const size_t count = static_cast<size_t>(PyTuple_GET_SIZE(items.get()));
  // More items than dimensions are refused before any item is converted.
  if (count > a.ndim()) return err::IndexError("Too many indices");
  std::vector<DimSelect> select(a.ndim());
  bool any_slice = false;
  for (size_t k = 0; k < count; ++k) {
    bool is_slice = false;
    select[k] = ZTRY(select_item(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(k)), a.shape[k], is_slice));
    any_slice |= is_slice;
  }
  // Dimensions without an item are kept whole.
  for (size_t k = count; k < a.ndim(); ++k) select[k] = DimSelect{0, 1, a.shape[k]};
  // All integers, for instance index objects that are not exact ints, still give a float, not a
  // 1-element view.
  if (!any_slice && count == a.ndim()) {
    uint64_t pos = a.offset;
    for (size_t k = 0; k < count; ++k)
      pos += static_cast<uint64_t>(select[k].start) * static_cast<uint64_t>(a.strides[k]);
    return py::new_float(a.storage.values()[pos]);
  }
  return new_array_object(array_view(a, select));
}

PyObject* subscript(PyObject* self, PyObject* key) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(read(as_array(self)));
    return get_item(as_array(self)->value, key);
  });
}

// a[idx] = val: one element, after the buffer is made the array's own.
Status set_item(Array& a, const Dims& idx, double value) {
  // Indices are unsigned, so only their count and range are checked. The buffer is made private
  // before the write, so arrays sharing it keep their values.
  if (idx.size() != a.ndim()) return err::IndexError("Wrong number of indices");
  for (size_t k = 0; k < idx.size(); ++k)
    if (idx[k] >= a.shape[k]) return err::IndexError("Index {} out of bounds", idx[k]);
  make_unique(a);
  a.storage.mutable_values()[position_of(a, idx)] = value;
  return ok();
}

int ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return py::frame_int([&]() -> Result<int> {
    // A deletion arrives with a null value.
    if (!value) return err::NotImplementedError("can't delete item");
    auto borrow = ZTRY(py::ExclusiveBorrow::take(as_array(self)->borrow));
    Array& a = as_array(self)->value;
    uint64_t pos;
    // Plain non-negative ints in range: the position directly (a negative
    // int is refused by the general road, as its unsigned conversion fails).
    if (PyFloat_CheckExact(value) && element_position(a, key, pos, false)) [[likely]] {
      make_unique(a);
      a.storage.mutable_values()[pos] = PyFloat_AS_DOUBLE(value);
      return 0;
    }
    // Each key item is read by to_u64, so a write takes one integer position per dimension;
    // set_item then checks their count and range.
    Dims idx = ZTRY(to_dims(key, "idx"));
    double v = ZTRY(py::to_f64(value, "val"));
    ZTRY(set_item(a, idx, v));
    return 0;
  });
}

PyObject* repr(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(read(as_array(self)));
    return py::new_str(array_repr(as_array(self)->value));
  });
}

// ---- getters ---------------------------------------------------------------------------

template <class F>
PyObject* getter(PyObject* self, F make) {
  return py::frame([&]() -> Result<Ref> {
    // Each getter reads the record under a shared borrow and builds a new Python object from it.
    auto borrow = ZTRY(read(as_array(self)));
    return make(as_array(self)->value);
  });
}

PyObject* get_shape(PyObject* self, void*) {
  return getter(self, [](const Array& a) { return py::new_int_list(a.shape); });
}
PyObject* get_ndim(PyObject* self, void*) {
  return getter(self, [](const Array& a) { return py::new_int(a.ndim()); });
}
PyObject* get_size(PyObject* self, void*) {
  return getter(self, [](const Array& a) { return py::new_int(a.size()); });
}
PyObject* get_dtype(PyObject* self, void*) {
  return getter(self, [](const Array& a) { return py::new_str(a.dtype); });
}

// ---- static constructors -------------------------------------------------------------

constexpr Param p_shape_kw[] = {{"shape", ParamKind::VarArgs}, {"kwargs", ParamKind::VarKwargs}};
constexpr Param p_shape_var[] = {{"shape", ParamKind::VarArgs}};
constexpr Param p_args_var[] = {{"args", ParamKind::VarArgs}};
constexpr Param p_n[] = {{"n"}};
constexpr Param p_range[] = {{"start"}, {"stop"}, {"step"}};
constexpr Param p_linspace[] = {{"start"}, {"stop"}, {"n"}};
constexpr Param p_shape[] = {{"shape"}};
constexpr Param p_from_list[] = {{"data"}, {"shape"}};

constexpr Signature sig_zeros{"Array", "zeros", p_shape_kw, CallKind::Static};
constexpr Signature sig_ones{"Array", "ones", p_shape_kw, CallKind::Static};
constexpr Signature sig_full{"Array", "full", p_args_var, CallKind::Static};
constexpr Signature sig_eye{"Array", "eye", p_n, CallKind::Static};
constexpr Signature sig_randn{"Array", "randn", p_shape_var, CallKind::Static};
constexpr Signature sig_rand_uniform{"Array", "rand_uniform", p_shape_var, CallKind::Static};
constexpr Signature sig_arange{"Array", "arange", p_range, CallKind::Static};
constexpr Signature sig_range{"Array", "range", p_range, CallKind::Static};
constexpr Signature sig_linspace{"Array", "linspace", p_linspace, CallKind::Static};
constexpr Signature sig_zeros_nd{"Array", "zeros_nd", p_shape, CallKind::Static};
constexpr Signature sig_ones_nd{"Array", "ones_nd", p_shape, CallKind::Static};
constexpr Signature sig_from_list{"Array", "from_list", p_from_list, CallKind::Static};

// Passes an error through unchanged; otherwise it wraps the record in a new Array object.
Result<Ref> wrap(Result<Array> r) {
  if (!r.ok()) return std::move(r).error();
  return new_array_object(std::move(r).value());
}

Result<Ref> zeros_labelled(Dims shape, PyObject* dtype) {
  // The values are made first and the dtype keyword applied after, so a bad label is reported only
  // for a valid shape.
  return wrap(apply_dtype(ZTRY(array_zeros(std::move(shape))), dtype));
}
Result<Ref> ones_labelled(Dims shape, PyObject* dtype) {
  return wrap(apply_dtype(ZTRY(array_ones(std::move(shape))), dtype));
}
Result<Ref> s_zeros(const Args& a) {
  return zeros_labelled(ZTRY(varargs_dims(a, "shape")), dtype_keyword(a.kwargs.get()));
}
Result<Ref> s_ones(const Args& a) {
  return ones_labelled(ZTRY(varargs_dims(a, "shape")), dtype_keyword(a.kwargs.get()));
}

Result<Ref> s_full(const Args& a) {
  // Array.full(d1, ..., dn, value): the last positional argument is the value, and the ones before
  // it form the shape.
  PyObject* t = a.varargs.get();
  const Py_ssize_t k = t ? PyTuple_GET_SIZE(t) : 0;
  if (k < 2) return err::TypeError("full() requires at least 1 dimension and a value");
  // The value first, then the dimensions, each failing as the interpreter reports it.
  double value = PyFloat_AsDouble(PyTuple_GET_ITEM(t, k - 1));
  if (value == -1.0 && PyErr_Occurred()) return PyError::pending();
  Dims shape(static_cast<size_t>(k - 1));
  for (Py_ssize_t i = 0; i + 1 < k; ++i) {
    // Each dimension goes through __index__ and then to unsigned long long, so a negative length
    // raises the interpreter's OverflowError.
    Ref index = Ref::steal(PyNumber_Index(PyTuple_GET_ITEM(t, i)));
    if (!index) return PyError::pending();
    unsigned long long d = PyLong_AsUnsignedLongLong(index.get());
    if (d == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::pending();
    shape[static_cast<size_t>(i)] = d;
  }
  return wrap(array_full(std::move(shape), value));
}

Result<Ref> s_eye(uint64_t n) { return wrap(array_eye(n)); }
Result<Ref> s_randn(const Args& a) { return wrap(array_randn(ZTRY(varargs_dims(a, "shape")))); }
Result<Ref> s_rand_uniform(const Args& a) { return wrap(array_rand_uniform(ZTRY(varargs_dims(a, "shape")))); }

Result<Ref> s_arange(double start, double stop, double step) { return wrap(array_arange(start, stop, step)); }

Result<Ref> s_linspace(double start, double stop, uint64_t n) { return wrap(array_linspace(start, stop, n)); }

Result<Ref> s_zeros_nd(PyObject* shape) { return wrap(array_zeros(ZTRY(to_dims(shape, "shape")))); }
Result<Ref> s_ones_nd(PyObject* shape) { return wrap(array_ones(ZTRY(to_dims(shape, "shape")))); }

Result<Ref> from_list(std::vector<double> values, Dims shape) {
  uint64_t n;
  // A shape whose product exceeds 64 bits cannot match any data length, so the message gives text
  // in place of a number.
  if (!checked_size(shape, n)) return err::ValueError("data len {} != shape product {}", values.size(), "beyond 2^64");
  if (n != values.size()) return err::ValueError("data len {} != shape product {}", values.size(), n);
  return new_array_object(array_from_values(values, std::move(shape)));
}

Result<Ref> s_from_list(PyObject* data, PyObject* shape_arg) {
  // The data is read in full before the shape, so its errors come first; its length serves only to
  // size a reservation through reserve_hint.
  ZTRY(py::check_sequence(data, "data"));
  const py::SequenceRead how{"data"};
  std::vector<double> values;
  values.reserve(py::reserve_hint(ZTRY(py::sequence_length(data, how))));
  ZTRY(py::for_each_item(data, how, [&](PyObject* item) -> Status {
    values.push_back(ZTRY(py::to_f64(item, "data")));
    return ok();
  }));
  Dims shape = ZTRY(to_dims(shape_arg, "shape"));
  return from_list(std::move(values), std::move(shape));
}

// ---- shape and conversion methods -----------------------------------------------------------

constexpr Param p_new_shape[] = {{"new_shape"}};
constexpr Param p_axis[] = {{"axis"}};
constexpr Param p_i[] = {{"i"}};
constexpr Param p_j[] = {{"j"}};
constexpr Param p_rows[] = {{"start"}, {"end"}};

constexpr Signature sig_nrows{"Array", "nrows", {}};
constexpr Signature sig_ncols{"Array", "ncols", {}};
constexpr Signature sig_reshape{"Array", "reshape", p_new_shape};
constexpr Signature sig_flatten{"Array", "flatten", {}};
constexpr Signature sig_squeeze{"Array", "squeeze", {}};
constexpr Signature sig_expand_dims{"Array", "expand_dims", p_axis};
constexpr Signature sig_get_row{"Array", "get_row", p_i};
constexpr Signature sig_get_col{"Array", "get_col", p_j};
constexpr Signature sig_slice_rows{"Array", "slice_rows", p_rows};
constexpr Signature sig_to_list{"Array", "to_list", {}};
constexpr Signature sig_tolist{"Array", "tolist", {}};
constexpr Signature sig_to_flat_list{"Array", "to_flat_list", {}};
constexpr Signature sig_copy{"Array", "copy", {}};
constexpr Signature sig_into_vector{"Array", "into_vector", {}};

Result<Ref> m_nrows(ArrayObject* self) {
  // matrix_rows counts 0 for a 0-dimensional array.
  auto borrow = ZTRY(read(self));
  return py::new_int(matrix_rows(self->value));
}
Result<Ref> m_ncols(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  return py::new_int(matrix_cols(self->value));
}

Result<Ref> m_reshape(ArraySelf self, PyObject* new_shape) {
  return wrap(array_reshape(self->value, ZTRY(to_dims(new_shape, "new_shape"))));
}

Result<Ref> m_flatten(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  return new_array_object(array_flatten(self->value));
}
Result<Ref> m_squeeze(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  return new_array_object(array_squeeze(self->value));
}

Result<Ref> m_expand_dims(ArraySelf self, uint64_t axis) { return wrap(array_expand_dims(self->value, axis)); }

// Row i of the first two dimensions as a new list of floats; IndexError past the last row.
Result<Ref> m_get_row(ArraySelf self, uint64_t i) { return py::new_float_list(ZTRY(array_get_row(self->value, i))); }

Result<Ref> m_get_col(ArraySelf self, uint64_t j) { return py::new_float_list(ZTRY(array_get_col(self->value, j))); }

Result<Ref> m_slice_rows(ArraySelf self, uint64_t start, uint64_t end) {
  return wrap(array_slice_rows(self->value, start, end));
}

// The list form of an array without elements: lists nested `levels` deep
// (a level's lists each hold as many lists as its length), the innermost
// ones empty. Built without recursion, however many levels there are.
Result<Ref> empty_nested_list(const Dims& levels) {
  auto new_list = [](uint64_t n) -> Result<Ref> {
    // A list of n empty slots; each slot is filled below before the root is returned.
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) return PyError::pending();
    return Ref::steal(l);
  };
  // The root holds levels[0] lists, or none when the first dimension is 0.
  Ref root = ZTRY(new_list(levels.empty() ? 0 : levels[0]));
  // The lists being filled, outermost first, with the next slot of each.
  struct Level {
    PyObject* list;
    Py_ssize_t next;
  };
  std::vector<Level> stack;
  if (!levels.empty()) stack.push_back({root.get(), 0});
  while (!stack.empty()) {
    // With levels [2, 3], the root's children are lists of 3, and their children are empty lists
    // that are never pushed: [[[], [], []], [[], [], []]].
    const size_t depth = stack.size();  // of the lists made next
    Level& top = stack.back();
    if (top.next == PyList_GET_SIZE(top.list)) {
      stack.pop_back();
      continue;
    }
    Ref child = ZTRY(new_list(depth < levels.size() ? levels[depth] : 0));
    // PyList_SET_ITEM steals the reference, so ownership passes from child to the parent list; the
    // pointer kept on the stack stays valid because the parent holds it.
    PyObject* c = child.release();
    PyList_SET_ITEM(top.list, top.next++, c);
    if (depth < levels.size()) stack.push_back({c, 0});
  }
  return root;
}

// Rows of the matrix reading: shape[0] lists of shape[1] values (one value
// per row below two dimensions; only the first rows*cols values beyond two).
// An array without elements nests its empty lists as NumPy does and never
// reads its storage.
Result<Ref> m_to_list(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  // An array without elements builds its nesting from the shape alone.
  if (self->value.size() == 0) return empty_nested_list(ZTRY(empty_list_levels(self->value)));
  const Array c = to_contiguous(self->value);
  // A 0-dimensional array has 0 rows and gives []; a 1-dimensional one has 1 column, so each value
  // is its own row.
  const uint64_t rows = matrix_rows(c), cols = matrix_cols(c);
  const std::span<const double> x = as_slice(c);
  // Row r is the run of cols values starting at r * cols; beyond two dimensions this covers only
  // the first rows * cols values.
  return py::new_list(rows, [&](size_t r) { return py::new_float_list(x.subspan(r * cols, cols)); });
}

Result<Ref> m_to_flat_list(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  // The contiguous form is one run of every element in row-major order.
  const Array c = to_contiguous(self->value);
  return py::new_float_list(as_slice(c));
}

Result<Ref> m_copy(ArrayObject* self) {
  // Always a full copy with the default label, unlike reshape or slicing.
  auto borrow = ZTRY(read(self));
  return new_array_object(array_copy(self->value));
}

Result<Ref> m_into_vector(ArrayObject* self) {
  // Arrays of three or more dimensions raise ValueError from array_into_vector.
  auto borrow = ZTRY(read(self));
  return vec::new_vector_object(ZTRY(array_into_vector(self->value)));
}

// Vector.into_array, from this layer since a Vector does not know Arrays.
constexpr Signature sig_vector_into_array{"Vector", "into_array", {}};
Result<Ref> m_vector_into_array(vec::VectorSelf self) {
  const uint64_t n = self->value.len();
  // The vector's elements are materialized into a buffer that the array adopts as its only
  // dimension.
  return new_array_object(array_from_parts(vec::materialize_owned(self->value), Dims{n}));
}

// Array.range uses the same handler as arange under another name.
const py::Method core_block[] = {
    py::method<s_zeros, sig_zeros>(nullptr),
    py::method<s_ones, sig_ones>("Create a new N-dimensional Array filled with ones."),
    py::method<s_full, sig_full>("Create a new N-dimensional Array filled with a scalar value.\n\n"
                                 "Syntax: Array.full(dim1, dim2, ..., value)"),
    py::method<s_eye, sig_eye>("Create a 2D identity matrix of size N x N.\n\n"
                               ">>> Array.eye(2).to_list()\n[[1.0, 0.0], [0.0, 1.0]]"),
    py::method<s_randn, sig_randn>(nullptr),
    py::method<s_rand_uniform, sig_rand_uniform>(nullptr),
    py::method<s_arange, sig_arange>("A single row of the values start, start + step, ... running towards\n"
                                     "stop, which is not included."),
    py::method<s_arange, sig_range>(nullptr),
    py::method<s_linspace, sig_linspace>(nullptr),
    py::method<s_zeros_nd, sig_zeros_nd>("N-D zeros: shape as list e.g. [2,3,4]"),
    py::method<s_ones_nd, sig_ones_nd>(nullptr),
    py::method<s_from_list, sig_from_list>("From flat list + shape"),
    py::method0<m_nrows, sig_nrows>("The number of rows: shape[0] (0 for a 0-dimensional array)."),
    py::method0<m_ncols, sig_ncols>("The number of columns: shape[1] from two dimensions on, else 1."),
    py::method<m_reshape, sig_reshape>("The same elements under a new shape; a view when the array is\n"
                                       "contiguous, else over a row-major copy."),
    py::method0<m_flatten, sig_flatten>("The elements as a single row of shape [1, size]."),
    py::method0<m_squeeze, sig_squeeze>("The array without its dimensions of length 1 ([1] when none remain)."),
    py::method<m_expand_dims, sig_expand_dims>("The array with a dimension of length 1 inserted before `axis`."),
    py::method<m_get_row, sig_get_row>("Row i of the matrix as a list of floats."),
    py::method<m_get_col, sig_get_col>("Column j of the matrix as a list of floats."),
    py::method<m_slice_rows, sig_slice_rows>("A view of the rows start up to end (cut back to the row count)."),
    py::method0<m_to_list, sig_to_list>("The rows as lists of floats; a one-dimensional array is one column.\n"
                                        "An array without elements gives empty lists nested as NumPy's tolist\n"
                                        "nests them. An array of more than two dimensions gives only its first\n"
                                        "shape[0] * shape[1] values in row-major order, as shape[0] rows of\n"
                                        "shape[1], and a 0-dimensional one gives []; to_flat_list gives every\n"
                                        "value.\n\n"
                                        ">>> Array([[[1, 2], [3, 4]], [[5, 6], [7, 8]]]).to_list()\n"
                                        "[[1.0, 2.0], [3.0, 4.0]]"),
    py::method0<m_to_list, sig_tolist>("The rows as lists of floats (the same as to_list). An array of more\n"
                                       "than two dimensions gives only its first shape[0] * shape[1] values in\n"
                                       "row-major order, as shape[0] rows of shape[1]."),
    py::method0<m_to_flat_list, sig_to_flat_list>("Every element as a float, in row-major order."),
    py::method0<m_copy, sig_copy>("A row-major copy over a buffer of its own, labelled float64."),
    py::method0<m_into_vector, sig_into_vector>(
        "The elements in row-major order as a new Vector (at most two dimensions)."),
};

// ---- the class ------------------------------------------------------------------------------

py::ClassDef build_array() {
  py::ClassDef def = py::object_class<Array>(
      "zorva.array.Array", "Array",
      py::make_doc(sig_new,
                   "An N-dimensional array of 64-bit floats.\n\n"
                   "An Array is a shape, strides and an offset over its values: up to 32 values\n"
                   "are held in the object itself, more in a shared buffer. Slices, transposes\n"
                   "and reshapes of contiguous data are views of the same buffer; writing into\n"
                   "an array whose buffer is shared copies it first, so a write never shows\n"
                   "through another array.\n\n"
                   ">>> a = Array([[1, 2], [3, 4]])\n>>> a.shape\n[2, 2]"));
  // Python code may subclass Array; array_new builds instances of the subclass.
  def.subclassable = true;
  // The mapping slots serve a[key], a[key] = value and len(a).
  def.slots = {
      py::constructor<array_new, sig_new>(),
      {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
      {Py_mp_ass_subscript, reinterpret_cast<void*>(ass_subscript)},
      {Py_mp_length, reinterpret_cast<void*>(length)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_nb_matrix_multiply, reinterpret_cast<void*>(array_matmul_slot())},
      {Py_nb_negative, reinterpret_cast<void*>(nb_negative)},
      {Py_nb_positive, reinterpret_cast<void*>(nb_positive)},
      {Py_nb_absolute, reinterpret_cast<void*>(nb_absolute)},
      {Py_nb_inplace_add, reinterpret_cast<void*>(nb_inplace_add)},
      {Py_nb_inplace_subtract, reinterpret_cast<void*>(nb_inplace_subtract)},
      {Py_nb_inplace_multiply, reinterpret_cast<void*>(nb_inplace_multiply)},
      {Py_nb_inplace_true_divide, reinterpret_cast<void*>(nb_inplace_true_divide)},
      {Py_nb_add, reinterpret_cast<void*>(nb_add)},
      {Py_nb_subtract, reinterpret_cast<void*>(nb_subtract)},
      {Py_nb_multiply, reinterpret_cast<void*>(nb_multiply)},
      {Py_nb_true_divide, reinterpret_cast<void*>(nb_true_divide)},
      {Py_nb_power, reinterpret_cast<void*>(nb_power)},
  };
  // The methods come in groups, this layer's and those of the layers above;
  // the module entry adds them in the documented order (array_type's members).
  def.getset = {
      {"dtype", get_dtype, nullptr, nullptr, nullptr},
      {"shape", get_shape, nullptr, nullptr, nullptr},
      {"ndim", get_ndim, nullptr, nullptr, nullptr},
      {"size", get_size, nullptr, nullptr, nullptr},
  };
  return def;
}

// ---- the submodule's functions ----------------------------------------------------------------

constexpr Param p_rows_cols[] = {{"rows"}, {"cols"}};
constexpr Signature fsig_arange{nullptr, "arange", p_range, CallKind::Function};
constexpr Signature fsig_range{nullptr, "range", p_range, CallKind::Function};
constexpr Signature fsig_zeros{nullptr, "zeros", p_rows_cols, CallKind::Function};
constexpr Signature fsig_ones{nullptr, "ones", p_rows_cols, CallKind::Function};
constexpr Signature fsig_randn{nullptr, "randn", p_shape_var, CallKind::Function};
constexpr Signature fsig_rand_uniform{nullptr, "rand_uniform", p_shape_var, CallKind::Function};

// These submodule functions always give two dimensions, rows by cols.
Result<Ref> f_zeros(uint64_t rows, uint64_t cols) { return wrap(array_zeros(Dims{rows, cols})); }
Result<Ref> f_ones(uint64_t rows, uint64_t cols) { return wrap(array_ones(Dims{rows, cols})); }

const Method kFunctions[] = {
    py::method<s_arange, fsig_arange>(nullptr),
    py::method<s_arange, fsig_range>(nullptr),
    py::method<f_zeros, fsig_zeros>("Create a new Array of zeros with given rows and columns.\n\n"
                                    ">>> zeros(2, 3).shape\n[2, 3]"),
    py::method<f_ones, fsig_ones>("Create a new Array of ones with given rows and columns.\n\n"
                                  ">>> ones(2, 3).shape\n[2, 3]"),
    py::method<s_randn, fsig_randn>("Create a new Array with samples from the standard normal distribution."),
    py::method<s_rand_uniform, fsig_rand_uniform>(nullptr),
};

}  // namespace

void add_core_members(std::vector<py::Method>& rows) {
  // Appends this layer's methods after whatever rows already holds.
  rows.insert(rows.end(), std::begin(core_block), std::end(core_block));
}

void add_vector_members(vec::Rows& rows) {
  rows.methods.push_back(py::method<m_vector_into_array, sig_vector_into_array>(
      "A new one-dimensional Array holding a copy of the elements."));
}

std::optional<Result<vec::Storage>> vector_from_array(PyObject* data) {
  // nullopt tells the caller that this is not an Array it can take, either by type or because its
  // borrow is unavailable.
  if (!is_array(data)) return std::nullopt;
  // An Array of at most two dimensions gives its elements row by row; one
  // that is being mutated goes on as any other object.
  Result<py::SharedBorrow> borrow = py::SharedBorrow::take(as_array(data)->borrow);
  if (!borrow.ok()) return std::nullopt;
  const Array& a = as_array(data)->value;
  // Three or more dimensions are an error, not a fall-through to other conversions.
  if (a.ndim() > 2) return Result<vec::Storage>(err::ValueError("Cannot create Vector from N-D array (ndim > 2)"));
  return array_into_vector(a);
}

py::TypeHandle array_type{build_array};

std::span<const Method> array_module_functions() { return kFunctions; }

}  // namespace zorva::arr
