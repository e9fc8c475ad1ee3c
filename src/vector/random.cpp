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

// A generator's way to fill a run: ChaCha12::fill_uniform or fill_normal.
using Fill = void (rng::ChaCha12::*)(std::span<double>);

// Parts of a single element are allowed: however the pool splits the range,
// each slot is written once, by the thread that owns its part.
template <Fill F>
void par_fill(std::span<double> out) {
  pool::for_range(out.size(), 1,
                  [&](size_t lo, size_t hi) { (rng::thread_generator().*F)(out.subspan(lo, hi - lo)); });
}

template <Fill F>
Storage filled(uint64_t n) {
  if (n == 0) return empty_storage();
  OwnedBuffer b = allocate_count(n);
  if (n < PARALLEL_THRESHOLD)
    (rng::thread_generator().*F)(b.span());
  else
    par_fill<F>(b.span());
  return storage_from_buffer(std::move(b));
}

// Sequential at every length, so the values depend on n and the seed alone.
template <Fill F>
Storage filled_seeded(uint64_t n, uint64_t seed) {
  OwnedBuffer b = allocate_count(n);
  rng::ChaCha12 g = rng::ChaCha12::from_seed(seed);
  (g.*F)(b.span());
  return storage_from_buffer(std::move(b));
}

}  // namespace

void par_fill_uniform(std::span<double> out) { par_fill<&rng::ChaCha12::fill_uniform>(out); }
void par_fill_normal(std::span<double> out) { par_fill<&rng::ChaCha12::fill_normal>(out); }

Storage vector_rand(uint64_t n) { return filled<&rng::ChaCha12::fill_uniform>(n); }
Storage vector_randn(uint64_t n) { return filled<&rng::ChaCha12::fill_normal>(n); }

Storage vector_rand_seeded(uint64_t n, uint64_t seed) { return filled_seeded<&rng::ChaCha12::fill_uniform>(n, seed); }
Storage vector_randn_seeded(uint64_t n, uint64_t seed) { return filled_seeded<&rng::ChaCha12::fill_normal>(n, seed); }

}  // namespace zorva::vec
