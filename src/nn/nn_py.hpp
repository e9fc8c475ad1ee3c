// The Python face of the neural-network toolkit. Array's activation,
// normalisation, loss, padding and pooling methods join the class through its
// method registry (nn_py.cpp); the nn and nn.initializers submodules take
// their functions from these tables, in their documented order.
#pragma once
#include <span>

#include "py/class.hpp"

namespace zorva::nn {

// relu, sigmoid, leaky_relu, gelu, softmax, mse_loss, cross_entropy_loss,
// batch_norm, layer_norm, dropout: each the Array method of the same name
// with the array as the first parameter `a`.
std::span<const py::Method> nn_functions();
// glorot_uniform, glorot_normal, he_uniform, he_normal.
std::span<const py::Method> initializer_functions();

}  // namespace zorva::nn
