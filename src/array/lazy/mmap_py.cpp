// MmapArray and MmapChunkIterator: row and element access to a raw f64 file
// of a declared shape (array/lazy/mmap.hpp).
#include <Python.h>

#include <string>
#include <utility>

#include "array/array_py.hpp"
#include "array/lazy/chunks_py.hpp"
#include "array/lazy/lazy_py.hpp"
#include "array/lazy/mmap.hpp"

namespace zorva::arr {

using namespace py::names;
using namespace lazy;

namespace {

using MmapObject = py::Object<MmapArray>;
using MmapChunkObject = py::Object<MmapChunkState>;
using Self = py::Shared<MmapObject>;

// Parameter names for each method, in the order the matching C++ function takes its arguments
// after self.
constexpr Param p_open[] = {{"path"}, {"rows"}, {"cols"}};
constexpr Param p_i[] = {{"i"}};
constexpr Param p_rc[] = {{"r"}, {"c"}};
constexpr Param p_chunk[] = {{"chunk_size"}};
constexpr Param p_range[] = {{"start"}, {"end"}};

// Static: s_mmap takes no self, so mmap is called on the class itself. load_all takes no
// parameters.
constexpr Signature sig_mmap{"MmapArray", "mmap", p_open, CallKind::Static};
constexpr Signature sig_load_all{"MmapArray", "load_all", {}};
constexpr Signature sig_get_row{"MmapArray", "get_row", p_i};
constexpr Signature sig_get_element{"MmapArray", "get_element", p_rc};
constexpr Signature sig_chunks{"MmapArray", "chunks", p_chunk};
constexpr Signature sig_load_rows{"MmapArray", "load_rows", p_range};

// mmap_open checks that rows × cols values fit in the file, so a declared shape larger than the
// file fails here rather than on a later read. Its OSError or ValueError is returned through ZTRY.
// On success the record, with its shared file handle, is moved into the new object.
Result<Ref> s_mmap(const std::string& path, uint64_t rows, uint64_t cols) {
  MmapArray m = ZTRY(mmap_open(path, rows, cols));
  return py::new_object(mmap_array_type, std::move(m));
}

Result<Ref> m_load_all(Self self) { return new_array_object(ZTRY(mmap_load_all(self->value))); }

// The row comes back as a vector of cols doubles and is copied into a Python list of floats.
Result<Ref> m_get_row(Self self, uint64_t i) {
  const std::vector<double> row = ZTRY(mmap_get_row(self->value, i));
  return py::new_float_list(row);
}

Result<Ref> m_get_element(Self self, uint64_t r, uint64_t c) {
  return py::new_float(ZTRY(mmap_get_element(self->value, r, c)));
}

// The chunk state copies only the path and shape, not the file handle, so the iterator does not
// depend on this object staying alive. A chunk_size of 0 is refused here with ValueError.
Result<Ref> m_chunks(Self self, uint64_t chunk_size) {
  MmapChunkState st = ZTRY(mmap_chunks(self->value, chunk_size));
  return py::new_object(mmap_chunk_iterator_type, std::move(st));
}

// end is cut back to rows before the range is checked. For example, with rows = 10, start = 8 and
// end = 20, rows 8 and 9 come back as shape [2, cols]. With start = 10, no row is left and a
// ValueError is returned.
Result<Ref> m_load_rows(Self self, uint64_t start, uint64_t end) {
  return new_array_object(ZTRY(mmap_load_rows(self->value, start, end)));
}

// Self::from_self checks the object before its fields are read. The format "K" keeps 64-bit row
// and column counts exact in the tuple.
PyObject* get_shape(PyObject* self, void*) {
  return py::frame([&]() -> Result<Ref> {
    Self me = ZTRY(Self::from_self(self));
    return py::new_ref(Py_BuildValue("(KK)", static_cast<unsigned long long>(me->value.rows),
                                     static_cast<unsigned long long>(me->value.cols)));
  });
}

py::ClassDef build_mmap() {
  py::ClassDef def = py::object_class<MmapArray>(
      "zorva.array.MmapArray", "MmapArray",
      "Memory-mapped array for large out-of-core datasets.");
  def.methods = {
      py::method<s_mmap, sig_mmap>(
          "Open a raw little-endian float64 file (as Array.save_bin writes it) as a rows x cols\n"
          "matrix; rows are read only when asked for. ValueError when the file holds fewer than\n"
          "rows * cols values."),
      py::method<m_load_all, sig_load_all>("Every row, read into a new Array of shape [rows, cols]."),
      py::method<m_get_row, sig_get_row>("Row i as a list of cols floats; ValueError when i is not below rows."),
      py::method<m_get_element, sig_get_element>(
          "The element at row r, column c as a float; ValueError when either is out of range."),
      py::method<m_chunks, sig_chunks>(
          "An iterator of new Arrays of chunk_size rows each (the last may be shorter), each read\n"
          "from the file when the iteration reaches it."),
      py::method<m_load_rows, sig_load_rows>(
          "Rows start up to end (end excluded and cut back to the row count) as a new Array of\n"
          "shape [end - start, cols]; ValueError when that leaves no row."),
  };
  // No setter is given, so shape is read-only.
  def.getset = {{"shape", get_shape, nullptr, nullptr, nullptr}};
  return def;
}

// Its module is the top-level package, unlike the other array classes.
py::ClassDef build_mmap_chunk_iterator() {
  // Each step of the iterator calls mmap_chunk_next. The position moves only when a read succeeds,
  // so after an error the same chunk is attempted again.
  return chunk_iterator_class<MmapChunkState, mmap_chunk_next>("zorva.MmapChunkIterator", "MmapChunkIterator", nullptr);
}

}  // namespace

py::TypeHandle mmap_array_type{build_mmap};
py::TypeHandle mmap_chunk_iterator_type{build_mmap_chunk_iterator};

}  // namespace zorva::arr
