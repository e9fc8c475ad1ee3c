// The functions of the `stats` submodule as table rows, registered in their
// documented order by the module's fill function.
#pragma once
#include "py/class.hpp"

namespace zorva::stats {

extern const py::Method mean_row, variance_row, std_dev_row, median_row, mode_row, describe_row, skewness_row,
    kurtosis_row, iqr_row, mad_row, correlation_row, covariance_row, t_test_independent_row, spearman_correlation_row,
    anova_oneway_row, linear_regression_row;

}  // namespace zorva::stats
