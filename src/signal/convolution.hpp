// Linear convolution of two real sequences by the FFT: both transformed at
// one power-of-two size that holds the whole result, multiplied bin by bin
// and transformed back. Plain C++: no Python here.
#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "signal/fft.hpp"
#include "vector/storage.hpp"

namespace zorva::signal {

// Which part of the full result (length n + m - 1) is kept:
//   Full   all of it;
//   Same   n values centred like the signal, from offset (m - 1) / 2;
//   Valid  the n - m + 1 values that need no zero extension (none if n < m).
enum class ConvolveMode : uint8_t { Full, Same, Valid };

// "full", "same" or "valid", compared exactly; nothing for any other text.
std::optional<ConvolveMode> parse_convolve_mode(std::string_view text) noexcept;

// The smallest power of two holding the full result of lengths n and m
// (both at least 1); std::bad_alloc when no buffer could hold it.
uint64_t convolution_size(uint64_t n, uint64_t m);

// The convolution of `signal` with `kernel`, the part `mode` keeps. An empty
// operand gives an empty result.
vec::Storage fft_convolve(std::span<const double> signal, std::span<const double> kernel, ConvolveMode mode,
                          FftPlanCache& cache = FftPlanCache::global());

}  // namespace zorva::signal
