#include "signal/convolution.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "core/pool.hpp"

namespace zorva::signal {

std::optional<ConvolveMode> parse_convolve_mode(std::string_view text) noexcept {
  if (text == "full") return ConvolveMode::Full;
  if (text == "same") return ConvolveMode::Same;
  if (text == "valid") return ConvolveMode::Valid;
  return std::nullopt;
}

uint64_t convolution_size(uint64_t n, uint64_t m) {
  // n + m - 1 must not wrap, and its power of two must stay representable.
  constexpr uint64_t kMaxFull = uint64_t{1} << 62;
  if (n > kMaxFull || m > kMaxFull - n + 1) throw std::bad_alloc();
  return std::bit_ceil(n + m - 1);
}

namespace {
// From this size on (2^16 points, about 2 ms of transforms) the two forward
// transforms run at once when the pool has two workers or more.
constexpr uint64_t kTogetherFrom = uint64_t{1} << 16;
}  // namespace

vec::Storage fft_convolve(std::span<const double> signal, std::span<const double> kernel, ConvolveMode mode,
                          FftPlanCache& cache) {
  const uint64_t n = signal.size(), m = kernel.size();
  if (n == 0 || m == 0) return vec::empty_storage();
  const uint64_t full = n + m - 1;
  const uint64_t size = convolution_size(n, m);

  uint64_t lo = 0, hi = full;
  switch (mode) {
    case ConvolveMode::Full: break;
    case ConvolveMode::Same:
      lo = (m - 1) / 2;
      hi = lo + n;
      break;
    case ConvolveMode::Valid:
      // Nothing to compute when no output escapes the zero extension.
      if (n < m) return vec::empty_storage();
      lo = m - 1;
      hi = n;
      break;
  }

  // Both operands are real, so are their spectra's halves and the result:
  // real-data transforms of half the work, into spectra of size / 2 + 1
  // bins. Each operand is laid, padded with zeros, in its spectrum's buffer
  // and transformed there, and the result comes back in place of the
  // product. Long operands are transformed at once on two workers.
  const size_t bins = static_cast<size_t>(size / 2 + 1);
  const size_t spectrum = size % 2 == 0 ? 2 * bins : static_cast<size_t>(2 * size);
  vec::OwnedBuffer a = vec::OwnedBuffer::allocate(spectrum);
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(spectrum);
  const auto transform = [&](std::span<const double> values, double* out) {
    pool::copy_doubles(values.data(), out, values.size());
    std::fill(out + values.size(), out + size, 0.0);
    forward_fft_raw(out, size, out, cache);
  };
  if (size >= kTogetherFrom && pool::threads() >= 2) {
    pool::for_parts(2, 1, [&](size_t part, size_t, size_t) {
      if (part == 0)
        transform(signal, a.data());
      else
        transform(kernel, b.data());
    });
  } else {
    transform(signal, a.data());
    transform(kernel, b.data());
  }
  // C = A * B, each product rounded on its own (no fused operations).
  double* pa = a.data();
  const double* pb = b.data();
  for (size_t k = 0; k < bins; ++k) {
    const double ar = pa[2 * k], ai = pa[2 * k + 1];
    const double br = pb[2 * k], bi = pb[2 * k + 1];
    const double rr = ar * br, ii = ai * bi, ir = ai * br, ri = ar * bi;
    pa[2 * k] = rr - ii;
    pa[2 * k + 1] = ir + ri;
  }
  b = vec::OwnedBuffer();
  // Back in place: the result is the first `size` doubles of A.
  inverse_fft_raw(pa, size, pa, cache);

  const double scale = static_cast<double>(size);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(static_cast<size_t>(hi - lo));
  double* o = out.data();
  for (uint64_t j = lo; j < hi; ++j) o[j - lo] = pa[j] / scale;
  return vec::storage_from_buffer(std::move(out));
}

}  // namespace zorva::signal
