// Array's file methods, one block of the class in its documented order:
// the native ".zorva" file, raw f64, CSV and safetensors, then the two size
// queries. Each handler converts its arguments, reads the receiver under a
// shared borrow and calls the file engine (array/io/files.hpp); the engine's
// error values are raised as they come. Nothing here releases the
// interpreter lock.
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "array/arg_py.hpp"
#include "array/array_py.hpp"
#include "array/io/files.hpp"

namespace zorva::arr {

using namespace py::names;

// The engine speaks in size_t dimensions, the Array in uint64_t ones: the
// same type on every platform the files support (64-bit lengths).
static_assert(std::is_same_v<Dims::value_type, size_t>, "Array dimensions and file dimensions differ in type");

namespace {

using Self = py::Shared<ArrayObject>;

Result<Ref> none() { return Ref::borrow(Py_None); }

Result<Ref> saved(Status s) {
  if (!s.ok()) return std::move(s).error();
  return none();
}

// A loaded file as a new Array (row-major, labelled "float64") that takes
// over the buffer the file was read into.
Result<Ref> loaded(array_io::ArrayData d) {
  // The buffer is released from the ArrayData before array_from_parts takes it, so the ArrayData
  // no longer owns the values and only the new Array does.
  return new_array_object(array_from_parts(std::move(d.values).release(), std::move(d.shape)));
}

// A byte count from the engine becomes a Python int; an engine error is passed on as it comes,
// before value() is read.
Result<Ref> int_result(Result<uint64_t> n) {
  if (!n.ok()) return std::move(n).error();
  return py::new_int(n.value());
}

// ---- the native file --------------------------------------------------------------------

constexpr Param p_path[] = {{"path"}};
// header defaults to None, which reaches m_save_csv as an empty optional, so no line of column
// names is written.
constexpr Param p_path_header[] = {{"path"}, {"header", ParamKind::Optional, "None"}};
constexpr Param p_path_key[] = {{"path"}, {"key"}};

// Each signature gives class, method name and parameters; CallKind::Static marks the loaders,
// called on the class as in Array.load(path), with no receiver.
constexpr Signature sig_save{"Array", "save", p_path};
constexpr Signature sig_load{"Array", "load", p_path, CallKind::Static};
constexpr Signature sig_save_bin{"Array", "save_bin", p_path};
constexpr Signature sig_save_csv{"Array", "save_csv", p_path_header};
constexpr Signature sig_load_csv{"Array", "load_csv", p_path, CallKind::Static};
constexpr Signature sig_load_csv_with_header{"Array", "load_csv_with_header", p_path, CallKind::Static};
constexpr Signature sig_save_safetensors{"Array", "save_safetensors", p_path_key};
constexpr Signature sig_load_safetensors{"Array", "load_safetensors", p_path_key, CallKind::Static};
constexpr Signature sig_estimated_bytes{"Array", "estimated_bytes", {}};
constexpr Signature sig_memory_bytes{"Array", "memory_bytes", {}};

// The values go to the engine in row-major order through RowMajor's run(), whatever the array's
// layout, and the shape goes with them so the file records the dimensions.
Result<Ref> m_save(Self self, const std::string& path) {
  const Array& a = self->value;
  RowMajor values(a);
  return saved(array_io::save_native(path, a.shape, values.run()));
}

// ZTRY returns the engine's error before loaded is reached, so only a read that succeeded becomes
// an Array.
Result<Ref> s_load(const std::string& path) { return loaded(ZTRY(array_io::load_native(path))); }

// ---- raw f64 ------------------------------------------------------------------------------

Result<Ref> m_save_bin(Self self, const std::string& path) {
  // A raw f64 file records no shape, so only the values are passed and the reader must supply the
  // shape again.
  RowMajor values(self->value);
  return saved(array_io::save_bin(path, values.run()));
}

// ---- CSV ----------------------------------------------------------------------------------

Result<Ref> m_save_csv(Self self, const std::string& path, const std::optional<Names>& header) {
  const Array& a = self->value;
  RowMajor values(a);
  // An absent header becomes a null pointer, which tells the engine to write no line of names; a
  // present one points into the optional, which outlives the call.
  return saved(array_io::save_csv(path, a.shape, values.run(), header ? &header->items : nullptr));
}

// Every line, the first included, is read as data; a headed file needs s_load_csv_with_header.
Result<Ref> s_load_csv(const std::string& path) { return loaded(ZTRY(array_io::load_csv(path))); }

// When the first line cannot be read, the exception class follows the
// operating system's error (ConnectionResetError from a socket, for one):
// the builtin of the name the engine gives.
PyError first_line_error(array_io::OsErrorClass c, PyError e) {
  // Other keeps the engine's error as it is; only a class the engine names is looked up among the
  // builtins.
  if (c == array_io::OsErrorClass::Other) return e;
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  // A failed import leaves its own Python error set, and that error is the one raised.
  if (!builtins) return PyError::pending();
  Ref cls = Ref::steal(PyObject_GetAttrString(builtins.get(), array_io::os_error_class_name(c)));
  if (!cls) return PyError::pending();
  // A name that is not a type or not an OSError subclass falls back to a plain OSError with the
  // same message, so a named class never raises anything outside OSError.
  if (!PyType_Check(cls.get()) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()), reinterpret_cast<PyTypeObject*>(PyExc_OSError)))
    return PyError{ExceptionKind::OSError, std::move(e.message)};
  // Decoding with "replace" turns invalid UTF-8 bytes into replacement characters, so a bad
  // message cannot stop the exception from being raised.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace"));
  if (!text) return PyError::pending();
  // PyErr_SetObject sets the chosen class with the text as the pending error, and
  // PyError::pending() hands that set error back up to be raised.
  PyErr_SetObject(cls.get(), text.get());
  return PyError::pending();
}

Result<Ref> s_load_csv_with_header(const std::string& path) {
  // c starts as Other so that a failure for which the engine reports no class keeps the engine's
  // own error.
  array_io::OsErrorClass c = array_io::OsErrorClass::Other;
  Result<array_io::HeadedCsv> r = array_io::load_csv_with_header(path, &c);
  if (!r.ok()) return first_line_error(c, std::move(r).error());
  array_io::HeadedCsv& h = r.value();
  // The names are built before the array; if either fails its error is returned at once, and the
  // Ref already made is released on return.
  Ref names = ZTRY(py::new_str_list(h.names));
  Ref array = ZTRY(loaded(std::move(h.data)));
  // PyTuple_Pack takes its own references to both items, so the tuple (array, names) keeps them
  // alive after these Refs are released.
  return py::new_ref(PyTuple_Pack(2, array.get(), names.get()));
}

// ---- safetensors ----------------------------------------------------------------------------

Result<Ref> m_save_safetensors(Self self, const std::string& path, const std::string& key) {
  const Array& a = self->value;
  RowMajor values(a);
  // The key goes to the engine unchecked here; the engine applies the format's rules on keys.
  return saved(array_io::save_safetensors(path, key, a.shape, values.run()));
}

Result<Ref> s_load_safetensors(const std::string& path, const std::string& key) {
  // The key picks one tensor from the file, and the engine converts its dtype to f64 before loaded
  // wraps the values.
  return loaded(ZTRY(array_io::load_safetensors(path, key)));
}

// ---- sizes ----------------------------------------------------------------------------------

Result<Ref> m_estimated_bytes(Self self) { return int_result(array_io::native_file_bytes(self->value.shape)); }
// Both size queries are computed from the shape alone, by the engine: the values' byte count here
// and the native file's byte count above; neither reads the values.
Result<Ref> m_memory_bytes(Self self) { return int_result(array_io::values_bytes(self->value.shape)); }

// The block keeps the methods in the order given here, and each docstring is the help text of its
// method.
const py::Method files_block[] = {
    py::method<m_save, sig_save>("Save to .zorva binary format.\n\n"
                                 "A 7-byte header (\"ZRVA\", a version byte, the number of dimensions), the\n"
                                 "dimensions as 64-bit integers, then the values as little-endian f64 in\n"
                                 "row-major order, bit for bit. The file is written beside the target and\n"
                                 "renamed over it, so a failed save leaves an existing file as it was.\n\n"
                                 ">>> a = Array([[1, 2], [3, 4]])\n"
                                 ">>> a.save(\"data.zorva\")\n"
                                 ">>> Array.load(\"data.zorva\").to_list()\n"
                                 "[[1.0, 2.0], [3.0, 4.0]]"),
    py::method<s_load, sig_load>("Load from .zorva binary format — instant, no reprocessing\n\n"
                                 "ValueError for a file that is not a zorva array file (wrong magic or\n"
                                 "version) or declares a shape too large to address; OSError \"Read error: ...\"\n"
                                 "for a file cut short.\n\n"
                                 ">>> Array([[1, 2, 3], [4, 5, 6]]).save(\"data.zorva\")\n"
                                 ">>> Array.load(\"data.zorva\").shape\n"
                                 "[2, 3]"),
    py::method<m_save_bin, sig_save_bin>("Save to raw binary (no header) — use with LazyArray.open_bin()\n\n"
                                         "The values as little-endian f64 in row-major order and nothing else; the\n"
                                         "reader supplies the shape."),
    py::method<m_save_csv, sig_save_csv>("Save as CSV\n\n"
                                         "One line per row (a 1-D array is one column), values in their shortest\n"
                                         "round-trip form without an exponent (NaN, inf and -inf for the special\n"
                                         "values), after an optional line of column names. A name holding a comma\n"
                                         "or a line break is refused before the file is touched."),
    py::method<s_load_csv, sig_load_csv>(
        "Load from CSV (no header row assumed; use load_csv_with_header for headed files)\n\n"
        "A 2-D array of the non-blank lines; a field that is not a number reads as\n"
        "NaN. ValueError for a line whose field count differs from the first one's."),
    py::method<s_load_csv_with_header, sig_load_csv_with_header>(
        "Load a CSV file whose first row is a header: the first row is skipped as\n"
        "the column names, and the result is the tuple (array, list of names).\n\n"
        "ValueError \"Empty file\" for a file of zero bytes, and for a line whose\n"
        "field count differs from the number of names."),
    py::method<m_save_safetensors, sig_save_safetensors>(
        "Save array to a safetensors file with a specific key\n\n"
        "One F64 tensor of the array's shape; the key \"__metadata__\" is reserved by\n"
        "the format and refused."),
    py::method<s_load_safetensors, sig_load_safetensors>(
        "Load a specific key from a safetensors file\n\n"
        "Tensors of the format's other dtypes are converted to f64 where that is\n"
        "exact (floats, integers, booleans) and refused otherwise. RuntimeError for\n"
        "a file that breaks the format's rules; ValueError for a missing key."),
    py::method<m_estimated_bytes, sig_estimated_bytes>("File size in bytes that save() would write"),
    py::method<m_memory_bytes, sig_memory_bytes>(nullptr),
};

}  // namespace

// The block is appended after the rows already present, in its own order.
void add_file_members(std::vector<py::Method>& rows) {
  rows.insert(rows.end(), std::begin(files_block), std::end(files_block));
}

}  // namespace zorva::arr
