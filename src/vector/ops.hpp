// The element operations of vector maps and pairs: one definition of each,
// used by the computed kernels and by the element functions of virtual
// results, so that both give the same bits.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zorva::vec {

enum class MapOp : uint8_t {
  Abs, Neg, Sqrt, Cbrt, Recip, Floor, Ceil, Trunc, Round, Fract, Signum, Clamp, Sigmoid,
  Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh, Tanh,
  Exp, Exp2, Expm1, Log, Log2, Log10, Log1p,
  AddScalar, SubScalar, MulScalar, DivScalar, PowScalar, Rsub, Rdiv, Floordiv, Fmod, Hypot, Atan2, Lerp,
  GtMask, LtMask, EqMask, SoftmaxExp, Standardize,
  Gamma, LnGamma, Erf,
};

// One step of a map: the operation and its scalar operands (p0, p1).
struct MapStep {
  MapOp op;
  double p0 = 0.0, p1 = 0.0;
};

enum class PairOp : uint8_t { Add, Sub, Mul, Div, Floordiv, Fmod, Pow };

double apply(const MapStep& s, double x) noexcept;
// out[i] = apply(s, in[i]); in and out may be the same array.
void apply_array(const MapStep& s, const double* in, double* out, size_t n) noexcept;

double apply_pair(PairOp op, double a, double b) noexcept;
// out[i] = apply_pair(op, a[i], b[i]); out may alias a or b.
void apply_pair_array(PairOp op, const double* a, const double* b, double* out, size_t n) noexcept;

}  // namespace zorva::vec
