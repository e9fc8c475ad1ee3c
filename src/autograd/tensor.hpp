// Tensors: Arrays that take part in reverse-mode differentiation. A tensor is
// a handle of four fields: a shared data cell, a shared gradient cell, the
// graph node that produced it (absent for a leaf) and its own requires_grad
// flag. Copies of a handle share the cells and the node; the flag is copied.
// Every operation computes its value with the array engine and, when a
// result requires gradients, records a node holding handles to its operands.
// Plain C++: no Python here.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "array/array.hpp"
#include "core/error.hpp"

namespace zorva::ad {

using arr::Array;
using arr::Dims;

// How a tensor was computed; the order gives the codes shown by repr.
// Transpose and Reshape are recorded too, so gradients flow through them.
enum class TensorOp : uint8_t {
  Add,
  Sub,
  Mul,
  MatMul,
  Sigmoid,
  ReLU,
  Div,
  Sum,
  Exp,
  Log,
  Tanh,
  Neg,
  Abs,
  Mean,
  None,
  Transpose,
  Reshape,
};
std::string_view op_name(TensorOp op) noexcept;

// The data cell: an Array behind a reader-writer lock. A tensor's identity
// is its data cell.
struct DataCell {
  mutable std::shared_mutex lock;
  Array value;
  // How many times the value was replaced or written in place (update_data,
  // optimizer steps), counted under the write lock. The backward pass reuses
  // a value computed in the forward pass only while the cells it came from
  // and went to are still unwritten.
  uint64_t writes = 0;
  explicit DataCell(Array a) : value(std::move(a)) {}
};
// The gradient cell: an optional Array behind a mutex (empty: no gradient).
struct GradCell {
  mutable std::mutex lock;
  std::optional<Array> value;
};

struct GraphNode;

struct Tensor {
  std::shared_ptr<DataCell> data;
  std::shared_ptr<GradCell> grad;
  std::shared_ptr<GraphNode> grad_fn;
  bool requires_grad = false;

  const DataCell* identity() const noexcept { return data.get(); }
  // The same tensor carrying another flag.
  Tensor with_flag(bool flag) const {
    Tensor t = *this;
    t.requires_grad = flag;
    return t;
  }
};

struct GraphNode {
  std::vector<Tensor> parents;  // operand order, each with its flag when recorded
  TensorOp op = TensorOp::None;
  // The shapes of the result and of each parent when the node was made. The
  // backward pass refuses a graph whose tensors have since taken data of
  // another shape (update_data), and Reshape finds its way back from them.
  Dims shape;
  std::vector<Dims> parent_shapes;
  // The write count of the first parent's data cell when the node was made.
  uint64_t parent_writes = 0;
  // Releasing a long chain of nodes walks it with an explicit stack, so the
  // depth of a graph never reaches the C stack.
  ~GraphNode();
};

// ---- records and accessors -------------------------------------------------------------

// A fresh leaf: new data and gradient cells, no node.
Tensor tensor_new(Array a, bool requires_grad);
// A one-element leaf of shape [1] holding x (the number operand of + - * /).
Tensor tensor_scalar(double x);
// A copy of the data (sharing its buffer copy-on-write).
Array tensor_data(const Tensor& t);
// A copy of the gradient, or nothing when the cell is empty.
std::optional<Array> tensor_grad(const Tensor& t);
void tensor_set_grad(const Tensor& t, std::optional<Array> g);
void tensor_zero_grad(const Tensor& t);
// Replaces the data under the write lock (shape and label follow `a`).
void tensor_update_data(const Tensor& t, Array a);

// ---- operations ----------------------------------------------------------------------------

enum class Binary : uint8_t { Add, Sub, Mul, Div, MatMul };
enum class Unary : uint8_t { Exp, Log, Tanh, Sigmoid, Relu, Abs, Neg, Sum, Mean, Transpose };

// a op b (broadcasting for + - * /; the matrix product for MatMul). The
// engine's ValueError when the shapes do not fit; nothing is recorded then.
Result<Tensor> tensor_binary(Binary op, const Tensor& a, const Tensor& b);
Tensor tensor_unary(Unary op, const Tensor& a);
// The same elements under a new shape: ValueError "Cannot reshape size {} into {}".
Result<Tensor> tensor_reshape(const Tensor& a, Dims shape);

// ---- the backward pass ------------------------------------------------------------------

// Every tensor reachable from `root` through graph nodes, each once (keyed
// by its data cell), parents before the tensors computed from them, the
// root last. Iterative: deep graphs do not grow the C stack.
std::vector<Tensor> tensor_build_topo(const Tensor& root);

// Back-propagates from `root` when it requires gradients. The seed is the
// root's stored gradient, or ones of its shape when it has none (then also
// stored); a stored seed of another shape must broadcast to the root's shape
// and is spread over it. Contributions of one pass are gathered per tensor,
// summed back to the shape of an operand that was broadcast, and added into
// the gradient cells at the end, so a second pass adds the same amounts
// again. Errors, all found before any gradient cell is written (a failed
// pass leaves every cell as it was):
// - ValueError "Cannot fit a gradient of shape {} to a tensor of shape {}"
//   for a seed that does not broadcast to the root, or a contribution that
//   cannot be summed back to its operand;
// - ValueError "Cannot back-propagate through a tensor whose shape changed
//   from {} to {} after the graph was recorded" when update_data gave a
//   tensor of the graph data of another shape;
// - the engine's ValueError "Cannot broadcast shapes {} and {}" when a
//   stored gradient (an assigned one of an unrelated shape) cannot take a
//   contribution.
Status tensor_backward(const Tensor& root);

// g summed over the dimensions along which an operand of `shape` was
// broadcast to g's shape (g itself when the shapes agree). `shape` must
// broadcast to g's shape (extra leading 1s allowed), else ValueError
// "Cannot fit a gradient of shape {} to a tensor of shape {}".
Result<Array> sum_to_shape(const Array& g, const Dims& shape);

}  // namespace zorva::ad
