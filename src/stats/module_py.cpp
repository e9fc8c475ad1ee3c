// The `stats` submodule.
#include "lib/submodules.hpp"
#include "py/module.hpp"
#include "stats/distributions_py.hpp"

namespace zorva {

namespace {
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

Status init_stats_module(PyObject* m) {
  ZTRY(py::module_set_doc(m, kDoc));
  // The distribution classes follow the module's functions.
  ZTRY(py::module_add_class(m, stats::normal_type));
  ZTRY(py::module_add_class(m, stats::student_t_type));
  ZTRY(py::module_add_class(m, stats::poisson_type));
  ZTRY(py::module_add_class(m, stats::exponential_type));
  return ok();
}

}  // namespace zorva
