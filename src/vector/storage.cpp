/*
 * Turns the declared storage forms into working memory and values. Blocks are taken as
 * single-holder OwnedBuffers and handed to reference-counted SharedBuffers through adopt, which a
 * Heap storage then holds. Shared nodes are released through a per-thread queue. Computed results
 * are normalised into Inline or Heap form. materialize reads Inline and Heap values in place and
 * computes Range and Projected values into a caller's scratch buffer, stopping fatally above
 * MATERIALIZE_LIMIT. Item assignment copies a shared buffer before writing, and turns a virtual
 * vector into a Heap one first.
 */
#include "vector/storage.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/buffer_memory.hpp"
#include "core/fatal.hpp"
#include "core/pool.hpp"

namespace zorva::vec {

// ---- buffers ---------------------------------------------------------------

OwnedBuffer OwnedBuffer::take_block(size_t n, bool zero) {
  OwnedBuffer b;
  // Zero elements take no block: the buffer has a null pointer and length 0.
  if (n == 0) return b;
  // Without this check, n * 8 would wrap for n above SIZE_MAX / 8 and ask for a far smaller block
  // than n elements need.
  if (n > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
  const size_t bytes = n * sizeof(double);
  void* p = zero ? core::block_alloc_zeroed(bytes) : core::block_alloc(bytes);
  if (!p) throw std::bad_alloc();
  b.data_ = static_cast<double*>(p);
  b.len_ = n;
  return b;
}

OwnedBuffer OwnedBuffer::allocate(size_t n) { return take_block(n, false); }
OwnedBuffer OwnedBuffer::zeroed(size_t n) { return take_block(n, true); }

// The byte count must match the one the block was taken with. After release() or a move-from, the
// pointer is null and the length 0.
OwnedBuffer::~OwnedBuffer() { core::block_free(data_, len_ * sizeof(double)); }

Handle<SharedBuffer> SharedBuffer::adopt(OwnedBuffer&& b) {
  auto* s = new SharedBuffer();
  // Length and capacity start equal, so destroy frees capacity * 8 bytes, the size take_block
  // allocated.
  s->len_ = s->capacity_ = b.size();
  // release() empties b, so b's destructor no longer owns the block and only the SharedBuffer
  // frees it.
  s->data_ = b.release();
  return Handle<SharedBuffer>::adopt(s);
}

void SharedBuffer::destroy(SharedBuffer* b) noexcept {
  core::block_free(b->data_, b->capacity_ * sizeof(double));
  delete b;
}

// ---- shared nodes --------------------------------------------------------------

namespace {
// Nodes whose last reference went on this thread, not yet deleted. Deleting a
// node releases the nodes it holds, which land here instead of recursing.
thread_local SharedNode* release_queue = nullptr;
thread_local bool draining = false;
}  // namespace

// The node is always queued first, and only the outermost call drains. When deleting A drops the
// last reference to B, the nested destroy(B) sees draining set and only pushes B. The loop then
// deletes B, queues whatever B held, and so on, so a chain of any length uses one stack frame.
void SharedNode::destroy(SharedNode* n) noexcept {
  n->next_release_ = release_queue;
  release_queue = n;
  if (draining) return;
  draining = true;
  while (SharedNode* m = release_queue) {
    release_queue = m->next_release_;
    delete m;
  }
  // Reset once the queue is empty, so the next release on this thread drains again.
  draining = false;
}

void ElementFn::eval_range(uint64_t lo, size_t n, double* out) const {
  for (size_t k = 0; k < n; ++k) out[k] = eval(lo + k);
}

// ---- storage -------------------------------------------------------------------

namespace {
[[noreturn, gnu::cold]] void out_of_bounds(uint64_t len, uint64_t i) {
  fatal(fmt::format("index out of bounds: the len is {} but the index is {}", len, i));
}
}  // namespace

double Storage::at(uint64_t i) const {
  switch (kind()) {
    case kInline: {
      const Inline& s = std::get<Inline>(v_);
      // The bound checked here is the 32-slot capacity, not s.len.
      if (i >= INLINE_CAPACITY) out_of_bounds(INLINE_CAPACITY, i);
      return s.values[i];
    }
    case kHeap: {
      const SharedBuffer& b = *std::get<Heap>(v_).buffer;
      if (i >= b.size()) out_of_bounds(b.size(), i);
      return b.data()[i];
    }
    case kRange: {
      const Range& r = std::get<Range>(v_);
      // Range elements are computed from start and step for any i, with no bound check in this
      // function.
      return range_at(r.start, r.step, i);
    }
    default: return std::get<Projected>(v_).fn->eval(i);
  }
}

std::span<const double> Storage::contiguous() const noexcept {
  if (kind() == kInline) {
    const Inline& s = std::get<Inline>(v_);
    return {s.values, s.len};
  }
  if (kind() == kHeap) return std::get<Heap>(v_).buffer->span();
  // Range and Projected give an empty span; their values are reached through materialize.
  return {};
}

void copy_values(const double* from, double* to, size_t n) { pool::copy_doubles(from, to, n); }

Storage storage_from_values(std::span<const double> values) {
  if (values.size() <= INLINE_CAPACITY) {
    Inline s;
    // The cast cannot truncate, since the size is at most 32 here.
    s.len = static_cast<uint32_t>(values.size());
    if (!values.empty()) std::memcpy(s.values, values.data(), values.size() * sizeof(double));
    return Storage(s);
  }
  OwnedBuffer b = OwnedBuffer::allocate(values.size());
  copy_values(values.data(), b.data(), values.size());
  return Storage(Heap{SharedBuffer::adopt(std::move(b))});
}

Storage storage_from_buffer(OwnedBuffer&& b) {
  if (b.size() <= INLINE_CAPACITY) {
    Inline s;
    s.len = static_cast<uint32_t>(b.size());
    if (b.size()) std::memcpy(s.values, b.data(), b.size() * sizeof(double));
    // Moving into a local frees the block on return, so the caller's buffer ends empty on both
    // paths.
    OwnedBuffer freed = std::move(b);
    return Storage(s);
  }
  return Storage(Heap{SharedBuffer::adopt(std::move(b))});
}

void refuse_materialize(const Storage& s) {
  uint64_t n = s.len();
  // The figure is rounded down: 300,000,000 elements report ~2 GB.
  if (s.kind() == Storage::kRange)
    fatal(
        fmt::format("MEMORY PROTECTION: Refusing to materialize a range of {} elements (~{} GB). This would "
                    "freeze your computer. Use functional reductions (mean, sum) which support virtual vectors.",
                    n, n / ELEMENTS_PER_GB));
  fatal(fmt::format("MEMORY PROTECTION: Refusing to materialize a projected vector of {} elements (~{} GB).", n,
                    n / ELEMENTS_PER_GB));
}

OwnedBuffer materialize_range_values(double start, double step, uint64_t lo, uint64_t hi) {
  if (hi <= lo) return {};
  OwnedBuffer b = OwnedBuffer::allocate(hi - lo);
  double* out = b.data();
  for (uint64_t i = lo; i < hi; ++i) out[i - lo] = range_at(start, step, i);
  return b;
}

OwnedBuffer materialize_projected_values(const ElementFn& fn, uint64_t lo, uint64_t hi) {
  if (hi <= lo) return {};
  OwnedBuffer b = OwnedBuffer::allocate(hi - lo);
  fn.eval_range(lo, hi - lo, b.data());
  return b;
}

// For Inline and Heap, the span points into s and stays valid while s is unchanged. For virtual
// forms it points into scratch, which the caller must keep alive while reading.
std::span<const double> materialize(const Storage& s, OwnedBuffer& scratch) {
  switch (s.kind()) {
    case Storage::kInline:
    case Storage::kHeap: return s.contiguous();
    case Storage::kRange: {
      const Range& r = s.as_range();
      if (r.len > MATERIALIZE_LIMIT) refuse_materialize(s);
      scratch = materialize_range_values(r.start, r.step, 0, r.len);
      return scratch.span();
    }
    default: {
      const Projected& p = s.as_projected();
      if (p.len > MATERIALIZE_LIMIT) refuse_materialize(s);
      scratch = materialize_projected_values(*p.fn, 0, p.len);
      return scratch.span();
    }
  }
}

OwnedBuffer materialize_owned(const Storage& s) {
  OwnedBuffer scratch;
  std::span<const double> v = materialize(s, scratch);
  // A filled scratch means materialize computed the values, so they are handed over without a
  // copy. An empty source gives an empty buffer. Otherwise the span borrows from s and is copied
  // below.
  if (scratch.data() || v.empty()) return scratch;
  OwnedBuffer copy = OwnedBuffer::allocate(v.size());
  copy_values(v.data(), copy.data(), v.size());
  return copy;
}

Status vector_set_item(Storage& s, int64_t index, double value) {
  const uint64_t len = s.len();
  // A bad index returns IndexError before any form is touched. With len 5, index -1 gives k = 4.
  const uint64_t k = ZTRY(element_position(len, index));
  switch (s.kind()) {
    case Storage::kInline: s.as_inline().values[k] = value; return ok();
    case Storage::kHeap: {
      BufferRef& buf = s.as_heap().buffer;
      // When other vectors or iterator snapshots share the buffer, the write goes to a private
      // copy, so they keep the old values.
      if (!buf->unique()) {
        OwnedBuffer copy = OwnedBuffer::allocate(buf->size());
        std::memcpy(copy.data(), buf->data(), buf->size() * sizeof(double));
        buf = SharedBuffer::adopt(std::move(copy));
      }
      buf->mutable_data()[k] = value;
      return ok();
    }
    case Storage::kRange: {
      // Above the limit, s is left unchanged and a MemoryError is returned instead of the fatal
      // refusal materialize would raise.
      if (len > MATERIALIZE_LIMIT)
        return err::MemoryError("MEMORY PROTECTION: Cannot mutate a virtual range of {} elements. Too large for RAM.",
                                len);
      break;
    }
    case Storage::kProjected: {
      if (len > MATERIALIZE_LIMIT)
        return err::MemoryError(
            "MEMORY PROTECTION: Cannot mutate a projected vector of {} elements. Too large for RAM.", len);
      break;
    }
  }
  // A virtual vector becomes a Heap vector of any length, then the write.
  OwnedBuffer values = materialize_owned(s);
  values.data()[k] = value;
  // The virtual form is replaced, so later reads see the stored value rather than the computed
  // one.
  s = Storage(Heap{SharedBuffer::adopt(std::move(values))});
  return ok();
}

}  // namespace zorva::vec
