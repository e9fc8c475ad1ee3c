"""The operators of Vector: + - * / // % ** with numbers and Vectors in both
operand orders, unary - + abs, == and !=, the refusals with their exact
messages, the classification of the second operand, results against NumPy
on stored, range and projected inputs, independence from the pool's thread
count and the release of the interpreter lock while an operator computes."""

import json
import math
import operator

import numpy as np
import pytest

import zorva
from zorva import Scalar, Vector
from support import (LENGTHS, LIMIT, VECTOR_FORMS, Floaty, Indexy, RaisesInFloat, RaisesInIndex, close, is_projected,
                     json_per_thread_count, projected, range_vector, run_lock_script, same, spread_values, values,
                     vector_inputs)

NAN, INF = math.nan, math.inf


# ---- helpers --------------------------------------------------------------------

# The element rules as NumPy computes them: // is the floor of the rounded
# quotient and % the C library's fmod (sign of the dividend), neither as
# NumPy's floor_divide and remainder define them.
ELEMENT = {
    "+": lambda a, b: np.add(a, b),
    "-": lambda a, b: np.subtract(a, b),
    "*": lambda a, b: np.multiply(a, b),
    "/": lambda a, b: np.divide(a, b),
    "//": lambda a, b: np.floor(np.divide(a, b)),
    "%": lambda a, b: np.fmod(a, b),
    "**": lambda a, b: np.power(a, b),
}
OPERATOR = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
            "//": operator.floordiv, "%": operator.mod, "**": operator.pow}
REFLECTED = ["+", "-", "*", "/"]


def check(op, got, expected):
    with np.errstate(all="ignore"):
        expected = np.asarray(expected, dtype=np.float64)
    (close if op == "**" else same)(values(got), expected)


# ---- results against NumPy -------------------------------------------------------

@pytest.mark.parametrize("n", LENGTHS + [8193])
@pytest.mark.parametrize("op", list(OPERATOR))
def test_operators_match_numpy(op, n):
    f, rule = OPERATOR[op], ELEMENT[op]
    divisor_scalars = [2.5, -0.1, 3, NAN, INF] if op in ("/", "//", "%") else [2.5, -0.1, 3, 0.0, NAN, -INF]
    with np.errstate(all="ignore"):
        for label, v, a in vector_inputs(n, seed=n % 7):
            for other_label, w, b in vector_inputs(n, seed=n % 7 + 3):
                check(op, f(v, w), rule(a, b))
            check(op, f(v, v), rule(a, a))
            for s in divisor_scalars:
                check(op, f(v, s), rule(a, np.float64(s)))
            if op in REFLECTED:
                for s in [2.5, -0.1, 3, 0.0, NAN, INF]:
                    check(op, f(s, v), rule(np.float64(s), a))
            assert len(f(v, 2)) == n


@pytest.mark.parametrize("n", LENGTHS)
def test_unary_operators_match_numpy(n):
    for label, v, a in vector_inputs(n, seed=5):
        same(values(-v), -a)
        same(values(abs(v)), np.abs(a))
        same(values(+v), a)


def test_results_do_not_change_their_operands():
    a, b = spread_values(100, 1), spread_values(100, 2)
    v, w = Vector(a), Vector(b)
    for op in OPERATOR.values():
        with np.errstate(all="ignore"):
            op(v, w), op(v, 2.0)
    -v, abs(v), +v, v == w, v != w
    same(values(v), a)
    same(values(w), b)


def test_positive_is_a_new_object_sharing_until_written():
    v = Vector(np.arange(100.0))
    p = +v
    assert p is not v and type(p) is Vector
    p[0] = -1.0
    assert v[0] == 0.0 and p[0] == -1.0
    r = Vector.arange(0, 10_000)
    assert repr(+r) == repr(r)


@pytest.mark.parametrize("expression, expected", [
    (lambda: Vector([7, -7]) // 2, [3.0, -4.0]),
    (lambda: Vector([-7, 7]) % 3, [-1.0, 1.0]),
    (lambda: Vector([-7.0]) % 3.0, [-1.0]),
    (lambda: Vector([7.0]) % -3.0, [1.0]),
    (lambda: Vector([-7, 7]) % Vector([3, -3]), [-1.0, 1.0]),
    # The floor of the rounded quotient: 1 / 0.1 rounds to 10.0 (Python's // gives 9.0).
    (lambda: Vector([1.0]) // 0.1, [10.0]),
    (lambda: Vector([1.0]) // Vector([0.1]), [10.0]),
    (lambda: Vector([-1.0]) // INF, [-0.0]),
    (lambda: Vector([1.0, -1.0, 0.0]) / Vector([0.0, 0.0, 0.0]), [INF, -INF, NAN]),
    (lambda: Vector([1.0, -1.0, 0.0]) // Vector([0.0, 0.0, 0.0]), [INF, -INF, NAN]),
    (lambda: Vector([1.0, 0.0]) % Vector([0.0, 0.0]), [NAN, NAN]),
    (lambda: Vector([INF, 5.0]) % 3.0, [NAN, 5.0 % 3.0]),
    (lambda: Vector([5.0, -5.0]) % INF, [5.0, -5.0]),
    (lambda: Vector([1.0, 2.0]) // NAN, [NAN, NAN]),
    (lambda: Vector([1.0, 2.0]) % NAN, [NAN, NAN]),
    (lambda: Vector([1.0, 2.0]) / NAN, [NAN, NAN]),
    (lambda: 10 - Vector([3, 4]), [7.0, 6.0]),
    (lambda: 1 / Vector([4]), [0.25]),
    (lambda: 1.0 / Vector([0.0, -0.0]), [INF, -INF]),
    (lambda: 0.0 / Vector([0.0]), [NAN]),
    (lambda: 3 * Vector([1.5]), [4.5]),
    (lambda: 3 + Vector([1.5]), [4.5]),
    (lambda: Vector([NAN, 2.0]) ** 0, [1.0, 1.0]),
    (lambda: Vector([-8.0]) ** (1 / 3), [NAN]),
    (lambda: Vector([0.0, -0.0]) ** -1, [INF, -INF]),
    (lambda: Vector([0.0]) ** Vector([-1.0]), [INF]),
    (lambda: Vector([NAN]) ** Vector([0.0]), [1.0]),
    (lambda: Vector([1.0]) ** Vector([NAN]), [1.0]),
    (lambda: Vector([2.0, 3.0]) ** Vector([3.0, 2.0]), [8.0, 9.0]),
    (lambda: pow(Vector([2.0, 3.0]), 2.0, 7), [4.0, 9.0]),
    (lambda: pow(Vector([2.0, 3.0]), 2.0, None), [4.0, 9.0]),
    (lambda: -Vector([0.0, -0.0, NAN, 1.0]), [-0.0, 0.0, NAN, -1.0]),
    (lambda: abs(Vector([-0.0, -INF, 2.0])), [0.0, INF, 2.0]),
    (lambda: Vector([1.0, NAN, INF]) - Vector([1.0, NAN, INF]), [0.0, NAN, NAN]),
])
def test_element_rules(expression, expected):
    same(values(expression()), expected)


def test_same_object_on_both_sides():
    v = Vector(spread_values(50, 4))
    a = values(v)
    with np.errstate(all="ignore"):
        same(values(v - v), a - a)
        same(values(v * v), a * a)
    assert (v == v) == [x == x for x in a]


def test_inplace_forms_rebind_to_new_objects():
    v = Vector([1.0, 2.0])
    w = v
    v += 1
    assert v is not w and v.to_list() == [2.0, 3.0] and w.to_list() == [1.0, 2.0]
    v *= Vector([2.0, 2.0])
    assert v.to_list() == [4.0, 6.0]


# ---- operand classification ---------------------------------------------------------

class FloatSub(float):
    pass


@pytest.mark.parametrize("operand, s", [
    (2, 2.0), (True, 1.0), (False, 0.0), (2.5, 2.5), (-1.0, -1.0), (-1, -1.0), (FloatSub(1.5), 1.5),
    (Scalar(4.0), 4.0), (Floaty(-1.0), -1.0), (Floaty(0.25), 0.25), (Indexy(), 3.0), (np.float64(1.25), 1.25),
    (2**53 + 1, float(2**53 + 1)),
])
def test_numbers_are_scalars(operand, s):
    v = Vector([1.0, -2.0, 8.0])
    a = values(v)
    same(values(v + operand), a + s)
    same(values(v - operand), a - s)
    same(values(v * operand), a * s)
    with np.errstate(all="ignore"):
        close(values(v ** operand), a ** s)
    # NumPy's scalars and Scalar take the left side themselves
    if not isinstance(operand, (np.float64, Scalar)):
        same(values(operand + v), s + a)
        same(values(operand - v), s - a)
        same(values(operand * v), s * a)
    if s != 0.0:
        same(values(v / operand), a / s)
        same(values(v // operand), np.floor(a / s))
        same(values(v % operand), np.fmod(a, s))
    assert (v == operand) == [x == s for x in a]
    assert (v != operand) == [x != s for x in a]


# The operands whose conversion raises, under the names the tables' ids use.
class BadFloat(RaisesInFloat):
    pass


class BadIndex(RaisesInIndex):
    pass


WRONG = ["a", [1.0], [1.0, 2.0, 3.0], (1, 2), None, object(), {1: 2}, 10**400, -10**400, 1j,
         BadFloat(ValueError("no")), BadFloat(TypeError("no")), BadIndex(ArithmeticError("no"))]


@pytest.mark.parametrize("other", WRONG, ids=lambda o: type(o).__name__)
@pytest.mark.parametrize("op", list(OPERATOR))
def test_wrong_operand_on_the_right(op, other):
    v = Vector([1.0, 2.0, 3.0])
    with pytest.raises(TypeError) as info:
        OPERATOR[op](v, other)
    assert str(info.value) == "Expected float or Vector"


@pytest.mark.parametrize("other", WRONG, ids=lambda o: type(o).__name__)
@pytest.mark.parametrize("op", REFLECTED)
def test_wrong_operand_on_the_left(op, other):
    v = Vector([1.0, 2.0, 3.0])
    with pytest.raises(TypeError) as info:
        OPERATOR[op](other, v)
    assert str(info.value) == "Expected float or Vector"


@pytest.mark.parametrize("op, symbol", [("//", "//"), ("%", "%"), ("**", "** or pow()")])
@pytest.mark.parametrize("left", [2, 2.5, True, None, Floaty(2.0)], ids=lambda o: type(o).__name__)
def test_no_reflected_floor_division_remainder_or_power(op, symbol, left):
    v = Vector([1.0, 2.0])
    with pytest.raises(TypeError) as info:
        OPERATOR[op](left, v)
    assert str(info.value) == (f"unsupported operand type(s) for {symbol}: "
                               f"'{type(left).__name__}' and 'zorva.vector.Vector'")


def test_three_argument_pow_with_a_number_base_is_unsupported():
    with pytest.raises(TypeError) as info:
        pow(2, Vector([1.0]), 3)
    assert str(info.value) == "unsupported operand type(s) for ** or pow(): 'int', 'zorva.vector.Vector', 'int'"


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, zorva.FatalError])
@pytest.mark.parametrize("make", [BadFloat, BadIndex], ids=["__float__", "__index__"])
def test_only_ordinary_exceptions_of_a_conversion_are_discarded(make, error):
    v = Vector([1.0, 2.0])
    operand = make(error("stop"))
    forms = [lambda: v + operand, lambda: v - operand, lambda: v * operand, lambda: v / operand,
             lambda: v // operand, lambda: v % operand, lambda: v ** operand, lambda: operand + v,
             lambda: operand - v, lambda: operand * v, lambda: operand / v, lambda: v == operand,
             lambda: v != operand, lambda: v.add(operand), lambda: v.pow(operand)]
    for form in forms:
        with pytest.raises(error) as info:
            form()
        assert str(info.value) == "stop"


# ---- zero divisors ------------------------------------------------------------------

@pytest.mark.parametrize("label, make", VECTOR_FORMS, ids=[s[0] for s in VECTOR_FORMS])
@pytest.mark.parametrize("zero", [0, 0.0, -0.0, False, Scalar(0.0), Floaty(-0.0)], ids=repr)
def test_zero_number_divisors(label, make, zero):
    v = make()
    for form, message in [(lambda: v / zero, "division by zero"), (lambda: v // zero, "division by zero"),
                          (lambda: v % zero, "modulo by zero")]:
        with pytest.raises(ZeroDivisionError) as info:
            form()
        assert str(info.value) == message


def test_zero_elements_of_a_vector_divisor_raise_nothing():
    v = Vector([1.0, -1.0, 0.0, 5.0])
    w = Vector([0.0, 0.0, 0.0, -0.0])
    same(values(v / w), [INF, -INF, NAN, -INF])
    same(values(v // w), [INF, -INF, NAN, -INF])
    same(values(v % w), [NAN, NAN, NAN, NAN])
    same(values(0 / Vector([0.0, 1.0])), [NAN, 0.0])


# ---- lengths ------------------------------------------------------------------------

@pytest.mark.parametrize("op", list(OPERATOR))
@pytest.mark.parametrize("left, right", [(2, 3), (3, 2), (0, 1), (33, 32), (8192, 8191)])
def test_length_mismatch(op, left, right):
    v, w = Vector(np.ones(left)), Vector(np.ones(right))
    with pytest.raises(ValueError) as info:
        OPERATOR[op](v, w)
    assert str(info.value) == f"length mismatch: {left} vs {right}"
    for compare in (operator.eq, operator.ne):
        with pytest.raises(ValueError) as info:
            compare(v, w)
        assert str(info.value) == "length mismatch"


def test_length_mismatch_of_huge_virtual_vectors():
    a, b = Vector.arange(0, 3e8), Vector.arange(0, 3e8 - 1)
    for op in OPERATOR.values():
        with pytest.raises(ValueError) as info:
            op(a, b)
        assert str(info.value) == "length mismatch: 300000000 vs 299999999"
        with pytest.raises(ValueError) as info:
            op(b, projected(300_000_000))
        assert str(info.value) == "length mismatch: 299999999 vs 300000000"
    with pytest.raises(ValueError) as info:
        a == b
    assert str(info.value) == "length mismatch"


def test_empty_operands():
    e = Vector([])
    for op in OPERATOR.values():
        assert op(e, e).to_list() == []
        assert op(e, 2.0).to_list() == []
    assert (2.0 - e).to_list() == [] and (2.0 / e).to_list() == []
    assert (-e).to_list() == [] and abs(e).to_list() == [] and (+e).to_list() == []
    assert (e == e) == [] and (e != e) == [] and (e == 1.0) == [] and (e != 1.0) == []


# ---- comparisons ---------------------------------------------------------------------

@pytest.mark.parametrize("v, other, eq", [
    ([1.0, 2.0], 2.0, [False, True]),
    ([1.0, 2.0, NAN], 2, [False, True, False]),
    ([NAN], NAN, [False]),
    ([-0.0, 0.0], 0.0, [True, True]),
    ([INF, -INF], INF, [True, False]),
    ([1.0, 2.0], [1.0, 5.0], [True, False]),
    ([NAN, 1.0], [NAN, 1.0], [False, True]),
    ([-0.0], [0.0], [True]),
    ([1.0, 2.0], [5.0, 6.0], [False, False]),
    ([1.0, 2.0], True, [True, False]),
    ([3.0], Scalar(3.0), [True]),
])
def test_equality_and_inequality_are_element_wise(v, other, eq):
    v = Vector(v)
    other = Vector(other) if isinstance(other, list) else other
    assert (v == other) == eq
    assert (v != other) == [not x for x in eq]
    assert all(type(x) is bool for x in (v == other) + (v != other))
    if not isinstance(other, Vector) and not isinstance(other, Scalar):
        assert (other == v) == eq            # the number's == declines, the Vector's answers
        assert (other != v) == [not x for x in eq]


def test_equality_against_numpy():
    for n in (33, 8192, 100_003):
        a, b = spread_values(n, 1), spread_values(n, 1)
        b[::3] += 1.0
        v, w = Vector(a), Vector(b)
        assert (v == w) == (a == b).tolist()
        assert (v != w) == (a != b).tolist()
        r, values_r = range_vector(n) if n > 8192 else (v, a)
        assert (r == 1.0) == (values_r == 1.0).tolist()
        assert (r != w) == (values_r != b).tolist()


@pytest.mark.parametrize("other", ["a", None, [1.0, 2.0], (1.0, 2.0), object(), 10**400],
                         ids=lambda o: type(o).__name__)
def test_equality_with_other_objects_raises(other):
    v = Vector([1.0, 2.0])
    for compare in (operator.eq, operator.ne):
        with pytest.raises(TypeError) as info:
            compare(v, other)
        assert str(info.value) == "Expected float or Vector"


@pytest.mark.parametrize("compare, symbol", [(operator.lt, "<"), (operator.le, "<="), (operator.gt, ">"),
                                             (operator.ge, ">=")])
def test_orderings_are_not_defined(compare, symbol):
    v = Vector([1.0])
    for other in (1.0, v):
        with pytest.raises(TypeError) as info:
            compare(v, other)
        right = "zorva.vector.Vector" if isinstance(other, Vector) else "float"
        assert str(info.value) == (f"'{symbol}' not supported between instances of 'zorva.vector.Vector' "
                                   f"and '{right}'")


def test_vectors_are_unhashable():
    with pytest.raises(TypeError) as info:
        hash(Vector([1.0]))
    assert str(info.value) == "unhashable type: 'zorva.vector.Vector'"


def test_equality_refuses_to_materialise_a_huge_virtual_vector():
    with pytest.raises(zorva.FatalError) as info:
        Vector.arange(0, 3e8) == 1.0
    assert str(info.value).startswith("MEMORY PROTECTION: Refusing to materialize a range of 300000000")


# ---- projected results of huge inputs ---------------------------------------------------

N = 300_000_000
SAMPLES = [0, 1, 2, 3, 31, 8191, 123_456_789, 2**28, N - 2, N - 1]


def sampled(v):
    return np.array([float(v[i]) for i in SAMPLES])


HUGE = [
    ("range", lambda: Vector.arange(0, N), lambda i: i.astype(np.float64)),
    ("shifted range", lambda: Vector.arange(-1.5e8, 1.5e8, 1.0), lambda i: -1.5e8 + i.astype(np.float64)),
    ("projected", lambda: projected(N), lambda i: i.astype(np.float64)),
    ("projected of a range", lambda: Vector.arange(0, 2 * N, 2.0)[::1], lambda i: i.astype(np.float64) * 2.0),
]


@pytest.mark.parametrize("label, make, rule", HUGE, ids=[h[0] for h in HUGE])
def test_huge_inputs_give_projected_results_checked_element_by_element(label, make, rule):
    v = make()
    x = rule(np.array(SAMPLES))
    # the other operand: element i is 0.5 * i + 1
    w = Vector.arange(1.0, 1.0 + N * 0.5, 0.5)
    y = 1.0 + np.array(SAMPLES, dtype=np.float64) * 0.5
    with np.errstate(all="ignore"):
        for op, f in OPERATOR.items():
            for result, expected in [(f(v, 3.0), ELEMENT[op](x, 3.0)), (f(v, w), ELEMENT[op](x, y)),
                                     (f(w, v), ELEMENT[op](y, x)), (f(v, v), ELEMENT[op](x, x))]:
                assert is_projected(result) and len(result) == N
                if op != "**":      # pow below, against the computed path
                    same(sampled(result), expected)
            if op in REFLECTED:
                result = f(2.5, v)
                assert is_projected(result) and len(result) == N
                same(sampled(result), ELEMENT[op](2.5, x))
        for result, expected in [(-v, -x), (abs(v - 1e8), np.abs(x - 1e8))]:
            assert is_projected(result) and len(result) == N
            same(sampled(result), expected)
        # pow: the projected elements equal the computed ones of the same inputs
        same(sampled(v ** 1.5), values(Vector(x) ** 1.5))
        same(sampled(v ** w), values(Vector(x) ** Vector(y)))
        same(sampled(v ** v), values(Vector(x) ** Vector(x)))


def test_projected_results_keep_their_operands_alive_and_unchanged():
    w = Vector.arange(0, N)
    r = w + projected(N)
    del w
    assert float(r[N - 1]) == 2.0 * (N - 1)
    s = r * 0.5
    assert float(s[12345]) == 12345.0


def test_exactly_the_limit_is_computed():
    v = Vector.arange(0, LIMIT)
    r = v * 2.0
    assert not is_projected(r) and len(r) == LIMIT
    assert float(r[LIMIT - 1]) == 2.0 * (LIMIT - 1)
    del r
    r = -v
    assert not is_projected(r)
    del r


# ---- thread counts -------------------------------------------------------------------------

def test_results_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, json, math, struct
        import numpy as np
        from zorva import Vector
        def digest(v):
            return hashlib.sha256(np.array(v.to_list()).tobytes()).hexdigest()
        out = {}
        rng = np.random.default_rng(7)
        for n in (8191, 8192, 100_003):
            a = Vector(rng.standard_normal(n) * 100)
            b = Vector(rng.standard_normal(n))
            r = Vector.arange(-3.25, -3.25 + (max(n, 8193) - 0.5) * 0.75, 0.75)
            r = r[:n] if n < 8193 else r
            for name, f in [("add", lambda: a + b), ("sub", lambda: a - r), ("mul", lambda: r * b),
                            ("div", lambda: a / b), ("floordiv", lambda: a // b), ("mod", lambda: a % b),
                            ("pow", lambda: abs(a) ** b), ("adds", lambda: r + 0.1), ("rsub", lambda: 3 - a),
                            ("rdiv", lambda: 3 / r), ("fds", lambda: a // 0.3), ("mods", lambda: r % 0.3),
                            ("pows", lambda: abs(r) ** 1.7), ("neg", lambda: -r), ("abs", lambda: abs(a)),
                            ("eq", lambda: Vector([float(x) for x in (a == b)]))]:
                out[f"{name}{n}"] = digest(f())
        print(json.dumps(out))
    """
    results = json_per_thread_count(code)
    assert results[0] == results[1]


# ---- the interpreter lock --------------------------------------------------------------------

def test_operators_release_the_interpreter_lock():
    results = run_lock_script(dict([
        ("v * w", "v * w"), ("v + w", "v + w"), ("v - 2", "v - 2.0"), ("2 - v", "2.0 - v"),
        ("v / 3", "v / 3.0"), ("3 / w", "3.0 / w"), ("v // 3", "v // 3.0"), ("v % w", "v % w"),
        ("v ** 2", "v ** 2.0"), ("-v", "-v"), ("abs(v)", "abs(v)"), ("2 * v", "2.0 * v"),
        # these keep the lock: the worker must not move
        ("mul_vec", "zv.mul_vec(v, w)"), ("mul_scalar", "zv.mul_scalar(v, 2.0)"),
    ]))
    for name in ("v * w", "v + w", "v - 2", "2 - v", "v / 3", "3 / w", "v // 3", "v % w", "v ** 2", "-v",
                 "abs(v)", "2 * v", "mutation"):
        assert results[name] > 0, name
    assert results["mul_vec"] == 0 and results["mul_scalar"] == 0
    # the operand stayed borrowed while the other thread ran: every assignment was refused
    assert results["outcomes"] == ["Already borrowed"]
    assert results["w0"] == 1.0


# ---- borrowed operands ------------------------------------------------------------------------

class Hook:
    """A value whose float conversion runs `f` while the Vector being assigned
    to is exclusively borrowed."""

    def __init__(self, f):
        self.f = f
        self.seen = None

    def __float__(self):
        try:
            self.seen = ("ok", self.f())
        except Exception as e:
            self.seen = (type(e).__name__, str(e))
        return 1.0


@pytest.mark.parametrize("expression, seen", [
    (lambda v, w: v + w, ("TypeError", "Expected float or Vector")),
    (lambda v, w: w + v, ("TypeError", "Expected float or Vector")),
    (lambda v, w: w - v, ("TypeError", "Expected float or Vector")),
    (lambda v, w: w * 2, ("TypeError", "unsupported operand type(s) for *: 'zorva.vector.Vector' and 'int'")),
    (lambda v, w: w // v, ("TypeError", "unsupported operand type(s) for //: 'zorva.vector.Vector' and "
                                        "'zorva.vector.Vector'")),
    (lambda v, w: v == w, ("TypeError", "Expected float or Vector")),
    (lambda v, w: -w, ("RuntimeError", "Already mutably borrowed")),
    (lambda v, w: abs(w), ("RuntimeError", "Already mutably borrowed")),
    (lambda v, w: +w, ("RuntimeError", "Already mutably borrowed")),
    (lambda v, w: w.add(1.0), ("RuntimeError", "Already mutably borrowed")),
    (lambda v, w: v.add(w), ("TypeError", "Expected float or Vector")),
    (lambda v, w: v.add_vec(w), ("RuntimeError", "Already mutably borrowed")),
    (lambda v, w: v + 1, ("ok", None)),
])
def test_a_vector_being_mutated(expression, seen):
    v = Vector([1.0, 2.0, 3.0])
    w = Vector([4.0, 5.0, 6.0])
    hook = Hook(lambda: expression(v, w) and None)
    w[0] = hook
    assert hook.seen == seen
    assert w.to_list() == [1.0, 5.0, 6.0] and v.to_list() == [1.0, 2.0, 3.0]
