// Array <-> NumPy: both directions copy. Arrays leave as C-ordered float64
// ndarrays of their shape; C- or Fortran-ordered float64 ndarrays come in as
// row-major Arrays.
#define PY_ARRAY_UNIQUE_SYMBOL zorva_numpy_api
#define NO_IMPORT_ARRAY
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>

#include "array/array_py.hpp"
#include "core/pool.hpp"
#include "py/numpy.hpp"

namespace zorva::arr {

using py::Args;
using py::Param;
using py::ParamKind;
using py::Ref;
using py::Signature;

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
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return PyError::pending();
  Ref asarray = Ref::steal(PyObject_GetAttrString(numpy.get(), "asarray"));
  if (!asarray) return PyError::pending();
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return PyError::pending();
  if (PyDict_SetItemString(kwargs.get(), "dtype", dtype) < 0) return PyError::pending();
  if (copy && PyDict_SetItemString(kwargs.get(), "copy", copy) < 0) return PyError::pending();
  Ref args = Ref::steal(PyTuple_Pack(1, nd.get()));
  if (!args) return PyError::pending();
  PyObject* r = PyObject_Call(asarray.get(), args.get(), kwargs.get());
  if (!r) return PyError::pending();
  return Ref::steal(r);
}

namespace {

// A copy argument: None (absent), a bool or a NumPy bool scalar.
Result<PyObject*> copy_flag(PyObject* o) {
  if (!o || o == Py_None) return static_cast<PyObject*>(nullptr);
  if (PyBool_Check(o)) return o;
  const char* name = Py_TYPE(o)->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) return PyError::pending();
    return t ? Py_True : Py_False;
  }
  return py::argument_cannot_convert(o, "copy", "bool");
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
Result<Ref> s_from_numpy(const Args& a) { return from_numpy(a[0]); }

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

const py::Method interchange_block[] = {
    py::method0<m_to_numpy, sig_to_numpy>(
        "Export to a NumPy ndarray.\n\n"
        "The bridge to NumPy: a new C-ordered float64 ndarray of the array's shape\n"
        "holding a copy of its elements (views are read in their own row-major\n"
        "order); writing into it never changes the Array.\n\n"
        ">>> Array([[1, 2], [3, 4]]).to_numpy().shape\n(2, 2)"),
    py::method<s_from_numpy, sig_from_numpy>("Import from numpy ndarray (optimized)\n\n"
                                             "Takes a C- or Fortran-ordered float64 ndarray and copies it."),
    py::method<m_protocol, sig_protocol>("__array__ protocol — lets np.array(arr) work directly\n"
                                         "NumPy 2.x passes dtype=None, copy=None as keyword args"),
};

}  // namespace

void add_exchange_members(std::vector<py::Method>& rows) { rows.insert(rows.end(), std::begin(interchange_block), std::end(interchange_block)); }

}  // namespace zorva::arr
