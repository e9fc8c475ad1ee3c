#include "nn/activations.hpp"

#include <algorithm>

#include "core/pool.hpp"

namespace zorva::nn {

namespace {

// Each part of a pooled map covers at least this many elements, so that a
// part's work outweighs handing it to a worker.
constexpr size_t kMinPart = 2048;

template <class F>
void map_run(const double* in, double* out, size_t n, F f) {
  for (size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

void map_part(Activation op, double alpha, const double* in, double* out, size_t n) {
  switch (op) {
    case Activation::Relu: return map_run(in, out, n, relu);
    case Activation::ReluDeriv: return map_run(in, out, n, relu_deriv);
    case Activation::LeakyRelu: return map_run(in, out, n, [alpha](double x) { return leaky_relu(x, alpha); });
    case Activation::LeakyReluDeriv:
      return map_run(in, out, n, [alpha](double x) { return leaky_relu_deriv(x, alpha); });
    case Activation::Elu: return map_run(in, out, n, [alpha](double x) { return elu(x, alpha); });
    case Activation::Selu: return map_run(in, out, n, selu);
    case Activation::Gelu: return map_run(in, out, n, gelu);
    case Activation::Swish: return map_run(in, out, n, swish);
    case Activation::Mish: return map_run(in, out, n, mish);
    case Activation::Softplus: return map_run(in, out, n, softplus);
    case Activation::Hardswish: return map_run(in, out, n, hardswish);
    case Activation::Sigmoid: return map_run(in, out, n, sigmoid);
    case Activation::SigmoidDeriv: return map_run(in, out, n, sigmoid_deriv);
  }
}

}  // namespace

void activate(Activation op, double alpha, std::span<const double> in, std::span<double> out) {
  const size_t n = std::min(in.size(), out.size());
  const double* src = in.data();
  double* dst = out.data();
  if (n < kParallelThreshold) {
    map_part(op, alpha, src, dst, n);
    return;
  }
  pool::for_range(n, kMinPart, [&](size_t b, size_t e) { map_part(op, alpha, src + b, dst + b, e - b); });
}

}  // namespace zorva::nn
