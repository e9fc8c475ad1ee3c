// Vector's comparison masks and filters. The masks are ordinary element-wise
// maps (a mask of a virtual vector stays virtual); the filters return
// materialised vectors of the kept elements in index order. filter_by_mask,
// filter_by_masks, filter_where and multi_filter_where convert and check all
// their arguments first, take their own handles on the storages they read,
// and compute with the interpreter lock released; the shared borrows of every
// Vector involved are held until the call ends.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "py/gil.hpp"
#include "py/sequence.hpp"
#include "vector/engine.hpp"
#include "vector/filter.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;
using py::SharedBorrow;

namespace {

// A Vector argument held for the call: the reference keeps the object (and
// its borrow counter) alive until the borrow, declared after it, is gone.
struct HeldVector {
  Ref object;
  SharedBorrow borrow;
  const Storage& storage() const noexcept { return as_vector(object.get())->value; }
};

Result<HeldVector> hold(PyObject* o) {
  SharedBorrow b = ZTRY(SharedBorrow::take(as_vector(o)->borrow));
  return HeldVector{Ref::borrow(o), std::move(b)};
}

// ---- argument conversion ----------------------------------------------------------

// The binding layer's refusals, with the argument prefix when `name` is given.
[[gnu::cold]] PyError refuse(PyObject* o, const char* name, const char* target) {
  return name ? py::argument_cannot_convert(o, name, target) : py::cannot_convert(o, target);
}
[[gnu::cold]] PyError mask_length_differs() { return err::ValueError("mask length must match vector length"); }
[[gnu::cold]] PyError where_lengths_differ() {
  return err::ValueError("mask and other must have the same length as self");
}

// What to reserve for a list argument: the length it reports, refused beyond
// what one conversion may hold (`how`).
Result<size_t> reserve_for(PyObject* o, const py::SequenceRead& how) {
  return py::reserve_hint(ZTRY(py::sequence_length(o, how)));
}

// A one-dimensional NumPy bool array, read through its buffer.
bool numpy_bool_array(PyObject* o, std::vector<uint8_t>& out) {
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") != 0) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return false;
  }
  const bool fits = view.ndim == 1 && view.format && std::strcmp(view.format, "?") == 0 && view.itemsize == 1;
  if (fits) {
    const auto* base = static_cast<const char*>(view.buf);
    out.resize(static_cast<size_t>(view.shape[0]));
    for (size_t i = 0; i < out.size(); ++i) out[i] = base[static_cast<Py_ssize_t>(i) * view.strides[0]] != 0;
  }
  PyBuffer_Release(&view);
  return fits;
}

// A list of truth values for a receiver of n elements: each item a Python
// bool or a NumPy bool scalar (ints and floats are refused), checked as it is
// read. The list may not be longer than the receiver, so the item after the
// n-th ends the reading with `too_long`, the caller's length error.
Result<std::vector<uint8_t>> bool_list(PyObject* o, const char* name, uint64_t n, PyError (*too_long)()) {
  std::vector<uint8_t> out;
  if (numpy_bool_array(o, out)) return out;
  ZTRY(py::check_sequence(o, name, "bools"));
  return py::read_mask(o, name, n, too_long);
}

// A list of Vectors, each held under a shared borrow as it is read, in order.
Result<std::vector<HeldVector>> vector_list(PyObject* o, const char* name) {
  ZTRY(py::check_sequence(o, name, "vectors"));
  const py::SequenceRead how{name, sizeof(HeldVector)};
  std::vector<HeldVector> out;
  out.reserve(ZTRY(reserve_for(o, how)));
  ZTRY(py::for_each_item(o, how, [&](PyObject* item) -> Status {
    if (!is_vector(item)) return refuse(item, name, "Vector");
    out.push_back(ZTRY(hold(item)));
    return ok();
  }));
  return out;
}

// A condition as passed: (condition Vector, operator text, threshold).
struct Condition {
  HeldVector vector;
  std::string op;
  double threshold;
};

Result<Condition> condition_of(PyObject* item, const char* name) {
  if (!PyTuple_Check(item)) return refuse(item, name, "PyTuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(item);
  if (size != 3) return err::ValueError("expected tuple of length {}, but got tuple of length {}", 3, size);
  PyObject* v = PyTuple_GET_ITEM(item, 0);
  if (!is_vector(v)) return refuse(v, name, "Vector");
  HeldVector held = ZTRY(hold(v));
  std::string op = ZTRY(py::to_str(PyTuple_GET_ITEM(item, 1), name));
  double threshold = ZTRY(py::to_f64(PyTuple_GET_ITEM(item, 2), name));
  return Condition{std::move(held), std::move(op), threshold};
}

// The conditions, each converted as it is read. Their operator texts are
// copies (parsed only once every length is checked), so the text counts
// against the budget of one conversion too.
Result<std::vector<Condition>> condition_list(PyObject* o) {
  constexpr const char* name = "conditions";
  ZTRY(py::check_sequence(o, name, "conditions"));
  const py::SequenceRead how{name, sizeof(Condition)};
  std::vector<Condition> out;
  out.reserve(ZTRY(reserve_for(o, how)));
  py::SequenceBudget budget(how);
  ZTRY(py::for_each_item(o, how, [&](PyObject* item) -> Status {
    out.push_back(ZTRY(condition_of(item, name)));
    return budget.add(py::text_bytes(out.back().op));
  }));
  return out;
}

// Exactly "any" selects OR; every other text (the default "all" among them)
// selects AND.
Result<bool> mode_any(PyObject* o) {
  if (!o) return false;
  std::string mode = ZTRY(py::to_str(o, "mode"));
  return mode == "any";
}

// The lengths of the condition vectors, then their operators. A condition
// carries its vector's storage, shared, for use without the lock.
struct ParsedCondition {
  Storage storage;
  FilterOp op;
  double threshold;
};

Result<std::vector<ParsedCondition>> parse_conditions(const std::vector<Condition>& conditions, uint64_t n,
                                                      Result<FilterOp> (*parse)(std::string_view)) {
  for (const Condition& c : conditions)
    if (c.vector.storage().len() != n) return err::ValueError("all condition vectors must match data vector length");
  std::vector<ParsedCondition> out;
  out.reserve(conditions.size());
  for (const Condition& c : conditions) {
    FilterOp op = ZTRY(parse(c.op));
    out.push_back(ParsedCondition{c.vector.storage(), op, c.threshold});
  }
  return out;
}

// Each condition's values as one shared buffer, in list order.
std::vector<FilterCondition> prepare(const std::vector<ParsedCondition>& parsed) {
  std::vector<FilterCondition> out;
  out.reserve(parsed.size());
  for (const ParsedCondition& p : parsed) out.push_back(FilterCondition{shared_values(p.storage), p.op, p.threshold});
  return out;
}

// ---- masks and threshold filters (the lock kept) ---------------------------------------

template <MapOp Op>
Result<Ref> m_mask(VectorSelf self, double t) {
  return new_vector_object(vector_map(self->value, MapStep{Op, t}));
}

template <bool kAbove>
Result<Ref> m_filter_threshold(VectorSelf self, double t) {
  return new_vector_object(vector_filter_threshold(self->value, t, kAbove));
}

// The mask is read before `other` is looked at, so its errors come first.
Result<Ref> m_where(VectorSelf self, PyObject* mask_arg, PyObject* other_arg) {
  std::vector<uint8_t> mask = ZTRY(bool_list(mask_arg, "mask", self->value.len(), where_lengths_differ));
  if (!is_vector(other_arg)) return py::argument_cannot_convert(other_arg, "other", "Vector");
  HeldVector other = ZTRY(hold(other_arg));
  if (mask.size() != self->value.len() || other.storage().len() != mask.size()) return where_lengths_differ();
  OwnedBuffer scratch;
  std::span<const double> values = materialize(self->value, scratch);
  return new_vector_object(vector_where(other.storage(), mask, values));
}

// ---- filters that release the lock ------------------------------------------------------

Result<Ref> m_filter_by_mask(VectorSelf self, PyObject* mask_arg) {
  const uint64_t n = self->value.len();
  const Storage data = self->value;
  Storage result;
  if (is_vector(mask_arg)) {
    HeldVector mask = ZTRY(hold(mask_arg));
    if (mask.storage().len() != n) return mask_length_differs();
    const Storage mask_storage = mask.storage();
    py::ReleaseGil unlocked;
    OwnedBuffer scratch;
    result = vector_filter_by_mask(mask_storage, filter_values(data, scratch));
  } else {
    std::vector<uint8_t> mask = ZTRY(bool_list(mask_arg, nullptr, n, mask_length_differs));
    if (mask.size() != n) return mask_length_differs();
    py::ReleaseGil unlocked;
    OwnedBuffer scratch;
    result = filter_by_bools(mask, filter_values(data, scratch));
  }
  return new_vector_object(std::move(result));
}

Result<Ref> m_filter_by_masks(VectorSelf self, PyObject* masks_arg) {
  std::vector<HeldVector> masks = ZTRY(vector_list(masks_arg, "masks"));
  if (masks.empty()) return new_vector_object(self->value);
  const uint64_t n = self->value.len();
  for (const HeldVector& m : masks)
    if (m.storage().len() != n) return err::ValueError("all mask lengths must match vector length");
  const Storage data = self->value;
  std::vector<Storage> mask_storages;
  mask_storages.reserve(masks.size());
  for (const HeldVector& m : masks) mask_storages.push_back(m.storage());
  Storage result;
  {
    py::ReleaseGil unlocked;
    OwnedBuffer scratch;
    result = vector_filter_by_masks(mask_storages, filter_values(data, scratch));
  }
  return new_vector_object(std::move(result));
}

Result<Ref> m_filter_where(VectorSelf self, PyObject* conditions_arg, PyObject* mode) {
  std::vector<Condition> conditions = ZTRY(condition_list(conditions_arg));
  const bool any = ZTRY(mode_any(mode));
  if (conditions.empty()) return new_vector_object(self->value);
  std::vector<ParsedCondition> parsed = ZTRY(parse_conditions(conditions, self->value.len(), parse_filter_op));
  const Storage data = self->value;
  Storage result;
  {
    py::ReleaseGil unlocked;
    std::vector<FilterCondition> prepared = prepare(parsed);
    OwnedBuffer scratch;
    result = vector_filter_where(prepared, any, filter_values(data, scratch));
  }
  return new_vector_object(std::move(result));
}

Result<Ref> st_multi_filter_where(PyObject* vectors_arg, PyObject* conditions_arg, PyObject* mode) {
  std::vector<HeldVector> vectors = ZTRY(vector_list(vectors_arg, "vectors"));
  std::vector<Condition> conditions = ZTRY(condition_list(conditions_arg));
  const bool any = ZTRY(mode_any(mode));
  if (vectors.empty()) return py::new_ref(PyList_New(0));
  const uint64_t n = vectors[0].storage().len();
  for (const HeldVector& v : vectors)
    if (v.storage().len() != n) return err::ValueError("all data vectors must have the same length");
  std::vector<ParsedCondition> parsed = ZTRY(parse_conditions(conditions, n, parse_multi_filter_op));
  std::vector<Storage> data;
  data.reserve(vectors.size());
  for (const HeldVector& v : vectors) data.push_back(v.storage());
  std::vector<Storage> results;
  {
    py::ReleaseGil unlocked;
    std::vector<FilterCondition> prepared = prepare(parsed);
    std::vector<BufferRef> buffers;
    buffers.reserve(data.size());
    for (const Storage& d : data) buffers.push_back(shared_values(d));
    results = vector_multi_filter_where(prepared, any, n, buffers);
  }
  return py::new_list(results.size(), [&](size_t k) { return new_vector_object(std::move(results[k])); });
}

// ---- signatures and documentation ----------------------------------------------------------

constexpr Param p_threshold[] = {{"threshold"}};
constexpr Param p_value[] = {{"value"}};
constexpr Param p_where[] = {{"mask"}, {"other"}};
constexpr Param p_mask[] = {{"mask"}};
constexpr Param p_masks[] = {{"masks"}};
constexpr Param p_filter_where[] = {{"conditions"}, {"mode", ParamKind::Optional, "\"all\""}};
constexpr Param p_multi[] = {{"vectors"}, {"conditions"}, {"mode", ParamKind::Optional, "\"all\""}};

constexpr Signature sig_gt_mask{"Vector", "gt_mask", p_threshold};
constexpr Signature sig_lt_mask{"Vector", "lt_mask", p_threshold};
constexpr Signature sig_eq_mask{"Vector", "eq_mask", p_value};
constexpr Signature sig_filter_gt{"Vector", "filter_gt", p_threshold};
constexpr Signature sig_filter_lt{"Vector", "filter_lt", p_threshold};
constexpr Signature sig_where{"Vector", "where_", p_where};
constexpr Signature sig_filter_by_mask{"Vector", "filter_by_mask", p_mask};
constexpr Signature sig_filter_by_masks{"Vector", "filter_by_masks", p_masks};
constexpr Signature sig_filter_where{"Vector", "filter_where", p_filter_where};
constexpr Signature sig_multi{"Vector", "multi_filter_where", p_multi, CallKind::Static};

constexpr const char* kGtMask =
    "A mask of the same length: 1.0 where the element is greater than `threshold`,\n"
    "else 0.0 (always 0.0 for NaN). A mask of a virtual vector is virtual too.\n\n"
    ">>> Vector([1, 2, 3]).gt_mask(2)\nVector([0.0000, 0.0000, 1.0000])";
constexpr const char* kLtMask =
    "A mask of the same length: 1.0 where the element is less than `threshold`,\n"
    "else 0.0 (always 0.0 for NaN). A mask of a virtual vector is virtual too.";
constexpr const char* kEqMask =
    "A mask of the same length: 1.0 where the element equals `value` (-0.0 equals\n"
    "0.0), else 0.0 (always 0.0 for NaN). A mask of a virtual vector is virtual too.";
constexpr const char* kFilterGt =
    "The elements greater than `threshold`, in order; NaN elements are never kept.\n\n"
    ">>> Vector([3, 1, 2]).filter_gt(1)\nVector([3.0000, 2.0000])";
constexpr const char* kFilterLt = "The elements less than `threshold`, in order; NaN elements are never kept.";
constexpr const char* kWhere =
    "Element i is self[i] where mask[i] is true, else other[i]. `mask` is a sequence\n"
    "of bools (Python or NumPy), `other` a Vector; both of the length of self.\n\n"
    ">>> Vector([1, 2]).where_([True, False], Vector([9, 8]))\nVector([1.0000, 8.0000])";
constexpr const char* kFilterByMask =
    "The elements whose mask entry is true, in order. `mask` is a Vector (an element\n"
    "other than 0.0 and -0.0 is true, NaN included) or a sequence of bools, of the\n"
    "length of self. Runs with the interpreter lock released.";
constexpr const char* kFilterByMasks =
    "The elements at whose index every mask Vector is non-zero (NaN counts as\n"
    "non-zero), in order; no combined mask is built and virtual masks are read\n"
    "element by element. With no masks, the vector itself. Runs with the\n"
    "interpreter lock released.";
constexpr const char* kFilterWhere =
    "The elements at whose index the conditions hold, in order. Each condition is a\n"
    "tuple (vector, op, threshold) with a Vector of the length of self and op one of\n"
    "lt, gt, le, ge, eq, ne (or <, >, <=, >=, ==, !=). With mode \"any\" one condition\n"
    "that holds is enough; with any other mode all must hold. With no conditions,\n"
    "the vector itself. Runs with the interpreter lock released.\n\n"
    ">>> Vector([10, 20, 30]).filter_where([(Vector([1, 5, 2]), \"<\", 3)])\n"
    "Vector([10.0000, 30.0000])";
constexpr const char* kMultiFilterWhere =
    "Applies one selection by conditions (as in filter_where) to several data\n"
    "vectors of equal length and returns a list of the filtered vectors, one per\n"
    "data vector. The conditions are tested once per index. Runs with the\n"
    "interpreter lock released.";

}  // namespace

void add_filter_members(Rows& rows) {
  rows.methods.insert(rows.methods.end(), {
                                              py::method<m_filter_by_mask, sig_filter_by_mask>(kFilterByMask),
                                              py::method<m_filter_by_masks, sig_filter_by_masks>(kFilterByMasks),
                                              py::method<m_filter_where, sig_filter_where>(kFilterWhere),
                                              py::method<st_multi_filter_where, sig_multi>(kMultiFilterWhere),
                                              py::method<m_mask<MapOp::GtMask>, sig_gt_mask>(kGtMask),
                                              py::method<m_mask<MapOp::LtMask>, sig_lt_mask>(kLtMask),
                                              py::method<m_mask<MapOp::EqMask>, sig_eq_mask>(kEqMask),
                                              py::method<m_filter_threshold<true>, sig_filter_gt>(kFilterGt),
                                              py::method<m_filter_threshold<false>, sig_filter_lt>(kFilterLt),
                                              py::method<m_where, sig_where>(kWhere),
                                          });
}

}  // namespace zorva::vec
