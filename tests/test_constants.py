"""The `constants` submodule and the Scalar constants of `scalar`: every
value must be the double nearest to the mathematical constant, bit for bit."""

import math
import sys
from decimal import Decimal, localcontext

import pytest

import zorva
from zorva import constants
from support import bits

NAN_BITS = 0x7FF8000000000000


def nearest(compute):
    """The double nearest to a value computed with 60 significant digits
    (Decimal -> float conversion is correctly rounded)."""
    with localcontext() as ctx:
        ctx.prec = 60
        return float(compute())


# name, shortest round-trip text, the double derived independently
CONSTANTS = [
    ("PI", "3.141592653589793", math.pi),
    ("TAU", "6.283185307179586", 2 * math.pi),
    ("E", "2.718281828459045", nearest(lambda: Decimal(1).exp())),
    ("PHI", "1.618033988749895", nearest(lambda: (1 + Decimal(5).sqrt()) / 2)),
    ("SQRT_2", "1.4142135623730951", nearest(lambda: Decimal(2).sqrt())),
    ("SQRT_3", "1.7320508075688772", nearest(lambda: Decimal(3).sqrt())),
    ("SQRT_5", "2.23606797749979", nearest(lambda: Decimal(5).sqrt())),
    ("SQRT_1_2", "0.7071067811865476", nearest(lambda: Decimal("0.5").sqrt())),
    ("LN_2", "0.6931471805599453", nearest(lambda: Decimal(2).ln())),
    ("LN_10", "2.302585092994046", nearest(lambda: Decimal(10).ln())),
    ("LOG2_E", "1.4426950408889634", nearest(lambda: 1 / Decimal(2).ln())),
    ("LOG10_E", "0.4342944819032518", nearest(lambda: 1 / Decimal(10).ln())),
    ("EPSILON_F32", "1.1920928955078125e-07", 2.0 ** -23),
    ("EPSILON_F64", "2.220446049250313e-16", 2.0 ** -52),
    ("MAX_F32", "3.4028234663852886e+38", (2 - 2.0 ** -23) * 2.0 ** 127),
    ("MAX_F64", "1.7976931348623157e+308", sys.float_info.max),
    ("MIN_POSITIVE_F64", "2.2250738585072014e-308", 2.0 ** -1022),
    ("INF", "inf", math.inf),
    ("NEG_INF", "-inf", -math.inf),
]
NAMES = [c[0] for c in CONSTANTS] + ["NAN"]


@pytest.mark.parametrize("name,text,expected", CONSTANTS, ids=[c[0] for c in CONSTANTS])
def test_constant_value_and_bits(name, text, expected):
    value = getattr(constants, name)
    assert type(value) is float
    assert repr(value) == text
    assert bits(value) == bits(expected)


def test_nan_bit_pattern():
    assert type(constants.NAN) is float
    assert math.isnan(constants.NAN)
    assert bits(constants.NAN) == NAN_BITS


@pytest.mark.parametrize("name,value,naive", [
    # Not the floating-point reciprocals, which are one ulp off.
    ("SQRT_1_2", 0.7071067811865476, 1 / math.sqrt(2)),
    ("LOG10_E", 0.4342944819032518, 1 / math.log(10)),
])
def test_correctly_rounded_not_reciprocal(name, value, naive):
    assert getattr(constants, name) == value
    assert value != naive


def test_constants_all_order():
    assert constants.__all__ == ["__doc__"] + NAMES
    assert len(NAMES) == 20


# The scalar submodule's Scalar constants, in registration order.
SCALAR_CONSTANTS = [
    ("pi", math.pi), ("e", constants.E), ("tau", constants.TAU), ("sqrt2", constants.SQRT_2),
    ("ln2", constants.LN_2), ("ln10", constants.LN_10), ("inf", math.inf),
]


@pytest.mark.parametrize("name,expected", SCALAR_CONSTANTS, ids=[c[0] for c in SCALAR_CONSTANTS])
def test_scalar_constant(name, expected):
    s = getattr(zorva.scalar, name)
    assert type(s) is zorva.Scalar
    assert bits(float(s)) == bits(expected)


def test_scalar_nan_is_the_same_quiet_nan():
    s = zorva.scalar.nan
    assert type(s) is zorva.Scalar
    assert bits(float(s)) == NAN_BITS
    assert str(s) == "NaN"


def test_scalar_pi_text():
    assert str(zorva.scalar.pi) == "3.141592653589793"
    assert repr(zorva.scalar.pi) == "Scalar(3.141592653589793)"


def test_scalar_constants_order():
    names = [n for n in zorva.scalar.__all__ if n in {"pi", "e", "tau", "sqrt2", "ln2", "ln10", "inf", "nan"}]
    assert names == ["pi", "e", "tau", "sqrt2", "ln2", "ln10", "inf", "nan"]
    # The constants come after every class and function.
    assert zorva.scalar.__all__[-8:] == names
