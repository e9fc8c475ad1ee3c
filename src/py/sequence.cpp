/*
 * Builds the MemoryErrors for sequences that pass the conversion limits, and reads lengths and
 * masks within those limits. Sizes in messages are whole 10^9 bytes.
 */
#include "py/sequence.hpp"

namespace zorva::py {

namespace {
// floor(n · bytes / 10^9) without overflow: the whole and the remaining
// part of n / 10^9 scaled apart.
uint64_t gigabytes(uint64_t n, uint64_t bytes) {
  constexpr uint64_t kGiga = 1'000'000'000;
  // For 250,000,000 doubles: 0 · 8 + 250,000,000 · 8 / 10^9 = 2.
  return n / kGiga * bytes + n % kGiga * bytes / kGiga;
}
}  // namespace

PyError sequence_too_long(uint64_t n, const SequenceRead& how) {
  // n = 0 stands for an unknown length and picks the message with only the item limit.
  if (n == 0)
    return err::MemoryError("MEMORY PROTECTION: Refusing to convert a sequence of more than {} elements.",
                            how.max_items());
  return err::MemoryError("MEMORY PROTECTION: Refusing to convert a sequence of {} elements (~{} GB).", n,
                          gigabytes(n, std::max<uint64_t>(how.item_bytes, sizeof(double))));
}

PyError not_a_list(PyObject* o, const char* name, const char* what) {
  // A str is a sequence, so it gets its own message; anything else gets the generic conversion
  // error.
  if (!PyUnicode_Check(o))
    return name ? argument_cannot_convert(o, name, "Sequence") : cannot_convert(o, "Sequence");
  const std::string list = what ? fmt::format("a list of {}", what) : std::string("a list");
  if (name) return err::TypeError("argument '{}': Can't convert a str into {}", name, list);
  return err::TypeError("Can't convert a str into {}", list);
}

Result<std::vector<uint8_t>> read_mask(PyObject* o, const char* name, uint64_t n, PyError (*too_long)()) {
  const SequenceRead how{name, sizeof(uint8_t)};
  std::vector<uint8_t> out;
  // Reserves the smaller of the reported length and n, capped by reserve_hint: length 5,000,000
  // with n = 3,000,000 reserves 1,048,576.
  out.reserve(reserve_hint(static_cast<size_t>(std::min<uint64_t>(ZTRY(sequence_length(o, how)), n))));
  ZTRY(for_each_item(o, how, [&](PyObject* item) -> Status {
    // The check comes before the push, so `out` never holds more than n flags.
    if (out.size() == n) return too_long();
    out.push_back(ZTRY(to_exact_bool(item, name, "PyBool")));
    return ok();
  }));
  return out;
}

PyError sequence_too_large() {
  return err::MemoryError("MEMORY PROTECTION: Refusing to convert a sequence of more than {} GB.",
                          gigabytes(kMaxSequenceBytes, 1));
}

Result<size_t> sequence_length(PyObject* o, const SequenceRead& how) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n >= 0) {
    if (static_cast<uint64_t>(n) > how.max_items()) return sequence_too_long(static_cast<uint64_t>(n), how);
    return static_cast<size_t>(n);
  }
  // A length that does not fit the size type is above the limit too.
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    // An OverflowError means the length does not fit; n = 0 selects the "more than" message.
    return sequence_too_long(0, how);
  }
  if (!discard_ordinary_error()) return PyError::pending();
  // After an ordinary error is dropped, 0 gives no reservation, and the buffer grows as items
  // arrive.
  return size_t{0};
}

}  // namespace zorva::py
