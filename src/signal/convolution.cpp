#include "signal/convolution.hpp"

#include <bit>
#include <new>
#include <vector>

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

  std::vector<double> a = forward_fft(signal, size, cache);
  std::vector<double> b = forward_fft(kernel, size, cache);
  // C = A * B, each product rounded on its own (no fused operations).
  double* pa = a.data();
  const double* pb = b.data();
  for (uint64_t k = 0; k < size; ++k) {
    const double ar = pa[2 * k], ai = pa[2 * k + 1];
    const double br = pb[2 * k], bi = pb[2 * k + 1];
    const double rr = ar * br, ii = ai * bi, ir = ai * br, ri = ar * bi;
    pa[2 * k] = rr - ii;
    pa[2 * k + 1] = ir + ri;
  }
  b = std::vector<double>();

  return vec::storage_from_buffer(inverse_fft_real(a, lo, hi, cache));
}

}  // namespace zorva::signal
