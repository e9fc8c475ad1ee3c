#include "special/special_map.hpp"

#include "core/pool.hpp"
#include "special/functions.hpp"
#include "vector/engine.hpp"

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

template <double (*F)(double) noexcept>
void each(const double* in, double* out, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = F(in[i]);
}
}  // namespace

double apply_rule(Rule r, double x) noexcept {
  switch (r) {
    case Rule::Gamma: return gamma(x);
    case Rule::LnGamma: return ln_gamma(x);
    case Rule::Erf: break;
  }
  return erf_value(x);
}

void map_values(Rule r, const double* in, double* out, size_t n) {
  void (*kernel)(const double*, double*, size_t) noexcept =
      r == Rule::Gamma ? each<gamma> : r == Rule::LnGamma ? each<ln_gamma> : each<erf_value>;
  if (n < vec::PARALLEL_THRESHOLD) {
    kernel(in, out, n);
    return;
  }
  pool::for_range(n, kMinPart, [&](size_t lo, size_t hi) { kernel(in + lo, out + lo, hi - lo); });
}

// The vector engine's element-wise dispatch already has the rule for every
// form (and the element functions of projected results), so the result
// agrees bit for bit with the same operation reached through the engine.
vec::Storage map_storage(Rule r, const vec::Storage& source) {
  return vec::vector_map(source, vec::MapStep{map_op(r)});
}

}  // namespace zorva::special
