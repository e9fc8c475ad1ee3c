"""Sorting and order statistics of Vector: sort, sort_desc, argsort, unique,
median and percentile (methods, and the vector functions median and
percentile) against NumPy with and without NaN, the order of NaNs and equal
elements, the percentile rules, the refusals and the released interpreter
lock."""

import math
import struct
import threading

import numpy as np
import pytest

import zorva
import zorva.vector as zv
from zorva import Vector
from support import LIMIT, PROJECTED_MSG, RANGE_MSG, Floaty, bits, run_python

NAN = float("nan")
INF = float("inf")
Q_MSG = "q must be in [0, 100]"


def patterns(values):
    return [bits(float(x)) for x in values]


def same(a, b):
    """Equality of two floats with the sign of zero; any NaN matches NaN (the
    sign of a NaN made by arithmetic, inf - inf, is the processor's)."""
    if math.isnan(b):
        return math.isnan(a)
    return bits(a) == bits(b)


def projected(n):
    assert n > LIMIT
    return Vector.arange(0, n + 7)[:n]


def random_values(n, nan_share, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(n)
    if nan_share:
        a[rng.random(n) < nan_share] = np.nan
    return a


def sorted_nan_last(a):
    """NumPy's sort: numbers ascending, NaNs last."""
    return np.sort(a, kind="stable")


def interpolated(sorted_values, q):
    """The percentile by its definition over an ascending array."""
    n = len(sorted_values)
    rank = q / 100.0 * (n - 1)
    lo, hi = math.floor(rank), math.ceil(rank)
    if lo == hi:
        return float(sorted_values[lo])
    a, b = float(sorted_values[lo]), float(sorted_values[hi])
    return a + (rank - lo) * (b - a)


# ---- against NumPy on 10^5 random values ----------------------------------------------------

DATASETS = [
    pytest.param((0.0, 1), id="no-nan"),
    pytest.param((0.05, 2), id="5%-nan"),
]


@pytest.fixture(params=DATASETS)
def data(request):
    share, seed = request.param
    a = random_values(100_000, share, seed)
    # Repeated values make ties that the stable rules decide.
    a[::97] = 0.25
    return a


def test_sort_matches_numpy(data):
    v = Vector(data)
    got = v.sort().to_numpy()
    assert np.array_equal(got, np.sort(data), equal_nan=True)
    # Descending with NaNs still last: the negated ascending sort of -a.
    assert np.array_equal(v.sort_desc().to_numpy(), -np.sort(-data), equal_nan=True)
    # The receiver is unchanged.
    assert np.array_equal(v.to_numpy(), data, equal_nan=True)


def test_argsort_is_numpys_stable_argsort(data):
    order = Vector(data).argsort()
    assert all(type(i) is int for i in order[:10])
    assert order == np.argsort(data, kind="stable").tolist()


def test_median_and_percentile_match_numpy(data):
    v = Vector(data)
    s = sorted_nan_last(data)
    n = len(s)
    expected_median = float((s[n // 2 - 1] + s[n // 2]) * 0.5)
    assert same(v.median(), expected_median)
    assert same(zv.median(v), expected_median)
    for q in (0, 0.1, 25, 37.5, 50, 66.6, 99, 100):
        assert same(v.percentile(q), interpolated(s, q)), q
        assert same(zv.percentile(v, q), interpolated(s, q)), q
    if not np.isnan(data).any():
        assert v.median() == np.median(data)
        for q in (0, 0.1, 25, 37.5, 50, 66.6, 99, 100):
            assert v.percentile(q) == pytest.approx(np.percentile(data, q), rel=1e-14, abs=1e-300)


def test_odd_length_median_is_numpys(data):
    odd = data[:-1]
    expected = sorted_nan_last(odd)[len(odd) // 2]
    assert same(Vector(odd).median(), float(expected))
    if not np.isnan(odd).any():
        assert Vector(odd).median() == np.median(odd)


def test_unique_keeps_first_occurrences_in_order(data):
    _, first = np.unique(data, return_index=True, equal_nan=True)
    expected = data[np.sort(first)]
    got = Vector(data).unique().to_numpy()
    assert patterns(got) == patterns(expected)


# ---- larger inputs: the parallel paths give the sequential results ---------------------------

@pytest.mark.parametrize("n", [65_535, 65_536, 1_000_003])
def test_long_inputs(n):
    rng = np.random.default_rng(n)
    a = rng.integers(-1000, 1000, n).astype(float)
    a[rng.random(n) < 0.01] = np.nan
    a[rng.random(n) < 0.01] = -0.0
    v = Vector(a)
    order = np.argsort(a, kind="stable")
    assert v.argsort() == order.tolist()
    # Stable: zeros of either sign keep their input order in the sorted copy.
    assert patterns(v.sort().to_numpy()) == patterns(a[order])
    desc = np.argsort(-a, kind="stable")
    assert patterns(v.sort_desc().to_numpy()) == patterns(a[desc])


# ---- every path of the sorts, at every thread count ------------------------------------------
#
# Long sorts take another road on several threads (the input cut into buckets
# by sampled splitters, the buckets sorted side by side) than on one; short
# ones are insertion sorts. Each road must give the stable order bit for bit:
# numbers in order, equal numbers (both zeros among them) and NaNs (last) in
# input order. The thread count is fixed when the pool starts, so every
# count runs in its own interpreter over the whole table of inputs.

ORDER_CHECK = r"""
import math
import numpy as np
import zorva.stats as zs
from zorva import Vector

rng = np.random.default_rng(20240611)

def nans(n, share=1.0):
    # Quiet and signalling NaNs of either sign with random payloads.
    payload = rng.integers(1, 2**52, n, dtype=np.uint64) | np.uint64(0x7FF0000000000000)
    payload |= rng.integers(0, 2, n, dtype=np.uint64) << np.uint64(63)
    return np.where(rng.random(n) < share, payload.view(np.float64), rng.standard_normal(n))

def subnormals(n):
    b = rng.integers(0, 2**52, n, dtype=np.uint64) | (rng.integers(0, 2, n, dtype=np.uint64) << np.uint64(63))
    a = b.view(np.float64).copy()
    a[::7] = np.finfo(float).tiny
    a[::11] = -np.finfo(float).tiny
    return a

def crowded(x, k):
    # x and the k doubles just below it.
    out = [x]
    for _ in range(k):
        out.append(float(np.nextafter(out[-1], 0.0)))
    return out

INPUTS = {
    "random": lambda n: rng.standard_normal(n),
    "uniform": lambda n: rng.random(n),
    "sorted": lambda n: np.sort(rng.standard_normal(n)),
    "reversed": lambda n: np.sort(rng.standard_normal(n))[::-1].copy(),
    "organ-pipe": lambda n: np.concatenate([np.arange(n // 2), np.arange(n - n // 2)[::-1]]).astype(float),
    "all-equal": lambda n: np.full(n, 3.5),
    "few-distinct": lambda n: rng.integers(0, 10, n).astype(float),
    "signed-zeros": lambda n: rng.choice([-0.0, 0.0, 1.0, -1.0], n),
    "only-zeros": lambda n: rng.choice([-0.0, 0.0], n),
    "mostly-zeros": lambda n: np.where(rng.random(n) < 0.9, rng.choice([-0.0, 0.0], n), rng.standard_normal(n)),
    "nan-payloads": lambda n: nans(n, 0.1),
    "mostly-nan": lambda n: nans(n, 0.9),
    "all-nan": lambda n: nans(n),
    "infinities": lambda n: rng.choice([-np.inf, np.inf, -0.0, 0.0, 1.0, np.nan, -np.nan, 2.5], n),
    "subnormals": subnormals,
    "duplicated": lambda n: np.tile(rng.standard_normal((n + 1) // 2), 2)[:n],
    # All within one binade, and within one binade either side of a power of two.
    "one-binade": lambda n: 1.0 + rng.random(n),
    "negative-binade": lambda n: -(1.0 + rng.random(n)),
    "across-a-binade": lambda n: rng.uniform(0.9, 1.1, n),
    # Positive but for one -0.0 and one NaN away from the ends.
    "nearly-positive": lambda n: np.concatenate([[0.5, -0.0], rng.random(n - 4), [np.nan, 0.25]]),
    # No sign bit and no NaN, which is sorted as doubles: with infinities and
    # the largest finite value, subnormals, magnitudes where a step of 2^-52
    # is lost, and values crowded within 2^-52 of the most common one, where
    # the quicksort steps below its pivot.
    "positive-infinities": lambda n: rng.choice([np.inf, 0.0, 1.0, 2.5, 1e300, np.finfo(float).max], n),
    "positive-subnormals": lambda n: np.where(rng.random(n) < 0.5, rng.integers(0, 2**52, n, dtype=np.uint64).view(np.float64), rng.random(n)),
    "large-positive": lambda n: rng.uniform(1e6, 2e6, n),
    "crowded-below-one": lambda n: rng.choice(crowded(0.7, 3) + [0.1], n, p=[0.9, 0.03, 0.03, 0.02, 0.02]),
    "crowded-above-two": lambda n: rng.choice(crowded(3.0, 2) + [1.0], n, p=[0.9, 0.04, 0.03, 0.03]),
    "crowded-negative": lambda n: rng.choice(crowded(-0.7, 2) + [-3.0, np.nextafter(-0.7, -1.0)], n, p=[0.9, 0.03, 0.03, 0.02, 0.02]),
}
SIZES = [49, 1000, 2**14 + 3, 2**15 - 1, 2**15, 2**15 + 1, 2**16 - 1, 2**16, 2**16 + 1, 200_003]
LONG = ["random", "uniform", "few-distinct", "signed-zeros", "nan-payloads", "positive-infinities", "crowded-below-one"]

def same(a, b):
    if math.isnan(b):
        return math.isnan(a)
    return np.float64(a).view(np.uint64) == np.float64(b).view(np.uint64)

def percentile(s, q):
    rank = q / 100.0 * (len(s) - 1)
    lo = math.floor(rank)
    if lo == rank or lo + 1 >= len(s):
        return s[lo]
    return s[lo] + (rank - lo) * (s[lo + 1] - s[lo])

failures = []
def check(name, n, a):
    v = Vector(a)
    src = v.to_numpy()
    order = np.argsort(src, kind="stable")
    desc = np.argsort(-src, kind="stable")
    s = src[order]
    bits = lambda x: np.asarray(x).view(np.uint64)
    if not np.array_equal(bits(v.sort().to_numpy()), bits(s)):
        failures.append(f"{name} {n} sort")
    if not np.array_equal(bits(v.sort_desc().to_numpy()), bits(src[desc])):
        failures.append(f"{name} {n} sort_desc")
    if not np.array_equal(np.array(v.argsort(), dtype=np.int64), order):
        failures.append(f"{name} {n} argsort")
    if not np.array_equal(bits(v.to_numpy()), bits(src)):
        failures.append(f"{name} {n} source changed")
    m = n // 2
    median = s[m] if n % 2 else (s[m - 1] + s[m]) * 0.5
    if not same(v.median(), median):
        failures.append(f"{name} {n} median")
    for q in (0.0, 12.5, 50.0, 99.0, 100.0):
        if not same(v.percentile(q), percentile(s, q)):
            failures.append(f"{name} {n} percentile {q}")
    if name in ("random", "few-distinct", "signed-zeros", "duplicated"):
        keys = src.view(np.uint64)
        uniq, first, counts = np.unique(keys, return_index=True, return_counts=True)
        expected = src[first[counts == counts.max()].min()]
        if not same(zs.mode(v), expected):
            failures.append(f"{name} {n} mode")

for name, make in INPUTS.items():
    for n in SIZES + ([1_000_000] if name in LONG else []):
        check(name, n, make(n))
print("FAILURES", failures)
"""


@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_sorts_at_every_size_and_thread_count(threads):
    out = run_python(ORDER_CHECK, ZORVA_NUM_THREADS=threads)
    assert out.returncode == 0, out.stderr
    assert "FAILURES []" in out.stdout, out.stdout


# ---- the order: NaN placement, ties and identity ----------------------------------------------

@pytest.mark.parametrize("values, ascending, descending, order", [
    ([3, 1, 2], [1, 2, 3], [3, 2, 1], [1, 2, 0]),
    ([], [], [], []),
    ([7], [7], [7], [0]),
    ([NAN, 2, NAN, 1], [1, 2, NAN, NAN], [2, 1, NAN, NAN], [3, 1, 0, 2]),
    ([INF, NAN, -INF, 0], [-INF, 0, INF, NAN], [INF, 0, -INF, NAN], [2, 3, 0, 1]),
    # Equal numbers (both zeros among them) keep their input order.
    ([0.0, -0.0, 0.0], [0.0, -0.0, 0.0], [0.0, -0.0, 0.0], [0, 1, 2]),
    ([1, -0.0, 0.0, -1], [-1, -0.0, 0.0, 1], [1, -0.0, 0.0, -1], [3, 1, 2, 0]),
], ids=["plain", "empty", "one", "nan", "infinities", "zeros", "signed-zeros"])
def test_order_table(values, ascending, descending, order):
    v = Vector(values)
    assert patterns(v.sort().to_list()) == patterns(ascending)
    assert patterns(v.sort_desc().to_list()) == patterns(descending)
    assert v.argsort() == order
    assert patterns(v.to_list()) == patterns(values)


def test_nan_of_every_sign_and_payload_go_last_in_input_order():
    quiet = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
    negative = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]
    values = [negative, 5.0, quiet, -5.0, NAN] * 20
    v = Vector(values)
    nans = [x for x in values if x != x]
    assert patterns(v.sort().to_list()) == patterns([-5.0] * 20 + [5.0] * 20 + nans)
    assert patterns(v.sort_desc().to_list()) == patterns([5.0] * 20 + [-5.0] * 20 + nans)


@pytest.mark.parametrize("n", [2, 20, 21, 100, 70_000])
def test_argsort_identity_and_reversal(n):
    assert Vector([4.0] * n).argsort() == list(range(n))
    assert Vector(list(range(n))).argsort() == list(range(n))
    assert Vector(list(range(n, 0, -1))).argsort() == list(range(n - 1, -1, -1))
    # Non-descending with runs of equal values and both zeros: still the identity.
    steps = [-1.0] * (n // 2) + [-0.0, 0.0] + [1.0] * (n - n // 2)
    assert Vector(steps).argsort() == list(range(len(steps)))


@pytest.mark.parametrize("n", [32, 33, 48, 49, 200])
def test_sort_is_stable_at_every_length(n):
    # Alternating signed zeros between ones: the zeros keep input order.
    values = [(-0.0 if i % 3 else 0.0) if i % 2 else 1.0 for i in range(n)]
    zeros = [x for x in values if x == 0]
    ones = [x for x in values if x != 0]
    assert patterns(Vector(values).sort().to_list()) == patterns(zeros + ones)
    assert patterns(Vector(values).sort_desc().to_list()) == patterns(ones + zeros)


def test_sorting_a_range_vector():
    r = Vector.arange(10_000, 0, -1)
    assert repr(r).startswith("Vector(range(")
    assert r.sort().to_list() == [float(i) for i in range(1, 10_001)]
    assert r.argsort() == list(range(9_999, -1, -1))
    assert r.median() == 5000.5
    assert r.percentile(100) == 10000.0
    assert r.unique().to_list() == r.to_list()


# ---- unique ----------------------------------------------------------------------------------

@pytest.mark.parametrize("values, expected", [
    ([1.0, -0.0, 1.0, 0.0, NAN, NAN], [1.0, -0.0, 0.0, NAN]),
    ([0.0, -0.0, 0.0, NAN, NAN, 1.0], [0.0, -0.0, NAN, 1.0]),
    ([], []),
    ([3, 1, 3, 2, 1], [3, 1, 2]),
    ([5.0] * 40, [5.0]),
    (list(range(40)) * 2, list(range(40))),
], ids=["zeros-nan", "zeros-first", "empty", "order", "one-value", "two-rounds"])
def test_unique_table(values, expected):
    assert patterns(Vector(values).unique().to_list()) == patterns(expected)


def test_unique_tells_nans_apart_by_their_bits():
    other = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
    negative = -NAN
    got = Vector([NAN, other, negative, NAN, other, negative]).unique().to_list()
    assert patterns(got) == patterns([NAN, other, negative])


# ---- median and percentile edge cases ----------------------------------------------------------

@pytest.mark.parametrize("values, expected", [
    ([5.0], 5.0),
    ([4.0, 1.0, 3.0, 2.0], 2.5),
    ([1.0, 2.0, 3.0], 2.0),
    ([1.0, NAN, 3.0], 3.0),           # NaN last: [1, 3, NaN]
    ([NAN, NAN, 1.0], NAN),
    ([-INF, INF], NAN),
    ([0.0, -0.0, -0.0], -0.0),        # the middle of [0.0, -0.0, -0.0] as sorted
    ([-0.0, 0.0, 1.0], 0.0),
], ids=["one", "even", "odd", "nan-last", "mostly-nan", "infinities", "zero-sign", "zero"])
def test_median_table(values, expected):
    v = Vector(values)
    assert same(v.median(), expected)
    assert same(zv.median(v), expected)


def test_median_of_empty_vector_is_nan():
    assert math.isnan(Vector([]).median())
    assert math.isnan(zv.median(Vector([])))


@pytest.mark.parametrize("values, q, expected", [
    ([1.0, 2.0, 3.0, 4.0], 0, 1.0),
    ([1.0, 2.0, 3.0, 4.0], 50, 2.5),
    ([1.0, 2.0, 3.0, 4.0], 100, 4.0),
    ([1.0, 2.0, 3.0, 4.0], 25, 1.75),
    ([1.0, 2.0, 3.0, 4.0], True, 1.0 + (1 / 100.0 * 3.0) * 1.0),
    ([4.0, 3.0, 2.0], 50, 3.0),
    ([1.0, 2.0, 3.0, 4.0], NAN, NAN),
    ([7.0], 33, 7.0),
    ([], 50, NAN),
    # An integral rank gives its element, infinite ones included.
    ([1.0, INF], 100, INF),
    ([-INF, 1.0], 0, -INF),
    ([-INF, 1.0, INF], 50, 1.0),
    ([1.0, INF], 50, INF),
    ([-INF, INF], 50, NAN),
    ([1.0, NAN, 3.0], 100, NAN),
    ([1.0, NAN, 3.0], 50, 3.0),
], ids=["q0", "q50", "q100", "q25", "bool", "integral-rank", "nan-q", "one", "empty",
        "inf-at-top", "-inf-at-bottom", "between-infinities", "toward-inf", "inf-minus-inf",
        "nan-last-top", "nan-last-middle"])
def test_percentile_table(values, q, expected):
    v = Vector(values)
    assert same(v.percentile(q), expected)
    assert same(v.percentile(q=q), expected)
    assert same(zv.percentile(v, q), expected)
    assert same(zv.percentile(v=v, q=q), expected)


@pytest.mark.parametrize("values", [[1.0, 2.0], []], ids=["values", "empty"])
@pytest.mark.parametrize("q", [100.5, -1, -0.001, INF, -INF, 1e300])
def test_percentile_refuses_q_outside_range(values, q):
    v = Vector(values)
    for call in (lambda: v.percentile(q), lambda: zv.percentile(v, q)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == Q_MSG


def test_percentile_q_conversion():
    v = Vector([1.0, 2.0, 3.0])
    assert v.percentile(Floaty(50.0)) == 2.0
    assert v.percentile(50) == 2.0
    for call in (lambda: v.percentile("50"), lambda: zv.percentile(v, "50")):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == "argument 'q': must be real number, not str"


# ---- the module functions take only Vector objects ----------------------------------------------

@pytest.mark.parametrize("call", [
    lambda x: zv.median(x),
    lambda x: zv.percentile(x, 50),
], ids=["median", "percentile"])
@pytest.mark.parametrize("arg, type_name", [
    ([1.0, 2.0], "list"), ((1.0,), "tuple"), (np.arange(3.0), "ndarray"), (3.0, "float"),
])
def test_module_functions_refuse_non_vectors(call, arg, type_name):
    with pytest.raises(TypeError) as info:
        call(arg)
    assert str(info.value) == f"argument 'v': '{type_name}' object cannot be converted to 'Vector'"


def test_signatures():
    assert Vector.sort.__text_signature__ == "($self)"
    assert Vector.sort_desc.__text_signature__ == "($self)"
    assert Vector.argsort.__text_signature__ == "($self)"
    assert Vector.unique.__text_signature__ == "($self)"
    assert Vector.median.__text_signature__ == "($self)"
    assert Vector.percentile.__text_signature__ == "($self, q)"
    assert zv.median.__text_signature__ == "(v)"
    assert zv.percentile.__text_signature__ == "(v, q)"
    assert "median" in zv.__all__ and "percentile" in zv.__all__
    assert zv.__all__.index("median") + 1 == zv.__all__.index("percentile")


# ---- huge virtual vectors ---------------------------------------------------------------------

HUGE = [
    pytest.param(lambda: Vector.arange(0, LIMIT + 1), RANGE_MSG.format(LIMIT + 1, 2), id="range"),
    pytest.param(lambda: projected(300_000_000), PROJECTED_MSG.format(300_000_000, 2), id="projected"),
]
CALLS = [
    pytest.param(lambda v: v.sort(), id="sort"),
    pytest.param(lambda v: v.sort_desc(), id="sort_desc"),
    pytest.param(lambda v: v.argsort(), id="argsort"),
    pytest.param(lambda v: v.unique(), id="unique"),
    pytest.param(lambda v: v.median(), id="median"),
    pytest.param(lambda v: v.percentile(50), id="percentile"),
    pytest.param(lambda v: v.percentile(NAN), id="percentile-nan"),
    pytest.param(lambda v: zv.median(v), id="f-median"),
    pytest.param(lambda v: zv.percentile(v, 0), id="f-percentile"),
]


@pytest.mark.parametrize("make, message", HUGE)
@pytest.mark.parametrize("call", CALLS)
def test_huge_virtual_vectors_are_refused(make, message, call):
    v = make()
    with pytest.raises(zorva.FatalError) as info:
        call(v)
    assert str(info.value) == message
    # The vector is still usable: the borrow and the lock were given back.
    assert len(v) > LIMIT and v[0] == 0.0


@pytest.mark.parametrize("make, message", HUGE)
def test_q_is_tested_before_the_refusal(make, message):
    v = make()
    with pytest.raises(ValueError) as info:
        v.percentile(150)
    assert str(info.value) == Q_MSG


# ---- the interpreter lock ----------------------------------------------------------------------

def assignment_errors_while(v, body, rounds, until_seen=False):
    """Runs body() `rounds` times (fewer with `until_seen`, once an error was
    seen) while another thread keeps assigning v[0] = v[0] until its first
    error; returns (the errors it met, the assignments it started)."""
    stop = threading.Event()
    seen = []
    progress = [0]

    def other():
        while not stop.is_set():
            progress[0] += 1
            try:
                v[0] = v[0]
            except RuntimeError as e:
                seen.append(str(e))
                return

    t = threading.Thread(target=other)
    t.start()
    try:
        for _ in range(rounds):
            body()
            if until_seen and seen:
                break
    finally:
        stop.set()
        t.join()
    return seen, progress[0]


@pytest.mark.parametrize("call", [
    lambda v: v.sort(),
    lambda v: v.sort_desc(),
    lambda v: v.argsort(),
    lambda v: v.median(),
    lambda v: v.percentile(30),
], ids=["sort", "sort_desc", "argsort", "median", "percentile"])
def test_lock_is_released_while_sorting(call):
    """Another thread runs while the call is in progress: it finds the vector
    shared-borrowed (item assignment refused). With the lock held throughout,
    it could only run before or after the call, when no borrow is held."""
    v = Vector(np.random.default_rng(3).random(2_000_000))
    seen, progress = assignment_errors_while(v, lambda: call(v), rounds=50, until_seen=True)
    assert progress > 0
    assert seen == ["Already borrowed"]


def test_unique_and_module_functions_keep_the_lock():
    v = Vector(np.random.default_rng(4).random(2_000_000))

    def calls():
        v.unique()
        zv.median(v)
        zv.percentile(v, 10)

    seen, _ = assignment_errors_while(v, calls, rounds=3)
    assert seen == []
