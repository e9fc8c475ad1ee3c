// The Python iterator classes over chunks of rows (ChunkIterator,
// MmapChunkIterator): each step takes the iterator exclusively, asks its
// engine for the next chunk and ends with StopIteration.
#pragma once
#include <Python.h>

#include <optional>

#include "array/array_py.hpp"
#include "py/class.hpp"
#include "py/frame.hpp"

namespace zorva::arr {

template <class State, Result<std::optional<Array>> (*Next)(State&)>
PyObject* chunk_next_slot(PyObject* self) {
  return py::frame([&]() -> Result<py::Ref> {
    auto* it = reinterpret_cast<py::Object<State>*>(self);
    auto borrow = ZTRY(py::ExclusiveBorrow::take(it->borrow));
    std::optional<Array> chunk = ZTRY(Next(it->value));
    if (!chunk) return PyError{ExceptionKind::StopIteration, {}};
    return new_array_object(std::move(*chunk));
  });
}

// The class definition of an iterator over `State`; `doc` may be null.
template <class State, Result<std::optional<Array>> (*Next)(State&)>
py::ClassDef chunk_iterator_class(const char* qualified_name, const char* name, const char* doc) {
  py::ClassDef def = py::object_class<State>(qualified_name, name, doc);
  def.slots = {
      {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(chunk_next_slot<State, Next>)},
  };
  return def;
}

}  // namespace zorva::arr
