// The ComplexVector class: construction from real and imaginary parts, its
// length, magnitudes and phases as Vectors, and masking in place. It has no
// indexing, iteration, arithmetic or text form of its contents.
#include "signal/complex_vector_py.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "py/numpy.hpp"
#include "py/sequence.hpp"
#include "vector/vector_py.hpp"

namespace zorva::signal {

using namespace py::names;

namespace {

inline ComplexVectorObject* as_cv(PyObject* o) noexcept { return reinterpret_cast<ComplexVectorObject*>(o); }

// The most slots reserved ahead from the length a sequence reports; longer
// inputs grow as their items arrive, so a lying __len__ costs nothing.
constexpr size_t kReserveCap = size_t{1} << 20;

// Checks that `o` may be read as a list (not a str, passes the sequence check)
// and returns its length as a capacity hint (0 when it has none); a length
// above what a conversion may read is refused (MemoryError).
Result<size_t> list_hint(PyObject* o, const char* name) {
  ZTRY(py::check_sequence(o, name, "numbers"));
  const size_t n = ZTRY(py::sequence_length(o));
  return std::min(n, kReserveCap);
}

// A list of floats from a sequence of numbers, each item through the
// interpreter's float conversion; a float64 NumPy vector is read in place,
// a Vector through its storage (a virtual one longer than the
// materialisation limit is refused before anything is computed).
Result<std::vector<double>> float_list(PyObject* o, const char* name) {
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") == 0) {
    py::F64View v;
    if (py::numpy_f64_view(o, v)) {
      std::vector<double> out(v.size);
      for (size_t i = 0; i < v.size; ++i)
        std::memcpy(&out[i], v.data + static_cast<ptrdiff_t>(i) * v.stride, sizeof(double));
      return out;
    }
  }
  if (vec::is_vector(o)) {
    const vec::Storage s = ZTRY(vec::vector_from_any(o));
    const std::span<const double> values = s.contiguous();
    return std::vector<double>(values.begin(), values.end());
  }
  size_t hint = ZTRY(list_hint(o, name));
  std::vector<double> out;
  out.reserve(hint);
  ZTRY(py::for_each_item(o, [&](PyObject* item) -> Status {
    out.push_back(ZTRY(py::to_f64(item, name)));
    return ok();
  }));
  return out;
}

[[gnu::cold]] PyError mask_length_mismatch() { return err::ValueError("Mask length mismatch"); }

// The mask of an object of n elements: a sequence whose items are Python
// bools or NumPy bool scalars, each checked as it is read; any other item (an
// int included) is refused. The mask may not be longer than the object, so
// the item after the n-th ends the reading with the length mismatch.
Result<std::vector<uint8_t>> mask_list(PyObject* o, const char* name, uint64_t n) {
  ZTRY(py::check_sequence(o, name, "numbers"));
  return py::read_mask(o, name, n, mask_length_mismatch);
}

// ---- construction and length --------------------------------------------------

constexpr Param p_new[] = {{"real"}, {"imag"}};
constexpr Signature sig_new{"ComplexVector", "__new__", p_new, py::CallKind::Constructor};

Result<Ref> complex_vector_new(PyTypeObject* type, PyObject* real, PyObject* imag) {
  std::vector<double> re = ZTRY(float_list(real, "real"));
  std::vector<double> im = ZTRY(float_list(imag, "imag"));
  if (re.size() != im.size()) return err::ValueError("Len mismatch");
  return py::new_object(type, interleave(re, im));
}

Py_ssize_t length(PyObject* self) {
  return py::frame_ssize([&]() -> Result<Py_ssize_t> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_cv(self)->borrow));
    return static_cast<Py_ssize_t>(as_cv(self)->value.len());
  });
}

// ---- methods -------------------------------------------------------------------

constexpr Signature sig_to_mags{"ComplexVector", "to_mags", {}};
Result<Ref> m_to_mags(ComplexVectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return vec::new_vector_object(complex_magnitudes(self->value.values));
}

constexpr Signature sig_to_phases{"ComplexVector", "to_phases", {}};
Result<Ref> m_to_phases(ComplexVectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return vec::new_vector_object(complex_phases(self->value.values));
}

// The borrow is taken before the mask is read: reading it may run Python code
// (a sequence's __getitem__), which then finds the object locked.
constexpr Param p_mask[] = {{"mask"}};
constexpr Signature sig_mask_inplace{"ComplexVector", "mask_inplace", p_mask};
Result<Ref> m_mask_inplace(py::Exclusive<ComplexVectorObject> self, PyObject* mask) {
  std::vector<uint8_t> keep = ZTRY(mask_list(mask, "mask", self->value.len()));
  if (keep.size() != self->value.len()) return mask_length_mismatch();
  zero_unkept(self->value, keep);
  return Ref::borrow(Py_None);
}

py::ClassDef build_complex_vector() {
  py::ClassDef def = py::object_class<ComplexVector>(
      "zorva.vector.ComplexVector", "ComplexVector",
      py::make_doc(sig_new,
                   "A container for complex-valued signals, such as the spectrum that\n"
                   "zorva.signal.fft returns. Element i is the complex number\n"
                   "real[i] + imag[i]j, stored as a contiguous pair of 64-bit floats.\n\n"
                   ">>> cv = ComplexVector([1, 2], [0, 1])\n"
                   ">>> len(cv)\n2\n"
                   ">>> cv.to_mags().to_list()\n[1.0, 2.23606797749979]"));
  def.slots = {
      py::constructor<complex_vector_new, sig_new>(),
      {Py_mp_length, reinterpret_cast<void*>(length)},
  };
  def.methods = {
      py::method<m_to_mags, sig_to_mags>("The magnitude (L2 norm, hypot(re, im)) of each element as a new Vector."),
      py::method<m_to_phases, sig_to_phases>(
          "The phase angle atan2(im, re) of each element, in radians, as a new Vector."),
      py::method<m_mask_inplace, sig_mask_inplace>(
          "Sets the elements whose mask entry is False to zero, in place, for\n"
          "frequency filtering. The mask holds one bool per element."),
  };
  return def;
}

}  // namespace

py::TypeHandle complex_vector_type{build_complex_vector};

Result<Ref> new_complex_vector(ComplexVector v) {
  return py::new_object(complex_vector_type, std::move(v));
}

}  // namespace zorva::signal
