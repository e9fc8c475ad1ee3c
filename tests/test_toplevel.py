"""The top-level functions sum, mean, min and max: their place in the module,
their signatures, the inputs they convert (lists, tuples, ranges, NumPy
arrays) and the Vectors they take as they are (virtual ones included), and
the one TypeError for everything they refuse."""

import builtins
import math

import numpy as np
import pytest

import zorva
from zorva import Vector
from support import RANGE_MSG

NAN = math.nan
INF = math.inf
REFUSED = "Expected Vector or Array compatible sequence"

FUNCTIONS = ["sum", "mean", "min", "max"]


def reference(name, values):
    """What each function gives for a list of floats."""
    values = [float(x) for x in values]
    if name == "sum":
        return math.fsum(values)
    if not values:
        return NAN
    if name == "mean":
        return math.fsum(values) / len(values)
    real = [x for x in values if not math.isnan(x)]
    if name == "min":
        return builtins.min(real) if real else INF
    return builtins.max(real) if real else -INF


def same(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b


def test_place_in_the_module():
    names = zorva.__all__
    assert names[names.index("calculus") + 1:names.index("Scalar")] in (
        ["sum", "mean", "min", "max"], ["loop_range", "sum", "mean", "min", "max"])
    for name in FUNCTIONS:
        f = getattr(zorva, name)
        assert f is getattr(zorva._zorva, name)
        assert f is not getattr(builtins, name, None)
        assert f.__name__ == name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_doc_string_is_the_signature_alone(name):
    f = getattr(zorva, name)
    assert f.__text_signature__ == "(v)"
    assert f.__doc__ is None  # nothing after the signature lines


INPUTS = [
    [],
    [1, 2, 3, 4],
    (1, 2, 3),
    (2.5,),
    [True, 3, 4.5],
    range(10),
    range(10, -10, -3),
    b"\x01\x02\xff",
    [NAN, 1.0, -2.0],
    [NAN, NAN],
    [-0.0, 5.0, INF],
    np.arange(100, dtype=np.float64),
    np.arange(7, dtype=np.int64),
    np.linspace(-1, 1, 5, dtype=np.float32),
    np.arange(20.0)[::3],
    [float(i) * 0.1 for i in range(50_000)],
]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("data", INPUTS, ids=range(len(INPUTS)))
def test_converted_inputs(name, data):
    got = getattr(zorva, name)(data)
    assert type(got) is float
    expected = reference(name, list(data))
    if name in ("sum", "mean") and expected and math.isfinite(expected):
        assert got == pytest.approx(expected, rel=1e-15)
    else:
        assert same(got, expected)


@pytest.mark.parametrize("data, expected", [
    ([], (0.0, NAN, NAN, NAN)),
    ([1, 2, 3, 4], (10.0, 2.5, 1.0, 4.0)),
    ((1, 2, 3), (6.0, 2.0, 1.0, 3.0)),
    ([NAN], (NAN, NAN, INF, -INF)),
    ([1.0, 1e100, 1.0, -1e100], (0.0, 0.0, -1e100, 1e100)),  # the classic Kahan step
])
def test_edge_values(data, expected):
    for name, value in zip(FUNCTIONS, expected):
        assert same(getattr(zorva, name)(data), value), name


VECTORS = [
    Vector([]),
    Vector([3.0, -1.0, 2.0]),
    Vector([float(i % 17) - 8 for i in range(1000)]),
    Vector.arange(0, 20_000, 0.5),
    Vector.arange(5, -5, -0.25),
]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("v", VECTORS, ids=range(len(VECTORS)))
def test_vectors_are_reduced_like_their_methods(name, v):
    got = getattr(zorva, name)(v)
    method = getattr(v, name)()
    assert same(got, method)
    assert same(getattr(zorva, name)(v=v), method)


def test_virtual_vectors_are_not_copied():
    # A range of 10^9 elements: the sum and mean in closed form, at once;
    # its maximum needs the elements and is refused.
    r = Vector.arange(1e9)
    assert zorva.sum(r) == 4.999999995e17
    assert zorva.mean(r) == 499999999.5
    for name in ("min", "max"):
        with pytest.raises(zorva.FatalError) as e:
            getattr(zorva, name)(r)
        assert str(e.value) == RANGE_MSG.format(1_000_000_000, 8)
        assert not isinstance(e.value, Exception)
    # A projected vector beyond the limit is reduced element by element.
    p = Vector.arange(0, 3e8)[::1]
    assert zorva.max(p) == 299_999_999.0


class NotASequence:
    def __len__(self):
        return 2


REFUSED_INPUTS = [
    "abc",
    "",
    (x for x in [1.0, 2.0]),
    iter([1.0, 2.0]),
    {1.0, 2.0},
    {1: 2.0},
    5,
    2.5,
    None,
    object(),
    NotASequence(),
    [1.0, "a"],
    [[1.0, 2.0]],
    [None],
    np.ones((2, 2)),
    np.array(["a", "b"]),
]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("data", REFUSED_INPUTS, ids=range(len(REFUSED_INPUTS)))
def test_everything_refused_gives_one_type_error(name, data):
    with pytest.raises(TypeError) as e:
        getattr(zorva, name)(data)
    assert str(e.value) == REFUSED
    assert e.value.__context__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_binding_errors(name):
    f = getattr(zorva, name)
    cases = [
        (lambda: f(), f"{name}() missing 1 required positional argument: 'v'"),
        (lambda: f([1.0], [2.0]), f"{name}() takes 1 positional argument but 2 were given"),
        (lambda: f(w=[1.0]), f"{name}() got an unexpected keyword argument 'w'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
    assert f(v=[4.0]) == 4.0


@pytest.mark.skipif(not hasattr(zorva, "Array"), reason="no Array class in this build")
def test_arrays_of_at_most_two_dimensions():
    a = zorva.Array([[1.0, 5.0, 3.0], [4.0, 2.0, 6.0]])
    assert zorva.max(a) == 6.0 and zorva.min(a) == 1.0 and zorva.sum(a) == 21.0
    t = a[::-1, ::2]  # a strided view
    assert (zorva.sum(t), zorva.min(t), zorva.max(t)) == (14.0, 1.0, 6.0)
    with pytest.raises(TypeError) as e:
        zorva.sum(zorva.Array([[[1.0]]]))
    assert str(e.value) == REFUSED


def test_loop_range_is_the_scalar_function_bound_to_the_top_level():
    top, sub = zorva.loop_range, zorva.scalar.loop_range
    assert top is not sub
    assert top.__doc__ == sub.__doc__ and top.__text_signature__ == sub.__text_signature__
    assert top(0, 5).to_tuple() == sub(0, 5).to_tuple() == (0.0, 1.0, 2.0, 3.0, 4.0)
    assert zorva._zorva.__all__.index("loop_range") == zorva._zorva.__all__.index("sum") - 1
