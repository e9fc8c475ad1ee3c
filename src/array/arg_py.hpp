// Argument types of the Array wrappers beyond Array itself (ArrayArg lives
// beside the class): lists of names.
#pragma once
#include <Python.h>

#include <string>
#include <vector>

#include "array/array_py.hpp"
#include "py/args.hpp"

namespace zorva::arr {

// Column names (save_csv, to_dataframe): a sequence of str (a str itself is
// refused, as elsewhere where a list is wanted).
struct Names {
  std::vector<std::string> items;

  static Result<Names> from_python(PyObject* o, const char* name) {
    if (PyUnicode_Check(o)) return err::TypeError("argument '{}': Can't convert a str into a list", name);
    if (!PySequence_Check(o)) return py::argument_cannot_convert(o, name, "Sequence");
    PyObject* t = PySequence_Tuple(o);
    if (!t) return py::argument_error(name);
    py::Ref tuple = py::Ref::steal(t);
    const Py_ssize_t n = PyTuple_GET_SIZE(t);
    Names out;
    out.items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.items.push_back(ZTRY(py::to_str(PyTuple_GET_ITEM(t, i), name)));
    return out;
  }
};

}  // namespace zorva::arr
