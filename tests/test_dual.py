"""The Dual class of zorva.calculus: construction, attributes, the arithmetic
operators in both operand orders, the constant power, the chain rule of its
methods against analytic derivatives, the text form, and what it refuses."""

import inspect
import math

import numpy as np
import pytest

import zorva
from zorva.calculus import Dual
from zorva.scalar import Scalar
from support import bits

NAN, INF = math.nan, math.inf
TWO_OVER_SQRT_PI = 1.1283791670955126


def pair(d):
    return d.value, d.derivative


def test_class_identity():
    assert Dual.__module__ == "zorva"
    assert Dual.__name__ == "Dual"
    assert Dual.__text_signature__ == "(val, der)"
    assert "epsilon" in Dual.__doc__ and "Dual(3.0, 1.0)" in Dual.__doc__
    assert zorva.calculus.Dual is Dual


@pytest.mark.parametrize("name,rule", [
    ("sin", "Derivative: cos(u) * du/dx"),
    ("cos", "Derivative: -sin(u) * du/dx"),
    ("exp", "Derivative: exp(u) * du/dx"),
    ("log", "Derivative: (1/u) * du/dx"),
    ("erf", "Derivative: 2/sqrt(pi) * exp(-u^2) * du/dx"),
    ("gamma", "Derivative: gamma(u) * digamma(u) * du/dx"),
])
def test_method_docs(name, rule):
    m = getattr(Dual, name)
    assert m.__text_signature__ == "($self)"
    assert rule in m.__doc__


def test_construction():
    assert pair(Dual(3.0, 1.0)) == (3.0, 1.0)
    assert pair(Dual(val=1, der=2)) == (1.0, 2.0)
    assert pair(Dual(True, Scalar(2.5))) == (1.0, 2.5)
    assert pair(Dual(np.float32(0.5), np.int64(3))) == (0.5, 3.0)
    assert type(Dual(1, 2).value) is float and type(Dual(1, 2).derivative) is float
    with pytest.raises(TypeError, match=r"^Dual.__new__\(\) missing 1 required positional argument: 'der'$"):
        Dual(1)
    with pytest.raises(TypeError, match="^argument 'val': must be real number, not str$"):
        Dual("a", 1)
    with pytest.raises(TypeError, match="^argument 'der': must be real number, not NoneType$"):
        Dual(1, None)
    with pytest.raises(OverflowError):
        Dual(10 ** 400, 1)
    with pytest.raises(TypeError):
        Dual(1, 2, 3)


def test_immutable():
    d = Dual(1.0, 2.0)
    for attr in ("value", "derivative"):
        with pytest.raises(AttributeError):
            setattr(d, attr, 5.0)
    assert pair(d) == (1.0, 2.0)


# ---- arithmetic -----------------------------------------------------------------------------

A, B = Dual(1.5, -2.0), Dual(-0.75, 3.0)


@pytest.mark.parametrize("op,value,derivative", [
    (lambda a, b: a + b, lambda a, da, b, db: a + b, lambda a, da, b, db: da + db),
    (lambda a, b: a - b, lambda a, da, b, db: a - b, lambda a, da, b, db: da - db),
    (lambda a, b: a * b, lambda a, da, b, db: a * b, lambda a, da, b, db: da * b + a * db),
    (lambda a, b: a / b, lambda a, da, b, db: a / b, lambda a, da, b, db: (da * b - a * db) / (b * b)),
], ids=["add", "sub", "mul", "div"])
@pytest.mark.parametrize("left,right", [(A, B), (B, A), (A, 2.5), (2.5, B), (A, -3), (7, B), (A, True),
                                        (B, Scalar(0.5)), (A, np.float64(1.25))],
                         ids=["dd", "dd2", "df", "fd", "di", "id", "db", "ds", "dn"])
def test_operators(op, value, derivative, left, right):
    a, da = pair(left) if isinstance(left, Dual) else (float(left), 0.0)
    b, db = pair(right) if isinstance(right, Dual) else (float(right), 0.0)
    got = op(left, right)
    assert type(got) is Dual
    assert bits(got.value) == bits(value(a, da, b, db))
    assert bits(got.derivative) == bits(derivative(a, da, b, db))


def test_reflected_forms():
    assert pair(3 - Dual(1.0, 2.0)) == (2.0, -2.0)
    assert pair(4 / Dual(2.0, 1.0)) == (2.0, -1.0)
    assert pair(Dual(1.0, 2.0) + True) == (2.0, 2.0)
    assert pair(-Dual(1.0, -0.0)) == (-1.0, 0.0)


@pytest.mark.parametrize("expr", [
    lambda: Dual(1.0, 1.0) / Dual(0.0, 1.0),
    lambda: Dual(1.0, 1.0) / 0,
    lambda: Dual(1.0, 1.0) / -0.0,
    lambda: 1 / Dual(0.0, 5.0),
    lambda: Dual(1.0, 1.0) / Dual(-0.0, 0.0),
])
def test_division_by_zero(expr):
    with pytest.raises(ZeroDivisionError, match="^div by zero$"):
        expr()


def test_nan_divisor_divides():
    d = Dual(1.0, 1.0) / NAN
    assert math.isnan(d.value) and math.isnan(d.derivative)


@pytest.mark.parametrize("expr", [
    lambda: Dual(1.0, 2.0) + "a", lambda: "a" + Dual(1.0, 2.0), lambda: Dual(1.0, 2.0) * [1],
    lambda: None - Dual(1.0, 2.0), lambda: Dual(1.0, 2.0) / 1j, lambda: Dual(1.0, 2.0) * zorva.Vector([1.0]),
])
def test_operands_that_are_not_numbers(expr):
    with pytest.raises(TypeError, match="^Expected Dual or float$"):
        expr()


class FloatRaises:
    """An operand whose float conversion raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


OPERATORS = [
    ("+", lambda a, b: a + b), ("-", lambda a, b: a - b), ("*", lambda a, b: a * b), ("/", lambda a, b: a / b),
]


@pytest.mark.parametrize("name,op", OPERATORS, ids=[o[0] for o in OPERATORS])
@pytest.mark.parametrize("operand", [
    10**400,                          # an int too large for a float: OverflowError
    -(10**400),
    FloatRaises(ValueError("inner")),
    FloatRaises(KeyError("inner")),
    FloatRaises(ArithmeticError("inner")),
], ids=["huge int", "huge negative int", "ValueError", "KeyError", "ArithmeticError"])
def test_operands_the_float_conversion_refuses(name, op, operand):
    # Whatever the float conversion refuses is not an operand, on either side.
    with pytest.raises(TypeError, match="^Expected Dual or float$"):
        op(Dual(1.0, 1.0), operand)
    with pytest.raises(TypeError, match="^Expected Dual or float$"):
        op(operand, Dual(1.0, 1.0))


@pytest.mark.parametrize("name,op", OPERATORS, ids=[o[0] for o in OPERATORS])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, zorva.FatalError])
def test_interrupts_from_an_operand_pass_through(name, op, exc):
    with pytest.raises(exc):
        op(Dual(1.0, 1.0), FloatRaises(exc("inner")))
    with pytest.raises(exc):
        op(FloatRaises(exc("inner")), Dual(1.0, 1.0))


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, zorva.FatalError])
def test_interrupts_from_a_power_pass_through(exc):
    with pytest.raises(exc):
        Dual(2.0, 1.0) ** FloatRaises(exc("inner"))
    with pytest.raises(exc):
        pow(Dual(2.0, 1.0), 2, FloatRaises(exc("inner")))


def test_refused_power_operands_are_unsupported():
    for p in (10**400, FloatRaises(ValueError("inner"))):
        with pytest.raises(TypeError, match="^unsupported operand type"):
            Dual(2.0, 1.0) ** p


# ---- power --------------------------------------------------------------------------------------

@pytest.mark.parametrize("base,p", [(Dual(2.0, 1.0), 3), (Dual(1.7, -0.5), 2.5), (Dual(4.0, 2.0), -0.5),
                                    (Dual(3.0, 1.0), 0), (Dual(-2.0, 1.0), 2)])
def test_power_rule(base, p):
    got = base ** p
    a, da = pair(base)
    assert got.value == pytest.approx(a ** p, rel=1e-15)
    assert got.derivative == pytest.approx(da * (p * a ** (p - 1)), rel=1e-15)


def test_power_edges():
    assert pair(pow(Dual(2.0, 1.0), 3, 5)) == (8.0, 12.0)     # the modulus is ignored
    assert pair(pow(Dual(2.0, 1.0), 3, None)) == (8.0, 12.0)
    assert pair(Dual(0.0, 1.0) ** 0.5) == (0.0, INF)
    assert math.isnan((Dual(0.0, 0.0) ** 0.5).derivative)    # 0 * inf
    assert math.isnan((Dual(-8.0, 1.0) ** (1 / 3)).value)     # no error for a domain problem


@pytest.mark.parametrize("expr", [
    lambda: 2 ** Dual(1.0, 1.0),
    lambda: Dual(2.0, 1.0) ** Dual(2.0, 0.0),
    lambda: Dual(2.0, 1.0) ** "2",
    lambda: pow(Dual(2.0, 1.0), 2, "m"),
])
def test_unsupported_powers(expr):
    with pytest.raises(TypeError, match="^unsupported operand type"):
        expr()


# ---- methods: the chain rule ------------------------------------------------------------------------

def digamma(x, h=1e-5):
    return (math.lgamma(x + h) - math.lgamma(x - h)) / (2 * h)


CHAIN = {
    "sin": (math.sin, math.cos),
    "cos": (math.cos, lambda x: -math.sin(x)),
    "exp": (math.exp, math.exp),
    "log": (math.log, lambda x: 1 / x),
    "erf": (math.erf, lambda x: TWO_OVER_SQRT_PI * math.exp(-x * x)),
    "gamma": (math.gamma, lambda x: math.gamma(x) * digamma(x)),
}


@pytest.mark.parametrize("x", [0.3, 1.0, 2.75, 5.5])
@pytest.mark.parametrize("name", list(CHAIN))
def test_methods_against_analytic_derivatives(name, x):
    f, df = CHAIN[name]
    d = getattr(Dual(x, 1.5), name)()
    assert d.value == pytest.approx(f(x), rel=1e-14)
    assert d.derivative == pytest.approx(1.5 * df(x), rel=1e-7 if name == "gamma" else 1e-14)


def test_composite_expressions_against_analytic_derivatives():
    # f(x) = exp(sin(x)) * log(x**2 + 1) / (x - 3) + erf(x / 2) - gamma(x)**0.5
    def f(x):
        return (x.sin().exp() * (x ** 2 + 1).log() / (x - 3) + (x / 2).erf() - x.gamma() ** 0.5)

    def df(x):
        u = math.exp(math.sin(x)) * math.log(x * x + 1)
        du = math.exp(math.sin(x)) * math.cos(x) * math.log(x * x + 1) + math.exp(math.sin(x)) * 2 * x / (x * x + 1)
        g = math.gamma(x)
        return ((du * (x - 3) - u) / (x - 3) ** 2 + TWO_OVER_SQRT_PI * math.exp(-x * x / 4) / 2
                - 0.5 * g ** -0.5 * g * digamma(x))

    for x in (0.5, 1.25, 2.0, 4.5):
        d = f(Dual(x, 1.0))
        assert d.derivative == pytest.approx(df(x), rel=1e-7)
        assert d.value == pytest.approx(
            math.exp(math.sin(x)) * math.log(x * x + 1) / (x - 3) + math.erf(x / 2) - math.gamma(x) ** 0.5, rel=1e-13)


def test_method_edges():
    assert repr(Dual(0.0, 1.0).sin()) == "Dual(val=0, der=1)"
    assert repr(Dual(0.0, 1.0).cos()) == "Dual(val=1, der=-0)"
    assert repr(Dual(1.0, 1.0).log()) == "Dual(val=0, der=1)"
    assert pair(Dual(INF, 1.0).erf()) == (1.0, 0.0)
    assert pair(Dual(-INF, 1.0).erf()) == (-1.0, 0.0)
    z = Dual(-0.0, 1.0).erf()
    assert bits(z.value) == bits(0.0) and z.derivative == TWO_OVER_SQRT_PI
    assert math.isnan(Dual(NAN, 1.0).erf().value)
    # Domain problems give IEEE values, no exceptions.
    assert math.isnan(Dual(-1.0, 1.0).log().value)
    assert Dual(0.0, 1.0).log().value == -INF
    assert not math.isfinite(Dual(0.0, 1.0).gamma().value)
    assert math.isnan(Dual(-2.0, 1.0).gamma().derivative)


def test_methods_return_new_objects():
    d = Dual(0.5, 1.0)
    for name in CHAIN:
        r = getattr(d, name)()
        assert r is not d and type(r) is Dual
    assert pair(d) == (0.5, 1.0)


# ---- text, comparison, what is not there ------------------------------------------------------------

@pytest.mark.parametrize("d,text", [
    (Dual(24.0, 11.0), "Dual(val=24, der=11)"),
    (Dual(-0.0, 0.1), "Dual(val=-0, der=0.1)"),
    (Dual(NAN, INF), "Dual(val=NaN, der=inf)"),
    (Dual(-INF, 1e-7), "Dual(val=-inf, der=0.0000001)"),
])
def test_repr_and_str(d, text):
    assert repr(d) == text
    assert str(d) == text


def test_identity_comparisons_only():
    a, b = Dual(1.0, 1.0), Dual(1.0, 1.0)
    assert a != b and not (a == b) and a == a
    assert hash(a) != hash(b) or a is not b
    with pytest.raises(TypeError):
        Dual(1.0, 1.0) < Dual(2.0, 1.0)
    with pytest.raises(TypeError):
        Dual(1.0, 1.0) <= 2


@pytest.mark.parametrize("expr", [
    lambda d: +d, lambda d: abs(d), lambda d: float(d), lambda d: d // 2, lambda d: d % 2, lambda d: int(d),
])
def test_operations_it_does_not_define(expr):
    with pytest.raises(TypeError):
        expr(Dual(1.0, 1.0))


def test_in_place_operators_bind_new_objects():
    d = Dual(2.0, 1.0)
    e = d
    e += 1
    e *= Dual(3.0, 0.0)
    assert pair(e) == (9.0, 3.0) and pair(d) == (2.0, 1.0)
