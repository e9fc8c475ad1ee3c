// The Python face of the neural-network toolkit. Array's activation,
// normalisation, loss, padding and pooling methods join the class as a group
// of rows (nn_py.cpp); the nn and nn.initializers submodules take
// their functions from these tables, in their documented order.
#pragma once
#include <span>
#include <vector>

#include "py/class.hpp"

namespace zorva::nn {

// relu, sigmoid, leaky_relu, gelu, softmax, mse_loss, cross_entropy_loss,
// batch_norm, layer_norm, dropout: each the Array method of the same name
// with the array as the first parameter `a`.
std::span<const py::Method> nn_functions();
// glorot_uniform, glorot_normal, he_uniform, he_normal.
std::span<const py::Method> initializer_functions();

// Array's members from this layer (the module entry adds them to the class
// in the documented order).
void add_array_members(std::vector<py::Method>& rows);  // activations, row kernels, losses, pooling

}  // namespace zorva::nn
