#include "vector/elementfn.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace zorva::vec {

namespace {

// Functions nested deeper than this are evaluated by an explicit stack
// instead of native recursion, so no chain a user builds can exhaust the
// thread's stack; shallower ones take the direct path.
constexpr uint32_t kDirectNesting = 64;

uint32_t nesting_of(const Storage& s) noexcept {
  return s.kind() == Storage::kProjected ? s.as_projected().fn->nesting() : 0;
}

double eval_deep(const ElementFn* root, uint64_t i);

struct StepNode final : SharedNode {
  MapStep step;
  Handle<StepNode> inner;  // the step applied before this one
  size_t depth;            // steps from the source up to this one
  StepNode(const MapStep& s, Handle<StepNode> in)
      : step(s), inner(std::move(in)), depth(inner ? inner->depth + 1 : 1) {}
  static void destroy(StepNode* n) noexcept { SharedNode::destroy(n); }
};

class MapFn final : public ElementFn {
 public:
  enum class Source : uint8_t { Buffer, Range, Function };
  MapFn() { kind_ = Kind::Map; }
  void set_nesting() noexcept { nesting_ = source == Source::Function ? base->nesting() + 1 : 1; }

  Source source;
  BufferRef buffer;            // Source::Buffer
  double start = 0, step = 0;  // Source::Range
  FnRef base;                  // Source::Function: never a MapFn itself
  Handle<StepNode> top;        // the last step; its chain leads to the first

  double source_at(uint64_t i) const {
    switch (source) {
      case Source::Buffer: {
        const SharedBuffer& b = *buffer;
        if (i >= b.size()) [[unlikely]]
          return Storage(Heap{buffer}).at(i);  // the fatal out-of-bounds report
        return b.data()[i];
      }
      case Source::Range: return range_at(start, step, i);
      default: return base->eval(i);
    }
  }

  // Applies the steps to `n` values in place, innermost first.
  void apply_steps(double* v, size_t n) const noexcept {
    const size_t depth = top->depth;
    constexpr size_t kStack = 64;
    const StepNode* stack[kStack];
    std::unique_ptr<const StepNode*[]> heap;
    const StepNode** order = stack;
    if (depth > kStack) {
      heap.reset(new (std::nothrow) const StepNode*[depth]);
      order = heap.get();
    }
    if (order) {
      size_t k = depth;
      for (const StepNode* s = top.get(); s; s = s->inner.get()) order[--k] = s;
      for (size_t j = 0; j < depth; ++j) {
        if (n == 1)
          v[0] = apply(order[j]->step, v[0]);
        else
          apply_array(order[j]->step, v, v, n);
      }
      return;
    }
    // No memory for the order: walk to each step from the top instead.
    for (size_t j = 0; j < depth; ++j) {
      const StepNode* s = top.get();
      for (size_t up = depth - 1 - j; up > 0; --up) s = s->inner.get();
      apply_array(s->step, v, v, n);
    }
  }

  double eval(uint64_t i) const override {
    if (nesting_ > kDirectNesting) [[unlikely]]
      return eval_deep(this, i);
    return finish(source_at(i));
  }

  // The steps applied to a source value.
  double finish(double x) const {
    if (top->depth == 1) return apply(top->step, x);
    apply_steps(&x, 1);
    return x;
  }

  void eval_range(uint64_t lo, size_t n, double* out) const override {
    switch (source) {
      case Source::Buffer:
        if (lo + n > buffer->size()) [[unlikely]]
          Storage(Heap{buffer}).at(lo + n - 1);
        for (size_t k = 0; k < n; ++k) out[k] = buffer->data()[lo + k];
        break;
      case Source::Range:
        for (size_t k = 0; k < n; ++k) out[k] = range_at(start, step, lo + k);
        break;
      default: base->eval_range(lo, n, out); break;
    }
    apply_steps(out, n);
  }
};

class PairFn final : public ElementFn {
 public:
  PairFn(PairOp o, Storage l, Storage r) : op(o), left(std::move(l)), right(std::move(r)) {
    kind_ = Kind::Pair;
    nesting_ = std::max(nesting_of(left), nesting_of(right)) + 1;
  }
  PairOp op;
  Storage left, right;
  double eval(uint64_t i) const override {
    if (nesting_ > kDirectNesting) [[unlikely]]
      return eval_deep(this, i);
    double a = left.at(i);
    double b = right.at(i);
    return apply_pair(op, a, b);
  }
};

class SliceFn final : public ElementFn {
 public:
  SliceFn(Storage s, uint64_t o, int64_t st) : source(std::move(s)), offset(o), step(st) {
    kind_ = Kind::Slice;
    nesting_ = nesting_of(source) + 1;
  }
  Storage source;
  uint64_t offset;
  int64_t step;
  uint64_t index(uint64_t i) const noexcept {
    return offset + i * static_cast<uint64_t>(step);  // wraps: a negative step walks back
  }
  double eval(uint64_t i) const override {
    if (nesting_ > kDirectNesting) [[unlikely]]
      return eval_deep(this, i);
    return source.at(index(i));
  }
};

// Evaluation with an explicit stack: each frame is a function waiting for the
// value of one nested function (its source, or one operand of a pair).
double eval_deep(const ElementFn* root, uint64_t i) {
  struct Frame {
    const ElementFn* fn;
    uint64_t index;
    uint8_t state;  // 0 start; 1 waiting for the (first) nested value; 2, 3 a pair's right operand
    double left;
  };
  std::vector<Frame> stack;
  stack.reserve(root->nesting());
  stack.push_back({root, i, 0, 0.0});
  double r = 0.0;  // the value of the frame popped last
  // The nested function and index to evaluate, or a plain value.
  auto operand = [&](const Storage& s, uint64_t j, double& value) -> bool {
    if (s.kind() != Storage::kProjected) {
      value = s.at(j);
      return false;
    }
    stack.push_back({s.as_projected().fn.get(), j, 0, 0.0});
    return true;
  };
  while (!stack.empty()) {
    Frame f = stack.back();
    Frame& top = stack.back();
    switch (f.fn->kind()) {
      case ElementFn::Kind::Map: {
        const auto* m = static_cast<const MapFn*>(f.fn);
        if (f.state == 0 && m->source == MapFn::Source::Function) {
          top.state = 1;
          stack.push_back({m->base.get(), f.index, 0, 0.0});
          continue;
        }
        double x = f.state == 0 ? m->source_at(f.index) : r;
        r = m->finish(x);
        stack.pop_back();
        break;
      }
      case ElementFn::Kind::Slice: {
        const auto* s = static_cast<const SliceFn*>(f.fn);
        if (f.state == 1) {
          stack.pop_back();  // r is the element
          break;
        }
        top.state = 1;
        double v;
        if (operand(s->source, s->index(f.index), v)) continue;
        r = v;
        stack.pop_back();
        break;
      }
      case ElementFn::Kind::Pair: {
        const auto* p = static_cast<const PairFn*>(f.fn);
        if (f.state == 0) {
          top.state = 1;
          double v;
          if (operand(p->left, f.index, v)) continue;
          r = v;
          f.state = 1;
        }
        if (f.state == 1) {
          stack.back().left = r;
          stack.back().state = 2;
          double v;
          if (operand(p->right, f.index, v)) continue;
          r = v;
        }
        const double a = stack.back().left;
        r = apply_pair(p->op, a, r);
        stack.pop_back();
        break;
      }
      default:
        r = f.fn->eval(f.index);
        stack.pop_back();
        break;
    }
  }
  return r;
}

}  // namespace

FnRef make_map_fn(const Storage& source, const MapStep& step) {
  auto fn = std::make_unique<MapFn>();
  switch (source.kind()) {
    case Storage::kHeap:
      fn->source = MapFn::Source::Buffer;
      fn->buffer = source.as_heap().buffer;
      break;
    case Storage::kRange:
      fn->source = MapFn::Source::Range;
      fn->start = source.as_range().start;
      fn->step = source.as_range().step;
      break;
    case Storage::kProjected: {
      const FnRef& inner = source.as_projected().fn;
      if (const auto* m = dynamic_cast<const MapFn*>(inner.get())) {
        // Extend the chain instead of nesting one function in another.
        fn->source = m->source;
        fn->buffer = m->buffer;
        fn->start = m->start;
        fn->step = m->step;
        fn->base = m->base;
        fn->top = Handle<StepNode>::adopt(new StepNode(step, m->top));
        fn->set_nesting();
        return FnRef::adopt(fn.release());
      }
      fn->source = MapFn::Source::Function;
      fn->base = inner;
      break;
    }
    case Storage::kInline: {
      // Inline sources are computed directly by the engine; keep a copy.
      fn->source = MapFn::Source::Function;
      fn->base = make_slice_fn(source, 0, 1);
      break;
    }
  }
  fn->top = Handle<StepNode>::adopt(new StepNode(step, Handle<StepNode>()));
  fn->set_nesting();
  return FnRef::adopt(fn.release());
}

FnRef make_pair_fn(PairOp op, Storage left, Storage right) {
  return FnRef::adopt(new PairFn(op, std::move(left), std::move(right)));
}

FnRef make_slice_fn(Storage source, uint64_t offset, int64_t step) {
  if (source.kind() == Storage::kProjected) {
    if (const auto* inner = dynamic_cast<const SliceFn*>(source.as_projected().fn.get())) {
      // A view of a view reads the innermost source directly, so slicing a
      // slice any number of times never nests functions:
      // inner(offset + i*step) = src[(inner.offset + offset*inner.step) + i*(step*inner.step)],
      // all in wrapping 64-bit arithmetic.
      const uint64_t in_step = static_cast<uint64_t>(inner->step);
      const uint64_t o = inner->offset + offset * in_step;
      const int64_t st = static_cast<int64_t>(static_cast<uint64_t>(step) * in_step);
      return FnRef::adopt(new SliceFn(inner->source, o, st));
    }
  }
  return FnRef::adopt(new SliceFn(std::move(source), offset, step));
}

size_t map_depth(const ElementFn& fn) noexcept {
  if (const auto* m = dynamic_cast<const MapFn*>(&fn)) return m->top->depth;
  return 0;
}

}  // namespace zorva::vec
