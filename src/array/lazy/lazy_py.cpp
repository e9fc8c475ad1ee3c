// LazyArray, ChunkIterator and the Array method that starts a pipeline.
// Step methods copy the receiver's value and append one step; nothing is
// read before execute, load, sum, peek, load_rows or a chunk asks for it.
#include <Python.h>

#include <string>
#include <utility>

#include "array/array_py.hpp"
#include "array/lazy/chunks_py.hpp"
#include "array/lazy/lazy.hpp"
#include "array/lazy/lazy_py.hpp"

namespace zorva::arr {

using namespace py::names;
using namespace lazy;

namespace {

using LazyObject = py::Object<LazyArray>;
using ChunkObject = py::Object<ChunkState>;
using Self = py::Shared<LazyObject>;

// Wraps a finished pipeline value in a new Python LazyArray object; every constructor and step
// method returns through here.
Result<Ref> wrap(LazyArray v) {
  return py::new_object(lazy_array_type, std::move(v));
}

// The receiver's value is copied before the step is appended, so the receiver keeps its own
// pipeline. For example, p = a.lazy(); q = p.mul(2) leaves p with zero steps and gives q one step,
// {7, 2.0}.
Result<Ref> with_step(const Self& self, uint8_t code, double value = 0.0) {
  LazyArray copy = self->value;
  copy.steps.push_back(LazyStep{code, value});
  return wrap(std::move(copy));
}

// Python argument names, which are also the keywords callers may use.
constexpr Param p_path[] = {{"path"}};
constexpr Param p_path_shape[] = {{"path"}, {"rows"}, {"cols"}};
constexpr Param p_val[] = {{"val"}};
constexpr Param p_range[] = {{"start"}, {"end"}};
constexpr Param p_chunk[] = {{"chunk_size"}};

// Static entries are called on the class itself (LazyArray.open(...)); the rest are called on an
// instance.
constexpr Signature sig_open{"LazyArray", "open", p_path, CallKind::Static};
constexpr Signature sig_open_bin{"LazyArray", "open_bin", p_path_shape, CallKind::Static};
constexpr Signature sig_peek{"LazyArray", "peek", {}};
constexpr Signature sig_sin{"LazyArray", "sin", {}};
constexpr Signature sig_cos{"LazyArray", "cos", {}};
constexpr Signature sig_exp{"LazyArray", "exp", {}};
constexpr Signature sig_sigmoid{"LazyArray", "sigmoid", {}};
constexpr Signature sig_add{"LazyArray", "add", p_val};
constexpr Signature sig_mul{"LazyArray", "mul", p_val};
constexpr Signature sig_abs{"LazyArray", "abs", {}};
constexpr Signature sig_pow{"LazyArray", "pow", p_val};
constexpr Signature sig_load{"LazyArray", "load", {}};
constexpr Signature sig_execute{"LazyArray", "execute", {}};
constexpr Signature sig_load_rows{"LazyArray", "load_rows", p_range};
constexpr Signature sig_chunks{"LazyArray", "chunks", p_chunk};
constexpr Signature sig_sum{"LazyArray", "sum", {}};
constexpr Signature sig_lazy{"Array", "lazy", {}};

// Only the path's ending is checked here, so an unsupported ending fails before any object exists;
// the file itself is not opened. known_shape stays empty until peek fills it.
Result<Ref> s_open(const std::string& path) {
  const FileFormat f = ZTRY(format_of_path(path));
  return wrap(LazyArray{FileSource{path, f}, {}, std::nullopt});
}

// The ending is not checked and the format is always Bin. The caller's rows and cols become
// known_shape, because a raw float64 file has no header to read a shape from.
Result<Ref> s_open_bin(const std::string& path, uint64_t rows, uint64_t cols) {
  return wrap(LazyArray{FileSource{path, FileFormat::Bin}, {}, Dims{rows, cols}});
}

// Takes exclusive access, unlike the other methods, because lazy_peek may write the shape it finds
// into known_shape.
Result<Ref> m_peek(py::Exclusive<LazyObject> self) { return py::new_int_list(ZTRY(lazy_peek(self->value))); }

// Codes follow the table in lazy.hpp: 0 sin, 1 cos, 2 exp, 4 abs, 5 sigmoid, 6 add, 7 mul, 8 pow.
// Only the last three carry val.
Result<Ref> m_sin(Self self) { return with_step(self, 0); }
Result<Ref> m_cos(Self self) { return with_step(self, 1); }
Result<Ref> m_exp(Self self) { return with_step(self, 2); }
Result<Ref> m_abs(Self self) { return with_step(self, 4); }
Result<Ref> m_sigmoid(Self self) { return with_step(self, 5); }
Result<Ref> m_add(Self self, double val) { return with_step(self, 6, val); }
Result<Ref> m_mul(Self self, double val) { return with_step(self, 7, val); }
Result<Ref> m_pow(Self self, double val) { return with_step(self, 8, val); }

// Bound to both load and execute, so the two Python names behave the same.
Result<Ref> m_execute(Self self) { return new_array_object(ZTRY(lazy_execute(self->value))); }
Result<Ref> m_sum(Self self) { return py::new_float(ZTRY(lazy_sum(self->value))); }

// An end past the last row is cut back to the row count, so load_rows(10, 1000) on a 50-row source
// yields rows 10..49.
Result<Ref> m_load_rows(Self self, uint64_t start, uint64_t end) {
  return new_array_object(ZTRY(lazy_load_rows(self->value, start, end)));
}

// The state is moved into the iterator, and each next call advances its position. A memory source
// fails here with TypeError, and chunk_size 0 fails with ValueError.
Result<Ref> m_chunks(Self self, uint64_t chunk_size) {
  ChunkState st = ZTRY(lazy_chunks(self->value, chunk_size));
  return py::new_object(chunk_iterator_type, std::move(st));
}

// The receiver is checked as a LazyArray inside py::frame, so a failure there and in new_str both
// travel back through the frame's Result.
PyObject* repr(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    Self me = ZTRY(Self::from_self(self));
    const std::string s = lazy_repr(me->value);
    return py::new_str(s);
  });
}

// The source holds array_clone(a) rather than a itself, and a's shape is recorded as known_shape,
// so peek has no file to read.
Result<Ref> m_lazy(py::Shared<ArrayObject> self) {
  const Array& a = self->value;
  return wrap(LazyArray{MemorySource{array_clone(a)}, {}, a.shape});
}

// This row is not part of LazyArray. add_lazy_member appends it to the Array class's method list,
// so that Array.lazy() starts a pipeline.
const py::Method lazy_block[] = {
    py::method<m_lazy, sig_lazy>("Start a lazy operation pipeline for loop fusion\n\n"
                                 "The steps queued on the result run in one pass over the elements when\n"
                                 "execute(), load() or sum() is called.\n\n"
                                 ">>> Array([[1, 2], [3, 4]]).lazy().mul(2).add(1).execute().to_list()\n"
                                 "[[3.0, 5.0], [7.0, 9.0]]"),
};

py::ClassDef build_lazy() {
  py::ClassDef def = py::object_class<LazyArray>(
      "zorva.array.LazyArray", "LazyArray",
      "A deferred execution pipeline for array operations.\n\n"
      "A LazyArray names a source (an Array in memory, or a .zorva, .csv or .bin\n"
      "file that is not read until a result is wanted) and records element-wise\n"
      "steps. execute() runs every step over each element in one pass; load_rows()\n"
      "and chunks() read a file a range of rows at a time.\n\n"
      ">>> import zorva.array as za\n"
      ">>> za.Array([[0.0, 1.0], [2.0, 3.0]]).save(\"data.zorva\")\n"
      ">>> p = za.LazyArray.open(\"data.zorva\").sin().add(1.0)\n"
      ">>> total = p.sum()  # 4 + sin(1) + sin(2) + sin(3)\n"
      ">>> total\n"
      "5.89188...");
  // Python's repr() reaches the repr function above through this slot.
  def.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}};
  // load and execute both point at m_execute. They differ only in their docstrings.
  def.methods = {
      py::method<s_open, sig_open>("Open a .zorva, .csv or .bin file lazily; nothing is read yet."),
      py::method<s_open_bin, sig_open_bin>("Open a raw float64 file of the given shape lazily."),
      py::method<m_peek, sig_peek>("The shape, read from the file's header without loading the data."),
      py::method<m_sin, sig_sin>("Chained Operations (Fused)"),
      py::method<m_cos, sig_cos>("Queue cos."),
      py::method<m_exp, sig_exp>("Queue exp."),
      py::method<m_sigmoid, sig_sigmoid>("Queue the logistic sigmoid 1 / (1 + exp(-x))."),
      py::method<m_add, sig_add>("Queue adding val."),
      py::method<m_mul, sig_mul>("Queue multiplying by val."),
      py::method<m_abs, sig_abs>("Queue the absolute value."),
      py::method<m_pow, sig_pow>("Queue raising to the power val."),
      py::method<m_execute, sig_load>("Execution\n\nRun the pipeline and return the result as an Array."),
      py::method<m_execute, sig_execute>("Execute the fused pipeline and return the result as an Array.\n\n"
                                         ">>> Array([0.0, 1.0]).lazy().mul(3).execute().to_flat_list()\n"
                                         "[0.0, 3.0]"),
      py::method<m_load_rows, sig_load_rows>(
          "Rows start up to end (cut back to the row count) with the steps applied."),
      py::method<m_chunks, sig_chunks>("An iterator over chunk_size rows of the file at a time, steps applied."),
      py::method<m_sum, sig_sum>("The sum of the executed pipeline, computed in the same pass."),
  };
  return def;
}

// ---- ChunkIterator --------------------------------------------------------------------

py::ClassDef build_chunk_iterator() {
  return chunk_iterator_class<ChunkState, chunk_next>("zorva.array.ChunkIterator", "ChunkIterator",
                                                      "An iterator over chunks of a large dataset.");
}

}  // namespace

// Appends lazy_block to the caller's rows, keeping the rows already there in place.
void add_lazy_member(std::vector<py::Method>& rows) {
  rows.insert(rows.end(), std::begin(lazy_block), std::end(lazy_block));
}

// Each handle is built from its build function. wrap uses lazy_array_type, and m_chunks uses
// chunk_iterator_type.
py::TypeHandle lazy_array_type{build_lazy};
py::TypeHandle chunk_iterator_type{build_chunk_iterator};

}  // namespace zorva::arr
