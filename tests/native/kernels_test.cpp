// The element kernels under every instruction-set target this CPU offers:
// each array and strided loop, in place or not, must give the bits of the
// scalar form, element by element.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/mathfn.hpp"
#include "harness.hpp"
#include "hwy/targets.h"
#include "targets.hpp"
#include "vector/ops.hpp"

using namespace zorva;
using vec::MapOp;
using vec::MapStep;
using vec::PairOp;

namespace {

// Arguments that reach every branch: NaNs of several signs and payloads,
// zeros, infinities, subnormals, the overflow edges of exp, sinh and cosh,
// the large and tiny arguments of log1p and tan, domain edges, and a spread
// of ordinary values, in an order that puts each kind in every vector lane.
std::vector<double> arguments() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {
      from_bits(0x7FF8000000000000),
      from_bits(0xFFF8000000000123),
      from_bits(0x7FF4000000000001),
      from_bits(0x7FFC0000000ABCDE),
      0.0,
      -0.0,
      inf,
      -inf,
      5e-324,
      -5e-324,
      1e-310,
      -1e-310,
      0x1p-61,
      -0x1p-61,
      0x1p-59,
      709.78,
      709.782712893384,
      709.7827128933841,
      710.0,
      710.4758600739439,
      710.475860073944,
      711.2,
      -709.782712893384,
      -710.4758600739439,
      -745.2,
      1e300,
      1.5e300,
      1e307,
      1.7976931348623157e308,
      -1.7976931348623157e308,
      -1.0,
      1.0,
      -2.0,
      2.0,
      0.5,
      -0.5,
      1024.0,
      -1075.0,
      3.0,
      1e-20,
      -1e-300,
  };
  uint64_t state = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 400; ++i) {
    state = state * 6364136223846793005 + 1442695040888963407;
    const double u = static_cast<double>(state >> 11) * 0x1p-53;
    const double scale = (i % 4 == 0) ? 1.0 : (i % 4 == 1) ? 20.0 : (i % 4 == 2) ? 800.0 : 1e-3;
    v.push_back((u * 2.0 - 1.0) * scale);
  }
  return v;
}

std::vector<MapStep> steps() {
  std::vector<MapStep> out;
#define ZORVA_STEP(name, ...) out.push_back(MapStep{MapOp::name, 1.5, 2.5});
  ZORVA_MAP_OPS(ZORVA_STEP, ZORVA_STEP, ZORVA_STEP, ZORVA_STEP)
#undef ZORVA_STEP
  // The square, the library forms with NaN and zero operands, and a clamp
  // and lerp with other bounds.
  out.push_back({MapOp::PowScalar, 2.0});
  out.push_back({MapOp::PowScalar, 0.5});
  out.push_back({MapOp::PowScalar, from_bits(0xFFF8000000000077)});
  out.push_back({MapOp::Atan2, -0.0});
  out.push_back({MapOp::Hypot, std::numeric_limits<double>::infinity()});
  out.push_back({MapOp::Clamp, -1.0, 0.0});
  out.push_back({MapOp::Lerp, -0.5, 3.0});
  // The activations with a NaN, a negative zero and an infinite alpha: a NaN
  // argument times a NaN alpha must give the same NaN in every form.
  for (MapOp op : {MapOp::LeakyRelu, MapOp::LeakyReluDeriv, MapOp::Elu}) {
    out.push_back({op, from_bits(0x7FF8000000000000)});
    out.push_back({op, from_bits(0xFFF8000000000042)});
    out.push_back({op, -0.0});
    out.push_back({op, -std::numeric_limits<double>::infinity()});
  }
  // A softmax shift that overflows and one that is a NaN.
  out.push_back({MapOp::SoftmaxExp, -800.0});
  out.push_back({MapOp::SoftmaxExp, from_bits(0x7FF8000000000000)});
  return out;
}

std::vector<PairOp> pairs() {
  std::vector<PairOp> out;
#define ZORVA_PAIR(name, ...) out.push_back(PairOp::name);
  ZORVA_PAIR_OPS(ZORVA_PAIR, ZORVA_PAIR)
#undef ZORVA_PAIR
  return out;
}

struct Mismatch {
  size_t i;
  double got, want;
};

// Runs `body` once per target the CPU has (see targets.hpp), checking first
// that the maths library dispatches to that target.
template <class Body>
void for_each_kernel_target(Body body) {
  for_each_target([&](int64_t t) {
    CHECK(std::string(mathfn::backend()) == hwy::TargetName(t));
    body(t);
  });
}

void check_same(const std::vector<double>& got, const std::vector<double>& want, const char* what, int op) {
  CHECK(got.size() == want.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (bits(got[i]) != bits(want[i]) && bad++ < 5)
      std::fprintf(stderr, "%s, operation %d, element %zu: %a (%016llx) against %a (%016llx)\n", what, op, i, got[i],
                   static_cast<unsigned long long>(bits(got[i])), want[i],
                   static_cast<unsigned long long>(bits(want[i])));
  }
  CHECK(bad == 0);
}

}  // namespace

TEST(map_kernels_match_the_scalar_form_on_every_target) {
  const std::vector<double> x = arguments();
  const size_t n = x.size();
  for_each_kernel_target([&](int64_t) {
    for (const MapStep& s : steps()) {
      const int op = static_cast<int>(s.op);
      std::vector<double> want(n);
      for (size_t i = 0; i < n; ++i) want[i] = vec::apply(s, x[i]);
      // Every length up to a few vectors, so each tail length is met.
      for (size_t len : {n, n - 1, n - 3, size_t{1}, size_t{7}, size_t{9}, size_t{17}}) {
        std::vector<double> out(len);
        vec::apply_array(s, x.data(), out.data(), len);
        check_same(out, std::vector<double>(want.begin(), want.begin() + len), "array", op);
      }
      std::vector<double> inplace = x;
      vec::apply_array(s, inplace.data(), inplace.data(), n);
      check_same(inplace, want, "in place", op);
      // Strided runs: every other element forwards, and backwards into a
      // strided output.
      std::vector<double> out2(n / 2);
      vec::apply_strided(s, x.data(), 2, out2.data(), 1, n / 2);
      std::vector<double> want2(n / 2);
      for (size_t i = 0; i < n / 2; ++i) want2[i] = want[2 * i];
      check_same(out2, want2, "stride 2", op);
      std::vector<double> back(2 * n, 42.0);
      vec::apply_strided(s, x.data() + n - 1, -1, back.data(), 2, n);
      std::vector<double> got_back(n), want_back(n);
      for (size_t i = 0; i < n; ++i) {
        got_back[i] = back[2 * i];
        want_back[i] = want[n - 1 - i];
        CHECK(back[2 * i + 1] == 42.0);
      }
      check_same(got_back, want_back, "stride -1 into stride 2", op);
    }
  });
}

TEST(pair_kernels_match_the_scalar_form_on_every_target) {
  const std::vector<double> x = arguments();
  const size_t n = x.size();
  std::vector<double> y(n);
  // Never two NaN operands at once: which of two NaNs an IEEE addition or
  // product gives back is the hardware's choice of operand order, which the
  // compiler is free to swap.
  for (size_t i = 0; i < n; ++i) {
    y[i] = x[(i * 7 + 3) % n];
    if (x[i] != x[i] && y[i] != y[i]) y[i] = 1.0;
  }
  y[5] = 2.0;  // pow's square
  y[6] = 2.0;
  for_each_kernel_target([&](int64_t) {
    for (PairOp op : pairs()) {
      std::vector<double> want(n);
      for (size_t i = 0; i < n; ++i) want[i] = vec::apply_pair(op, x[i], y[i]);
      std::vector<double> out(n);
      vec::apply_pair_array(op, x.data(), y.data(), out.data(), n);
      check_same(out, want, "pair", static_cast<int>(op));
      std::vector<double> a = x, b = y;
      vec::apply_pair_array(op, a.data(), b.data(), a.data(), n);
      check_same(a, want, "pair into the left operand", static_cast<int>(op));
      a = x;
      vec::apply_pair_array(op, a.data(), b.data(), b.data(), n);
      check_same(b, want, "pair into the right operand", static_cast<int>(op));
      std::vector<double> half(n / 2);
      vec::apply_pair_strided(op, x.data(), 2, y.data(), 2, half.data(), 1, n / 2);
      std::vector<double> want_half(n / 2);
      for (size_t i = 0; i < n / 2; ++i) want_half[i] = want[2 * i];
      check_same(half, want_half, "pair, stride 2", static_cast<int>(op));
    }
  });
}

// The maths library's own rules, on every target and in both forms.
TEST(maths_library_rules_hold_on_every_target) {
  const double qnan = from_bits(0x7FF8000000000000);
  const double payload = from_bits(0xFFF8000000000123);
  for_each_kernel_target([&](int64_t) {
    struct Case {
      double (*scalar)(double) noexcept;
      void (*array)(const double*, double*, size_t) noexcept;
      double x, want;
      int ulps = 0;  // how far from the correctly rounded value, in units in the last place
    };
    const Case cases[] = {
        {mathfn::log, mathfn::log, -1.0, qnan},
        {mathfn::log2, mathfn::log2, -1.0, qnan},
        {mathfn::log10, mathfn::log10, -3.0, qnan},
        {mathfn::log1p, mathfn::log1p, -2.0, qnan},
        {mathfn::sin, mathfn::sin, INFINITY, qnan},
        {mathfn::asin, mathfn::asin, 2.0, qnan},
        {mathfn::acos, mathfn::acos, -2.0, qnan},
        {mathfn::exp, mathfn::exp, payload, payload},
        {mathfn::cbrt, mathfn::cbrt, payload, payload},
        {mathfn::exp, mathfn::exp, 709.782712893384, 1.7976931348622732e308},
        {mathfn::exp, mathfn::exp, 709.7827128933841, INFINITY},
        {mathfn::sinh, mathfn::sinh, 710.4758600739439, 1.7976931348621744e308, 1},
        {mathfn::sinh, mathfn::sinh, -710.4758600739439, -1.7976931348621744e308, 1},
        {mathfn::cosh, mathfn::cosh, -710.4758600739439, 1.7976931348621744e308, 1},
        {mathfn::cosh, mathfn::cosh, 710.475860073944, INFINITY},
        {mathfn::tan, mathfn::tan, -5e-324, -5e-324},
        {mathfn::tan, mathfn::tan, -0.0, -0.0},
        {mathfn::log1p, mathfn::log1p, -5e-324, -5e-324},
        {mathfn::log1p, mathfn::log1p, -0.0, -0.0},
        {mathfn::log1p, mathfn::log1p, 1.7976931348623157e308, 709.782712893384},
    };
    for (const Case& c : cases) {
      const double got = c.scalar(c.x);
      if (c.ulps == 0) {
        CHECK(bits(got) == bits(c.want));
      } else {
        CHECK(std::signbit(got) == std::signbit(c.want));
        const uint64_t a = bits(got) & ~(uint64_t{1} << 63), b = bits(c.want) & ~(uint64_t{1} << 63);
        CHECK((a > b ? a - b : b - a) <= static_cast<uint64_t>(c.ulps));
      }
      double buf[16];
      for (double& b : buf) b = c.x;
      c.array(buf, buf, 16);
      for (double b : buf) CHECK(bits(b) == bits(got));
    }
    // Two arguments: the first NaN argument comes back; a NaN from others is
    // the default one.
    CHECK(bits(mathfn::pow(-2.0, 0.5)) == bits(qnan));
    CHECK(bits(mathfn::pow(payload, 3.0)) == bits(payload));
    CHECK(bits(mathfn::atan2(1.0, payload)) == bits(payload));
    double px[16], py[16], po[16];
    for (int i = 0; i < 16; ++i) {
      px[i] = i % 2 ? -2.0 : payload;
      py[i] = 0.5;
    }
    mathfn::pow(px, py, po, 16);
    for (int i = 0; i < 16; ++i) CHECK(bits(po[i]) == bits(i % 2 ? qnan : payload));
  });
}
