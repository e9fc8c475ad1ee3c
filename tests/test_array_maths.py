"""Array arithmetic against NumPy: broadcasting over shapes with 0- and
1-length dimensions, views with negative steps and 0-d arrays; the operators
in both orders with numbers, Vectors and Arrays; powers; the element-wise and
scalar-parameter maps (bit for bit with the Vector path of the same
operation); element tests, comparisons and masks; the in-place operators and
their value semantics; every message."""

import math
from fractions import Fraction
import re

import numpy as np
import pytest

from zorva import Array, Scalar, Vector

from support import (UNDER_SANITIZER, Floaty, Indexy, array_values, close, json_per_thread_count, run_lock_script,
                     run_python, same)

INF, NAN = math.inf, math.nan


def numbers(shape, seed=0):
    """Values with both signs, fractions and some zeros."""
    n = int(np.prod(shape, dtype=np.int64))
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(0.0, 3.0, n), 1)
    x[:: 7] = 0.0
    return x.reshape(shape)


def as_array(x, view="plain"):
    """An Array whose elements are the NumPy array x: stored row-major
    ("plain"), as a view with negative steps over a reversed copy ("reversed"),
    or as every other column of a wider array ("stepped")."""
    shape = list(x.shape)
    if view == "plain" or x.ndim == 0:
        return Array.from_list(x.ravel().tolist(), shape)
    if view == "reversed":
        flipped = x[(slice(None, None, -1),) * x.ndim]
        base = Array.from_list(flipped.ravel().tolist(), shape)
        return base[(slice(None, None, -1),) * x.ndim]
    wide = np.zeros(shape[:-1] + [2 * shape[-1]])
    wide[..., ::2] = x
    base = Array.from_list(wide.ravel().tolist(), list(wide.shape))
    return base[(slice(None),) * (x.ndim - 1) + (slice(None, None, 2),)]


# ---- broadcasting ----------------------------------------------------------------

PAIRS = [
    ((3,), (3,)), ((2, 3), (3,)), ((2, 1), (1, 4)), ((), (5,)), ((5,), ()), ((), ()),
    ((2, 1, 3), (4, 3)), ((3, 0), (3, 0)), ((0, 3), (0, 3)), ((3, 0), (0,)), ((4, 1, 3), (1, 5, 1)),
    ((2, 3, 4), (3, 1)), ((1,), (3,)), ((6, 7), (6, 7)),
    # the length-1 / length-0 pair broadcasts to 0, as in NumPy
    ((1,), (0,)), ((0, 3), (1, 3)), ((), (0,)), ((2, 1), (2, 0)),
    # parallel from 8,192 result elements
    ((100, 90), (90,)), ((100, 1), (1, 100)), ((64, 1, 130), (1, 130)), ((8191,), (8191,)), ((8192,), (1,)),
]
VIEWS = [("plain", "plain"), ("reversed", "plain"), ("plain", "stepped"), ("reversed", "stepped")]
OPS = [("+", np.add), ("-", np.subtract), ("*", np.multiply), ("/", np.divide)]


def apply_op(sym, a, b):
    return {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b, "/": lambda: a / b}[sym]()


@pytest.mark.parametrize("views", VIEWS, ids=lambda v: "-".join(v))
@pytest.mark.parametrize("sa,sb", PAIRS, ids=str)
def test_broadcast_arithmetic_is_numpys_bit_for_bit(sa, sb, views):
    x, y = numbers(sa, 1), numbers(sb, 2)
    if (0 in sa or 0 in sb or () in (sa, sb)) and views != ("plain", "plain"):
        pytest.skip("one layout is enough for empty and 0-d operands")
    a, b = as_array(x, views[0]), as_array(y, views[1])
    with np.errstate(all="ignore"):
        for sym, f in OPS:
            expected = f(x, y)
            for got in (apply_op(sym, a, b), {"+": a.add, "-": a.sub, "*": a.mul, "/": a.div}[sym](b)):
                assert got.shape == list(expected.shape)
                assert got.dtype == "float64"
                same(array_values(got), expected)
        for method, f in [("add_array", np.add), ("sub_array", np.subtract),
                          ("mul_array_elementwise", np.multiply), ("div_array_elementwise", np.divide)]:
            same(array_values(getattr(a, method)(b)), f(x, y))
        close(array_values(a ** b), np.power(x, y))
    # the operands are only read
    same(array_values(a), x)
    same(array_values(b), y)


# Transposed operands are walked in tiles; sizes around the tile edges, with
# and without the pool, with broadcast and reversed partners.
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("shape", [(64, 64), (65, 97), (200, 33), (1000, 130), (31, 500), (3, 70, 90)], ids=str)
def test_transposed_operands_are_numpys_bit_for_bit(shape, threads):
    code = f"""
import numpy as np
from zorva import Array
rng = np.random.default_rng(5)
x, y = rng.normal(size={shape!r}), rng.normal(size={shape!r})
row, col = rng.normal(size={shape[-1]}), rng.normal(size=({shape[-2]}, 1))
xt = Array.from_numpy(np.ascontiguousarray(x.swapaxes(-1, -2))).t()
yt = Array.from_numpy(np.ascontiguousarray(y.swapaxes(-1, -2))).t()
ya = Array.from_numpy(y)
rev = Array.from_numpy(np.ascontiguousarray(y[..., ::-1, ::-1]))[(slice(None),) * {len(shape) - 2} + (slice(None, None, -1),) * 2]
def bits(a):
    return np.asarray(a.to_numpy()).view(np.uint64).tolist()
def want(e):
    return np.ascontiguousarray(e).view(np.uint64).tolist()
checks = [
    (xt + yt, x + y), (xt - ya, x - y), (ya * xt, y * x), (xt / rev, x / y),
    (xt + Array.from_numpy(row), x + row), (Array.from_numpy(col) - xt, col - x),
    (xt * 2.5, x * 2.5), (xt.abs(), np.abs(x)), (-xt, -x),
    # maps give the bits of the same map over a row-major copy
    (xt.exp(), Array.from_numpy(x).exp().to_numpy()), (xt.sin(), Array.from_numpy(x).sin().to_numpy()),
]
print(all(bits(got) == want(exp) for got, exp in checks))
"""
    out = run_python(code, ZORVA_NUM_THREADS=threads)
    assert out.stdout.strip() == "True", out.stderr


# Transposes of other views, as NumPy computes them: a single row or column,
# sizes off the tile edges, views taken with steps or reversed before the
# transpose, partners laid out the other way or broadcast, and results large
# enough to be written past the caches, with rows that begin on a cache line
# (704 columns) and rows that do not (700).
@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("shape", [(1, 300), (300, 1), (63, 64), (64, 200), (129, 1001), (768, 704), (1003, 700)],
                         ids=str)
def test_transposes_of_views_are_numpys_bit_for_bit(shape, threads):
    code = f"""
import numpy as np
from zorva import Array
rng = np.random.default_rng(7)
r, c = {shape!r}
def pair(rows, cols):
    x = rng.normal(size=(rows, cols))
    return Array.from_numpy(x), x
(zw, w), (zsrc, src) = pair(r, c), pair(c, r)
zt, t = zsrc.t(), src.T
(zwide, wide), (zflip, flip) = pair(2 * c, 3 * r - 2), pair(c, r)
zs, s = zwide[::2, ::3].t(), wide[::2, ::3].T
zr, rv = zflip[::-1, :].t(), flip[::-1, :].T
zq, q = zflip[:, ::-1].t(), flip[:, ::-1].T
(zrow, row), (zcol, col) = pair(1, c), pair(r, 1)
zrow1, row1 = zrow.reshape([c]), row.reshape(c)
def flat(e):
    return Array.from_numpy(np.ascontiguousarray(e))
def bits(a):
    return np.asarray(a.to_numpy()).view(np.uint64).tolist()
def want(e):
    return np.ascontiguousarray(e).view(np.uint64).tolist()
with np.errstate(all="ignore"):
    checks = [
        (zt + zs, t + s), (zs - zr, s - rv), (zr * zq, rv * q), (zq / zt, q / t),
        (zt + zw, t + w), (zw - zs, w - s), (zs * zrow1, s * row1), (zcol / zr, col / rv),
        (zq + zrow, q + row), (zt - Array.from_numpy(np.array(1.5)), t - 1.5),
        (zr * 2.5, rv * 2.5), (zq.abs(), np.abs(q)), (-zs, -s),
        # pow and the maths functions give the bits of the same call on row-major copies
        (zs ** zt, (flat(s) ** flat(t)).to_numpy()), (zt.exp(), flat(t).exp().to_numpy()),
        (zs.sqrt(), flat(s).sqrt().to_numpy()),
    ]
failed = [k for k, (got, exp) in enumerate(checks) if got.shape != list(exp.shape) or bits(got) != want(exp)]
print(failed)
"""
    out = run_python(code, ZORVA_NUM_THREADS=threads)
    assert out.stdout.strip() == "[]", out.stdout + out.stderr


@pytest.mark.parametrize("sa,sb", [((2, 3), (2,)), ((4,), (3,)), ((2, 3, 4), (2, 4)), ((0,), (2,))], ids=str)
def test_shapes_that_do_not_broadcast(sa, sb):
    a, b = as_array(numbers(sa)), as_array(numbers(sb))
    msg = f"Cannot broadcast shapes {list(sa)} and {list(sb)}"
    for call in (lambda: a + b, lambda: a.sub(b), lambda: a.mul_array_elementwise(b), lambda: a ** b,
                 lambda: a.div_array_elementwise(b)):
        with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
            call()


def test_empty_results_with_long_dimensions():
    big = 2**40
    r = Array.zeros_nd([big, 0]) + Array.zeros_nd([1, 0])
    assert r.shape == [big, 0] and r.to_flat_list() == []
    assert (Array.zeros_nd([0, big]) * Array.ones_nd([1, 1])).shape == [0, big]


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizers reserve more address space than the limit")
def test_a_result_that_cannot_be_allocated_is_a_memory_error():
    # An address-space limit makes the refusal certain whatever the system's
    # overcommit policy.
    done = run_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        from zorva import Array
        a, b = Array.ones_nd([1000000, 1]), Array.ones_nd([1, 1000000])
        for f in (lambda: a + b, lambda: a / b, lambda: a ** b, lambda: a.add_array(b)):
            try:
                f()
            except MemoryError:
                print("MemoryError")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError"] * 4


# ---- operands: numbers, Vectors, Arrays -------------------------------------------

NUMBERS = [2.5, 3, True, -0.0, Scalar(1.5), Floaty(0.25), Indexy(4), np.float64(2.0), INF]


@pytest.mark.parametrize("s", NUMBERS, ids=repr)
@pytest.mark.parametrize("shape,view", [((2, 3), "plain"), ((3, 4), "reversed"), ((100, 100), "stepped"),
                                        ((), "plain")],
                         ids=str)
def test_numbers_in_both_orders(s, shape, view):
    x = numbers(shape, 3)
    a = as_array(x, view)
    f = float(s)
    with np.errstate(all="ignore"):
        same(array_values(a + s), x + f)
        same(array_values(a - s), x - f)
        same(array_values(a * s), x * f)
        if not isinstance(s, (Scalar, np.float64)):  # those answer first for their own left side
            same(array_values(s + a), x + f)
            same(array_values(s - a), f - x)
            same(array_values(s * a), x * f)
            same(array_values(s / a), f / x)
        if f != 0.0:
            same(array_values(a / s), x / f)


@pytest.mark.parametrize("n", [10, 8191, 8192, 20000])
def test_bit_equal_with_the_vector_path(n):
    x = numbers((n,), 4)
    a, v = as_array(x), Vector(x.tolist())
    with np.errstate(all="ignore"):
        for av, vv in [(a + 1.5, v + 1.5), (a - 1.5, v - 1.5), (a * 0.1, v * 0.1), (a / 0.3, v / 0.3),
                       (2.0 - a, 2.0 - v), (2.0 / a, 2.0 / v), (a + a, v + v), (a * a, v * v), (a / a, v / v),
                       (a.exp(), v.exp()), (a.sin(), v.sin()), (a.log1p(), v.log1p()),
                       (a.pow_scalar(1.3), v.pow_scalar(1.3)), (a ** a, v ** v), (a.clamp(-1, 2), v.clamp(-1, 2))]:
            same(av.to_flat_list(), vv.to_list())


@pytest.mark.parametrize("view", ["plain", "reversed", "stepped"])
def test_vector_operand_applies_to_every_row(view):
    x = numbers((4, 5), 5)
    a = as_array(x, view)
    w = np.array([1.0, -2.0, 0.0, 4.0, 0.5])
    with np.errstate(all="ignore"):
        for got, exp in [(a + Vector(w.tolist()), x + w), (a - Vector(w.tolist()), x - w),
                         (a * Vector(w.tolist()), x * w), (a / Vector(w.tolist()), x / w),
                         (a.add(Vector.arange(0, 5)), x + np.arange(5.0))]:
            same(array_values(got), exp)
    rows = as_array(numbers((4, 5), 6))[1:3]
    same(array_values(rows + Vector(w.tolist())), numbers((4, 5), 6)[1:3] + w)


@pytest.mark.parametrize("shape,n", [((2, 3), 2), ((3,), 3), ((), 1), ((2, 3, 3), 3)], ids=str)
def test_vector_operand_length_or_rank_refused(shape, n):
    a = as_array(numbers(shape))
    for call in (lambda: a + Vector([1.0] * n), lambda: a.div(Vector([1.0] * n))):
        with pytest.raises(ValueError, match="^Vector broadcast len mismatch$"):
            call()


class Hostile:
    def __float__(self):
        raise KeyError("not a plain TypeError")


@pytest.mark.parametrize("bad", ["text", None, [1, 2], 10**400, Hostile(), {}], ids=repr)
def test_unsupported_operands(bad):
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    for sym in "+-*/":
        with pytest.raises(TypeError, match=f"^Invalid type for \\{sym}$"):
            apply_op(sym, a, bad)
        with pytest.raises(TypeError, match=f"^Invalid type for \\{sym}$"):
            {"+": a.add, "-": a.sub, "*": a.mul, "/": a.div}[sym](bad)
    with pytest.raises(TypeError, match=r"^Invalid type for \*\*$"):
        a ** bad
    with pytest.raises(TypeError, match=r"^Invalid type for \*\*$"):
        a.pow(bad)
    if not isinstance(bad, list):
        with pytest.raises(TypeError, match="^Invalid type for \\+$"):
            bad + a
        with pytest.raises(TypeError, match="^Invalid type for \\*$"):
            bad * a
        with pytest.raises(TypeError, match="^Invalid type for rsub$"):
            bad - a
        with pytest.raises(TypeError, match="^Invalid type for rtruediv$"):
            bad / a


def test_division_by_a_scalar_zero():
    a = Array([[1.0, 0.0], [-2.0, 3.0]])
    for z in (0, 0.0, -0.0, False):
        for call in (lambda: a / z, lambda: a.div(z), lambda: a.normalize(2, z)):
            with pytest.raises(ZeroDivisionError, match="^div by zero$"):
                call()
    with np.errstate(all="ignore"):
        x = np.array([[1.0, 0.0], [-2.0, 3.0]])
        same(array_values(a / NAN), x / NAN)
        same(array_values(1.0 / a), 1.0 / x)
        same(array_values(a / Array.zeros_nd([2, 2])), x / 0.0)
        same(array_values(a / Vector([0.0, 1.0])), x / np.array([0.0, 1.0]))


def test_array_only_methods_refuse_other_operands():
    a = Array([1.0, 2.0])
    for name in ["add_array", "sub_array", "mul_array_elementwise", "div_array_elementwise"]:
        with pytest.raises(TypeError, match="^argument 'other': 'list' object cannot be converted to 'Array'$"):
            getattr(a, name)([1, 2])
        with pytest.raises(TypeError, match="^argument 'other': 'float' object cannot be converted to 'Array'$"):
            getattr(a, name)(other=1.0)
    with pytest.raises(TypeError, match="^Invalid type for \\+$"):
        a.add([1, 2])


def test_vector_on_the_left_refuses_an_array():
    a, v = Array([1.0, 2.0]), Vector([1.0, 2.0])
    for call in (lambda: v + a, lambda: v - a, lambda: v * a, lambda: v / a):
        with pytest.raises(TypeError, match="^Expected float or Vector$"):
            call()


def test_reflected_power_is_not_supported():
    a = Array([1.0, 2.0])
    for base in (2, 2.0):
        with pytest.raises(TypeError, match="unsupported operand"):
            base ** a
    same(array_values(pow(a, 2, 7)), [1.0, 4.0])


def test_results_are_float64_whatever_the_labels():
    a = Array([[1.0, 2.0], [3.0, 4.0]], dtype="float32")
    for got in (a + 1, 1 - a, a * a, a / Vector([1.0, 2.0]), a.exp(), -a, abs(a), a ** 2, a ** 2.5, a.clamp(0, 1)):
        assert got.dtype == "float64"
    assert (+a).dtype == "float32" and (a ** 1).dtype == "float32"


# ---- power ---------------------------------------------------------------------------

X = np.array([1.5, -2.0, 3.0, 0.0, -0.0, INF, -INF, NAN, 0.7, -1e-3, 1e10])


with np.errstate(all="ignore"):
    SPECIAL_POWERS = [
        (2, X * X), (3, X * (X * X)), (0.5, np.sqrt(X)), (-1, 1.0 / X), (0, np.ones_like(X)),
        (-0.0, np.ones_like(X)), (4, (X * X) * (X * X)), (-2, 1.0 / (X * X)), (5, X * ((X * X) * (X * X))), (1, X),
    ]


@pytest.mark.parametrize("e,expected", SPECIAL_POWERS, ids=repr)
def test_power_special_exponents_bit_for_bit(e, expected):
    with np.errstate(all="ignore"):
        for view in ("plain", "reversed"):
            a = as_array(X, view)
            same(array_values(a ** e), expected)
            same(array_values(a.pow(e)), expected)


def powi(x, n):
    """Repeated squaring, as the integral exponents up to 32 are computed."""
    m = abs(n)
    r = x if m & 1 else 1.0
    while m >> 1:
        m >>= 1
        x = x * x
        if m & 1:
            r = r * x
    return 1.0 / r if n < 0 else r


@pytest.mark.parametrize("e", [32, -32, 7, -5, 6.0, -3])
def test_power_integral_exponents_by_repeated_squaring(e):
    y = numbers((9000,), 19) / 7.0
    got = (as_array(y, "reversed") ** e).to_flat_list()
    ref = []
    for t in y.tolist():
        try:
            ref.append(powi(t, int(e)))
        except ZeroDivisionError:
            ref.append(math.copysign(INF, t) if int(e) % 2 else INF)
    same(got, ref)


@pytest.mark.parametrize("e", [33, 2.5, 0.25, -7.5, 1e300, INF, -INF, NAN])
def test_power_other_exponents_follow_pow(e):
    with np.errstate(all="ignore"):
        close(array_values(Array(X.tolist()) ** e), np.power(X, e))


def test_power_edges():
    same(array_values(Array([-0.0, -INF]) ** 0.5), [-0.0, NAN])
    same(array_values(Array([-0.0, -INF]) ** 0.25), [0.0, INF])
    same(array_values(Array([0.0, -0.0]) ** -1), [INF, -INF])
    same(array_values(Array(2.0) ** Array([1.0, 2.0, 3.0])), [2.0, 4.0, 8.0])
    assert (Array.zeros_nd([0, 3]) ** 2.5).shape == [0, 3]
    with pytest.raises(TypeError, match=r"^Invalid type for \*\*$"):
        Array([1.0]) ** Vector([2.0])
    with pytest.raises(TypeError, match=r"^Invalid type for \*\*$"):
        Array([1.0]) ** "2"


def test_power_one_shares_the_buffer_and_keeps_the_view():
    x = numbers((6, 7), 8)
    a = as_array(x)
    b = a ** 1
    assert b is not a and (a ** True).shape == [6, 7]
    v = as_array(x, "reversed") ** 1
    same(array_values(v), x)
    a += 1  # copy on write: b keeps the old values
    same(array_values(b), x)
    same(array_values(a), x + 1)


# ---- maps ---------------------------------------------------------------------------

MAPS = ["abs", "sqrt", "cbrt", "exp", "exp2", "expm1", "log", "log2", "log10", "log1p", "sin", "cos", "tan",
        "asin", "acos", "atan", "sinh", "cosh", "tanh", "ceil", "floor", "round", "trunc", "fract", "recip"]


@pytest.mark.parametrize("n", [31, 8191, 8192])
@pytest.mark.parametrize("name", MAPS)
def test_maps_are_the_vector_maps_bit_for_bit(name, n):
    x = numbers((n,), 9) / 2.0
    v = Vector(x.tolist())
    expected = getattr(v, name)().to_list()
    same(getattr(as_array(x), name)().to_flat_list(), expected)
    # a view with negative steps of the same values, in another shape
    shape = (n,) if n % 2 else (2, n // 2)
    got = getattr(as_array(x.reshape(shape), "reversed"), name)()
    assert got.shape == list(shape) and got.dtype == "float64"
    same(got.to_flat_list(), expected)


@pytest.mark.parametrize("name,x,expected", [
    ("signum", [-0.0, 0.0, NAN, -INF, INF, -3.0], [-1.0, 1.0, NAN, -1.0, 1.0, -1.0]),
    ("round", [0.5, -0.5, 2.5, -2.5, -0.4, 1.5], [1.0, -1.0, 3.0, -3.0, -0.0, 2.0]),
    ("fract", [-1.25, 2.0, -3.0, INF], [-0.25, 0.0, 0.0, NAN]),
    ("recip", [0.0, -0.0, 4.0, -INF], [INF, -INF, 0.25, -0.0]),
    ("sqrt", [-1.0, -0.0, INF], [NAN, -0.0, INF]),
    ("log", [-1.0, 0.0, 1.0], [NAN, -INF, 0.0]),
    ("abs", [-0.0, -INF, NAN], [0.0, INF, NAN]),
    ("floor", [-0.5, -0.0], [-1.0, -0.0]),
    ("ceil", [-0.5, 0.2], [-0.0, 1.0]),
    ("trunc", [-1.7, -0.5], [-1.0, -0.0]),
    ("exp", [-INF, 1000.0], [0.0, INF]),
    ("expm1", [-INF], [-1.0]),
    ("log1p", [-1.0, -2.0], [-INF, NAN]),
    ("tanh", [INF, -INF], [1.0, -1.0]),
    ("atan", [INF], [math.pi / 2]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_map_edge_values(name, x, expected):
    same(getattr(Array(x), name)().to_flat_list(), expected)


def test_signum_of_nan_is_the_default_quiet_nan():
    import struct
    got = Array([-NAN, NAN]).signum().to_flat_list()
    assert [struct.pack("<d", g) for g in got] == [struct.pack("<Q", 0x7FF8000000000000)] * 2


def test_unary_operators():
    x = numbers((5, 7), 10)
    a = as_array(x, "reversed")
    same(array_values(-a), -x)
    same(array_values(abs(a)), np.abs(x))
    same(array_values(abs(a)), array_values(a.abs()))
    same(array_values(-Array([0.0])), [-0.0])
    p = +a
    assert p is not a and p.shape == a.shape
    same(array_values(p), x)
    assert (-Array.zeros_nd([0, 3])).shape == [0, 3]
    z = Array(2.0).sqrt()
    assert z.shape == [] and z.to_flat_list() == [math.sqrt(2.0)]


def test_maps_refuse_arguments():
    with pytest.raises(TypeError):
        Array([1.0]).sin(1)


# ---- scalar-parameter maps ---------------------------------------------------------------

@pytest.mark.parametrize("call,x,expected", [
    (lambda a: a.pow_scalar(2), [-3.0, 0.5], [9.0, 0.25]),
    (lambda a: a.pow_scalar(0.5), [-1.0], [NAN]),
    (lambda a: a.pow_scalar(p=3), [2.0], [8.0]),
    (lambda a: a.clamp(0, 1), [-2.0, 0.5, 3.0, NAN], [0.0, 0.5, 1.0, NAN]),
    (lambda a: a.clamp(1, 1), [-2.0, NAN, 9.0], [1.0, NAN, 1.0]),
    (lambda a: a.atan2_scalar(1), [1.0], [0.7853981633974483]),
    (lambda a: a.atan2_scalar(-1), [0.0], [math.pi]),
    (lambda a: a.hypot_scalar(4), [3.0, INF], [5.0, INF]),
    (lambda a: a.hypot_scalar(NAN), [INF], [INF]),
    (lambda a: a.lerp_scalar(10, 0.5), [0.0, 2.0], [5.0, 6.0]),
    (lambda a: a.lerp_scalar(other=10, t=2), [0.0], [20.0]),
    (lambda a: a.fma(0.1, -0.010000000000000002), [0.1], [-8.326672684688674e-19]),
    (lambda a: a.fma(mul=2, add=1), [3.0], [7.0]),
])
def test_scalar_parameter_maps(call, x, expected):
    same(call(Array(x)).to_flat_list(), expected)


def test_scalar_parameter_maps_on_views_and_at_the_threshold():
    x = numbers((4, 4), 11)
    a = as_array(x)[1:3]
    r = a.pow_scalar(2.0)
    assert r.shape == [2, 4] and r.dtype == "float64"
    same(array_values(r), np.power(x[1:3], 2.0))
    y = numbers((8192,), 12)
    v = Vector(y.tolist())
    for name, args in [("pow_scalar", (1.7,)), ("hypot_scalar", (2.0,)), ("atan2_scalar", (-0.5,)),
                       ("lerp_scalar", (3.0, 0.25)), ("clamp", (-1.0, 1.0))]:
        same(getattr(as_array(y, "reversed"), name)(*args).to_flat_list(), getattr(v, name)(*args).to_list())
    same(as_array(y).fma(0.3, 0.7).to_flat_list(),
         [float(Fraction(t) * Fraction(0.3) + Fraction(0.7)) for t in y.tolist()])


@pytest.mark.parametrize("lo,hi", [(2, 1), (NAN, 1), (0, NAN), (NAN, NAN)])
def test_clamp_refuses_crossed_or_nan_bounds(lo, hi):
    with pytest.raises(ValueError, match="^clamp: low must be <= high$"):
        Array([1.0, 2.0]).clamp(lo, hi)


def test_scalar_parameter_argument_errors():
    a = Array([1.0])
    with pytest.raises(TypeError, match="^argument 'p': must be real number, not str$"):
        a.pow_scalar("x")
    with pytest.raises(TypeError, match="^argument 'hi': must be real number, not NoneType$"):
        a.clamp(0, None)
    with pytest.raises(TypeError, match="missing"):
        a.clamp(0)
    with pytest.raises(TypeError, match="^argument 't': must be real number, not str$"):
        a.lerp_scalar(1, "t")


def test_normalize():
    same(array_values(Array([[2.0, 6.0]]).normalize(2.0, 4.0)), [[0.0, 1.0]])
    x = numbers((3, 4), 13)
    a = as_array(x, "reversed")
    mean, std = Array(x.mean(axis=0).tolist()), Vector(x.std(axis=0).tolist())
    with np.errstate(all="ignore"):
        same(array_values(a.normalize(mean, std)), (x - x.mean(axis=0)) / x.std(axis=0))
    with pytest.raises(TypeError, match="^Invalid type for -$"):
        a.normalize("m", 1.0)
    with pytest.raises(TypeError, match="^Invalid type for /$"):
        a.normalize(0.0, "s")
    with pytest.raises(ZeroDivisionError, match="^div by zero$"):
        a.normalize(2, 0)


# ---- element tests, comparisons, masks -----------------------------------------------

def test_comparisons_with_nan():
    a = Array([1.0, NAN, 3.0])
    assert a.gt(2.0) == [False, False, True]
    assert a.le(2.0) == [True, False, False]
    assert a.ne_scalar(2.0) == [True, True, True]
    assert a.eq_scalar(NAN) == [False, False, False]
    assert a.ne_scalar(val=NAN) == [True, True, True]
    assert a.isnan() == [False, True, False]
    assert Array([-0.0]).eq_scalar(0.0) == [True]
    for name in ["gt", "lt", "ge", "le", "eq_scalar"]:
        assert getattr(a, name)(NAN) == [False] * 3


@pytest.mark.parametrize("view", ["plain", "reversed", "stepped"])
def test_comparisons_follow_numpy_in_row_major_order(view):
    x = numbers((5, 6), 14)
    x[0, 0], x[1, 1], x[2, 2] = NAN, INF, -INF
    a = as_array(x, view)
    for name, f in [("gt", np.greater), ("lt", np.less), ("ge", np.greater_equal), ("le", np.less_equal),
                    ("eq_scalar", np.equal), ("ne_scalar", np.not_equal)]:
        for val in (0.0, 1.5, -2, Floaty(3.0)):
            assert getattr(a, name)(val) == f(x, float(val)).ravel().tolist()
    assert a.isnan() == np.isnan(x).ravel().tolist()
    assert a.isinf() == np.isinf(x).ravel().tolist()
    assert a.isfinite() == np.isfinite(x).ravel().tolist()
    assert Array.zeros_nd([0, 3]).gt(0) == [] and Array(1.0).isnan() == [False]


def test_is_prime():
    a = Array([0, 1, 2, 3, 4, 9, 25, 49, 97, 2.5, -7, NAN, INF, 1.5, 0.4, 18446744073709551557.0, 9007199254740881.0])
    assert a.is_prime() == [False, False, True, True, False, False, False, False, True, True, True, False, False,
                            True, False, False, True]


def test_comparison_argument_errors():
    with pytest.raises(TypeError, match="^argument 'val': must be real number, not str$"):
        Array([1.0]).gt("x")
    with pytest.raises(TypeError):
        Array([1.0]).isnan(1)


def test_where_scalar():
    a = Array([1.0, 2.0])
    r = a.where_scalar([True, False], 9.0)
    assert r.to_flat_list() == [1.0, 9.0] and r.dtype == "float64"
    x = numbers((3, 4), 15)
    b = as_array(x, "reversed")
    got = b.where_scalar(b.gt(0.0), 0.0)
    same(array_values(got), np.where(x > 0, x, 0.0))
    same(array_values(b.where_scalar(tuple(np.asarray(b.lt(1.0))), -1)), np.where(x < 1, x, -1.0))
    same(array_values(a.where_scalar([np.True_, np.False_], 5)), [1.0, 5.0])
    with pytest.raises(ValueError, match="^Mask len mismatch$"):
        a.where_scalar([True, False, True], 9.0)
    with pytest.raises(TypeError, match="^argument 'mask': 'int' object cannot be converted to 'PyBool'$"):
        a.where_scalar([1, 0], 9.0)
    with pytest.raises(TypeError, match="^argument 'mask': 'float' object cannot be converted to 'Sequence'$"):
        a.where_scalar(1.0, 9.0)
    with pytest.raises(TypeError, match="^argument 'mask': 'str' object cannot be converted to 'Sequence'$"):
        a.where_scalar("ab", 9.0)
    with pytest.raises(TypeError, match="^argument 'other': must be real number, not str$"):
        a.where_scalar([True, True], "x")


@pytest.mark.parametrize("data,expected", [
    ([[1.0, 2.0], [2.0 + 5e-11, 1.0]], True), ([[1.0, 2.0], [2.001, 1.0]], False),
    ([[1.0, NAN], [2.0, 1.0]], True), ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], False), ([1.0, 2.0], False),
    ([[1.0, 2.0, 3.0], [2.0, 5.0, 6.0], [3.0, 6.0, 9.0]], True),
    ([[1.0, 2.0, 3.0], [2.0, 5.0, 6.0], [3.5, 6.0, 9.0]], False),
])
def test_is_symmetric(data, expected):
    assert Array(data).is_symmetric() is expected


def test_is_symmetric_of_empty_and_views():
    assert Array.zeros_nd([0, 0]).is_symmetric() is True
    x = np.array([[1.0, 2.0, 3.0], [2.0, 5.0, 6.0], [3.0, 6.0, 9.0]])
    assert as_array(x, "reversed").is_symmetric() is True


# ---- in-place operators --------------------------------------------------------------------

@pytest.mark.parametrize("view", ["plain", "reversed", "stepped"])
@pytest.mark.parametrize("shape", [(2, 3), (40, 3), (5,), ()], ids=str)
def test_inplace_number_and_vector_forms(shape, view):
    x = numbers(shape, 16)
    with np.errstate(all="ignore"):
        for sym, f in OPS:
            for operand, value in [(2.5, 2.5), (Scalar(-1.5), -1.5), (True, 1.0),
                                   (Vector([0.5] * (shape[1] if len(shape) >= 2 else 1)),
                                    0.5 if len(shape) < 2 else np.full(shape[1], 0.5))]:
                a = as_array(x, view)
                before = id(a)
                if sym == "+":
                    a += operand
                elif sym == "-":
                    a -= operand
                elif sym == "*":
                    a *= operand
                else:
                    a /= operand
                assert id(a) == before
                same(array_values(a), f(x, value))


def test_inplace_keeps_views_and_clones_apart():
    x = numbers((6, 7), 17)
    a = as_array(x)
    b = a ** 1
    a += 1
    same(array_values(b), x)
    same(array_values(a), x + 1)
    a = as_array(x)
    row = a[0:1]
    row *= 10
    same(array_values(row), x[0:1] * 10)
    same(array_values(a), x)
    w = Array([1.0, 2.0, 3.0, 4.0])[1:3]
    w += 10
    same(array_values(w), [12.0, 13.0])
    base = as_array(x)
    v = base[::-1, ::2]
    v -= Vector([1.0, 2.0, 3.0, 4.0])
    same(array_values(v), x[::-1, ::2] - np.array([1.0, 2.0, 3.0, 4.0]))
    same(array_values(base), x)
    assert v.dtype == "float64"
    lab = Array([[1.0, 2.0]], dtype="float32")
    lab *= 2
    assert lab.dtype == "float32"


def test_inplace_vector_forms_and_their_lengths():
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    a += Vector([10.0, 20.0])
    same(array_values(a), [[11.0, 22.0], [13.0, 24.0]])
    with pytest.raises(ValueError, match="^Len mismatch$"):
        a -= Vector([1.0, 2.0, 3.0])
    same(array_values(a), [[11.0, 22.0], [13.0, 24.0]])
    b = Array([1.0, 2.0, 3.0])
    b += Vector([5.0])
    same(array_values(b), [6.0, 7.0, 8.0])
    with pytest.raises(ValueError, match="^Len mismatch$"):
        b += Vector([1.0, 2.0, 3.0])
    c = Array([[1.0, 2.0, 3.0]])
    c += Vector.arange(0, 3)
    same(array_values(c), [[1.0, 3.0, 5.0]])
    d = Array(numbers((2, 3, 4), 18).tolist())
    x = numbers((2, 3, 4), 18)
    d *= Vector([1.0, 2.0, 3.0])
    same(array_values(d), x * np.array([1.0, 2.0, 3.0])[None, :, None])
    z = Array(1.0)
    z += Vector([4.0])
    z += 5
    same(z.to_flat_list(), [10.0])
    m = Array([[1.0, 2.0], [3.0, 4.0]])
    with np.errstate(all="ignore"):
        m /= Vector([0.0, 1.0])
    same(array_values(m), [[INF, 2.0], [INF, 4.0]])


@pytest.mark.parametrize("bad", [Array([1.0, 2.0]), "1", None, [1.0]], ids=repr)
def test_inplace_refusals(bad):
    a = Array([1.0, 2.0])
    for sym in ["+=", "-=", "*=", "/="]:
        with pytest.raises(TypeError, match="^Expected float or Vector$"):
            exec(f"a {sym} bad", {"a": a, "bad": bad})
    same(array_values(a), [1.0, 2.0])


def test_inplace_division_by_zero():
    for z in (0, -0.0):
        for shape in ([2, 2], [0]):
            a = Array.ones_nd(shape)
            with pytest.raises(ZeroDivisionError, match="^div by zero$"):
                a /= z


def test_inplace_falls_back_to_a_new_array_while_borrowed():
    a = Array([1.0, 2.0])
    seen = {}

    class Sneaky:
        def __float__(self):
            # a is borrowed by the add below: += declines and Python
            # computes a + 1 into a new object
            b = a
            b += 1
            seen["b"] = b
            return 0.0

    r = a.add(Sneaky())
    assert seen["b"] is not a
    same(array_values(seen["b"]), [2.0, 3.0])
    same(array_values(a), [1.0, 2.0])
    same(array_values(r), [1.0, 2.0])


def test_reading_during_an_inplace_conversion_is_refused():
    a = Array([1.0, 2.0])
    seen = {}

    class Reader:
        def __float__(self):
            try:
                a.sum_all() if hasattr(a, "sum_all") else a.exp()
            except RuntimeError as e:
                seen["error"] = str(e)
            return 1.0

    a += Reader()
    assert seen["error"] == "Already mutably borrowed"
    same(array_values(a), [2.0, 3.0])


def test_doc_texts():
    assert Array.add.__text_signature__ == "($self, rhs)" and Array.add.__doc__ is None
    assert Array.add_array.__text_signature__ == "($self, other)"
    assert Array.exp.__text_signature__ == "($self)" and Array.exp.__doc__.startswith("Element-wise exponential.")
    assert Array.log.__doc__ == "Element-wise natural logarithm."
    assert Array.sin.__doc__.startswith("Element-wise Sine.")
    assert Array.clamp.__text_signature__ == "($self, lo, hi)"
    assert Array.lerp_scalar.__text_signature__ == "($self, other, t)"
    assert Array.where_scalar.__text_signature__ == "($self, mask, other)"


# ---- the interpreter lock ------------------------------------------------------------------

SETUP = ("globals().update(A=__import__('zorva').Array.ones_nd([2000, 3000]), "
         "R=__import__('zorva').Array.ones_nd([3000]), V=__import__('zorva').Vector.ones(3000))")
RELEASING = {"add": "A.add(R)", "sub": "A.sub(2.0)", "mul": "A.mul(V)", "+": "A + A", "-": "A - 1.0",
             "*": "2.0 * A", "A * V": "A * V"}
HOLDING = {"div": "A.div(2.0)", "/": "A / A", "pow": "A.pow(2.5)", "**": "A ** A", "rsub": "1.0 - A",
           "rdiv": "1.0 / A", "add_array": "A.add_array(R)", "exp": "A.exp()", "neg": "-A",
           "clamp": "A.clamp(0, 1)", "gt": "A.gt(0.5)", "div by row": "A.div(R)"}


def repeated(expr, times=25):
    """The call made `times` times, each result dropped before the next."""
    return f"any(({expr}) is None for _ in range({times}))"


def test_which_calls_release_the_interpreter_lock():
    calls = {"setup": SETUP, **{k: repeated(e) for k, e in RELEASING.items()},
             **{k: repeated(e, 3) for k, e in HOLDING.items()}}
    results = run_lock_script(calls)
    moved = {name for name in calls if name != "setup" and results[name] > 0}
    assert moved == set(RELEASING)


def test_results_do_not_depend_on_the_pool_size():
    code = """
        import hashlib, json, struct
        import numpy as np
        from zorva import Array, Vector
        x = np.sin(np.arange(300 * 170, dtype=np.float64)).reshape(300, 170)
        a = Array.from_numpy(x)
        r = a[::-1, ::3]
        outs = [a + Array.from_numpy(x[0]), r * r, a.exp(), r.sin(), 1.0 / a, a ** 2.5, a ** r[:, :1],
                a.clamp(-0.5, 0.5), a - Vector(x[0].tolist()), r.pow_scalar(3.5)]
        print(json.dumps([hashlib.sha256(struct.pack(f"<{o.size}d", *o.to_flat_list())).hexdigest() for o in outs]))
    """
    one, many = json_per_thread_count(code, counts=("1", "5"))
    assert one == many
