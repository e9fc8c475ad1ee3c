"""Conversions between Vector and Python lists and NumPy arrays: to_list,
tolist, to_numpy, __array__ (numpy.asarray, numpy.array) and Vector built from
lists, tuples, ranges, bytes, NumPy arrays of every layout and other Vectors,
compared with NumPy."""

import array
import math

import numpy as np
import pytest

import zorva
from zorva import Vector
from support import PROJECTED_MSG, RANGE_MSG

SPECIALS = [0.0, -0.0, 1.5, -2.25, math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308]


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def vectors():
    """Vectors of every form reachable from Python with their values."""
    heap = [math.sin(i) * 1e3 for i in range(100)]
    return [
        ("empty", Vector([]), []),
        ("inline", Vector(SPECIALS), SPECIALS),
        ("inline-32", Vector(range(32)), [float(i) for i in range(32)]),
        ("heap", Vector(heap), heap),
        ("range", Vector.arange(-2.5, 10_000, 0.5), [-2.5 + i * 0.5 for i in range(20_005)]),
        ("assigned-range", assigned_range(), [99.0] + [float(i) for i in range(1, 9000)]),
        ("view-slice", Vector.arange(0, 1e9)[::2][:20], [float(2 * i) for i in range(20)]),
    ]


def assigned_range():
    v = Vector.arange(9000)
    v[0] = 99.0
    return v


VECTORS = vectors()
IDS = [name for name, _, _ in VECTORS]


# ---- to Python lists ---------------------------------------------------------------

@pytest.mark.parametrize("name, v, values", VECTORS, ids=IDS)
def test_to_list_and_tolist(name, v, values):
    for method in (v.to_list, v.tolist):
        got = method()
        assert type(got) is list
        assert all(type(x) is float for x in got)
        assert same_bits(got, values)
        got.append(1.0)           # a new list each time
    assert method() is not method()
    assert same_bits(v.to_list(), values)   # the vector is unchanged


def test_list_signatures():
    assert Vector.to_list.__text_signature__ == "($self)"
    assert Vector.tolist.__text_signature__ == "($self)"
    assert Vector.to_numpy.__text_signature__ == "($self)"
    assert Vector.__array__.__text_signature__ == "($self, dtype=None, copy=None)"
    with pytest.raises(TypeError):
        Vector([1.0]).to_list(1)


def test_long_range_to_list():
    assert Vector.arange(10_000).to_list() == [float(i) for i in range(10_000)]


@pytest.mark.parametrize("make, message", [
    (lambda: Vector.arange(3e8), RANGE_MSG.format(300_000_000, 2)),
    (lambda: Vector.arange(0, 1e9, 1.0)[::3], PROJECTED_MSG.format(333_333_334, 2)),
])
@pytest.mark.parametrize("convert", [
    lambda v: v.to_list(), lambda v: v.tolist(), lambda v: v.to_numpy(), lambda v: v.__array__(),
    lambda v: np.asarray(v),
], ids=["to_list", "tolist", "to_numpy", "__array__", "asarray"])
def test_conversions_refuse_huge_virtual_vectors(make, message, convert):
    v = make()
    with pytest.raises(zorva.FatalError) as info:
        convert(v)
    assert str(info.value) == message
    assert float(v[1]) in (1.0, 3.0)    # unchanged and usable


# ---- to NumPy ------------------------------------------------------------------------

@pytest.mark.parametrize("name, v, values", VECTORS, ids=IDS)
def test_to_numpy(name, v, values):
    a = v.to_numpy()
    assert type(a) is np.ndarray
    assert a.dtype == np.float64 and a.shape == (len(values),)
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    assert same_bits(a, values)
    if len(a):
        a[0] = 12345.0
        assert float(v[0]) != 12345.0 or values[0] == 12345.0


@pytest.mark.parametrize("name, v, values", VECTORS, ids=IDS)
def test_numpy_protocol(name, v, values):
    for a in (np.asarray(v), np.array(v), v.__array__(), np.array(v, copy=True)):
        assert a.dtype == np.float64 and a.shape == (len(values),)
        assert same_bits(a, values)
    a = np.asarray(v)
    if len(a):
        a[0] = 777.0
        assert float(v[0]) != 777.0 or values[0] == 777.0


@pytest.mark.parametrize("dtype", ["float32", np.float32, np.dtype("float16"), "int64", np.complex128, "f8"])
def test_array_dtype(dtype):
    values = [1.0, 2.5, -3.0, 4.75]
    v = Vector(values)
    for a in (v.__array__(dtype=dtype), v.__array__(dtype), np.asarray(v, dtype=dtype), np.array(v, dtype=dtype)):
        expected = np.asarray(np.array(values), dtype=dtype)
        assert a.dtype == expected.dtype
        assert np.array_equal(a, expected)


@pytest.mark.parametrize("copy", [True, False, np.True_, np.False_, None])
def test_array_copy_keyword(copy):
    v = Vector([1.0, 2.0])
    a = v.__array__(copy=copy)
    assert a.dtype == np.float64 and a.tolist() == [1.0, 2.0]
    a = v.__array__(dtype=None, copy=copy)
    assert a.tolist() == [1.0, 2.0]
    assert np.asarray(v, copy=copy if copy is not None else None).tolist() == [1.0, 2.0]


def test_array_keyword_errors():
    v = Vector([1.0, 2.0])
    for bad, type_name in [(1, "int"), ("yes", "str"), (np.int64(1), "int64"), (1.0, "float")]:
        with pytest.raises(TypeError) as info:
            v.__array__(copy=bad)
        assert str(info.value) == f"argument 'copy': '{type_name}' object cannot be converted to 'bool'"
    with pytest.raises(TypeError) as info:
        v.__array__(dtype="no such type")
    with pytest.raises(TypeError) as numpy_info:
        np.asarray(np.zeros(1), dtype="no such type")
    assert str(info.value) == str(numpy_info.value)
    # NumPy's refusal to convert without a copy when a copy is needed passes through.
    with pytest.raises(ValueError):
        v.__array__(dtype="float32", copy=False)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'order'"):
        v.__array__(order="C")


def test_numpy_operations_accept_vectors():
    v = Vector([1.0, 4.0, 9.0])
    assert np.sqrt(v).tolist() == [1.0, 2.0, 3.0]
    assert float(np.add.reduce(v)) == 14.0
    # np.sum defers to the Vector's own sum method, which takes no arguments.
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        np.sum(v)
    assert np.concatenate([v, v]).shape == (6,)


# ---- from NumPy and other inputs -----------------------------------------------------------

def numpy_inputs():
    base = np.array([math.cos(i) * 10 for i in range(50)])
    big = np.arange(100_000, dtype=np.float64) * 0.5
    two_d = np.arange(24.0).reshape(4, 6)
    return [
        ("f64", base),
        ("f64-small", base[:5].copy()),
        ("f64-empty", np.array([], dtype=np.float64)),
        ("f64-specials", np.array(SPECIALS)),
        ("f64-big", big),
        ("f64-strided", base[::3]),
        ("f64-reversed", base[::-1]),
        ("f64-reversed-strided", big[::-7]),
        ("f64-column-of-2d", two_d[:, 2]),
        ("f64-row-of-2d", two_d[1]),
        ("f64-readonly", np.frombuffer(base.tobytes(), dtype=np.float64)),
        ("f64-big-endian", base.astype(">f8")),
        ("f32", base.astype(np.float32)),
        ("f16", base.astype(np.float16)),
        ("i64", np.arange(-20, 20)),
        ("i8", np.arange(-5, 5, dtype=np.int8)),
        ("u64", np.array([0, 2 ** 64 - 1], dtype=np.uint64)),
        ("bool", np.array([True, False, True])),
        ("i32-strided", np.arange(100, dtype=np.int32)[::9]),
        ("f64-fortran-column", np.asfortranarray(two_d)[:, 0]),
    ]


@pytest.mark.parametrize("name, a", numpy_inputs(), ids=[n for n, _ in numpy_inputs()])
def test_vector_from_numpy(name, a):
    v = Vector(a)
    expected = np.array([float(x) for x in a], dtype=np.float64)  # the item-by-item reading
    assert same_bits(np.asarray(v), expected)
    assert same_bits(np.asarray(v), a.astype(np.float64))


def test_vector_from_numpy_is_a_copy():
    a = np.arange(40.0)
    v = Vector(a)
    a[0] = -1.0
    assert float(v[0]) == 0.0
    v[1] = -2.0
    assert a[1] == 1.0


def test_vector_from_numpy_scalars_and_arrays_of_objects():
    assert Vector([np.float64(1.5), np.int32(2), np.float32(0.25)]).to_list() == [1.5, 2.0, 0.25]
    assert Vector(np.array([1, 2.5, 3], dtype=object)).to_list() == [1.0, 2.5, 3.0]
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        Vector(np.array(["a", "b"], dtype=object))


@pytest.mark.parametrize("shape", [(2, 3), (4, 1), (1, 1), (2, 2, 2)])
def test_vector_from_multidimensional_numpy(shape):
    """Rows are read as items: each is converted as one number, so the array
    is accepted exactly when NumPy converts its rows to float."""
    a = np.arange(float(np.prod(shape))).reshape(shape)
    try:
        expected = [float(row) for row in a]
    except TypeError as e:
        with pytest.raises(TypeError) as info:
            Vector(a)
        assert str(info.value) == str(e)
    else:
        assert Vector(a).to_list() == expected


def test_vector_from_zero_dimensional_numpy():
    with pytest.raises(TypeError, match="^iteration over a 0-d array$"):
        Vector(np.array(1.0))


@pytest.mark.parametrize("data, expected", [
    ([1, 2, 3], [1.0, 2.0, 3.0]),
    ((1.5, -2), [1.5, -2.0]),
    (range(3, 12, 4), [3.0, 7.0, 11.0]),
    (range(0), []),
    (b"\x01\x02", [1.0, 2.0]),
    (memoryview(b"\x03"), [3.0]),
    (array.array("d", [1.25, 2.5]), [1.25, 2.5]),
    (array.array("i", [-4, 4]), [-4.0, 4.0]),
    (memoryview(np.arange(3.0)), [0.0, 1.0, 2.0]),
])
def test_vector_from_python_sequences(data, expected):
    assert Vector(data).to_list() == expected


@pytest.mark.parametrize("name, v, values", VECTORS, ids=IDS)
def test_vector_from_vector(name, v, values):
    copy = Vector(v)
    assert same_bits(copy.to_list(), values)
    if values:
        copy[0] = 4242.0
        assert float(v[0]) != 4242.0
    # Round trips through NumPy and lists keep every bit.
    assert same_bits(Vector(v.to_numpy()).to_list(), values)
    assert same_bits(Vector(v.to_list()).to_list(), values)
    assert same_bits(Vector(np.asarray(v)[::-1]).to_list(), values[::-1])
