// The random-number engine: the ChaCha keystream, how 64-bit draws are cut
// from it, seed expansion, the uniform and normal samplers, the per-thread
// generators and the random vectors built on them.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/rng.hpp"
#include "harness.hpp"
#include "vector/random.hpp"

using namespace zorva;
using rng::ChaCha12;

namespace {

// A second, deliberately plain ChaCha: one block at a time, the state as the
// sixteen words of the ChaCha definition (words 12..15 given directly).
uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
void ref_quarter(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl32(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl32(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl32(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl32(x[b] ^ x[c], 7);
}
void ref_block(const uint32_t key[8], uint32_t w12, uint32_t w13, uint32_t w14, uint32_t w15, int rounds,
               uint32_t out[16]) {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int k = 0; k < 8; ++k) s[4 + k] = key[k];
  s[12] = w12;
  s[13] = w13;
  s[14] = w14;
  s[15] = w15;
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  for (int r = 0; r < rounds; r += 2) {
    ref_quarter(x, 0, 4, 8, 12);
    ref_quarter(x, 1, 5, 9, 13);
    ref_quarter(x, 2, 6, 10, 14);
    ref_quarter(x, 3, 7, 11, 15);
    ref_quarter(x, 0, 5, 10, 15);
    ref_quarter(x, 1, 6, 11, 12);
    ref_quarter(x, 2, 7, 8, 13);
    ref_quarter(x, 3, 4, 9, 14);
  }
  for (int k = 0; k < 16; ++k) out[k] = x[k] + s[k];
}

// The first `n` keystream words of a generator with this key (counter from 0,
// stream 0), computed block by block.
std::vector<uint32_t> ref_words(const uint32_t key[8], size_t n) {
  std::vector<uint32_t> w;
  for (uint64_t c = 0; w.size() < n; ++c) {
    uint32_t b[16];
    ref_block(key, static_cast<uint32_t>(c), static_cast<uint32_t>(c >> 32), 0, 0, 12, b);
    w.insert(w.end(), b, b + 16);
  }
  w.resize(n);
  return w;
}

uint64_t pair(const std::vector<uint32_t>& w, size_t lo) { return uint64_t{w[lo]} | (uint64_t{w[lo + 1]} << 32); }

}  // namespace

// The block function with 20 rounds reproduces the published ChaCha20 block
// (key 00..1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00); the
// 64-bit counter and stream words are the same four state words.
TEST(chacha_block_known_answer) {
  uint32_t key[8];
  for (int k = 0; k < 8; ++k)
    key[k] = uint32_t(4 * k) | uint32_t(4 * k + 1) << 8 | uint32_t(4 * k + 2) << 16 | uint32_t(4 * k + 3) << 24;
  const uint32_t expect[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                               0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                               0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  uint32_t ref[16];
  ref_block(key, 1, 0x09000000, 0x4a000000, 0, 20, ref);
  CHECK(std::memcmp(ref, expect, sizeof ref) == 0);

  uint32_t out[64];
  rng::chacha_blocks4(key, 1 | (uint64_t{0x09000000} << 32), 0x4a000000, 20, out);
  CHECK(std::memcmp(out, expect, sizeof expect) == 0);
  // The other three blocks are the next counters.
  for (int j = 1; j < 4; ++j) {
    ref_block(key, 1 + j, 0x09000000, 0x4a000000, 0, 20, ref);
    CHECK(std::memcmp(out + 16 * j, ref, sizeof ref) == 0);
  }
}

// Twelve rounds against the plain implementation, including counters whose
// four blocks carry into the high counter word and wrap at 2^64.
TEST(chacha12_blocks_match_plain_implementation) {
  const uint64_t counters[] = {0, 4, 0xfffffffeull, 0x123456789abcdefull, ~uint64_t{0} - 1};
  uint32_t key[8];
  ChaCha12::expand_seed(2024, key);
  for (uint64_t c : counters) {
    uint32_t out[64];
    rng::chacha_blocks4(key, c, 0x0123456789abcdefull, 12, out);
    for (int j = 0; j < 4; ++j) {
      const uint64_t cj = c + static_cast<uint64_t>(j);
      uint32_t ref[16];
      ref_block(key, static_cast<uint32_t>(cj), static_cast<uint32_t>(cj >> 32), 0x89abcdef, 0x01234567, 12, ref);
      CHECK(std::memcmp(out + 16 * j, ref, sizeof ref) == 0);
    }
  }
}

// Seed 0: s = 11634580027462260723 = 0xa17654e46fbe17f3 after one step;
// ((s >> 18) ^ s) >> 27 truncated is 0x2ecf973f, s >> 59 is 20, and rotating
// 0x2ecf973f right by 20 gives 0xf973f2ec.
TEST(pcg32_seed_expansion) {
  uint32_t key[8];
  ChaCha12::expand_seed(0, key);
  CHECK(key[0] == 0xf973f2ec);
  CHECK(key[1] == 0x45cdb581);
  CHECK(key[7] == 0xfe7d8ad7);
  ChaCha12::expand_seed(42, key);
  const uint32_t k42[8] = {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169,
                           0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4};
  CHECK(std::memcmp(key, k42, sizeof key) == 0);

  // A seeded generator is the byte-keyed generator of that key.
  uint8_t bytes[32];
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<uint8_t>(k42[k] >> (8 * b));
  ChaCha12 a = ChaCha12::from_seed(42), b(bytes);
  for (int i = 0; i < 300; ++i) CHECK(a.next_u64() == b.next_u64());
}

// The keystream of a seeded generator: counter 0 and up, stream 0, four
// blocks per refill.
TEST(seeded_keystream_across_refills) {
  uint32_t key[8];
  ChaCha12::expand_seed(99, key);
  const std::vector<uint32_t> w = ref_words(key, 64 * 5);
  ChaCha12 g = ChaCha12::from_seed(99);
  CHECK(g.word_index() == 64);
  CHECK(g.block_counter() == 0);
  for (size_t i = 0; i < w.size(); ++i) CHECK(g.next_u32() == w[i]);
  CHECK(g.block_counter() == 20);
}

// Draws of 64 bits: from an empty buffer words 0 and 1; then pairs; a draw
// starting on word 63 takes word 63 low and the next refill's word 0 high.
TEST(draw_rule_across_buffer_boundaries) {
  uint32_t key[8];
  ChaCha12::expand_seed(5, key);
  const std::vector<uint32_t> w = ref_words(key, 64 * 3);

  // Even alignment: draw 32 is the first of the second refill.
  ChaCha12 even = ChaCha12::from_seed(5);
  for (size_t d = 0; d < 32; ++d) CHECK(even.next_u64() == pair(w, 2 * d));
  CHECK(even.word_index() == 64);
  CHECK(even.block_counter() == 4);
  CHECK(even.next_u64() == pair(w, 64));
  CHECK(even.word_index() == 2);
  CHECK(even.block_counter() == 8);

  // Odd alignment: one 32-bit word first, so draw 31 (counting that word as
  // draw 0) starts on word 63 and spans the refill.
  ChaCha12 odd = ChaCha12::from_seed(5);
  CHECK(odd.next_u32() == w[0]);
  for (size_t d = 1; d <= 31; ++d) CHECK(odd.next_u64() == pair(w, 2 * d - 1));
  CHECK(odd.word_index() == 63);
  CHECK(odd.block_counter() == 4);
  CHECK(odd.next_u64() == (uint64_t{w[63]} | (uint64_t{w[64]} << 32)));
  CHECK(odd.word_index() == 1);
  CHECK(odd.block_counter() == 8);
  CHECK(odd.next_u64() == pair(w, 65));
  CHECK(odd.next_u64() == pair(w, 67));
}

TEST(uniform_values) {
  CHECK(ChaCha12::uniform_from(0) == 0.0);
  CHECK(ChaCha12::uniform_from(~uint64_t{0}) == 1.0 - 0x1p-53);
  CHECK(ChaCha12::uniform_from(uint64_t{1} << 11) == 0x1p-53);
  CHECK(ChaCha12::uniform_from((uint64_t{1} << 11) - 1) == 0.0);  // the low 11 bits are dropped
  CHECK(ChaCha12::open_uniform_from(0) == 0x1p-53);
  CHECK(ChaCha12::open_uniform_from(~uint64_t{0}) == 1.0 - 0x1p-53);
  CHECK(ChaCha12::open_uniform_from(uint64_t{1} << 12) == 3 * 0x1p-53);

  ChaCha12 g = ChaCha12::from_seed(11);
  double sum = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double u = g.uniform();
    CHECK(u >= 0.0 && u < 1.0);
    const double scaled = u * 0x1p53;
    CHECK(scaled == std::floor(scaled));
    sum += u;
  }
  CHECK(std::fabs(sum / n - 0.5) < 0.005);

  // The uniform of a draw is the uniform of the same generator's raw draw.
  ChaCha12 a = ChaCha12::from_seed(12), b = ChaCha12::from_seed(12);
  for (int i = 0; i < 100; ++i) CHECK(a.uniform() == static_cast<double>(b.next_u64() >> 11) * 0x1p-53);
}

TEST(normal_tables) {
  const rng::ZigguratTables& t = rng::normal_tables();
  CHECK(t.x[0] == 3.91075795953709);
  CHECK(t.x[1] == 3.654152885361009);
  CHECK(t.x[2] == 3.4492782985609645);
  CHECK(t.x[255] == 0.2152418959132738);
  CHECK(t.x[256] == 0.0);
  CHECK(t.f[0] == 0.000477467764586655);
  CHECK(t.f[3] == 0.004037972593371872);
  CHECK(t.f[94] == 0.2064054063986793);
  CHECK(t.f[256] == 1.0);
  for (int i = 0; i < 256; ++i) {
    CHECK(t.x[i + 1] < t.x[i]);
    CHECK(t.f[i + 1] > t.f[i]);
  }
  // Every entry, bit for bit: an FNV-1a hash over the little-endian bytes of
  // x[0..256] then f[0..256], from the same recurrence evaluated with
  // correctly rounded exp and log. A libm that rounds one entry differently
  // changes the samples of a whole layer.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 8; ++b) {
      h ^= (bits >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  };
  for (double v : t.x) mix(v);
  for (double v : t.f) mix(v);
  CHECK(h == 0x1f8fee910bd09ebfull);
}

// Values computed independently (a separate implementation of the keystream,
// draw rule and sampler); element 42646 of seed 7 comes from the tail.
TEST(seeded_golden_values) {
  vec::Storage u = vec::vector_rand_seeded(5, 42);
  const double u42[5] = {0x1.0d98eec6444e4p-1, 0x1.15e014267f5aap-1, 0x1.45dec0e3bca26p-1, 0x1.9fa4b5e3f5d8cp-2,
                         0x1.19561bff02330p-5};
  CHECK(u.kind() == vec::Storage::kInline && u.len() == 5);
  for (int i = 0; i < 5; ++i) CHECK(u.at(i) == u42[i]);

  vec::Storage z = vec::vector_randn_seeded(42647, 7);
  const double z7[6] = {-0x1.0b27d67aacdf2p+0, -0x1.274b7c1da9511p-1, -0x1.6c2986a829d22p-1,
                        0x1.dc5a63c560632p-4,  -0x1.104e363da2c54p-1, 0x1.7ce3f04ab984dp-1};
  for (int i = 0; i < 6; ++i) CHECK(z.at(i) == z7[i]);
  CHECK(z.at(19999) == -0x1.e07a2fe271d20p-4);
  CHECK(z.at(42646) == -0x1.e4d144450aa9ep+1);
  CHECK(std::fabs(z.at(42646)) > rng::kNormalTailStart);
}

TEST(normal_moments) {
  ChaCha12 g = ChaCha12::from_seed(2718);
  const int n = 1000000;
  double sum = 0, sq = 0;
  int below_one = 0, tail = 0;
  for (int i = 0; i < n; ++i) {
    const double z = g.normal();
    CHECK(std::isfinite(z));
    sum += z;
    sq += z * z;
    below_one += z < 1.0;
    tail += std::fabs(z) > rng::kNormalTailStart;
  }
  const double mean = sum / n, var = sq / n - mean * mean;
  CHECK(std::fabs(mean) < 0.01);
  CHECK(std::fabs(var - 1.0) < 0.01);
  CHECK(std::fabs(below_one / double(n) - 0.841345) < 0.002);  // Phi(1)
  // P(|Z| > R) = 2.58e-4: about 258 samples, the tail sampler's share.
  CHECK(tail > 180 && tail < 340);
}

TEST(seeded_vectors_are_prefixes) {
  vec::Storage a = vec::vector_rand_seeded(5, 42), b = vec::vector_rand_seeded(100, 42);
  vec::Storage c = vec::vector_rand_seeded(5, 43);
  CHECK(b.kind() == vec::Storage::kHeap && b.len() == 100);
  bool differs = false;
  for (int i = 0; i < 5; ++i) {
    CHECK(a.at(i) == b.at(i));
    differs |= a.at(i) != c.at(i);
  }
  CHECK(differs);
  vec::Storage z1 = vec::vector_randn_seeded(33, 9), z2 = vec::vector_randn_seeded(20000, 9);
  vec::Storage z3 = vec::vector_randn_seeded(33, 9);
  for (int i = 0; i < 33; ++i) {
    CHECK(z1.at(i) == z2.at(i));
    CHECK(z1.at(i) == z3.at(i));
  }
  CHECK(vec::vector_rand_seeded(0, 1).len() == 0);
  CHECK(vec::vector_randn_seeded(0, 1).len() == 0);
}

TEST(per_thread_random_vectors) {
  CHECK(vec::vector_rand(0).len() == 0);
  vec::Storage small = vec::vector_rand(32);
  CHECK(small.kind() == vec::Storage::kInline && small.len() == 32);
  for (const uint64_t n : {uint64_t{33}, uint64_t{8191}, uint64_t{8192}, uint64_t{100000}}) {
    vec::Storage u = vec::vector_rand(n);
    CHECK(u.kind() == vec::Storage::kHeap && u.len() == n);
    double sum = 0;
    for (double v : u.contiguous()) {
      CHECK(v >= 0.0 && v < 1.0);
      CHECK(v * 0x1p53 == std::floor(v * 0x1p53));
      sum += v;
    }
    if (n >= 8192) CHECK(std::fabs(sum / double(n) - 0.5) < 0.02);
  }
  for (const uint64_t n : {uint64_t{8191}, uint64_t{100000}}) {
    vec::Storage z = vec::vector_randn(n);
    CHECK(z.len() == n);
    double sum = 0, sq = 0;
    for (double v : z.contiguous()) {
      CHECK(std::isfinite(v));
      sum += v;
      sq += v * v;
    }
    const double mean = sum / double(n), var = sq / double(n) - mean * mean;
    CHECK(std::fabs(mean) < 0.06);
    CHECK(std::fabs(var - 1.0) < 0.08);
  }
  // Two calls draw on, they do not restart.
  vec::Storage p = vec::vector_rand(10), q = vec::vector_rand(10);
  bool differs = false;
  for (int i = 0; i < 10; ++i) differs |= p.at(i) != q.at(i);
  CHECK(differs);
}

// The pool fills write every slot, however the range is split.
TEST(pool_fills_cover_every_slot) {
  std::vector<double> out(300001, std::nan(""));
  vec::par_fill_uniform(out);
  for (double v : out) CHECK(v >= 0.0 && v < 1.0);
  std::fill(out.begin(), out.end(), std::nan(""));
  vec::par_fill_normal(out);
  for (double v : out) CHECK(std::isfinite(v));
}

TEST(thread_generators_are_separate) {
  ChaCha12& mine = rng::thread_generator();
  CHECK(&mine == &rng::thread_generator());
  ChaCha12* other = nullptr;
  uint64_t theirs = 0;
  std::thread t([&] {
    other = &rng::thread_generator();
    theirs = other->next_u64();
  });
  t.join();
  CHECK(other != &mine);
  CHECK(mine.next_u64() != theirs);
}

// A fresh thread's generator renews its key after 65,536 bytes: the block
// counter starts over.
TEST(thread_generator_reseeds) {
  bool ok = false;
  std::thread t([&] {
    ChaCha12& g = rng::thread_generator();
    if (g.block_counter() != 0) return;
    for (int i = 0; i < 8192; ++i) g.next_u64();  // exactly 65,536 bytes
    if (g.block_counter() != 1024 || g.word_index() != 64) return;
    g.next_u64();
    ok = g.block_counter() == 4 && g.word_index() == 2;
  });
  t.join();
  CHECK(ok);
}

// After fork the child draws new values, not the parent's continuation.
TEST(thread_generator_reseeds_after_fork) {
  ChaCha12& g = rng::thread_generator();
  g.next_u64();  // part of the buffer is still unread
  int fds[2];
  CHECK(pipe(fds) == 0);
  const pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    uint64_t v[4];
    ChaCha12& c = rng::thread_generator();
    for (auto& x : v) x = c.next_u64();
    const ssize_t wrote = write(fds[1], v, sizeof v);
    _exit(wrote == ssize_t(sizeof v) && c.block_counter() == 4 ? 0 : 1);
  }
  close(fds[1]);
  uint64_t parent[4], child[4];
  for (auto& x : parent) x = g.next_u64();
  CHECK(read(fds[0], child, sizeof child) == ssize_t(sizeof child));
  close(fds[0]);
  int status = 0;
  CHECK(waitpid(pid, &status, 0) == pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(std::memcmp(parent, child, sizeof parent) != 0);
  CHECK(parent[0] != child[0]);
}
