// The tensor record, the recording operations and the backward pass.
#include "autograd/tensor.hpp"

#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "array/matmul.hpp"
#include "array/ops.hpp"
#include "array/reduce.hpp"
#include "core/pool.hpp"

namespace zorva::ad {

namespace {

constexpr std::string_view kOpNames[] = {"Add", "Sub",  "Mul",  "MatMul",    "Sigmoid", "ReLU",
                                         "Div", "Sum",  "Exp",  "Log",       "Tanh",    "Neg",
                                         "Abs", "Mean", "None", "Transpose", "Reshape"};

// A copy of the data taken under the read lock; the copy shares the buffer,
// so later work needs no lock and x + x takes the lock once per read.
Array read(const Tensor& t) {
  std::shared_lock guard(t.data->lock);
  return arr::array_clone(t.data->value);
}
// The same, with the cell's write count at that moment.
Array read(const Tensor& t, uint64_t& writes) {
  std::shared_lock guard(t.data->lock);
  writes = t.data->writes;
  return arr::array_clone(t.data->value);
}

Dims shape_of(const Tensor& t) {
  std::shared_lock guard(t.data->lock);
  return t.data->value.shape;
}

Array map(const Array& x, vec::MapOp op, double p0 = 0.0) { return arr::array_map(x, vec::MapStep{op, p0}); }

Array one_value(double v, Dims shape) {
  return arr::array_from_values(std::span<const double>(&v, 1), std::move(shape));
}

// The result of an operation; a node when any parent requires gradients.
// `inputs` are the parents' data as the operation read them (their shapes
// are kept in the node); `first_writes` is the first parent's write count
// when it was read.
Tensor record(Array value, TensorOp op, std::vector<Tensor> parents, std::initializer_list<const Array*> inputs,
              uint64_t first_writes = 0) {
  bool needs = false;
  for (const Tensor& p : parents) needs |= p.requires_grad;
  Tensor out = tensor_new(std::move(value), needs);
  if (needs) {
    auto node = std::make_shared<GraphNode>();
    node->parents = std::move(parents);
    node->op = op;
    node->shape = out.data->value.shape;
    node->parent_shapes.reserve(inputs.size());
    for (const Array* in : inputs) node->parent_shapes.push_back(in->shape);
    node->parent_writes = first_writes;
    out.grad_fn = std::move(node);
  }
  return out;
}

}  // namespace

std::string_view op_name(TensorOp op) noexcept {
  const auto i = static_cast<size_t>(op);
  return i < std::size(kOpNames) ? kOpNames[i] : "None";
}

GraphNode::~GraphNode() {
  // Nodes that only this chain keeps alive are emptied one by one here, so
  // their own destructors find no parents and return at once.
  std::vector<std::shared_ptr<GraphNode>> stack;
  for (Tensor& p : parents)
    if (p.grad_fn) stack.push_back(std::move(p.grad_fn));
  parents.clear();
  while (!stack.empty()) {
    std::shared_ptr<GraphNode> n = std::move(stack.back());
    stack.pop_back();
    if (n.use_count() == 1) {
      for (Tensor& p : n->parents)
        if (p.grad_fn) stack.push_back(std::move(p.grad_fn));
      n->parents.clear();
    }
  }
}

// ---- records and accessors -------------------------------------------------------------

Tensor tensor_new(Array a, bool requires_grad) {
  Tensor t;
  t.data = std::make_shared<DataCell>(std::move(a));
  t.grad = std::make_shared<GradCell>();
  t.requires_grad = requires_grad;
  return t;
}

Tensor tensor_scalar(double x) { return tensor_new(one_value(x, Dims{1}), false); }

Array tensor_data(const Tensor& t) { return read(t); }

std::optional<Array> tensor_grad(const Tensor& t) {
  std::lock_guard guard(t.grad->lock);
  return t.grad->value;
}

void tensor_set_grad(const Tensor& t, std::optional<Array> g) {
  std::optional<Array> old;
  std::lock_guard guard(t.grad->lock);
  old.swap(t.grad->value);
  t.grad->value = std::move(g);
}

void tensor_zero_grad(const Tensor& t) { tensor_set_grad(t, std::nullopt); }

void tensor_update_data(const Tensor& t, Array a) {
  std::unique_lock guard(t.data->lock);
  std::swap(t.data->value, a);
  ++t.data->writes;
}

// ---- operations ----------------------------------------------------------------------------

Result<Tensor> tensor_binary(Binary op, const Tensor& a, const Tensor& b) {
  const Array x = read(a);
  const Array y = read(b);
  Array value;
  TensorOp code = TensorOp::None;
  switch (op) {
    case Binary::Add:
      value = ZTRY(arr::array_add_array(x, y));
      code = TensorOp::Add;
      break;
    case Binary::Sub:
      value = ZTRY(arr::array_sub_array(x, y));
      code = TensorOp::Sub;
      break;
    case Binary::Mul:
      value = ZTRY(arr::array_mul_array(x, y));
      code = TensorOp::Mul;
      break;
    case Binary::Div:
      value = ZTRY(arr::array_div_array(x, y));
      code = TensorOp::Div;
      break;
    case Binary::MatMul:
      value = ZTRY(arr::array_matmul(x, y));
      code = TensorOp::MatMul;
      break;
  }
  value.dtype = "float64";
  return record(std::move(value), code, {a, b}, {&x, &y});
}

Tensor tensor_unary(Unary op, const Tensor& a) {
  uint64_t writes = 0;
  const Array x = read(a, writes);
  Array value;
  TensorOp code = TensorOp::None;
  switch (op) {
    case Unary::Exp:
      value = arr::array_exp(x);
      code = TensorOp::Exp;
      break;
    case Unary::Log:
      value = arr::array_log(x);
      code = TensorOp::Log;
      break;
    case Unary::Tanh:
      value = arr::array_tanh(x);
      code = TensorOp::Tanh;
      break;
    case Unary::Sigmoid:
      value = map(x, vec::MapOp::Sigmoid);
      code = TensorOp::Sigmoid;
      break;
    case Unary::Relu:
      value = map(x, vec::MapOp::Relu);
      code = TensorOp::ReLU;
      break;
    case Unary::Abs:
      value = arr::array_abs(x);
      code = TensorOp::Abs;
      break;
    case Unary::Neg:
      value = map(x, vec::MapOp::Neg);
      code = TensorOp::Neg;
      break;
    case Unary::Sum:
      value = one_value(arr::array_sum(x), Dims{1});
      code = TensorOp::Sum;
      break;
    case Unary::Mean: {
      const double n = static_cast<double>(x.size());
      value = one_value(arr::array_sum(x) / n, Dims{1});
      code = TensorOp::Mean;
      break;
    }
    case Unary::Transpose:
      value = arr::to_contiguous(arr::array_transpose(x));
      code = TensorOp::Transpose;
      break;
  }
  value.dtype = "float64";
  Tensor parent = a.with_flag(true);
  return record(std::move(value), code, {a.requires_grad ? parent : a}, {&x}, writes);
}

Result<Tensor> tensor_reshape(const Tensor& a, Dims shape) {
  const Array x = read(a);
  Array value = ZTRY(arr::array_reshape(x, std::move(shape)));
  return record(std::move(value), TensorOp::Reshape, {a}, {&x});
}

// ---- the backward pass ------------------------------------------------------------------

std::vector<Tensor> tensor_build_topo(const Tensor& root) {
  std::vector<Tensor> order;
  std::unordered_set<const DataCell*> visited;
  struct Frame {
    Tensor t;
    size_t next;
  };
  std::vector<Frame> stack;
  visited.insert(root.identity());
  stack.push_back(Frame{root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.t.grad_fn && top.next < top.t.grad_fn->parents.size()) {
      Tensor p = top.t.grad_fn->parents[top.next++];
      if (visited.insert(p.identity()).second) stack.push_back(Frame{std::move(p), 0});
      continue;
    }
    order.push_back(std::move(top.t));
    stack.pop_back();
  }
  return order;
}

namespace {

[[gnu::cold]] PyError cannot_fit(std::span<const uint64_t> gradient, std::span<const uint64_t> shape) {
  return err::ValueError("Cannot fit a gradient of shape {} to a tensor of shape {}", arr::format_dims(gradient),
                         arr::format_dims(shape));
}

[[gnu::cold]] PyError changed_shape(const Dims& recorded, const Dims& now) {
  return err::ValueError(
      "Cannot back-propagate through a tensor whose shape changed from {} to {} after the graph was recorded",
      arr::format_dims(recorded), arr::format_dims(now));
}

// Whether an operand of `shape` broadcasts to `gradient`: aligned at the last
// dimensions, each of its lengths equals the gradient's or is 1, and any
// dimensions it has beyond the gradient's are 1.
bool sums_back_to(std::span<const uint64_t> gradient, std::span<const uint64_t> shape) {
  const size_t n = gradient.size(), k = shape.size();
  for (size_t i = 0; i < k; ++i) {
    if (shape[i] == 1) continue;
    if (i + n < k || shape[i] != gradient[i + n - k]) return false;
  }
  return true;
}

// Positions of a run that one part of a parallel sum back to shape takes at
// least.
constexpr size_t kMinSumColumns = 64;

}  // namespace

Result<Array> sum_to_shape(const Array& g, const Dims& shape) {
  if (g.shape == shape) return g;
  if (!sums_back_to(g.shape, shape)) return cannot_fit(g.shape, shape);
  const size_t n = g.ndim(), k = shape.size();
  uint64_t total = 0;
  arr::checked_size(shape, total);  // fits: every length is one of g's or 1
  vec::OwnedBuffer out = vec::OwnedBuffer::zeroed(static_cast<size_t>(total));
  const Array c = arr::to_contiguous(g);
  const std::span<const double> v = arr::as_slice(c);
  if (v.empty() || total == 0) return arr::array_from_parts(std::move(out), shape);
  // Output stride of each of g's dimensions: 0 where the operand was
  // broadcast (a missing leading dimension or a length of 1). Leading 1s of
  // `shape` beyond g's dimensions never move the position.
  const arr::Strides rm = arr::row_major_strides(shape);
  std::vector<uint64_t> ostride(n, 0);
  for (size_t d = 0; d < n; ++d) {
    if (d + k < n) continue;
    const size_t s = d + k - n;
    ostride[d] = shape[s] == 1 ? 0 : static_cast<uint64_t>(rm[s]);
  }
  // g is walked in runs over its last dimensions. Where the operand was not
  // broadcast, a run is added element by element into a run of the result
  // (spanning as many dimensions as the result's positions stay contiguous
  // for); where it was, the run is summed into one element. Either way every
  // element of the result takes its terms in g's order, from zero.
  const bool spread = n > 0 && ostride[n - 1] != 0;
  size_t inner = n;
  size_t run = 1;
  while (inner > 0 && ostride[inner - 1] == (spread ? run : 0)) {
    run *= static_cast<size_t>(g.shape[inner - 1]);
    --inner;
  }
  double* o = out.data();
  const double* src = v.data();
  // The positions [lo, hi) of every run, walked through all the runs.
  auto walk = [&](size_t lo, size_t hi) {
    std::vector<uint64_t> idx(inner, 0);
    uint64_t pos = 0;
    for (size_t i = 0; i < v.size(); i += run) {
      if (spread) {
        vec::apply_pair_array(vec::PairOp::Add, o + pos + lo, src + i + lo, o + pos + lo, hi - lo);
      } else {
        double sum = o[pos];
        for (size_t j = 0; j < run; ++j) sum += src[i + j];
        o[pos] = sum;
      }
      for (size_t d = inner; d-- > 0;) {
        if (++idx[d] < g.shape[d]) {
          pos += ostride[d];
          break;
        }
        pos -= ostride[d] * (idx[d] - 1);
        idx[d] = 0;
      }
    }
  };
  // Spread runs split by position between the workers: each result element
  // is still written by one part, in g's order.
  if (spread && v.size() >= arr::PARALLEL_THRESHOLD && run >= 2 * kMinSumColumns)
    pool::for_range(run, kMinSumColumns, walk);
  else
    walk(0, run);
  return arr::array_from_parts(std::move(out), shape);
}

namespace {

[[gnu::cold]] PyError no_seed_element() { return err::ValueError("The gradient of a sum or mean has no elements"); }

double first_element(const Array& g) {
  const Array c = arr::to_contiguous(g);
  return arr::as_slice(c)[0];
}

// The value the forward pass computed for `result` from its one parent, as
// long as neither data cell has been written since: the same bits that
// computing it again from the parent's data would give.
std::optional<Array> forward_value(const Tensor& result, const GraphNode& node) {
  {
    const Tensor& parent = node.parents[0];
    std::shared_lock guard(parent.data->lock);
    if (parent.data->writes != node.parent_writes) return std::nullopt;
  }
  std::shared_lock guard(result.data->lock);
  if (result.data->writes != 0) return std::nullopt;
  return arr::array_clone(result.data->value);
}

// The contributions of one node's rule, one per parent (absent where the
// parent takes none). `result` is the tensor the node made; `g` has the
// node's shape and every parent still has the shape it was recorded with
// (both checked by the caller), so each contribution has the shape of the
// node or of its parent.
Result<std::vector<std::optional<Array>>> apply_rule(const Tensor& result, const GraphNode& node, const Array& g) {
  const std::vector<Tensor>& ps = node.parents;
  std::vector<std::optional<Array>> out(ps.size());
  auto wants = [&](size_t i) { return i < ps.size() && ps[i].requires_grad; };
  switch (node.op) {
    case TensorOp::Add:
      for (size_t i = 0; i < ps.size(); ++i)
        if (wants(i)) out[i] = g;
      break;
    case TensorOp::Sub:
      if (wants(0)) out[0] = g;
      if (wants(1)) out[1] = map(g, vec::MapOp::Neg);
      break;
    case TensorOp::Mul:
      if (wants(0)) out[0] = ZTRY(arr::array_mul_array(g, read(ps[1])));
      // x * x: both contributions are the same product, computed once.
      if (wants(1)) {
        if (out[0] && ps[0].identity() == ps[1].identity())
          out[1] = out[0];
        else
          out[1] = ZTRY(arr::array_mul_array(g, read(ps[0])));
      }
      break;
    case TensorOp::MatMul:
      if (wants(0)) out[0] = ZTRY(arr::array_matmul(g, arr::array_transpose(read(ps[1]))));
      if (wants(1)) out[1] = ZTRY(arr::array_matmul(arr::array_transpose(read(ps[0])), g));
      break;
    case TensorOp::Div: {
      const Array inv = map(read(ps[1]), vec::MapOp::Recip);
      if (wants(0)) out[0] = ZTRY(arr::array_mul_array(inv, g));
      if (wants(1)) {
        const Array inv2 = ZTRY(arr::array_mul_array(inv, inv));
        const Array t = ZTRY(arr::array_mul_array(read(ps[0]), inv2));
        out[1] = map(ZTRY(arr::array_mul_array(g, t)), vec::MapOp::Neg);
      }
      break;
    }
    case TensorOp::Sigmoid:
      if (wants(0)) out[0] = ZTRY(arr::array_mul_array(g, map(read(ps[0]), vec::MapOp::SigmoidDeriv)));
      break;
    case TensorOp::ReLU:
      if (wants(0)) out[0] = ZTRY(arr::array_mul_array(g, map(read(ps[0]), vec::MapOp::ReluDeriv)));
      break;
    case TensorOp::Sum:
    case TensorOp::Mean:
      if (wants(0)) {
        if (g.size() == 0) return no_seed_element();
        const Dims shape = shape_of(ps[0]);
        double v = first_element(g);
        if (node.op == TensorOp::Mean) {
          uint64_t n = 1;
          arr::checked_size(shape, n);
          v = v / static_cast<double>(n);
        }
        out[0] = ZTRY(arr::array_full(shape, v));
      }
      break;
    case TensorOp::Exp:
      if (wants(0)) {
        std::optional<Array> e = forward_value(result, node);
        if (!e) e = arr::array_exp(read(ps[0]));
        out[0] = ZTRY(arr::array_mul_array(g, *e));
      }
      break;
    case TensorOp::Log:
      if (wants(0)) out[0] = ZTRY(arr::array_mul_array(g, map(read(ps[0]), vec::MapOp::Recip)));
      break;
    case TensorOp::Tanh:
      if (wants(0)) {
        // g · (1 - t·t), each product and the difference rounded on its own.
        std::optional<Array> t = forward_value(result, node);
        if (!t) t = arr::array_tanh(read(ps[0]));
        out[0] = ZTRY(arr::broadcast_binary(g, *t, vec::PairOp::TanhGrad));
      }
      break;
    case TensorOp::Neg:
      if (wants(0)) out[0] = map(g, vec::MapOp::Neg);
      break;
    case TensorOp::Abs:
      if (wants(0)) {
        // +1 above zero, -1 below, 0 at either zero and at NaN.
        const Array x = read(ps[0]);
        const Array s = ZTRY(arr::array_sub_array(map(x, vec::MapOp::GtMask), map(x, vec::MapOp::LtMask)));
        out[0] = ZTRY(arr::array_mul_array(g, s));
      }
      break;
    case TensorOp::Transpose:
      if (wants(0)) out[0] = arr::array_transpose(g);
      break;
    case TensorOp::Reshape:
      if (wants(0)) out[0] = ZTRY(arr::array_reshape(g, node.parent_shapes[0]));
      break;
    case TensorOp::None: break;
  }
  return out;
}

// The seed spread over the root's shape: unchanged when the shapes agree,
// else each element repeated along the dimensions where the seed has
// length 1 or none (multiplied by ones, which keeps -0.0 and NaN).
Result<Array> spread_seed(const Array& seed, const Dims& shape) {
  if (seed.shape == shape) return seed;
  if (!sums_back_to(shape, seed.shape)) return cannot_fit(seed.shape, shape);
  const Array ones = ZTRY(arr::array_full(shape, 1.0));
  return arr::array_mul_array(seed, ones);
}

// Every tensor of the graph still has the shape its nodes recorded: the
// data of a node's result and of each of its parents.
Status check_recorded_shapes(const std::vector<Tensor>& order) {
  auto check = [](const Tensor& t, const Dims& recorded) -> Status {
    std::shared_lock guard(t.data->lock);
    if (t.data->value.shape != recorded) return changed_shape(recorded, t.data->value.shape);
    return ok();
  };
  for (const Tensor& t : order) {
    if (!t.grad_fn) continue;
    const GraphNode& node = *t.grad_fn;
    ZTRY(check(t, node.shape));
    for (size_t k = 0; k < node.parents.size(); ++k) ZTRY(check(node.parents[k], node.parent_shapes[k]));
  }
  return ok();
}

// Adds v into a gradient of the same shape, in place.
void add_same_shape(Array& stored, const Array& v) {
  const Array c = arr::to_contiguous(v);
  const std::span<const double> src = arr::as_slice(c);
  if (!arr::is_contiguous(stored)) stored = arr::array_copy(stored);
  arr::make_unique(stored);
  std::span<double> dst = stored.storage.mutable_values().subspan(static_cast<size_t>(stored.offset), src.size());
  vec::apply_pair_array(vec::PairOp::Add, src.data(), dst.data(), dst.data(), src.size());
  stored.dtype = "float64";
}

}  // namespace

Status tensor_backward(const Tensor& root) {
  if (!root.requires_grad) return ok();
  const std::vector<Tensor> order = tensor_build_topo(root);
  ZTRY(check_recorded_shapes(order));
  // The seed is stored only when the whole pass has succeeded.
  const Dims root_shape = shape_of(root);
  std::optional<Array> stored_seed = tensor_grad(root);
  Array seed;
  if (stored_seed)
    seed = ZTRY(spread_seed(*stored_seed, root_shape));
  else
    seed = ZTRY(arr::array_full(root_shape, 1.0));

  // Contributions of this pass per tensor, each summed back to its shape.
  std::unordered_map<const DataCell*, Array> pass;
  pass.emplace(root.identity(), seed);
  for (size_t i = order.size(); i-- > 0;) {
    const Tensor& t = order[i];
    if (!t.grad_fn) continue;
    auto it = pass.find(t.identity());
    if (it == pass.end()) continue;
    const Array g = it->second;
    std::vector<std::optional<Array>> parts = ZTRY(apply_rule(t, *t.grad_fn, g));
    for (size_t k = 0; k < parts.size(); ++k) {
      if (!parts[k]) continue;
      const Tensor& p = t.grad_fn->parents[k];
      Array c = ZTRY(sum_to_shape(*parts[k], t.grad_fn->parent_shapes[k]));
      if (auto slot = pass.find(p.identity()); slot != pass.end())
        add_same_shape(slot->second, c);
      else
        pass.emplace(p.identity(), std::move(c));
    }
  }

  // Every stored gradient that receives a contribution must take it before
  // any is written, so a refused pass leaves all the cells as they were.
  for (const Tensor& t : order) {
    if (t.identity() == root.identity()) continue;
    auto it = pass.find(t.identity());
    if (it == pass.end()) continue;
    std::lock_guard guard(t.grad->lock);
    if (t.grad->value && t.grad->value->shape != it->second.shape)
      ZTRY(arr::broadcast_shapes(t.grad->value->shape, it->second.shape));
  }
  // Every tensor but the root takes what this pass gathered for it.
  for (const Tensor& t : order) {
    if (t.identity() == root.identity()) continue;
    auto it = pass.find(t.identity());
    if (it == pass.end()) continue;
    std::lock_guard guard(t.grad->lock);
    if (!t.grad->value) {
      t.grad->value = std::move(it->second);
    } else if (t.grad->value->shape == it->second.shape) {
      add_same_shape(*t.grad->value, it->second);
    } else {
      // Checked above: the shapes broadcast together.
      t.grad->value = ZTRY(arr::array_add_array(*t.grad->value, it->second));
    }
  }
  if (!stored_seed) {
    std::lock_guard guard(root.grad->lock);
    if (!root.grad->value) root.grad->value = std::move(seed);
  }
  return ok();
}

}  // namespace zorva::ad
