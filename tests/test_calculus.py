"""zorva.calculus: the submodule's contents, trapezoid and Simpson
integration over samples and over a Python function, and Newton's method
with derivatives from Dual numbers. Results against NumPy and closed forms;
the refusals with their exact messages; errors of the user's function."""

import math

import numpy as np
import pytest

import zorva
import zorva.calculus as calc
from zorva.calculus import Dual
from zorva.vector import Vector
from support import PROJECTED_MSG, outcome_while_assigned, projected

NAN, INF = math.nan, math.inf


def test_submodule_contents_in_order():
    assert calc.__all__ == ["Dual", "integrate_trapezoidal", "integrate_simpson", "integrate_simpson_array",
                            "find_root_newton"]
    doc = calc.__doc__
    assert doc.splitlines()[0] == "zorva.calculus — Advanced automatic differentiation and numerical integration."
    for name in ("Dual", "integrate_trapezoidal", "integrate_simpson", "find_root_newton", "Features:"):
        assert name in doc


@pytest.mark.parametrize("name,signature,first_line", [
    ("integrate_trapezoidal", "(x, y)",
     "Compute the definite integral of `y` with respect to `x` using the trapezoidal rule."),
    ("integrate_simpson", "(f, a, b, n)",
     "Compute the definite integral of a function `f` from `a` to `b` using Simpson's Rule."),
    ("integrate_simpson_array", "(y, dx)",
     "Compute the definite integral of evenly spaced data using Simpson's Rule."),
    ("find_root_newton", "(f, x0, tol, max_iter)",
     "Root finding using Newton's method with Automatic Differentiation."),
])
def test_function_signatures_and_docs(name, signature, first_line):
    f = getattr(calc, name)
    assert f.__text_signature__ == signature
    assert f.__doc__.splitlines()[0] == first_line


# ---- trapezoid ----------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [2, 3, 33, 1000, 100_001])
def test_trapezoid_against_numpy(n):
    rng = np.random.default_rng(n)
    x = np.cumsum(rng.uniform(0.0, 1.0, n)) - 3.0      # uneven steps
    y = rng.standard_normal(n)
    assert calc.integrate_trapezoidal(Vector(x), Vector(y)) == pytest.approx(np.trapezoid(y, x), rel=1e-11, abs=1e-12)


@pytest.mark.parametrize("x,y,expected", [
    ([0, 1, 2], [1, 1, 1], 2.0),
    ([2, 1, 0], [1, 1, 1], -2.0),       # decreasing steps give negative area
    ([0, 1, 3], [0, 2, 2], 5.0),
    ([5], [1], 0.0),
    ([], [], 0.0),
])
def test_trapezoid_closed_forms(x, y, expected):
    assert calc.integrate_trapezoidal(Vector(x), Vector(y)) == expected


def test_trapezoid_over_virtual_vectors():
    n = 20_000
    x = Vector.arange(0, n)
    y = x * 2.0
    assert calc.integrate_trapezoidal(x, y) == float((n - 1) ** 2)
    with pytest.raises(zorva.FatalError) as e:
        calc.integrate_trapezoidal(projected(300_000_000), Vector([1.0]))
    assert str(e.value) == PROJECTED_MSG.format(300_000_000, 2)
    # x is read, then y, and only then are the lengths compared.
    with pytest.raises(zorva.FatalError):
        calc.integrate_trapezoidal(Vector([1.0]), projected(300_000_000))


def test_trapezoid_refusals():
    with pytest.raises(ValueError, match="^Length mismatch$"):
        calc.integrate_trapezoidal(Vector([0, 1, 2]), Vector([1, 1]))
    with pytest.raises(TypeError, match="^argument 'x': 'list' object cannot be converted to 'Vector'$"):
        calc.integrate_trapezoidal([0, 1], [1, 1])
    with pytest.raises(TypeError, match="^argument 'y': 'tuple' object cannot be converted to 'Vector'$"):
        calc.integrate_trapezoidal(Vector([0, 1]), (1, 1))
    with pytest.raises(TypeError, match=r"^integrate_trapezoidal\(\) missing 1 required positional argument: 'y'$"):
        calc.integrate_trapezoidal(Vector([0, 1]))
    assert calc.integrate_trapezoidal(y=Vector([1, 1]), x=Vector([0, 4])) == 4.0
    v = Vector([0.0, 1.0])
    assert outcome_while_assigned(v, lambda: calc.integrate_trapezoidal(v, Vector([1, 1]))) == \
        "RuntimeError: Already mutably borrowed"


# ---- Simpson over samples --------------------------------------------------------------------------

def simpson_reference(y, dx):
    """Composite Simpson over the first points, the trapezoid on the last
    interval when the count is even."""
    n = len(y)
    m = n if n % 2 else n - 1
    s = dx / 3 * (y[0] + y[m - 1] + 4 * y[1:m - 1:2].sum() + 2 * y[2:m - 2:2].sum())
    return s if n % 2 else s + dx / 2 * (y[-2] + y[-1])


@pytest.mark.parametrize("n", [3, 4, 5, 101, 1000, 100_001])
def test_simpson_samples_against_reference(n):
    x = np.linspace(0.0, 2.0, n)
    y = np.exp(x) * np.cos(3 * x)
    dx = x[1] - x[0]
    got = calc.integrate_simpson_array(Vector(y), dx)
    assert got == pytest.approx(simpson_reference(y, dx), rel=1e-12, abs=1e-12)
    if n % 2:  # exact for cubics
        c = x ** 3 - 2 * x
        assert calc.integrate_simpson_array(Vector(c), dx) == pytest.approx(2.0 ** 4 / 4 - 2.0 ** 2, rel=1e-12)


@pytest.mark.parametrize("y,dx,expected", [
    ([1, 4, 9], 1.0, 8.666666666666666),
    ([0, 1, 4], 1.0, 2.6666666666666665),
    ([0, 1, 4, 9], 1.0, 9.166666666666666),
    ([1, 1, 1], 0.5, 1.0),
    ([1, 1, 1], -1.0, -2.0),
])
def test_simpson_samples_closed_forms(y, dx, expected):
    assert calc.integrate_simpson_array(Vector(y), dx) == expected


def test_simpson_samples_refusals():
    for y in ([0, 1], [1], []):
        with pytest.raises(ValueError, match="^Simpson needs n>=3$"):
            calc.integrate_simpson_array(Vector(y), 1.0)
    with pytest.raises(TypeError, match="^argument 'y': 'list' object cannot be converted to 'Vector'$"):
        calc.integrate_simpson_array([1, 4, 9], 1.0)
    with pytest.raises(TypeError, match="^argument 'dx': must be real number, not str$"):
        calc.integrate_simpson_array(Vector([1, 4, 9]), "1")


# ---- Simpson over a function ------------------------------------------------------------------------

@pytest.mark.parametrize("f,a,b,exact", [
    (lambda x: x ** 2, 0.0, 1.0, 1 / 3),
    (math.sin, 0.0, math.pi, 2.0),
    (math.exp, -1.0, 2.0, math.e ** 2 - math.e ** -1),
    (lambda x: 1 / x, 1.0, 3.0, math.log(3.0)),
    (lambda x: x ** 3, 2.0, -1.0, (1 - 16) / 4),     # reversed bounds
])
def test_simpson_rule_converges(f, a, b, exact):
    assert calc.integrate_simpson(f, a, b, 200) == pytest.approx(exact, rel=1e-8)


def test_simpson_rule_evaluation_order_and_formula():
    seen = []

    def f(x):
        seen.append(x)
        assert type(x) is float
        return x * x + 1

    got = calc.integrate_simpson(f, 1, 4, 2)
    assert seen == [1.0, 4.0, 2.5]
    h = 1.5
    assert got == (h * ((f(1.0) + f(4.0)) + 4 * f(2.5))) / 3
    seen.clear()
    calc.integrate_simpson(f, 0.0, 1.0, 10)
    assert len(seen) == 11 and seen[2:] == [0.1 * i for i in range(1, 10)]
    assert calc.integrate_simpson(f, 2.0, 2.0, 4) == 0.0


@pytest.mark.parametrize("n", [0, 1, 3, 101])
def test_simpson_rule_refuses_bad_counts_before_calling(n):
    calls = []
    message = "n must be at least 2 for Simpson's Rule" if n == 0 else "n must be even for Simpson's Rule"
    with pytest.raises(ValueError, match=f"^{message}$"):
        calc.integrate_simpson(lambda x: calls.append(x) or 1.0, 0.0, 1.0, n)
    assert calls == []


def test_simpson_rule_failures_of_the_function_propagate():
    calls = []

    def raises(x):
        calls.append(x)
        if len(calls) == 3:
            raise KeyError("stop here")
        return 1.0

    with pytest.raises(KeyError, match="stop here"):
        calc.integrate_simpson(raises, 0.0, 1.0, 10)
    assert len(calls) == 3
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        calc.integrate_simpson(lambda x: "s", 0.0, 1.0, 2)
    with pytest.raises(TypeError, match="^must be real number, not NoneType$"):
        calc.integrate_simpson(lambda x: None, 0.0, 1.0, 2)
    with pytest.raises(TypeError, match="'int' object is not callable"):
        calc.integrate_simpson(5, 0.0, 1.0, 2)
    # a result that converts is accepted
    assert calc.integrate_simpson(lambda x: np.float32(1.0), 0.0, 2.0, 2) == 2.0


def test_simpson_rule_argument_conversions():
    with pytest.raises(TypeError, match="^argument 'a': must be real number, not str$"):
        calc.integrate_simpson(math.sin, "0", 1.0, 2)
    with pytest.raises(TypeError, match="^argument 'n': 'float' object cannot be interpreted as an integer$"):
        calc.integrate_simpson(math.sin, 0.0, 1.0, 2.0)
    with pytest.raises(OverflowError):
        calc.integrate_simpson(math.sin, 0.0, 1.0, -2)
    assert calc.integrate_simpson(f=lambda x: 2.0, a=0, b=1, n=np.int64(2)) == 2.0


# ---- Newton -------------------------------------------------------------------------------------------

def test_newton_square_root_of_two():
    assert calc.find_root_newton(lambda x: x ** 2 - 2, 1.5, 1e-7, 10) == 1.4142135623746899
    assert calc.find_root_newton(lambda x: x * x - 2, 1.5, 1e-15, 50) == pytest.approx(math.sqrt(2), rel=1e-15)


@pytest.mark.parametrize("f,x0,root", [
    (lambda x: x.cos() - x, 1.0, 0.7390851332151607),
    (lambda x: x.exp() - 3, 0.0, math.log(3)),
    (lambda x: x ** 3 - 2 * x - 5, 2.0, 2.0945514815423265),
    (lambda x: x.log() - 1, 2.0, math.e),
])
def test_newton_roots(f, x0, root):
    assert calc.find_root_newton(f, x0, 1e-12, 100) == pytest.approx(root, rel=1e-12)


def test_newton_calls_and_stops():
    seen = []

    def f(x):
        assert type(x) is Dual and x.derivative == 1.0
        seen.append(x.value)
        return x ** 2 - 2

    assert calc.find_root_newton(f, 1.5, 1e-7, 0) == 1.5 and seen == []
    assert calc.find_root_newton(f, 1.5, 1e-7, 1) == 1.5 - 0.25 / 3 and seen == [1.5]
    seen.clear()
    # Already within the tolerance at x0: one call, x0 returned.
    assert calc.find_root_newton(f, 1.5, 1.0, 10) == 1.5 and seen == [1.5]
    # Not converged within the rounds: the last estimate, no error.
    got = calc.find_root_newton(lambda x: x ** 2 + 1, 0.5, 1e-12, 7)
    assert math.isfinite(got)


def test_newton_failures():
    with pytest.raises(ValueError, match="^Derivative is zero, Newton failed$"):
        calc.find_root_newton(lambda x: x * x + 1, 0.0, 1e-9, 10)
    with pytest.raises(TypeError, match="^'float' object cannot be converted to 'Dual'$"):
        calc.find_root_newton(lambda x: 1.0, 0.0, 1e-9, 10)
    with pytest.raises(TypeError, match="^'NoneType' object cannot be converted to 'Dual'$"):
        calc.find_root_newton(lambda x: None, 0.0, 1e-9, 10)
    calls = []

    def raises(x):
        calls.append(x)
        raise ArithmeticError("from f")

    with pytest.raises(ArithmeticError, match="^from f$"):
        calc.find_root_newton(raises, 0.0, 1e-9, 10)
    assert len(calls) == 1
    # A NaN value never converges; a NaN derivative is not zero.
    assert math.isnan(calc.find_root_newton(lambda x: x * NAN, 1.0, 1e-9, 3))


def test_newton_argument_conversions():
    with pytest.raises(TypeError, match="^argument 'x0': must be real number, not str$"):
        calc.find_root_newton(lambda x: x, "a", 1e-9, 10)
    with pytest.raises(TypeError, match="^argument 'max_iter': 'float' object cannot be interpreted as an integer$"):
        calc.find_root_newton(lambda x: x, 0.0, 1e-9, 10.0)
    with pytest.raises(OverflowError):
        calc.find_root_newton(lambda x: x, 0.0, 1e-9, -1)
    assert calc.find_root_newton(f=lambda x: x - 1, x0=0, tol=1e-12, max_iter=5) == 1.0
