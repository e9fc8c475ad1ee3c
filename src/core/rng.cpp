#include "core/rng.hpp"

#include "core/mathfn.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "core/fatal.hpp"

namespace zorva::rng {

// ---- block function -----------------------------------------------------------

namespace {

// Four blocks side by side: lane j of every state word belongs to block j,
// so each step of a quarter round is one 4-wide vector operation.
using Lanes = uint32_t __attribute__((vector_size(16)));

inline Lanes rotl(Lanes v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

// Half a quarter round, rotating d by r and b by s.
inline void half_quarter(Lanes& a, Lanes& b, Lanes& c, Lanes& d, int r, int s) noexcept {
  a += b;
  d ^= a;
  d = rotl(d, r);
  c += d;
  b ^= c;
  b = rotl(b, s);
}

inline void quarter(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
  half_quarter(a, b, c, d, 16, 12);
  half_quarter(a, b, c, d, 8, 7);
}

inline Lanes splat(uint32_t v) noexcept { return Lanes{v, v, v, v}; }

}  // namespace

void chacha_blocks4(const uint32_t key[8], uint64_t counter, uint64_t stream, int rounds, uint32_t out[64]) noexcept {
  Lanes in[16];
  in[0] = splat(0x61707865u);  // "expa"
  in[1] = splat(0x3320646eu);  // "nd 3"
  in[2] = splat(0x79622d32u);  // "2-by"
  in[3] = splat(0x6b206574u);  // "te k"
  for (int k = 0; k < 8; ++k) in[4 + k] = splat(key[k]);
  for (int j = 0; j < 4; ++j) {
    const uint64_t c = counter + static_cast<uint64_t>(j);  // wraps like the 64-bit counter
    in[12][j] = static_cast<uint32_t>(c);
    in[13][j] = static_cast<uint32_t>(c >> 32);
  }
  in[14] = splat(static_cast<uint32_t>(stream));
  in[15] = splat(static_cast<uint32_t>(stream >> 32));

  Lanes x[16];
  for (int k = 0; k < 16; ++k) x[k] = in[k];
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int k = 0; k < 16; ++k) x[k] += in[k];
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 16; ++k) out[16 * j + k] = x[k][j];
}

// ---- ziggurat tables ----------------------------------------------------------

namespace {

#include "core/normal_tables.inc"

// The tables are constants rather than computed at start-up: a maths library
// that rounded one entry differently would change seeded normal vectors. They
// follow X[0] = V / f(R), X[1] = R, X[i+1] = sqrt(-2 ln(V / X[i] + f(X[i]))),
// X[256] = 0 and F[i] = f(X[i]) with f(x) = exp(-x^2 / 2), each correctly
// rounded, except F[0], F[3] and F[94], which are held at fixed values.
ZigguratTables build_normal_tables() noexcept {
  ZigguratTables t;
  for (int i = 0; i < 257; ++i) {
    t.x[i] = kZigX[i];
    t.f[i] = kZigF[i];
  }
  return t;
}

// The tail beyond R (Marsaglia's method): t = ln(a) / R, y = ln(b), accepted
// once -2y >= t^2; the sample is R - t away from zero on the side of u.
template <class Gen>
double normal_tail(Gen& g, bool negative) {
  const double r = kNormalTailStart;
  double t, y;
  do {
    const double a = ChaCha12::open_uniform_from(g.next_u64());
    const double b = ChaCha12::open_uniform_from(g.next_u64());
    t = mathfn::log(a) / r;
    y = mathfn::log(b);
  } while (-2.0 * y < t * t);
  return negative ? t - r : r - t;
}

template <class Gen>
inline double normal_sample(Gen& g, const ZigguratTables& t) {
  for (;;) {
    const uint64_t w = g.next_u64();
    const unsigned i = static_cast<unsigned>(w & 255);
    // The 52 bits above the layer bits as a float in [2, 4), minus 3.
    const double u = static_cast<double>(w >> 12) * 0x1p-51 - 1.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) [[likely]]
      return x;
    if (i == 0) return normal_tail(g, u < 0.0);
    const double f = ChaCha12::uniform_from(g.next_u64());
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * f < mathfn::exp(-x * x / 2.0)) return x;
  }
}

// The exponential ziggurat: layer i spans [0, x[i]); a point below x[i + 1]
// lies under the density for sure. The base layer's overhang beyond R is the
// tail, which for the exponential is R plus a fresh exponential sample.
ZigguratTables build_exponential_tables() noexcept {
  ZigguratTables t;
  const double r = kExpTailStart, v = kExpLayerArea;
  t.x[0] = v / mathfn::exp(-r);
  t.x[1] = r;
  for (int i = 1; i < 256; ++i) t.x[i + 1] = -mathfn::log(v / t.x[i] + mathfn::exp(-t.x[i]));
  t.x[256] = 0.0;
  for (int i = 0; i < 257; ++i) t.f[i] = mathfn::exp(-t.x[i]);
  return t;
}

template <class Gen>
inline double exponential_sample(Gen& g, const ZigguratTables& t) {
  double shift = 0.0;
  for (;;) {
    const uint64_t w = g.next_u64();
    const unsigned i = static_cast<unsigned>(w & 255);
    const double u = ChaCha12::uniform_from(w);  // bits 11..63, apart from the layer bits
    const double x = u * t.x[i];
    if (x < t.x[i + 1]) [[likely]]
      return shift + x;
    if (i == 0) {
      // Memoryless tail: R plus another exponential sample.
      shift += kExpTailStart;
      continue;
    }
    const double f = ChaCha12::uniform_from(g.next_u64());
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * f < mathfn::exp(-x)) return shift + x;
  }
}

}  // namespace

const ZigguratTables& exponential_tables() noexcept {
  static const ZigguratTables tables = build_exponential_tables();
  return tables;
}

const ZigguratTables& normal_tables() noexcept {
  static const ZigguratTables tables = build_normal_tables();
  return tables;
}

// ---- the generator --------------------------------------------------------------

namespace {
// Key bytes as eight little-endian words, whatever the host's byte order.
void key_words(const uint8_t bytes[32], uint32_t words[8]) noexcept {
  for (int k = 0; k < 8; ++k)
    words[k] = uint32_t{bytes[4 * k]} | (uint32_t{bytes[4 * k + 1]} << 8) | (uint32_t{bytes[4 * k + 2]} << 16) |
               (uint32_t{bytes[4 * k + 3]} << 24);
}
}  // namespace

ChaCha12::ChaCha12(std::span<const uint8_t, 32> key) noexcept {
  uint32_t words[8];
  key_words(key.data(), words);
  rekey(words);
}

void ChaCha12::expand_seed(uint64_t seed, uint32_t key[8]) noexcept {
  uint64_t s = seed;
  for (int k = 0; k < 8; ++k) {
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const uint32_t xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    const unsigned rot = static_cast<unsigned>(s >> 59);
    key[k] = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
}

ChaCha12 ChaCha12::from_seed(uint64_t seed) noexcept {
  uint32_t key[8];
  expand_seed(seed, key);
  ChaCha12 g;
  g.rekey(key);
  return g;
}

void ChaCha12::rekey(const uint32_t key[8]) noexcept {
  std::memcpy(key_, key, sizeof key_);
  counter_ = 0;
  index_ = kBufferWords;
  bytes_since_seed_ = 0;
}

void ChaCha12::refill() {
  if (reseeds_ && bytes_since_seed_ >= kReseedBytes) [[unlikely]]
    reseed_from_os();
  chacha_blocks4(key_, counter_, 0, kRounds, buf_);
  counter_ += 4;
  bytes_since_seed_ += kBufferWords * sizeof(uint32_t);
}

uint64_t ChaCha12::next_u64_slow() {
  if (index_ == kBufferWords - 1) {
    const uint64_t lo = buf_[kBufferWords - 1];
    refill();
    index_ = 1;
    return lo | (uint64_t{buf_[0]} << 32);
  }
  refill();
  index_ = 2;
  return uint64_t{buf_[0]} | (uint64_t{buf_[1]} << 32);
}

double ChaCha12::normal() { return normal_sample(*this, normal_tables()); }

void ChaCha12::fill_uniform(std::span<double> out) {
  for (double& v : out) v = uniform_from(next_u64());
}

void ChaCha12::fill_normal(std::span<double> out) {
  const ZigguratTables& t = normal_tables();
  for (double& v : out) v = normal_sample(*this, t);
}

double ChaCha12::exponential() { return exponential_sample(*this, exponential_tables()); }

void ChaCha12::fill_exponential(std::span<double> out) {
  const ZigguratTables& t = exponential_tables();
  for (double& v : out) v = exponential_sample(*this, t);
}

// ---- per-thread generators --------------------------------------------------------

namespace {

// 0 on success, else the errno of the failed call.
int os_entropy(uint8_t* p, size_t n) noexcept {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

// Constant-initialised and trivially destructible, so reaching them costs a
// plain thread-local access, and the fork handler may touch them.
thread_local ChaCha12* tls_generator = nullptr;

}  // namespace

struct ThreadGeneratorHooks {
  static ChaCha12& slot() {
    thread_local ChaCha12 generator;
    return generator;
  }
  // In the child of a fork: drop the buffered words (the parent may still
  // hand them out) and rekey from the OS on the next draw.
  static void after_fork_in_child() noexcept {
    if (ChaCha12* g = tls_generator) {
      g->index_ = ChaCha12::kBufferWords;
      g->bytes_since_seed_ = ChaCha12::kReseedBytes;
    }
  }
};

void ChaCha12::reseed_from_os() {
  uint8_t bytes[32];
  if (int err = os_entropy(bytes, sizeof bytes))
    fatal("could not reseed the per-thread random generator: " + std::system_category().message(err));
  uint32_t key[8];
  key_words(bytes, key);
  rekey(key);
}

ChaCha12& thread_generator() {
  if (ChaCha12* g = tls_generator) [[likely]]
    return *g;
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, &ThreadGeneratorHooks::after_fork_in_child); });
  uint8_t bytes[32];
  if (int err = os_entropy(bytes, sizeof bytes))
    fatal("failed to initialise the per-thread random generator: " + std::system_category().message(err));
  ChaCha12& g = ThreadGeneratorHooks::slot();
  g = ChaCha12(std::span<const uint8_t, 32>(bytes));
  g.reseeds_ = true;
  tls_generator = &g;
  return g;
}

}  // namespace zorva::rng
