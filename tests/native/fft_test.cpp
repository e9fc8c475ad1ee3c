// The FFT engine against a naive DFT, the plan cache (planning once per key,
// under contention, and the poisoning of its locks), and the FFT convolution
// against the direct sum.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "core/buffer_memory.hpp"
#include "core/fatal.hpp"
#include "core/idle_release.hpp"
#include "harness.hpp"
#include "signal/convolution.hpp"
#include "signal/fft.hpp"

using namespace zorva;
using namespace zorva::signal;

namespace {

// Reproducible inputs in [-1, 1).
std::vector<double> noise(size_t n, uint64_t seed) {
  std::vector<double> v(n);
  uint64_t s = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (double& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<double>(s >> 11) * 0x1p-52 - 1.0;
  }
  return v;
}

// The DFT by its definition, in long double, with the N roots of unity
// computed once each from exactly reduced angles.
std::vector<long double> naive_dft(const std::vector<double>& z, FftDirection dir) {
  const size_t n = z.size() / 2;
  const long double sign = dir == FftDirection::Forward ? -1.0L : 1.0L;
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<long double> c(n), s(n);
  for (size_t r = 0; r < n; ++r) {
    const long double a = sign * two_pi * static_cast<long double>(r) / static_cast<long double>(n);
    c[r] = std::cos(a);
    s[r] = std::sin(a);
  }
  std::vector<long double> out(2 * n);
  for (size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (size_t j = 0, r = 0; j < n; ++j, r = (r + k) % n) {
      re += z[2 * j] * c[r] - z[2 * j + 1] * s[r];
      im += z[2 * j] * s[r] + z[2 * j + 1] * c[r];
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
  return out;
}

// The largest difference, relative to the sum of the input's magnitudes
// (the largest a bin can be).
double worst_error(std::span<const double> got, const std::vector<long double>& want,
                   const std::vector<double>& input) {
  long double scale = 0;
  for (size_t j = 0; j < input.size() / 2; ++j) scale += std::hypot(input[2 * j], input[2 * j + 1]);
  if (scale == 0) scale = 1;
  long double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]) / scale);
  return static_cast<double>(worst);
}

std::vector<double> complex_noise(size_t n, uint64_t seed) { return noise(2 * n, seed); }

const size_t kLengths[] = {1,  2,  3,  4,  5,   7,   8,   9,   12,   16,   17,  31,
                           32, 60, 64, 97, 128, 210, 256, 257, 1000, 1009, 1155};

// A plan that does nothing; the cache tests only count and compare plans.
class InertPlan final : public FftPlan {
 public:
  using FftPlan::FftPlan;
  void execute(double*, double*) const override {}
};

}  // namespace

namespace {

// A plan's input of n points, from `seed`: n real values (Forward), or the
// bins 0 .. n/2 of the spectrum of real values at the front of 2n doubles
// (Inverse: bin 0, and bin n/2 at even n, are real).
std::vector<double> plan_input(size_t n, FftDirection dir, uint64_t seed) {
  if (dir == FftDirection::Forward) return noise(n, seed);
  std::vector<double> buf(2 * n, 0.0);
  const std::vector<double> v = complex_noise(n / 2 + 1, seed);
  std::copy(v.begin(), v.end(), buf.begin());
  buf[1] = 0.0;
  if (n % 2 == 0) buf[n + 1] = 0.0;
  return buf;
}

// The complex numbers a plan input stands for: real values get zero
// imaginary parts; the bins above n/2 are the conjugates of those below.
std::vector<double> as_complex(const std::vector<double>& in, size_t n, FftDirection dir) {
  std::vector<double> z(2 * n, 0.0);
  if (dir == FftDirection::Forward) {
    for (size_t j = 0; j < n; ++j) z[2 * j] = in[j];
    return z;
  }
  for (size_t k = 0; k < n; ++k) {
    const size_t m = k <= n / 2 ? k : n - k;
    z[2 * k] = in[2 * m];
    z[2 * k + 1] = k <= n / 2 ? in[2 * m + 1] : -in[2 * m + 1];
  }
  return z;
}

// What a plan's result holds of the naive DFT: bins 0 .. n/2 (Forward), the
// real values (Inverse).
std::vector<long double> expected(const std::vector<double>& in, size_t n, FftDirection dir) {
  const std::vector<long double> all = naive_dft(as_complex(in, n, dir), dir);
  if (dir == FftDirection::Forward) return {all.begin(), all.begin() + 2 * (n / 2 + 1)};
  std::vector<long double> re(n);
  for (size_t j = 0; j < n; ++j) re[j] = all[2 * j];
  return re;
}

// Runs `plan` on a copy of `in` placed `shift` doubles past a 64-byte
// boundary, into an output placed the same way; the doubles of its result.
std::vector<double> run(const FftPlan& plan, FftDirection dir, const std::vector<double>& in, size_t shift = 0) {
  const size_t n = plan.len();
  std::vector<double> from(in.size() + 16), to(2 * n + 16);
  const auto place = [shift](std::vector<double>& v) {
    const auto at = reinterpret_cast<uintptr_t>(v.data());
    return v.data() + ((64 - at % 64) % 64) / sizeof(double) + shift;
  };
  double* src = place(from);
  double* dst = place(to);
  std::copy(in.begin(), in.end(), src);
  plan.execute(src, dst);
  const size_t kept = dir == FftDirection::Forward ? 2 * (n / 2 + 1) : n;
  return {dst, dst + kept};
}

}  // namespace

TEST(fft_plans_match_the_naive_dft_in_both_directions) {
  for (FftDirection dir : {FftDirection::Forward, FftDirection::Inverse}) {
    for (size_t n : kLengths) {
      const std::vector<double> in = plan_input(n, dir, n);
      PlanRef plan = FftPlanCache::global().plan_for(n, dir);
      CHECK(plan->len() == n);
      CHECK(worst_error(run(*plan, dir, in), expected(in, n, dir), as_complex(in, n, dir)) < 1e-14);
      // In place: the input laid in the output buffer itself.
      std::vector<double> buf(2 * n, 0.0);
      std::copy(in.begin(), in.end(), buf.begin());
      plan->execute(buf.data(), buf.data());
      buf.resize(dir == FftDirection::Forward ? 2 * (n / 2 + 1) : n);
      CHECK(buf == run(*plan, dir, in));
    }
  }
}

TEST(forward_fft_pads_the_real_values_with_zeros) {
  const std::vector<double> x = noise(11, 3);
  for (uint64_t size : {11, 12, 16, 29}) {
    std::vector<double> padded(2 * size, 0.0);
    for (size_t i = 0; i < x.size(); ++i) padded[2 * i] = x[i];
    const auto got = forward_fft(x, size);
    CHECK(got.size() == 2 * size);
    CHECK(worst_error(got, naive_dft(padded, FftDirection::Forward), padded) < 1e-15);
  }
  // Exact small cases: [1, 0, 1, 0] gives 2, 0, 2, 0 and [5] gives 5.
  const auto s = forward_fft(std::vector<double>{1, 0, 1, 0}, 4);
  const double want[] = {2, 0, 0, 0, 2, 0, 0, 0};
  for (int i = 0; i < 8; ++i) CHECK(std::fabs(s[i] - want[i]) < 1e-15);
  const auto one = forward_fft(std::vector<double>{5}, 1);
  CHECK(one.size() == 2 && one[0] == 5.0 && one[1] == 0.0);
}

// Real data: the bins above N/2 are the exact conjugates of those below,
// and forward_fft_half gives the bins up to N/2 bit for bit.
TEST(forward_fft_mirrors_the_bins_of_real_data) {
  for (size_t n : kLengths) {
    const std::vector<double> x = noise(n, 300 + n);
    for (uint64_t size : {uint64_t{n}, uint64_t{n} + 3}) {
      const auto full = forward_fft(x, size);
      const vec::OwnedBuffer half = forward_fft_half(x, size);
      CHECK(half.size() == (size % 2 == 0 ? size + 2 : 2 * size));
      CHECK(std::equal(half.data(), half.data() + 2 * (size / 2 + 1), full.begin()));
      for (uint64_t k = 1; k < size; ++k) {
        CHECK(full[2 * k] == full[2 * (size - k)]);
        CHECK(full[2 * k + 1] == -full[2 * (size - k) + 1]);
      }
    }
  }
  CHECK(forward_fft_half({}, 0).size() == 0);
}

TEST(inverse_fft_real_undoes_forward_fft) {
  for (size_t n : kLengths) {
    const std::vector<double> x = noise(n, 100 + n);
    auto spectrum = forward_fft(x, n);
    vec::OwnedBuffer back = inverse_fft_real(spectrum);
    CHECK(back.size() == n);
    for (size_t i = 0; i < n; ++i) CHECK(std::fabs(back.data()[i] - x[i]) < 1e-14);
  }
}

TEST(inverse_fft_real_of_any_spectrum_gives_the_real_parts) {
  // Bins that are not the spectrum of real data (a filter that zeroed one
  // side): the real parts of the full complex inverse, divided by N.
  for (size_t n : kLengths) {
    const std::vector<double> z = complex_noise(n, 500 + n);
    const std::vector<long double> all = naive_dft(z, FftDirection::Inverse);
    std::vector<long double> want(n);
    for (size_t j = 0; j < n; ++j) want[j] = all[2 * j] / static_cast<long double>(n);
    std::vector<double> work = z;
    const vec::OwnedBuffer got = inverse_fft_real(work);
    CHECK(worst_error(std::vector<double>(got.data(), got.data() + n), want, z) < 1e-15);
  }
}

TEST(length_zero_transforms_are_planned_and_do_nothing) {
  FftPlanCache& cache = FftPlanCache::global();
  CHECK(forward_fft({}, 0).empty());
  std::vector<double> empty;
  CHECK(inverse_fft_real(empty).size() == 0);
  PlanRef zero = cache.plan_for(0, FftDirection::Inverse);
  CHECK(zero->len() == 0);
  CHECK(cache.plan_for(0, FftDirection::Inverse) == zero);
}

TEST(one_fftw_plan_runs_on_several_threads_at_once) {
  // A prime (FFTW's most involved road), an even length (its real-data
  // plans), and that length in two passes (which run in parts on the pool).
  const std::pair<size_t, FftPlanCache::Planner (*)()> cases[] = {
      {4099, fftw_planner}, {4100, fftw_planner}, {4100, fftw_split_planner}};
  for (const auto& [n, planner] : cases) {
    FftPlanCache cache(planner);
    for (FftDirection dir : {FftDirection::Forward, FftDirection::Inverse}) {
      const std::vector<double> in = plan_input(n, dir, 7);
      PlanRef plan = cache.plan_for(n, dir);
      const std::vector<double> want = run(*plan, dir, in);
      std::atomic<int> mismatches{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
          for (int r = 0; r < 20; ++r)
            if (run(*plan, dir, in) != want) ++mismatches;
        });
      for (auto& t : threads) t.join();
      CHECK(mismatches == 0);
    }
  }
}

// Plans are made for buffers of FFTW's alignment; buffers off it must still
// be transformed right, to the same bits.
TEST(fftw_plans_run_on_buffers_of_any_alignment) {
  for (FftDirection dir : {FftDirection::Forward, FftDirection::Inverse}) {
    for (size_t n : {64, 1000, 4096, 999}) {
      const std::vector<double> in = plan_input(n, dir, 11 * n);
      FftPlanCache cache(fftw_planner);
      PlanRef plan = cache.plan_for(n, dir);
      const std::vector<double> aligned = run(*plan, dir, in);
      for (size_t shift : {1, 2, 3}) CHECK(run(*plan, dir, in, shift) == aligned);
      CHECK(worst_error(aligned, expected(in, n, dir), as_complex(in, n, dir)) < 1e-14);
    }
  }
}

// Long lengths whose halves have several primes above 7 run a transform on
// each of two factors of the half; the split planner takes that road at
// every even length whose half has a divisor, so short ones check it
// against the definition: balanced and lopsided factors, squares, the
// smallest, in place and off FFTW's alignment, to the same bits.
TEST(two_level_plans_match_the_naive_dft_in_both_directions) {
  for (FftDirection dir : {FftDirection::Forward, FftDirection::Inverse}) {
    for (size_t n : {8, 12, 18, 40, 50, 286, 858, 1000, 1734, 2310}) {
      const std::vector<double> in = plan_input(n, dir, 3 * n + 1);
      FftPlanCache cache(fftw_split_planner);
      PlanRef plan = cache.plan_for(n, dir);
      const std::vector<double> got = run(*plan, dir, in);
      CHECK(worst_error(got, expected(in, n, dir), as_complex(in, n, dir)) < 1e-15);
      for (size_t shift : {1, 3}) CHECK(run(*plan, dir, in, shift) == got);
      std::vector<double> buf(n + 2, 0.0);
      std::copy_n(in.begin(), dir == FftDirection::Forward ? n : n + 2, buf.begin());
      plan->execute(buf.data(), buf.data());
      buf.resize(got.size());
      CHECK(buf == got);
    }
  }
}

// The lengths that take that road by choice give what FFTW's plans of the
// whole length give, to rounding, and their plans are charged what FFTW
// took for their passes and the plan's own tables.
TEST(two_level_plans_agree_with_whole_length_plans) {
  // 2^2 * 3^2 * 7 * 11 * 13 and 2^4 * 3^2 * 7 * 13 * 23: chosen; 2^15 and
  // 2 * 3 * 5 * 7 * 313 (one prime above 7): not.
  for (size_t n : {36036, 301392, 32768, 65730}) {
    for (FftDirection dir : {FftDirection::Forward, FftDirection::Inverse}) {
      const std::vector<double> in = plan_input(n, dir, n);
      FftPlanCache chosen(fftw_planner, size_t{1} << 40), split(fftw_split_planner, size_t{1} << 40);
      const std::vector<double> a = run(*chosen.plan_for(n, dir), dir, in);
      const std::vector<double> b = run(*split.plan_for(n, dir), dir, in);
      long double scale = 0, worst = 0;
      for (double v : in) scale += std::fabs(v);
      for (size_t i = 0; i < a.size(); ++i) worst = std::max<long double>(worst, std::fabs(a[i] - b[i]));
      CHECK(worst / scale < 1e-15);
      CHECK(split.held_bytes() > 0 && split.held_bytes() < 64 * n);
    }
  }
}

TEST(plan_cache_plans_each_key_once_and_shares_the_plan) {
  std::atomic<int> planners{0}, plans{0};
  FftPlanCache cache([&] {
    ++planners;
    return FftPlanCache::Planner([&](uint64_t len, FftDirection) {
      ++plans;
      return std::make_shared<InertPlan>(len);
    });
  });
  CHECK(planners == 0);  // created on the first miss, not before
  PlanRef a = cache.plan_for(8, FftDirection::Forward);
  PlanRef b = cache.plan_for(8, FftDirection::Forward);
  PlanRef c = cache.plan_for(8, FftDirection::Inverse);
  PlanRef d = cache.plan_for(9, FftDirection::Forward);
  CHECK(a == b);
  CHECK(a != c && a != d && c != d);
  CHECK(planners == 1 && plans == 3 && cache.size() == 3);
  CHECK(a.use_count() == 3);  // the map's reference and two callers'
  // A length no buffer could hold is refused before it reaches the planner
  // (its key would otherwise wrap onto a small length's).
  for (uint64_t huge : {(uint64_t{1} << 63) + 8, UINT64_MAX}) {
    bool threw = false;
    try {
      (void)cache.plan_for(huge, FftDirection::Forward);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    CHECK(threw);
  }
  CHECK(plans == 3 && cache.size() == 3);

  // Many threads asking for the same few keys at once: still one plan each.
  std::vector<std::thread> threads;
  std::vector<std::vector<const FftPlan*>> seen(8);
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 2000; ++r) {
        const uint64_t len = 100 + static_cast<uint64_t>(r % 16);
        seen[t].push_back(cache.plan_for(len, FftDirection(r & 1)).get());
      }
    });
  for (auto& th : threads) th.join();
  CHECK(planners == 1 && plans == 3 + 16 && cache.size() == 3 + 16);
  for (size_t t = 1; t < seen.size(); ++t) CHECK(seen[t] == seen[0]);
}

namespace {

// A plan whose footprint is its length in bytes, that counts the plans alive
// and notices being run after its destruction.
std::atomic<int> sized_alive{0};
class SizedPlan final : public FftPlan {
 public:
  explicit SizedPlan(uint64_t len) : FftPlan(len) { ++sized_alive; }
  ~SizedPlan() override {
    magic_ = 0;
    --sized_alive;
  }
  size_t footprint() const noexcept override { return static_cast<size_t>(len()); }
  void execute(double*, double* out) const override { *out = magic_ == kMagic ? static_cast<double>(len()) : -1.0; }

 private:
  static constexpr uint64_t kMagic = 0x5eed5eed5eed5eedULL;
  volatile uint64_t magic_ = kMagic;
};

// A planner of SizedPlans.
FftPlanCache::Planner sized_plans() {
  return [](uint64_t len, FftDirection) -> PlanRef { return std::make_shared<SizedPlan>(len); };
}

}  // namespace

TEST(plan_cache_keeps_the_most_recently_used_plans_within_its_budget) {
  std::atomic<int> plans{0};
  std::vector<uint64_t> planned;
  FftPlanCache cache(
      [&] {
        return FftPlanCache::Planner([&](uint64_t len, FftDirection) {
          ++plans;
          planned.push_back(len);
          return std::make_shared<SizedPlan>(len);
        });
      },
      1000);
  const auto get = [&](uint64_t len) { return cache.plan_for(len, FftDirection::Forward); };
  (void)get(300);
  (void)get(400);
  (void)get(300);  // a hit: 300 is now the most recently used
  CHECK(plans == 2 && cache.size() == 2 && cache.held_bytes() == 700);
  (void)get(500);  // 1200 bytes: the least recently used, 400, goes
  CHECK(cache.size() == 2 && cache.held_bytes() == 800);
  (void)get(300);
  CHECK(plans == 3);
  (void)get(400);  // planned again
  CHECK(plans == 4 && planned.back() == 400 && cache.held_bytes() == 700);
  CHECK(sized_alive == 2);

  // The two most recently used stay whatever their size: a transform and
  // its inverse at one length never drop each other.
  PlanRef big = cache.plan_for(5000, FftDirection::Forward);
  PlanRef big_inverse = cache.plan_for(5000, FftDirection::Inverse);
  CHECK(cache.size() == 2 && cache.held_bytes() == 10000 && sized_alive == 2);
  for (int round = 0; round < 3; ++round) {
    CHECK(cache.plan_for(5000, FftDirection::Forward) == big);
    CHECK(cache.plan_for(5000, FftDirection::Inverse) == big_inverse);
  }
  // A plan dropped while a caller still holds it lives until let go.
  (void)get(10);
  CHECK(cache.size() == 2 && sized_alive == 3);
  double out = 0.0;
  big->execute(&out, &out);
  CHECK(out == 5000.0);
  big.reset();
  CHECK(sized_alive == 2);
}

TEST(plan_cache_drops_the_plans_gone_idle_the_latest_included) {
  sized_alive = 0;
  FftPlanCache cache(sized_plans, 1000);
  const auto get = [&](uint64_t len) { return cache.plan_for(len, FftDirection::Forward); };
  CHECK(cache.deadline() == 0);  // nothing kept
  (void)get(100);
  (void)get(200);
  const int64_t first_used = core::coarse_now_ns();
  CHECK(cache.deadline() != 0 && cache.deadline() <= first_used + core::kIdleNs + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const int64_t between = core::coarse_now_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  (void)get(300);
  (void)get(100);  // used again after the cutoff: it stays
  cache.release_idle(between);
  CHECK(cache.size() == 2 && cache.held_bytes() == 400 && sized_alive == 2);
  // The deadline follows the least recently used plan kept.
  CHECK(cache.deadline() > between + core::kIdleNs);
  // Everything goes, the two latest too, but a plan a transform is running
  // (held outside the cache) stays, and its idle clock starts when that
  // transform ends.
  PlanRef held = get(300);
  cache.release_idle(INT64_MAX);
  CHECK(cache.size() == 1 && cache.held_bytes() == 300 && sized_alive == 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  double out = 0.0;
  held->execute(&out, &out);
  held->finished();
  const int64_t end = core::coarse_now_ns();
  held.reset();
  CHECK(out == 300.0);
  cache.release_idle(end - 1);
  CHECK(cache.size() == 1 && cache.deadline() >= end + core::kIdleNs);
  cache.release_idle(INT64_MAX);
  CHECK(cache.size() == 0 && cache.held_bytes() == 0 && cache.deadline() == 0 && sized_alive == 0);
  // Planned again on the next request.
  CHECK(get(300)->len() == 300 && cache.size() == 1);
}

TEST(plan_cache_keeps_the_latest_plans_within_its_lingering_bytes_for_longer) {
  sized_alive = 0;
  FftPlanCache cache(sized_plans, 1000, 500);
  const auto get = [&](uint64_t len) { return cache.plan_for(len, FftDirection::Forward); };
  (void)get(100);
  (void)get(200);
  (void)get(300);
  const int64_t last = core::coarse_now_ns();
  // 600 bytes held, past the 500 that may linger: the idle period applies.
  CHECK(cache.deadline() <= last + core::kIdleNs + 1);
  // Idle: the least recently used goes, the rest fit and stay.
  cache.release_idle(last + 1);
  CHECK(cache.size() == 2 && cache.held_bytes() == 500 && sized_alive == 2);
  CHECK(cache.deadline() > last + FftPlanCache::kLingerNs - core::kIdleNs);
  cache.release_idle(last + 1);
  CHECK(cache.size() == 2);
  // Idle for the longer period: they go too.
  cache.release_idle(last + FftPlanCache::kLingerNs - core::kIdleNs + 1);
  CHECK(cache.size() == 0 && sized_alive == 0 && cache.deadline() == 0);
}

TEST(fftw_plans_dropped_for_idleness_while_transforms_run) {
  // Transforms on several threads while another drops every plan again and
  // again: each transform runs a whole plan and gives the bits it gives
  // with the plan kept, and FFTW's memory is all given back at the end.
  FftPlanCache cache(fftw_planner, size_t{1} << 20);
  const size_t before = fftw_memory_in_use();
  std::vector<std::vector<double>> inputs;
  std::vector<core::BlockVector<double>> expected;
  for (size_t n = 96; n < 112; ++n) {
    inputs.push_back(noise(n, n));
    expected.push_back(forward_fft(inputs.back(), n, cache));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread dropper([&] {
    while (!stop.load()) cache.release_idle(INT64_MAX);
  });
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 400; ++r) {
        const size_t k = (t * 7 + static_cast<size_t>(r)) % inputs.size();
        if (forward_fft(inputs[k], inputs[k].size(), cache) != expected[k]) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  stop = true;
  dropper.join();
  CHECK(failures == 0);
  cache.release_idle(INT64_MAX);
  CHECK(cache.size() == 0 && cache.held_bytes() == 0);
  CHECK(fftw_memory_in_use() <= before + (256 << 10));
}

TEST(fftw_plans_are_charged_what_they_hold) {
  // FFTW takes its memory through this library, so a plan's footprint is
  // what planning it took, and destroying it gives that back.
  FftPlanCache cache(fftw_planner, size_t{1} << 40);
  // Lengths of small primes, one with a large prime factor (Rader), one
  // prime (Bluestein or Rader) and a square of a prime, on each road.
  for (uint64_t len : {uint64_t{4096}, uint64_t{65536}, uint64_t{48000}, uint64_t{2 * 65537}, uint64_t{100003},
                       uint64_t{1009 * 1009}}) {
    for (FftDirection dir : {FftDirection::Forward, FftDirection::Inverse}) {
      cache.release_idle(INT64_MAX);
      const size_t before = fftw_memory_in_use();
      PlanRef plan = cache.plan_for(len, dir);
      const size_t took = fftw_memory_in_use() - before;
      // Every plan takes tables: none came from elsewhere.
      CHECK(took > 0);
      CHECK(plan->footprint() >= took && plan->footprint() <= took + 1024);
      // Within bounds the estimates use: 1 to 100 bytes a point.
      CHECK(plan->footprint() >= len && plan->footprint() <= 100 * len + (64 << 10));
      plan.reset();
      cache.release_idle(INT64_MAX);
      // The planner's records of the lengths planned may stay.
      CHECK(fftw_memory_in_use() <= before + (256 << 10));
    }
  }
}

TEST(plan_cache_drops_plans_under_contention_but_never_one_in_use) {
  // Many threads, more lengths than the budget holds: plans are dropped and
  // made again all the time, and every transform runs a live plan of its
  // own length.
  sized_alive = 0;
  {
    FftPlanCache cache(sized_plans, 2000);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        uint64_t s = t + 1;
        for (int r = 0; r < 3000; ++r) {
          s = s * 6364136223846793005ULL + 1442695040888963407ULL;
          const uint64_t len = 100 + (s >> 33) % 40;
          PlanRef plan = cache.plan_for(len, FftDirection(s >> 63));
          double out = 0.0;
          plan->execute(&out, &out);
          if (out != static_cast<double>(len)) ++failures;
        }
      });
    for (auto& th : threads) th.join();
    CHECK(failures == 0);
    CHECK(cache.held_bytes() <= 2000 && cache.size() >= 2);
    CHECK(sized_alive == static_cast<int>(cache.size()));
  }
}

TEST(fatal_error_while_planning_poisons_the_cache) {
  bool fail = false;
  FftPlanCache cache([&] {
    return FftPlanCache::Planner([&](uint64_t len, FftDirection) -> PlanRef {
      if (fail) fatal("planner exploded");
      return std::make_shared<InertPlan>(len);
    });
  });
  PlanRef kept = cache.plan_for(4, FftDirection::Forward);
  fail = true;
  bool threw = false;
  try {
    (void)cache.plan_for(5, FftDirection::Forward);
  } catch (const FatalError& e) {
    threw = std::string(e.what()) == "planner exploded";
  }
  CHECK(threw);
  fail = false;
  // Every later use stops, hits included; the plan already handed out stays.
  for (uint64_t len : {4, 5, 6}) {
    threw = false;
    try {
      (void)cache.plan_for(len, FftDirection::Forward);
    } catch (const FatalError& e) {
      threw = std::string(e.what()).find("poisoned") != std::string::npos;
    }
    CHECK(threw);
  }
  CHECK(kept->len() == 4);
  // It can give nothing back, so it keeps no deadline for the releasing
  // thread to wake for.
  CHECK(cache.deadline() != 0);
  cache.release_idle(INT64_MAX);
  CHECK(cache.deadline() == 0);
}

TEST(memory_error_while_planning_leaves_the_cache_usable) {
  int calls = 0;
  FftPlanCache cache([&] {
    return FftPlanCache::Planner([&](uint64_t len, FftDirection) -> PlanRef {
      if (++calls == 1) throw std::bad_alloc();
      return std::make_shared<InertPlan>(len);
    });
  });
  bool threw = false;
  try {
    (void)cache.plan_for(3, FftDirection::Forward);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  CHECK(threw && cache.size() == 0);
  CHECK(cache.plan_for(3, FftDirection::Forward)->len() == 3);
  CHECK(cache.size() == 1);
}

TEST(a_planner_that_gives_no_plan_is_a_fatal_error) {
  FftPlanCache cache([] {
    return FftPlanCache::Planner([](uint64_t len, FftDirection) -> PlanRef {
      return len == 7 ? nullptr : std::make_shared<InertPlan>(len + 1);
    });
  });
  for (uint64_t len : {7, 8}) {
    bool threw = false;
    try {
      (void)cache.plan_for(len, FftDirection::Forward);
    } catch (const FatalError&) {
      threw = true;
    }
    CHECK(threw);
  }
}

// ---- convolution ----------------------------------------------------------------

namespace {

std::vector<double> direct_full(const std::vector<double>& x, const std::vector<double>& h) {
  std::vector<double> out(x.size() + h.size() - 1, 0.0);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < h.size(); ++j) out[i + j] += x[i] * h[j];
  return out;
}

std::vector<double> values_of(const vec::Storage& s) {
  std::vector<double> v(s.len());
  for (uint64_t i = 0; i < s.len(); ++i) v[i] = s.at(i);
  return v;
}

bool near(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= tol)) return false;
  return true;
}

}  // namespace

TEST(convolution_matches_the_direct_sum_in_every_mode) {
  const size_t lengths[] = {1, 2, 3, 5, 8, 13, 32, 33, 100, 257};
  for (size_t n : lengths) {
    for (size_t m : lengths) {
      const std::vector<double> x = noise(n, n * 31 + m), h = noise(m, m * 17 + n);
      const std::vector<double> full = direct_full(x, h);
      const double tol = 1e-13 * static_cast<double>(std::min(n, m) + 1);
      CHECK(near(values_of(fft_convolve(x, h, ConvolveMode::Full)), full, tol));
      const size_t o = (m - 1) / 2;
      CHECK(near(values_of(fft_convolve(x, h, ConvolveMode::Same)),
                 std::vector<double>(full.begin() + o, full.begin() + o + n), tol));
      const std::vector<double> valid =
          n < m ? std::vector<double>{} : std::vector<double>(full.begin() + (m - 1), full.begin() + n);
      CHECK(near(values_of(fft_convolve(x, h, ConvolveMode::Valid)), valid, tol));
    }
  }
}

TEST(convolution_edges) {
  const std::vector<double> none;
  const std::vector<double> some{1, 2, 3};
  for (ConvolveMode mode : {ConvolveMode::Full, ConvolveMode::Same, ConvolveMode::Valid}) {
    CHECK(fft_convolve(none, some, mode).len() == 0);
    CHECK(fft_convolve(some, none, mode).len() == 0);
    // One value each: the one product, whatever the mode.
    CHECK(near(values_of(fft_convolve(std::vector<double>{3}, std::vector<double>{-2.5}, mode)), {-7.5}, 1e-15));
  }
  const std::vector<double> s{1, 2, 3, 4, 5}, k{1, 1, 1, 1};
  CHECK(near(values_of(fft_convolve(s, k, ConvolveMode::Full)), {1, 3, 6, 10, 14, 12, 9, 5}, 1e-13));
  CHECK(near(values_of(fft_convolve(s, k, ConvolveMode::Same)), {3, 6, 10, 14, 12}, 1e-13));
  const std::vector<double> s2{1, 2}, k2{1, 2, 3, 4, 5};
  CHECK(near(values_of(fft_convolve(s2, k2, ConvolveMode::Same)), {7, 10}, 1e-13));
  CHECK(fft_convolve(s2, k2, ConvolveMode::Valid).len() == 0);
  // At most 32 values inline, more on the heap.
  CHECK(fft_convolve(noise(20, 1), noise(13, 2), ConvolveMode::Full).kind() == vec::Storage::kInline);
  CHECK(fft_convolve(noise(20, 1), noise(14, 2), ConvolveMode::Full).kind() == vec::Storage::kHeap);
}

TEST(convolution_mode_names_and_sizes) {
  CHECK(parse_convolve_mode("full") == ConvolveMode::Full);
  CHECK(parse_convolve_mode("same") == ConvolveMode::Same);
  CHECK(parse_convolve_mode("valid") == ConvolveMode::Valid);
  for (const char* bad : {"Full", "", "full ", "vali", "SAME"}) CHECK(!parse_convolve_mode(bad));
  CHECK(!parse_convolve_mode(std::string_view("same\0", 5)));
  CHECK(convolution_size(1, 1) == 1);
  CHECK(convolution_size(3, 3) == 8);
  CHECK(convolution_size(5, 4) == 8);
  CHECK(convolution_size(5, 5) == 16);
  CHECK(convolution_size(uint64_t{1} << 61, 1) == uint64_t{1} << 61);
  for (auto [n, m] : {std::pair<uint64_t, uint64_t>{uint64_t{1} << 62, 2}, {UINT64_MAX, 1}, {1, UINT64_MAX}}) {
    bool threw = false;
    try {
      (void)convolution_size(n, m);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    CHECK(threw);
  }
}
