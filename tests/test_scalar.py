"""Tests of zorva.scalar.Scalar: the class (construction, operators, hashing, text) and its math methods.

Oracles: Python floats for the IEEE operations (+ - * /, fmod, floor, the rounding
functions, sqrt), the math module within a couple of ulp for the SLEEF functions,
the library's own formulas for asinh/acosh/atanh, Decimal for the shortest text and
CPython's bytes hash (PYTHONHASHSEED=0, i.e. SipHash-1-3 with zero keys) for hash().
"""

import inspect
import math
import operator
import struct
import sys
from decimal import ROUND_HALF_UP, Decimal, localcontext

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import zorva
import zorva.scalar as zs
from zorva import Vector
from zorva.scalar import Complex, Scalar
from support import RaisesInFloat, assert_not_subclassable, bits, cpython_bytes_hashes, raises, same_value, ulps

NAN = float("nan")
INF = float("inf")
EM = "\u2014"  # the em dash of the domain messages


# ---- helpers -------------------------------------------------------------------


def positional(x):
    """The shortest decimal text, built from Python's repr (shortest round-trip digits)."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    return format(Decimal(repr(x)).normalize(), "f")


finite = st.floats(allow_nan=False, allow_infinity=False)
anyfloat = st.floats(allow_nan=True, allow_infinity=True)
specials = [0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 1e-300, 5e-324, 1e300, INF, -INF, NAN]


# ---- module, class, construction ---------------------------------------------


class TestClass:
    def test_exported(self):
        assert zorva.Scalar is Scalar is zs.Scalar
        assert Scalar.__module__ == "zorva.scalar"
        assert Scalar.__name__ == "Scalar"

    def test_constants(self):
        table = {"pi": math.pi, "e": math.e, "tau": math.tau, "sqrt2": math.sqrt(2), "ln2": math.log(2),
                 "ln10": math.log(10), "inf": INF}
        for name, v in table.items():
            c = getattr(zs, name)
            assert type(c) is Scalar, name
            assert same_value(float(c), v), name
        assert type(zs.nan) is Scalar and zs.nan.is_nan()

    def test_not_subclassable(self):
        assert_not_subclassable(Scalar)

    @pytest.mark.parametrize("name", ["__index__", "__round__", "__trunc__", "__floor__", "__ceil__", "__divmod__",
                                      "__iadd__", "__isub__", "__imul__", "__itruediv__", "__invert__", "__and__",
                                      "__or__", "__xor__", "__lshift__", "__rshift__", "__complex__", "__matmul__"])
    def test_defines_nothing_else(self, name):
        assert name not in Scalar.__dict__ and name not in dir(Scalar)

    def test_missing_protocols(self):
        with pytest.raises(TypeError):
            divmod(Scalar(7), 2)
        with pytest.raises(TypeError):
            round(Scalar(2.5))
        with pytest.raises(TypeError):
            operator.index(Scalar(1))
        with pytest.raises(TypeError):
            ~Scalar(1)
        with pytest.raises(TypeError):
            [1, 2][Scalar(1)]

    def test_inplace_falls_back_and_rebinds(self):
        x = Scalar(1)
        y = x
        x += 2
        assert x is not y and float(x) == 3.0 and float(y) == 1.0
        x **= 2
        assert float(x) == 9.0
        x //= 2
        assert float(x) == 4.0
        x %= 3
        assert float(x) == 1.0


class TestConstructor:
    @pytest.mark.parametrize("arg, expected", [
        (1.5, 1.5), (-0.0, -0.0), (3, 3.0), (True, 1.0), (False, 0.0), (2**53 + 1, 2.0**53),
        (2**63, 2.0**63), (-(2**70), -(2.0**70)), (INF, INF), (NAN, NAN),
    ])
    def test_values(self, arg, expected):
        assert same_value(float(Scalar(arg)), expected)

    def test_from_scalar_and_protocols(self):
        assert float(Scalar(Scalar(2.5))) == 2.5

        class F:
            def __float__(self):
                return 4.25

        class I:
            def __index__(self):
                return 7

        class Sub(float):
            pass

        assert float(Scalar(F())) == 4.25
        assert float(Scalar(I())) == 7.0
        assert float(Scalar(Sub(1.25))) == 1.25
        assert float(Scalar(value=3)) == 3.0

    def test_nan_payload_kept(self):
        payload = struct.unpack("<d", bytes.fromhex("0100000000f8ff7f"))[0]
        assert bits(float(Scalar(payload))) == bits(payload)

    @pytest.mark.parametrize("arg, message", [
        ("1.5", "argument 'value': must be real number, not str"),
        (None, "argument 'value': must be real number, not NoneType"),
        ([1.0], "argument 'value': must be real number, not list"),
        (1j, "argument 'value': must be real number, not complex"),
    ])
    def test_refused(self, arg, message):
        raises(TypeError, message, Scalar, arg)

    def test_refuses_complex_class(self):
        with pytest.raises(TypeError, match=r"^argument 'value': "):
            Scalar(Complex(1, 0))

    def test_type_error_of_conversion_gets_prefix(self):
        class Bad:
            def __float__(self):
                raise TypeError("boom")

        raises(TypeError, "argument 'value': boom", Scalar, Bad())
        raises(TypeError, "argument 'value': boom", Scalar, value=Bad())

    def test_other_errors_pass_unchanged(self):
        raises(OverflowError, "int too large to convert to float", Scalar, 10**400)

        class Bad:
            def __float__(self):
                raise ValueError("nope")

        raises(ValueError, "nope", Scalar, Bad())

    def test_binding_errors(self):
        raises(TypeError, "Scalar.__new__() missing 1 required positional argument: 'value'", Scalar)
        raises(TypeError, "Scalar.__new__() takes 1 positional argument but 2 were given", Scalar, 1, 2)
        raises(TypeError, "Scalar.__new__() got multiple values for argument 'value'", Scalar, 1, value=2)
        raises(TypeError, "Scalar.__new__() got an unexpected keyword argument 'x'", Scalar, x=1)
        raises(TypeError, "Scalar.__new__() got an unexpected keyword argument 'x'", Scalar, value=1, x=2)


# ---- text forms ------------------------------------------------------------------


class TestText:
    @pytest.mark.parametrize("value, text", [
        (4.0, "4"), (0.5, "0.5"), (-0.0, "-0"), (0.0, "0"), (1e21, "1" + "0" * 21), (1e-7, "0.0000001"),
        (NAN, "NaN"), (-NAN, "NaN"), (INF, "inf"), (-INF, "-inf"), (0.1 + 0.2, "0.30000000000000004"),
        (-2.5, "-2.5"), (123456.789, "123456.789"), (1e16, "10000000000000000"), (100.0, "100"),
        (2.0**-1074, "0." + "0" * 323 + "5"),
    ])
    def test_str_and_repr(self, value, text):
        s = Scalar(value)
        assert str(s) == text
        assert repr(s) == f"Scalar({text})"

    def test_extremes(self):
        assert len(str(Scalar(5e-324))) == 326
        big = str(Scalar(sys.float_info.max))
        assert len(big) == 309 and big.startswith("17976931348623157") and set(big[17:]) == {"0"}
        assert str(Scalar(-sys.float_info.max)) == "-" + big

    @given(anyfloat)
    def test_str_is_shortest_positional(self, x):
        assert str(Scalar(x)) == positional(x)
        assert repr(Scalar(x)) == f"Scalar({positional(x)})"

    @given(finite)
    def test_str_round_trips(self, x):
        assert same_value(float(str(Scalar(x))), x)

    def test_format(self):
        assert format(Scalar(4.0), "") == "4.0"
        assert format(Scalar(3.14159), ".2f") == "3.14"
        assert f"{Scalar(1234.5):>10,.1f}" == "   1,234.5"
        assert format(Scalar(NAN)) == "nan"
        assert Scalar(0.25).__format__("e") == "2.500000e-01"
        assert Scalar(0.25).__format__(format_spec="%") == "25.000000%"

        class S(str):
            pass

        assert format(Scalar(1.5), S(".3f")) == "1.500"

    @given(finite, st.sampled_from(["", ".3f", "e", "g", ".10g", "+.2%", "n", "<12", "017.4f"]))
    def test_format_matches_float(self, x, code):
        assert format(Scalar(x), code) == format(x, code)

    def test_format_errors(self):
        with pytest.raises(ValueError) as info:
            format(Scalar(1), "zz")
        with pytest.raises(ValueError) as expected:
            format(1.0, "zz")
        assert str(info.value) == str(expected.value)
        with pytest.raises(TypeError, match=r"^argument 'format_spec': .*int"):
            Scalar(1).__format__(3)
        raises(TypeError, "Scalar.__format__() missing 1 required positional argument: 'format_spec'",
               Scalar(1).__format__)


# ---- operators ---------------------------------------------------------------------


def floor_div(x, y):
    q = x / y
    return float(math.floor(q)) if math.isfinite(q) and q != 0 else q  # floor keeps -0.0, inf and NaN


def c_fmod(x, y):
    if math.isnan(x) or math.isnan(y) or math.isinf(x):
        return NAN
    return math.fmod(x, y)


BINARY = {
    "+": (operator.add, lambda x, y: x + y),
    "-": (operator.sub, lambda x, y: x - y),
    "*": (operator.mul, lambda x, y: x * y),
    "/": (operator.truediv, lambda x, y: x / y),
    "//": (operator.floordiv, floor_div),
    "%": (operator.mod, c_fmod),
}
DIVIDES = {"/": "Scalar division by zero", "//": "Scalar floor division by zero", "%": "Scalar modulo by zero"}


class TestOperators:
    @pytest.mark.parametrize("expr, expected", [
        (lambda: Scalar(-7) % 3, -1.0), (lambda: Scalar(7) % -3, 1.0), (lambda: Scalar(1) // 0.1, 10.0),
        (lambda: Scalar(-7) // 2, -4.0), (lambda: 2 - Scalar(5), -3.0), (lambda: Scalar(1) + True, 2.0),
        (lambda: Scalar(5) / NAN, NAN), (lambda: Scalar(-8) ** (1 / 3), NAN), (lambda: Scalar(0) ** -1, INF),
        (lambda: Scalar(-0.0) ** -1, -INF), (lambda: 7 % Scalar(-3), 1.0), (lambda: -7.5 // Scalar(2), -4.0),
        (lambda: 1 / Scalar(4), 0.25), (lambda: 2 ** Scalar(10), 1024.0), (lambda: Scalar(2) ** Scalar(0.5), math.sqrt(2)),
        (lambda: Scalar(1) / INF, 0.0), (lambda: Scalar(-1) / INF, -0.0), (lambda: Scalar(INF) % 2, NAN),
        (lambda: Scalar(5) % INF, 5.0), (lambda: Scalar(1) - Scalar(1), 0.0), (lambda: -Scalar(1) + 1, 0.0),
        (lambda: Scalar(3) * -0.0, -0.0), (lambda: Scalar(NAN) // 2, NAN), (lambda: Scalar(5) // NAN, NAN),
        (lambda: Scalar(1) ** NAN, 1.0), (lambda: NAN ** Scalar(0), 1.0),
    ])
    def test_table(self, expr, expected):
        r = expr()
        assert type(r) is Scalar
        assert same_value(float(r), expected)

    @pytest.mark.parametrize("op", list(BINARY))
    @given(x=anyfloat, y=anyfloat)
    def test_forward_and_reflected(self, op, x, y):
        py_op, ref = BINARY[op]
        if op in DIVIDES and y == 0:
            return
        expected = ref(x, y)
        for r in (py_op(Scalar(x), y), py_op(Scalar(x), Scalar(y))):
            assert type(r) is Scalar and same_value(float(r), expected)
        if not (op in DIVIDES and x == 0):
            r = py_op(y, Scalar(x))
            assert type(r) is Scalar and same_value(float(r), ref(y, x))

    @pytest.mark.parametrize("op", list(BINARY))
    @given(x=st.floats(min_value=-1e15, max_value=1e15, allow_nan=False), n=st.integers(-10**6, 10**6))
    def test_int_operands(self, op, x, n):
        py_op, ref = BINARY[op]
        if op not in DIVIDES or n != 0:
            assert same_value(float(py_op(Scalar(x), n)), ref(x, float(n)))
        if op not in DIVIDES or x != 0:
            assert same_value(float(py_op(n, Scalar(x))), ref(float(n), x))

    @given(x=st.floats(min_value=1e-3, max_value=1e3), y=st.floats(min_value=-50, max_value=50))
    def test_pow_matches_math(self, x, y):
        assert ulps(float(Scalar(x) ** y), math.pow(x, y)) <= 2
        assert ulps(float(x ** Scalar(y)), math.pow(x, y)) <= 2
        assert same_value(float(x ** Scalar(y)), float(Scalar(x) ** y))

    @pytest.mark.parametrize("x, y, expected", [
        (2, 10, 1024.0), (-2, 3, -8.0), (-2, -3, -0.125), (0, 0, 1.0), (-8, 1 / 3, NAN), (-1, 0.5, NAN),
        (0, -1, INF), (-0.0, -1, -INF), (-0.0, -2, INF), (0, 0.5, 0.0), (-0.0, 3, -0.0), (INF, -1, 0.0),
        (-INF, 3, -INF), (-INF, -3, -0.0), (1, INF, 1.0), (1, NAN, 1.0), (NAN, 0, 1.0), (NAN, 1, NAN), (0.5, INF, 0.0),
        (2, -INF, 0.0), (-1, INF, 1.0), (10, 400, INF), (10, -400, 0.0), (-10, 401, -INF),
    ])
    def test_pow_special_values(self, x, y, expected):
        assert same_value(float(Scalar(x) ** y), expected)
        assert same_value(float(x ** Scalar(y)), expected)

    @pytest.mark.parametrize("op", list(DIVIDES))
    @pytest.mark.parametrize("zero", [0, 0.0, -0.0, False, Scalar(0), Scalar(-0.0)])
    def test_zero_divisor(self, op, zero):
        py_op = BINARY[op][0]
        raises(ZeroDivisionError, DIVIDES[op], py_op, Scalar(5), zero)
        raises(ZeroDivisionError, DIVIDES[op], py_op, Scalar(NAN), zero)
        if isinstance(zero, Scalar):
            raises(ZeroDivisionError, DIVIDES[op], py_op, 5, zero)
            raises(ZeroDivisionError, DIVIDES[op], py_op, NAN, zero)
            # The reflected form tests the divisor before converting the left operand
            # (str % x is string formatting, so "abc" is only tried with / and //).
            if op != "%":
                raises(ZeroDivisionError, DIVIDES[op], py_op, "abc", zero)
            raises(ZeroDivisionError, DIVIDES[op], py_op, [1], zero)
            raises(ZeroDivisionError, DIVIDES[op], py_op, None, zero)

    def test_forward_converts_before_testing_divisor(self):
        raises(TypeError, "cannot convert 'str' to Scalar", operator.truediv, Scalar(0), "abc")
        raises(TypeError, "cannot convert 'str' to Scalar", operator.mod, Scalar(0), "abc")

    @pytest.mark.parametrize("op", ["+", "-", "*", "/", "//", "%", "**"])
    @pytest.mark.parametrize("other, name", [
        ("a", "str"), (None, "NoneType"), ([1], "list"), ((1,), "tuple"), (10**400, "int"), (-(10**400), "int"),
        (1j, "complex"), (Complex(1, 2), "Complex"), (object(), "object"),
    ])
    def test_unconvertible_operand(self, op, other, name):
        py_op = {"**": operator.pow}.get(op) or BINARY[op][0]
        message = f"cannot convert '{name}' to Scalar"
        raises(TypeError, message, py_op, Scalar(1), other)
        if not isinstance(other, Complex) and not (op == "%" and isinstance(other, str)):
            raises(TypeError, message, py_op, other, Scalar(1))

    def test_complex_on_the_left_uses_complex(self):
        r = Complex(1, 2) + Scalar(1)
        assert type(r) is Complex and (r.re, r.im) == (2.0, 2.0)

    def test_never_returns_notimplemented(self):
        class Other:
            def __radd__(self, other):
                return "radd"

            def __add__(self, other):
                return "add"

        raises(TypeError, "cannot convert 'Other' to Scalar", operator.add, Scalar(1), Other())
        assert Other() + Scalar(1) == "add"
        assert Scalar.__add__(Scalar(1), 2) == Scalar(3)
        assert Scalar.__rsub__(Scalar(1), 5) == Scalar(4)

    def test_operand_conversion_steps(self):
        class F:
            def __float__(self):
                return -1.0  # -1 is a valid result, not an error

        class I:
            def __index__(self):
                return 2**53 + 1  # rounded to the nearest double

        class FloatFailsIndexWorks:
            # step 2 fails (its error is discarded), step 3 (the integer conversion) succeeds
            def __float__(self):
                raise ValueError("no float")

            def __index__(self):
                return 7

        class FloatRaisesOnly:
            def __float__(self):
                raise ValueError("no float")

        assert float(Scalar(1) + F()) == 0.0
        assert float(F() + Scalar(1)) == 0.0
        assert float(Scalar(0) + I()) == 2.0**53
        assert float(Scalar(1) + FloatFailsIndexWorks()) == 8.0
        assert float(FloatFailsIndexWorks() - Scalar(1)) == 6.0
        assert Scalar(7) == FloatFailsIndexWorks()
        raises(TypeError, "cannot convert 'FloatRaisesOnly' to Scalar", operator.add, Scalar(1), FloatRaisesOnly())

    def test_big_ints_round_to_nearest(self):
        assert Scalar(2**53) == 2**53 + 1
        assert 2**53 + 1 == Scalar(2**53)
        assert float(Scalar(0) + (2**64 + 1)) == 2.0**64
        assert float(Scalar(0) + 2**1023 * 3 // 2) == 1.5 * 2.0**1023

    def test_three_argument_pow(self):
        message = "Scalar does not support three-argument pow() with a modulus"
        raises(TypeError, message, pow, Scalar(2), 3, 5)
        raises(TypeError, message, pow, 2, Scalar(3), 5)
        raises(TypeError, message, pow, Scalar(2), Scalar(3), Scalar(5))
        # the modulus is tested before the other operand is converted
        raises(TypeError, message, pow, Scalar(2), "x", 5)
        raises(TypeError, message, pow, "x", Scalar(2), 5)
        assert float(pow(Scalar(2), 3, None)) == 8.0
        assert float(pow(2, Scalar(3), None)) == 8.0

    def test_unary(self):
        for x in specials:
            n, p, a = -Scalar(x), +Scalar(x), abs(Scalar(x))
            assert all(type(r) is Scalar for r in (n, p, a))
            if not math.isnan(x):
                assert same_value(float(n), -x)
                assert same_value(float(a), abs(x))
            else:
                assert bits(float(n)) == bits(x) ^ (1 << 63)
                assert bits(float(a)) == bits(x) & ~(1 << 63)
            assert same_value(float(p), x)
        s = Scalar(2)
        assert +s is not s and +s == s
        assert repr(-Scalar(0)) == "Scalar(-0)"

    def test_operands_unchanged(self):
        a, b = Scalar(3), Scalar(4)
        _ = a + b, a - b, a * b, a / b, a // b, a % b, a ** b, -a, +a, abs(a)
        assert float(a) == 3.0 and float(b) == 4.0


# ---- comparison, hash, truth ---------------------------------------------------------


COMPARE = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


class TestComparison:
    @pytest.mark.parametrize("op", COMPARE)
    @given(x=anyfloat, y=anyfloat)
    def test_ieee(self, op, x, y):
        assert op(Scalar(x), Scalar(y)) is op(x, y)
        assert op(Scalar(x), y) is op(x, y)
        assert op(y, Scalar(x)) is op(y, x)

    @pytest.mark.parametrize("op", COMPARE)
    @given(x=st.floats(allow_nan=False), n=st.integers(-(2**60), 2**60))
    def test_int_rounded(self, op, x, n):
        assert op(Scalar(x), n) is op(x, float(n))
        assert op(n, Scalar(x)) is op(float(n), x)

    def test_edge_cases(self):
        assert not (Scalar(NAN) == Scalar(NAN))
        assert Scalar(NAN) != Scalar(NAN)
        assert Scalar(0.0) == Scalar(-0.0)
        assert Scalar(1.0) == 1.0 and Scalar(1) == True  # noqa: E712
        assert 1 < Scalar(2) and Scalar(2) > 1 and 2 <= Scalar(2) and not (Scalar(2) < 2)

    def test_unconvertible(self):
        for other in ["a", None, [1], Complex(1, 0), 10**400, object(), 1j]:
            assert (Scalar(1) == other) is False
            assert (Scalar(1) != other) is True
            if not isinstance(other, Complex):  # Complex(1, 0) == Scalar(1) is Complex's own comparison
                assert (other == Scalar(1)) is False
                assert (other != Scalar(1)) is True
        for op in (operator.lt, operator.le, operator.gt, operator.ge):
            raises(TypeError, "cannot convert 'str' to Scalar", op, Scalar(1), "a")
            raises(TypeError, "cannot convert 'str' to Scalar", op, "a", Scalar(1))
            raises(TypeError, "cannot convert 'int' to Scalar", op, Scalar(1), 10**400)

    def test_dict_lookup_uses_own_hash(self):
        d = {1.0: "float"}
        assert Scalar(1.0) == 1.0
        assert Scalar(1.0) not in d
        e = {Scalar(0.0): "zero"}
        assert e[Scalar(-0.0)] == "zero"


class TestHash:
    def test_siphash_oracle(self):
        payload = struct.unpack("<d", bytes.fromhex("0100000000f8ff7f"))[0]
        values = specials + [-NAN, payload, math.pi, -math.e, 2.0**-1022, sys.float_info.max, 123456789.0, 42.0]
        values += [float(i) * 0.37 - 50 for i in range(200)]
        expected = cpython_bytes_hashes([struct.pack("<d", 0.0 if v == 0 else v) for v in values])
        for v, h in zip(values, expected):
            assert hash(Scalar(v)) == h, v

    def test_properties(self):
        assert hash(Scalar(0.0)) == hash(Scalar(-0.0))
        assert hash(Scalar(1.0)) != hash(1.0)
        assert hash(Scalar(NAN)) == hash(Scalar(NAN))
        assert hash(Scalar(2.5)) == hash(Scalar(2.5)) == hash(Scalar(Scalar(2.5)))
        assert hash(Scalar(NAN)) != hash(Scalar(-NAN))
        assert len({Scalar(0.0), Scalar(-0.0), Scalar(1.0), Scalar(1)}) == 2


class TestTruthAndConversion:
    @pytest.mark.parametrize("x, truth", [(NAN, False), (0.0, False), (-0.0, False), (1e-300, True), (5e-324, True),
                                          (-1.0, True), (INF, True), (-INF, True)])
    def test_bool(self, x, truth):
        assert bool(Scalar(x)) is truth

    @pytest.mark.parametrize("x, expected", [(-2.7, -2), (2.7, 2), (-0.0, 0), (1e20, 100000000000000000000),
                                             (-1e20, -100000000000000000000), (2.0**63, 2**63), (-(2.0**63), -(2**63)),
                                             (sys.float_info.max, int(sys.float_info.max)), (0.999, 0)])
    def test_int(self, x, expected):
        r = int(Scalar(x))
        assert type(r) is int and r == expected

    @given(finite)
    def test_int_truncates_exactly(self, x):
        assert int(Scalar(x)) == int(x)

    def test_int_errors(self):
        raises(ValueError, "cannot convert NaN Scalar to int", int, Scalar(NAN))
        raises(OverflowError, "cannot convert infinite Scalar to int", int, Scalar(INF))
        raises(OverflowError, "cannot convert infinite Scalar to int", int, Scalar(-INF))

    @given(anyfloat)
    def test_float_and_to_python(self, x):
        f, p = float(Scalar(x)), Scalar(x).to_python()
        assert type(f) is float and type(p) is float
        assert same_value(f, x) and same_value(p, x)

    def test_complex_builtin_uses_float(self):
        assert complex(Scalar(1.5)) == complex(1.5, 0)


# ---- core methods ----------------------------------------------------------------------


class TestCoreMethods:
    @pytest.mark.parametrize("x", specials)
    def test_predicates(self, x):
        s = Scalar(x)
        assert s.is_nan() is math.isnan(x)
        assert s.is_inf() is math.isinf(x)
        assert s.is_finite() is math.isfinite(x)

    @pytest.mark.parametrize("x, low, high, expected", [
        (5, 0, 3, 3.0), (2, 2, 2, 2.0), (-1, 0, 3, 0.0), (1.5, 0, 3, 1.5), (NAN, 0, 1, NAN), (-INF, -1, 1, -1.0),
        (INF, -1, 1, 1.0), (-0.0, 0.0, 1, -0.0), (0.0, -0.0, 0.0, 0.0),
    ])
    def test_clamp(self, x, low, high, expected):
        r = Scalar(x).clamp(low, high)
        assert type(r) is Scalar and same_value(float(r), expected)
        assert same_value(float(Scalar(x).clamp(high=high, low=low)), expected)
        assert same_value(float(Scalar(x).clamp(Scalar(low), Scalar(high))), expected)

    def test_clamp_errors(self):
        raises(ValueError, "clamp: low must be <= high", Scalar(1).clamp, 3, 0)
        raises(TypeError, "argument 'low': must be real number, not str", Scalar(1).clamp, "a", 2)
        raises(TypeError, "argument 'high': must be real number, not str", Scalar(1).clamp, 0, "b")
        # low is converted first
        raises(TypeError, "argument 'low': must be real number, not str", Scalar(1).clamp, "a", "b")
        raises(TypeError, "argument 'high': must be real number, not NoneType", Scalar(1).clamp, low=0, high=None)
        raises(OverflowError, "int too large to convert to float", Scalar(1).clamp, 10**400, 1)

    @pytest.mark.parametrize("low, high", [(NAN, 1), (0, NAN), (NAN, NAN), (-NAN, 0.0)])
    def test_clamp_nan_bound_is_refused_as_vector_clamp_refuses_it(self, low, high):
        raises(ValueError, "clamp: low must be <= high", Scalar(0.5).clamp, low, high)
        raises(ValueError, "clamp: low must be <= high", Vector([0.5]).clamp, low, high)

    @given(x=anyfloat, a=finite, b=finite)
    def test_clamp_property(self, x, a, b):
        low, high = min(a, b), max(a, b)
        v = x
        if v < low:
            v = low
        if v > high:
            v = high
        assert same_value(float(Scalar(x).clamp(low, high)), v)

    @pytest.mark.parametrize("x, expected", [(-0.0, 0.0), (0.0, 0.0), (-INF, -1.0), (INF, 1.0), (NAN, NAN),
                                             (-3.5, -1.0), (5e-324, 1.0), (-5e-324, -1.0)])
    def test_signum(self, x, expected):
        r = Scalar(x).signum()
        assert type(r) is Scalar and same_value(float(r), expected)
        assert repr(Scalar(-0.0).signum()) == "Scalar(0)"

    def test_lerp(self):
        assert float(Scalar(0).lerp(10, 1.5)) == 15.0
        assert float(Scalar(0).lerp(10, 0.25)) == 2.5
        assert float(Scalar(2).lerp(other=4, t=0)) == 2.0
        assert float(Scalar(2).lerp(t=-1, other=4)) == 0.0
        assert float(Scalar(1).lerp(Scalar(3), Scalar(0.5))) == 2.0
        raises(TypeError, "argument 'other': must be real number, not str", Scalar(1).lerp, "a", "b")
        raises(TypeError, "argument 't': must be real number, not str", Scalar(1).lerp, 2, "b")

    @given(v=finite, o=finite, t=finite)
    def test_lerp_three_roundings(self, v, o, t):
        d = o - v
        m = t * d
        assert same_value(float(Scalar(v).lerp(o, t)), v + m)

    def test_receiver_unchanged(self):
        s = Scalar(5)
        s.clamp(0, 3), s.lerp(0, 1), s.signum(), s.sqrt(), s.log(2)
        assert float(s) == 5.0


# ---- math methods --------------------------------------------------------


def formula_asinh(x):
    a = abs(x)
    i = 1 / a if a != 0 else INF
    return math.copysign(math.log1p(a + a / (math.hypot(1, i) + i)), x)


def formula_acosh(x):
    return math.log(x + math.sqrt(x - 1) * math.sqrt(x + 1))


def formula_atanh(x):
    return 0.5 * math.log1p((x + x) / (1 - x))


SLEEF = {  # name: (reference, strategy of arguments)
    "sin": (math.sin, st.floats(-1e6, 1e6)),
    "cos": (math.cos, st.floats(-1e6, 1e6)),
    "tan": (math.tan, st.floats(-1e6, 1e6)),
    "asin": (math.asin, st.floats(-1, 1)),
    "acos": (math.acos, st.floats(-1, 1)),
    "atan": (math.atan, finite),
    "sinh": (math.sinh, st.floats(-700, 700)),
    "cosh": (math.cosh, st.floats(-700, 700)),
    "tanh": (math.tanh, finite),
    "exp": (math.exp, st.floats(-745, 709)),
    "exp2": (lambda x: 2.0**x, st.floats(-1074, 1023)),
    "log": (math.log, st.floats(min_value=5e-324, allow_infinity=False)),
    "log2": (math.log2, st.floats(min_value=5e-324, allow_infinity=False)),
    "log10": (math.log10, st.floats(min_value=5e-324, allow_infinity=False)),
    "cbrt": (lambda x: decimal_cbrt(x), finite),
}


def decimal_cbrt(x):
    # libm's cbrt is off by several ulp on some inputs; a 60-digit Decimal root is the reference.
    if x == 0 or not math.isfinite(x):
        return x
    with localcontext() as ctx:
        ctx.prec = 60
        r = Decimal(abs(x)) ** (Decimal(1) / 3)
    return math.copysign(float(r), x)


def _keep_sign(f):
    # the rounding functions keep the sign of their argument (ceil(-0.5) is -0.0)
    return lambda x: math.copysign(float(f(x)), x) if math.isfinite(x) else x


EXACT = {
    "ceil": _keep_sign(math.ceil),
    "floor": _keep_sign(math.floor),
    "trunc": _keep_sign(math.trunc),
    "abs": abs,
    "fract": lambda x: x - _keep_sign(math.trunc)(x),
}


def round_half_away(x):
    if not math.isfinite(x) or abs(x) >= 2.0**52:
        return x
    return math.copysign(float(Decimal(x).quantize(Decimal(1), rounding=ROUND_HALF_UP)), x)


class TestMathMethods:
    def test_method_list(self):
        names = ["sqrt", "cbrt", "pow", "exp", "exp2", "log", "log2", "log10", "sin", "cos", "tan", "asin", "acos",
                 "atan", "atan2", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "ceil", "floor", "round", "trunc",
                 "fract", "abs", "hypot"]
        assert len(names) == 28
        for n in names:
            assert callable(getattr(Scalar, n)), n
        public = {n for n in dir(Scalar) if not n.startswith("_")}
        assert public == set(names) | {"to_python", "is_nan", "is_inf", "is_finite", "clamp", "signum", "lerp"}

    @pytest.mark.parametrize("name", sorted(SLEEF))
    def test_sleef_functions_within_two_ulp(self, name):
        ref, strategy = SLEEF[name]

        @settings(max_examples=300, deadline=None)
        @given(strategy)
        def check(x):
            r = getattr(Scalar(x), name)()
            assert type(r) is Scalar
            assert ulps(float(r), ref(x)) <= 2, (x, float(r), ref(x))

        check()

    @pytest.mark.parametrize("name, x, expected", [
        ("sin", 0.0, 0.0), ("sin", -0.0, -0.0), ("sin", INF, NAN), ("cos", 0.0, 1.0), ("tan", -0.0, -0.0),
        ("exp", 0.0, 1.0), ("exp", -INF, 0.0), ("exp", INF, INF), ("exp", 1000.0, INF), ("exp", -1000.0, 0.0),
        ("exp2", 10.0, 1024.0), ("exp2", -1074.0, 5e-324), ("exp2", 1024.0, INF),
        ("log", 1.0, 0.0), ("log", INF, INF), ("log2", 8.0, 3.0), ("log2", 2.0**-1074, -1074.0),
        ("log10", 1000.0, 3.0), ("log10", 1e-300, -300.0), ("atan", INF, math.pi / 2), ("atan", -INF, -math.pi / 2),
        ("tanh", INF, 1.0), ("tanh", -INF, -1.0), ("sinh", -0.0, -0.0), ("cosh", -INF, INF), ("cosh", 0.0, 1.0),
        ("cbrt", -8.0, -2.0), ("cbrt", 27.0, 3.0), ("cbrt", -0.0, -0.0), ("cbrt", -INF, -INF),
        ("asin", 1.0, math.pi / 2), ("asin", -1.0, -math.pi / 2), ("acos", -1.0, math.pi), ("acos", 1.0, 0.0),
        ("asinh", -0.0, -0.0), ("asinh", 0.0, 0.0), ("asinh", INF, INF), ("asinh", -INF, -INF),
        ("acosh", 1.0, 0.0), ("acosh", INF, INF), ("atanh", 0.0, 0.0), ("atanh", -0.0, -0.0),
        ("sqrt", 16.0, 4.0), ("sqrt", -0.0, -0.0), ("sqrt", INF, INF), ("sqrt", 2.0, math.sqrt(2)),
        ("round", 2.5, 3.0), ("round", -2.5, -3.0), ("round", 0.5, 1.0), ("round", -0.4, -0.0), ("round", -0.5, -1.0),
        ("round", 0.49999999999999994, 0.0), ("round", 4503599627370497.0, 4503599627370497.0), ("round", 1.5, 2.0),
        ("ceil", -0.5, -0.0), ("ceil", 0.2, 1.0), ("floor", -0.5, -1.0), ("floor", -0.0, -0.0),
        ("trunc", -2.9, -2.0), ("trunc", -0.3, -0.0), ("fract", -2.75, -0.75), ("fract", INF, NAN),
        ("fract", -INF, NAN), ("fract", 3.0, 0.0), ("fract", -3.0, 0.0), ("fract", 2.5, 0.5), ("abs", -0.0, 0.0),
        ("abs", -INF, INF), ("ceil", INF, INF), ("floor", -INF, -INF), ("round", NAN, NAN), ("trunc", -0.0, -0.0),
    ])
    def test_values(self, name, x, expected):
        r = getattr(Scalar(x), name)()
        assert type(r) is Scalar
        if name in ("sqrt", "round", "ceil", "floor", "trunc", "fract", "abs") or math.isnan(expected) or expected == 0:
            assert same_value(float(r), expected), (float(r), expected)
        else:
            assert ulps(float(r), expected) <= 1, (float(r), expected)

    @pytest.mark.parametrize("name", list(EXACT) + ["round", "sqrt"])
    @given(x=anyfloat)
    def test_exact_functions(self, name, x):
        if name == "sqrt":
            assume(not x < 0)
            expected = math.sqrt(x) if not math.isinf(x) else x
        elif name == "round":
            expected = round_half_away(x)
        else:
            expected = EXACT[name](x)
        assert same_value(float(getattr(Scalar(x), name)()), expected)

    @pytest.mark.parametrize("name, formula", [("asinh", formula_asinh), ("acosh", formula_acosh), ("atanh", formula_atanh)])
    @given(x=finite)
    def test_formula_functions(self, name, formula, x):
        # The formulas are fixed; they differ from a correctly rounded result near the ends of the domain
        # (atanh near -1 by up to a few hundred ulp), so they are checked against the same formula in Python.
        if name == "acosh":
            x = 1 + abs(x)
            assume(x < 8e307)  # above DBL_MAX / 2 the formula overflows to inf
        if name == "asinh":
            assume(abs(x) <= 5e306)  # see test_asinh_of_huge_values
        if name == "atanh":
            assume(abs(x) < 1)
        r = float(getattr(Scalar(x), name)())
        assert ulps(r, formula(x)) <= 4, (x, r, formula(x))
        assert math.isclose(r, getattr(math, name)(x), rel_tol=1e-6, abs_tol=1e-300)

    @pytest.mark.parametrize("x", [6e306, 1e307, -4e307, 8.9e307])
    def test_asinh_of_huge_values(self, x):
        assert ulps(float(Scalar(x).asinh()), formula_asinh(x)) <= 4

    @given(x=st.floats(-0.99, 0.9))
    def test_atanh_close_to_math_away_from_minus_one(self, x):
        assert math.isclose(float(Scalar(x).atanh()), math.atanh(x), rel_tol=1e-13, abs_tol=1e-300)

    @given(x=st.floats(-1e300, 1e300))
    def test_asinh_close_to_math(self, x):
        assert ulps(float(Scalar(x).asinh()), math.asinh(x)) <= 4

    @pytest.mark.parametrize("name", ["sqrt", "cbrt", "exp", "exp2", "log", "log2", "log10", "sin", "cos", "tan",
                                      "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh",
                                      "ceil", "floor", "round", "trunc", "fract", "abs"])
    def test_nan_passes_every_check(self, name):
        assert getattr(Scalar(NAN), name)().is_nan()

    def test_nan_passes_methods_with_arguments(self):
        assert Scalar(NAN).pow(2).is_nan()
        assert Scalar(NAN).log(2).is_nan()
        assert Scalar(8).log(NAN).is_nan()
        assert Scalar(NAN).atan2(1).is_nan()
        assert Scalar(NAN).hypot(1).is_nan()
        assert float(Scalar(NAN).hypot(INF)) == INF

    @pytest.mark.parametrize("name, x, message", [
        ("sqrt", -1.0, f"sqrt: domain error {EM} cannot take square root of a negative Scalar"),
        ("sqrt", -INF, f"sqrt: domain error {EM} cannot take square root of a negative Scalar"),
        ("sqrt", -5e-324, f"sqrt: domain error {EM} cannot take square root of a negative Scalar"),
        ("log", 0.0, f"log: domain error {EM} input must be positive"),
        ("log", -0.0, f"log: domain error {EM} input must be positive"),
        ("log", -1.0, f"log: domain error {EM} input must be positive"),
        ("log2", 0.0, f"log2: domain error {EM} input must be positive"),
        ("log2", -INF, f"log2: domain error {EM} input must be positive"),
        ("log10", -0.0, f"log10: domain error {EM} input must be positive"),
        ("asin", 1.5, f"asin: domain error {EM} input must be in [-1, 1]"),
        ("asin", -INF, f"asin: domain error {EM} input must be in [-1, 1]"),
        ("acos", -1.0000000000000002, f"acos: domain error {EM} input must be in [-1, 1]"),
        ("acosh", 0.5, f"acosh: domain error {EM} input must be >= 1"),
        ("acosh", -INF, f"acosh: domain error {EM} input must be >= 1"),
        ("atanh", 1.0, f"atanh: domain error {EM} input must be in (-1, 1)"),
        ("atanh", -1.0, f"atanh: domain error {EM} input must be in (-1, 1)"),
        ("atanh", INF, f"atanh: domain error {EM} input must be in (-1, 1)"),
    ])
    def test_domain_errors(self, name, x, message):
        raises(ValueError, message, getattr(Scalar(x), name))

    def test_log_with_base(self):
        assert float(Scalar(8).log(2)) == 3.0
        assert float(Scalar(8).log(base=2)) == 3.0
        assert same_value(float(Scalar(8).log(base=None)), float(Scalar(8).log()))
        assert same_value(float(Scalar(8).log(None)), float(Scalar(8).log()))
        assert ulps(float(Scalar(8).log()), math.log(8)) <= 1
        assert float(Scalar(100).log(Scalar(10))) == 2.0
        assert same_value(float(Scalar(1).log(10)), 0.0)
        assert float(Scalar(0.5).log(0.25)) == 0.5
        base_error = "log: base must be positive and not equal to 1"
        raises(ValueError, base_error, Scalar(8).log, 1)
        raises(ValueError, base_error, Scalar(8).log, -2)
        raises(ValueError, base_error, Scalar(8).log, 0)
        raises(ValueError, base_error, Scalar(8).log, -0.0)
        input_error = f"log: domain error {EM} input must be positive"
        raises(ValueError, input_error, Scalar(-1).log, 2)  # the input error comes first
        raises(ValueError, input_error, Scalar(0).log, 1)
        # the argument is converted before any domain check
        raises(TypeError, "argument 'base': must be real number, not str", Scalar(-1).log, "x")
        raises(OverflowError, "int too large to convert to float", Scalar(-1).log, 10**400)

    @given(x=st.floats(min_value=1e-300, max_value=1e300), b=st.floats(min_value=1e-300, max_value=1e300))
    def test_log_base_is_quotient(self, x, b):
        assume(b != 1)
        expected = float(Scalar(x).log()) / float(Scalar(b).log())
        assert same_value(float(Scalar(x).log(b)), expected)

    def test_pow_method(self):
        assert float(Scalar(2).pow(10)) == 1024.0
        assert float(Scalar(2).pow(Scalar(3))) == 8.0
        assert float(Scalar(2).pow(exp=0.5)) == float(Scalar(2) ** 0.5)
        assert float(Scalar(0).pow(-1)) == INF
        assert float(Scalar(-8).cbrt()) == -2.0
        assert Scalar(NAN).pow(2).is_nan()
        assert float(Scalar(1).pow(NAN)) == 1.0
        assert float(Scalar(NAN).pow(0)) == 1.0
        assert float(Scalar(-2).pow(3)) == -8.0
        raises(ValueError, f"pow: math domain error {EM} Scalar(-8).pow(0.3333333333333333)", Scalar(-8).pow, 1 / 3)
        raises(ValueError, f"pow: math domain error {EM} Scalar(-8).pow(0.5)", Scalar(-8).pow, 0.5)
        raises(ValueError, f"pow: math domain error {EM} Scalar(2).pow(NaN)", Scalar(2).pow, NAN)
        raises(ValueError, f"pow: math domain error {EM} Scalar(-0.001).pow(1000000.5)", Scalar(-0.001).pow, 1000000.5)
        raises(ValueError, f"pow: math domain error {EM} Scalar(-1000000000000000000000).pow(0.00000125)",
               Scalar(-1e21).pow, 1.25e-6)
        raises(TypeError, "argument 'exp': must be real number, not str", Scalar(2).pow, "3")
        # the operator gives NaN where the method raises
        assert (Scalar(-8) ** (1 / 3)).is_nan()

    @given(x=st.floats(min_value=1e-3, max_value=1e3), y=st.floats(min_value=-50, max_value=50))
    def test_pow_method_matches_operator(self, x, y):
        assert same_value(float(Scalar(x).pow(y)), float(Scalar(x) ** y))
        assert ulps(float(Scalar(x).pow(y)), math.pow(x, y)) <= 2

    def test_atan2_and_hypot(self):
        assert ulps(float(Scalar(1).atan2(-1)), 3 * math.pi / 4) <= 1
        assert float(Scalar(3).hypot(4)) == 5.0
        assert float(Scalar(3).hypot(other=Scalar(4))) == 5.0
        assert float(Scalar(0).atan2(x=-1)) == math.pi
        assert same_value(float(Scalar(-0.0).atan2(1)), -0.0)
        assert float(Scalar(1e300).hypot(1e300)) == math.hypot(1e300, 1e300)
        assert float(Scalar(INF).hypot(NAN)) == INF
        raises(TypeError, "argument 'other': must be real number, not str", Scalar(1).hypot, "a")
        raises(TypeError, "argument 'x': must be real number, not str", Scalar(1).atan2, "a")
        raises(OverflowError, "int too large to convert to float", Scalar(1).hypot, 10**400)

    @given(y=finite, x=finite)
    def test_atan2_hypot_properties(self, y, x):
        assert ulps(float(Scalar(y).atan2(x)), math.atan2(y, x)) <= 2
        assert ulps(float(Scalar(y).hypot(x)), math.hypot(y, x)) <= 2

    def test_no_argument_methods_refuse_arguments(self):
        with pytest.raises(TypeError, match="takes no arguments"):
            Scalar(4).sqrt(1)
        raises(TypeError, "Scalar.pow() missing 1 required positional argument: 'exp'", Scalar(4).pow)
        raises(TypeError, "Scalar.hypot() got an unexpected keyword argument 'y'", Scalar(4).hypot, y=1)
        with pytest.raises(TypeError, match=r"^Scalar\.log\(\) takes .* but 2 were given$"):
            Scalar(4).log(2, 3)


# ---- binding layer: errors, signatures, docs ---------------------------------------------


SIGNATURES = {
    "to_python": "(self, /)", "__format__": "(self, /, format_spec)", "is_nan": "(self, /)",
    "is_inf": "(self, /)", "is_finite": "(self, /)", "clamp": "(self, /, low, high)", "signum": "(self, /)",
    "lerp": "(self, /, other, t)", "pow": "(self, /, exp)", "log": "(self, /, base=None)",
    "atan2": "(self, /, x)", "hypot": "(self, /, other)",
}
for _n in ["sqrt", "cbrt", "exp", "exp2", "log2", "log10", "sin", "cos", "tan", "asin", "acos", "atan", "sinh",
           "cosh", "tanh", "asinh", "acosh", "atanh", "ceil", "floor", "round", "trunc", "fract", "abs"]:
    SIGNATURES[_n] = "(self, /)"


class TestBinding:
    def test_binding_messages(self):
        s = Scalar(1)
        raises(TypeError, "Scalar.clamp() missing 1 required positional argument: 'high'", s.clamp, 0)
        raises(TypeError, "Scalar.clamp() missing 1 required positional argument: 'low'", s.clamp, high=0)
        raises(TypeError, "Scalar.clamp() missing 2 required positional arguments: 'low' and 'high'", s.clamp)
        raises(TypeError, "Scalar.clamp() takes 2 positional arguments but 3 were given", s.clamp, 1, 2, 3)
        raises(TypeError, "Scalar.clamp() got multiple values for argument 'low'", s.clamp, 0, 1, low=2)
        raises(TypeError, "Scalar.clamp() got multiple values for argument 'low'", s.clamp, 0, low=2)
        raises(TypeError, "Scalar.clamp() got an unexpected keyword argument 'y'", s.clamp, 0, 1, y=3)
        raises(TypeError, "Scalar.lerp() missing 2 required positional arguments: 'other' and 't'", s.lerp)
        raises(TypeError, "Scalar.lerp() takes 2 positional arguments but 4 were given", s.lerp, 1, 2, 3, 4)

    def test_argument_prefix_only_for_type_errors(self):
        def type_bad():
            return RaisesInFloat(TypeError("not today"))

        raises(TypeError, "argument 'low': not today", Scalar(1).clamp, type_bad(), 2)
        raises(TypeError, "argument 'high': not today", Scalar(1).clamp, 0, high=type_bad())
        raises(TypeError, "argument 't': not today", Scalar(1).lerp, 0, type_bad())
        raises(TypeError, "argument 'exp': not today", Scalar(1).pow, type_bad())
        with pytest.raises(KeyError):
            Scalar(1).hypot(RaisesInFloat(KeyError("k")))
        raises(OverflowError, "int too large to convert to float", Scalar(1).lerp, 0, -(10**400))

    @pytest.mark.parametrize("name", sorted(SIGNATURES))
    def test_method_signatures(self, name):
        method = getattr(Scalar, name)
        assert str(inspect.signature(method)) == SIGNATURES[name]
        bound = SIGNATURES[name].replace("self, /, ", "").replace("self, /", "")
        assert str(inspect.signature(getattr(Scalar(1), name))) == bound
        # the doc string begins "name($self, ...)\n--\n\n": the interpreter splits it into these two
        assert method.__text_signature__ == SIGNATURES[name].replace("self, /", "$self")
        assert method.__doc__ and not method.__doc__.startswith(name + "(")

    def test_class_signature_and_doc(self):
        assert str(inspect.signature(Scalar)) == "(value)"
        assert Scalar.__text_signature__ == "(value)"
        assert Scalar.__doc__ and not Scalar.__doc__.startswith("Scalar(")
