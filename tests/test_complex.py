"""Tests of zorva.scalar.Complex.

Oracles: Python's complex arithmetic with the real operand written as complex(x, 0.0)
(bit-exact for +, -, * and for division, which both do with Smith's scaling), cmath
within a few ulp for sqrt, the library's formulas rebuilt with the math module for pow,
exp, sin, cos and log, Python's '.6f' formatting for the text form and CPython's bytes
hash (PYTHONHASHSEED=0, i.e. SipHash-1-3 with zero keys) for hash().
"""

import cmath
import inspect
import math
import operator
import struct
import sys

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import zorva.scalar as zs
from zorva.scalar import Complex, Scalar
from support import RaisesInFloat, assert_not_subclassable, bits, cpython_bytes_hashes, raises, same_value, ulps

NAN = float("nan")
INF = float("inf")


# ---- helpers -------------------------------------------------------------------


def same_c(z, re, im):
    assert type(z) is Complex
    return same_value(z.re, re) and same_value(z.im, im)


def parts(z):
    return (z.re, z.im)


def fixed6(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return format(x, ".6f")


def text_of(re, im):
    return f"({fixed6(re)}{'+' if im >= 0 else ''}{fixed6(im)}j)"


finite = st.floats(allow_nan=False, allow_infinity=False)
anyfloat = st.floats()
small = st.floats(min_value=-10, max_value=10)
SPECIALS = [0.0, -0.0, 1.0, -1.0, 2.5, -3.75, 1e-300, 5e-324, 1e300, -1e300, INF, -INF, NAN]


# ---- class and construction --------------------------------------------------------


class TestClass:
    def test_registered(self):
        assert zs.Complex is Complex
        assert Complex.__module__ == "zorva.scalar"
        assert Complex.__name__ == "Complex"

    def test_not_subclassable(self):
        assert_not_subclassable(Complex)

    @pytest.mark.parametrize("name", ["__float__", "__int__", "__index__", "__floordiv__", "__rfloordiv__", "__mod__",
                                      "__rmod__", "__divmod__", "__iadd__", "__imul__", "__invert__", "__and__",
                                      "__lshift__", "__round__"])
    def test_defines_nothing_else(self, name):
        assert name not in Complex.__dict__ and name not in dir(Complex)

    def test_public_items(self):
        public = {n for n in dir(Complex) if not n.startswith("_")}
        assert public == {"re", "im", "abs", "arg", "conjugate", "to_polar", "exp", "log", "sqrt", "pow", "sin",
                          "cos", "from_polar"}

    def test_missing_protocols(self):
        z = Complex(1, 0)
        for fn in (float, int, operator.index, lambda v: v // 1, lambda v: v % 1, lambda v: divmod(v, 1),
                   lambda v: ~v, lambda v: 1 // v, lambda v: 1 % v):
            with pytest.raises(TypeError):
                fn(z)

    def test_inplace_rebinds(self):
        z = Complex(1, 2)
        w = z
        z += 1
        assert z is not w and parts(z) == (2.0, 2.0) and parts(w) == (1.0, 2.0)
        z *= Complex(0, 1)
        assert parts(z) == (-2.0, 2.0)
        z **= 1
        assert type(z) is Complex


class TestConstructor:
    @pytest.mark.parametrize("re, im", [(1, 2), (1.5, -0.0), (True, False), (Scalar(2.5), Scalar(-1)), (2**53 + 1, 0),
                                        (INF, NAN), (-0.0, -0.0)])
    def test_values(self, re, im):
        z = Complex(re, im)
        assert same_value(z.re, float(re)) and same_value(z.im, float(im))
        assert type(z.re) is float and type(z.im) is float

    def test_keywords_and_protocols(self):
        class F:
            def __float__(self):
                return 0.25

        class I:
            def __index__(self):
                return 3

        assert parts(Complex(im=2, re=1)) == (1.0, 2.0)
        assert parts(Complex(1, im=F())) == (1.0, 0.25)
        assert parts(Complex(I(), I())) == (3.0, 3.0)

    def test_conversion_errors(self):
        raises(TypeError, "argument 're': must be real number, not str", Complex, "1", 2)
        raises(TypeError, "argument 'im': must be real number, not str", Complex, 1, "2")
        raises(TypeError, "argument 're': must be real number, not str", Complex, "1", "2")  # re first
        raises(TypeError, "argument 'im': must be real number, not complex", Complex, 1, 1j)
        raises(TypeError, "argument 'im': must be real number, not NoneType", Complex, re=1, im=None)
        with pytest.raises(TypeError, match=r"^argument 're': "):
            Complex(Complex(1, 2), 0)
        raises(OverflowError, "int too large to convert to float", Complex, 10**400, 1)
        raises(OverflowError, "int too large to convert to float", Complex, 1, -(10**400))

        raises(TypeError, "argument 'im': boom", Complex, 0, RaisesInFloat(TypeError("boom")))
        raises(ArithmeticError, "bang", Complex, RaisesInFloat(ArithmeticError("bang")), 0)

    def test_binding_errors(self):
        raises(TypeError, "Complex.__new__() missing 1 required positional argument: 'im'", Complex, 1)
        raises(TypeError, "Complex.__new__() missing 1 required positional argument: 're'", Complex, im=1)
        raises(TypeError, "Complex.__new__() missing 2 required positional arguments: 're' and 'im'", Complex)
        raises(TypeError, "Complex.__new__() takes 2 positional arguments but 3 were given", Complex, 1, 2, 3)
        raises(TypeError, "Complex.__new__() got multiple values for argument 're'", Complex, 1, 2, re=3)
        raises(TypeError, "Complex.__new__() got an unexpected keyword argument 'real'", Complex, 1, 2, real=3)


# ---- attributes --------------------------------------------------------------------


class TestAttributes:
    def test_get_set(self):
        z = Complex(1, 2)
        z.re = 5
        z.im = Scalar(-0.0)
        assert same_value(z.re, 5.0) and same_value(z.im, -0.0)
        z.re = True
        assert z.re == 1.0 and type(z.re) is float

    def test_set_errors(self):
        z = Complex(1, 2)
        raises(TypeError, "argument 're': must be real number, not str", setattr, z, "re", "x")
        raises(TypeError, "argument 'im': must be real number, not list", setattr, z, "im", [1])
        raises(OverflowError, "int too large to convert to float", setattr, z, "re", 10**400)
        raises(AttributeError, "can't delete attribute", delattr, z, "im")
        raises(AttributeError, "can't delete attribute", delattr, z, "re")
        assert parts(z) == (1.0, 2.0)

    def test_no_other_attributes(self):
        z = Complex(1, 2)
        with pytest.raises(AttributeError):
            z.real = 3
        with pytest.raises(AttributeError):
            z.real  # noqa: B018

    def test_attribute_docs(self):
        assert Complex.re.__doc__ in (None, "")
        assert Complex.im.__doc__ in (None, "")

    def test_hash_follows_assignment(self):
        z = Complex(1, 2)
        h = hash(z)
        z.re = 5
        assert hash(z) != h
        assert hash(z) == hash(Complex(5, 2))

    def _sneaky(self, z, seen, value=1.0):
        class Sneaky:
            def __float__(self):
                try:
                    z.re = 100
                except RuntimeError as e:
                    seen.append(str(e))
                return value

        return Sneaky()

    @pytest.mark.parametrize("call", [
        lambda z, s: z + s, lambda z, s: s + z, lambda z, s: z - s, lambda z, s: s * z, lambda z, s: z / s,
        lambda z, s: s / z, lambda z, s: z ** s, lambda z, s: s ** z, lambda z, s: z.pow(s), lambda z, s: z == s,
        lambda z, s: z != s, lambda z, s: z < s, lambda z, s: s >= z,
    ])
    def test_setter_during_a_call_on_the_object_is_refused(self, call):
        # An operation holds a shared borrow of its Complex for the whole call, so an assignment made from
        # inside the other operand's conversion fails with "Already borrowed" and the operation sees the
        # original parts.
        z = Complex(1, 2)
        seen = []
        call(z, self._sneaky(z, seen))
        assert seen == ["Already borrowed"]
        assert parts(z) == (1.0, 2.0)
        z.re = 7  # the borrow is released afterwards
        assert z.re == 7.0

    def test_setter_of_another_object_is_allowed(self):
        z, other = Complex(1, 2), Complex(0, 0)
        seen = []
        r = z + self._sneaky(other, seen)
        assert seen == [] and other.re == 100.0 and parts(r) == (2.0, 2.0)


# ---- text, hash, truth -----------------------------------------------------------------


class TestText:
    @pytest.mark.parametrize("re, im, text", [
        (3, 4, "(3.000000+4.000000j)"), (3, -4, "(3.000000-4.000000j)"), (1, -0.0, "(1.000000+-0.000000j)"),
        (1, NAN, "(1.000000NaNj)"), (1e20, 0, "(100000000000000000000.000000+0.000000j)"),
        (-0.0, 0, "(-0.000000+0.000000j)"), (INF, -INF, "(inf-infj)"), (NAN, INF, "(NaN+infj)"),
        (0.0078125, 0.0234375, "(0.007812+0.023438j)"), (1e-7, -4e-7, "(0.000000-0.000000j)"),
        (0.5e-6, 2.5, "(0.000000+2.500000j)"), (-1.0000005, 1234567.25, "(-1.000001+1234567.250000j)"),
        (1.0000004999999999, -2.0000015, "(1.000000-2.000002j)"),
    ])
    def test_table(self, re, im, text):
        z = Complex(re, im)
        assert repr(z) == text
        assert str(z) == text

    @given(anyfloat, anyfloat)
    def test_matches_fixed_format(self, re, im):
        z = Complex(re, im)
        assert repr(z) == str(z) == text_of(re, im)

    def test_extreme(self):
        t = repr(Complex(-sys.float_info.max, 5e-324))
        assert t.startswith("(-17976931348623157") and t.endswith(".000000+0.000000j)")
        assert len(t) == len("(-") + 309 + len(".000000+0.000000j)")


class TestHash:
    def test_siphash_oracle(self):
        pairs = [(a, b) for a in SPECIALS for b in SPECIALS]
        pairs += [(i * 0.5 - 7, 3.25 - i) for i in range(50)]
        expected = cpython_bytes_hashes([struct.pack("<dd", 0.0 if a == 0 else a, 0.0 if b == 0 else b)
                                         for a, b in pairs])
        for (a, b), h in zip(pairs, expected):
            assert hash(Complex(a, b)) == h, (a, b)

    def test_properties(self):
        assert Complex(0.0, 0.0) == Complex(-0.0, 0.0)
        assert hash(Complex(0.0, 0.0)) == hash(Complex(-0.0, 0.0)) == hash(Complex(-0.0, -0.0))
        assert hash(Complex(1, 0)) != hash(1.0)
        assert hash(Complex(1, 0)) != hash(Scalar(1))  # 16 bytes, not 8
        assert hash(Complex(1, 2)) != hash(Complex(2, 1))
        assert len({Complex(0, 0), Complex(-0.0, -0.0), Complex(1, 2), Complex(1, 2)}) == 2


class TestTruth:
    @pytest.mark.parametrize("re, im, truth", [
        (0, 0, False), (0, -0.0, False), (-0.0, -0.0, False), (NAN, 0, True), (0, NAN, True), (5e-324, 0, True),
        (0, -1, True), (INF, 0, True),
    ])
    def test_bool(self, re, im, truth):
        assert bool(Complex(re, im)) is truth


# ---- arithmetic --------------------------------------------------------------------------


def as_complex(v):
    """The operand as complex_operand sees it: a Complex's parts, a real number as (x, +0.0)."""
    if isinstance(v, Complex):
        return complex(v.re, v.im)
    return complex(float(v), 0.0)


PY_OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}


def check_same(z, c):
    assert type(z) is Complex
    assert same_value(z.re, c.real) and same_value(z.im, c.imag), (parts(z), c)


class TestArithmetic:
    def test_documented_examples(self):
        assert parts(Complex(1, 2) + 3) == (4.0, 2.0)
        assert parts(3 - Complex(1, 2)) == (2.0, -2.0)
        assert parts(Complex(1, 2) * Complex(3, 4)) == (-5.0, 10.0)
        assert parts(Complex(1, 2) / Complex(3, 4)) == (0.44, 0.08)
        assert parts(Complex(1, 2) + Scalar(1)) == (2.0, 2.0)

    def test_real_operands(self):
        assert parts(2 * Complex(1, 2)) == (2.0, 4.0)
        assert parts(Complex(1, 2) - True) == (0.0, 2.0)
        assert parts(Complex(4, 2) / 2) == (2.0, 1.0)
        assert parts(1 / Complex(0, 1)) == (0.0, -1.0)
        assert parts(Complex(1, 2) - Scalar(1)) == (0.0, 2.0)
        assert parts(2**53 + 1 + Complex(0, 0)) == (2.0**53, 0.0)

    def test_sign_of_zero_with_real_operands(self):
        assert same_c(Complex(1, -0.0) + 3, 4.0, 0.0)  # -0.0 + 0.0
        assert same_c(3 + Complex(1, -0.0), 4.0, 0.0)
        assert same_c(Complex(1, -0.0) - 3, -2.0, -0.0)  # -0.0 - 0.0
        assert same_c(3 - Complex(1, 0.0), 2.0, 0.0)  # 0.0 - 0.0 stays +0.0
        assert same_c(3 - Complex(1, -0.0), 2.0, 0.0)
        assert same_c(-(Complex(0.0, 0.0)), -0.0, -0.0)

    def test_full_product_with_real_operand(self):
        # the real operand takes part as (x, +0.0) and the whole product is formed: inf * 0 gives NaN
        z = Complex(INF, 1) * 2
        assert z.re == INF and math.isnan(z.im)
        z = 2 * Complex(1, INF)
        assert math.isnan(z.re) and z.im == INF

    @pytest.mark.parametrize("op", list(PY_OPS))
    @given(a=anyfloat, b=anyfloat, c=anyfloat, d=anyfloat)
    def test_complex_operands_bit_exact(self, op, a, b, c, d):
        if op == "/":
            assume(not (c == 0 and d == 0))
        check_same(PY_OPS[op](Complex(a, b), Complex(c, d)), PY_OPS[op](complex(a, b), complex(c, d)))

    @pytest.mark.parametrize("op", list(PY_OPS))
    @given(a=anyfloat, b=anyfloat, x=st.one_of(anyfloat, st.integers(-(2**60), 2**60), st.booleans()))
    def test_real_operands_both_orders(self, op, a, b, x):
        py = PY_OPS[op]
        if not (op == "/" and x == 0):
            check_same(py(Complex(a, b), x), py(complex(a, b), as_complex(x)))
            check_same(py(Complex(a, b), Scalar(x)), py(complex(a, b), as_complex(x)))
        if not (op == "/" and a == 0 and b == 0):
            check_same(py(x, Complex(a, b)), py(as_complex(x), complex(a, b)))

    def test_scalar_on_the_left_is_refused_by_scalar(self):
        # Scalar's own operator runs first and refuses a Complex
        raises(TypeError, "cannot convert 'Complex' to Scalar", operator.add, Scalar(1), Complex(1, 2))

    def test_division_uses_smith_scaling(self):
        assert parts(1 / Complex(1e-200, 0)) == (1e200, 0.0)
        assert (1 / Complex(1e-200, 0)).re == 1e200
        assert parts(Complex(1, 0) / Complex(1e-200, 0)) == (1e200, 0.0)
        assert parts(Complex(1e300, 1e300) / Complex(1e300, 1e300)) == (1.0, 0.0)
        assert parts(Complex(1, 1) / Complex(1e-170, 1e-170)) == (1e170, 0.0)
        assert parts(Complex(2, 0) / Complex(0, 1e-320)) == (0.0, -2 / 1e-320)
        z = Complex(3e307, 4e307) / Complex(3e307, 4e307)
        assert parts(z) == (1.0, 0.0)

    @pytest.mark.parametrize("num, den", [
        (Complex(1, 0), 0), (Complex(1, 0), 0.0), (Complex(1, 0), -0.0), (Complex(1, 0), False),
        (Complex(1, 0), Complex(0, -0.0)), (Complex(1, 0), Complex(-0.0, 0)), (Complex(1, 0), Scalar(0)),
        (Complex(0, 0), Complex(0, 0)), (Complex(NAN, NAN), Complex(0, 0)), (1, Complex(0, 0)),
        (0.0, Complex(-0.0, -0.0)), (True, Complex(0, 0)), (NAN, Complex(0, 0)),
    ])
    def test_division_by_zero(self, num, den):
        raises(ZeroDivisionError, "Complex division by zero", operator.truediv, num, den)

    def test_division_by_tiny_or_nan_is_not_zero(self):
        z = Complex(1, 0) / Complex(5e-324, 5e-324)
        assert math.isfinite(z.re) or math.isinf(z.re)
        z = Complex(1, 0) / Complex(NAN, 0)
        assert math.isnan(z.re) and math.isnan(z.im)
        z = Complex(1, 0) / NAN
        assert math.isnan(z.re) and math.isnan(z.im)

    @pytest.mark.parametrize("op", ["+", "-", "*", "/", "**"])
    @pytest.mark.parametrize("other, name", [
        ("a", "str"), (None, "NoneType"), ([1], "list"), ((1, 2), "tuple"), (1j, "complex"), (10**400, "int"),
        (object(), "object"),
    ])
    def test_unconvertible_operand(self, op, other, name):
        fn = {"**": operator.pow}.get(op) or PY_OPS[op]
        message = f"cannot convert '{name}' to Complex"
        raises(TypeError, message, fn, Complex(1, 2), other)
        if not (isinstance(other, (str, list, tuple)) and op in "+*"):  # sequence concatenation/repetition
            raises(TypeError, message, fn, other, Complex(1, 2))

    def test_sequence_operands(self):
        with pytest.raises(TypeError):
            "a" + Complex(1, 2)  # str's own concatenation refuses it first
        with pytest.raises(TypeError):
            [1] * Complex(1, 2)

    def test_str_plus_complex_names_str(self):
        # str + Complex: str has no numeric add, so Complex's reflected operator raises its own error
        raises(TypeError, "cannot convert 'str' to Complex", operator.add, "a", Complex(1, 2))

    def test_never_returns_notimplemented(self):
        class Other:
            def __radd__(self, other):
                return "radd"

        raises(TypeError, "cannot convert 'Other' to Complex", operator.add, Complex(1, 2), Other())

    def test_operand_conversion_steps(self):
        class F:
            def __float__(self):
                return -1.0  # a valid value, not an error

        class FloatFailsIndexWorks:
            def __float__(self):
                raise ValueError("no")

            def __index__(self):
                return 7

        assert parts(Complex(1, 1) + F()) == (0.0, 1.0)
        assert parts(Complex(1, 1) + FloatFailsIndexWorks()) == (8.0, 1.0)
        assert parts(FloatFailsIndexWorks() - Complex(1, 1)) == (6.0, -1.0)
        assert Complex(7, 0) == FloatFailsIndexWorks()

    def test_unary(self):
        z = Complex(1, -2)
        assert same_c(-z, -1.0, 2.0)
        assert same_c(-Complex(0.0, -0.0), -0.0, 0.0)
        n = -Complex(NAN, 0)
        assert bits(n.re) == bits(NAN) ^ (1 << 63)
        p = +z
        assert p is not z and parts(p) == parts(z) and type(p) is Complex
        assert abs(Complex(3, 4)) == 5.0 and type(abs(Complex(3, 4))) is float
        assert abs(Complex(INF, NAN)) == INF
        assert abs(Complex(1e300, 1e300)) == math.hypot(1e300, 1e300)

    def test_operands_unchanged(self):
        z, w = Complex(1, 2), Complex(3, 4)
        _ = z + w, z - w, z * w, z / w, z ** w, -z, +z, abs(z), z.conjugate(), z.sqrt(), z.exp()
        assert parts(z) == (1.0, 2.0) and parts(w) == (3.0, 4.0)


# ---- power ---------------------------------------------------------------------------------


def formula_pow(x, y, p, t):
    L = math.log(math.hypot(x, y))
    theta = math.atan2(y, x)
    m = math.exp(p * L - t * theta)
    phi = t * L + p * theta
    return m * math.cos(phi), m * math.sin(phi), m


class TestPower:
    def test_documented_examples(self):
        assert parts(Complex(0, 0) ** 2) == (0.0, 0.0)
        assert parts(Complex(0, 0) ** Complex(2, 5)) == (0.0, 0.0)
        assert parts(Complex(0, -0.0) ** Complex(1e-300, NAN)) == (0.0, 0.0)
        assert parts(Complex(0, 1) ** 2) == (-1.0, 1.2246467991473532e-16)
        assert parts(Complex(1, 0) ** Complex(0, 0)) == (1.0, 0.0)
        assert parts(Complex(4, 0) ** 0.5) == (2.0, 0.0)

    @pytest.mark.parametrize("base, exponent", [
        (Complex(0, 0), 0), (Complex(0, 0), -1), (Complex(-0.0, 0), Complex(0, 5)), (Complex(0, 0), NAN),
        (Complex(0, 0), Complex(-2, 1)), (0, Complex(0, 0)), (0.0, Complex(-1, 0)), (-0.0, Complex(NAN, 0)),
    ])
    def test_zero_base(self, base, exponent):
        raises(ValueError, "pow: 0^w is undefined for Re(w) <= 0", operator.pow, base, exponent)

    def test_reflected(self):
        z = 2 ** Complex(3, 0)
        assert type(z) is Complex and ulps(z.re, 8.0) <= 2 and abs(z.im) < 1e-14
        assert parts(0 ** Complex(1, 1)) == (0.0, 0.0)
        z = Complex(2, 0) ** Scalar(1)
        assert ulps(z.re, 2.0) <= 2
        raises(TypeError, "cannot convert 'Complex' to Scalar", operator.pow, Scalar(2), Complex(1, 0))

    def test_three_argument_pow(self):
        message = "Complex does not support three-argument pow()"
        raises(TypeError, message, pow, Complex(1, 1), 2, 3)
        raises(TypeError, message, pow, 2, Complex(1, 1), 3)
        raises(TypeError, message, pow, Complex(1, 1), "x", 3)  # tested before the conversion
        raises(TypeError, message, pow, Complex(0, 0), 0, 3)  # and before the zero-base check
        assert type(pow(Complex(1, 1), 2, None)) is Complex

    @given(x=small, y=small, p=st.floats(-5, 5), t=st.floats(-5, 5))
    def test_formula(self, x, y, p, t):
        assume(not (x == 0 and y == 0))
        try:
            re, im, m = formula_pow(x, y, p, t)
        except OverflowError:
            return
        assume(m < 1e300)
        for z in (Complex(x, y) ** Complex(p, t), Complex(x, y).pow(Complex(p, t))):
            tol = 1e-12 * max(m, 1e-300)
            assert abs(z.re - re) <= tol and abs(z.im - im) <= tol, (parts(z), (re, im))

    @given(x=small, y=small, p=st.floats(-5, 5))
    def test_real_exponent_both_orders(self, x, y, p):
        assume(not (x == 0 and y == 0))

        def same_parts(a, b):  # bit patterns, so that NaN parts compare too
            assert [bits(v) for v in parts(a)] == [bits(v) for v in parts(b)]

        same_parts(Complex(x, y) ** p, Complex(x, y) ** Complex(p, 0.0))
        same_parts(Complex(x, y).pow(p), Complex(x, y) ** Complex(p, 0.0))
        if p != 0:
            same_parts(abs(p) ** Complex(x, y), Complex(abs(p), 0.0) ** Complex(x, y))

    @given(x=small, y=small, n=st.integers(-4, 4))
    def test_close_to_python(self, x, y, n):
        assume(math.hypot(x, y) > 1e-3)
        z = Complex(x, y) ** n
        c = complex(x, y) ** n
        assert abs(complex(z) - c) <= 1e-12 * max(abs(c), 1.0)

    def test_pow_method(self):
        assert parts(Complex(0, 1).pow(2)) == (-1.0, 1.2246467991473532e-16)
        assert parts(Complex(0, 1).pow(other=Complex(2, 0))) == (-1.0, 1.2246467991473532e-16)
        raises(TypeError, "cannot convert 'str' to Complex", Complex(1, 1).pow, "x")
        raises(ValueError, "pow: 0^w is undefined for Re(w) <= 0", Complex(0, 0).pow, 0)
        raises(TypeError, "Complex.pow() missing 1 required positional argument: 'other'", Complex(1, 1).pow)
        raises(TypeError, "Complex.pow() takes 1 positional argument but 2 were given", Complex(1, 1).pow, 1, 2)
        raises(TypeError, "Complex.pow() got an unexpected keyword argument 'exp'", Complex(1, 1).pow, exp=2)


# ---- comparison -------------------------------------------------------------------------------


class TestComparison:
    def test_documented_examples(self):
        assert Complex(1, 0) == 1
        assert Complex(1, 0) == Scalar(1)
        assert Complex(1, 0) == 1.0 and 1.0 == Complex(1, 0) and 1 == Complex(1, -0.0)
        assert (Complex(1, 2) == "a") is False and (Complex(1, 2) != "a") is True
        assert ("a" == Complex(1, 2)) is False and ("a" != Complex(1, 2)) is True
        raises(TypeError, "cannot convert 'str' to Complex", operator.lt, Complex(1, 2), "a")
        raises(TypeError, "cannot convert 'str' to Complex", operator.ge, "a", Complex(1, 2))
        assert Complex(3, 4) > 4.9
        assert Complex(3, 4) >= Complex(0, 5)
        assert (Complex(NAN, 0) < 1) is False
        assert (Complex(NAN, 0) >= 1) is False

    def test_equality(self):
        assert Complex(0.0, 0.0) == Complex(-0.0, -0.0)
        assert Complex(NAN, 0) != Complex(NAN, 0)
        assert not (Complex(NAN, 0) == Complex(NAN, 0))
        assert Complex(1, 2) != 1
        assert Complex(1, 1e-300) != 1
        assert (Complex(1, 2) == [1, 2]) is False and (Complex(1, 2) == None) is False  # noqa: E711
        assert (Complex(1, 0) == 1j) is False and (Complex(1, 2) == complex(1, 2)) is False
        assert Complex(2**53, 0) == 2**53 + 1  # the int is rounded to a double

    @pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge, operator.eq, operator.ne])
    @given(a=anyfloat, b=anyfloat, c=anyfloat, d=anyfloat)
    def test_ordering_by_modulus(self, op, a, b, c, d):
        z, w = Complex(a, b), Complex(c, d)
        if op in (operator.eq, operator.ne):
            eq = a == c and b == d
            assert op(z, w) is (eq if op is operator.eq else not eq)
            eq = a == c and b == 0
            assert op(z, c) is (eq if op is operator.eq else not eq)
            assert op(c, z) is (eq if op is operator.eq else not eq)
        else:
            assert op(z, w) is op(math.hypot(a, b), math.hypot(c, d))
            assert op(z, c) is op(math.hypot(a, b), abs(c))
            assert op(c, z) is op(abs(c), math.hypot(a, b))

    def test_unconvertible(self):
        for op in (operator.lt, operator.le, operator.gt, operator.ge):
            raises(TypeError, "cannot convert 'list' to Complex", op, Complex(1, 2), [1])
            raises(TypeError, "cannot convert 'complex' to Complex", op, Complex(1, 2), 1j)


# ---- methods --------------------------------------------------------------------------------------


class TestMethods:
    def test_documented_examples(self):
        assert Complex(3, 4).abs() == 5.0 and abs(Complex(3, 4)) == 5.0
        assert Complex(3, 4).to_polar() == (5.0, 0.9272952180016122)
        assert type(Complex(3, 4).to_polar()) is tuple
        assert parts(Complex(3, -4).sqrt()) == (2.0, -1.0)
        assert parts(Complex(3, 4).sqrt()) == (2.0, 1.0)
        assert same_c(Complex(0, 0).sqrt(), 0.0, 0.0)
        assert same_c(Complex(-0.0, -0.0).sqrt(), 0.0, 0.0)
        raises(ValueError, "log: complex logarithm of zero is undefined", Complex(0, 0).log)
        raises(ValueError, "log: complex logarithm of zero is undefined", Complex(-0.0, -0.0).log)
        assert parts(Complex(1, 0).log()) == (0.0, 0.0)
        raises(ValueError, "from_polar: modulus r must be >= 0", Complex.from_polar, -1, 0)
        assert parts(Complex.from_polar(2, 0)) == (2.0, 0.0)

    def test_arg_abs_conjugate(self):
        assert Complex(0, 1).arg() == math.pi / 2 and type(Complex(0, 1).arg()) is float
        assert Complex(-1, 0).arg() == math.pi
        assert Complex(-1, -0.0).arg() == -math.pi
        assert same_value(Complex(1, -0.0).arg(), -0.0)
        assert same_c(Complex(1, 2).conjugate(), 1.0, -2.0)
        assert same_c(Complex(1, 0).conjugate(), 1.0, -0.0)
        assert Complex(1e300, 1e300).abs() == math.hypot(1e300, 1e300)

    @given(a=finite, b=finite)
    def test_polar_parts(self, a, b):
        z = Complex(a, b)
        r, theta = z.to_polar()
        assert ulps(r, math.hypot(a, b)) <= 1 and ulps(theta, math.atan2(b, a)) <= 2
        assert r == z.abs() == abs(z) and theta == z.arg()

    @given(r=st.floats(0, 1e300), theta=st.floats(-100, 100))
    def test_from_polar(self, r, theta):
        z = Complex.from_polar(r, theta)
        assert ulps(z.re, r * math.cos(theta)) <= 3 or abs(z.re - r * math.cos(theta)) <= 1e-15 * r
        assert ulps(z.im, r * math.sin(theta)) <= 3 or abs(z.im - r * math.sin(theta)) <= 1e-15 * r

    def test_from_polar_binding(self):
        assert parts(Complex(5, 5).from_polar(2, 0)) == (2.0, 0.0)  # callable on an instance
        assert parts(Complex.from_polar(theta=0, r=3)) == (3.0, 0.0)
        assert math.isnan(Complex.from_polar(NAN, 0).re)  # NaN r passes the test
        raises(ValueError, "from_polar: modulus r must be >= 0", Complex.from_polar, -INF, 0)
        raises(TypeError, "argument 'r': must be real number, not str", Complex.from_polar, "1", 0)
        raises(TypeError, "argument 'theta': must be real number, not str", Complex.from_polar, 1, "0")
        raises(TypeError, "argument 'r': must be real number, not str", Complex.from_polar, "1", "0")
        # both are converted before the range test
        raises(TypeError, "argument 'theta': must be real number, not str", Complex.from_polar, -1, "0")
        raises(TypeError, "Complex.from_polar() missing 1 required positional argument: 'theta'",
               Complex.from_polar, 1)
        raises(TypeError, "Complex.from_polar() takes 2 positional arguments but 3 were given",
               Complex.from_polar, 1, 2, 3)
        raises(TypeError, "Complex.from_polar() got multiple values for argument 'r'", Complex.from_polar, 1, r=2)
        raises(OverflowError, "int too large to convert to float", Complex.from_polar, 10**400, 0)

    @given(a=st.floats(-700, 700), b=st.floats(-1e3, 1e3))
    def test_exp(self, a, b):
        z = Complex(a, b).exp()
        e = math.exp(a)
        assert abs(z.re - e * math.cos(b)) <= 4e-16 * e and abs(z.im - e * math.sin(b)) <= 4e-16 * e
        c = cmath.exp(complex(a, b))
        assert abs(complex(z) - c) <= 1e-15 * e

    def test_exp_values(self):
        assert parts(Complex(0, 0).exp()) == (1.0, 0.0)
        assert parts(Complex(1, 0).exp()) == parts(Complex(float(Scalar(1).exp()), 0))
        z = Complex(0, math.pi).exp()
        assert z.re == -1.0 and abs(z.im) < 1e-15

    @given(a=st.floats(-1e3, 1e3), b=st.floats(-700, 700))
    def test_sin_cos(self, a, b):
        s, c = Complex(a, b).sin(), Complex(a, b).cos()
        ch = math.cosh(b)
        for got, want in ((s.re, math.sin(a) * ch), (s.im, math.cos(a) * math.sinh(b)),
                          (c.re, math.cos(a) * ch), (c.im, -(math.sin(a) * math.sinh(b)))):
            assert abs(got - want) <= 8e-16 * ch, (a, b, got, want)
        assert abs(complex(s) - cmath.sin(complex(a, b))) <= 1e-15 * ch
        assert abs(complex(c) - cmath.cos(complex(a, b))) <= 1e-15 * ch

    def test_sin_cos_signs(self):
        assert same_c(Complex(0, 0).sin(), 0.0, 0.0)
        assert same_c(Complex(0, 0).cos(), 1.0, -0.0)  # -(sin 0 * sinh 0)

    @given(a=finite, b=finite)
    def test_log(self, a, b):
        assume(not (a == 0 and b == 0))
        assume(math.hypot(a, b) < INF)  # ln(hypot(a, b)) is inf beyond DBL_MAX
        z = Complex(a, b).log()
        assert ulps(z.im, math.atan2(b, a)) <= 2
        assert ulps(z.re, math.log(abs(Complex(a, b)))) <= 2  # ln of the same hypot
        if math.hypot(a, b) >= 2.0**-1022:  # a subnormal hypot has lost bits before the logarithm
            c = cmath.log(complex(a, b))
            assert abs(z.re - c.real) <= 1e-15 * max(1.0, abs(c.real)) + 4.5e-16

    def test_method_values_and_receiver(self):
        z = Complex(-1, 0)
        assert parts(z.log()) == (0.0, math.pi)
        assert parts(z) == (-1.0, 0.0)


# ---- square root -------------------------------------------------------------------------------------


SQRT_TABLE = [
    (3, 4), (3, -4), (-3, 4), (-3, -4), (-4, 0.0), (-4, -0.0), (4, 0.0), (4, -0.0), (0, 2), (0, -2), (0.0, 5e-324),
    (5e-324, 5e-324), (-5e-324, 5e-324), (1e-310, 0), (-1e-310, 0), (1e-200, 1e-200), (1, 1e-300), (-1, 1e-300),
    (-1, -1e-300), (-1e308, 0), (1e308, 1e308), (-1e308, 1e308), (1e308, -1e-308), (sys.float_info.max, 0),
    (-sys.float_info.max, -sys.float_info.max), (2.0**-1022, 2.0**-1022), (1e-320, 1e300), (-1e300, 1e-320),
    (1e16, 1), (-1e16, 1), (0.5, 0.5), (-2.5, 1e-17), (2.0**-1074, 0), (-(2.0**-1074), -0.0),
]


class TestSqrt:
    def test_negative_real_axis(self):
        assert same_c(Complex(-4, 0).sqrt(), 0.0, 2.0)
        assert same_c(Complex(-4, -0.0).sqrt(), 0.0, -2.0)
        assert same_c(Complex(-1, 0).sqrt(), 0.0, 1.0)
        assert same_c(Complex(-INF, 0).sqrt(), 0.0, INF)
        assert same_c(Complex(-INF, -1).sqrt(), 0.0, -INF)
        # an imaginary part too small to change a + |z|
        z = Complex(-1, 1e-300).sqrt()
        assert same_value(z.re, 5e-301) and same_value(z.im, 1.0)

    @pytest.mark.parametrize("a, b", SQRT_TABLE)
    def test_table_against_cmath(self, a, b):
        z = Complex(a, b).sqrt()
        c = cmath.sqrt(complex(a, b))
        assert ulps(z.re, c.real) <= 4 and ulps(z.im, c.imag) <= 4, (parts(z), c)
        assert math.copysign(1, z.im) == math.copysign(1, b)  # the imaginary part has the sign of b
        assert math.copysign(1, z.re) == 1.0  # the real part is non-negative, +0.0 included

    @settings(max_examples=500)
    @given(a=finite, b=finite)
    def test_against_cmath(self, a, b):
        assume(not (a == 0 and b == 0))
        z = Complex(a, b).sqrt()
        c = cmath.sqrt(complex(a, b))
        assert ulps(z.re, c.real) <= 4 and ulps(z.im, c.imag) <= 4, (parts(z), c)
        assert same_value(z.im, c.imag) or z.im != 0  # the sign of a zero imaginary part follows b

    @given(a=st.floats(-1e6, 1e6), b=st.floats(-1e6, 1e6))
    def test_square_of_root(self, a, b):
        z = Complex(a, b).sqrt()
        assert z.re >= 0 or same_value(z.re, 0.0)
        back = z * z
        assert abs(back.re - a) <= 1e-12 * max(1, abs(a), abs(b)) and abs(back.im - b) <= 1e-12 * max(1, abs(a), abs(b))

    def test_nan_parts(self):
        for z in (Complex(NAN, 1), Complex(1, NAN), Complex(NAN, NAN)):
            r = z.sqrt()
            assert math.isnan(r.re) and math.isnan(r.im)

    def test_positive_infinity(self):
        assert same_c(Complex(INF, 1).sqrt(), INF, 0.0)
        assert same_c(Complex(INF, -1).sqrt(), INF, -0.0)


# ---- complex() and binding ---------------------------------------------------------------------------


SIGNATURES = {
    "abs": "(self, /)", "arg": "(self, /)", "conjugate": "(self, /)", "to_polar": "(self, /)", "exp": "(self, /)",
    "log": "(self, /)", "sqrt": "(self, /)", "pow": "(self, /, other)", "sin": "(self, /)", "cos": "(self, /)",
    "__complex__": "(self, /)", "from_polar": "(r, theta)",
}


class TestBinding:
    def test_complex_builtin(self):
        c = complex(Complex(1, 2))
        assert type(c) is complex and c == complex(1, 2)
        r = Complex(1, -0.0).__complex__()
        assert type(r) is complex and same_value(r.imag, -0.0)
        c = complex(Complex(NAN, INF))
        assert math.isnan(c.real) and c.imag == INF
        assert cmath.sqrt(Complex(-4, 0)) == 2j  # cmath accepts it through __complex__

    @pytest.mark.parametrize("name", sorted(SIGNATURES))
    def test_signatures(self, name):
        method = getattr(Complex, name)
        assert str(inspect.signature(method)) == SIGNATURES[name]
        text = SIGNATURES[name].replace("self, /", "$self")
        assert method.__text_signature__ == text
        assert method.__doc__ and not method.__doc__.startswith(name + "(")
        if name != "from_polar":
            bound = SIGNATURES[name].replace("self, /, ", "").replace("self, /", "")
            assert str(inspect.signature(getattr(Complex(1, 1), name))) == bound
        else:
            assert str(inspect.signature(Complex(1, 1).from_polar)) == "(r, theta)"

    def test_class_signature(self):
        assert str(inspect.signature(Complex)) == "(re, im)"
        assert Complex.__text_signature__ == "(re, im)"
        assert Complex.__doc__ and not Complex.__doc__.startswith("Complex(")

    def test_no_argument_methods(self):
        with pytest.raises(TypeError, match="takes no arguments"):
            Complex(1, 1).sqrt(2)
        with pytest.raises(TypeError, match="takes no"):
            Complex(1, 1).abs(x=2)
