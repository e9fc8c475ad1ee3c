// The Vector class: construction from Python data, length, membership, item
// and slice access, item assignment, iteration, the text form, the getters,
// the static constructors and the conversions to lists and NumPy arrays.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "py/module.hpp"
#include "py/numpy.hpp"
#include "py/sequence.hpp"
#include "vector/elementfn.hpp"
#include "vector/engine.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;

namespace {

struct IterState {
  Storage snapshot;
  uint64_t position = 0;
};
using IterObject = py::Object<IterState>;

// The largest number of slots reserved ahead from a length that an input
// reports; longer inputs grow as their items arrive, so a length that cannot
// be honoured (a huge virtual Vector, a lying __len__) costs nothing up front.
constexpr size_t kReserveCap = size_t{1} << 20;
// Elements of a virtual Vector computed per step while copying it.
constexpr size_t kCopyBlock = size_t{1} << 16;

// What the layers above hand over (set_element_object, set_array_reader).
ElementObject element_object = nullptr;
ArrayReader array_reader = nullptr;

// ---- construction from Python data -----------------------------------------

static_assert(py::kMaxSequenceItems == MATERIALIZE_LIMIT, "a converted sequence must fit in a vector");

// A Vector argument, copied element by element from a snapshot of its storage.
// A virtual one longer than the materialisation limit is refused before any
// element is computed.
Result<Storage> from_vector(PyObject* o) {
  Storage snapshot;
  {
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(o)->borrow));
    snapshot = as_vector(o)->value;
  }
  if (!snapshot.is_virtual()) return storage_from_values(snapshot.contiguous());
  const uint64_t n = snapshot.len();
  if (n > MATERIALIZE_LIMIT) refuse_materialize(snapshot);
  std::vector<double> values;
  values.reserve(static_cast<size_t>(std::min<uint64_t>(n, kReserveCap)));
  for (uint64_t lo = 0; lo < n;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n - lo, kCopyBlock));
    const size_t at = values.size();
    values.resize(at + k);
    if (snapshot.kind() == Storage::kRange) {
      const Range& r = snapshot.as_range();
      for (size_t j = 0; j < k; ++j) values[at + j] = range_at(r.start, r.step, lo + j);
    } else {
      snapshot.as_projected().fn->eval_range(lo, k, values.data() + at);
    }
    lo += k;
  }
  return storage_from_values(values);
}

bool is_numpy_array(PyObject* o) noexcept { return std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") == 0; }

// A one-dimensional float64 array, read in place (any strides).
bool from_f64_array(PyObject* o, Storage& out) {
  py::F64View v;
  if (!py::numpy_f64_view(o, v)) return false;
  if (v.stride == static_cast<ptrdiff_t>(sizeof(double))) {
    out = storage_from_values({reinterpret_cast<const double*>(v.data), v.size});
    return true;
  }
  OwnedBuffer b = OwnedBuffer::allocate(v.size);
  for (size_t i = 0; i < v.size; ++i)
    std::memcpy(b.data() + i, v.data + static_cast<ptrdiff_t>(i) * v.stride, sizeof(double));
  out = storage_from_buffer(std::move(b));
  return true;
}

// Any sequence, read through its iterator with the float conversion, within
// the size a converted sequence may reach (MemoryError beyond it).
Result<Storage> from_sequence(PyObject* o) {
  const size_t hint = ZTRY(py::sequence_length(o));
  std::vector<double> values;
  values.reserve(std::min(hint, kReserveCap));
  ZTRY(py::for_each_item(o, [&](PyObject* item) -> Status {
    double v = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return PyError::pending();
    values.push_back(v);
    return ok();
  }));
  return storage_from_values(values);
}

// ---- element access ----------------------------------------------------------

// The integer conversion of an item key; false for a key that is not an
// integer or does not fit 64 bits. Nothing is pending then, unless the key's
// own __index__ raised something other than an ordinary Exception
// (KeyboardInterrupt, SystemExit, zorva.FatalError), which stays pending.
bool integer_index(PyObject* key, int64_t& out) {
  long long v;
  if (PyLong_CheckExact(key)) {
    v = PyLong_AsLongLong(key);
  } else {
    PyObject* i = PyNumber_Index(key);
    if (!i) {
      py::discard_ordinary_error();
      return false;
    }
    v = PyLong_AsLongLong(i);
    Py_DECREF(i);
  }
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// Element `index` of a storage, a negative index counted from the end.
Result<double> element(const Storage& s, int64_t index) {
  const uint64_t i = ZTRY(element_position(s.len(), index));
  return s.at(i);
}

Result<Ref> slice_of(const Storage& s, PyObject* slice) {
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(slice, &start, &stop, &step) < 0) return PyError::pending();
  const uint64_t len = s.len();
  if (len > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return err::OverflowError("");
  const Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(len), &start, &stop, step);
  const uint64_t n = static_cast<uint64_t>(count);
  if (n > MATERIALIZE_LIMIT)
    return new_vector_object(Storage(Projected{n, make_slice_fn(s, static_cast<uint64_t>(start), step)}));
  OwnedBuffer b = OwnedBuffer::allocate(n);
  double* out = b.data();
  auto index = [&](uint64_t k) { return static_cast<uint64_t>(start + static_cast<Py_ssize_t>(k) * step); };
  switch (s.kind()) {
    case Storage::kInline:
    case Storage::kHeap: {
      const double* data = s.contiguous().data();
      for (uint64_t k = 0; k < n; ++k) out[k] = data[index(k)];
      break;
    }
    case Storage::kRange: {
      const Range& r = s.as_range();
      for (uint64_t k = 0; k < n; ++k) out[k] = range_at(r.start, r.step, index(k));
      break;
    }
    case Storage::kProjected: {
      const ElementFn& fn = *s.as_projected().fn;
      if (step == 1 && n > 0) {
        fn.eval_range(static_cast<uint64_t>(start), n, out);
      } else {
        for (uint64_t k = 0; k < n; ++k) out[k] = fn.eval(index(k));
      }
      break;
    }
  }
  return new_vector_object(storage_from_buffer(std::move(b)));
}

// ---- slots ---------------------------------------------------------------------

constexpr Param p_data[] = {{"data"}};
constexpr Signature sig_new{"Vector", "__new__", p_data, py::CallKind::Constructor};

Result<Ref> vector_new(PyTypeObject* type, PyObject* data) {
  Storage s = ZTRY(vector_from_any(data));
  return py::new_object(type, std::move(s));
}

Py_ssize_t length(PyObject* self) {
  return py::frame_ssize([&]() -> Result<Py_ssize_t> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
    const uint64_t n = as_vector(self)->value.len();
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return err::OverflowError("");
    return static_cast<Py_ssize_t>(n);
  });
}

int contains(PyObject* self, PyObject* x) {
  return py::frame_int([&]() -> Result<int> {
    // The borrow first: converting x may run its __float__, which must not
    // change the vector being searched.
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
    double v = ZTRY(py::to_f64(x, "val"));
    OwnedBuffer scratch;
    std::span<const double> values = materialize(as_vector(self)->value, scratch);
    for (double e : values)
      if (e == v) return 1;
    return 0;
  });
}

PyObject* subscript(PyObject* self, PyObject* key) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
    const Storage& s = as_vector(self)->value;
    int64_t index;
    if (integer_index(key, index)) return element_object(ZTRY(element(s, index)));
    if (PyErr_Occurred()) return PyError::pending();
    if (PySlice_Check(key)) return slice_of(s, key);
    return err::TypeError("__getitem__ requires int or slice");
  });
}

int ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return py::frame_int([&]() -> Result<int> {
    if (!value) return err::NotImplementedError("can't delete item");
    auto borrow = ZTRY(py::ExclusiveBorrow::take(as_vector(self)->borrow));
    int64_t index = ZTRY(py::to_i64(key, "index"));
    double v = ZTRY(py::to_f64(value, "value"));
    ZTRY(vector_set_item(as_vector(self)->value, index, v));
    return 0;
  });
}

// The sequence slots make the interpreter count a Vector as a sequence; they
// forward to the subscript operations with the index as an int.
PyObject* sq_item(PyObject* self, Py_ssize_t i) {
  Ref key = Ref::steal(PyLong_FromSsize_t(i));
  if (!key) return nullptr;
  return subscript(self, key.get());
}

int sq_ass_item(PyObject* self, Py_ssize_t i, PyObject* value) {
  Ref key = Ref::steal(PyLong_FromSsize_t(i));
  if (!key) return -1;
  return ass_subscript(self, key.get(), value);
}

PyObject* iter(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    Storage snapshot;
    {
      auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
      snapshot = as_vector(self)->value;
    }
    return py::new_object(vector_iter_type, IterState{std::move(snapshot), 0});
  });
}

PyObject* repr(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
    std::string text = vector_repr(as_vector(self)->value);
    return py::new_str(text);
  });
}

// ---- getters -----------------------------------------------------------------------

template <class F>
PyObject* getter(PyObject* self, F make) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
    return make(as_vector(self)->value.len());
  });
}

PyObject* get_size(PyObject* self, void*) {
  return getter(self, [](uint64_t n) { return py::new_int(n); });
}
PyObject* get_shape(PyObject* self, void*) {
  return getter(self, [](uint64_t n) { return py::new_int_list({&n, 1}); });
}
PyObject* get_ndim(PyObject* self, void*) {
  return getter(self, [](uint64_t) { return py::new_int(1); });
}

// ---- conversions --------------------------------------------------------------------

constexpr Signature sig_to_list{"Vector", "to_list", {}};
constexpr Signature sig_tolist{"Vector", "tolist", {}};
Result<Ref> m_to_list(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  OwnedBuffer scratch;
  return py::new_float_list(materialize(self->value, scratch));
}

Result<Ref> numpy_copy(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  OwnedBuffer scratch;
  return py::numpy_array_from_f64(materialize(self->value, scratch));
}

constexpr Signature sig_to_numpy{"Vector", "to_numpy", {}};
Result<Ref> m_to_numpy(VectorObject* self) { return numpy_copy(self); }

constexpr Param p_array[] = {{"dtype", ParamKind::Optional, "None"}, {"copy", ParamKind::Optional, "None"}};
constexpr Signature sig_array{"Vector", "__array__", p_array};
Result<Ref> m_array(VectorObject* self, PyObject* dtype_arg, std::optional<bool> copy_arg) {
  PyObject* dtype = dtype_arg && dtype_arg != Py_None ? dtype_arg : nullptr;
  PyObject* copy = copy_arg ? (*copy_arg ? Py_True : Py_False) : nullptr;
  Ref array = ZTRY(numpy_copy(self));
  if (!dtype && !copy) return array;  // asarray of a fresh float64 array is that array
  return py::numpy_asarray(array.get(), dtype, copy);
}

// ---- the iterator ---------------------------------------------------------------------

PyObject* iter_next(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto* it = reinterpret_cast<IterObject*>(self);
    auto borrow = ZTRY(py::ExclusiveBorrow::take(it->borrow));
    IterState& st = it->value;
    if (st.position >= st.snapshot.len()) return PyError{ExceptionKind::StopIteration, {}};
    double v = st.snapshot.at(st.position);
    ++st.position;
    return py::new_float(v);
  });
}

py::ClassDef build_vector_iter() {
  py::ClassDef def = py::object_class<IterState>("zorva.VectorIter", "VectorIter", nullptr);
  def.slots = {
      {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
  };
  return def;
}

py::ClassDef build_vector() {
  py::ClassDef def = py::object_class<Storage>(
      "zorva.vector.Vector", "Vector",
      py::make_doc(sig_new,
                   "A one-dimensional vector of 64-bit floats, built for parallel element-wise math.\n\n"
                   "Vectors of up to 32 elements are held inside the object itself; longer ones\n"
                   "in a shared buffer that several vectors, views and iterators can hold at\n"
                   "once and that is copied only when one of them assigns an item\n"
                   "(copy-on-write). Arithmetic sequences (`Vector.arange`) and results derived\n"
                   "from very long vectors stay virtual: their elements are computed on demand.\n"
                   "Element-wise work on 8,192 elements or more runs on all cores.\n\n"
                   ">>> v = Vector([1, 2, 3])\n>>> v[1] = 5\n>>> v.to_list()\n[1.0, 5.0, 3.0]"));
  def.slots = {
      py::constructor<vector_new, sig_new>(),
      {Py_mp_length, reinterpret_cast<void*>(length)},
      {Py_tp_iter, reinterpret_cast<void*>(iter)},
      {Py_sq_contains, reinterpret_cast<void*>(contains)},
      {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_str, reinterpret_cast<void*>(repr)},
      {Py_mp_ass_subscript, reinterpret_cast<void*>(ass_subscript)},
      {Py_sq_item, reinterpret_cast<void*>(sq_item)},
      {Py_sq_ass_item, reinterpret_cast<void*>(sq_ass_item)},
  };
  // The members come in groups, each living with the code that implements
  // it, some in the layers above; the module entry adds them in the
  // documented order (vector_type's members).
  def.getset = {
      {"shape", get_shape, nullptr, nullptr, nullptr},
      {"ndim", get_ndim, nullptr, nullptr, nullptr},
      {"size", get_size, nullptr, nullptr, nullptr},
  };
  return def;
}

}  // namespace

void add_list_members(Rows& rows) {
  rows.methods.insert(
      rows.methods.end(),
      {
          py::method<m_to_list, sig_to_list>("The elements as a new list of floats.\n\n"
                                             ">>> Vector([1, 2]).to_list()\n[1.0, 2.0]"),
          py::method<m_to_list, sig_tolist>("The elements as a new list of floats (the same as to_list)."),
      });
}

void add_numpy_members(Rows& rows) {
  rows.methods.insert(
      rows.methods.end(),
      {
          py::method<m_to_numpy, sig_to_numpy>(
              "A new NumPy float64 array of shape (n,) holding a copy of the elements."),
          py::method<m_array, sig_array>("NumPy's array protocol: numpy.asarray(v) and numpy.array(v) give a\n"
                                         "float64 copy of the elements; `dtype` and `copy` are passed on to\n"
                                         "numpy.asarray when given."),
      });
}

py::TypeHandle vector_type{build_vector};
py::TypeHandle vector_iter_type{build_vector_iter};

Result<Ref> new_vector_object(Storage s) {
  return py::new_object(vector_type, std::move(s));
}

void set_element_object(ElementObject f) noexcept { element_object = f; }
void set_array_reader(ArrayReader f) noexcept { array_reader = f; }

Result<Storage> vector_from_any(PyObject* data) {
  if (array_reader) {
    std::optional<Result<Storage>> a = array_reader(data);
    if (a) return std::move(*a);
  }
  if (is_numpy_array(data)) {
    // A float64 array is read in place; any other passes the sequence path.
    Storage s;
    if (from_f64_array(data, s)) return s;
  }
  ZTRY(py::check_sequence(data, nullptr, "numbers"));
  if (is_vector(data)) return from_vector(data);
  return from_sequence(data);
}

}  // namespace zorva::vec
