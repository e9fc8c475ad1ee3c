// Reading a Python sequence item by item, within the size that a converted
// sequence may reach: the length it reports is checked before anything is
// read, and a sequence that keeps growing while it is read is stopped there,
// so that no conversion grows its buffer until the system ends the process.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "py/frame.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// The most items one conversion reads (a vector's materialisation limit,
// so that what is read always fits in one).
inline constexpr uint64_t kMaxSequenceItems = 250'000'000;

// MemoryError "MEMORY PROTECTION: Refusing to convert a sequence of {n}
// elements (~{n / 125,000,000} GB)."; with n = 0 (length unknown) "...
// of more than 250000000 elements."
[[gnu::cold]] PyError sequence_too_long(uint64_t n = 0);

// The length `o` reports, as a capacity hint: 0 when it reports none (an
// ordinary Exception from its __len__ is dropped; others stay pending and
// are returned). A length above kMaxSequenceItems, or one too large for the
// interpreter's size type, is refused with sequence_too_long.
Result<size_t> sequence_length(PyObject* o);

// Calls each(item) -> Status for the items of `o`'s iterator, in order,
// stopping at the first error. A failure of the iteration itself gives
// PyError::pending() (the interpreter's exception is set). More than
// kMaxSequenceItems items stop the reading with sequence_too_long.
template <class F>
Status for_each_item(PyObject* o, F&& each) {
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return PyError::pending();
  uint64_t count = 0;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref held = Ref::steal(item);
    if (++count > kMaxSequenceItems) [[unlikely]]
      return sequence_too_long();
    ZTRY(each(item));
  }
  if (PyErr_Occurred()) return PyError::pending();
  return ok();
}

}  // namespace zorva::py
