"""The element-wise predicates of Vector (isnan, isinf, isfinite, is_integer,
is_prime), as methods and vector-module functions: against NumPy, against a
plain trial-division primality test, on every storage, and the refusal of
virtual vectors too long to read."""

import math

import numpy as np
import pytest

import zorva
import zorva.vector as zv
from zorva import Vector
from support import LENGTHS, LIMIT, NOT_VECTOR_IDS, NOT_VECTORS, PROJECTED_MSG, RANGE_MSG, assert_refuses_non_vector

INF, NAN = math.inf, math.nan

PREDICATES = {
    "isnan": np.isnan,
    "isinf": np.isinf,
    "isfinite": np.isfinite,
    "is_integer": lambda x: np.isfinite(x) & (x == np.trunc(x)),
}
NAMES = list(PREDICATES) + ["is_prime"]


def both_forms(name, v):
    """The method's answer, after checking that the module function agrees."""
    got = getattr(v, name)()
    assert getattr(zv, name)(v) == got
    assert getattr(zv, name)(v=v) == got
    assert type(got) is list and all(type(b) is bool for b in got)
    return got


# ---- values ---------------------------------------------------------------------

SPECIALS = [NAN, INF, -INF, -0.0, 2.5, 3.0]
EXPECTED = {
    "isnan": [True, False, False, False, False, False],
    "isinf": [False, True, True, False, False, False],
    "isfinite": [False, False, False, True, True, True],
    "is_integer": [False, False, False, True, False, True],
}


@pytest.mark.parametrize("copies", [1, 6, 1500], ids=["inline", "heap", "long"])
@pytest.mark.parametrize("name", list(EXPECTED))
def test_special_values(name, copies):
    assert both_forms(name, Vector(SPECIALS * copies)) == EXPECTED[name] * copies


def test_is_integer_of_mixed_values():
    assert both_forms("is_integer", Vector([2.0, 2.5, INF, NAN, -0.0, -3.0])) == \
        [True, False, False, False, True, True]


def _mixture(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1e3, n)
    picks = rng.integers(0, 8, n)
    x[picks == 0] = np.nan
    x[picks == 1] = np.inf
    x[picks == 2] = -np.inf
    x[picks == 3] = np.round(x[picks == 3])
    x[picks == 4] = -0.0
    x[picks == 5] = rng.choice([5e-324, -5e-324, 1.7976931348623157e308, 2.0 ** 53 + 2.0], (picks == 5).sum())
    return x


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("name", list(PREDICATES))
def test_against_numpy(name, n):
    x = _mixture(n, n)
    assert both_forms(name, Vector(x)) == PREDICATES[name](x).tolist()


@pytest.mark.parametrize("name", list(PREDICATES))
def test_range_sources(name):
    # A virtual range (more than 8,192 elements) is read element by element.
    r = Vector.arange(-50.0, 50.0, 2.0 ** -9)
    x = np.asarray(r)
    assert len(x) == 51_200
    assert both_forms(name, r) == PREDICATES[name](x).tolist()


def test_nan_payload_and_sign_do_not_matter():
    neg_nan = -np.float64("nan")
    payload = np.frombuffer(np.uint64(0x7FF0000000000001).tobytes(), dtype=np.float64)[0]
    v = Vector([neg_nan, payload, np.nextafter(INF, 0), -np.nextafter(INF, 0)])
    assert both_forms("isnan", v) == [True, True, False, False]
    assert both_forms("isinf", v) == [False, False, False, False]
    assert both_forms("isfinite", v) == [False, False, True, True]


# ---- primality --------------------------------------------------------------------

def candidate(x):
    """|x| rounded half away from zero, saturated to an unsigned 64-bit integer."""
    if math.isnan(x):
        return 0
    a = abs(x)
    if a >= 2.0 ** 64:
        return 2 ** 64 - 1
    f = math.floor(a)
    return int(f + 1 if a - f >= 0.5 else f)


def prime_by_trial_division(x):
    n = candidate(x)
    if n < 2:
        return False
    if n == 2:
        return True
    if n % 2 == 0:
        return False
    limit = int(math.sqrt(float(n)))
    chunk = 5_000_000
    for lo in range(3, limit + 1, 2 * chunk):
        d = np.arange(lo, min(limit + 1, lo + 2 * chunk), 2, dtype=np.uint64)
        if np.any(np.uint64(n) % d == 0):
            return False
    return True


def sieve(n):
    is_p = np.ones(n, dtype=bool)
    is_p[:2] = False
    for p in range(2, int(n ** 0.5) + 1):
        if is_p[p]:
            is_p[p * p::p] = False
    return is_p


@pytest.mark.parametrize("copies", [1, 3, 700], ids=["inline", "heap", "long"])
def test_is_prime_of_documented_values(copies):
    x = [2, 3, 4, 1, 0, -7, 2.5, 1.5, 0.5, NAN, INF, 9, 25, 49, 97, 4.4, -0.0]
    expected = [True, True, False, False, False, True, True, True, False, False, False, False, False,
                False, True, False, False]
    assert both_forms("is_prime", Vector(x * copies)) == expected * copies


def test_is_prime_of_every_integer_below_a_million():
    x = np.arange(0, 1_000_000, dtype=np.float64)
    assert both_forms("is_prime", Vector(x)) == sieve(1_000_000).tolist()
    assert both_forms("is_prime", Vector(-x)) == sieve(1_000_000).tolist()
    # A virtual range gives the same answers.
    assert both_forms("is_prime", Vector.arange(0, 1_000_000)) == sieve(1_000_000).tolist()


def test_is_prime_rounds_halves_away_from_zero():
    x = np.arange(-2000, 2000) + 0.5
    got = both_forms("is_prime", Vector(x))
    assert got == [prime_by_trial_division(v) for v in x.tolist()]
    assert got == [sieve(2002)[int(abs(v) + 0.5)] for v in x.tolist()]


def _largest_prime_below(n):
    k = n - 1
    while not prime_by_trial_division(float(k)):
        k -= 1
    return k


LARGE = [
    2.0 ** 31 - 1, 2.0 ** 32 + 15, 2.0 ** 32 + 1,            # a Mersenne prime, the first prime above 2^32, a Fermat composite
    561.0, 1105.0, 1729.0, 2047.0, 3277.0, 4033.0,            # Carmichael numbers, base-2 strong pseudoprimes
    3215031751.0, 2152302898747.0, 3474749660383.0,         # strong pseudoprimes to all bases up to 7, 11, 13
    341550071728321.0,                                        # ... and up to 17
    1000003.0 * 1000033.0,
    2.0 ** 53 - 111, 2.0 ** 53 - 1, 2.0 ** 53 - 113,
    2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 63, 2.0 ** 64, 1e300, -1e300, -INF,
    18446744073709549568.0,                                   # the largest double below 2^64
]


@pytest.mark.parametrize("x", LARGE, ids=[repr(v) for v in LARGE])
def test_is_prime_of_large_values(x):
    assert both_forms("is_prime", Vector([x])) == [prime_by_trial_division(x)]


def test_is_prime_of_squares_and_products_of_large_primes():
    p = _largest_prime_below(94_906_266)      # the largest prime whose square is below 2^53
    q = _largest_prime_below(p)
    values = [float(p * p), float(p * q), float(p), float(q), float(p * p - 2), float(p * p + 2)]
    assert all(v < 2.0 ** 53 for v in values)
    expected = [prime_by_trial_division(v) for v in values]
    assert expected[:4] == [False, False, True, True]
    assert both_forms("is_prime", Vector(values)) == expected


def test_is_prime_of_random_integers_against_trial_division():
    rng = np.random.default_rng(7)
    x = np.concatenate([rng.integers(0, 10 ** 7, 3000), rng.integers(10 ** 12, 10 ** 13, 60)]).astype(np.float64)
    x *= rng.choice([-1.0, 1.0], len(x))
    assert both_forms("is_prime", Vector(x)) == [prime_by_trial_division(v) for v in x.tolist()]


# ---- the calls ------------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_empty_vector_gives_an_empty_list(name):
    assert both_forms(name, Vector([])) == []


@pytest.mark.parametrize("name", NAMES)
def test_source_is_unchanged(name):
    data = [1.0, NAN, -0.0, INF, 7.0] * 10
    v = Vector(data)
    both_forms(name, v)
    assert np.array_equal(np.asarray(v), np.array(data), equal_nan=True)
    assert math.copysign(1.0, float(v[2])) == -1.0


@pytest.mark.parametrize("length, figure", [(LIMIT + 1, 2), (300_000_000, 2), (400_000_000, 3)])
@pytest.mark.parametrize("name", NAMES)
def test_virtual_vectors_above_the_limit_are_refused(name, length, figure):
    r = Vector.arange(0, length)
    for call in (lambda: getattr(r, name)(), lambda: getattr(zv, name)(r)):
        with pytest.raises(zorva.FatalError) as info:
            call()
        assert str(info.value) == RANGE_MSG.format(length, figure)
    p = r[::1]
    with pytest.raises(zorva.FatalError) as info:
        getattr(p, name)()
    assert str(info.value) == PROJECTED_MSG.format(length, figure)
    with pytest.raises(zorva.FatalError) as info:
        getattr(zv, name)(r.sin())
    assert str(info.value) == PROJECTED_MSG.format(length, figure)


@pytest.mark.parametrize("obj, type_name", NOT_VECTORS, ids=NOT_VECTOR_IDS)
@pytest.mark.parametrize("name", NAMES)
def test_module_functions_take_only_vectors(name, obj, type_name):
    assert_refuses_non_vector(getattr(zv, name), obj, type_name)


@pytest.mark.parametrize("name", NAMES)
def test_signatures(name):
    assert getattr(zv, name).__text_signature__ == "(v)"
    assert getattr(Vector, name).__text_signature__ == "($self)"
    assert name in zv.__all__


def test_a_vector_under_mutation_is_refused():
    v = Vector([1.0, 2.0])
    seen = []

    class Sneaky:
        def __float__(self):
            for name in NAMES:
                for call in (getattr(v, name), lambda: getattr(zv, name)(v)):
                    try:
                        call()
                    except RuntimeError as e:
                        seen.append(str(e))
            return 3.0

    v[0] = Sneaky()
    assert seen == ["Already mutably borrowed"] * 2 * len(NAMES)
    assert v.is_prime() == [True, True]
