// The `stats` submodule.
#include "stats/module_py.hpp"
#include "py/module.hpp"
#include "stats/correlation_py.hpp"
#include "stats/distributions_py.hpp"
#include "stats/stats_py.hpp"

namespace zorva {

namespace {
// The module's docstring, which init_stats_module installs before adding anything else.
constexpr const char* kDoc =
    "zorva.stats — high-performance parallelized statistical analysis.\n"
    "\n"
    "Descriptive statistics, inferential tests, regression analysis and probability\n"
    "distributions over zorva vectors and Python sequences.\n"
    "\n"
    "Key features:\n"
    "- Moments (mean, variance, skewness, kurtosis) computed in a single parallel pass\n"
    "  on the worker pool.\n"
    "- Welford's online algorithm against precision loss in large variance calculations.\n"
    "- High-performance probability density and cumulative distribution functions.\n"
    "\n"
    "Example:\n"
    "    >>> import zorva.stats as zs\n"
    "    >>> data = [1.2, 2.3, 1.8, 4.5, 3.1]\n"
    "    >>> zs.describe(data)\n"
    "    {'count': 5.0, 'mean': 2.58, ...}\n";

}  // namespace

// Fills the stats module in a fixed order: the docstring, the first fourteen functions, the t_test
// alias, three more functions, then four distribution classes. ZTRY returns the first failing
// step's status and leaves every later step undone.
Status init_stats_module(PyObject* m) {
  using namespace stats;
  ZTRY(py::module_set_doc(m, kDoc));
  const py::Method first[] = {
      mean_row,       variance_row,          std_dev_row, median_row, mode_row,        describe_row,
      skewness_row,   kurtosis_row,          iqr_row,     mad_row,    correlation_row, correlation_matrix_row,
      covariance_row, t_test_independent_row};
  ZTRY(py::module_add_functions(m, first));
  // t_test is the very same function object.
  py::Ref t_test = ZTRY(py::new_ref(PyObject_GetAttrString(m, "t_test_independent")));
  ZTRY(py::module_add(m, "t_test", t_test.get()));
  // Splitting the functions into two batches puts t_test right after t_test_independent in the
  // module's namespace.
  const py::Method rest[] = {spearman_correlation_row, anova_oneway_row, linear_regression_row};
  ZTRY(py::module_add_functions(m, rest));
  // The distribution classes follow the module's functions.
  ZTRY(py::module_add_class(m, stats::normal_type));
  ZTRY(py::module_add_class(m, stats::student_t_type));
  ZTRY(py::module_add_class(m, stats::poisson_type));
  ZTRY(py::module_add_class(m, stats::exponential_type));
  return ok();
}

}  // namespace zorva
