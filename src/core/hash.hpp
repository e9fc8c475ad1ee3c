// Value hashes of the scalar classes: SipHash-1-3 with both keys zero over
// the little-endian bit patterns, zeros of either sign taken as +0.0, -1
// replaced by -2. Not the interpreter's numeric hash.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zorva {

uint64_t siphash13(const unsigned char* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0);
int64_t value_hash(const double* values, size_t n);

// MurmurHash3's 64-bit finaliser: every input bit reaches every output bit,
// so the low bits of the result spread keys over a power-of-two table.
inline uint64_t mix64(uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace zorva
