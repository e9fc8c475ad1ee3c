#include "scalar/complex.hpp"

#include <cmath>

#include "core/mathfn.hpp"

namespace zorva::scalar {

ComplexValue complex_add(ComplexValue z, ComplexValue w) noexcept { return {z.re + w.re, z.im + w.im}; }
ComplexValue complex_sub(ComplexValue z, ComplexValue w) noexcept { return {z.re - w.re, z.im - w.im}; }
ComplexValue complex_mul(ComplexValue z, ComplexValue w) noexcept {
  double ac = z.re * w.re, bd = z.im * w.im, ad = z.re * w.im, bc = z.im * w.re;
  return {ac - bd, ad + bc};
}

// Smith's method: scales by the larger part of the divisor so that tiny or
// huge divisors neither underflow nor overflow; only a divisor whose parts
// are both zero is refused.
Result<ComplexValue> complex_div(ComplexValue z, ComplexValue w) {
  double a = z.re, b = z.im, c = w.re, d = w.im;
  if (c == 0.0 && d == 0.0) return err::ZeroDivisionError("Complex division by zero");
  if (std::fabs(c) >= std::fabs(d)) {
    double r = d / c;
    double den = c + d * r;
    return ComplexValue{(a + b * r) / den, (b - a * r) / den};
  }
  double r = c / d;
  double den = c * r + d;
  return ComplexValue{(a * r + b) / den, (b * r - a) / den};
}

Result<ComplexValue> complex_pow(ComplexValue base, ComplexValue w) {
  double x = base.re, y = base.im, p = w.re, t = w.im;
  if (x == 0.0 && y == 0.0) {
    if (p > 0) return ComplexValue{0.0, 0.0};
    return err::ValueError("pow: 0^w is undefined for Re(w) <= 0");
  }
  double L = mathfn::log(mathfn::hypot(x, y));
  double theta = mathfn::atan2(y, x);
  double pl = p * L;
  double tt = t * theta;
  double m = mathfn::exp(pl - tt);
  double tl = t * L;
  double pt = p * theta;
  double phi = tl + pt;
  return ComplexValue{m * mathfn::cos(phi), m * mathfn::sin(phi)};
}

double complex_abs(ComplexValue z) noexcept { return mathfn::hypot(z.re, z.im); }
double complex_arg(ComplexValue z) noexcept { return mathfn::atan2(z.im, z.re); }

ComplexValue complex_from_polar(double r, double theta) noexcept {
  return {r * mathfn::cos(theta), r * mathfn::sin(theta)};
}

ComplexValue complex_exp(ComplexValue z) noexcept {
  double e = mathfn::exp(z.re);
  return {e * mathfn::cos(z.im), e * mathfn::sin(z.im)};
}

Result<ComplexValue> complex_log(ComplexValue z) {
  double m = mathfn::hypot(z.re, z.im);
  if (m == 0.0) return err::ValueError("log: complex logarithm of zero is undefined");
  return ComplexValue{mathfn::log(m), mathfn::atan2(z.im, z.re)};
}

// Principal square root: t = sqrt((|a| + |z|) / 2) and d = |b| / 2t give the
// root (t, ±d) for a >= 0 and (d, ±t) for a < 0, the sign of b on the
// imaginary part. Taking |a| avoids the cancellation in a + |z| for a < 0 (and
// gives the imaginary root on the negative real axis). |a| + |z| is formed on
// scaled parts where it could overflow (parts near DBL_MAX) or lose bits
// (subnormal |z|); the scale factors are powers of four, so the root is scaled
// back exactly. The zero receiver gives (0.0, 0.0).
ComplexValue complex_sqrt(ComplexValue z) noexcept {
  double a = z.re, b = z.im;
  if (a == 0.0 && b == 0.0) return {0.0, 0.0};
  double ar = std::fabs(a), ai = std::fabs(b);
  double big = ar > ai ? ar : ai;  // NaN parts fall through to the plain formula
  double t;
  if (big > 0x1p1020) {
    double x = ar * 0x1p-4, y = ai * 0x1p-4;
    t = std::sqrt((x + mathfn::hypot(x, y)) * 0.5) * 0x1p2;
  } else if (big < 0x1p-968) {
    double x = ar * 0x1p108, y = ai * 0x1p108;
    t = std::sqrt((x + mathfn::hypot(x, y)) * 0.5) * 0x1p-54;
  } else {
    t = std::sqrt((ar + mathfn::hypot(ar, ai)) * 0.5);
  }
  double d = ai / (t + t);
  if (a < 0) return {d, std::copysign(t, b)};
  return {t, std::copysign(d, b)};
}

ComplexValue complex_sin(ComplexValue z) noexcept {
  double a = z.re, b = z.im;
  return {mathfn::sin(a) * mathfn::cosh(b), mathfn::cos(a) * mathfn::sinh(b)};
}

ComplexValue complex_cos(ComplexValue z) noexcept {
  double a = z.re, b = z.im;
  return {mathfn::cos(a) * mathfn::cosh(b), -(mathfn::sin(a) * mathfn::sinh(b))};
}

}  // namespace zorva::scalar
