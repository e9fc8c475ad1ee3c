// The long sorts and the selection under every instruction-set target this
// CPU offers, each on the calling thread (inside a pool job) and shared out
// on the pool (outside one, when the pool has several threads): the stable
// order bit for bit, against std::stable_sort with IEEE `<` and NaNs last.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/parsort.hpp"
#include "core/pool.hpp"
#include "harness.hpp"
#include "hwy/targets.h"
#include "targets.hpp"

using namespace zorva;

namespace {

// Numbers before NaNs; numbers by IEEE `<`, so both zeros are equal.
bool ascending(double a, double b) { return a != a ? false : (b != b ? true : a < b); }
bool descending(double a, double b) { return a != a ? false : (b != b ? true : b < a); }

struct Input {
  const char* name;
  std::vector<double> values;
};

uint64_t next(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state;
}

// Inputs of length n that take every branch: NaNs of both signs with
// payloads, zeros of both signs, infinities, subnormals, runs of equal
// values, keys within one binade and keys spread over all of them.
std::vector<Input> inputs(size_t n) {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, inf, -inf, from_bits(0x7FF8000000000000), from_bits(0xFFF0000000000001),
                             from_bits(0x7FF4000000000abc), 5e-324, -5e-324, 2.2250738585072014e-308, 1.0, -1.0};
  uint64_t s = 0x9E3779B97F4A7C15ULL ^ n;
  std::vector<Input> out;
  auto add = [&](const char* name, auto make) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = make(i);
    out.push_back({name, std::move(v)});
  };
  add("spread", [&](size_t) { return from_bits(next(s) & ~(uint64_t{0x7FF} << 52)) * std::ldexp(1.0, int(next(s) % 200) - 100); });
  add("specials", [&](size_t) {
    const uint64_t r = next(s);
    return r % 3 == 0 ? specials[(r >> 8) % std::size(specials)] : static_cast<double>(static_cast<int64_t>(r >> 40) - (1 << 23));
  });
  add("one-binade", [&](size_t) { return 1.0 + static_cast<double>(next(s) >> 12) * 0x1p-52; });
  add("few", [&](size_t) { return static_cast<double>(next(s) % 5) - 2.0; });
  add("sorted", [&](size_t i) { return static_cast<double>(i) * 0.5 - 7.0; });
  add("subnormal", [&](size_t) { return from_bits((next(s) >> 12) | (next(s) & (uint64_t{1} << 63))); });
  // Positive but for one -0.0 and one NaN, where a few samples would not see them.
  add("nearly-positive", [&](size_t i) {
    return i == 1 ? -0.0 : (i + 2 == n ? from_bits(0xFFF8000000000000) : static_cast<double>(next(s) >> 11) * 0x1p-40);
  });
  // No sign bit and no NaN, with infinities, the largest finite value and
  // subnormals.
  const double positive[] = {inf, std::numeric_limits<double>::max(), 0.0, 5e-324, 1.0};
  add("positive", [&](size_t) {
    const uint64_t r = next(s);
    return r % 3 == 0 ? positive[(r >> 8) % std::size(positive)] : static_cast<double>(r >> 11) * 0x1p-50;
  });
  // Mostly one value, the rest within a few steps below (or above) it: the
  // common value is the last in one of the orders, where the quicksort
  // steps from its pivot to the neighbouring double.
  for (const double centre : {0.7, -3.0})
    for (const double towards : {-inf, inf}) {
      add("crowded", [&](size_t) {
        const uint64_t r = next(s);
        double x = centre;
        if (r % 64 == 0)
          for (uint64_t k = 0; k <= (r >> 8) % 3; ++k) x = std::nextafter(x, towards);
        return x;
      });
    }
  return out;
}

// Runs body() on the calling thread, and once more inside a pool job.
template <class Body>
void both_ways(Body body) {
  body();
  pool::for_parts(2, 1, [&](size_t part, size_t, size_t) {
    if (part == 0) body();
  });
}

const size_t kSizes[] = {1, 2, 3, 7, 8, 9, 17, 31, 1000, (size_t{1} << 15) + 3, (size_t{1} << 16) + 5, 150001};

void check_sorts(const Input& in) {
  const std::vector<double>& v = in.values;
  const size_t n = v.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ascending(v[a], v[b]); });
  std::vector<double> up(n), down = v;
  for (size_t i = 0; i < n; ++i) up[i] = v[order[i]];
  std::stable_sort(down.begin(), down.end(), descending);

  std::vector<double> got(n);
  parsort::sort_values(v.data(), n, got.data(), false);
  for (size_t i = 0; i < n; ++i)
    if (bits(got[i]) != bits(up[i])) {
      std::fprintf(stderr, "%s n=%zu ascending at %zu: %a against %a\n", in.name, n, i, got[i], up[i]);
      CHECK(false);
    }
  parsort::sort_values(v.data(), n, got.data(), true);
  for (size_t i = 0; i < n; ++i)
    if (bits(got[i]) != bits(down[i])) {
      std::fprintf(stderr, "%s n=%zu descending at %zu: %a against %a\n", in.name, n, i, got[i], down[i]);
      CHECK(false);
    }
  std::vector<uint64_t> idx(n);
  parsort::argsort_values(v.data(), n, idx.data());
  for (size_t i = 0; i < n; ++i)
    if (idx[i] != order[i]) {
      std::fprintf(stderr, "%s n=%zu argsort at %zu: %llu against %zu\n", in.name, n, i,
                   static_cast<unsigned long long>(idx[i]), order[i]);
      CHECK(false);
    }
  // Bit patterns as keys: sorted as unsigned numbers.
  std::vector<uint64_t> keys(n), want(n);
  for (size_t i = 0; i < n; ++i) keys[i] = want[i] = bits(v[i]);
  std::sort(want.begin(), want.end());
  parsort::sort_keys(keys.data(), n);
  CHECK(keys == want);
  // Selection at a few positions: the key there, and how many elements
  // come strictly before the first of its equals.
  for (size_t pos : {size_t{0}, n / 3, n / 2, n - 1}) {
    const bool second = pos + 1 < n;
    const parsort::SelectedPair got_pair = parsort::select_keys(v.data(), n, pos, second);
    for (int k = 0; k < (second ? 2 : 1); ++k) {
      const size_t p = pos + k;
      const parsort::Selected sel = k == 0 ? got_pair.first : got_pair.second;
      const size_t below = static_cast<size_t>(
          std::lower_bound(up.begin(), up.end(), up[p], ascending) - up.begin());
      CHECK(sel.key == parsort::ascending_key(up[p]));
      CHECK(sel.below == below);
    }
  }
}

}  // namespace

TEST(sorts_and_selection_are_stable_on_every_target) {
  for_each_target([](int64_t) {
    for (size_t n : kSizes)
      for (const Input& in : inputs(n)) both_ways([&] { check_sorts(in); });
  });
}
