#include "special/special_map.hpp"

#include "core/pool.hpp"
#include "vector/engine.hpp"
#include "vector/ops.hpp"

namespace zorva::special {

namespace {
// Γ and erf cost tens to hundreds of cycles each, so modest parts pay.
constexpr size_t kMinPart = 1024;

vec::MapOp map_op(Rule r) noexcept {
  switch (r) {
    case Rule::Gamma: return vec::MapOp::Gamma;
    case Rule::LnGamma: return vec::MapOp::LnGamma;
    case Rule::Erf: break;
  }
  return vec::MapOp::Erf;
}

}  // namespace

// The element table holds the three rules, so every path (numbers, arrays,
// vectors and their element functions) computes the same bits.
double apply_rule(Rule r, double x) noexcept { return vec::apply(vec::MapStep{map_op(r)}, x); }

void map_values(Rule r, const double* in, double* out, size_t n) {
  const vec::MapStep step{map_op(r)};
  if (n < vec::PARALLEL_THRESHOLD) {
    vec::apply_array(step, in, out, n);
    return;
  }
  pool::for_range(n, kMinPart, [&](size_t lo, size_t hi) { vec::apply_array(step, in + lo, out + lo, hi - lo); });
}

// The vector engine's element-wise dispatch already has the rule for every
// form (and the element functions of projected results), so the result
// agrees bit for bit with the same operation reached through the engine.
vec::Storage map_storage(Rule r, const vec::Storage& source) {
  return vec::vector_map(source, vec::MapStep{map_op(r)});
}

}  // namespace zorva::special
