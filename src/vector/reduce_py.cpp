// The reductions of Vector as methods and as functions of the vector
// submodule, and sum_range.
//
// The methods release the interpreter lock while the engine computes: they
// take their own handle on the storage first (a shared buffer or element
// function gains a reference; no element is copied), keep the shared borrow
// of the object for the whole call, and build the Python result only after
// the lock is back. The module functions take only Vector arguments and keep
// the lock; on an empty vector their mean, vmin and vmax raise where the
// methods answer NaN. all and any are methods only and keep the lock.
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "py/gil.hpp"
#include "vector/reduce.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;

namespace {

// The methods' answer for a mean of an empty vector, for a sample variance below two values and
// for a population variance of none.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The Python type follows the C++ type of the engine's answer: double becomes a float, int64_t an
// int, bool a bool.
Result<Ref> to_python(double v) { return py::new_float(v); }
Result<Ref> to_python(int64_t v) { return py::new_ref(PyLong_FromLongLong(v)); }
Result<Ref> to_python(bool v) { return py::new_bool(v); }
// A failed engine Result, such as dot's length mismatch, is passed on as the error before any
// Python object is built.
Result<Ref> to_python(Result<double> v) {
  if (!v.ok()) return std::move(v).error();
  return to_python(v.value());
}

// ---- the derived values, shared by both forms ---------------------------------------

double sum_of(const Storage& s) { return vector_sum(s); }
// An empty vector gives NaN without calling the engine. Otherwise the mean is the sum over the
// count: [1, 2, 3] sums to 6.0, and 6.0 / 3 gives 2.0. A Range is summed in closed form, so its
// mean needs no materialising at any length.
double mean_of(const Storage& s) {
  const uint64_t n = s.len();
  return n == 0 ? kNaN : vector_sum(s) / static_cast<double>(n);
}
double min_of(const Storage& s) { return vector_min(s); }
double max_of(const Storage& s) { return vector_max(s); }
int64_t argmin_of(const Storage& s) { return vector_argmin(s); }
int64_t argmax_of(const Storage& s) { return vector_argmax(s); }
double prod_of(const Storage& s) { return vector_prod(s); }
double norm_of(const Storage& s) { return vector_norm(s); }
double norm_l1_of(const Storage& s) { return vector_norm_l1(s); }
double norm_inf_of(const Storage& s) { return vector_norm_inf(s); }

// The guard comes before count - 1, which would wrap to 2^64 - 1 for a count of 0. For 1, 2, 3 the
// record is mean 2 and m2 2, so the sample variance is 2 / 2 = 1.0 and the population variance is
// 2 / 3.
double sample_variance(const WelfordStats& w) { return w.count < 2 ? kNaN : w.m2 / static_cast<double>(w.count - 1); }
double population_variance(const WelfordStats& w) { return w.count == 0 ? kNaN : w.m2 / static_cast<double>(w.count); }
double variance_of(const Storage& s) { return sample_variance(vector_welford(s)); }
// sqrt keeps a NaN variance as NaN, so the standard deviations follow the same small-count rules
// as the variances.
double std_dev_of(const Storage& s) { return std::sqrt(sample_variance(vector_welford(s))); }
double pop_variance_of(const Storage& s) { return population_variance(vector_welford(s)); }
double pop_std_dev_of(const Storage& s) { return std::sqrt(population_variance(vector_welford(s))); }

// p <= 0 is refused before the engine; NaN passes.
Status check_p(double p) {
  // The test p <= 0.0 is false for NaN, so a NaN p reaches vector_norm_lp.
  if (p <= 0.0) return err::ValueError("p must be > 0");
  return ok();
}

// ---- methods -------------------------------------------------------------------------

template <auto F>
Result<Ref> m_reduce(VectorObject* self) {
  // The borrow is taken before any work, and a failure returns at once. It is a local, so it stays
  // held through the computation without the lock and through the building of the Python result,
  // until the method returns.
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  // F is fixed at compile time; the lambda only forwards the storage that without_lock passes in.
  return to_python(without_lock(self->value, [](const Storage& s) { return F(s); }));
}

Result<Ref> m_norm_lp(VectorSelf self, double p) {
  // p is checked while the lock is still held, so a bad p raises before any element is read.
  ZTRY(check_p(p));
  return to_python(without_lock(self->value, [p](const Storage& s) { return vector_norm_lp(s, p); }));
}

Result<Ref> m_dot(VectorSelf self, const VectorArg& other) {
  // The other vector's storage is taken into b while the lock is held, because other is used only
  // after the lock is given up.
  Storage b = other.value();
  return to_python(without_lock(self->value, [&b](const Storage& s) {
    Result<double> r = vector_dot(s, b);
    // b is reset inside the lambda, right after the product, so the call's own handle on the other
    // storage is dropped there rather than when m_dot returns.
    b = Storage();
    return r;
  }));
}

// all and any run on the calling thread with the lock held. The borrow is held across the scan and
// the conversion.
template <bool (*F)(const Storage&)>
Result<Ref> m_truth(VectorObject* self) {
  auto borrow = ZTRY(py::SharedBorrow::take(self->borrow));
  return to_python(F(self->value));
}

// ---- module functions -------------------------------------------------------------------

template <auto F>
Result<Ref> f_reduce(const VectorArg& v) {
  // The module functions keep the lock and hand the argument's storage straight to the engine.
  return to_python(F(v.value()));
}

Result<Ref> f_mean(const VectorArg& v) {
  const uint64_t n = v.value().len();
  // Here an empty vector raises, where mean_of answers NaN. Otherwise the arithmetic is the same.
  if (n == 0) return err::ValueError("mean of empty vector");
  return to_python(vector_sum(v.value()) / static_cast<double>(n));
}

// The engine's extremum is NaN only for the empty vector.
template <double (*F)(const Storage&)>
Result<Ref> f_extreme(const VectorArg& v, const char* message) {
  // An all-NaN vector is not empty: the engine gives -inf for vmax and +inf for vmin, so it
  // returns those values and does not raise.
  const double r = F(v.value());
  if (std::isnan(r)) return err::ValueError("{}", message);
  return to_python(r);
}
// Each extremum supplies its own message. The "{}" format above keeps the message text from being
// read as a format string.
Result<Ref> f_vmin(const VectorArg& v) { return f_extreme<vector_min>(v, "min of empty vector"); }
Result<Ref> f_vmax(const VectorArg& v) { return f_extreme<vector_max>(v, "max of empty vector"); }

Result<Ref> f_norm_lp(const VectorArg& v, double p) {
  // The same p check as the method. On an empty vector the engine answers pow(-0.0, 1/p).
  ZTRY(check_p(p));
  return to_python(vector_norm_lp(v.value(), p));
}

// A length mismatch comes back as the Result's error through the Result<double> overload of
// to_python.
Result<Ref> f_dot(const VectorArg& v1, const VectorArg& v2) { return to_python(vector_dot(v1.value(), v2.value())); }

// sum_range(start_or_stop, stop=None, step=1.0): with one bound, 0 up to it.
// An explicit None for step is refused by the float conversion.
Result<Ref> sum_range_of(double first, std::optional<double> stop_arg, py::Given<double> step_arg) {
  // With one number it is the stop and the start is 0: sum_range(100) gives start 0, stop 100 and
  // step 1, so n = 100 and the sum is 50 * (0 + 99) = 4950.0.
  double start = 0.0, stop = first;
  if (stop_arg) {
    // With two numbers, sum_range(2, 5) gives n = ceil(3 / 1) = 3 and a sum of 1.5 * (2 + 4) =
    // 9.0.
    start = first;
    stop = *stop_arg;
  }
  // A step that is not given is 1.0.
  const double step = step_arg.value_or(1.0);
  return to_python(sum_range(start, stop, step));
}

// ---- signatures and documentation ---------------------------------------------------------

constexpr Param p_v[] = {{"v"}};
// Parameter lists shared by the signatures below; methods take self implicitly, so they list only
// their extra arguments.
constexpr Param p_other[] = {{"other"}};
constexpr Param p_p[] = {{"p"}};
constexpr Param p_v_p[] = {{"v"}, {"p"}};
constexpr Param p_v1_v2[] = {{"v1"}, {"v2"}};
// The defaults are text for the signature only. The values used are the std::optional and value_or
// handling in sum_range_of.
constexpr Param p_sum_range[] = {
    {"start_or_stop"}, {"stop", ParamKind::Optional, "None"}, {"step", ParamKind::Optional, "1.0"}};

// Each row names the method, the module function, the engine function and one docstring shared by
// both forms. The method and function names can differ, as sum and vsum do. The macro is expanded
// twice, for signatures and for rows.
#define ZORVA_REDUCTIONS(X)                                                                              \
  X(sum, vsum, sum_of,                                                                                   \
    "The sum of the elements, with Kahan compensation; 0.0 when empty. A virtual\n"                      \
    "range is summed in closed form at any length.\n\n>>> Vector([1, 2, 3]).sum()\n6.0")                 \
  X(prod, prod, prod_of, "The product of the elements; 1.0 when empty.")                                 \
  X(argmin, argmin, argmin_of,                                                                           \
    "The position of the smallest element, the first of equal minima; NaN\n"                             \
    "elements are never chosen; -1 when empty.")                                                         \
  X(argmax, argmax, argmax_of,                                                                           \
    "The position of the largest element, the last of equal maxima; NaN\n"                               \
    "elements are never chosen; -1 when empty.\n\n"                                                      \
    ">>> Vector([1, 3, 3]).argmax()\n2")                                                                 \
  X(variance, variance, variance_of,                                                                     \
    "The sample variance (divisor n - 1), by Welford's one-pass update;\n"                               \
    "NaN below two elements.")                                                                           \
  X(pop_variance, pop_variance, pop_variance_of, "The population variance (divisor n); NaN when empty.") \
  X(std_dev, std_dev, std_dev_of, "The sample standard deviation; NaN below two elements.")              \
  X(pop_std_dev, pop_std_dev, pop_std_dev_of, "The population standard deviation; NaN when empty.")      \
  X(norm, norm, norm_of, "The Euclidean norm: the square root of the sum of squares.")                   \
  X(norm_l1, norm_l1, norm_l1_of, "The sum of the absolute values.")                                     \
  X(norm_inf, norm_inf, norm_inf_of, "The largest absolute value; NaN elements are ignored; 0.0 when empty.")

// For each row it builds a method signature with no parameters besides self, and a function
// signature taking v.
#define ZORVA_SIGNATURES(METHOD, FUNCTION, F, DOC)           \
  constexpr Signature sig_m_##METHOD{"Vector", #METHOD, {}}; \
  constexpr Signature sig_f_##FUNCTION{nullptr, #FUNCTION, p_v, CallKind::Function};
ZORVA_REDUCTIONS(ZORVA_SIGNATURES)
#undef ZORVA_SIGNATURES

constexpr Signature sig_m_mean{"Vector", "mean", {}};
constexpr Signature sig_m_min{"Vector", "min", {}};
constexpr Signature sig_m_max{"Vector", "max", {}};
constexpr Signature sig_m_norm_lp{"Vector", "norm_lp", p_p};
constexpr Signature sig_m_dot{"Vector", "dot", p_other};
constexpr Signature sig_m_all{"Vector", "all", {}};
constexpr Signature sig_m_any{"Vector", "any", {}};
// sum_range is also a static method of Vector, served by the same sum_range_of as the module
// function.
constexpr Signature sig_st_sum_range{"Vector", "sum_range", p_sum_range, CallKind::Static};

constexpr Signature sig_f_mean{nullptr, "mean", p_v, CallKind::Function};
constexpr Signature sig_f_vmin{nullptr, "vmin", p_v, CallKind::Function};
constexpr Signature sig_f_vmax{nullptr, "vmax", p_v, CallKind::Function};
constexpr Signature sig_f_norm_lp{nullptr, "norm_lp", p_v_p, CallKind::Function};
constexpr Signature sig_f_dot{nullptr, "dot", p_v1_v2, CallKind::Function};
constexpr Signature sig_f_sum_range{nullptr, "sum_range", p_sum_range, CallKind::Function};

// The docstrings of mean, min and max differ by form because an empty vector gives NaN from a
// method but ValueError from a function.
constexpr const char* kMeanMethod = "The mean of the elements (their sum over their count); NaN when empty.";
constexpr const char* kMinMethod = "The smallest element, NaN elements ignored; NaN when empty.";
constexpr const char* kMaxMethod = "The largest element, NaN elements ignored; NaN when empty.";
constexpr const char* kMeanFunction = "The mean of the elements. ValueError for an empty vector.";
constexpr const char* kMinFunction = "The smallest element, NaN elements ignored. ValueError for an empty vector.";
constexpr const char* kMaxFunction = "The largest element, NaN elements ignored. ValueError for an empty vector.";
constexpr const char* kNormLp = "(sum of |x|^p)^(1/p). ValueError for p <= 0.";
constexpr const char* kDot = "The sum of the products of equal positions. ValueError for unequal lengths.";
constexpr const char* kAll = "True when no element equals zero (NaN counts as true); True when empty.";
constexpr const char* kAny = "True when some element differs from zero (NaN counts as true); False when empty.";
constexpr const char* kSumRange =
    "The sum of the arithmetic range start, start + step, ... below stop (above it\n"
    "for a negative step), in closed form, without building a vector; with one\n"
    "number, 0 up to that number. A zero step gives 0.0.\n\n>>> Vector.sum_range(100)\n4950.0";

}  // namespace

namespace {
// Both rows wrap the same engine function F: the method through m_reduce, which gives up the lock,
// and the function through f_reduce, which keeps it.
#define ZORVA_ROW(METHOD, FUNCTION, F, DOC)                                       \
  const py::Method row_m_##METHOD = py::method<m_reduce<F>, sig_m_##METHOD>(DOC); \
  const py::Method row_f_##FUNCTION = py::method<f_reduce<F>, sig_f_##FUNCTION>(DOC);
ZORVA_REDUCTIONS(ZORVA_ROW)
#undef ZORVA_ROW
}  // namespace

// Each add_ function appends its entries after whatever the Rows or Functions list already holds,
// in the listed order.
void add_sum_range_member(Rows& rows) { rows.methods.push_back(py::method<sum_range_of, sig_st_sum_range>(kSumRange)); }

void add_reduction_members(Rows& rows) {
  // mean, min and max are built here rather than from the macro, because their method docstrings
  // and behaviour on empty vectors differ from the module functions.
  rows.methods.insert(rows.methods.end(), {
                                              row_m_sum,
                                              row_m_prod,
                                              py::method<m_reduce<mean_of>, sig_m_mean>(kMeanMethod),
                                              py::method<m_reduce<min_of>, sig_m_min>(kMinMethod),
                                              py::method<m_reduce<max_of>, sig_m_max>(kMaxMethod),
                                              row_m_argmin,
                                              row_m_argmax,
                                          });
}

void add_spread_members(Rows& rows) {
  // The four spread methods all come from the macro and share one Welford pass per call.
  rows.methods.insert(rows.methods.end(), {row_m_variance, row_m_pop_variance, row_m_std_dev, row_m_pop_std_dev});
}

void add_norm_members(Rows& rows) {
  // dot, any and all sit with the norms here and are not macro rows: dot takes a second vector,
  // and all and any keep the lock.
  rows.methods.insert(rows.methods.end(), {
                                              row_m_norm,
                                              row_m_norm_l1,
                                              row_m_norm_inf,
                                              py::method<m_norm_lp, sig_m_norm_lp>(kNormLp),
                                              py::method<m_dot, sig_m_dot>(kDot),
                                              py::method<m_truth<vector_any>, sig_m_any>(kAny),
                                              py::method<m_truth<vector_all>, sig_m_all>(kAll),
                                          });
}

void add_sum_range_function(Functions& rows) { rows.push_back(py::method<sum_range_of, sig_f_sum_range>(kSumRange)); }

void add_reduction_functions(Functions& rows) {
  // The module's mean uses f_mean, which raises on empty. The other rows here come from the macro.
  rows.insert(rows.end(), {
                              py::method<f_dot, sig_f_dot>(kDot),
                              row_f_vsum,
                              row_f_prod,
                              py::method<f_mean, sig_f_mean>(kMeanFunction),
                              row_f_variance,
                              row_f_pop_variance,
                              row_f_std_dev,
                              row_f_pop_std_dev,
                          });
}

void add_extreme_functions(Functions& rows) {
  // vmin and vmax use f_extreme, which raises on empty. argmin and argmax keep the engine's -1 for
  // an empty vector.
  rows.insert(rows.end(), {
                              py::method<f_vmin, sig_f_vmin>(kMinFunction),
                              py::method<f_vmax, sig_f_vmax>(kMaxFunction),
                              row_f_argmin,
                              row_f_argmax,
                              row_f_norm,
                              row_f_norm_l1,
                              row_f_norm_inf,
                              py::method<f_norm_lp, sig_f_norm_lp>(kNormLp),
                          });
}

#undef ZORVA_REDUCTIONS

}  // namespace zorva::vec
