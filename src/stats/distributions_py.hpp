// The Python classes Normal, StudentT, Exponential and Poisson.
#pragma once
#include "py/class.hpp"

namespace zorva::stats {

extern py::TypeHandle normal_type;
extern py::TypeHandle student_t_type;
extern py::TypeHandle exponential_type;
extern py::TypeHandle poisson_type;

}  // namespace zorva::stats
