// The random-number engine: a ChaCha generator with 12 rounds, uniform and
// standard-normal samplers over it, and one OS-seeded generator per thread.
//
// Seeded generators are fully determined by their seed: the keystream, the
// way 64-bit draws are cut from it, the uniform formula and the ziggurat
// tables are all fixed, so a seeded sequence is the same on every machine
// and for every thread count. Plain C++: no Python here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorva::rng {

// The ChaCha block function over the state
//   "expand 32-byte k" | key[0..7] | counter (lo, hi) | stream (lo, hi)
// with a 64-bit block counter and a 64-bit stream number. Writes the four
// blocks for counter, counter + 1, counter + 2 and counter + 3 one after the
// other into out (16 words each). `rounds` is even: rounds / 2 double rounds
// of a column round and a diagonal round, then the input state added.
void chacha_blocks4(const uint32_t key[8], uint64_t counter, uint64_t stream, int rounds, uint32_t out[64]) noexcept;

// The 257-entry tables of a ziggurat sampler: x holds the layer edges
// (decreasing, x[256] = 0), f the unnormalised density at each edge
// (increasing, f[256] = 1).
struct ZigguratTables {
  double x[257];
  double f[257];
};

// The standard normal sampler's: f(x) = exp(-x^2/2).
const ZigguratTables& normal_tables() noexcept;

inline constexpr double kNormalTailStart = 3.654152885361009;  // R = x[1]
inline constexpr double kNormalLayerArea = 0.00492867323399;   // V

// The standard exponential sampler's: x decreasing from V / f(R) (x[1] = R),
// f(x) = exp(-x).
const ZigguratTables& exponential_tables() noexcept;

inline constexpr double kExpTailStart = 7.69711747013105;          // R = x[1]
inline constexpr double kExpLayerArea = 0.0039496598225815571993;  // V

class ChaCha12 {
 public:
  static constexpr int kRounds = 12;
  static constexpr size_t kBufferWords = 64;  // four blocks per refill
  // A per-thread generator renews its key from the OS after this much output.
  static constexpr uint64_t kReseedBytes = 65536;

  // Key bytes are read as eight little-endian words; counter and stream 0.
  explicit ChaCha12(std::span<const uint8_t, 32> key) noexcept;
  // The key expanded from a 64-bit seed (expand_seed).
  static ChaCha12 from_seed(uint64_t seed) noexcept;
  // PCG32 seed expansion: s = seed; for each key word k,
  // s = s * 6364136223846793005 + 11634580027462260723 and
  // key[k] = rotr32(uint32(((s >> 18) ^ s) >> 27), s >> 59).
  static void expand_seed(uint64_t seed, uint32_t key[8]) noexcept;

  // One 32-bit word of the keystream.
  uint32_t next_u32() {
    if (index_ < kBufferWords) [[likely]]
      return buf_[index_++];
    refill();
    index_ = 1;
    return buf_[0];
  }

  // One 64-bit draw: the word at the index is the low half, the next one the
  // high half. A draw that starts on the last word takes the high half from
  // the next refill.
  uint64_t next_u64() {
    const uint32_t i = index_;
    if (i < kBufferWords - 1) [[likely]] {
      index_ = i + 2;
      return uint64_t{buf_[i]} | (uint64_t{buf_[i + 1]} << 32);
    }
    return next_u64_slow();
  }

  // (w >> 11) * 2^-53: a multiple of 2^-53 in [0, 1).
  static double uniform_from(uint64_t w) noexcept { return static_cast<double>(w >> 11) * 0x1p-53; }
  // ((w >> 12) * 2 + 1) * 2^-53: an odd multiple of 2^-53 in (0, 1).
  static double open_uniform_from(uint64_t w) noexcept { return static_cast<double>((w >> 12) * 2 + 1) * 0x1p-53; }

  double uniform() { return uniform_from(next_u64()); }
  double open_uniform() { return open_uniform_from(next_u64()); }
  // One standard-normal sample (ziggurat, 256 layers); consumes one or more
  // 64-bit draws.
  double normal();
  // One standard-exponential sample (ziggurat, 256 layers).
  double exponential();

  // Fill `out` in index order, one sample per slot.
  void fill_uniform(std::span<double> out);
  void fill_normal(std::span<double> out);
  void fill_exponential(std::span<double> out);

  // The counter of the next block a refill will compute, and the index of
  // the next unread word (64 when the buffer is used up).
  uint64_t block_counter() const noexcept { return counter_; }
  uint32_t word_index() const noexcept { return index_; }

 private:
  friend ChaCha12& thread_generator();
  friend struct ThreadGeneratorHooks;
  // Unkeyed; only the per-thread slot, which keys it before first use.
  constexpr ChaCha12() noexcept = default;

  void refill();
  uint64_t next_u64_slow();
  void rekey(const uint32_t key[8]) noexcept;
  void reseed_from_os();

  alignas(64) uint32_t buf_[kBufferWords] = {};
  uint32_t index_ = kBufferWords;  // buffer empty
  uint32_t key_[8] = {};
  uint64_t counter_ = 0;
  // Per-thread generators only: renew the key from the OS once kReseedBytes
  // of output were produced since the last seeding.
  bool reseeds_ = false;
  uint64_t bytes_since_seed_ = 0;
};

// The calling thread's generator: created on the thread's first draw, keyed
// with 32 bytes from getrandom(2), rekeyed from the OS after 65,536 bytes of
// output and in a child process after fork. Failing to key it is a fatal
// error. Never share the reference with another thread.
ChaCha12& thread_generator();

}  // namespace zorva::rng
