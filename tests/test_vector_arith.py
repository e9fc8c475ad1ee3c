"""Vector arithmetic by name: the scalar-parameter operations (add_scalar ...
div_scalar, pow_scalar, clamp, clip, hypot_scalar, atan2_scalar,
lerp_scalar) as methods and vector functions, the _vec family, and the
methods add, sub, mul, div and pow with a number or a Vector. Results
against NumPy on stored, range and projected inputs, the refusals with
their exact messages, the argument binding, thread-count independence and
which calls release the interpreter lock."""

import json
import math

import numpy as np
import pytest

import zorva.vector as zv
from zorva import Scalar, Vector
from support import (LENGTHS, LIMIT, VECTOR_FORMS, close, is_projected, json_per_thread_count, projected, range_vector,
                     run_lock_script, same, spread_values, values, vector_inputs)

NAN, INF = math.nan, math.inf


# ---- helpers ----------------------------------------------------------------------

def lerp(a, other, t):
    d = np.float64(other) - a
    p = np.float64(t) * d
    return a + p


def clamp(a, lo, hi):
    y = np.where(a < lo, lo, a)
    return np.where(y > hi, hi, y)


# (name, method call, function call or None, NumPy rule, comparison)
SCALAR_OPS = [
    ("add_scalar", lambda v: v.add_scalar(2.5), lambda v: zv.add_scalar(v, 2.5), lambda a: a + 2.5, same),
    ("sub_scalar", lambda v: v.sub_scalar(-0.1), lambda v: zv.sub_scalar(v, -0.1), lambda a: a - -0.1, same),
    ("mul_scalar", lambda v: v.mul_scalar(3), lambda v: zv.mul_scalar(v, 3), lambda a: a * 3.0, same),
    ("div_scalar", lambda v: v.div_scalar(0.3), lambda v: zv.div_scalar(v, 0.3), lambda a: a / 0.3, same),
    ("div_scalar nan", lambda v: v.div_scalar(NAN), lambda v: zv.div_scalar(v, NAN), lambda a: a / NAN, same),
    ("pow_scalar", lambda v: v.pow_scalar(1.7), lambda v: zv.pow_scalar(v, 1.7), lambda a: np.power(a, 1.7),
     close),
    ("pow_scalar 2", lambda v: v.pow_scalar(2), lambda v: zv.pow_scalar(v, 2), lambda a: np.power(a, 2.0), close),
    ("pow_scalar 0", lambda v: v.pow_scalar(0), lambda v: zv.pow_scalar(v, 0), lambda a: np.ones_like(a), same),
    ("clamp", lambda v: v.clamp(-1, 2.5), lambda v: zv.clamp(v, -1, 2.5), lambda a: clamp(a, -1.0, 2.5), same),
    ("clip", lambda v: v.clip(-1, 2.5), None, lambda a: clamp(a, -1.0, 2.5), same),
    ("clamp equal bounds", lambda v: v.clamp(0.5, 0.5), lambda v: zv.clamp(v, 0.5, 0.5),
     lambda a: clamp(a, 0.5, 0.5), same),
    ("clamp infinite bounds", lambda v: v.clamp(-INF, INF), lambda v: zv.clamp(v, -INF, INF), lambda a: a, same),
    ("hypot_scalar", lambda v: v.hypot_scalar(4), None, lambda a: np.hypot(a, 4.0), close),
    ("atan2_scalar", lambda v: v.atan2_scalar(-1.5), None, lambda a: np.arctan2(a, -1.5), close),
    ("lerp_scalar", lambda v: v.lerp_scalar(10, 0.3), None, lambda a: lerp(a, 10.0, 0.3), same),
    ("lerp_scalar t=1", lambda v: v.lerp_scalar(-2.5, 1), None, lambda a: lerp(a, -2.5, 1.0), same),
]


# ---- scalar-parameter operations against NumPy -----------------------------------------

@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("name, method, function, rule, compare", SCALAR_OPS, ids=[o[0] for o in SCALAR_OPS])
def test_scalar_operations_match_numpy(name, method, function, rule, compare, n):
    with np.errstate(all="ignore"):
        for label, v, a in vector_inputs(n, seed=n % 5):
            got = method(v)
            assert type(got) is Vector and len(got) == n
            compare(values(got), rule(a))
            if function is not None:
                same(values(function(v)), values(got))    # function and method agree bit for bit
            same(values(v), a)                              # the source is unchanged


@pytest.mark.parametrize("call, expected", [
    (lambda: Vector([3.0]).hypot_scalar(4), [5.0]),
    (lambda: Vector([1.0]).atan2_scalar(0.0), [1.5707963267948966]),
    (lambda: Vector([0.0]).atan2_scalar(-1.0), [math.pi]),
    (lambda: Vector([0.0, 2.0]).lerp_scalar(10.0, 0.5), [5.0, 6.0]),
    (lambda: Vector([2.0, 4.0]).lerp_scalar(123.0, 0), [2.0, 4.0]),
    (lambda: Vector([0.1]).lerp_scalar(0.7, 1), [0.1 + (0.7 - 0.1)]),   # not always exactly `other`
    (lambda: Vector([NAN, -5.0, 5.0, 0.5]).clamp(0, 1), [NAN, 0.0, 1.0, 0.5]),
    (lambda: Vector([-0.0]).clamp(0.0, 1.0), [-0.0]),
    (lambda: Vector([NAN, 3.0]).clip(2.0, 2.0), [NAN, 2.0]),
    (lambda: Vector([NAN, 2.0]).pow_scalar(0), [1.0, 1.0]),
    (lambda: Vector([-1.0]).pow_scalar(0.5), [NAN]),
    (lambda: zv.pow_scalar(Vector([-8.0]), 1 / 3), [NAN]),
    (lambda: Vector([1.5]).add_scalar(True), [2.5]),
    (lambda: Vector([1.5]).mul_scalar(Scalar(2.0)), [3.0]),
    (lambda: zv.sub_scalar(Vector([1.5]), -1), [2.5]),
    (lambda: Vector([1.0, -1.0]).div_scalar(INF), [0.0, -0.0]),
])
def test_scalar_operation_cases(call, expected):
    same(values(call()), expected)


def test_scalar_operations_on_a_range_are_computed_not_ranges():
    v = Vector.arange(0, 10_000, 1.0)
    r = v.add_scalar(1.5)
    assert not repr(r).startswith("Vector(range(") and not is_projected(r)
    same(values(r), np.arange(10_000.0) + 1.5)


# ---- zero divisors and clamp bounds -------------------------------------------------------

@pytest.mark.parametrize("label, make", VECTOR_FORMS, ids=[s[0] for s in VECTOR_FORMS])
@pytest.mark.parametrize("zero", [0, 0.0, -0.0, False, Scalar(-0.0)], ids=repr)
def test_division_by_a_zero_number(label, make, zero):
    v = make()
    for call in (lambda: v.div_scalar(zero), lambda: zv.div_scalar(v, zero), lambda: v.div(zero)):
        with pytest.raises(ZeroDivisionError) as info:
            call()
        assert str(info.value) == "division by zero"


CLAMP_BOUNDS = [(2.0, 1.0), (NAN, 1.0), (0.0, NAN), (NAN, NAN), (INF, -INF), (0.0, -0.0000001)]


@pytest.mark.parametrize("label, make", VECTOR_FORMS, ids=[s[0] for s in VECTOR_FORMS])
@pytest.mark.parametrize("lo, hi", CLAMP_BOUNDS, ids=repr)
def test_clamp_refuses_unordered_or_nan_bounds(label, make, lo, hi):
    v = make()
    for call in (lambda: v.clamp(lo, hi), lambda: v.clip(lo, hi), lambda: zv.clamp(v, lo, hi),
                 lambda: v.clamp(hi=hi, lo=lo)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "clamp: low must be <= high"


def test_clamp_accepts_equal_bounds_of_either_zero_sign():
    same(values(Vector([1.0, -1.0]).clamp(0.0, -0.0)), [-0.0, 0.0])
    same(values(Vector([1.0, -1.0]).clamp(-0.0, 0.0)), [0.0, -0.0])


# ---- the _vec family and add ... pow ---------------------------------------------------------

PAIR = {
    "add": (lambda v, w: v.add_vec(w), lambda v, w: zv.add_vec(v, w), lambda v, w: v.add(w), np.add, same),
    "sub": (lambda v, w: v.sub_vec(w), lambda v, w: zv.sub_vec(v, w), lambda v, w: v.sub(w), np.subtract, same),
    "mul": (lambda v, w: v.mul_vec(w), lambda v, w: zv.mul_vec(v, w), lambda v, w: v.mul(w), np.multiply, same),
    "div": (lambda v, w: v.div_vec(w), lambda v, w: zv.div_vec(v, w), lambda v, w: v.div(w), np.divide, same),
    "pow": (None, None, lambda v, w: v.pow(w), np.power, close),
}


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("name", list(PAIR))
def test_vector_vector_operations_match_numpy(name, n):
    method, function, generic, rule, compare = PAIR[name]
    with np.errstate(all="ignore"):
        for label, v, a in vector_inputs(n, seed=1):
            for other_label, w, b in vector_inputs(n, seed=2):
                expected = rule(a, b)
                got = generic(v, w)
                compare(values(got), expected)
                if method is not None:
                    same(values(method(v, w)), values(got))
                    same(values(function(v, w)), values(got))
            # with a number, the same values as the scalar operations
            compare(values(generic(v, 0.75)), rule(a, 0.75))
            same(values(v), a)


@pytest.mark.parametrize("call, expected", [
    (lambda: zv.div_vec(Vector([1, -1, 0, 5]), Vector([0, 0, 0, -0.0])), [INF, -INF, NAN, -INF]),
    (lambda: Vector([1, -1, 0, 5]).div(Vector([0, 0, 0, -0.0])), [INF, -INF, NAN, -INF]),
    (lambda: Vector([1.0, 2.0]).div(NAN), [NAN, NAN]),
    (lambda: Vector([1.0]).add(True), [2.0]),
    (lambda: Vector([1.0]).add(Scalar(2.5)), [3.5]),
    (lambda: Vector([-4.0]).pow(0.5), [NAN]),
    (lambda: Vector([0.0, -0.0]).pow(-1), [INF, -INF]),
    (lambda: Vector([2.0, 9.0]).pow(exp=Vector([3.0, 0.5])), [8.0, 3.0]),
    (lambda: Vector([1.0, 2.0]).sub(other=-1), [2.0, 3.0]),
    (lambda: zv.sub_vec(v2=Vector([1.0]), v1=Vector([3.0])), [2.0]),
])
def test_named_arithmetic_cases(call, expected):
    same(values(call()), expected)


def test_empty_operands_give_empty_vectors():
    e = Vector([])
    for name, (method, function, generic, rule, compare) in PAIR.items():
        assert generic(e, e).to_list() == [] and generic(e, 2.0).to_list() == []
        if method is not None:
            assert method(e, e).to_list() == [] and function(e, e).to_list() == []


@pytest.mark.parametrize("left, right", [(2, 1), (1, 2), (0, 3), (33, 32), (8193, 8192)])
@pytest.mark.parametrize("name", list(PAIR))
def test_length_mismatch(name, left, right):
    method, function, generic, rule, compare = PAIR[name]
    v, w = Vector(np.ones(left)), Vector(np.ones(right))
    calls = [generic] + ([method, function] if method is not None else [])
    for call in calls:
        with pytest.raises(ValueError) as info:
            call(v, w)
        assert str(info.value) == f"length mismatch: {left} vs {right}"


@pytest.mark.parametrize("other", ["a", [1.0, 2.0], None, (1.0,), 10**400, object(), 1j],
                         ids=lambda o: type(o).__name__)
def test_argument_refusals(other):
    v = Vector([1.0, 2.0])
    tname = type(other).__name__
    for call in (lambda: v.add(other), lambda: v.sub(other), lambda: v.mul(other), lambda: v.div(other),
                 lambda: v.pow(other)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "Expected float or Vector"
    for call, param in [(lambda: v.add_vec(other), "other"), (lambda: v.div_vec(other), "other"),
                        (lambda: zv.add_vec(other, v), "v1"), (lambda: zv.mul_vec(v, other), "v2"),
                        (lambda: zv.add_scalar(other, 1.0), "v"), (lambda: zv.clamp(other, 0, 1), "v")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"argument '{param}': '{tname}' object cannot be converted to 'Vector'"


@pytest.mark.parametrize("call, error, message", [
    (lambda v: v.add_scalar("a"), TypeError, "argument 's': must be real number, not str"),
    (lambda v: v.pow_scalar(None), TypeError, "argument 'exp': must be real number, not NoneType"),
    (lambda v: zv.pow_scalar(v, None), TypeError, "argument 'e': must be real number, not NoneType"),
    (lambda v: v.hypot_scalar([1]), TypeError, "argument 'y': must be real number, not list"),
    (lambda v: v.atan2_scalar("0"), TypeError, "argument 'x': must be real number, not str"),
    (lambda v: v.lerp_scalar("a", "b"), TypeError, "argument 'other': must be real number, not str"),
    (lambda v: v.lerp_scalar(1.0, "b"), TypeError, "argument 't': must be real number, not str"),
    (lambda v: v.clamp("a", "b"), TypeError, "argument 'lo': must be real number, not str"),
    (lambda v: v.clip(0, "b"), TypeError, "argument 'hi': must be real number, not str"),
    (lambda v: zv.clamp([1.0], "a", 1), TypeError,
     "argument 'v': 'list' object cannot be converted to 'Vector'"),   # v is converted first
    (lambda v: zv.div_scalar(v, Vector([1.0])), TypeError, "argument 's': must be real number, not zorva.vector.Vector"),
    (lambda v: v.mul_scalar(10**400), OverflowError, "int too large to convert to float"),
    (lambda v: v.add_scalar(), TypeError, "Vector.add_scalar() missing 1 required positional argument: 's'"),
    (lambda v: zv.add_vec(v), TypeError, "add_vec() missing 1 required positional argument: 'v2'"),
    (lambda v: v.add(v, v), TypeError, "Vector.add() takes 1 positional argument but 2 were given"),
    # a failed conversion beats the zero test; the bounds test comes after both conversions
    (lambda v: v.div_scalar("0"), TypeError, "argument 's': must be real number, not str"),
    (lambda v: v.clamp(2, "x"), TypeError, "argument 'hi': must be real number, not str"),
])
def test_binding_errors(call, error, message):
    with pytest.raises(error) as info:
        call(Vector([1.0, 2.0]))
    assert str(info.value) == message


def test_signatures_and_docs():
    methods = {"add": "($self, other)", "sub": "($self, other)", "mul": "($self, other)",
               "div": "($self, other)", "pow": "($self, exp)", "add_vec": "($self, other)",
               "sub_vec": "($self, other)", "mul_vec": "($self, other)", "div_vec": "($self, other)",
               "add_scalar": "($self, s)", "sub_scalar": "($self, s)", "mul_scalar": "($self, s)",
               "div_scalar": "($self, s)", "pow_scalar": "($self, exp)", "clamp": "($self, lo, hi)",
               "clip": "($self, lo, hi)", "hypot_scalar": "($self, y)", "atan2_scalar": "($self, x)",
               "lerp_scalar": "($self, other, t)"}
    for name, signature in methods.items():
        assert getattr(Vector, name).__text_signature__ == signature, name
    functions = {"add_scalar": "(v, s)", "sub_scalar": "(v, s)", "mul_scalar": "(v, s)", "div_scalar": "(v, s)",
                 "pow_scalar": "(v, e)", "clamp": "(v, lo, hi)", "add_vec": "(v1, v2)", "sub_vec": "(v1, v2)",
                 "mul_vec": "(v1, v2)", "div_vec": "(v1, v2)"}
    for name, signature in functions.items():
        assert getattr(zv, name).__text_signature__ == signature, name
        assert getattr(zv, name).__module__ == "vector"
    # the scalar-parameter entries say nothing beyond their signature, except three
    for name in ("add_scalar", "sub_scalar", "mul_scalar", "div_scalar", "pow_scalar", "clamp", "clip"):
        assert getattr(Vector, name).__doc__ is None
    for name in ("hypot_scalar", "atan2_scalar", "lerp_scalar"):
        doc = getattr(Vector, name).__doc__
        assert doc and "\n" not in doc


def test_module_order_of_these_functions():
    names = [n for n in zv.__all__ if n in ("add_scalar", "sub_scalar", "mul_scalar", "div_scalar", "pow_scalar",
                                            "clamp", "add_vec", "sub_vec", "mul_vec", "div_vec")]
    assert names == ["add_scalar", "sub_scalar", "mul_scalar", "div_scalar", "pow_scalar", "clamp", "add_vec",
                     "sub_vec", "mul_vec", "div_vec"]


# ---- huge inputs: projected results -------------------------------------------------------------

N = 300_000_000
SAMPLES = [0, 1, 2, 31, 8191, 123_456_789, 2**28, N - 2, N - 1]


def sampled(v):
    return np.array([float(v[i]) for i in SAMPLES])


HUGE_CALLS = [
    ("add_scalar", lambda v: v.add_scalar(0.5)), ("add_scalar fn", lambda v: zv.add_scalar(v, 0.5)),
    ("sub_scalar", lambda v: v.sub_scalar(3)), ("sub_scalar fn", lambda v: zv.sub_scalar(v, 3)),
    ("mul_scalar", lambda v: v.mul_scalar(-0.1)), ("mul_scalar fn", lambda v: zv.mul_scalar(v, -0.1)),
    ("div_scalar", lambda v: v.div_scalar(7)), ("div_scalar fn", lambda v: zv.div_scalar(v, 7)),
    ("pow_scalar", lambda v: v.pow_scalar(0.7)), ("pow_scalar fn", lambda v: zv.pow_scalar(v, 0.7)),
    ("clamp", lambda v: v.clamp(10, 2e8)), ("clamp fn", lambda v: zv.clamp(v, 10, 2e8)),
    ("clip", lambda v: v.clip(10, 2e8)), ("hypot_scalar", lambda v: v.hypot_scalar(3)),
    ("atan2_scalar", lambda v: v.atan2_scalar(1e8)), ("lerp_scalar", lambda v: v.lerp_scalar(5, 0.25)),
    ("add", lambda v: v.add(1.25)), ("sub", lambda v: v.sub(1.25)), ("mul", lambda v: v.mul(1.25)),
    ("div", lambda v: v.div(1.25)), ("pow", lambda v: v.pow(1.25)),
]


@pytest.mark.parametrize("make", [lambda: Vector.arange(0, N), lambda: projected(N)], ids=["range", "projected"])
@pytest.mark.parametrize("name, call", HUGE_CALLS, ids=[c[0] for c in HUGE_CALLS])
def test_huge_sources_give_projected_results(make, name, call):
    v = make()
    result = call(v)
    assert is_projected(result) and len(result) == N
    # element by element, the values the computed path gives for the same inputs
    x = Vector(np.array(SAMPLES, dtype=np.float64))
    same(sampled(result), values(call(x)))


PAIR_CALLS = [
    ("add_vec", lambda v, w: v.add_vec(w), np.add), ("sub_vec fn", lambda v, w: zv.sub_vec(v, w), np.subtract),
    ("mul_vec fn", lambda v, w: zv.mul_vec(v, w), np.multiply), ("div_vec", lambda v, w: v.div_vec(w), np.divide),
    ("add", lambda v, w: v.add(w), np.add), ("sub", lambda v, w: v.sub(w), np.subtract),
    ("mul", lambda v, w: v.mul(w), np.multiply), ("div", lambda v, w: v.div(w), np.divide),
    ("pow", lambda v, w: v.pow(w), None),
]


@pytest.mark.parametrize("name, call, rule", PAIR_CALLS, ids=[c[0] for c in PAIR_CALLS])
def test_huge_pairs_give_projected_results(name, call, rule):
    v = projected(N)                                    # element i is i
    w = Vector.arange(1.0, 1.0 + N * 0.5, 0.5)          # element i is 1 + 0.5 i
    x = np.array(SAMPLES, dtype=np.float64)
    y = 1.0 + x * 0.5
    for a, b, xa, xb in [(v, w, x, y), (w, v, y, x), (w, w, y, y)]:
        result = call(a, b)
        assert is_projected(result) and len(result) == N
        with np.errstate(divide="ignore"):
            expected = values(call(Vector(xa), Vector(xb))) if rule is None else rule(xa, xb)
        same(sampled(result), expected)
    with pytest.raises(ValueError) as info:
        call(v, Vector.arange(0, N - 1))
    assert str(info.value) == f"length mismatch: {N} vs {N - 1}"


def test_exactly_the_limit_is_computed():
    v = Vector.arange(0, LIMIT)
    r = zv.add_vec(v, v)
    assert not is_projected(r) and len(r) == LIMIT and float(r[LIMIT - 1]) == 2.0 * (LIMIT - 1)
    del r
    r = v.add_scalar(1)
    assert not is_projected(r) and float(r[LIMIT - 1]) == float(LIMIT)
    del r


# ---- thread counts -------------------------------------------------------------------------------

def test_results_do_not_depend_on_the_thread_count():
    code = """
        import hashlib, json
        import numpy as np
        import zorva.vector as zv
        from zorva import Vector
        def digest(v):
            return hashlib.sha256(np.array(v.to_list()).tobytes()).hexdigest()
        rng = np.random.default_rng(3)
        out = {}
        for n in (8191, 8192, 100_003):
            a = Vector(rng.standard_normal(n) * 50)
            b = Vector(rng.standard_normal(n))
            r = Vector.arange(-3.25, -3.25 + (n - 0.5) * 0.75, 0.75)
            for name, f in [("add_scalar", lambda: a.add_scalar(0.1)), ("sub_fn", lambda: zv.sub_scalar(r, 0.1)),
                            ("mul", lambda: r.mul_scalar(1.1)), ("div", lambda: zv.div_scalar(a, 0.7)),
                            ("pow", lambda: r.pow_scalar(1.3)), ("clamp", lambda: a.clamp(-10, 10)),
                            ("hypot", lambda: r.hypot_scalar(2)), ("atan2", lambda: a.atan2_scalar(0.5)),
                            ("lerp", lambda: r.lerp_scalar(7, 0.3)), ("add_vec", lambda: zv.add_vec(a, b)),
                            ("div_vec", lambda: r.div_vec(b)), ("powv", lambda: a.pow(b)),
                            ("sub", lambda: r.sub(a))]:
                out[f"{name}{n}"] = digest(f())
        print(json.dumps(out))
    """
    results = json_per_thread_count(code)
    assert results[0] == results[1]


# ---- the interpreter lock ----------------------------------------------------------------------------

RELEASING = {"add_scalar": "v.add_scalar(1.0)", "sub_scalar": "v.sub_scalar(1.0)",
             "mul_scalar": "v.mul_scalar(2.0)", "div_scalar": "v.div_scalar(2.0)", "add": "v.add(w)",
             "sub": "v.sub(2.0)", "mul": "v.mul(w)", "div": "v.div(w)", "pow": "v.pow(2.0)"}
HOLDING = {"fn add_scalar": "zv.add_scalar(v, 1.0)", "fn div_scalar": "zv.div_scalar(v, 2.0)",
           "fn pow_scalar": "zv.pow_scalar(v, 2.0)", "fn clamp": "zv.clamp(v, 0, 1)",
           "pow_scalar": "v.pow_scalar(2.0)", "clamp": "v.clamp(0, 1)", "clip": "v.clip(0, 1)",
           "hypot_scalar": "v.hypot_scalar(1.0)", "atan2_scalar": "v.atan2_scalar(1.0)",
           "lerp_scalar": "v.lerp_scalar(1.0, 0.5)", "add_vec": "v.add_vec(w)", "fn mul_vec": "zv.mul_vec(v, w)"}


def test_which_calls_release_the_interpreter_lock():
    calls = {**RELEASING, **HOLDING}
    results = run_lock_script(calls)
    moved = {name for name in calls if results[name] > 0}
    assert moved == set(RELEASING)


# ---- borrows ---------------------------------------------------------------------------------------------

class Hook:
    """A float whose conversion runs `f` while the Vector it is assigned into
    is exclusively borrowed."""

    def __init__(self, f):
        self.f = f
        self.seen = None

    def __float__(self):
        try:
            self.f()
            self.seen = "ok"
        except Exception as e:
            self.seen = f"{type(e).__name__}: {e}"
        return 1.0


@pytest.mark.parametrize("call", [
    lambda v, w: w.add_scalar(1), lambda v, w: w.clamp(0, 1), lambda v, w: w.add_vec(v),
    lambda v, w: v.add_vec(w), lambda v, w: zv.add_vec(v, w), lambda v, w: zv.mul_scalar(w, 2),
    lambda v, w: w.pow(2), lambda v, w: w.lerp_scalar(1, 2),
])
def test_a_vector_being_mutated_is_refused(call):
    v, w = Vector([1.0, 2.0]), Vector([3.0, 4.0])
    hook = Hook(lambda: call(v, w))
    w[1] = hook
    assert hook.seen == "RuntimeError: Already mutably borrowed"
    assert w.to_list() == [3.0, 1.0]


def test_a_receiver_is_borrowed_before_its_scalar_is_converted():
    v = Vector([1.0, 2.0])

    class Mutator:
        def __float__(self):
            try:
                v[0] = 9.0
            except RuntimeError as e:
                self.error = str(e)
            return 2.0

    m = Mutator()
    assert v.mul_scalar(m).to_list() == [2.0, 4.0]
    assert m.error == "Already borrowed"
    m = Mutator()
    assert zv.add_scalar(v, m).to_list() == [3.0, 4.0]
    assert m.error == "Already borrowed"
