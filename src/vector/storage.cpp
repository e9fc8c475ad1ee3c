#include "vector/storage.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <new>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/pool.hpp"

namespace zorva::vec {

// ---- buffers ---------------------------------------------------------------

namespace {
constexpr size_t kAlign = 64;
constexpr size_t kHugeAlign = size_t{2} << 20;
// Buffers up to this size are left to malloc, which recycles freed memory
// without new page faults; larger ones are always fresh mappings, where huge
// pages make the first touch far cheaper.
constexpr size_t kHugeThreshold = size_t{32} << 20;

size_t aligned_bytes(size_t n) {
  if (n > (SIZE_MAX - kAlign) / sizeof(double)) throw std::bad_alloc();
  size_t bytes = n * sizeof(double);
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

// Freed buffers from kCacheMin bytes up to the huge ones are kept for the
// next buffer of the same size. malloc serves those sizes from fresh
// mappings or from the top of its heap, which it gives back to the system
// as soon as enough of it is free; a loop that allocates and frees the same
// few large buffers (the steps of a training pass) would otherwise fault
// every page in again each time round. At most kCacheBytes are held, the
// oldest freed given back first.
constexpr size_t kCacheMin = size_t{128} << 10;
constexpr size_t kCacheBytes = size_t{64} << 20;
constexpr size_t kCacheSlots = 32;
constexpr size_t kPage = 4096;
// Huge buffers are mappings of their own, and the freed ones are kept the
// same way, a few at a time: faulting in (and the kernel clearing) a fresh
// 80 MB result costs about as much as the arithmetic that fills it. The
// kernel may take a kept block's pages back whenever memory runs short
// (they are marked free to take); reusing pages it left costs nothing.
constexpr size_t kHugeCacheBytes = size_t{256} << 20;
constexpr size_t kHugeCacheSlots = 4;

// Under AddressSanitizer every buffer goes back to malloc at once, so that a
// use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheOn = false;
#else
constexpr bool kCacheOn = true;
#endif

bool cacheable(size_t bytes) { return kCacheOn && bytes >= kCacheMin && bytes < kHugeThreshold; }
// Cached sizes are whole pages, so that buffers of nearly the same length
// share blocks.
size_t block_bytes(size_t bytes) { return cacheable(bytes) ? (bytes + kPage - 1) / kPage * kPage : bytes; }
// Huge buffers are mapped (outside AddressSanitizer builds) in whole 2 MiB
// pages.
bool mapped(size_t bytes) { return kCacheOn && bytes >= kHugeThreshold; }
size_t huge_bytes(size_t bytes) { return (bytes + kHugeAlign - 1) / kHugeAlign * kHugeAlign; }

// A fresh mapping of `bytes` (a multiple of kHugeAlign) on a kHugeAlign
// boundary, its pages zero until written; null when there is no memory.
// With huge_pages, transparent huge pages: far fewer page faults at the
// first write, though one touched value then takes 2 MiB.
void* map_huge(size_t bytes, bool huge_pages) noexcept {
  if (bytes > SIZE_MAX - kHugeAlign) return nullptr;
  const size_t span = bytes + kHugeAlign;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (at + kHugeAlign - 1) / kHugeAlign * kHugeAlign;
  const size_t head = start - at, tail = span - head - bytes;
  if (head) munmap(raw, head);
  if (tail) munmap(reinterpret_cast<void*>(start + bytes), tail);
  auto* p = reinterpret_cast<void*>(start);
  if (huge_pages) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}
void unmap_huge(void* p, size_t bytes) noexcept { munmap(p, bytes); }
void free_block(void* p, size_t) noexcept { std::free(p); }

// Its lock is a flag held for a few loads and stores, never while waiting for
// anything else, and is not taken around fork(): a prepare handler holding
// it could wait for a thread that the library's own fork handler is waiting
// for in turn. A child forked while a thread was changing the list starts
// with an empty one instead (the blocks it held stay with the parent).
template <size_t Slots>
class BufferCache {
 public:
  using Release = void (*)(void*, size_t) noexcept;
  BufferCache(size_t max_bytes, Release release) noexcept : max_bytes_(max_bytes), release_(release) {}
  // A block of exactly `bytes`, or null.
  void* take(size_t bytes) noexcept {
    Guard guard(*this);
    for (size_t i = count_; i-- > 0;) {  // the most recently freed first: likeliest still in cache
      if (slots_[i].bytes != bytes) continue;
      void* p = slots_[i].p;
      held_ -= bytes;
      for (size_t j = i + 1; j < count_; ++j) slots_[j - 1] = slots_[j];
      --count_;
      return p;
    }
    return nullptr;
  }
  // Keeps the block, giving back the oldest ones it displaces; a block
  // larger than the whole cache is given back at once.
  void give(void* p, size_t bytes) noexcept {
    if (bytes > max_bytes_) {
      release_(p, bytes);
      return;
    }
    Slot evicted[Slots];
    size_t n_evicted = 0;
    {
      Guard guard(*this);
      size_t drop = 0;
      while (drop < count_ && (count_ - drop == Slots || held_ + bytes > max_bytes_)) {
        held_ -= slots_[drop].bytes;
        evicted[n_evicted++] = slots_[drop++];
      }
      for (size_t j = drop; j < count_; ++j) slots_[j - drop] = slots_[j];
      count_ -= drop;
      slots_[count_++] = Slot{p, bytes};
      held_ += bytes;
    }
    for (size_t i = 0; i < n_evicted; ++i) release_(evicted[i].p, evicted[i].bytes);
  }
  // In a child just forked: the list as it was, unless a thread that the
  // child does not have was changing it.
  void after_fork_child() noexcept {
    if (!busy_.load(std::memory_order_relaxed)) return;
    count_ = held_ = 0;
    busy_.store(false, std::memory_order_relaxed);
  }

 private:
  struct Guard {
    explicit Guard(BufferCache& c) noexcept : c_(c) {
      while (c_.busy_.exchange(true, std::memory_order_acquire))
        for (unsigned spins = 0; c_.busy_.load(std::memory_order_relaxed); ++spins)
          if (spins >= 64) std::this_thread::yield();
    }
    ~Guard() { c_.busy_.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    BufferCache& c_;
  };
  struct Slot {
    void* p = nullptr;
    size_t bytes = 0;
  };
  std::atomic<bool> busy_{false};
  Slot slots_[Slots];
  size_t count_ = 0, held_ = 0;
  const size_t max_bytes_;
  const Release release_;
};

// Never destroyed: buffers are freed by threads and destructors that may run
// after the static ones.
struct Caches {
  BufferCache<kCacheSlots> blocks{kCacheBytes, free_block};
  BufferCache<kHugeCacheSlots> huge{kHugeCacheBytes, unmap_huge};
};
Caches& caches() {
  static Caches* c = [] {
    auto* made = new Caches;
    pthread_atfork(nullptr, nullptr, [] {
      caches().blocks.after_fork_child();
      caches().huge.after_fork_child();
    });
    return made;
  }();
  return *c;
}
auto& cache() { return caches().blocks; }
auto& huge_cache() { return caches().huge; }
// Made when the extension is loaded, before any thread can fork.
[[maybe_unused]] const bool cache_made = (caches(), true);

// Frees a buffer of n values that allocate() or zeroed() made.
void release_values(double* p, size_t n) noexcept {
  if (!p) return;
  // n passed aligned_bytes when the buffer was made, so none of this overflows.
  const size_t bytes = n * sizeof(double);
  const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  if (mapped(rounded)) {
    const size_t huge = huge_bytes(rounded);
    // A kept block's pages may go back to the system until they are written
    // again (a block too large to keep is unmapped at once).
    if (huge <= kHugeCacheBytes) madvise(p, huge, MADV_FREE);
    huge_cache().give(p, huge);
    return;
  }
  if (cacheable(rounded)) {
    cache().give(p, block_bytes(rounded));
    return;
  }
  std::free(p);
}
}  // namespace

OwnedBuffer OwnedBuffer::allocate(size_t n) {
  OwnedBuffer b;
  if (n == 0) return b;
  size_t bytes = aligned_bytes(n);
  void* p;
  if (mapped(bytes)) {
    bytes = huge_bytes(bytes);
    p = huge_cache().take(bytes);
    if (!p) p = map_huge(bytes, true);
  } else if (bytes >= kHugeThreshold) {
    // Large buffers on 2 MiB boundaries with transparent huge pages: far
    // fewer page faults when the buffer is first written.
    bytes = huge_bytes(bytes);
    p = std::aligned_alloc(kHugeAlign, bytes);
    if (p) madvise(p, bytes, MADV_HUGEPAGE);
  } else if (cacheable(bytes)) {
    bytes = block_bytes(bytes);
    p = cache().take(bytes);
    if (!p) p = std::aligned_alloc(kAlign, bytes);
  } else {
    p = std::aligned_alloc(kAlign, bytes);
  }
  if (!p) throw std::bad_alloc();
  b.data_ = static_cast<double*>(p);
  b.len_ = n;
  return b;
}

OwnedBuffer OwnedBuffer::zeroed(size_t n) {
  OwnedBuffer b;
  if (n == 0) return b;
  const size_t bytes = aligned_bytes(n);
  void* p = nullptr;
  if (mapped(bytes)) {
    // A kept block is cleared here; a fresh mapping is zero already, its
    // pages (small ones: zeros are often written sparsely) touched only
    // when written.
    p = huge_cache().take(huge_bytes(bytes));
    if (p)
      std::memset(p, 0, n * sizeof(double));
    else
      p = map_huge(huge_bytes(bytes), false);
  } else {
    // A kept block is cheaper to clear than fresh zero pages are to fault in.
    if (cacheable(bytes)) {
      p = cache().take(block_bytes(bytes));
      if (p) std::memset(p, 0, n * sizeof(double));
    }
    // calloc hands out fresh zero pages for large sizes without touching them.
    if (!p) p = std::calloc(block_bytes(bytes) / sizeof(double), sizeof(double));
  }
  if (!p) throw std::bad_alloc();
  b.data_ = static_cast<double*>(p);
  b.len_ = n;
  return b;
}

OwnedBuffer::~OwnedBuffer() { release_values(data_, len_); }

Handle<SharedBuffer> SharedBuffer::adopt(OwnedBuffer&& b) {
  auto* s = new SharedBuffer();
  s->len_ = s->capacity_ = b.size();
  s->data_ = b.release();
  return Handle<SharedBuffer>::adopt(s);
}

void SharedBuffer::destroy(SharedBuffer* b) noexcept {
  release_values(b->data_, b->capacity_);
  delete b;
}

// ---- shared nodes --------------------------------------------------------------

namespace {
// Nodes whose last reference went on this thread, not yet deleted. Deleting a
// node releases the nodes it holds, which land here instead of recursing.
thread_local SharedNode* release_queue = nullptr;
thread_local bool draining = false;
}  // namespace

void SharedNode::destroy(SharedNode* n) noexcept {
  n->next_release_ = release_queue;
  release_queue = n;
  if (draining) return;
  draining = true;
  while (SharedNode* m = release_queue) {
    release_queue = m->next_release_;
    delete m;
  }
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
  return {};
}

void copy_values(const double* from, double* to, size_t n) { pool::copy_doubles(from, to, n); }

Storage storage_from_values(std::span<const double> values) {
  if (values.size() <= INLINE_CAPACITY) {
    Inline s;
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
    OwnedBuffer freed = std::move(b);
    return Storage(s);
  }
  return Storage(Heap{SharedBuffer::adopt(std::move(b))});
}

void refuse_materialize(const Storage& s) {
  uint64_t n = s.len();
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
  if (scratch.data() || v.empty()) return scratch;
  OwnedBuffer copy = OwnedBuffer::allocate(v.size());
  copy_values(v.data(), copy.data(), v.size());
  return copy;
}

Status vector_set_item(Storage& s, int64_t index, double value) {
  const uint64_t len = s.len();
  const uint64_t k = ZTRY(element_position(len, index));
  switch (s.kind()) {
    case Storage::kInline: s.as_inline().values[k] = value; return ok();
    case Storage::kHeap: {
      BufferRef& buf = s.as_heap().buffer;
      if (!buf->unique()) {
        OwnedBuffer copy = OwnedBuffer::allocate(buf->size());
        std::memcpy(copy.data(), buf->data(), buf->size() * sizeof(double));
        buf = SharedBuffer::adopt(std::move(copy));
      }
      buf->mutable_data()[k] = value;
      return ok();
    }
    case Storage::kRange: {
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
  s = Storage(Heap{SharedBuffer::adopt(std::move(values))});
  return ok();
}

}  // namespace zorva::vec
