"""The element-wise maths maps of Vector (methods and vector-module functions):
accuracy against Python's math module, the values at the edges of each
function's domain, and bit-for-bit agreement between every path that can
compute an element: inline, heap and range sources, sequential and parallel
kernels, the element functions of virtual results, Scalar's methods, and one
or eight pool threads."""

import hashlib
import math
import struct
from decimal import Decimal, localcontext

import numpy as np
import pytest

import zorva
import zorva.vector as zv
from zorva import Vector
from support import LENGTHS, LIMIT, NOT_VECTOR_IDS, NOT_VECTORS, assert_refuses_non_vector, bits, json_per_thread_count

HUGE = 300_000_000  # a length above the materialisation limit

QNAN_BITS = 0x7FF8000000000000
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000123))[0]


def round_half_away(x):
    a = abs(x)
    f = math.floor(a)
    r = f + 1.0 if a - f >= 0.5 else float(f)
    return math.copysign(r, x)


def signum(x):
    if math.isnan(x):
        return math.nan
    return 0.0 if x == 0 else math.copysign(1.0, x)


# The C library behind Python's math is itself up to 2 ulp off in sinh and
# tanh and up to 3 ulp off in cbrt; these three are measured against values
# computed with enough decimal digits to be exact after rounding.
def _digits(x):
    return 60 + (max(0, -math.frexp(x)[1]) // 3 if x else 0)


def exact_sinh(x):
    with localcontext() as c:
        c.prec = _digits(x)
        d = Decimal(x)
        return float((d.exp() - (-d).exp()) / 2)


def exact_tanh(x):
    if abs(x) > 40:
        return math.copysign(1.0, x)
    with localcontext() as c:
        c.prec = _digits(x)
        e = (2 * Decimal(x)).exp()
        return float((e - 1) / (e + 1))


def exact_cbrt(x):
    if x == 0:
        return x
    with localcontext() as c:
        c.prec = 60
        return math.copysign(float((abs(Decimal(x)).ln() / 3).exp()), x)


# name -> (reference, exact: the library must give these bits)
MAPS = {
    "sin": (math.sin, False), "cos": (math.cos, False), "tan": (math.tan, False),
    "asin": (math.asin, False), "acos": (math.acos, False), "atan": (math.atan, False),
    "sinh": (exact_sinh, False), "cosh": (math.cosh, False), "tanh": (exact_tanh, False),
    "exp": (math.exp, False), "exp2": (math.exp2, False), "expm1": (math.expm1, False),
    "log": (math.log, False), "log2": (math.log2, False), "log10": (math.log10, False),
    "log1p": (math.log1p, False), "cbrt": (exact_cbrt, False),
    "sqrt": (math.sqrt, True), "abs": (math.fabs, True),
    "ceil": (lambda x: float(math.ceil(x)), True), "floor": (lambda x: float(math.floor(x)), True),
    "round": (round_half_away, True), "trunc": (lambda x: float(math.trunc(x)), True),
    "fract": (lambda x: x - float(math.trunc(x)), True), "signum": (signum, True),
    "recip": (lambda x: 1.0 / x, True),
}
NAMES = list(MAPS)


def ordered(x):
    """The float's position on the line of doubles (-0 and +0 share one)."""
    b = bits(x)
    return -(b & 0x7FFFFFFFFFFFFFFF) if b >> 63 else b


def ulps(a, b):
    if math.isnan(a) or math.isnan(b):
        return 0 if math.isnan(a) and math.isnan(b) else math.inf
    return abs(ordered(a) - ordered(b))


def same_bits(got, expected):
    return len(got) == len(expected) and all(bits(a) == bits(b) for a, b in zip(got, expected))


def first_difference(got, expected):
    for i, (a, b) in enumerate(zip(got, expected)):
        if bits(a) != bits(b):
            return i, a, b
    return None


def values(v):
    return np.asarray(v).tolist()


# ---- accuracy against Python's math module ------------------------------------

def _domain(name):
    """20,000 inputs inside the function's domain, over its interesting span."""
    rng = np.random.default_rng(sum(map(ord, name)))
    n = 20_000

    def mix(*parts):
        return np.concatenate(parts)[:n]

    def signed_logs(lo, hi, k):
        return rng.choice([-1.0, 1.0], k) * 10.0 ** rng.uniform(lo, hi, k)

    if name in ("sin", "cos", "tan"):
        x = mix(rng.uniform(-10, 10, 8000), rng.uniform(-1e5, 1e5, 6000), signed_logs(-300, 6, 6000))
    elif name in ("asin", "acos"):
        x = mix(rng.uniform(-1, 1, 14000), signed_logs(-300, 0, 6000))
    elif name == "atan":
        x = mix(rng.uniform(-100, 100, 10000), signed_logs(-300, 300, 10000))
    elif name in ("sinh", "cosh"):
        x = mix(rng.uniform(-709, 709, 10000), rng.uniform(-3, 3, 6000), signed_logs(-300, 0, 4000))
    elif name == "tanh":
        x = mix(rng.uniform(-20, 20, 14000), signed_logs(-300, 0, 6000))
    elif name == "exp":
        x = mix(rng.uniform(-745, 709, 14000), rng.uniform(-2, 2, 6000))
    elif name == "exp2":
        x = mix(rng.uniform(-1074, 1023, 14000), rng.uniform(-2, 2, 6000))
    elif name == "expm1":
        x = mix(rng.uniform(-50, 709, 10000), signed_logs(-300, 0, 10000))
    elif name in ("log", "log2", "log10"):
        x = mix(10.0 ** rng.uniform(-307, 308, 14000), rng.uniform(0.5, 2, 6000))
    elif name == "log1p":
        x = mix(rng.uniform(-0.999, 10, 8000), signed_logs(-300, -1, 6000), 10.0 ** rng.uniform(0, 300, 6000))
    elif name in ("sqrt",):
        x = mix(10.0 ** rng.uniform(-320, 308, 14000), rng.uniform(0, 100, 6000))
    elif name in ("ceil", "floor", "round", "trunc", "fract"):
        k = rng.integers(-10**6, 10**6, 6000).astype(float)
        x = mix(rng.uniform(-1e6, 1e6, 8000), k + 0.5, k, signed_logs(-10, 17, 6000))
    else:  # cbrt, abs, signum, recip
        x = mix(signed_logs(-300, 300, 14000), rng.uniform(-10, 10, 6000))
    return x


@pytest.mark.parametrize("name", NAMES)
def test_map_is_within_one_ulp(name):
    reference, exact = MAPS[name]
    x = _domain(name)
    got = values(getattr(Vector(x), name)())
    worst = 0
    for xi, gi in zip(x.tolist(), got):
        d = ulps(gi, reference(xi))
        if exact:
            assert bits(gi) == bits(reference(xi)) or d == 0 and gi == 0, (name, xi, gi)
        worst = max(worst, d)
    assert worst <= (0 if exact else 1), (name, worst)


# ---- values at the edges of each domain ----------------------------------------

PI2 = math.pi / 2
INF, NAN = math.inf, math.nan

EDGES = [
    ("sin", [NAN, -0.0, 0.0, INF, -INF], [NAN, -0.0, 0.0, NAN, NAN]),
    ("cos", [NAN, 0.0, -0.0, INF, -INF], [NAN, 1.0, 1.0, NAN, NAN]),
    ("tan", [NAN, -0.0, 0.0, INF, -INF], [NAN, -0.0, 0.0, NAN, NAN]),
    ("asin", [NAN, -0.0, 2.0, -1.5, INF, -INF, 1.0, -1.0], [NAN, -0.0, NAN, NAN, NAN, NAN, PI2, -PI2]),
    ("acos", [NAN, 2.0, -1.5, INF, -INF, 1.0, -1.0], [NAN, NAN, NAN, NAN, NAN, 0.0, math.pi]),
    ("atan", [NAN, -0.0, INF, -INF], [NAN, -0.0, PI2, -PI2]),
    ("sinh", [NAN, -0.0, INF, -INF, 1000.0, -1000.0], [NAN, -0.0, INF, -INF, INF, -INF]),
    ("cosh", [NAN, 0.0, -0.0, INF, -INF, 1000.0, -1000.0], [NAN, 1.0, 1.0, INF, INF, INF, INF]),
    ("tanh", [NAN, -0.0, INF, -INF], [NAN, -0.0, 1.0, -1.0]),
    ("exp", [NAN, 0.0, -0.0, -INF, INF, 1000.0, -1000.0], [NAN, 1.0, 1.0, 0.0, INF, INF, 0.0]),
    ("exp2", [NAN, 0.0, -0.0, -INF, INF, 1024.0, -2000.0], [NAN, 1.0, 1.0, 0.0, INF, INF, 0.0]),
    ("expm1", [NAN, -INF, -0.0, 0.0, INF, 1000.0], [NAN, -1.0, -0.0, 0.0, INF, INF]),
    ("log", [NAN, 0.0, -0.0, -1.0, -INF, 1.0, INF], [NAN, -INF, -INF, NAN, NAN, 0.0, INF]),
    ("log2", [NAN, 0.0, -0.0, -1.0, -INF, 1.0, INF, 1024.0], [NAN, -INF, -INF, NAN, NAN, 0.0, INF, 10.0]),
    ("log10", [NAN, 0.0, -0.0, -1.0, -INF, 1.0, INF, 1000.0], [NAN, -INF, -INF, NAN, NAN, 0.0, INF, 3.0]),
    ("log1p", [NAN, -1.0, -2.0, -0.0, 0.0, INF, -INF], [NAN, -INF, NAN, -0.0, 0.0, INF, NAN]),
    ("expm1", [1e-20, -1e-300], [1e-20, -1e-300]),
    ("log1p", [1e-20, -1e-300], [1e-20, -1e-300]),
    ("abs", [-0.0, -INF, -3.0, NAN, 5e-324], [0.0, INF, 3.0, NAN, 5e-324]),
    ("sqrt", [-4.0, -0.0, 0.0, 4.0, INF, -INF, NAN, 2.0], [NAN, -0.0, 0.0, 2.0, INF, NAN, NAN, math.sqrt(2.0)]),
    ("cbrt", [-8.0, 27.0, -0.0, 0.0, INF, -INF, NAN], [-2.0, 3.0, -0.0, 0.0, INF, -INF, NAN]),
    ("recip", [0.0, -0.0, INF, -INF, 4.0, NAN], [INF, -INF, 0.0, -0.0, 0.25, NAN]),
    ("round", [2.5, -2.5, 0.5, -0.4, 1.49, 0.49999999999999994, -0.5, -0.0, 4503599627370497.0, INF, -INF, NAN],
     [3.0, -3.0, 1.0, -0.0, 1.0, 0.0, -1.0, -0.0, 4503599627370497.0, INF, -INF, NAN]),
    ("floor", [-0.5, -0.0, 0.5, -INF, NAN, 4503599627370495.5, -1.0], [-1.0, -0.0, 0.0, -INF, NAN, 4503599627370495.0, -1.0]),
    ("ceil", [-0.5, 0.5, -0.0, 4503599627370495.5, INF], [-0.0, 1.0, -0.0, 4503599627370496.0, INF]),
    ("trunc", [-0.7, 0.7, -1.5, INF, -0.0, NAN], [-0.0, 0.0, -1.0, INF, -0.0, NAN]),
    ("fract", [-1.25, 3.0, -3.0, INF, -INF, NAN, -0.0, 0.75], [-0.25, 0.0, 0.0, NAN, NAN, NAN, 0.0, 0.75]),
    ("signum", [-0.0, 0.0, -INF, INF, 5e-324, -5e-324, 3.5], [0.0, 0.0, -1.0, 1.0, 1.0, -1.0, 1.0]),
]


def matches(got, expected):
    """Bits equal, any NaN standing for any NaN."""
    return all((math.isnan(a) and math.isnan(b)) or bits(a) == bits(b) for a, b in zip(got, expected)) \
        and len(got) == len(expected)


@pytest.mark.parametrize("copies", [1, 5, 1200], ids=["inline", "heap", "parallel"])
@pytest.mark.parametrize("name, x, expected", EDGES, ids=[f"{e[0]}-{i}" for i, e in enumerate(EDGES)])
def test_edge_values(name, x, expected, copies):
    got = values(getattr(Vector(x * copies), name)())
    assert matches(got, expected * copies), (name, got[:len(x)])
    assert matches(values(getattr(zv, name)(Vector(x * copies))), expected * copies)


@pytest.mark.parametrize("copies", [1, 5, 1200], ids=["inline", "heap", "parallel"])
def test_signum_of_nan_is_the_default_quiet_nan(copies):
    got = values(Vector([NAN, NEG_NAN, -NAN] * copies).signum())
    assert {bits(g) for g in got} == {QNAN_BITS}


def test_mixed_valid_and_invalid_arguments():
    a = values(Vector([0.5, 2.0, -1.0]).asin())
    assert ulps(a[0], math.pi / 6) <= 1 and math.isnan(a[1]) and a[2] == -PI2
    assert matches(values(Vector([1.0, 0.0, -1.0]).log()), [0.0, -INF, NAN])


def test_tiny_arguments_where_the_naive_forms_give_zero():
    # e^x - 1 and ln(1 + x) composed from exp and log lose everything here.
    x = Vector([1e-20])
    assert values(x.exp())[0] - 1.0 == 0.0
    assert values(x.expm1()) == [1e-20]
    assert values(x.log1p()) == [1e-20]


# ---- the maths library's rules, on every path --------------------------------------

def float_of(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def nan_paths(name, xs):
    """Bit patterns of the map over xs on the computed paths."""
    return {
        "inline": [bits(g) for g in values(getattr(Vector(xs), name)())],
        "heap": [bits(g) for g in values(getattr(Vector(xs * 10), name)())[:len(xs)]],
        "parallel": [bits(g) for g in values(getattr(Vector(xs * (9000 // len(xs) + 1)), name)())[:len(xs)]],
        "module function": [bits(g) for g in values(getattr(zv, name)(Vector(xs * 10)))[:len(xs)]],
    }


# Arguments outside each function's domain, whose NaN must be the default one.
INVALID = {
    "sin": [INF, -INF], "cos": [INF, -INF], "tan": [INF, -INF], "asin": [2.0, -1.5, INF], "acos": [2.0, -INF],
    "log": [-1.0, -INF, -5e-324], "log2": [-1.0, -INF], "log10": [-3.0, -INF], "log1p": [-2.0, -INF],
}
PAYLOADS = [0x7FF8000000000000, 0xFFF8000000000000, 0xFFF8000000000123, 0x7FFC00000000ABCD, 0x7FF8000000000001]
LIBRARY = ["sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp", "exp2", "expm1", "log",
           "log2", "log10", "log1p", "cbrt"]


@pytest.mark.parametrize("name", list(INVALID))
def test_nan_from_a_number_is_the_default_quiet_nan(name):
    xs = INVALID[name] + [0.5]  # a valid argument beside them, in the same vector lanes
    for path, got in nan_paths(name, xs).items():
        assert got[:-1] == [QNAN_BITS] * (len(xs) - 1), (path, [hex(g) for g in got])
    # Projected results, in blocks and one element at a time.
    lazy = getattr(Vector.arange(-1e9, 0.0, 3.0), name)() if name.startswith("log") else None
    if lazy is not None:
        assert {bits(x) for x in values(lazy[:40])} == {QNAN_BITS}
        assert bits(float(lazy[7])) == QNAN_BITS


@pytest.mark.parametrize("name", LIBRARY)
def test_nan_arguments_come_back_unchanged(name):
    xs = [float_of(p) for p in PAYLOADS] + [0.5, 1.0, 0.25]
    for path, got in nan_paths(name, xs).items():
        assert got[:len(PAYLOADS)] == PAYLOADS, (path, [hex(g) for g in got])
    if hasattr(zorva.Scalar, name):
        for p in PAYLOADS:
            assert bits(float(getattr(zorva.Scalar(float_of(p)), name)())) == p


@pytest.mark.parametrize("call", [
    lambda v: v.pow_scalar(0.5), lambda v: v.pow_scalar(2.0), lambda v: v.hypot_scalar(-1.0),
    lambda v: v.atan2_scalar(3.0), lambda v: v ** Vector([3.0] * len(v)),
], ids=["pow", "square", "hypot", "atan2", "pow pairs"])
def test_nan_arguments_of_two_argument_functions(call):
    xs = [float_of(p) for p in PAYLOADS] + [-2.0, 0.5, 1.0]
    for v in (Vector(xs), Vector(xs * 10), Vector(xs * 1200)):
        got = [bits(g) for g in values(call(v))][:len(xs)]
        assert got[:len(PAYLOADS)] == PAYLOADS


def test_nan_of_pow_from_numbers_is_the_default_quiet_nan():
    for v in (Vector([-2.0, 4.0]), Vector([-2.0, 4.0] * 20), Vector([-2.0, 4.0] * 5000)):
        got = values(v.pow_scalar(0.5))
        assert {bits(g) for g in got[::2]} == {QNAN_BITS} and set(got[1::2]) == {2.0}
        assert {bits(g) for g in values(v ** Vector([0.5] * len(v)))[::2]} == {QNAN_BITS}


LAST_FINITE = {"exp": 709.782712893384, "sinh": 710.4758600739439, "cosh": 710.4758600739439}


@pytest.mark.parametrize("name", ["exp", "sinh", "cosh"])
def test_finite_up_to_the_last_argument_with_a_finite_result(name):
    """Near the overflow edge every result is NumPy's within an ulp, finite
    exactly where NumPy's is, on every path."""
    xs = np.linspace(709.0, 710.6, 3001)
    xs = np.concatenate([xs, -xs, [LAST_FINITE[name], np.nextafter(LAST_FINITE[name], 800.0)]]).tolist()
    with np.errstate(over="ignore"):
        expected = getattr(np, name)(np.array(xs))
    got = values(getattr(Vector(xs), name)())
    assert np.array_equal(np.isfinite(got), np.isfinite(expected))
    assert max(ulps(a, b) for a, b in zip(got, expected.tolist())) <= 1
    assert math.isfinite(got[-2]) and got[-1] == INF
    for x in (LAST_FINITE[name], -LAST_FINITE[name]):
        single = float(getattr(zorva.Scalar(x), name)())
        assert math.isfinite(single) and bits(single) == bits(values(getattr(Vector([x] * 50), name)())[7])
    assert float(zorva.Scalar(709.782712893384).exp()) == 1.7976931348622732e308


@pytest.mark.parametrize("name", ["tan", "log1p"])
@pytest.mark.parametrize("x", [-5e-324, 5e-324, -1e-310, -0.0, 0.0, -2.0 ** -70])
def test_tiny_arguments_keep_their_sign(name, x):
    got = [values(getattr(Vector([x]), name)())[0], values(getattr(Vector([x] * 100), name)())[50]]
    if hasattr(zorva.Scalar, name):
        got.append(float(getattr(zorva.Scalar(x), name)()))
    assert [bits(g) for g in got] == [bits(x)] * len(got)


def test_projected_results_read_in_blocks_match_single_reads():
    """Projected maps are computed in place over blocks of their source; the
    maths library's array forms must read each argument before writing its
    result there (log1p near the top of the range, pow's squares)."""
    big = Vector.arange(1e307, 1.7e308, 1.69e308 / 3e8)
    assert len(big) > LIMIT
    lazy = big.log1p()
    head = values(lazy.head(1000))
    assert all(math.isfinite(h) for h in head)
    assert [bits(h) for h in head[:50]] == [bits(float(lazy[i])) for i in range(50)]
    assert [bits(h) for h in values(lazy[100:200])] == [bits(h) for h in head[100:200]]
    assert math.isfinite(lazy[:2000].sum())
    pair = Vector.arange(0.5, 0.5 + HUGE)[::1] ** (Vector.arange(0, HUGE)[::1] * 0.0 + 2.0)
    assert [float(pair[i]) for i in range(5)] == [(0.5 + i) ** 2 for i in range(5)]
    assert values(pair.head(5)) == [(0.5 + i) ** 2 for i in range(5)]


# ---- every path gives the same bits --------------------------------------------

# A range start and a power-of-two step per map, so that the sources below are
# exact and span the map's interesting values (zeros, halves, domain ends).
SPANS = {name: (-37.0, 2.0 ** -9) for name in NAMES}
SPANS.update({"asin": (-1.5, 2.0 ** -16), "acos": (-1.5, 2.0 ** -16)})
SPANS.update({n: (-1.0, 2.0 ** -10) for n in ("log", "log2", "log10", "sqrt")})
SPANS["log1p"] = (-2.0, 2.0 ** -10)


def range_values(name, n, offset=0):
    start, step = SPANS[name]
    return [start + float(offset + i) * step for i in range(n)]


def inline_path(name, xs):
    """Each value through an inline vector (at most 32 values at a time)."""
    out = []
    for i in range(0, len(xs), 32):
        out.extend(values(getattr(Vector(xs[i:i + 32]), name)()))
    return out


def huge_range(name):
    start, step = SPANS[name]
    r = Vector.arange(start, start + HUGE * step, step)
    assert len(r) == HUGE
    return r


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("name", NAMES)
def test_every_path_gives_the_same_bits(name, n):
    start, step = SPANS[name]
    xs = range_values(name, n)
    heap = getattr(Vector(xs), name)()
    expected = values(heap)
    assert len(expected) == n
    paths = {
        "module function": values(getattr(zv, name)(Vector(xs))),
        "inline": inline_path(name, xs),
        "range source": values(getattr(Vector.arange(start, start + n * step, step), name)()),
        "over a huge range": values(getattr(huge_range(name), name)()[:n]),
        "over a slice view": values(getattr(huge_range(name)[::1], name)()[:n]),
    }
    for path, got in paths.items():
        assert first_difference(got, expected) is None and len(got) == n, (path, first_difference(got, expected))
    # Single elements of the virtual results (each evaluated on its own).
    lazy = getattr(huge_range(name)[::1], name)()
    for i in range(0, n, max(1, n // 50)):
        assert bits(float(lazy[i])) == bits(expected[i])


SCALAR_METHODS = ["sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp", "exp2", "log2",
                  "log10", "cbrt", "sqrt", "ceil", "floor", "round", "trunc", "fract", "abs", "signum"]


@pytest.mark.parametrize("name", SCALAR_METHODS)
def test_scalar_methods_give_the_same_bits(name):
    x = _domain(name)[:2000].tolist()
    got = values(getattr(Vector(x), name)())
    for xi, gi in zip(x, got):
        assert bits(float(getattr(zorva.Scalar(xi), name)())) == bits(gi), (name, xi)
    logs = values(Vector(_domain("log")[:2000]).log())
    for xi, gi in zip(_domain("log")[:2000].tolist(), logs):
        assert bits(float(zorva.Scalar(xi).log())) == bits(gi)


@pytest.mark.parametrize("name", NAMES)
def test_far_elements_of_virtual_results(name):
    # Elements near the end of a huge source, read one at a time and as a window.
    lazy = getattr(huge_range(name), name)()
    assert len(lazy) == HUGE
    assert repr(lazy).startswith("Vector([Projected: ")
    lo = HUGE - 40
    xs = range_values(name, 40, offset=lo)
    expected = inline_path(name, xs)
    assert same_bits(values(lazy[lo:]), expected)
    assert same_bits([float(lazy[lo + k]) for k in range(40)], expected)
    composed = getattr(huge_range(name)[::1], name)()
    assert same_bits(values(composed[lo:]), expected)


def test_chained_maps_over_a_virtual_vector_compose():
    r = huge_range("sin")
    chain = r.sin().exp().sqrt()
    assert repr(chain).startswith("Vector([Projected: ")
    xs = range_values("sin", 1000)
    expected = values(Vector(xs).sin().exp().sqrt())
    assert same_bits(values(chain[:1000]), expected)
    assert same_bits(values(r[::1].sin().exp().sqrt()[:1000]), expected)


def test_virtual_results_at_the_limit():
    at_limit = Vector.arange(0, LIMIT).sqrt()
    assert len(at_limit) == LIMIT
    assert not repr(at_limit).startswith("Vector([Projected")
    assert [float(at_limit[i]) for i in (0, 4, LIMIT - 1)] == [0.0, 2.0, math.sqrt(LIMIT - 1)]
    del at_limit
    above = Vector.arange(0, LIMIT + 1).sqrt()
    assert len(above) == LIMIT + 1
    assert repr(above).startswith("Vector([Projected: ")
    assert float(above[LIMIT]) == math.sqrt(LIMIT)


def test_thread_count_does_not_change_any_bit():
    code = f"""
        import hashlib, json
        import numpy as np
        from zorva import Vector
        spans = {SPANS!r}
        out = {{}}
        for name, (start, step) in spans.items():
            xs = [start + float(i) * step for i in range(100_003)]
            heap = getattr(Vector(xs), name)()
            rng = getattr(Vector.arange(start, start + 100_003 * step, step), name)()
            lazy = getattr(Vector.arange(start, start + {HUGE} * step, step)[::1], name)()[:100_003]
            out[name] = [hashlib.sha256(np.asarray(v).tobytes()).hexdigest() for v in (heap, rng, lazy)]
        print(json.dumps(out))
    """
    results = json_per_thread_count(code)
    assert results[0] == results[1]
    for name, digests in results[0].items():
        assert len(set(digests)) == 1, name
        xs = range_values(name, 100_003)
        here = hashlib.sha256(np.asarray(getattr(Vector(xs), name)()).tobytes()).hexdigest()
        assert here == digests[0], name


# ---- the calls ---------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_source_is_unchanged_and_result_is_new(name):
    for n in (5, 40):
        data = [0.25 * k - 3.0 for k in range(n)]
        v = Vector(data)
        for r in (getattr(v, name)(), getattr(zv, name)(v), getattr(zv, name)(v=v)):
            assert r is not v and isinstance(r, Vector) and len(r) == n
        assert same_bits(values(v), data)
    assert len(getattr(Vector([]), name)()) == 0
    assert len(getattr(zv, name)(Vector([]))) == 0


@pytest.mark.parametrize("obj, type_name", NOT_VECTORS, ids=NOT_VECTOR_IDS)
@pytest.mark.parametrize("name", NAMES)
def test_module_functions_take_only_vectors(name, obj, type_name):
    assert_refuses_non_vector(getattr(zv, name), obj, type_name)


@pytest.mark.parametrize("name", NAMES)
def test_signatures(name):
    assert getattr(zv, name).__text_signature__ == "(v)"
    assert getattr(zv, name).__doc__ is None
    method = getattr(Vector, name)
    assert method.__text_signature__ == "($self)"
    assert method.__doc__
    assert name in zv.__all__


@pytest.mark.parametrize("name", ["sin", "round", "signum"])
def test_a_vector_under_mutation_is_refused(name):
    v = Vector([1.0, 2.0])
    seen = []

    class Sneaky:
        def __float__(self):
            for call in (lambda: getattr(v, name)(), lambda: getattr(zv, name)(v)):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 9.0

    v[0] = Sneaky()
    assert seen == ["Already mutably borrowed"] * 2
    assert values(getattr(v, name)()) == values(getattr(Vector([9.0, 2.0]), name)())
