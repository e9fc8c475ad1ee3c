// VectorStorage: the value of every Vector, in one of four forms.
//   Inline     up to 32 values held in the record itself;
//   Heap       a shared, reference-counted, copy-on-write buffer;
//   Range      start + step*i, virtual;
//   Projected  a length and a shared element function, virtual.
// Plain C++: no Python here. Failures are PyError values; violated limits
// are fatal errors.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace zorva::vec {

inline constexpr size_t INLINE_CAPACITY = 32;
inline constexpr uint64_t MATERIALIZE_LIMIT = 250'000'000;
inline constexpr uint64_t ELEMENTS_PER_GB = 125'000'000;
inline constexpr uint64_t PARALLEL_THRESHOLD = 8192;
inline constexpr uint64_t RANGE_VIRTUAL_THRESHOLD = 8192;

// Element i of a range: i converted to f64, times step rounded, plus start
// rounded. Never one fused multiply-add (the build forbids contraction), so
// every path that computes a range element gives the same bits.
inline double range_at(double start, double step, uint64_t i) noexcept {
  double p = static_cast<double>(i) * step;
  return start + p;
}

// ---- intrusive reference counting -------------------------------------------

class Counted {
 public:
  void retain() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last reference.
  bool drop() const noexcept {
    if (count_.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return true;
    }
    return false;
  }
  bool unique() const noexcept { return count_.load(std::memory_order_acquire) == 1; }
  uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint64_t> count_{1};
};

// A handle that owns one reference. T provides static void destroy(T*).
template <class T>
class Handle {
 public:
  Handle() noexcept = default;
  static Handle adopt(T* p) noexcept { return Handle(p); }
  Handle(const Handle& o) noexcept : p_(o.p_) {
    if (p_) p_->retain();
  }
  Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Handle& operator=(Handle o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Handle() {
    if (p_ && p_->drop()) T::destroy(p_);
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit Handle(T* p) noexcept : p_(p) {}
  T* p_ = nullptr;
};

// ---- owned buffers ----------------------------------------------------------

// An uninitialised or zeroed run of f64 owned by one holder.
class OwnedBuffer {
 public:
  OwnedBuffer() noexcept = default;
  // Throws std::bad_alloc when the memory cannot be had.
  static OwnedBuffer allocate(size_t n);
  static OwnedBuffer zeroed(size_t n);
  OwnedBuffer(OwnedBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  OwnedBuffer& operator=(OwnedBuffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(len_, o.len_);
    return *this;
  }
  ~OwnedBuffer();
  double* data() noexcept { return data_; }
  const double* data() const noexcept { return data_; }
  size_t size() const noexcept { return len_; }
  std::span<double> span() noexcept { return {data_, len_}; }
  std::span<const double> span() const noexcept { return {data_, len_}; }
  double* release() noexcept {
    len_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  static OwnedBuffer take_block(size_t n, bool zero);
  double* data_ = nullptr;
  size_t len_ = 0;
};

// ---- SharedBuffer -------------------------------------------------------------

class SharedBuffer : public Counted {
 public:
  static Handle<SharedBuffer> adopt(OwnedBuffer&& b);
  static void destroy(SharedBuffer* b) noexcept;
  const double* data() const noexcept { return data_; }
  double* mutable_data() noexcept { return data_; }
  size_t size() const noexcept { return len_; }
  size_t capacity() const noexcept { return capacity_; }
  std::span<const double> span() const noexcept { return {data_, len_}; }

 private:
  SharedBuffer() = default;
  double* data_ = nullptr;
  size_t len_ = 0, capacity_ = 0;
};
using BufferRef = Handle<SharedBuffer>;

// ---- shared immutable nodes ---------------------------------------------------

// Base of the shared nodes that can hold one another (element functions and
// the steps of a map chain). The last release of a node is queued and drained
// by a loop, so a chain of a million nodes is released without recursion.
class SharedNode : public Counted {
 public:
  virtual ~SharedNode() = default;
  static void destroy(SharedNode* n) noexcept;

 private:
  SharedNode* next_release_ = nullptr;
};

// A shared, immutable function from an element index to an f64 (the element
// function behind a Projected storage). Evaluation reads only immutable data
// and may run on any thread at once.
class ElementFn : public SharedNode {
 public:
  // The kinds the library builds; Other for functions defined elsewhere.
  enum class Kind : uint8_t { Other, Map, Pair, Slice };
  Kind kind() const noexcept { return kind_; }
  // Functions nested below this one, plus one (a function over plain data is 1).
  uint32_t nesting() const noexcept { return nesting_; }

  virtual double eval(uint64_t i) const = 0;
  // Evaluates indices [lo, lo + n) into out, in index order; the values are
  // those of eval.
  virtual void eval_range(uint64_t lo, size_t n, double* out) const;
  static void destroy(ElementFn* f) noexcept { SharedNode::destroy(f); }

 protected:
  Kind kind_ = Kind::Other;
  uint32_t nesting_ = 1;
};
using FnRef = Handle<ElementFn>;

// ---- VectorStorage ----------------------------------------------------------------

struct Inline {
  uint32_t len = 0;
  double values[INLINE_CAPACITY] = {};
};
struct Heap {
  BufferRef buffer;
};
struct Range {
  double start = 0.0, step = 0.0;
  uint64_t len = 0;
};
struct Projected {
  uint64_t len = 0;
  FnRef fn;
};

class Storage {
 public:
  Storage() noexcept : v_(Inline{}) {}
  Storage(Inline s) noexcept : v_(std::move(s)) {}
  Storage(Heap s) noexcept : v_(std::move(s)) {}
  Storage(Range s) noexcept : v_(s) {}
  Storage(Projected s) noexcept : v_(std::move(s)) {}

  enum Kind : uint8_t { kInline = 0, kHeap = 1, kRange = 2, kProjected = 3 };
  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_virtual() const noexcept { return kind() >= kRange; }

  uint64_t len() const noexcept {
    switch (kind()) {
      case kInline: return std::get<Inline>(v_).len;
      case kHeap: return std::get<Heap>(v_).buffer->size();
      case kRange: return std::get<Range>(v_).len;
      default: return std::get<Projected>(v_).len;
    }
  }

  // Element i by the rule of its form. i must be below len(); a violated
  // bound is a fatal error.
  double at(uint64_t i) const;

  // The values of an Inline or Heap storage, read in place.
  std::span<const double> contiguous() const noexcept;

  const Inline& as_inline() const { return std::get<Inline>(v_); }
  Inline& as_inline() { return std::get<Inline>(v_); }
  const Heap& as_heap() const { return std::get<Heap>(v_); }
  Heap& as_heap() { return std::get<Heap>(v_); }
  const Range& as_range() const { return std::get<Range>(v_); }
  const Projected& as_projected() const { return std::get<Projected>(v_); }

 private:
  std::variant<Inline, Heap, Range, Projected> v_;
};

// The empty vector.
inline Storage empty_storage() { return Storage(Inline{}); }

// Normalisation of a computed result: at most 32 values Inline (the buffer is
// freed), more on a new shared buffer that takes the memory over.
Storage storage_from_buffer(OwnedBuffer&& b);
Storage storage_from_values(std::span<const double> values);
// memcpy of n values, in parallel for large runs.
void copy_values(const double* from, double* to, size_t n);

// The values of a storage as one contiguous run: read in place for Inline and
// Heap, computed into `scratch` for Range and Projected (fatal refusal above
// MATERIALIZE_LIMIT).
std::span<const double> materialize(const Storage& s, OwnedBuffer& scratch);
// A new buffer with every element, owned by the caller (same refusals).
OwnedBuffer materialize_owned(const Storage& s);
// The computing halves of materialize: elements lo..hi-1, no limit check.
OwnedBuffer materialize_range_values(double start, double step, uint64_t lo, uint64_t hi);
OwnedBuffer materialize_projected_values(const ElementFn& fn, uint64_t lo, uint64_t hi);

// The position of element `index` of a vector of `len` elements, a negative
// index counted from the end; IndexError "index out of range" outside it.
// Inline: item access by index is on the hot path of small calls.
[[gnu::always_inline]] inline Result<uint64_t> element_position(uint64_t len, int64_t index) {
  // In unsigned arithmetic: a length beyond 2^63 (a virtual range) added to
  // a negative index would overflow a signed one.
  uint64_t k = static_cast<uint64_t>(index);
  if (index < 0) {
    const uint64_t back = uint64_t{0} - k;
    if (back > len) [[unlikely]]
      return err::IndexError("index out of range");
    k = len - back;
  }
  if (k >= len) [[unlikely]]
    return err::IndexError("index out of range");
  return k;
}

// Item assignment (the caller holds the exclusive borrow).
Status vector_set_item(Storage& s, int64_t index, double value);

// Fatal refusals with their size figure.
[[noreturn]] void refuse_materialize(const Storage& s);

}  // namespace zorva::vec
