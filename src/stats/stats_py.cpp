// The Python face of the statistics engines.
//
// Every handler takes its arguments converted. All of them keep the
// interpreter lock; the pool works while the calling thread waits. A Vector
// argument stays borrowed (shared) until the result is built.
#include "stats/stats_py.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "py/sequence.hpp"
#include "stats/descriptive.hpp"
#include "stats/inferential.hpp"
#include "vector/reduce.hpp"
#include "vector/vector_py.hpp"

namespace zorva::stats {

using namespace py::names;
using vec::BareVectorArg;
using vec::OwnedBuffer;
using vec::Storage;
using vec::VectorObject;

namespace {

// ---- argument conversions ---------------------------------------------------------

// The values of a `data` argument: a Vector's own storage, held under a
// shared borrow, or the values converted from any sequence of numbers (a
// Vector being mutated included). The conversion's errors carry no argument
// prefix.
struct DataValues {
  // Either a copy of the Vector's Storage value or the storage built by vector_from_any; the
  // handlers read only this field.
  Storage values;
  // Set only on the Vector path. It holds the Vector's shared borrow until this DataValues is
  // destroyed, which happens after the handler has built its result.
  std::optional<py::SharedBorrow> borrow;

  // The argument name is ignored, which is why conversion errors carry no prefix. When the shared
  // borrow cannot be taken, the failed Result is dropped and the Vector goes through
  // vector_from_any like any other sequence, giving an unborrowed converted storage.
  static Result<DataValues> from_python(PyObject* o, const char*) {
    if (vec::is_vector(o)) {
      VectorObject* v = vec::as_vector(o);
      Result<py::SharedBorrow> b = py::SharedBorrow::take(v->borrow);
      if (b.ok()) return DataValues{v->value, std::move(b).value()};
    }
    // ZTRY returns vector_from_any's error as this call's result.
    Storage s = ZTRY(vec::vector_from_any(o));
    return DataValues{std::move(s), std::nullopt};
  }
};

// ---- results ---------------------------------------------------------------------------

Result<Ref> float_result(Result<double> v) {
  // An engine error is passed on unchanged, and no float is made.
  if (!v.ok()) return std::move(v).error();
  return py::new_float(v.value());
}

// The floats are built in the list's order, so {r.t, r.p} becomes the Python tuple (t, p).
Result<Ref> float_tuple(std::initializer_list<double> values) {
  // values.begin()[i] indexes the initializer list, which has no operator[].
  return py::new_tuple(values.size(), [&](size_t i) { return py::new_float(values.begin()[i]); });
}

// Keys are inserted in the given order, which Python dicts keep. On the first failed insertion the
// pending Python error is returned, and the partly filled dict is released with its Ref.
Result<Ref> float_dict(std::initializer_list<std::pair<const char*, double>> entries) {
  Ref d = ZTRY(py::new_ref(PyDict_New()));
  for (const auto& [key, v] : entries) {
    Ref f = ZTRY(py::new_float(v));
    if (PyDict_SetItemString(d.get(), key, f.get()) < 0) return PyError::pending();
  }
  return d;
}

// ---- moments ----------------------------------------------------------------------------

Result<Summary> summary_of(const Storage& s) {
  // scratch lives in this frame, so any span that materialize places in it stays valid while
  // describe_values reads it.
  OwnedBuffer scratch;
  return describe_values(vec::materialize(s, scratch));
}

// Only the mean is needed here, so mean_of runs instead of the full summary that describe uses.
Result<Ref> f_mean(const DataValues& data) {
  OwnedBuffer scratch;
  return py::new_float(mean_of(vec::materialize(data.values, scratch)));
}

Result<Ref> f_describe(const DataValues& data) {
  // Any error from summary_of is returned before the dict is built.
  const Summary s = ZTRY(summary_of(data.values));
  // count is reported as a float like the other entries, for example 5.0 for five values.
  return float_dict({{"count", s.count},
                     {"mean", s.mean},
                     {"variance", s.variance},
                     {"std", s.std},
                     {"skewness", s.skewness},
                     {"kurtosis", s.kurtosis}});
}

// One handler serves variance, std_dev, skewness and kurtosis: the template argument picks the
// Summary field, for example &Summary::std for std_dev. Each call computes the whole summary and
// returns a single field, so two such calls on the same data repeat the pass.
template <double Summary::*Field>
Result<Ref> f_summary_field(const DataValues& data) {
  const Summary s = ZTRY(summary_of(data.values));
  return py::new_float(s.*Field);
}

// ---- order statistics ----------------------------------------------------------------------

Result<Ref> f_median(const DataValues& data) { return float_result(median_of(data.values)); }

// mode_of reads a span, so the storage is materialized first; median_of above takes the Storage
// itself.
Result<Ref> f_mode(const DataValues& data) {
  OwnedBuffer scratch;
  return float_result(mode_of(vec::materialize(data.values, scratch)));
}

// These take a BareVectorArg rather than DataValues, so the sequence conversion in
// DataValues::from_python does not apply. The Storage goes to the engine unmaterialized.
Result<Ref> f_iqr(const BareVectorArg& data) { return float_result(iqr_of(data.value())); }
Result<Ref> f_mad(const BareVectorArg& data) { return float_result(mad_of(data.value())); }

// ---- joint variation -------------------------------------------------------------------------

template <Result<double> (*F)(std::span<const double>, std::span<const double>)>
Result<Ref> f_pair_of_slices(const BareVectorArg& x, const BareVectorArg& y) {
  // One scratch buffer per side, because both spans must stay valid while F reads them together.
  // This template serves correlation (pearson_of) and covariance (covariance_of).
  OwnedBuffer sx, sy;
  const std::span<const double> xv = vec::materialize(x.value(), sx);
  const std::span<const double> yv = vec::materialize(y.value(), sy);
  return float_result(F(xv, yv));
}

// spearman_of takes the Storages directly, so nothing is materialized here.
Result<Ref> f_spearman(const BareVectorArg& x, const BareVectorArg& y) {
  return float_result(spearman_of(x.value(), y.value()));
}

// ---- tests and regression -----------------------------------------------------------------------

Result<Ref> f_t_test(const BareVectorArg& a, const BareVectorArg& b) {
  // There is no error path: welch_t_test reports degenerate input as NaN, so a side with one value
  // returns (nan, nan).
  const TTest r = welch_t_test(a.value(), b.value());
  return float_tuple({r.t, r.p});
}

// `groups`: any sequence (not a str) of Vectors, each checked and borrowed as
// it is read, and held (with a reference, as the sequence may make its items
// on demand) until the result is built.
Result<Ref> f_anova(PyObject* groups) {
  // A failed check ends the call before any item is read.
  ZTRY(py::check_sequence(groups, "groups", "objects"));
  // The per-item size given is the number of bytes the three vectors below grow by for each group.
  const py::SequenceRead how{"groups", sizeof(Ref) + sizeof(BareVectorArg) + sizeof(vec::WelfordStats)};
  // All three vectors are reserved to the same hint because they grow in step.
  const size_t hint = py::reserve_hint(ZTRY(py::sequence_length(groups, how)));
  // The three vectors run in parallel: index i in each belongs to the i-th group read.
  std::vector<Ref> items;
  std::vector<BareVectorArg> held;
  std::vector<vec::WelfordStats> stats;
  items.reserve(hint);
  held.reserve(hint);
  stats.reserve(hint);
  // Order inside the loop matters. The reference is stored before from_python, so the item stays
  // alive even when the check fails. welford_of reads held.back(), which exists only after the
  // push. A failing item ends the loop through ZTRY, and the borrows already taken are released
  // when held is destroyed.
  ZTRY(py::for_each_item(groups, how, [&](PyObject* g) -> Status {
    items.push_back(Ref::borrow(g));
    held.push_back(ZTRY(BareVectorArg::from_python(g)));
    stats.push_back(welford_of(held.back().value()));
    return ok();
  }));
  // anova_oneway skips empty groups and returns its ValueError when fewer than two non-empty ones
  // remain. For [Vector([1, 2, 3]), Vector([4, 5, 6])] the tuple is (13.5, 1.0, 4.0).
  const Anova a = ZTRY(anova_oneway(stats));
  return float_tuple({a.f, a.df_between, a.df_within});
}

Result<Ref> f_regression(const BareVectorArg& x, const BareVectorArg& y) {
  // For x = [1, 2, 3, 4, 5] and y = [2, 4, 5, 4, 5], the means are 3 and 4, sxy = 6 and m2x = 10.
  // That gives slope 0.6 and intercept 4 - 0.6·3 = 2.2. The residual sum is 2.4 against m2y = 6,
  // so r_squared is 0.6.
  const Regression r = ZTRY(linear_regression(x.value(), y.value()));
  return float_dict({{"slope", r.slope}, {"intercept", r.intercept}, {"r_squared", r.r_squared}});
}

// ---- signatures and documentation --------------------------------------------------------------

constexpr Param p_data[] = {{"data"}};
constexpr Param p_xy[] = {{"x"}, {"y"}};
constexpr Param p_ab[] = {{"a"}, {"b"}};
constexpr Param p_groups[] = {{"groups"}};
constexpr Param p_arr[] = {{"arr"}};

// A nullptr owner name with CallKind::Function marks a module-level function, unlike the "Vector"
// signatures of the methods in arith_py.cpp.
constexpr Signature sig_mean{nullptr, "mean", p_data, CallKind::Function};
constexpr Signature sig_variance{nullptr, "variance", p_data, CallKind::Function};
constexpr Signature sig_std_dev{nullptr, "std_dev", p_data, CallKind::Function};
constexpr Signature sig_median{nullptr, "median", p_data, CallKind::Function};
constexpr Signature sig_mode{nullptr, "mode", p_data, CallKind::Function};
constexpr Signature sig_describe{nullptr, "describe", p_data, CallKind::Function};
constexpr Signature sig_skewness{nullptr, "skewness", p_data, CallKind::Function};
constexpr Signature sig_kurtosis{nullptr, "kurtosis", p_data, CallKind::Function};
constexpr Signature sig_iqr{nullptr, "iqr", p_data, CallKind::Function};
constexpr Signature sig_mad{nullptr, "mad", p_data, CallKind::Function};
constexpr Signature sig_correlation{nullptr, "correlation", p_xy, CallKind::Function};
constexpr Signature sig_covariance{nullptr, "covariance", p_xy, CallKind::Function};
// init_stats_module looks this Python name up to add the t_test alias, so renaming it here breaks
// that lookup.
constexpr Signature sig_t_test{nullptr, "t_test_independent", p_ab, CallKind::Function};
constexpr Signature sig_spearman{nullptr, "spearman_correlation", p_xy, CallKind::Function};
constexpr Signature sig_anova{nullptr, "anova_oneway", p_groups, CallKind::Function};
constexpr Signature sig_regression{nullptr, "linear_regression", p_xy, CallKind::Function};

// The texts below are the functions' Python docstrings. Their examples state results, so any
// change to an engine's edge cases or output should be carried into them.
constexpr const char* kMean =
    "Calculate the arithmetic mean of a dataset.\n"
    "\n"
    "Accepts a Vector or any sequence of numbers; an empty dataset gives nan.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import mean\n"
    "    >>> mean([1, 2, 3, 4, 5])\n"
    "    3.0";
constexpr const char* kDescribe =
    "Generate a summary report of descriptive statistics for a dataset.\n"
    "\n"
    "Returns a dict with count, mean, variance (sample), std, skewness and\n"
    "kurtosis (excess), all computed by a parallel one-pass algorithm that\n"
    "merges the moments of parts of the data computed on the worker pool.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import describe\n"
    "    >>> describe([1, 2, 3, 4, 5])['mean']\n"
    "    3.0";
constexpr const char* kVariance =
    "Calculate the sample variance (degree of freedom = 1).\n"
    "\n"
    "Numerically stable: the moments are merged by Welford's update rule, so\n"
    "large offsets do not cancel the digits of the spread. A single value gives\n"
    "0.0 (Vector.variance gives NaN there).\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import variance\n"
    "    >>> variance([1, 2, 3, 4, 5])\n"
    "    2.5";
constexpr const char* kStdDev =
    "Calculate the sample standard deviation.\n"
    "\n"
    "Numerically stable: the square root of the variance merged by Welford's\n"
    "update rule. A single value gives 0.0 (Vector.std_dev gives NaN there).\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import std_dev\n"
    "    >>> std_dev([2, 4, 4, 4, 5, 5, 7, 9])\n"
    "    2.138089935299395";
constexpr const char* kSkewness =
    "Calculate the skewness of a dataset.\n"
    "\n"
    "The population skewness sqrt(n) * m3 / m2^(3/2), m2 and m3 being the sums\n"
    "of the squared and cubed deviations from the mean; 0.0 without spread.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import skewness\n"
    "    >>> skewness([1, 2, 3, 4, 5])\n"
    "    0.0";
constexpr const char* kKurtosis =
    "Calculate the excess kurtosis of a dataset.\n"
    "\n"
    "n * m4 / m2^2 - 3 (population normalisation); 0.0 without spread.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import kurtosis\n"
    "    >>> kurtosis([1, 2, 3, 4, 5])\n"
    "    -1.3";
constexpr const char* kMedian =
    "Calculate the median of a dataset.\n"
    "\n"
    "Uses an unstable selection (introselect) of linear cost on a copy instead\n"
    "of a full sort. NaN values order after every number; an empty dataset\n"
    "gives nan.\n"
    "\n"
    "Examples:\n"
    "    >>> from zorva.stats import median\n"
    "    >>> median([3, 1, 2])\n"
    "    2.0\n"
    "    >>> median([1, 2, 3, 4])  # Average of middle two\n"
    "    2.5";
constexpr const char* kMode =
    "Find the mode (most common value) of a dataset.\n"
    "\n"
    "Values are equal when their bits are (0.0 and -0.0 differ). Among values\n"
    "seen equally often, the value met first in the input wins. An empty\n"
    "dataset gives nan.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import mode\n"
    "    >>> mode([1, 2, 2, 3, 3, 3])\n"
    "    3.0";
constexpr const char* kIqr =
    "Calculate the Interquartile Range (IQR).\n"
    "\n"
    "The difference between the 75th and 25th percentiles (linear interpolation\n"
    "between closest ranks), from a copy sorted on the worker pool. Takes a\n"
    "Vector; an empty one gives nan.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import iqr\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> iqr(Vector([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]))\n"
    "    4.5";
constexpr const char* kMad =
    "Calculate the Median Absolute Deviation (MAD).\n"
    "\n"
    "A robust measure of variability: the median of the absolute deviations\n"
    "from the median, without a scale factor. Takes a Vector; an empty one\n"
    "gives nan.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import mad\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> mad(Vector([1, 2, 3, 4, 100]))\n"
    "    1.0";
constexpr const char* kCorrelation =
    "Calculate the Pearson correlation coefficient between two variables.\n"
    "\n"
    "Values near 1 mean a strong positive linear relationship, values near -1 a\n"
    "strong negative one; a variable without spread gives 0.0. Takes two\n"
    "Vectors of the same length, at least 2.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import correlation\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> correlation(Vector([1, 2, 3]), Vector([2, 4, 6]))\n"
    "    1.0";
constexpr const char* kCovariance =
    "Calculate the sample covariance between two variables.\n"
    "\n"
    "Multi-threaded: the sums run on the worker pool. Takes two Vectors of the\n"
    "same length, at least 2.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import covariance\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> covariance(Vector([1, 2, 3]), Vector([1, 2, 3]))\n"
    "    1.0";
// This text documents the tuple order (t statistic, p value) that f_t_test builds.
constexpr const char* kTTest =
    "Independent T-Test (Unequal Variances / Welch's T-test)\n"
    "Returns (T-Statistic, P-Value)\n"
    "\n"
    "Performs Welch's t-test, which does not assume equal population variances:\n"
    "the degrees of freedom come from the Welch-Satterthwaite equation and the\n"
    "p-value is the two-sided tail probability of Student's t distribution.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import t_test_independent\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> t, p = t_test_independent(Vector([1, 2, 3]), Vector([4, 5, 6]))";
constexpr const char* kSpearman =
    "Calculate the Spearman rank correlation coefficient.\n"
    "\n"
    "Measures monotonic relationships, linear or not: the Pearson correlation\n"
    "of the ranks, tied values sharing the mean of their ranks.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import spearman_correlation\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> spearman_correlation(Vector([1, 2, 3, 4]), Vector([1, 4, 9, 16]))\n"
    "    1.0";
constexpr const char* kAnova =
    "Perform a One-Way analysis of variance (ANOVA).\n"
    "\n"
    "Takes a sequence of Vectors (the groups; empty ones are skipped) and\n"
    "returns the tuple (F-statistic, degrees of freedom between groups, degrees\n"
    "of freedom within groups).\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import anova_oneway\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> f, df_between, df_within = anova_oneway([Vector([1, 2, 3]), Vector([4, 5, 6])])";
constexpr const char* kRegression =
    "Perform simple linear regression on two variables.\n"
    "\n"
    "Returns a dict with 'slope', 'intercept' and 'r_squared' of the ordinary\n"
    "least squares line y = slope * x + intercept. Takes two Vectors of the\n"
    "same length, at least 2.\n"
    "\n"
    "Example:\n"
    "    >>> from zorva.stats import linear_regression\n"
    "    >>> from zorva.vector import Vector\n"
    "    >>> linear_regression(Vector([1, 2, 3, 4, 5]), Vector([2, 4, 5, 4, 5]))['slope']\n"
    "    0.6";

}  // namespace

// Each row binds a handler, its signature and its docstring. init_stats_module registers the rows
// in its own order, not in the order they are declared here.
const py::Method mean_row = py::method<f_mean, sig_mean>(kMean);
const py::Method variance_row = py::method<f_summary_field<&Summary::variance>, sig_variance>(kVariance);
const py::Method std_dev_row = py::method<f_summary_field<&Summary::std>, sig_std_dev>(kStdDev);
const py::Method median_row = py::method<f_median, sig_median>(kMedian);
const py::Method mode_row = py::method<f_mode, sig_mode>(kMode);
const py::Method describe_row = py::method<f_describe, sig_describe>(kDescribe);
const py::Method skewness_row = py::method<f_summary_field<&Summary::skewness>, sig_skewness>(kSkewness);
const py::Method kurtosis_row = py::method<f_summary_field<&Summary::kurtosis>, sig_kurtosis>(kKurtosis);
const py::Method iqr_row = py::method<f_iqr, sig_iqr>(kIqr);
const py::Method mad_row = py::method<f_mad, sig_mad>(kMad);
// correlation and covariance share f_pair_of_slices and differ only in the engine function passed.
const py::Method correlation_row = py::method<f_pair_of_slices<pearson_of>, sig_correlation>(kCorrelation);
const py::Method covariance_row = py::method<f_pair_of_slices<covariance_of>, sig_covariance>(kCovariance);
const py::Method t_test_independent_row = py::method<f_t_test, sig_t_test>(kTTest);
const py::Method spearman_correlation_row = py::method<f_spearman, sig_spearman>(kSpearman);
const py::Method anova_oneway_row = py::method<f_anova, sig_anova>(kAnova);
const py::Method linear_regression_row = py::method<f_regression, sig_regression>(kRegression);

}  // namespace zorva::stats
