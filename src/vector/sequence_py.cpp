// The sequence methods of Vector (append, extend, reverse, unique, cumsum,
// cumprod, diff, sort, sort_desc, argsort, head, tail, chunks) and the order
// statistics median and percentile, as methods and as functions of the
// vector submodule. Every call returns new objects and leaves the receiver
// as it is.
//
// sort, sort_desc, argsort and the methods median and percentile work
// without the interpreter lock: they take their own handle on the storage
// (a shared buffer or element function gains a reference, inline and range
// values are copied), release the lock, compute, drop the handle and take
// the lock back before building the result. The receiver stays
// shared-borrowed throughout, so item assignment from another thread fails
// with "Already borrowed" while reads go on. Everything else keeps the lock.
#include <cmath>
#include <limits>

#include "py/gil.hpp"
#include "vector/engine.hpp"
#include "vector/sort.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;

namespace {

// ---- no-argument methods ----------------------------------------------------------

template <Storage (*F)(const Storage&)>
Result<Ref> m_with_lock(VectorObject* self) {
  // ZTRY returns early with the error when the shared borrow cannot be taken. Otherwise the borrow
  // is held until the function returns, across the call to F.
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return new_vector_object(F(self->value));
}

// The lambda captures nothing because F is a template argument. without_lock hands it the storage
// handle and runs it with the interpreter lock released.
template <Storage (*F)(const Storage&)>
Result<Ref> m_without_lock(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  Storage out = without_lock(self->value, [](const Storage& s) { return F(s); });
  // The Python object is created only after without_lock has taken the lock back.
  return new_vector_object(std::move(out));
}

// The indices are computed without the lock into a plain std::vector. The ints and the list are
// created only once the lock is back, because building Python objects needs it.
Result<Ref> m_argsort(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  std::vector<uint64_t> order = without_lock(self->value, [](const Storage& s) { return vector_argsort(s); });
  return py::new_list(order.size(), [&](size_t i) { return PyLong_FromUnsignedLongLong(order[i]); });
}

// An empty vector is answered while the lock is still held, with the same NaN vector_median would
// return, so the lock is never released for no work.
Result<Ref> m_median(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  if (self->value.len() == 0) return py::new_float(std::numeric_limits<double>::quiet_NaN());
  double m = without_lock(self->value, [](const Storage& s) { return vector_median(s); });
  return py::new_float(m);
}

// ---- methods with an argument ------------------------------------------------------

constexpr Param p_val[] = {{"val"}};
// These are the parameter names used by the signatures below. Methods without arguments pass an
// empty list instead.
constexpr Param p_other[] = {{"other"}};
constexpr Param p_n[] = {{"n"}};
constexpr Param p_chunk[] = {{"chunk_size"}};
constexpr Param p_q[] = {{"q"}};

// append and extend keep the lock for the whole call and build the complete new storage before
// wrapping it.
Result<Ref> m_append(VectorSelf self, double val) { return new_vector_object(vector_append(self->value, val)); }

// Either operand may be empty. vector_concat returns its empty storage only when both are.
Result<Ref> m_extend(VectorSelf self, const VectorArg& other) {
  return new_vector_object(vector_concat(self->value, other.value()));
}

Result<Ref> m_head(VectorSelf self, uint64_t n) {
  // Only the first n elements are computed, so a long virtual vector is
  // refused only when n itself exceeds the materialisation limit.
  return new_vector_object(vector_head(self->value, n));
}

// Unlike head, vector_tail materializes the whole vector and then takes the last min(n, len)
// elements. For example, n = 3 on five elements gives the elements at 2, 3 and 4, and n = 10 gives
// all five.
Result<Ref> m_tail(VectorSelf self, uint64_t n) { return new_vector_object(vector_tail(self->value, n)); }

Result<Ref> m_chunks(VectorSelf self, uint64_t size) {
  // A zero size is refused before anything is materialized.
  if (size == 0) return err::ValueError("chunk_size must be > 0");
  OwnedBuffer scratch;
  std::vector<Storage> pieces = vector_chunks(materialize(self->value, scratch), size);
  // Resetting scratch frees any materialized copy before the list and its vectors are allocated,
  // so that copy is not held while they are built.
  scratch = OwnedBuffer();
  return py::new_list(pieces.size(), [&](size_t i) { return new_vector_object(std::move(pieces[i])); });
}

Result<Ref> m_percentile(VectorSelf self, double q) {
  // The refusal of q and the empty vector answer at once, with the lock.
  if (self->value.len() == 0 || q < 0.0 || q > 100.0) return py::new_float(ZTRY(vector_percentile(self->value, q)));
  // A NaN q passes the test above, because both comparisons are false for NaN, so it arrives here.
  // vector_percentile then materializes the values and returns NaN.
  Result<double> r = without_lock(self->value, [q](const Storage& s) { return vector_percentile(s, q); });
  // ZTRY passes on any error from vector_percentile. Worked case: q = 25 on [1, 2, 3, 4] gives
  // rank 0.25 * 3 = 0.75 and floor 0, so the result is 1 + 0.75 * (2 - 1) = 1.75.
  return py::new_float(ZTRY(std::move(r)));
}

// ---- module functions (lock held) ----------------------------------------------------

Result<Ref> f_median(const VectorArg& v) { return py::new_float(vector_median(v.value())); }

// The module functions keep the lock for the whole call. An empty vector, a NaN q and a valid q
// therefore all take the same path; only a q outside [0, 100] becomes a ValueError.
Result<Ref> f_percentile(const VectorArg& v, double q) { return py::new_float(ZTRY(vector_percentile(v.value(), q))); }

// The module functions take the vector itself as their first argument, v.
constexpr Param p_v[] = {{"v"}};
constexpr Param p_v_q[] = {{"v"}, {"q"}};

// Each signature names the owning type, the Python-visible name and the parameters. py::method
// pairs a signature with its handler as template arguments.
constexpr Signature sig_append{"Vector", "append", p_val};
constexpr Signature sig_extend{"Vector", "extend", p_other};
constexpr Signature sig_reverse{"Vector", "reverse", {}};
constexpr Signature sig_unique{"Vector", "unique", {}};
constexpr Signature sig_cumsum{"Vector", "cumsum", {}};
constexpr Signature sig_cumprod{"Vector", "cumprod", {}};
constexpr Signature sig_diff{"Vector", "diff", {}};
constexpr Signature sig_sort{"Vector", "sort", {}};
constexpr Signature sig_sort_desc{"Vector", "sort_desc", {}};
constexpr Signature sig_argsort{"Vector", "argsort", {}};
constexpr Signature sig_head{"Vector", "head", p_n};
constexpr Signature sig_tail{"Vector", "tail", p_n};
constexpr Signature sig_chunks{"Vector", "chunks", p_chunk};
constexpr Signature sig_median{"Vector", "median", {}};
constexpr Signature sig_percentile{"Vector", "percentile", p_q};
// A null owner together with CallKind::Function marks a module function. Its names match the
// methods', so median and percentile exist both ways.
constexpr Signature sig_f_median{nullptr, "median", p_v, CallKind::Function};
constexpr Signature sig_f_percentile{nullptr, "percentile", p_v_q, CallKind::Function};

// These docstrings document the key order used by vector_sort and vector_sort_desc, where NaNs go
// last in both directions. Keep them in step with that order if it changes.
constexpr const char* kSort =
    "A new vector of the elements in ascending order; NaNs last.\n"
    "Numbers are ordered by value (-0.0 and 0.0 are equal) and equal elements keep\n"
    "their input order.\n\n>>> Vector([3, float('nan'), 1, 2]).sort()\n"
    "Vector([1.0000, 2.0000, 3.0000, NaN])";
constexpr const char* kSortDesc =
    "A new vector of the elements in descending order; NaNs still last.\n"
    "Numbers are ordered by value (-0.0 and 0.0 are equal) and equal elements keep\n"
    "their input order.\n\n>>> Vector([3, float('nan'), 1, 2]).sort_desc()\n"
    "Vector([3.0000, 2.0000, 1.0000, NaN])";
constexpr const char* kArgsort =
    "The indices that order the elements ascending, as a list of int: the order\n"
    "of sort(), with equal elements (NaNs among them) in ascending index order.\n\n"
    ">>> Vector([3, 1, 2]).argsort()\n[1, 2, 0]";
constexpr const char* kMedian =
    "The middle element of the ascending order, or the mean of the two middle\n"
    "ones; NaN for an empty vector. NaNs are placed last, as by sort().";
constexpr const char* kPercentile =
    "The q-th percentile, q in [0, 100]: with rank = q / 100 * (n - 1), the element\n"
    "at that rank of the ascending order, interpolated linearly between the two\n"
    "neighbouring elements when the rank is not integral. NaNs are placed last, as\n"
    "by sort(). ValueError when q is outside [0, 100]; NaN for an empty vector or a\n"
    "NaN q.\n\n>>> Vector([1, 2, 3, 4]).percentile(25)\n1.75";
constexpr const char* kFMedian = "The median of v (see Vector.median); NaN for an empty vector.";
constexpr const char* kFPercentile =
    "The q-th percentile of v (see Vector.percentile); ValueError when q is outside\n"
    "[0, 100].";

}  // namespace

// median and percentile are appended to whichever Rows the caller passes. Their final position
// among the members comes from ordered() with member_order(), which lists both.
void add_order_statistic_members(Rows& rows) {
  rows.methods.insert(rows.methods.end(), {
                                              py::method<m_median, sig_median>(kMedian),
                                              py::method<m_percentile, sig_percentile>(kPercentile),
                                          });
}

// sort and sort_desc are the only entries here that go through m_without_lock, and argsort has its
// own lock-free handler. reverse, unique, cumsum, cumprod and diff run under the lock via
// m_with_lock.
void add_sequence_members(Rows& rows) {
  rows.methods.insert(
      rows.methods.end(),
      {
          py::method<m_without_lock<vector_sort>, sig_sort>(kSort),
          py::method<m_without_lock<vector_sort_desc>, sig_sort_desc>(kSortDesc),
          py::method<m_argsort, sig_argsort>(kArgsort),
          py::method<m_with_lock<vector_reverse>, sig_reverse>("A new vector of the elements in reverse order."),
          py::method<m_with_lock<vector_unique>, sig_unique>(
              "A new vector of the first occurrence of every distinct element, in input\n"
              "order. Elements are told apart by their bits: -0.0 and 0.0 are different,\n"
              "NaNs with the same bits count once.\n\n"
              ">>> Vector([3, 1, 3, 2, 1]).unique()\nVector([3.0000, 1.0000, 2.0000])"),
          py::method<m_with_lock<vector_cumsum>, sig_cumsum>(
              "Running sums: element i is x[0] + ... + x[i], added in order from 0.0.\n\n"
              ">>> Vector([1, 2, 3]).cumsum()\nVector([1.0000, 3.0000, 6.0000])"),
          py::method<m_with_lock<vector_cumprod>, sig_cumprod>(
              "Running products: element i is x[0] * ... * x[i].\n\n"
              ">>> Vector([2, 3, 4]).cumprod()\nVector([2.0000, 6.0000, 24.0000])"),
          py::method<m_with_lock<vector_diff>, sig_diff>(
              "Differences of neighbours, x[i + 1] - x[i]; empty for fewer than two elements.\n\n"
              ">>> Vector([1, 4, 9]).diff()\nVector([3.0000, 5.0000])"),
          py::method<m_head, sig_head>("A new vector of the first min(n, len) elements."),
          py::method<m_tail, sig_tail>("A new vector of the last min(n, len) elements."),
          py::method<m_chunks, sig_chunks>(
              "The elements cut in order into vectors of chunk_size elements (the last one\n"
              "holds the rest), as a list. ValueError when chunk_size is 0.\n\n"
              ">>> Vector([1, 2, 3, 4, 5]).chunks(2)\n"
              "[Vector([1.0000, 2.0000]), Vector([3.0000, 4.0000]), Vector([5.0000])]"),
          py::method<m_append, sig_append>("A new vector of the elements followed by val."),
          py::method<m_extend, sig_extend>("A new vector of the elements followed by those of the Vector other."),
      });
}

// Neither median nor percentile appears in function_order(). A list arranged by ordered() with it
// would therefore put them after every listed function, in the order added here.
void add_order_statistic_functions(Functions& rows) {
  rows.insert(rows.end(), {
                              py::method<f_median, sig_f_median>(kFMedian),
                              py::method<f_percentile, sig_f_percentile>(kFPercentile),
                          });
}

}  // namespace zorva::vec
