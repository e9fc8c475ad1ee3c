// Reading a Python sequence item by item, within the size that a converted
// sequence may reach: the length it reports is checked before anything is
// read, and a sequence that keeps growing while it is read is stopped there,
// so that no conversion grows its buffer until the system ends the process.
// Each item is handed over as it is read, so a bad item fails at once, and a
// long read stops for Ctrl-C like any other long computation.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "py/args.hpp"
#include "py/frame.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// The most items one conversion reads (a vector's materialisation limit,
// so that what is read always fits in one).
inline constexpr uint64_t kMaxSequenceItems = 250'000'000;
// The memory those items take as doubles: the budget of one conversion
// whatever it converts its items to.
inline constexpr uint64_t kMaxSequenceBytes = kMaxSequenceItems * sizeof(double);
// Items read between two looks at pending signals.
inline constexpr uint64_t kSignalCheckItems = uint64_t{1} << 16;
// The most items reserved ahead on a reported length: a length is only a
// claim, and a buffer grows as the items really arrive.
inline constexpr size_t kMaxReserveItems = size_t{1} << 20;

// How a conversion reads: what each converted item costs (the conversion is
// refused beyond kMaxSequenceBytes of them) and the parameter whose name
// prefixes a TypeError of the iteration itself (none: no prefix).
struct SequenceRead {
  const char* name = nullptr;
  uint64_t item_bytes = sizeof(double);

  // The most items read: kMaxSequenceItems for items of a double or less.
  constexpr uint64_t max_items() const noexcept {
    return kMaxSequenceBytes / std::max<uint64_t>(item_bytes, sizeof(double));
  }
};

// MemoryError "MEMORY PROTECTION: Refusing to convert a sequence of {n}
// elements (~{GB} GB)." (GB = n items of `how.item_bytes`, in whole 10^9
// bytes: n / 125,000,000 for doubles); with n = 0 (length unknown) "... of
// more than {how.max_items()} elements.".
[[gnu::cold]] PyError sequence_too_long(uint64_t n = 0, const SequenceRead& how = {});

// The length `o` reports, as a capacity hint: 0 when it reports none (an
// ordinary Exception from its __len__ is dropped; others stay pending and
// are returned). A length above how.max_items(), or one too large for the
// interpreter's size type, is refused with sequence_too_long.
Result<size_t> sequence_length(PyObject* o, const SequenceRead& how = {});

// MemoryError "MEMORY PROTECTION: Refusing to convert a sequence of more
// than {kMaxSequenceBytes in whole 10^9 bytes} GB.": what the items read so
// far hold already passes the budget of one conversion.
[[gnu::cold]] PyError sequence_too_large();

// The memory a conversion holds, for items that may hold more than their
// own size (a copied str whose text does not fit in the string object): each
// item counts how.item_bytes, as max_items() does, plus what it holds beyond
// them, and the conversion is refused with sequence_too_large once the total
// passes kMaxSequenceBytes. Items that hold nothing more never pass it before
// the reader's own count stops them.
class SequenceBudget {
 public:
  explicit SequenceBudget(const SequenceRead& how) noexcept
      : item_bytes_(std::max<uint64_t>(how.item_bytes, sizeof(double))) {}

  // Counts one more item holding `extra` bytes beyond its own size.
  Status add(uint64_t extra) {
    used_ += item_bytes_;
    if (extra > kMaxSequenceBytes || (used_ += extra) > kMaxSequenceBytes) [[unlikely]]
      return sequence_too_large();
    return ok();
  }

 private:
  uint64_t item_bytes_;
  uint64_t used_ = 0;
};

// The bytes a string holds outside the string object: none while its text
// fits in the object itself, else its buffer.
inline uint64_t text_bytes(const std::string& s) noexcept {
  return s.capacity() > std::string().capacity() ? uint64_t{s.capacity()} + 1 : 0;
}

// TypeError "argument '{name}': Can't convert a str into a list" (" of
// {what}" added when given; no argument prefix without a name) for a str,
// else the conversion error of `o` to 'Sequence'.
[[gnu::cold]] PyError not_a_list(PyObject* o, const char* name, const char* what);

// The checks of a sequence argument before its items are read: not a str
// (whose characters would read as items), and an object of the sequence
// protocol.
[[gnu::always_inline]] inline Status check_sequence(PyObject* o, const char* name, const char* what = nullptr) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) [[unlikely]]
    return not_a_list(o, name, what);
  return ok();
}

// What to reserve for a sequence of reported length n.
inline size_t reserve_hint(size_t n) noexcept { return std::min(n, kMaxReserveItems); }

// Calls each(item) -> Status for the items of `o`'s iterator, in order,
// stopping at the first error, which is returned as it is. A failure of the
// iteration itself gives the interpreter's exception (behind "argument
// '{how.name}': " when it is a TypeError and a name is given). More than
// how.max_items() items stop the reading with sequence_too_long, and every
// kSignalCheckItems items the signal handlers run, so that Ctrl-C
// (KeyboardInterrupt) ends a long read even when no Python code runs in it.
template <class F>
Status for_each_item(PyObject* o, const SequenceRead& how, F&& each) {
  auto iteration_error = [&]() -> PyError { return how.name ? argument_error(how.name) : PyError::pending(); };
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return iteration_error();
  const uint64_t most = how.max_items();
  uint64_t count = 0;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref held = Ref::steal(item);
    if (++count > most) [[unlikely]]
      return sequence_too_long(0, how);
    if (count % kSignalCheckItems == 0 && PyErr_CheckSignals() < 0) [[unlikely]]
      return PyError::pending();
    ZTRY(each(item));
  }
  if (PyErr_Occurred()) return iteration_error();
  return ok();
}

template <class F>
Status for_each_item(PyObject* o, F&& each) {
  return for_each_item(o, SequenceRead{}, std::forward<F>(each));
}

// A mask for an object of n elements, from a sequence the caller has checked:
// one flag per item, each True, False or a NumPy bool (anything else, an int
// included, is refused as not convertible to 'PyBool'), checked as it is
// read. A mask may not be longer than the object, so the item after the n-th
// ends the reading with too_long(), the caller's length error.
Result<std::vector<uint8_t>> read_mask(PyObject* o, const char* name, uint64_t n, PyError (*too_long)());

}  // namespace zorva::py
