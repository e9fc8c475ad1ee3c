// Memory for value buffers.
//
// Blocks below 128 KiB come from malloc. Larger ones are anonymous mappings
// of our own, never the C heap: a heap that served them would stay as large
// as its highest live block long after the work is done, and its dynamic
// mmap threshold would pull later large blocks into it too.
//
// Freed mappings are kept for the next block of about the same size, so that
// a loop which makes and drops the same large results does not fault their
// pages in again each time round. Mapping lengths go up in steps of a
// sixteenth of their size or less, so that a block kept serves the slightly
// larger ones of a loop whose sizes creep up. What is kept is bounded: up to
// 64 blocks under 32 MiB, 64 MiB of them in all, and two blocks of 32 MiB or
// more, 256 MiB of them in all. Every kept block goes back to the system
// once it has gone unused for kIdleSeconds, whether or not the library is
// called again (core/idle_release.hpp).
//
// Fresh mappings of 4 MiB and more take transparent huge pages, which a
// loop making blocks of ever new sizes faults in a 2 MiB page at a time;
// except the first 64 MiB of them after kept blocks went back to the system,
// which take ordinary pages: after a pause, the system's free huge pages are
// often ones a virtual machine has handed back to its host, and slow to get
// again.
//
// Past 16,384 such blocks in use at once, further ones come from the C heap:
// the system allows a process only about 65,000 mappings in all.
//
// Under AddressSanitizer every block comes from malloc and goes back at once,
// so that overflows and uses after free are still caught.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/idle_release.hpp"

namespace zorva::core {

// A block of at least `bytes` bytes, 64-byte aligned; null when the system
// has no memory for it. block_free must be given the same `bytes`.
void* block_alloc(size_t bytes) noexcept;
// The same, every byte zero.
void* block_alloc_zeroed(size_t bytes) noexcept;
// The same for tables that live long and are freed with block_give_back: a
// fresh one has no huge pages (a table that ends a little way into its last
// one would have it faulted in whole).
void* block_alloc_lasting(size_t bytes) noexcept;
void block_free(void* p, size_t bytes) noexcept;
// Frees a block straight back to the system, not kept for reuse: for
// memory that has already gone unused for the idle period.
void block_give_back(void* p, size_t bytes) noexcept;

// Whether a block of `bytes` comes from the C heap (and goes back to it).
bool block_in_heap(size_t bytes) noexcept;

// Bytes held in blocks kept for reuse (not in use by anyone).
size_t kept_block_bytes() noexcept;
// Gives back every kept block now.
void release_kept_blocks() noexcept;

// An allocator of such blocks, for containers whose contents are values
// like a buffer's: their large ones are kept for reuse and go back to the
// system after the idle period, where the C heap would keep them. Like a
// buffer's, elements made without a value (a vector's size or resize) are
// left as they are, not zeroed: the caller writes them all, and clearing a
// long spectrum first would write it twice.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = block_alloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { block_free(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose elements live in such blocks.
template <class T>
using BlockVector = std::vector<T, BlockAllocator<T>>;

}  // namespace zorva::core
