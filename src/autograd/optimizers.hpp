// The optimizers: SGD with optional momentum and Adam with bias correction.
// They hold handles to their parameters' cells and update the data in place
// from the gradients a backward pass left there. Plain C++: no Python here.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "autograd/tensor.hpp"
#include "core/error.hpp"

namespace zorva::opt {

struct Sgd {
  std::vector<ad::Tensor> params;
  std::vector<std::optional<arr::Array>> velocities;  // made on a parameter's first momentum update
  double lr = 0.0;
  double momentum = 0.0;
};

struct Adam {
  std::vector<ad::Tensor> params;
  std::vector<arr::Array> m, v;  // zeros of each parameter's shape when made
  double lr = 0.001, beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  uint64_t t = 0;
};

Sgd make_sgd(std::vector<ad::Tensor> params, double lr, double momentum);
Result<Adam> make_adam(std::vector<ad::Tensor> params, double lr, double beta1, double beta2, double eps);

// One update of every parameter that has a gradient. Before anything
// changes, every such parameter is checked: ValueError when its data, its
// gradient or the optimizer's state for it hold different element counts
// (pairing them by position would update some elements and not others).
Status sgd_step(Sgd& s);
Status adam_step(Adam& a);
// Empties every parameter's gradient cell.
void zero_grad(const std::vector<ad::Tensor>& params);

// beta ** t by repeated squaring on the low 32 bits of t.
double power_of(double base, uint64_t t) noexcept;

}  // namespace zorva::opt
