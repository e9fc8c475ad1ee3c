#include "vector/random.hpp"

#include <limits>
#include <new>

#include "core/pool.hpp"
#include "core/rng.hpp"

namespace zorva::vec {

namespace {

// A count the address space cannot hold can never be allocated.
OwnedBuffer allocate_count(uint64_t n) {
  if (n > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  return OwnedBuffer::allocate(static_cast<size_t>(n));
}

}  // namespace

// Parts of a single element are allowed: however the pool splits the range,
// each slot is written once, by the thread that owns its part.
void par_fill_uniform(std::span<double> out) {
  pool::for_range(out.size(), 1,
                  [&](size_t lo, size_t hi) { rng::thread_generator().fill_uniform(out.subspan(lo, hi - lo)); });
}

void par_fill_normal(std::span<double> out) {
  pool::for_range(out.size(), 1,
                  [&](size_t lo, size_t hi) { rng::thread_generator().fill_normal(out.subspan(lo, hi - lo)); });
}

Storage vector_rand(uint64_t n) {
  if (n == 0) return empty_storage();
  OwnedBuffer b = allocate_count(n);
  if (n < PARALLEL_THRESHOLD)
    rng::thread_generator().fill_uniform(b.span());
  else
    par_fill_uniform(b.span());
  return storage_from_buffer(std::move(b));
}

Storage vector_randn(uint64_t n) {
  if (n == 0) return empty_storage();
  OwnedBuffer b = allocate_count(n);
  if (n < PARALLEL_THRESHOLD)
    rng::thread_generator().fill_normal(b.span());
  else
    par_fill_normal(b.span());
  return storage_from_buffer(std::move(b));
}

// Sequential at every length, so the values depend on n and the seed alone.
Storage vector_rand_seeded(uint64_t n, uint64_t seed) {
  OwnedBuffer b = allocate_count(n);
  rng::ChaCha12 g = rng::ChaCha12::from_seed(seed);
  g.fill_uniform(b.span());
  return storage_from_buffer(std::move(b));
}

Storage vector_randn_seeded(uint64_t n, uint64_t seed) {
  OwnedBuffer b = allocate_count(n);
  rng::ChaCha12 g = rng::ChaCha12::from_seed(seed);
  g.fill_normal(b.span());
  return storage_from_buffer(std::move(b));
}

}  // namespace zorva::vec
