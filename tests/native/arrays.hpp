// Helpers of the native tests that read Arrays.
#pragma once
#include <vector>

#include "array/array.hpp"

// The elements of `a` in row-major order.
inline std::vector<double> elements(const zorva::arr::Array& a) {
  std::vector<double> v(a.size());
  zorva::arr::copy_row_major(a, v.data());
  return v;
}
