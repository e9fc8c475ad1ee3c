// gamma, ln_gamma and erf over whole inputs: one element rule each, applied
// to a run of values or to a vector storage of any form.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vector/storage.hpp"

namespace zorva::special {

enum class Rule : uint8_t { Gamma, LnGamma, Erf };

// The rule on one value (erf with its fixed special values).
double apply_rule(Rule r, double x) noexcept;

// out[i] = rule(in[i]) for i < n, in index order within each part; on the
// worker pool from PARALLEL_THRESHOLD values, so the output never depends on
// the thread count. in and out may be the same array.
void map_values(Rule r, const double* in, double* out, size_t n);

// The rule over a vector storage: Inline, and Heap or Range of at most
// MATERIALIZE_LIMIT elements, computed at once (on the pool from
// PARALLEL_THRESHOLD); longer sources and every Projected source give a
// Projected result whose element i applies the rule to source element i.
vec::Storage map_storage(Rule r, const vec::Storage& source);

}  // namespace zorva::special
