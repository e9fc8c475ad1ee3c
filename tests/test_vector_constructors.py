"""Vectors made from numbers: zeros, ones, full, arange/range, linspace and
the random vectors, as functions of zorva.vector and static methods of
Vector; their argument conversion, refusals and reproducibility."""

import json
import math

import numpy as np
import pytest

import zorva
import zorva.vector as zv
from zorva import Vector
from support import is_subsequence, json_per_thread_count, run_python


# Every name the submodule will hold, in order; those built so far must keep it.
VECTOR_ALL = [
    "Vector", "VectorIter", "ComplexVector",
    "zeros", "ones", "full", "arange", "range", "linspace", "sum_range", "rand", "randn",
    "rand_seeded", "randn_seeded", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh",
    "tanh", "exp", "exp2", "expm1", "log", "log2", "log10", "log1p", "sqrt", "cbrt", "abs",
    "ceil", "floor", "round", "trunc", "fract", "signum", "recip", "dot", "vsum", "prod", "mean",
    "variance", "pop_variance", "std_dev", "pop_std_dev", "median", "percentile", "vmin", "vmax",
    "argmin", "argmax", "norm", "norm_l1", "norm_inf", "norm_lp", "add_scalar", "sub_scalar",
    "mul_scalar", "div_scalar", "pow_scalar", "clamp", "add_vec", "sub_vec", "mul_vec", "div_vec",
    "isnan", "isfinite", "isinf", "is_integer", "is_prime",
]
CONSTRUCTORS = ["zeros", "ones", "full", "arange", "range", "linspace", "rand", "randn",
                "rand_seeded", "randn_seeded"]


# Each constructor by its two names: the module function and the static method.
def both(name, static=None):
    return [getattr(zv, name), getattr(Vector, static or name)]


# ---- the submodule -----------------------------------------------------------

def test_submodule_lists_names_in_order():
    names = zv.__all__
    assert names[:2] == ["Vector", "VectorIter"]
    assert is_subsequence(names, VECTOR_ALL)
    assert is_subsequence(CONSTRUCTORS, names)
    for name in names:
        assert hasattr(zv, name)


@pytest.mark.parametrize("name, signature", [
    ("zeros", "(n)"), ("ones", "(n)"), ("full", "(n, val)"),
    ("arange", "(start, stop=None, step=1.0)"), ("range", "(start, stop=None, step=1.0)"),
    ("linspace", "(start, stop, num)"), ("rand", "(n)"), ("randn", "(n)"),
    ("rand_seeded", "(n, seed)"), ("randn_seeded", "(n, seed)"),
])
def test_module_function_signatures(name, signature):
    f = getattr(zv, name)
    assert f.__text_signature__ == signature
    assert f.__name__ == name
    assert f.__module__ == "vector"
    assert f.__doc__


@pytest.mark.parametrize("name, signature", [
    ("zeros", "(n)"), ("ones", "(n)"), ("full", "(n, val)"), ("random", "(n)"), ("randn", "(n)"),
    ("rand_seeded", "(n, seed)"), ("arange", "(start, stop=None, step=1.0)"),
    ("range", "(start, stop=None, step=1.0)"), ("linspace", "(start, stop, num)"),
])
def test_static_method_signatures(name, signature):
    f = getattr(Vector, name)
    assert f.__text_signature__ == signature
    v = Vector([1.0])
    assert getattr(v, name) == f         # static: the same callable through an instance
    assert not hasattr(Vector, "randn_seeded")


def test_binding_messages_name_the_callable():
    with pytest.raises(TypeError, match=r"^zeros\(\) missing 1 required positional argument: 'n'$"):
        zv.zeros()
    with pytest.raises(TypeError, match=r"^Vector.zeros\(\) missing 1 required positional argument: 'n'$"):
        Vector.zeros()
    with pytest.raises(TypeError, match=r"^Vector.full\(\) takes 2 positional arguments but 3 were given$"):
        Vector.full(1, 2, 3)
    with pytest.raises(TypeError, match=r"^linspace\(\) got multiple values for argument 'start'$"):
        zv.linspace(0, 1, 3, start=0)
    assert zv.full(val=2, n=2).to_list() == [2.0, 2.0]


# ---- constant vectors -----------------------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 31, 32, 33, 1000, 8191, 8192, 100_000])
@pytest.mark.parametrize("make, value", [
    (lambda n: zv.zeros(n), 0.0), (lambda n: Vector.zeros(n), 0.0),
    (lambda n: zv.ones(n), 1.0), (lambda n: Vector.ones(n), 1.0),
    (lambda n: zv.full(n, 7), 7.0), (lambda n: Vector.full(n, -2.5), -2.5),
    (lambda n: zv.full(n, 0.0), 0.0), (lambda n: zv.full(n, -0.0), -0.0),
    (lambda n: zv.full(n, math.inf), math.inf),
])
def test_constant_vectors(n, make, value):
    v = make(n)
    assert len(v) == n
    a = np.asarray(v)
    assert a.shape == (n,)
    assert np.array_equal(a.view(np.uint64), np.full(n, value).view(np.uint64))


def test_constant_vectors_are_independent():
    a, b = zv.zeros(40), zv.zeros(40)
    a[0] = 1.0
    assert b[0] == 0.0
    assert repr(zv.full(3, -0.0)) == "Vector([-0.0000, -0.0000, -0.0000])"


@pytest.mark.parametrize("call, error, message", [
    (lambda: zv.zeros(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: Vector.ones(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: zv.zeros(2 ** 64), OverflowError, "int too big to convert"),
    (lambda: zv.zeros(2.5), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda: zv.zeros("3"), TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
    (lambda: zv.full(3, "x"), TypeError, "argument 'val': must be real number, not str"),
    (lambda: Vector.full(3, None), TypeError, "argument 'val': must be real number, not NoneType"),
    (lambda: zv.full(-1, "x"), OverflowError, "can't convert negative int to unsigned"),  # n first
])
def test_constant_vector_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_counts_through_the_index_protocol():
    class Count:
        def __index__(self):
            return 3

    assert zv.ones(Count()).to_list() == [1.0, 1.0, 1.0]
    assert zv.ones(True).to_list() == [1.0]
    assert zv.full(2, zorva.Scalar(1.5)).to_list() == [1.5, 1.5]


@pytest.mark.parametrize("call, message", [
    (lambda: zv.zeros(250_000_001), "MEMORY PROTECTION: Refusing to allocate zeros for 250000001 elements (~2 GB)."),
    (lambda: Vector.zeros(10 ** 12), "MEMORY PROTECTION: Refusing to allocate zeros for 1000000000000 elements (~8000 GB)."),
    (lambda: zv.ones(250_000_001), "MEMORY PROTECTION: Refusing to allocate ones for 250000001 elements (~2 GB)."),
    (lambda: Vector.full(375_000_000, 1),
     "MEMORY PROTECTION: Refusing to allocate filled vector for 375000000 elements (~3 GB)."),
    (lambda: zv.linspace(0, 1, 250_000_001),
     "MEMORY PROTECTION: Refusing to allocate linspace for 250000001 elements (~2 GB). "
     "Use range() for virtual sequences."),
    (lambda: Vector.linspace(0, 1, 2 ** 64 - 1),
     "MEMORY PROTECTION: Refusing to allocate linspace for 18446744073709551615 elements (~147573952589 GB). "
     "Use range() for virtual sequences."),
])
def test_refused_sizes_are_fatal(call, message):
    with pytest.raises(zorva.FatalError) as info:
        call()
    assert str(info.value) == message


# ---- arithmetic sequences ----------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((5,), [0, 1, 2, 3, 4]),
    ((1, 5), [1, 2, 3, 4]),
    ((0, 1, 0.25), [0, 0.25, 0.5, 0.75]),
    ((5, 0, -1), [5, 4, 3, 2, 1]),
    ((10, 0, -2), [10, 8, 6, 4, 2]),
    ((-5,), []),
    ((0, 10, -1), []),
    ((5, 0, 1), []),
    ((0, 10, math.nan), []),
    ((math.nan,), []),
    ((0, math.nan), []),
    ((0, 10, math.inf), []),
    ((0, -10, -math.inf), []),
    ((0.5,), [0]),
    ((0, 1, 0.1), [i * 0.1 for i in range(10)]),
    ((1, 2, 0.1), [1 + i * 0.1 for i in range(10)]),
    ((-1.5, 1.5, 0.75), [-1.5, -0.75, 0.0, 0.75]),
    ((3, 3), []),
])
def test_arange_values(args, expected):
    for f in both("arange") + both("range"):
        v = f(*args)
        assert v.to_list() == [float(x) for x in expected]


@pytest.mark.parametrize("args", [(100,), (0, 8192), (3, 9000, 1), (0.5, 4096.5, 0.5), (-1, -9000.5, -1.0)])
def test_arange_matches_numpy(args):
    expected = np.arange(*args, dtype=np.float64)
    for f in both("arange"):
        assert np.array_equal(np.asarray(f(*args)), expected)


def test_arange_keywords_and_none():
    assert zv.arange(5, None).to_list() == zv.arange(5).to_list()
    assert zv.arange(start=2, stop=4).to_list() == [2.0, 3.0]
    assert Vector.arange(0, step=-1, stop=-3).to_list() == [0.0, -1.0, -2.0]
    with pytest.raises(TypeError, match=r"^argument 'step': must be real number, not NoneType$"):
        zv.arange(0, 5, None)
    with pytest.raises(TypeError, match=r"^argument 'stop': must be real number, not str$"):
        Vector.range(0, "5")


@pytest.mark.parametrize("step", [0, 0.0, -0.0, False])
def test_zero_step(step):
    for f in (zv.arange, zv.range):
        with pytest.raises(ValueError, match="^step cannot be zero$"):
            f(0, 10, step)
    for f in (Vector.arange, Vector.range):
        v = f(0, 10, step)
        assert len(v) == 0 and repr(v) == "Vector([])"


def test_zero_step_is_checked_after_conversion():
    with pytest.raises(TypeError, match=r"^argument 'start': must be real number, not str$"):
        zv.arange("a", 1, 0)


def test_virtual_threshold():
    at = zv.arange(0, 8192)
    assert repr(at) == "Vector([0.0000, 1.0000, ..., 8191.0000], len=8192)"
    over = zv.arange(0, 8193)
    assert repr(over) == "Vector(range(0.0000..8192.0000, step=1.0000), len=8193)"
    assert over.to_list() == [float(i) for i in range(8193)]
    assert repr(Vector.range(1e9)) == "Vector(range(0.0000..999999999.0000, step=1.0000), len=1000000000)"


def test_range_elements_equal_on_every_path():
    """A long range read element by element, materialised and sliced gives
    the same bits as the short computed form."""
    start, step = 0.1, 0.7
    n = 20_000
    virtual = zv.arange(start, start + n * step, step)
    n = len(virtual)
    assert repr(virtual).startswith("Vector(range(")
    expected = [start + i * step for i in range(n)]
    assert virtual.to_list() == expected
    assert list(virtual) == expected
    assert [float(virtual[i]) for i in (0, 17, n - 1)] == [expected[i] for i in (0, 17, n - 1)]
    assert virtual[100:110].to_list() == expected[100:110]
    short = zv.arange(start, start + 100 * step, step)
    assert short.to_list() == expected[:len(short)]


@pytest.mark.parametrize("args", [
    (0, math.inf), (-math.inf, 0), (math.inf,), (0, 1, 1e-300), (0, 2.0 ** 64),
    (-(2.0 ** 63), 2.0 ** 63), (0, -math.inf, -1), (1e19, -1e19, -1),
])
def test_counts_beyond_64_bits_overflow(args):
    for f, label in [(zv.arange, "arange"), (Vector.arange, "arange"), (zv.range, "range"), (Vector.range, "range")]:
        with pytest.raises(OverflowError) as info:
            f(*args)
        assert str(info.value) == f"{label}: too many elements"


@pytest.mark.parametrize("args, count", [
    ((0, 2.0 ** 63), 2 ** 63),
    ((-(2.0 ** 62), 2.0 ** 62), 2 ** 63),
    ((0, 1e19, 1), 10 ** 19),
    ((0, float(2 ** 64 - 2048)), 2 ** 64 - 2048),   # the largest double below 2**64
    ((1e19, 0, -1), 10 ** 19),
])
def test_counts_beyond_signed_64_bits_are_virtual(args, count):
    for f in (zv.arange, Vector.arange, zv.range, Vector.range):
        v = f(*args)
        assert v.size == count
        assert v.shape == [count]
        with pytest.raises(OverflowError) as info:
            len(v)
        assert str(info.value) == ""
        assert repr(v).endswith(f"len={count})")
        assert float(v[0]) == float(args[0])
        assert float(v[-1]) == float(args[0]) + (count - 1) * (args[2] if len(args) == 3 else 1.0)


def test_count_just_below_the_overflow():
    top = float(2 ** 63 - 1024)       # the largest double below 2**63
    v = zv.arange(0, top)
    assert len(v) == 2 ** 63 - 1024
    assert float(v[1]) == 1.0


# ---- linspace -------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((0, 1, 5), [0, 0.25, 0.5, 0.75, 1]),
    ((3, 7, 1), [3]),
    ((3, 7, 0), []),
    ((5, -5, 3), [5, 0, -5]),
    ((1, 1, 4), [1, 1, 1, 1]),
    ((0, 0.3, 4), [i * (0.3 / 3) for i in range(4)]),
    ((0, 1, 3), [0.0, 0.5, 1.0]),
])
def test_linspace_values(args, expected):
    for f in both("linspace"):
        assert f(*args).to_list() == [float(x) for x in expected]


def test_linspace_last_element_is_computed_not_stop():
    # The last element is start + (n-1) * step, which here rounds to
    # 0.19999999999999996 instead of the stop 0.2.
    start, stop, n = -0.7, 0.2, 4
    step = (stop - start) / (n - 1)
    last = start + (n - 1) * step
    assert last != stop
    assert float(zv.linspace(start, stop, n)[-1]) == last


@pytest.mark.parametrize("n", [2, 33, 8191, 8192, 8193, 100_001])
def test_linspace_matches_numpy_except_the_stop(n):
    """Sequential and parallel paths give NumPy's start + i*step (NumPy then
    writes stop itself into the last slot)."""
    start, stop = -3.7, 11.2
    got = np.asarray(zv.linspace(start, stop, n))
    ref = np.linspace(start, stop, n)
    assert np.array_equal(got[:-1], ref[:-1])
    step = (stop - start) / (n - 1)
    assert got[-1] == start + (n - 1) * step


def test_linspace_argument_errors():
    with pytest.raises(TypeError, match=r"^argument 'num': 'float' object cannot be interpreted as an integer$"):
        zv.linspace(0, 1, 5.0)
    with pytest.raises(OverflowError):
        Vector.linspace(0, 1, -1)
    with pytest.raises(TypeError, match=r"^argument 'stop': must be real number, not list$"):
        zv.linspace(0, [1], 5)


# ---- random vectors -----------------------------------------------------------------

def uniform_ok(values):
    a = np.asarray(values)
    return bool(np.all(a >= 0.0) and np.all(a < 1.0) and np.all(a * 2.0 ** 53 == np.floor(a * 2.0 ** 53)))


@pytest.mark.parametrize("n", [0, 1, 10, 32, 33, 8191, 8192, 100_000])
def test_uniform_vectors(n):
    for v in (zv.rand(n), Vector.random(n), zv.rand_seeded(n, 5), Vector.rand_seeded(n, 5)):
        assert len(v) == n
        assert uniform_ok(v.to_list())


def test_uniform_distribution():
    for v in (zv.rand(200_000), zv.rand(5000), zv.rand_seeded(200_000, 11)):
        a = np.asarray(v)
        assert abs(a.mean() - 0.5) < 0.02
        assert abs(a.var() - 1 / 12) < 0.01
        assert len(np.unique(a)) == len(a)


def test_normal_distribution():
    for v in (zv.randn(100_000), Vector.randn(100_000), zv.randn(5000), zv.randn_seeded(100_000, 3)):
        a = np.asarray(v)
        assert np.all(np.isfinite(a))
        assert abs(a.mean()) < 0.07
        assert abs(a.std() - 1.0) < 0.07
        if len(a) >= 100_000:
            # Tails: about 0.27 % beyond 3 sigma.
            assert 0.0015 < np.mean(np.abs(a) > 3) < 0.004


def test_unseeded_vectors_differ():
    assert zv.rand(64).to_list() != zv.rand(64).to_list()
    assert zv.randn(64).to_list() != zv.randn(64).to_list()


@pytest.mark.parametrize("make", [zv.rand_seeded, Vector.rand_seeded, zv.randn_seeded])
def test_seeded_vectors_are_reproducible_prefixes(make):
    a = make(5, 42).to_list()
    assert make(5, 42).to_list() == a
    assert make(100, 42).to_list()[:5] == a
    assert make(20_000, 42).to_list()[:100] == make(100, 42).to_list()
    assert make(5, 43).to_list() != a
    assert make(0, 42).to_list() == []
    assert make(5, 2 ** 64 - 1).to_list() != a


def test_module_and_static_seeded_agree():
    assert zv.rand_seeded(50, 9).to_list() == Vector.rand_seeded(50, 9).to_list()


@pytest.mark.parametrize("call, error, message", [
    (lambda: zv.rand_seeded(5, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: zv.randn_seeded(5, 2 ** 64), OverflowError, "int too big to convert"),
    (lambda: zv.rand_seeded(5, 1.0), TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
    (lambda: zv.rand(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: Vector.random(2.0), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda: zv.randn("x"), TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
])
def test_random_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_seeded_vectors_do_not_depend_on_thread_count():
    code = """
        import hashlib, json, struct
        import zorva.vector as zv
        def digest(v):
            return hashlib.sha256(struct.pack(f"<{len(v)}d", *v.to_list())).hexdigest()
        print(json.dumps({
            "uniform": digest(zv.rand_seeded(50_000, 1234)),
            "normal": digest(zv.randn_seeded(50_000, 1234)),
            "linspace": digest(zv.linspace(-1, 1, 50_001)),
        }))
    """
    results = json_per_thread_count(code)
    assert results[0] == results[1]
    # And the same values as in this process.
    here = run_python(code)
    assert json.loads(here.stdout) == results[0]
