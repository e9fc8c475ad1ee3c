"""Array <-> NumPy exchange (to_numpy, from_numpy, __array__) and the Vector
conversions (Vector.into_array, Array input to Vector and the top-level
reductions)."""

import math

import numpy as np
import pytest

import zorva
from zorva import Array, Vector

from support import array_values, same

NOT_F64 = "argument 'arr': '{}' object cannot be converted to 'numpy.ndarray[float64]'"


def grid(*shape):
    return (np.arange(int(np.prod(shape)), dtype=np.float64) * 0.25 - 3.0).reshape(shape)


# ---- from NumPy --------------------------------------------------------------------------------

INPUTS = [
    ("c-2x3", lambda: grid(2, 3)),
    ("f-2x3", lambda: np.asfortranarray(grid(2, 3))),
    ("transpose", lambda: grid(2, 3).T),
    ("f-3d", lambda: np.asfortranarray(grid(3, 4, 5))),
    ("transpose-3d", lambda: grid(3, 4, 5).transpose(2, 1, 0)),
    ("c-4d", lambda: grid(2, 3, 1, 4)),
    ("0-d", lambda: np.array(7.5)),
    ("empty", lambda: np.zeros((0, 3))),
    ("empty-f", lambda: np.asfortranarray(np.zeros((3, 0, 2)))),
    ("1-d", lambda: grid(40)),
    ("large-f", lambda: np.asfortranarray(grid(300, 700))),
    ("large-f-3d", lambda: np.asfortranarray(grid(40, 50, 60))),
    ("column-slice-f", lambda: np.asfortranarray(grid(5, 6))[:, 1:3]),
    ("row-slice", lambda: grid(6, 5)[1:3]),
    ("specials", lambda: np.array([[0.0, -0.0, math.nan], [math.inf, -math.inf, 5e-324]])),
    ("big-endian", lambda: grid(2, 3).astype(">f8").astype("=f8")),
    ("subclass", lambda: grid(3, 3).view(np.matrix)),
    ("unaligned", lambda: np.frombuffer(b"\0" + grid(12).tobytes(), dtype=np.float64, count=12, offset=1)),
    ("unaligned-f", lambda: np.frombuffer(b"\0" + grid(12).tobytes(), dtype=np.float64, count=12,
                                          offset=1).reshape(3, 4, order="F")),
]


@pytest.mark.parametrize("make", [m for _, m in INPUTS], ids=[n for n, _ in INPUTS])
def test_from_numpy_against_numpy(make):
    n = make()
    a = Array.from_numpy(n)
    assert type(a) is Array and a.dtype == "float64"
    assert a.shape == list(n.shape)
    same(array_values(a), np.asarray(n))
    # The copy is the Array's own.
    if n.size and n.flags.writeable:
        before = np.array(n)
        n[(0,) * n.ndim] = 12345.0
        same(array_values(a), before)


@pytest.mark.parametrize("obj, name", [
    (np.arange(6), "ndarray"),
    (np.arange(6, dtype=np.float32), "ndarray"),
    (np.arange(6, dtype=">f8"), "ndarray"),
    (np.array([1 + 2j]), "ndarray"),
    ([1.0, 2.0], "list"),
    (np.float64(2.0), "float64"),
    (Array([1.0]), "Array"),
])
def test_from_numpy_refuses_other_objects(obj, name):
    with pytest.raises(TypeError) as e:
        Array.from_numpy(obj)
    assert str(e.value) == NOT_F64.format(name)


@pytest.mark.parametrize("make", [
    lambda: grid(10)[::2],
    lambda: grid(4, 6)[:, 1:3],
    lambda: grid(4, 6)[::-1],
    lambda: grid(3, 4, 5)[:, :, ::2],
    lambda: np.asfortranarray(grid(4, 6))[1:3],
])
def test_from_numpy_refuses_non_contiguous_inputs(make):
    with pytest.raises(ValueError) as e:
        Array.from_numpy(make())
    assert str(e.value) == "NumPy array must be contiguous"


def test_from_numpy_keyword_and_binding():
    assert Array.from_numpy(arr=grid(2)).shape == [2]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'arr'"):
        Array.from_numpy()


# ---- to NumPy ------------------------------------------------------------------------------------

ARRAYS = [
    ("2x3", lambda: Array.from_numpy(grid(2, 3)), grid(2, 3)),
    ("transposed-view", lambda: Array.from_numpy(grid(2, 3))[::-1, ::-1], grid(2, 3)[::-1, ::-1]),
    ("column-view", lambda: Array.from_numpy(grid(6, 7))[:, 2], grid(6, 7)[:, 2:3]),
    ("0-d", lambda: Array(2.5), np.array(2.5)),
    ("empty", lambda: Array.zeros(0, 3), np.zeros((0, 3))),
    ("empty-list", lambda: Array([]), np.zeros((0, 0))),
    ("3-d", lambda: Array.from_numpy(grid(3, 4, 5)), grid(3, 4, 5)),
    ("3-d-view", lambda: Array.from_numpy(grid(3, 4, 5))[1:, ::-2, 1::3], grid(3, 4, 5)[1:, ::-2, 1::3]),
    ("large-view", lambda: Array.from_numpy(grid(500, 400))[::-1, ::3], grid(500, 400)[::-1, ::3]),
    ("large-3-d-view", lambda: Array.from_numpy(grid(80, 60, 50))[::-1, :, ::-2], grid(80, 60, 50)[::-1, :, ::-2]),
]


@pytest.mark.parametrize("make, expected", [(m, e) for _, m, e in ARRAYS], ids=[n for n, _, _ in ARRAYS])
def test_to_numpy_and_the_array_protocol(make, expected):
    a = make()
    for got in (a.to_numpy(), np.asarray(a), np.array(a), a.__array__(), a.__array__(copy=True)):
        assert type(got) is np.ndarray and got.dtype == np.float64
        assert got.flags.c_contiguous
        assert got.shape == expected.shape
        same(got, expected)
    # Writing into the NumPy result never changes the Array.
    out = a.to_numpy()
    if out.size:
        out.reshape(-1)[0] = 1e300
        same(a.to_numpy(), expected)


def test_array_protocol_dtype_and_copy():
    a = Array([[1.5, 2.5], [3.5, 4.5]])
    f32 = np.asarray(a, dtype=np.float32)
    assert f32.dtype == np.float32 and f32.tolist() == [[1.5, 2.5], [3.5, 4.5]]
    assert a.__array__(dtype="float32").dtype == np.float32
    assert a.__array__(np.int64, True).tolist() == [[1, 2], [3, 4]]
    assert a.__array__(copy=np.True_).shape == (2, 2)
    with pytest.raises(TypeError) as e:
        a.__array__(copy=1)
    assert str(e.value) == "argument 'copy': 'int' object cannot be converted to 'bool'"
    with pytest.raises(TypeError):
        a.__array__(dtype="no such dtype")


@pytest.mark.parametrize("call", [
    lambda a: a.__array__(copy=False),
    lambda a: a.__array__(dtype=np.float64, copy=False),
    lambda a: a.__array__(copy=np.False_),
    lambda a: np.asarray(a, copy=False),
    lambda a: np.array(a, copy=False),
])
def test_a_request_never_to_copy_is_refused(call):
    with pytest.raises(ValueError):
        call(Array([1.0, 2.0]))


def test_exchange_round_trips_bits():
    n = np.random.default_rng(5).standard_normal((37, 23))
    n[0, :4] = [math.nan, -0.0, math.inf, 5e-324]
    a = Array.from_numpy(n)
    same(a.to_numpy(), n)
    same(Array.from_numpy(np.asfortranarray(n)).to_numpy(), n)
    same(Array.from_numpy(n.T.copy()).to_numpy(), n.T)


# ---- Vector conversions ----------------------------------------------------------------------------

@pytest.mark.parametrize("v, values", [
    (Vector([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0]),
    (Vector([]), []),
    (Vector(range(40)), list(range(40))),
    (Vector.arange(0, 10_000, 0.5), [0.5 * i for i in range(20_000)]),
])
def test_vector_into_array(v, values):
    a = v.into_array()
    assert type(a) is Array and a.shape == [len(values)] and a.dtype == "float64"
    same(array_values(a), values)
    if values:
        a[0,] = 99.0
        assert v[0] == values[0]
        v2 = Vector(values)
        b = v2.into_array()
        v2[0] = -5.0
        assert b[0] == values[0]


@pytest.mark.parametrize("a, expected", [
    (Array([[1, 2, 3], [4, 5, 6]]), [1, 2, 3, 4, 5, 6]),
    (Array([[1, 2, 3], [4, 5, 6]])[::-1, ::-1], [6, 5, 4, 3, 2, 1]),
    (Array.from_numpy(grid(6, 7))[:, ::3], grid(6, 7)[:, ::3].reshape(-1)),
    (Array([1, 2, 3]), [1, 2, 3]),
    (Array(4.0), [4.0]),
    (Array([]), []),
    (Array.from_numpy(grid(100, 3)), grid(100, 3).reshape(-1)),
])
def test_vector_from_array(a, expected):
    v = Vector(a)
    same(v.to_list(), np.asarray(expected, dtype=np.float64))
    assert zorva.sum(a) == pytest.approx(float(np.sum(expected)))
    if len(expected):
        assert zorva.min(a) == min(expected) and zorva.max(a) == max(expected)
        assert zorva.mean(a) == pytest.approx(float(np.mean(expected)))


def test_n_dimensional_arrays_are_refused():
    a = Array.zeros(2, 2, 2)
    with pytest.raises(ValueError) as e:
        Vector(a)
    assert str(e.value) == "Cannot create Vector from N-D array (ndim > 2)"
    for f in (zorva.sum, zorva.mean, zorva.min, zorva.max):
        with pytest.raises(TypeError) as e:
            f(a)
        assert str(e.value) == "Expected Vector or Array compatible sequence"


def test_vector_from_an_array_never_shares_its_buffer():
    a = Array.from_numpy(grid(100))
    v = Vector(a)
    a[0,] = 1e6
    assert v[0] == grid(100)[0]


def test_more_dimensions_than_numpy_allows_is_numpys_error():
    a = Array.zeros(*([1] * 70))
    with pytest.raises(ValueError, match="number of dimensions"):
        a.to_numpy()
    with pytest.raises(ValueError, match="number of dimensions"):
        np.asarray(a)
