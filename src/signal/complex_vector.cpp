#include "signal/complex_vector.hpp"

#include <algorithm>

#include "core/mathfn.hpp"
#include "core/pool.hpp"

namespace zorva::signal {

namespace {

// Elements split out of the interleaved run per step, so that the array forms
// of the maths functions see two plain runs held on the stack.
constexpr size_t kBlock = 256;
// The smallest share of a map a worker is given: below it, handing parts to
// the pool costs more than the hypot or atan2 calls it would spread. The
// array and scalar forms give the same bits, so the split never shows in the
// result.
constexpr size_t kMinPart = 2048;

using PairFn = void (*)(const double*, const double*, double*, size_t) noexcept;

// out[i] = f(first[i], second[i]) where (first, second) is (re, im), or
// (im, re) when `swapped`.
vec::Storage map_pairs(std::span<const double> z, PairFn f, bool swapped) {
  const size_t n = z.size() / 2;
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(n);
  const double* src = z.data();
  double* dst = out.data();
  pool::for_parts(n, pool::part_length(n, kMinPart), [&](size_t, size_t begin, size_t end) {
    double re[kBlock], im[kBlock];
    for (size_t i = begin; i < end; i += kBlock) {
      const size_t k = std::min(kBlock, end - i);
      const double* p = src + 2 * i;
      for (size_t j = 0; j < k; ++j) {
        re[j] = p[2 * j];
        im[j] = p[2 * j + 1];
      }
      if (swapped) {
        f(im, re, dst + i, k);
      } else {
        f(re, im, dst + i, k);
      }
    }
  });
  return vec::storage_from_buffer(std::move(out));
}

}  // namespace

ComplexVector interleave(std::span<const double> re, std::span<const double> im) {
  ComplexVector v;
  v.values.resize(2 * re.size());
  for (size_t i = 0; i < re.size(); ++i) {
    v.values[2 * i] = re[i];
    v.values[2 * i + 1] = im[i];
  }
  return v;
}

void zero_unkept(ComplexVector& v, std::span<const uint8_t> keep) noexcept {
  double* p = v.values.data();
  for (size_t i = 0; i < keep.size(); ++i) {
    if (!keep[i]) {
      p[2 * i] = 0.0;
      p[2 * i + 1] = 0.0;
    }
  }
}

vec::Storage complex_magnitudes(std::span<const double> interleaved) {
  return map_pairs(interleaved, mathfn::hypot, false);
}

vec::Storage complex_phases(std::span<const double> interleaved) { return map_pairs(interleaved, mathfn::atan2, true); }

}  // namespace zorva::signal
