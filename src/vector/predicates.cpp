#include "vector/predicates.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace zorva::vec {

namespace {

constexpr uint64_t kSignless = 0x7FFFFFFFFFFFFFFF;
constexpr uint64_t kInfBits = 0x7FF0000000000000;

// The tests look at the bits, so they hold whatever the floating-point
// environment and however the compiler treats NaN comparisons.
inline bool nan_of(double x) noexcept { return (std::bit_cast<uint64_t>(x) & kSignless) > kInfBits; }
inline bool inf_of(double x) noexcept { return (std::bit_cast<uint64_t>(x) & kSignless) == kInfBits; }
inline bool finite_of(double x) noexcept { return (std::bit_cast<uint64_t>(x) & kSignless) < kInfBits; }
// x - trunc(x) == 0: false for NaN and for both infinities (inf - inf is NaN).
inline bool integer_of(double x) noexcept { return x - std::trunc(x) == 0.0; }

inline uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) noexcept {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t pow_mod(uint64_t base, uint64_t e, uint64_t m) noexcept {
  uint64_t r = 1;
  base %= m;
  while (e) {
    if (e & 1) r = mul_mod(r, base, m);
    base = mul_mod(base, base, m);
    e >>= 1;
  }
  return r;
}

// One Miller-Rabin round: false when `a` proves n (odd, > a) composite.
bool strong_probable_prime(uint64_t n, uint64_t a, uint64_t d, int s) noexcept {
  uint64_t x = pow_mod(a, d, n);
  if (x == 1 || x == n - 1) return true;
  for (int r = 1; r < s; ++r) {
    x = mul_mod(x, x, n);
    if (x == n - 1) return true;
  }
  return false;
}

}  // namespace

uint64_t prime_candidate(double x) noexcept {
  double r = std::round(std::fabs(x));
  if (std::isnan(r)) return 0;
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// Trial division by every odd number up to the square root decides exactly
// which 64-bit integers are prime, but takes about 2^31 divisions near 2^64
// (and 2^25 near 2^53, the largest odd doubles). Small factors are found by
// division; what is left goes through Miller-Rabin with the first twelve
// primes as bases, which is exact below 3.3e24 and so gives the same answer
// as trial division for every 64-bit n.
bool is_prime_u64(uint64_t n) noexcept {
  if (n < 2) return false;
  if (n == 2) return true;
  if ((n & 1) == 0) return false;
  constexpr uint64_t kSmall[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t p : kSmall) {
    if (n == p) return true;
    if (n % p == 0) return false;
  }
  if (n < 41 * 41) return true;
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  constexpr uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t a : kBases)
    if (!strong_probable_prime(n, a, d, s)) return false;
  return true;
}

std::vector<uint8_t> values_predicate(Predicate p, std::span<const double> values) {
  std::vector<uint8_t> out(values.size());
  auto fill = [&](auto test) {
    for (size_t i = 0; i < values.size(); ++i) out[i] = test(values[i]) ? 1 : 0;
  };
  switch (p) {
    case Predicate::IsNan: fill(nan_of); break;
    case Predicate::IsInf: fill(inf_of); break;
    case Predicate::IsFinite: fill(finite_of); break;
    case Predicate::IsInteger: fill(integer_of); break;
    case Predicate::IsPrime: fill([](double x) { return is_prime_u64(prime_candidate(x)); }); break;
  }
  return out;
}

std::vector<uint8_t> vector_predicate(Predicate p, const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return {};
  OwnedBuffer scratch;
  return values_predicate(p, materialize(s, scratch));
}

}  // namespace zorva::vec
