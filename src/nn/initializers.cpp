#include "nn/initializers.hpp"

#include <bit>
#include <cmath>

#include "nn/pooling.hpp"

namespace zorva::nn {

Result<uint64_t> initializer_count(std::span<const uint64_t> shape) {
  if (shape.empty()) return err::ValueError("shape must have at least one dimension");
  uint64_t n = 1;
  for (uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return err::ValueError("shape is too large");
  if (n > kMaxElements) return err::ValueError("shape is too large");
  return n;
}

double initializer_scale(Initializer kind, std::span<const uint64_t> shape) {
  const double f0 = static_cast<double>(shape[0]);
  const double f1 = static_cast<double>(shape.size() >= 2 ? shape[1] : shape[0]);
  switch (kind) {
    case Initializer::GlorotUniform: return std::sqrt(6.0 / (f0 + f1));
    case Initializer::GlorotNormal: return std::sqrt(2.0 / (f0 + f1));
    case Initializer::HeUniform: return std::sqrt(6.0 / f1);
    case Initializer::HeNormal: return std::sqrt(2.0 / f1);
  }
  return 0.0;
}

void initialize(Initializer kind, std::span<const uint64_t> shape, std::span<double> out, rng::ChaCha12& gen) {
  if (out.empty()) return;  // nothing is drawn for an empty shape
  const double scale = initializer_scale(kind, shape);
  if (kind == Initializer::GlorotNormal || kind == Initializer::HeNormal) {
    for (double& v : out) v = scale * gen.normal();
    return;
  }
  const double width = 2.0 * scale;
  for (double& v : out) {
    for (;;) {
      const uint64_t x = gen.next_u64();
      // x's top 52 bits as the fraction of a double in [1, 2).
      const double u = std::bit_cast<double>(uint64_t{0x3FF0000000000000} | (x >> 12));
      const double candidate = (u - 1.0) * width - scale;
      // A bound that is not finite (a shape inconsistent with out) would never
      // accept a candidate; take what comes rather than loop forever.
      if (candidate < scale || !std::isfinite(width)) {
        v = candidate;
        break;
      }
    }
  }
}

void initialize(Initializer kind, std::span<const uint64_t> shape, std::span<double> out) {
  initialize(kind, shape, out, rng::thread_generator());
}

}  // namespace zorva::nn
