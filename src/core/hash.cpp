/*
 * SipHash-1-3: one round for each 8-byte word, then three final rounds. value_hash lays out up to
 * eight doubles as little-endian bytes and hashes them with both keys zero.
 */
#include "core/hash.hpp"

#include <bit>
#include <cstring>

namespace zorva {

namespace {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

uint64_t siphash13(const unsigned char* data, size_t len, uint64_t k0, uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) s.compress(load_le(data + i, 8));
  // The last word keeps the length's low byte on top and the 0 to 7 leftover bytes below it: for
  // len 11, full is 8 and three bytes are loaded.
  uint64_t last = (static_cast<uint64_t>(len) << 56) | load_le(data + full, len - full);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

int64_t value_hash(const double* values, size_t n) {
  unsigned char bytes[64];
  // Only the first eight values count; any further ones leave the hash unchanged.
  for (size_t i = 0; i < n && i < 8; ++i) {
    // -0.0 compares equal to 0.0, so both zeros hash as +0.0.
    double v = values[i] == 0.0 ? 0.0 : values[i];
    uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  int64_t h = static_cast<int64_t>(siphash13(bytes, 8 * (n < 8 ? n : 8)));
  // -1 is the error return of a Python hash, so it becomes -2.
  return h == -1 ? -2 : h;
}

}  // namespace zorva
