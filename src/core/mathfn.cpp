#include "core/mathfn.hpp"

#include <immintrin.h>

#include <cmath>

namespace zorva::mathfn {

namespace {
enum class Isa { Libm, PureCFma, Avx2, Avx512 };

Isa detect() noexcept {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("fma")) return Isa::Libm;
  if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
  if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
  return Isa::PureCFma;
}

const Isa isa = detect();
}  // namespace

const char* backend() noexcept {
  switch (isa) {
    case Isa::Avx512: return "avx512f";
    case Isa::Avx2: return "avx2";
    case Isa::PureCFma: return "purecfma";
    case Isa::Libm: break;
  }
  return "libm";
}

// SLEEF names: Sleef_finz_<f>d1_<u>purecfma, ...d4_<u>avx2, ...d8_<u>avx512f.
// sleef.h declares each only when the translation unit itself is compiled for
// that instruction set; we dispatch at run time, so we declare them here.
#define ZORVA_SLEEF(f, u, w, isa_) Sleef_finz_##f##d##w##_##u##isa_
#define ZORVA_SLEEF_DECLARE_UNARY(f, u)                                    \
  extern "C" double ZORVA_SLEEF(f, u, 1, purecfma)(double);                \
  extern "C" __m256d ZORVA_SLEEF(f, u, 4, avx2)(__m256d);                  \
  extern "C" __m512d ZORVA_SLEEF(f, u, 8, avx512f)(__m512d);
#define ZORVA_SLEEF_DECLARE_BINARY(f, u)                                   \
  extern "C" double ZORVA_SLEEF(f, u, 1, purecfma)(double, double);        \
  extern "C" __m256d ZORVA_SLEEF(f, u, 4, avx2)(__m256d, __m256d);         \
  extern "C" __m512d ZORVA_SLEEF(f, u, 8, avx512f)(__m512d, __m512d);

#define ZORVA_DEFINE_UNARY_NAMED(name, f, u)                                                                 \
  }                                                                                                \
  ZORVA_SLEEF_DECLARE_UNARY(f, u)                                                                  \
  namespace zorva::mathfn {                                                                        \
  double name(double x) noexcept {                                                                    \
    if (isa == Isa::Libm) [[unlikely]]                                                             \
      return std::f(x);                                                                            \
    return ZORVA_SLEEF(f, u, 1, purecfma)(x);                                                      \
  }                                                                                                \
  [[gnu::target("avx2,fma")]] static void name##_avx2(const double* in, double* out, size_t n) noexcept { \
    size_t i = 0;                                                                                  \
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, ZORVA_SLEEF(f, u, 4, avx2)(_mm256_loadu_pd(in + i))); \
    for (; i < n; ++i) out[i] = ZORVA_SLEEF(f, u, 1, purecfma)(in[i]);                             \
  }                                                                                                \
  [[gnu::target("avx512f")]] static void name##_avx512(const double* in, double* out, size_t n) noexcept { \
    size_t i = 0;                                                                                  \
    for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, ZORVA_SLEEF(f, u, 8, avx512f)(_mm512_loadu_pd(in + i))); \
    for (; i < n; ++i) out[i] = ZORVA_SLEEF(f, u, 1, purecfma)(in[i]);                             \
  }                                                                                                \
  void name(const double* in, double* out, size_t n) noexcept {                                       \
    switch (isa) {                                                                                 \
      case Isa::Avx512: name##_avx512(in, out, n); return;                                            \
      case Isa::Avx2: name##_avx2(in, out, n); return;                                                \
      default: for (size_t i = 0; i < n; ++i) out[i] = name(in[i]);                                   \
    }                                                                                              \
  }

#define ZORVA_DEFINE_UNARY_U(f, u) ZORVA_DEFINE_UNARY_NAMED(f, f, u)

#define ZORVA_DEFINE_BINARY_NAMED(name, f, u)                                                                \
  }                                                                                                \
  ZORVA_SLEEF_DECLARE_BINARY(f, u)                                                                 \
  namespace zorva::mathfn {                                                                        \
  double name(double x, double y) noexcept {                                                          \
    if (isa == Isa::Libm) [[unlikely]]                                                             \
      return std::f(x, y);                                                                         \
    return ZORVA_SLEEF(f, u, 1, purecfma)(x, y);                                                   \
  }                                                                                                \
  [[gnu::target("avx2,fma")]] static void name##_avx2(const double* x, const double* y, double* out, size_t n) noexcept { \
    size_t i = 0;                                                                                  \
    for (; i + 4 <= n; i += 4)                                                                     \
      _mm256_storeu_pd(out + i, ZORVA_SLEEF(f, u, 4, avx2)(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i))); \
    for (; i < n; ++i) out[i] = ZORVA_SLEEF(f, u, 1, purecfma)(x[i], y[i]);                        \
  }                                                                                                \
  [[gnu::target("avx512f")]] static void name##_avx512(const double* x, const double* y, double* out, size_t n) noexcept { \
    size_t i = 0;                                                                                  \
    for (; i + 8 <= n; i += 8)                                                                     \
      _mm512_storeu_pd(out + i, ZORVA_SLEEF(f, u, 8, avx512f)(_mm512_loadu_pd(x + i), _mm512_loadu_pd(y + i))); \
    for (; i < n; ++i) out[i] = ZORVA_SLEEF(f, u, 1, purecfma)(x[i], y[i]);                        \
  }                                                                                                \
  void name(const double* x, const double* y, double* out, size_t n) noexcept {                       \
    switch (isa) {                                                                                 \
      case Isa::Avx512: name##_avx512(x, y, out, n); return;                                          \
      case Isa::Avx2: name##_avx2(x, y, out, n); return;                                              \
      default: for (size_t i = 0; i < n; ++i) out[i] = name(x[i], y[i]);                              \
    }                                                                                              \
  }
#define ZORVA_DEFINE_BINARY_U(f, u) ZORVA_DEFINE_BINARY_NAMED(f, f, u)

ZORVA_DEFINE_UNARY_U(sin, u10)
ZORVA_DEFINE_UNARY_U(cos, u10)
ZORVA_DEFINE_UNARY_U(tan, u10)
ZORVA_DEFINE_UNARY_U(asin, u10)
ZORVA_DEFINE_UNARY_U(acos, u10)
ZORVA_DEFINE_UNARY_U(atan, u10)
ZORVA_DEFINE_UNARY_U(sinh, u10)
ZORVA_DEFINE_UNARY_U(cosh, u10)
ZORVA_DEFINE_UNARY_U(tanh, u10)
ZORVA_DEFINE_UNARY_U(exp, u10)
ZORVA_DEFINE_UNARY_U(exp2, u10)
ZORVA_DEFINE_UNARY_U(expm1, u10)
ZORVA_DEFINE_UNARY_U(log, u10)
ZORVA_DEFINE_UNARY_U(log2, u10)
ZORVA_DEFINE_UNARY_U(log10, u10)
ZORVA_DEFINE_UNARY_NAMED(log1p_sleef, log1p, u10)
ZORVA_DEFINE_UNARY_U(cbrt, u10)
ZORVA_DEFINE_BINARY_NAMED(pow_sleef, pow, u10)

// pow(x, 2) is x * x: the correctly rounded square, which a 1-ulp pow need
// not give, and far cheaper. Both forms take the same branch, so they agree.
double pow(double x, double y) noexcept { return y == 2.0 ? x * x : pow_sleef(x, y); }
void pow(const double* x, const double* y, double* out, size_t n) noexcept {
  pow_sleef(x, y, out, n);
  for (size_t i = 0; i < n; ++i)
    if (y[i] == 2.0) out[i] = x[i] * x[i];
}

// SLEEF's log1p overflows to inf above about 1e307; there 1 + x rounds to x,
// so log(x) is the value. Both forms take the same branch, so they agree.
namespace {
constexpr double kLog1pLarge = 1e300;
}
double log1p(double x) noexcept { return x > kLog1pLarge ? log(x) : log1p_sleef(x); }
void log1p(const double* in, double* out, size_t n) noexcept {
  log1p_sleef(in, out, n);
  for (size_t i = 0; i < n; ++i)
    if (in[i] > kLog1pLarge) out[i] = log(in[i]);
}
ZORVA_DEFINE_BINARY_U(hypot, u05)
ZORVA_DEFINE_BINARY_U(atan2, u10)

}  // namespace zorva::mathfn
