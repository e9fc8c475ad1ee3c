#include "py/sequence.hpp"

namespace zorva::py {

PyError sequence_too_long(uint64_t n) {
  if (n == 0)
    return err::MemoryError("MEMORY PROTECTION: Refusing to convert a sequence of more than {} elements.",
                            kMaxSequenceItems);
  return err::MemoryError("MEMORY PROTECTION: Refusing to convert a sequence of {} elements (~{} GB).", n,
                          n / 125'000'000);
}

Result<size_t> sequence_length(PyObject* o) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n >= 0) {
    if (static_cast<uint64_t>(n) > kMaxSequenceItems) return sequence_too_long(static_cast<uint64_t>(n));
    return static_cast<size_t>(n);
  }
  // A length that does not fit the size type is above the limit too.
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return sequence_too_long();
  }
  if (!discard_ordinary_error()) return PyError::pending();
  return size_t{0};
}

}  // namespace zorva::py
