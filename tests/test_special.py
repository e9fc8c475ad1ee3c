"""zorva.special: gamma, ln_gamma and erf against Python's math module, their
values at the poles and special points, every input kind (numbers,
sequences, Vectors of each storage form, lazily over virtual ones), the
refusals with their messages, and the module's surface."""

import inspect
import math
from fractions import Fraction

import mpmath
import numpy as np
import pytest

import zorva
import zorva.special as sp
from zorva import Scalar, Vector
from support import LIMIT, bits, json_per_thread_count, projected, same, values
from zorva.calculus import Dual

INF = math.inf
NAN = math.nan
FUNCTIONS = ["gamma", "ln_gamma", "erf"]


def reference(name, x):
    """Python's math, with the values it refuses to give (it raises at the
    poles and on overflow) filled in as the library gives them."""
    if math.isnan(x):
        return NAN
    if name == "erf":
        return math.erf(x)
    if name == "gamma":
        if x == 0:
            return math.copysign(INF, x)
        if x == -INF or (x < 0 and x == math.floor(x)):
            return NAN
        try:
            return math.gamma(x)
        except OverflowError:
            return INF
    if x == -INF or (x <= 0 and x == math.floor(x)):
        return INF
    return math.lgamma(x)


def agree(name, got, x):
    want = reference(name, x)
    if math.isnan(want) or math.isinf(want):
        return bits(got) == bits(want) or (math.isnan(got) and math.isnan(want))
    # Neither side is correctly rounded; ln_gamma is absolute near its zeros.
    return abs(got - want) <= 1e-13 * abs(want) + (2e-15 if name == "ln_gamma" else 0.0)


GRID = sorted(set(
    [i / 8 for i in range(1, 400)]                       # (0, 50)
    + [-k - f for k in range(0, 170, 7) for f in (0.5, 0.25, 1e-6, 0.999)]  # negative non-integers
    + [50.5, 99.0, 141.25, 170.5, 171.0, 171.6, 171.7, 200.0, 1e10, 1e300]
    + [1e-300, 5e-324, -1e-300, 1.0, 2.0, 3.0]
    + [x / 50 for x in range(-300, 301)]                  # erf's range of interest
))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_numbers_against_math(name):
    f = getattr(sp, name)
    bad = [x for x in GRID if not agree(name, f(x), x)]
    assert not bad, [(x, f(x), reference(name, x)) for x in bad[:5]]


@pytest.mark.parametrize("name,x,expected", [
    ("gamma", 0.0, INF), ("gamma", -0.0, -INF), ("gamma", -1.0, NAN), ("gamma", -2.0, NAN),
    ("gamma", -1e300, NAN), ("gamma", -INF, NAN), ("gamma", INF, INF), ("gamma", NAN, NAN),
    ("gamma", 172.0, INF), ("gamma", 5.0, 24.0), ("gamma", 0.5, math.sqrt(math.pi)),
    ("ln_gamma", 0.0, INF), ("ln_gamma", -0.0, INF), ("ln_gamma", -3.0, INF), ("ln_gamma", -INF, INF),
    ("ln_gamma", INF, INF), ("ln_gamma", NAN, NAN), ("ln_gamma", 1.0, 0.0), ("ln_gamma", 2.0, 0.0),
    ("erf", NAN, NAN), ("erf", INF, 1.0), ("erf", -INF, -1.0), ("erf", 0.0, 0.0), ("erf", -0.0, 0.0),
    ("erf", 6.0, 1.0), ("erf", -6.0, -1.0),
])
def test_poles_and_special_points(name, x, expected):
    got = getattr(sp, name)(x)
    assert type(got) is float
    assert bits(got) == bits(expected) or (math.isnan(got) and math.isnan(expected))


def test_doc_examples():
    assert sp.gamma(5.0) == 24.0
    assert sp.ln_gamma(10.0) == pytest.approx(12.801827480081469, rel=1e-15)
    assert sp.erf(0.0) == 0.0
    assert sp.erf(1.0) == pytest.approx(0.8427007929497149, rel=1e-15)


class HasFloat:
    def __float__(self):
        return 4.0


class HasIndex:
    def __index__(self):
        return 4


@pytest.mark.parametrize("arg", [4.0, 4, True + 3, Scalar(4.0), np.float64(4.0), np.int32(4),
                                 np.array(4.0), HasFloat(), HasIndex()])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_number_inputs_give_a_float(name, arg):
    got = getattr(sp, name)(arg)
    assert type(got) is float
    assert bits(got) == bits(getattr(sp, name)(4.0))


def test_bool_is_a_number():
    assert sp.gamma(True) == 1.0
    assert sp.erf(False) == 0.0


SEQ = [0.5, -1.5, 3.0, 0.0, 7.25]


@pytest.mark.parametrize("make", [list, tuple, lambda s: np.array(s), lambda s: np.array(s, dtype=np.float32),
                                  lambda s: np.array(s)[::-1][::-1], Vector],
                         ids=["list", "tuple", "ndarray", "float32", "strided", "Vector"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_sequences_and_vectors_give_a_vector(name, make):
    got = getattr(sp, name)(make(SEQ))
    assert type(got) is Vector
    same(values(got), [getattr(sp, name)(x) for x in SEQ])


def test_numpy_arrays_are_read_by_dimension():
    # a 0-d array is a number; a one-element array is a sequence like any longer one
    assert type(sp.erf(np.array(0.5))) is float
    for arr in (np.array([0.5]), np.array([0.5, 1.0])):
        got = sp.erf(arr)
        assert type(got) is Vector and len(got) == arr.size
        same(values(got), [sp.erf(float(x)) for x in arr])


def test_range_objects_and_empty_inputs():
    same(values(sp.gamma(range(1, 6))), [1.0, 1.0, 2.0, 6.0, 24.0])
    for empty in ([], (), range(0), Vector([])):
        got = sp.erf(empty)
        assert type(got) is Vector and len(got) == 0


@pytest.mark.parametrize("arg,exc,message", [
    ("1.5", TypeError, "Can't convert a str into a list of numbers"),
    (None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    ((x for x in [1.0]), TypeError, "'generator' object cannot be converted to 'Sequence'"),
    ({1.0, 2.0}, TypeError, "'set' object cannot be converted to 'Sequence'"),
    ({1.0: 2.0}, TypeError, "'dict' object cannot be converted to 'Sequence'"),
    ([1.0, "a"], TypeError, "must be real number, not str"),
    ([1.0, None], TypeError, "must be real number, not NoneType"),
    (10**400, TypeError, "'int' object cannot be converted to 'Sequence'"),
    (1 + 2j, TypeError, "'complex' object cannot be converted to 'Sequence'"),
])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_refused_inputs(name, arg, exc, message):
    with pytest.raises(exc) as e:
        getattr(sp, name)(arg)
    assert str(e.value) == message


def test_item_conversion_errors_pass_through():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("inside __float__")

    with pytest.raises(ZeroDivisionError, match="inside __float__"):
        sp.gamma([1.0, Bad()])


def test_argument_binding():
    assert sp.gamma(data=5.0) == 24.0
    with pytest.raises(TypeError):
        sp.gamma()
    with pytest.raises(TypeError):
        sp.gamma(1.0, 2.0)
    with pytest.raises(TypeError):
        sp.erf(x=1.0)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_heap_and_range_sources_match_element_rule(name):
    f = getattr(sp, name)
    for n in (20, 33, 8191, 8192, 30_011):
        xs = [-40.0 + 0.00731 * i for i in range(n)]
        expected = [f(x) for x in xs[:: max(1, n // 400)]]
        from_heap = values(f(Vector(xs)))
        from_range = values(f(Vector.arange(-40.0, -40.0 + 0.00731 * (n - 0.5), 0.00731)))
        assert len(from_heap) == len(from_range) == n
        same(from_heap[:: max(1, n // 400)], expected)
        # The range elements are start + step*i, the same values as xs.
        same(from_range, [f(-40.0 + 0.00731 * i) for i in range(n)])


def test_input_vector_is_unchanged_and_result_is_new():
    v = Vector([1.0, 2.0, 3.0])
    r = sp.gamma(v)
    assert r is not v
    same(values(v), [1.0, 2.0, 3.0])
    same(values(r), [1.0, 1.0, 2.0])


@pytest.mark.parametrize("name", FUNCTIONS)
def test_projected_sources_stay_lazy(name):
    # (Projected vectors reachable from Python are all past the limit; the
    # short ones are covered by the native tests.)
    f = getattr(sp, name)
    n = LIMIT + 7
    got = f(projected(n))
    assert repr(got).startswith("Vector([Projected: ") and len(got) == n
    for i in (0, 1, 4, 77_777, n - 1):
        assert bits(float(got[i])) == bits(f(float(i)))
    same(values(got[:2000]), values(f(Vector.arange(0, 2000))))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_lazy_result_over_a_range_past_the_limit(name):
    f = getattr(sp, name)
    n = LIMIT + 1
    start, step = -3.5, 1e-7
    r = Vector.arange(start, start + n * step, step)
    assert len(r) == n
    lazy = f(r)
    assert len(lazy) == n and repr(lazy).startswith("Vector([Projected: ")
    for i in (0, 1, 2, 1_000_003, 123_456_789, n - 2, n - 1):
        x = start + step * float(i)
        assert bits(float(lazy[i])) == bits(f(x)), i
    # A run of elements read through a slice, element by element.
    same(values(lazy[5_000_000:5_002_000]), [f(start + step * float(i)) for i in range(5_000_000, 5_002_000)])
    # Maps over the lazy result compose without computing it.
    assert repr(f(lazy)).startswith("Vector([Projected: ")


def test_range_at_the_limit_is_computed():
    # erf of values >= 10 is 1 at once, so the whole range is cheap to compute.
    at_limit = sp.erf(Vector.arange(10.0, 10.0 + LIMIT))
    assert len(at_limit) == LIMIT
    assert not repr(at_limit).startswith("Vector([Projected")
    assert float(at_limit[LIMIT - 1]) == 1.0


def test_thread_count_does_not_change_any_bit():
    code = """
        import hashlib, json, struct
        import zorva.special as sp
        from zorva import Vector
        xs = [-60.0 + 0.0021 * i for i in range(60_001)]
        out = {}
        for name in ("gamma", "ln_gamma", "erf"):
            f = getattr(sp, name)
            for kind, src in (("list", xs), ("vector", Vector(xs)), ("range", Vector.arange(-60.0, 66.0, 0.0021))):
                v = f(src).to_list()
                out[name + kind] = hashlib.sha256(struct.pack(f"<{len(v)}d", *v)).hexdigest()
        print(json.dumps(out))
    """
    one, eight = json_per_thread_count(code)
    assert one == eight


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_vector_under_mutation_goes_on_to_the_sequence_conversion(name):
    v = Vector([1.0, 2.0])
    seen = []

    class Sneaky:
        def __float__(self):
            try:
                getattr(sp, name)(v)
            except RuntimeError as e:
                seen.append(str(e))
            return 3.0

    v[0] = Sneaky()
    assert seen == ["Already mutably borrowed"]
    same(values(getattr(sp, name)(v)), [getattr(sp, name)(3.0), getattr(sp, name)(2.0)])


def test_module_surface():
    assert sp.__doc__.startswith("zorva.special — Special mathematical functions.\n\n")
    assert "Gamma and Error functions" in sp.__doc__
    assert [n for n in sp.__all__] == FUNCTIONS
    assert zorva.special is sp
    for name in FUNCTIONS:
        f = getattr(sp, name)
        assert f.__text_signature__ == "(data)"
        assert str(inspect.signature(f)) == "(data)"
    # (The interpreter moves the signature lines of a doc into __text_signature__.)
    assert sp.gamma.__doc__.startswith("Compute the Gamma function Γ(x).")
    assert sp.ln_gamma.__doc__.startswith("Compute the natural logarithm of the Gamma function")
    assert sp.erf.__doc__.startswith("Compute the Error function erf(x).")
    for name in FUNCTIONS:
        assert "from zorva import special" in getattr(sp, name).__doc__


# ---- Array inputs ------------------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("shape,key", [
    ((2, 3), ()),
    ((), ()),                                  # 0-d in, 0-d out
    ((0, 4), ()),                              # a zero dimension gives an empty result
    ((4, 5), (slice(None, None, -1), slice(None, None, 2))),  # a view read row by row
    ((10,), (slice(1, None),)),                # a view with an offset
    ((3, 3000), ()),                           # above the parallel threshold
])
def test_arrays_give_arrays_of_their_shape(name, shape, key):
    size = math.prod(shape)
    base = np.linspace(-7.3, 9.1, size).reshape(shape) if shape else np.array(2.5)
    a = zorva.Array.from_numpy(base)
    view, want_in = (a[key], base[key]) if key else (a, base)
    got = getattr(sp, name)(view)
    assert type(got) is zorva.Array
    assert list(got.shape) == list(want_in.shape)
    got_values = np.asarray(got.to_numpy()).ravel()
    assert all(agree(name, g, float(x)) for g, x in zip(got_values, want_in.ravel()))
    # the element table gives the number path's bits
    assert [bits(g) for g in got_values] == [bits(getattr(sp, name)(float(x))) for x in want_in.ravel()]


def test_array_results_are_float64_and_leave_the_input_alone():
    a = zorva.Array([[1.0, 2.0]], dtype="float32")
    before = a.to_numpy().copy()
    r = sp.erf(a)
    assert r.dtype == "float64"
    assert np.array_equal(a.to_numpy(), before)


# ---- Gamma far left of zero: subnormal results keep their value and sign ---------------

def gamma_rounded(x):
    """Γ(x) from mpmath, rounded once to a double (subnormals and signed zeros
    included: int / int division rounds correctly all the way down)."""
    with mpmath.workdps(50):
        sign, man, exp, size = mpmath.gamma(mpmath.mpf(x))._mpf_
    if exp + size < -1100:  # far below half the smallest subnormal
        return -0.0 if sign else 0.0
    exact = Fraction(man) * Fraction(2) ** exp
    return float(-exact if sign else exact)


# Γ(-171.5) = 1.93e-310 and Γ(-172.5) = -1.12e-312 came out +0.0: the library's
# reflection overflows in Γ(1 - x). Past -190 every |Γ(x)| is below half the
# smallest subnormal and the result is the zero of Γ's sign.
FAR_LEFT = [-171.25, -171.5, -171.75, -172.5, -173.125, -173.875, -175.25, -177.5, -178.3, -180.3, -183.9,
            -185.5, -189.999, -200.5, -201.5, -1000.25, -1e15 - 0.5]


@pytest.mark.parametrize("x", FAR_LEFT)
def test_gamma_far_left_is_the_rounded_value_with_its_sign(x):
    got, want = sp.gamma(x), gamma_rounded(x)
    assert bits(got) == bits(want), (got, want)


def test_gamma_far_left_reproducers():
    assert sp.gamma(-171.5) == 1.9316265431712e-310
    assert sp.gamma(-172.5) == -1.11978350329e-312
    assert math.copysign(1.0, sp.gamma(-178.3)) == -1.0  # Γ < 0 on (-179, -178), below the subnormals


def test_gamma_far_left_gives_the_same_bits_on_every_path():
    xs = FAR_LEFT
    want = [sp.gamma(x) for x in xs]
    inline = Vector(xs)
    heap = Vector(xs * 3)
    pooled = Vector(xs * 500)  # past the parallel threshold
    assert len(xs) <= 32 < len(xs) * 3 and len(xs) * 500 >= 8192
    same(values(sp.gamma(inline)), want)
    same(values(sp.gamma(heap)), want * 3)
    same(values(sp.gamma(pooled)), want * 500)
    same(values(sp.gamma(xs)), want)
    same(values(sp.gamma(tuple(xs))), want)
    for x, w in zip(xs, want):
        assert bits(sp.gamma(Scalar(x))) == bits(w)
        assert bits(sp.gamma(np.float64(x))) == bits(w)
        assert bits(Dual(x, 1.0).gamma().value) == bits(w)
        assert bits(float(sp.gamma(zorva.Array.from_numpy(np.array(x))).to_numpy())) == bits(w)
    grid = zorva.Array.from_numpy(np.array(xs[:16]).reshape(4, 4))
    same(np.asarray(sp.gamma(grid).to_numpy()).ravel(), want[:16])


def test_gamma_far_left_over_ranges_and_lazy_vectors():
    r = Vector.arange(-176.0, -170.0, 0.125)  # start + step*i, exact in binary
    got = values(sp.gamma(r))
    same(got, [sp.gamma(-176.0 + 0.125 * i) for i in range(len(r))])
    assert any(0 < abs(g) < 2.2250738585072014e-308 for g in got)
    # A range past the materialisation limit gives a projected result whose
    # elements are computed on demand by the same rule.
    start, step = -180.0, 2.0 ** -22
    lazy = sp.gamma(Vector.arange(start, start + (LIMIT + 1) * step, step))
    assert repr(lazy).startswith("Vector([Projected: ")
    for i in (1, 12_345_678, 31_457_281, 33_000_000):
        x = start + step * float(i)
        assert -180.0 < x < -171.7
        assert bits(float(lazy[i])) == bits(sp.gamma(x))
        assert bits(sp.gamma(x)) == bits(gamma_rounded(x))


def test_dual_gamma_far_left_carries_the_subnormal():
    d = Dual(-171.5, 1.0).gamma()
    assert d.value == 1.9316265431712e-310
    # Γ'(x) = Γ(x) ψ(x); ψ(-171.5) = 5.145...
    with mpmath.workdps(40):
        want = float(mpmath.gamma(-171.5) * mpmath.digamma(-171.5))
    assert abs(d.derivative - want) <= 1e-13 * abs(want) + 5e-324
