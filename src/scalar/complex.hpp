// Complex-number arithmetic on two f64 parts: the engine behind the Complex
// class, free of Python.
#pragma once
#include "core/error.hpp"

namespace zorva::scalar {

struct ComplexValue {
  double re, im;
};

ComplexValue complex_add(ComplexValue z, ComplexValue w) noexcept;
ComplexValue complex_sub(ComplexValue z, ComplexValue w) noexcept;
ComplexValue complex_mul(ComplexValue z, ComplexValue w) noexcept;
// ZeroDivisionError "Complex division by zero" when both parts of w are zero.
Result<ComplexValue> complex_div(ComplexValue z, ComplexValue w);
// ValueError "pow: 0^w is undefined for Re(w) <= 0" for a zero base.
Result<ComplexValue> complex_pow(ComplexValue base, ComplexValue w);

double complex_abs(ComplexValue z) noexcept;  // hypot(re, im)
double complex_arg(ComplexValue z) noexcept;  // atan2(im, re)
ComplexValue complex_from_polar(double r, double theta) noexcept;
ComplexValue complex_exp(ComplexValue z) noexcept;
// ValueError "log: complex logarithm of zero is undefined" for zero.
Result<ComplexValue> complex_log(ComplexValue z);
ComplexValue complex_sqrt(ComplexValue z) noexcept;
ComplexValue complex_sin(ComplexValue z) noexcept;
ComplexValue complex_cos(ComplexValue z) noexcept;

}  // namespace zorva::scalar
