// Arrays made from a shape or a range: fills, identity, random draws, ranges.
#include <cmath>
#include <limits>

#include "array/array.hpp"
#include "core/pool.hpp"
#include "core/rng.hpp"

namespace zorva::arr {

Result<Array> array_zeros(Dims shape) {
  const uint64_t n = ZTRY(shape_size(shape));
  return array_from_parts(vec::OwnedBuffer::zeroed(n), std::move(shape));
}

Result<Array> array_full(Dims shape, double value) {
  // +0.0 fills come from zeroed memory; -0.0 is written like any other value.
  if (value == 0.0 && !std::signbit(value)) return array_zeros(std::move(shape));
  const uint64_t n = ZTRY(shape_size(shape));
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  std::fill_n(b.data(), n, value);
  return array_from_parts(std::move(b), std::move(shape));
}

Result<Array> array_ones(Dims shape) { return array_full(std::move(shape), 1.0); }

namespace {
template <class Fill>
Result<Array> random_fill(Dims shape, Fill fill) {
  const uint64_t n = ZTRY(shape_size(shape));
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  double* out = b.data();
  if (n < PARALLEL_THRESHOLD) {
    fill(rng::thread_generator(), std::span<double>(out, n));
  } else {
    // Each part drawn by the worker that runs it, from that worker's own generator.
    pool::for_range(n, 1,
                    [&](size_t lo, size_t hi) { fill(rng::thread_generator(), std::span<double>(out + lo, hi - lo)); });
  }
  return array_from_parts(std::move(b), std::move(shape));
}
}  // namespace

Result<Array> array_randn(Dims shape) {
  return random_fill(std::move(shape), [](rng::ChaCha12& g, std::span<double> s) { g.fill_normal(s); });
}

Result<Array> array_rand_uniform(Dims shape) {
  return random_fill(std::move(shape), [](rng::ChaCha12& g, std::span<double> s) { g.fill_uniform(s); });
}

Result<Array> array_eye(uint64_t n) {
  Dims shape{n, n};
  ZTRY(shape_size(shape));
  Array a = ZTRY(array_zeros(shape));
  std::span<double> v = a.storage.mutable_values();
  for (uint64_t i = 0; i < n; ++i) v[i * (n + 1)] = 1.0;
  return a;
}

namespace {
// The count of a range: ceil(q) raised to 0 when smaller or not a number,
// saturating at the largest count (which no allocation then satisfies).
uint64_t range_count(double q) {
  const double c = std::ceil(q);
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(c);
}
}  // namespace

Result<Array> array_arange(double start, double stop, double step) {
  if (step == 0.0) return err::ValueError("step=0");
  const uint64_t n = range_count((stop - start) / step);
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  double* out = b.data();
  for (uint64_t i = 0; i < n; ++i) out[i] = vec::range_at(start, step, i);
  return array_from_parts(std::move(b), Dims{1, n});
}

Result<Array> array_linspace(double start, double stop, uint64_t n) {
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  double* out = b.data();
  if (n == 1) {
    out[0] = start;
  } else if (n > 1) {
    const double d = (stop - start) / static_cast<double>(n - 1);
    for (uint64_t i = 0; i < n; ++i) out[i] = vec::range_at(start, d, i);
  }
  return array_from_parts(std::move(b), Dims{1, n});
}

}  // namespace zorva::arr
