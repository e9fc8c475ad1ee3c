// Array <-> NumPy: both directions copy. Arrays leave as C-ordered float64
// ndarrays of their shape; C- or Fortran-ordered float64 ndarrays come in as
// row-major Arrays. The exchange with pandas, PyTorch, JAX and DLPack
// consumers goes through that bridge; those libraries are imported by name
// at call time, so a missing one fails only the methods that need it.
#define PY_ARRAY_UNIQUE_SYMBOL zorva_numpy_api
#define NO_IMPORT_ARRAY
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "array/arg_py.hpp"
#include "array/array_py.hpp"
#include "core/pool.hpp"
#include "py/numpy.hpp"

namespace zorva::arr {

using namespace py::names;

Result<Ref> array_to_numpy(const Array& a) {
  ZTRY(py::ensure_numpy_api());
  std::vector<npy_intp> dims(a.ndim());
  for (size_t k = 0; k < a.ndim(); ++k) {
    if (a.shape[k] > static_cast<uint64_t>(NPY_MAX_INTP))
      return err::ValueError("Array dimension {} is too long for NumPy", a.shape[k]);
    dims[k] = static_cast<npy_intp>(a.shape[k]);
  }
  PyObject* nd = PyArray_SimpleNew(static_cast<int>(a.ndim()), dims.data(), NPY_DOUBLE);
  if (!nd) return PyError::pending();
  Ref owned = Ref::steal(nd);
  copy_row_major(a, static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(nd))));
  return owned;
}

Result<Array> array_from_numpy(PyObject* obj) {
  ZTRY(py::ensure_numpy_api());
  if (!PyArray_Check(obj)) return py::argument_cannot_convert(obj, "arr", "numpy.ndarray[float64]");
  auto* nd = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
  const bool equivalent = PyArray_DESCR(nd) == f64 || PyArray_EquivTypes(PyArray_DESCR(nd), f64);
  Py_DECREF(f64);
  if (!equivalent) return py::argument_cannot_convert(obj, "arr", "numpy.ndarray[float64]");
  const bool c_order = PyArray_IS_C_CONTIGUOUS(nd);
  if (!c_order && !PyArray_IS_F_CONTIGUOUS(nd)) return err::ValueError("NumPy array must be contiguous");
  const int ndim = PyArray_NDIM(nd);
  Dims shape(static_cast<size_t>(ndim));
  for (int k = 0; k < ndim; ++k) shape[static_cast<size_t>(k)] = static_cast<uint64_t>(PyArray_DIM(nd, k));
  uint64_t n;
  if (!checked_size(shape, n)) return err::ValueError("NumPy array is too large");
  vec::OwnedBuffer values = vec::OwnedBuffer::allocate(n);
  const char* data = static_cast<const char*>(PyArray_DATA(nd));
  if (n > 0) {
    if (c_order) {
      // memcpy underneath: any alignment will do.
      if (PyArray_ISALIGNED(nd)) {
        pool::copy_doubles(reinterpret_cast<const double*>(data), values.data(), n);
      } else {
        std::memcpy(values.data(), data, n * sizeof(double));
      }
    } else if (PyArray_ISALIGNED(nd)) {
      fortran_to_row_major(reinterpret_cast<const double*>(data), shape, values.data());
    } else {
      vec::OwnedBuffer aligned = vec::OwnedBuffer::allocate(n);
      std::memcpy(aligned.data(), data, n * sizeof(double));
      fortran_to_row_major(aligned.data(), shape, values.data());
    }
  }
  return array_from_parts(std::move(values), std::move(shape));
}

Result<Ref> array_asarray(const Array& a, PyObject* dtype, PyObject* copy) {
  Ref nd = ZTRY(array_to_numpy(a));
  if (!dtype) return nd;
  return py::numpy_asarray(nd.get(), dtype, copy);
}

namespace {

// A copy argument: None (absent), a bool or a NumPy bool scalar.
Result<PyObject*> copy_flag(PyObject* o) {
  if (!o || o == Py_None) return static_cast<PyObject*>(nullptr);
  const bool copy = ZTRY(py::to_exact_bool(o, "copy", "bool"));
  return copy ? Py_True : Py_False;
}

constexpr Param p_arr[] = {{"arr"}};
constexpr Param p_protocol[] = {{"dtype", ParamKind::Optional, "None"}, {"copy", ParamKind::Optional, "None"}};
constexpr Signature sig_to_numpy{"Array", "to_numpy", {}};
constexpr Signature sig_from_numpy{"Array", "from_numpy", p_arr, py::CallKind::Static};
constexpr Signature sig_protocol{"Array", "__array__", p_protocol};

Result<Ref> m_to_numpy(ArrayObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return array_to_numpy(self->value);
}

Result<Ref> from_numpy(PyObject* arr) { return new_array_object(ZTRY(array_from_numpy(arr))); }
Result<Ref> s_from_numpy(PyObject* arr) { return from_numpy(arr); }

// NumPy's protocol: every result here is a new array, so a caller that
// forbids copying (copy=False) is told so, as NumPy 2 expects.
Result<Ref> protocol(ArrayObject* self, PyObject* dtype, PyObject* copy) {
  if (copy == Py_False)
    return err::ValueError("An Array cannot be handed to NumPy without a copy: its data is always copied");
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return array_asarray(self->value, dtype, copy);
}
Result<Ref> m_protocol(ArrayObject* self, const Args& a) {
  PyObject* dtype = a[0] && a[0] != Py_None ? a[0] : nullptr;
  PyObject* copy = ZTRY(copy_flag(a[1]));
  return protocol(self, dtype, copy);
}

// ---- pandas, PyTorch, JAX, DLPack and scikit-learn conventions ----------------------

using Self = py::Shared<ArrayObject>;

Result<Ref> import(const char* module) { return py::new_ref(PyImport_ImportModule(module)); }

Result<Ref> call_method(PyObject* o, const char* name) {
  Ref n = ZTRY(py::new_ref(PyUnicode_FromString(name)));
  return py::new_ref(PyObject_CallMethodNoArgs(o, n.get()));
}

// f(*args, **kwargs) for attribute `name` of `o`; `kwargs` may be null.
Result<Ref> call_attr(PyObject* o, const char* name, PyObject* arg, PyObject* kwargs) {
  Ref f = ZTRY(py::new_ref(PyObject_GetAttrString(o, name)));
  Ref args = ZTRY(py::new_ref(arg ? PyTuple_Pack(1, arg) : PyTuple_New(0)));
  return py::new_ref(PyObject_Call(f.get(), args.get(), kwargs));
}

Result<Ref> flat_list(const Array& a) {
  const Array flat = to_contiguous(a);
  return py::new_float_list(as_slice(flat));
}

constexpr Param p_columns[] = {{"columns", ParamKind::Optional, "None"}};
constexpr Param p_df[] = {{"df"}};
constexpr Param p_name[] = {{"name", ParamKind::Optional, "None"}};
constexpr Param p_tensor[] = {{"tensor"}};
constexpr Param p_dlpack[] = {{"_stream", ParamKind::Optional, "None"},
                              {"stream", ParamKind::Optional, "None"},
                              {"max_version", ParamKind::Optional, "None"},
                              {"dl_device", ParamKind::Optional, "None"},
                              {"copy", ParamKind::Optional, "None"}};
constexpr Signature sig_to_dataframe{"Array", "to_dataframe", p_columns};
constexpr Signature sig_from_dataframe{"Array", "from_dataframe", p_df, py::CallKind::Static};
constexpr Signature sig_to_series{"Array", "to_series", p_name};
constexpr Signature sig_to_torch{"Array", "to_torch", {}};
constexpr Signature sig_from_torch{"Array", "from_torch", p_tensor, py::CallKind::Static};
constexpr Signature sig_dlpack{"Array", "__dlpack__", p_dlpack};
constexpr Signature sig_dlpack_device{"Array", "__dlpack_device__", {}};
constexpr Signature sig_to_jax{"Array", "to_jax", {}};
constexpr Signature sig_from_jax{"Array", "from_jax", p_arr, py::CallKind::Static};
constexpr Signature sig_sklearn_shape{"Array", "sklearn_shape", {}};
constexpr Signature sig_validate_sklearn{"Array", "validate_sklearn", {}};
constexpr Signature sig_to_flat_py{"Array", "to_flat_py", {}};

Result<Ref> m_to_dataframe(Self self, const std::optional<Names>& columns) {
  if (self->value.ndim() != 2) return err::ValueError("Only 2-D arrays can become DataFrames");
  Ref pandas = ZTRY(import("pandas"));
  Ref nd = ZTRY(array_to_numpy(self->value));
  Ref kwargs;
  if (columns) {
    kwargs = ZTRY(py::new_ref(PyDict_New()));
    Ref names = ZTRY(py::new_str_list(columns->items));
    if (PyDict_SetItemString(kwargs.get(), "columns", names.get()) < 0) return PyError::pending();
  }
  return call_attr(pandas.get(), "DataFrame", nd.get(), kwargs.get());
}

Result<Ref> s_from_dataframe(PyObject* df) {
  Ref nd = ZTRY(call_method(df, "to_numpy"));
  return new_array_object(ZTRY(array_from_numpy(nd.get())));
}

// Every element of `a` in row-major order as a new one-dimensional float64
// ndarray, whatever the number of dimensions (a 0-D array gives one value).
Result<Ref> flat_numpy(const Array& a) {
  ZTRY(py::ensure_numpy_api());
  const uint64_t n = a.size();
  if (n > static_cast<uint64_t>(NPY_MAX_INTP)) return err::ValueError("Array of {} values is too long for NumPy", n);
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref nd = ZTRY(py::new_ref(PyArray_SimpleNew(1, dims, NPY_DOUBLE)));
  copy_row_major(a, static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(nd.get()))));
  return nd;
}

// The values reach pandas as one float64 ndarray rather than a list of
// Python floats, which pandas would have to box, scan and unbox again: the
// Series is the same (float64, default index) at a fraction of the cost.
// The ndarray is fresh and nobody else holds it, so pandas may keep it
// rather than copy it once more (copy=False). An empty array still goes as
// an empty list: pandas gives an empty list its own dtype, not float64.
Result<Ref> m_to_series(Self self, const std::optional<std::string>& name) {
  Ref pandas = ZTRY(import("pandas"));
  const bool empty = self->value.size() == 0;
  Ref values = ZTRY(empty ? py::new_ref(PyList_New(0)) : flat_numpy(self->value));
  Ref kwargs;
  if (name || !empty) kwargs = ZTRY(py::new_ref(PyDict_New()));
  if (name) {
    Ref n = ZTRY(py::new_str(*name));
    if (PyDict_SetItemString(kwargs.get(), "name", n.get()) < 0) return PyError::pending();
  }
  if (!empty && PyDict_SetItemString(kwargs.get(), "copy", Py_False) < 0) return PyError::pending();
  return call_attr(pandas.get(), "Series", values.get(), kwargs.get());
}

Result<Ref> m_to_torch(Self self) {
  Ref torch = ZTRY(import("torch"));
  Ref nd = ZTRY(array_to_numpy(self->value));
  Ref t = ZTRY(call_attr(torch.get(), "from_numpy", nd.get(), nullptr));
  return call_method(t.get(), "clone");
}

// The items of a sequence as a tuple that this call alone holds: the float
// and index conversions of the items run Python code, which may change the
// object the items came from (a list that an item's __float__ clears) but
// not this snapshot, and every item stays alive while it is converted.
// TypeError `message` for an object that is not iterable.
Result<Ref> snapshot(PyObject* o, const char* message) {
  Ref seq = ZTRY(py::new_ref(PySequence_Fast(o, message)));
  if (PyTuple_Check(seq.get())) return seq;
  return py::new_ref(PyList_AsTuple(seq.get()));
}

// Whether `o` is exactly a torch.Tensor (not a subclass, which may change
// what its methods give). Nothing is imported: without torch in sys.modules
// no object can be one.
Result<bool> is_plain_torch_tensor(PyObject* o) {
  Ref name = ZTRY(py::new_ref(PyUnicode_FromString("torch")));
  Ref torch = Ref::steal(PyImport_GetModule(name.get()));
  if (!torch) {
    if (PyErr_Occurred() && !py::discard_ordinary_error()) return PyError::pending();
    return false;
  }
  Ref cls = Ref::steal(PyObject_GetAttrString(torch.get(), "Tensor"));
  if (!cls) {
    if (!py::discard_ordinary_error()) return PyError::pending();
    return false;
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == cls.get();
}

// n values of type T, `stride` bytes apart, as doubles.
template <class T>
void widen(const char* p, ptrdiff_t stride, uint64_t n, double* out) {
  for (uint64_t k = 0; k < n; ++k) {
    T v;
    std::memcpy(&v, p + static_cast<ptrdiff_t>(k) * stride, sizeof v);
    out[k] = static_cast<double>(v);
  }
}

using Direct = std::optional<vec::OwnedBuffer>;

// The n values of a flattened plain torch.Tensor read from its memory (its
// numpy() view, no Python float per element): what float() of each item of
// its tolist() gives, for the element types whose conversion to double is
// exact or rounds the same way (floats of 64 and 32 bits, integers, bool).
// Nothing for any other tensor or element type, or when the tensor has no
// such view; the caller then goes through tolist().
Result<Direct> plain_tensor_values(PyObject* flat, uint64_t n) {
  if (!ZTRY(is_plain_torch_tensor(flat))) return Direct{};
  Result<Ref> view = call_method(flat, "numpy");
  if (!view.ok() || !py::ensure_numpy_api().ok()) {
    if (!py::discard_ordinary_error()) return PyError::pending();
    return Direct{};
  }
  PyObject* nd = view.value().get();
  if (!PyArray_CheckExact(nd)) return Direct{};
  auto* a = reinterpret_cast<PyArrayObject*>(nd);
  if (PyArray_NDIM(a) != 1 || static_cast<uint64_t>(PyArray_DIM(a, 0)) != n || !PyArray_ISNOTSWAPPED(a))
    return Direct{};
  const char* p = static_cast<const char*>(PyArray_DATA(a));
  const ptrdiff_t stride = PyArray_STRIDE(a, 0);
  vec::OwnedBuffer values = vec::OwnedBuffer::allocate(n);
  double* out = values.data();
  switch (PyArray_TYPE(a)) {
    case NPY_DOUBLE:
      if (stride == sizeof(double) && PyArray_ISALIGNED(a))
        pool::copy_doubles(reinterpret_cast<const double*>(p), out, n);
      else
        widen<double>(p, stride, n, out);
      break;
    case NPY_FLOAT: widen<float>(p, stride, n, out); break;
    case NPY_BYTE: widen<int8_t>(p, stride, n, out); break;
    case NPY_UBYTE: widen<uint8_t>(p, stride, n, out); break;
    case NPY_SHORT: widen<int16_t>(p, stride, n, out); break;
    case NPY_INT: widen<int32_t>(p, stride, n, out); break;
    case NPY_LONG: widen<long>(p, stride, n, out); break;
    case NPY_LONGLONG: widen<long long>(p, stride, n, out); break;
    case NPY_BOOL: widen<npy_bool>(p, stride, n, out); break;
    default: return Direct{};
  }
  return Direct(std::move(values));
}

// Any object with `shape` and detach().cpu().flatten().tolist(); the values
// it hands over must be exactly as many as the shape holds. The shape and
// the list are read from snapshots, since converting their items may run
// Python code that changes them.
Result<Ref> s_from_torch(PyObject* tensor) {
  Ref shape_obj = ZTRY(py::new_ref(PyObject_GetAttrString(tensor, "shape")));
  Ref dims = ZTRY(snapshot(shape_obj.get(), "argument 'tensor': shape is not a sequence"));
  const Py_ssize_t nd = PyTuple_GET_SIZE(dims.get());
  Dims shape(static_cast<size_t>(nd));
  for (Py_ssize_t k = 0; k < nd; ++k)
    shape[static_cast<size_t>(k)] = ZTRY(py::to_u64(PyTuple_GET_ITEM(dims.get(), k), "tensor"));
  uint64_t n;
  if (!checked_size(shape, n)) return err::ValueError("Tensor shape {} is too large", format_dims(shape));
  Ref t = ZTRY(call_method(tensor, "detach"));
  t = ZTRY(call_method(t.get(), "cpu"));
  t = ZTRY(call_method(t.get(), "flatten"));
  if (Direct direct = ZTRY(plain_tensor_values(t.get(), n)))
    return new_array_object(array_from_parts(std::move(*direct), std::move(shape)));
  t = ZTRY(call_method(t.get(), "tolist"));
  Ref items = ZTRY(snapshot(t.get(), "argument 'tensor': tolist() did not give a sequence"));
  const auto count = static_cast<uint64_t>(PyTuple_GET_SIZE(items.get()));
  if (count != n)
    return err::ValueError("Tensor data holds {} values but its shape {} needs {}", count, format_dims(shape), n);
  vec::OwnedBuffer values = vec::OwnedBuffer::allocate(n);
  for (uint64_t k = 0; k < n; ++k)
    values.data()[k] = ZTRY(py::to_f64(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(k)), "tensor"));
  return new_array_object(array_from_parts(std::move(values), std::move(shape)));
}

// The capsule NumPy makes for a fresh copy of the array. Streams mean
// nothing on the CPU and are ignored; the version and device requests go on
// to NumPy. The data is always copied, so a consumer that forbids copying
// is refused as the protocol asks.
Result<Ref> m_dlpack(Self self, PyObject* /*_stream*/, PyObject* /*stream*/, PyObject* max_version, PyObject* dl_device,
                     PyObject* copy) {
  if (copy == Py_False) {
    PyErr_SetString(PyExc_BufferError,
                    "An Array cannot be exported through DLPack without a copy: its data is always copied");
    return PyError::pending();
  }
  Ref nd = ZTRY(array_to_numpy(self->value));
  Ref kwargs = ZTRY(py::new_ref(PyDict_New()));
  if (max_version && max_version != Py_None && PyDict_SetItemString(kwargs.get(), "max_version", max_version) < 0)
    return PyError::pending();
  if (dl_device && dl_device != Py_None && PyDict_SetItemString(kwargs.get(), "dl_device", dl_device) < 0)
    return PyError::pending();
  return call_attr(nd.get(), "__dlpack__", nullptr, kwargs.get());
}

Result<Ref> m_dlpack_device(Self) { return py::new_ref(Py_BuildValue("(ii)", 1, 0)); }

Result<Ref> m_to_jax(Self self) {
  Ref jnp = ZTRY(import("jax.numpy"));
  Ref nd = ZTRY(array_to_numpy(self->value));
  return call_attr(jnp.get(), "asarray", nd.get(), nullptr);
}

Result<Ref> s_from_jax(PyObject* arr) {
  Ref numpy = ZTRY(import("numpy"));
  Ref nd = ZTRY(call_attr(numpy.get(), "asarray", arr, nullptr));
  return new_array_object(ZTRY(array_from_numpy(nd.get())));
}

Result<Ref> m_sklearn_shape(Self self) {
  const Dims& s = self->value.shape;
  const uint64_t samples = s.empty() ? 0 : s[0];
  const uint64_t features = s.size() < 2 ? 1 : s[1];
  return py::new_ref(
      Py_BuildValue("(KK)", static_cast<unsigned long long>(samples), static_cast<unsigned long long>(features)));
}

Result<Ref> m_validate_sklearn(Self self) {
  if (self->value.ndim() != 2) return err::ValueError("sklearn requires 2-D array");
  const Array flat = to_contiguous(self->value);
  for (double x : as_slice(flat))
    if (!std::isfinite(x)) return err::ValueError("Array contains NaN or Inf values");
  return Ref::borrow(Py_None);
}

Result<Ref> m_to_flat_py(Self self) { return flat_list(self->value); }

const py::Method interchange_block[] = {
    py::method0<m_to_numpy, sig_to_numpy>("Export to a NumPy ndarray.\n\n"
                                          "The bridge to NumPy: a new C-ordered float64 ndarray of the array's shape\n"
                                          "holding a copy of its elements (views are read in their own row-major\n"
                                          "order); writing into it never changes the Array.\n\n"
                                          ">>> Array([[1, 2], [3, 4]]).to_numpy().shape\n(2, 2)"),
    py::method<s_from_numpy, sig_from_numpy>("Import from numpy ndarray (optimized)\n\n"
                                             "Takes a C- or Fortran-ordered float64 ndarray and copies it. Another\n"
                                             "dtype raises TypeError, and an ndarray of neither order (a slice with a\n"
                                             "step, a column slice) ValueError \"NumPy array must be contiguous\";\n"
                                             "pass np.ascontiguousarray(x, dtype=np.float64) instead.\n\n"
                                             ">>> import numpy as np\n"
                                             ">>> x = np.arange(6).reshape(2, 3)[:, ::2]  # integers, strided\n"
                                             ">>> Array.from_numpy(np.ascontiguousarray(x, dtype=np.float64)).to_list()\n"
                                             "[[0.0, 2.0], [3.0, 5.0]]"),
    py::method<m_protocol, sig_protocol>("__array__ protocol — lets np.array(arr) work directly\n"
                                         "NumPy 2.x passes dtype=None, copy=None as keyword args"),
    py::method<m_to_dataframe, sig_to_dataframe>("Export to a pandas DataFrame (single copy; 2-D arrays only)."),
    py::method<s_from_dataframe, sig_from_dataframe>("Import from a pandas DataFrame of float64 values (copied)."),
    py::method<m_to_series, sig_to_series>("Export every element, row-major, as a pandas Series."),
    py::method<m_to_torch, sig_to_torch>("Export to a float64 PyTorch tensor that owns its memory (single copy)."),
    py::method<s_from_torch, sig_from_torch>("Import from a PyTorch tensor (detached, moved to the CPU, copied)."),
    py::method<m_dlpack, sig_dlpack>("DLPack export (zero-copy of a fresh float64 copy of the array)\n\n"
                                     "torch.from_dlpack(arr) and np.from_dlpack(arr) take it directly."),
    py::method<m_dlpack_device, sig_dlpack_device>("DLPack device: (1, 0), the CPU."),
    py::method<m_to_jax, sig_to_jax>("Export to a jax.numpy array (single copy)."),
    py::method<s_from_jax, sig_from_jax>("Import from a JAX (or any array-like) float64 array (copied)."),
    py::method<m_sklearn_shape, sig_sklearn_shape>("(n_samples, n_features) as scikit-learn counts them."),
    py::method<m_validate_sklearn, sig_validate_sklearn>("Check the array is 2-D and finite, as scikit-learn wants."),
    py::method<m_to_flat_py, sig_to_flat_py>("Every element in row-major order as a list of floats."),
};

}  // namespace

void add_exchange_members(std::vector<py::Method>& rows) {
  rows.insert(rows.end(), std::begin(interchange_block), std::end(interchange_block));
}

}  // namespace zorva::arr
