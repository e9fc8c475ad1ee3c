// The one translation unit that owns NumPy's API table; others that need the
// C API define NO_IMPORT_ARRAY with the same PY_ARRAY_UNIQUE_SYMBOL and call
// ensure_numpy_api() first.
#define PY_ARRAY_UNIQUE_SYMBOL zorva_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "py/numpy.hpp"

#include <numpy/arrayobject.h>

#include <cstring>

#include "core/pool.hpp"

namespace zorva::py {

namespace {
bool api_ready = false;  // set only after a complete, checked import
}

Status ensure_numpy_api() {
  if (api_ready) [[likely]]
    return ok();
  // A failed import (no NumPy, an incompatible one) is reported each time it
  // is tried; nothing of a half-fetched table is used.
  if (_import_array() < 0) return PyError::pending();
  api_ready = true;
  return ok();
}

Result<Ref> numpy_asarray(PyObject* array, PyObject* dtype, PyObject* copy) {
  Ref numpy = ZTRY(new_ref(PyImport_ImportModule("numpy")));
  Ref asarray = ZTRY(new_ref(PyObject_GetAttrString(numpy.get(), "asarray")));
  Ref kwargs = ZTRY(new_ref(PyDict_New()));
  if (dtype && PyDict_SetItemString(kwargs.get(), "dtype", dtype) < 0) return PyError::pending();
  if (copy && PyDict_SetItemString(kwargs.get(), "copy", copy) < 0) return PyError::pending();
  Ref args = ZTRY(new_ref(PyTuple_Pack(1, array)));
  return new_ref(PyObject_Call(asarray.get(), args.get(), kwargs.get()));
}

Result<Ref> numpy_array_from_f64(std::span<const double> values) {
  ZTRY(ensure_numpy_api());
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  PyObject* a = PyArray_SimpleNew(1, dims, NPY_FLOAT64);
  if (!a) return PyError::pending();
  if (!values.empty())
    pool::copy_doubles(values.data(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))),
                       values.size());
  return Ref::steal(a);
}

bool numpy_f64_view(PyObject* o, F64View& out) noexcept {
  if (!ensure_numpy_api().ok()) {
    PyErr_Clear();
    return false;
  }
  if (!PyArray_CheckExact(o)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* d = PyArray_DESCR(a);
  if (PyArray_NDIM(a) != 1 || d->type_num != NPY_DOUBLE || PyArray_ISBYTESWAPPED(a)) return false;
  out.data = static_cast<const char*>(PyArray_DATA(a));
  out.size = static_cast<size_t>(PyArray_DIM(a, 0));
  out.stride = static_cast<ptrdiff_t>(PyArray_STRIDE(a, 0));
  return true;
}

}  // namespace zorva::py
