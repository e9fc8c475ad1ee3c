"""Array item reading and writing, views (slices with any step, views of
views, transposes through slicing), reshape, flatten, squeeze, expand_dims,
the row and column methods and the list conversions, against NumPy; and the
value semantics of views and clones."""

import inspect
import itertools
import json

import numpy as np
import pytest

from zorva import Array, Vector

from support import array_values, numpy_key, run_python, same

SHAPES = [(5,), (3, 4), (2, 3, 4), (4, 1, 3), (6, 7)]


def make(shape):
    """An Array and the NumPy array of the same values (Inline up to 32, Heap beyond)."""
    n = int(np.prod(shape))
    values = np.arange(n, dtype=np.float64) * 1.5 - 7.0
    return Array.from_list(values.tolist(), list(shape)), values.reshape(shape)


def keys_for(shape):
    n0 = shape[0]
    keys = [
        0, -1, n0 - 1, slice(None), slice(None, None, -1), slice(1, None), slice(None, None, 2),
        slice(-2, None), slice(10, 20), slice(None, None, -2), slice(n0 - 1, 0, -1), slice(0, 0),
        slice(-100, 100, 3), True, np.int64(1 % n0), (), [],
    ]
    if len(shape) >= 2:
        n1 = shape[1]
        keys += [
            (0, 0), (-1, -1), (slice(None), 1 % n1), (slice(None, None, -1), slice(None, None, -1)),
            (1 % n0, slice(None, None, -2)), (slice(None, None, 2), slice(1, None, 2)),
            [0, slice(None, None, -1)], (slice(None), slice(n1, None)), (slice(3, 1, -1), -1),
        ]
    if len(shape) >= 3:
        keys += [(0, 0, 0), (slice(None), slice(None), slice(None, None, -3)), (-1, slice(None), 1)]
    return keys


CASES = [(shape, key) for shape in SHAPES for key in keys_for(shape)]


def check_view(got, expected):
    if isinstance(got, float):
        assert expected.size == 1 and got == float(expected.reshape(-1)[0])
    else:
        assert isinstance(got, Array)
        assert got.shape == list(expected.shape)
        same(array_values(got), expected)


@pytest.mark.parametrize("shape, key", CASES, ids=[f"{s}-{k!r}" for s, k in CASES])
def test_reading_against_numpy(shape, key):
    a, n = make(shape)
    got = a[key]
    items = tuple(key) if isinstance(key, (tuple, list)) else (key,)
    full = len(items) == len(shape) and not any(isinstance(i, slice) for i in items)
    assert isinstance(got, float) == full
    check_view(got, n[numpy_key(key, shape)])


SECOND_KEYS = [slice(None, None, -1), slice(1, None, 2), (slice(None), slice(None, None, -1)), 0, -1, ()]


@pytest.mark.parametrize("shape", SHAPES)
def test_views_of_views(shape):
    a, n = make(shape)
    for k1, k2 in itertools.product(keys_for(shape), SECOND_KEYS):
        v = a[k1]
        if isinstance(v, float):
            continue
        nv = n[numpy_key(k1, shape)]
        items = tuple(k2) if isinstance(k2, (tuple, list)) else (k2,)
        if len(items) > len(nv.shape) or (nv.shape[0] == 0 and not isinstance(items[0] if items else None, slice) and items):
            continue
        got = v[k2]
        check_view(got, nv[numpy_key(k2, nv.shape)])
        if isinstance(got, Array):
            # Three levels deep, and the contiguous copy of the view agrees.
            same(array_values(got.copy()), nv[numpy_key(k2, nv.shape)])


@pytest.mark.parametrize("key, error, message", [
    ((0, 0, 0), IndexError, "Too many indices"),
    (7, IndexError, "Index 7 out of bounds"),
    (-7, IndexError, "Index -4 out of bounds"),
    ((0, 4), IndexError, "Index 4 out of bounds"),
    (1.0, TypeError, "Expected integer or slice, got float"),
    ("a", TypeError, "Expected integer or slice, got str"),
    (None, TypeError, "Expected integer or slice, got NoneType"),
    (..., TypeError, "Expected integer or slice, got ellipsis"),
    ([[1, 2]], TypeError, "Expected integer or slice, got list"),
    (1 << 70, TypeError, "Expected integer or slice, got int"),
    ((slice(None), slice(0, 1, 0)), ValueError, "slice step cannot be zero"),
    (slice("a", None), TypeError, "slice indices must be integers or None or have an __index__ method"),
])
def test_reading_errors(key, error, message):
    a, _ = make((3, 4))
    with pytest.raises(error) as e:
        a[key]
    assert str(e.value) == message


def test_reading_examples():
    a, n = make((3, 4))
    assert a[1, 2] == n[1, 2] and a[-1, -1] == n[-1, -1]
    assert a[1].shape == [1, 4] and a[:, 1].shape == [3, 1]
    assert a[::2].shape == [2, 4] and a[1:3].shape == [2, 4]
    assert a[[1, 2]] == a[1, 2]
    assert a[()].shape == [3, 4] and a[[]].shape == [3, 4]
    b, _ = make((5,))
    assert b[10:20].shape == [0] and len(b[0:5:2]) == 3
    assert b[True] == b[1]
    assert Array(2.5)[()] == 2.5


def test_a_view_keeps_its_source_buffer_alive():
    a, n = make((10, 10))
    v = a[2:5, ::-3]
    del a
    same(array_values(v), n[2:5, ::-3])


# ---- writing and value semantics -----------------------------------------------------------------

@pytest.mark.parametrize("shape", [(3, 3), (10, 10)], ids=["inline", "heap"])
def test_writes_never_show_through_another_array(shape):
    a, n = make(shape)
    v = a[1:, ::-1]
    w = v[::2]
    c = a.reshape([shape[0] * shape[1]])
    f = a.flatten()
    v[0, 0] = 100.0
    same(array_values(a), n)
    assert v[0, 0] == 100.0 and w[0, 0] == n[1, -1]
    a[0, 0] = -1.0
    assert v[0, 0] == 100.0 and c[0] == n[0, 0] and f[0, 0] == n[0, 0]
    c[1,] = 55.0
    assert a[0, 1] == n[0, 1]
    w[0, 1] = 77.0
    assert v[0, 1] == n[1, -2]
    # Later writes into the same array copy nothing more and all land.
    for i in range(shape[0] - 1):
        v[i, 0] = float(i)
    assert [v[i, 0] for i in range(shape[0] - 1)] == [float(i) for i in range(shape[0] - 1)]
    same(array_values(a)[1:], n[1:])


def test_writing_into_a_reversed_view():
    a, n = make((4, 5))
    v = a[::-1, ::-2]
    v[0, 0] = 9.0
    expected = n[::-1, ::-2].copy()
    expected[0, 0] = 9.0
    same(array_values(v), expected)
    same(array_values(a), n)


@pytest.mark.parametrize("shape, key, message", [
    ((5,), (5,), "Index 5 out of bounds"),
    ((3, 3), (0, 5), "Index 5 out of bounds"),
    ((3, 3), (0,), "Wrong number of indices"),
    ((3, 3), (0, 0, 0), "Wrong number of indices"),
    ((), (0,), "Wrong number of indices"),
])
def test_writing_index_errors(shape, key, message):
    a, n = make(shape) if shape else (Array(1.0), np.array(1.0))
    with pytest.raises(IndexError) as e:
        a[key] = 1.0
    assert str(e.value) == message
    same(array_values(a), n)


@pytest.mark.parametrize("key, value, error, message", [
    (3, 1.0, TypeError, "argument 'idx': 'int' object cannot be converted to 'Sequence'"),
    (slice(0, 1), 1.0, TypeError, "argument 'idx': 'slice' object cannot be converted to 'Sequence'"),
    ("ab", 1.0, TypeError, "argument 'idx': Can't convert a str into a list"),
    ((1.5,), 1.0, TypeError, "argument 'idx': 'float' object cannot be interpreted as an integer"),
    ((-1,), 1.0, OverflowError, None),
    ((0,), "x", TypeError, "argument 'val': must be real number, not str"),
    ((0, 0), "x", TypeError, "argument 'val': must be real number, not str"),
])
def test_writing_conversion_errors(key, value, error, message):
    a, _ = make((5,))
    with pytest.raises(error) as e:
        a[key] = value
    if message:
        assert str(e.value) == message
    else:
        assert not str(e.value).startswith("argument")


def test_writing_forms():
    a = Array([0.0, 0.0, 0.0, 0.0])
    a[3,] = 1.0
    a[(2,)] = 2
    a[[1]] = True
    assert a.to_flat_list() == [0.0, 1.0, 2.0, 1.0]
    z = Array(1.0)
    z[()] = 5.0
    assert z[()] == 5.0
    with pytest.raises(NotImplementedError) as e:
        del a[0]
    assert str(e.value) == "can't delete item"
    with pytest.raises(NotImplementedError):
        del a["nonsense"]


# ---- shape methods ---------------------------------------------------------------------------------

def views_of(shape):
    """(name, Array, NumPy array) for a plain array and some views of it."""
    a, n = make(shape)
    out = [("plain", a, n), ("reversed", a[::-1], n[::-1])]
    if len(shape) >= 2:
        out += [("stepped", a[:, ::2], n[:, ::2]), ("offset", a[1:], n[1:])]
    return out


RESHAPES = [((6, 7), [7, 6]), ((6, 7), (42,)), ((6, 7), [2, 3, 7]), ((2, 3, 4), [4, 6]), ((5,), [5, 1]),
            ((4, 1, 3), [3, 4])]


@pytest.mark.parametrize("shape, new", RESHAPES)
def test_reshape_against_numpy(shape, new):
    for name, a, n in views_of(shape):
        if n.size != int(np.prod(new)):
            continue
        r = a.reshape(new)
        assert r.shape == list(new)
        same(array_values(r), n.reshape(new))


def test_reshape_errors():
    a, _ = make((2, 3))
    with pytest.raises(ValueError) as e:
        a.reshape([4])
    assert str(e.value) == "Cannot reshape size 6 into [4]"
    with pytest.raises(ValueError) as e:
        a.reshape([4, 2])
    assert str(e.value) == "Cannot reshape size 6 into [4, 2]"
    with pytest.raises(TypeError) as e:
        a.reshape(6)
    assert str(e.value) == "argument 'new_shape': 'int' object cannot be converted to 'Sequence'"
    with pytest.raises(OverflowError):
        a.reshape([-1, 2])
    with pytest.raises(ValueError):
        a.reshape([1 << 62, 1 << 62, 6])
    with pytest.raises(ValueError, match=r"into \[\]"):
        a.reshape([])
    assert Array([3.0]).reshape([]).shape == []
    assert a.reshape(new_shape=(3, 2)).shape == [3, 2]


@pytest.mark.parametrize("shape", SHAPES + [(), (1, 1), (0, 3)])
def test_flatten_squeeze_expand_dims_against_numpy(shape):
    for name, a, n in views_of(shape) if shape else [("0-d", Array(2.0), np.array(2.0))]:
        f = a.flatten()
        assert f.shape == [1, n.size]
        same(array_values(f), n.reshape(1, -1))
        s = a.squeeze()
        expected = n.squeeze()
        if expected.ndim == 0:
            expected = expected.reshape(1)
        assert s.shape == list(expected.shape)
        same(array_values(s), expected)
        for axis in range(n.ndim + 1):
            e = a.expand_dims(axis)
            assert e.shape == list(np.expand_dims(n, axis).shape)
            same(array_values(e), np.expand_dims(n, axis))
        with pytest.raises(ValueError) as err:
            a.expand_dims(n.ndim + 1)
        assert str(err.value) == "axis out of range"


def test_shape_method_examples():
    a, n = make((3, 4))
    col = a[:, 1].squeeze()
    assert col.shape == [3]
    same(array_values(col), n[:, 1])
    assert Array([[1, 2]]).squeeze().shape == [2]
    assert Array([[5.0]]).squeeze().shape == [1]
    t = Array([[1, 2, 3], [4, 5, 6]])[::-1, ::-1]
    assert t.expand_dims(0).shape == [1, 2, 3]
    assert Array.zeros(4, 5).expand_dims(2).shape == [4, 5, 1]
    with pytest.raises(OverflowError):
        a.expand_dims(-1)


@pytest.mark.parametrize("shape", [(3, 4), (4, 3), (2, 3, 4), (5, 0)])
def test_rows_and_columns_against_numpy(shape):
    for name, a, n in views_of(shape):
        rows, cols = n.shape[0], n.shape[1]
        assert a.nrows() == rows and a.ncols() == cols
        for i in range(rows):
            assert a.get_row(i) == n[(i, slice(None)) + (0,) * (n.ndim - 2)].tolist()
        for j in range(cols):
            assert a.get_col(j) == n[(slice(None), j) + (0,) * (n.ndim - 2)].tolist()
        with pytest.raises(IndexError, match="^Row out of bounds$"):
            a.get_row(rows)
        with pytest.raises(IndexError, match="^Col out of bounds$"):
            a.get_col(cols)


def test_row_methods_on_fewer_dimensions():
    v = Array([1, 2, 3, 4, 5])
    assert (v.nrows(), v.ncols()) == (5, 1)
    z = Array(1.0)
    assert (z.nrows(), z.ncols()) == (0, 1)
    for call in (lambda: v.get_row(0), lambda: v.get_col(0), lambda: v.slice_rows(0, 1)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "Not 2-D"
    with pytest.raises(TypeError, match="argument 'i'"):
        Array.zeros(2, 2).get_row(0.5)


@pytest.mark.parametrize("start, end", [(0, 1), (1, 100), (0, 4), (3, 4), (2, 3)])
def test_slice_rows(start, end):
    for name, a, n in views_of((4, 3)) + views_of((4, 2, 3)):
        if n.shape[0] != 4:
            continue
        s = a.slice_rows(start, end)
        same(array_values(s), n[start:end])


def test_slice_rows_errors_and_sharing():
    a, n = make((4, 3))
    for start, end in ((2, 2), (5, 9), (3, 1)):
        with pytest.raises(ValueError) as e:
            a.slice_rows(start, end)
        assert str(e.value) == "start >= end"
    s = a.slice_rows(1, 100)
    assert s.shape == [3, 3]
    s[0, 0] = 50.0
    assert a[1, 0] == n[1, 0]


@pytest.mark.parametrize("shape", [(3, 4), (5,), (2, 2, 2), (3, 0), (0, 3), ()])
def test_list_conversions(shape):
    for name, a, n in views_of(shape) if shape else [("0-d", Array(2.0), np.array(2.0))]:
        flat = n.reshape(-1)
        assert a.to_flat_list() == flat.tolist()
        rows = n.shape[0] if n.ndim else 0
        cols = n.shape[1] if n.ndim >= 2 else 1
        expected = [flat[r * cols:(r + 1) * cols].tolist() for r in range(rows)]
        assert a.to_list() == expected and a.tolist() == expected
        assert all(type(x) is float for row in a.to_list() for x in row)


def test_copy_and_into_vector():
    a, n = make((6, 7))
    view = a[::-1, 1::2]
    c = view.copy()
    same(array_values(c), n[::-1, 1::2])
    c[0, 0] = 1e9
    same(array_values(a), n)
    f32 = Array([[1, 2], [3, 4]], dtype="f32")
    assert f32.copy().dtype == "float64"
    assert f32.reshape([4]).dtype == "float32"
    assert f32[::-1].reshape([4]).dtype == "float64"
    v = view.into_vector()
    assert isinstance(v, Vector)
    same(v.to_list(), n[::-1, 1::2].reshape(-1))
    a[0, 0] = 123.0
    same(v.to_list(), n[::-1, 1::2].reshape(-1))
    for shape in ((2, 2, 2), (1, 1, 1, 1)):
        with pytest.raises(ValueError) as e:
            Array.zeros(*shape).into_vector()
        assert str(e.value) == "Cannot convert N-D array to Vector"
    assert Array(3.0).into_vector().to_list() == [3.0]


def test_methods_without_parameters_refuse_arguments():
    a = Array([1.0])
    for method in (a.flatten, a.squeeze, a.copy, a.to_list, a.nrows, a.into_vector, a.to_numpy):
        with pytest.raises(TypeError):
            method(1)



# ---- arrays without elements -----------------------------------------------------------------------

# Each was a crash or a SystemError once: a child interpreter runs it and
# prints the repr of what it returned.
@pytest.mark.parametrize("expr, expected", [
    ("Array.zeros(2, 3, 0).to_list()", "[[[], [], []], [[], [], []]]"),
    ("Array.zeros(1, 1, 1, 0).tolist()", "[[[[]]]]"),
    ("Array.zeros(20, 20, 1)[:, :, 0:0].to_list() == [[[]] * 20] * 20", "True"),
    ("Array.zeros(20, 20, 1)[:, :, 0:0].get_row(0)", "[]"),
    ("Array.from_list(list(range(400)), [20, 20, 1])[:, :, 0:0].get_col(5)", "[]"),
    ("Array.zeros(2, 3, 0).get_row(1), Array.zeros(2, 3, 0).get_col(2)", "([], [])"),
    ("Array.zeros_nd([1, 2**62, 0]).get_row(0)", "[]"),
    ("Array.zeros_nd([2**62, 1, 0]).get_col(0)", "[]"),
    ("raised(Array.zeros_nd([2**63, 0]).to_list)", "MemoryError('Array of shape [9223372036854775808, 0] "
                                                   "has too many rows to convert to lists')"),
    # Far deeper than any recursion could go.
    ("depth(Array.zeros_nd([1] * 200000 + [0]).to_list())", "200000"),
])
def test_conversions_that_once_crashed(expr, expected):
    code = f"""
        from zorva import Array
        def raised(f):
            try:
                f()
            except Exception as e:
                return e
        def depth(x):
            d = 0
            while x:
                assert len(x) == 1
                x, d = x[0], d + 1
            return d
        print(repr(({expr})))
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


# (name, source shape, key): the source itself when the key is None. The
# sources hold distinct values, so a view that reads a neighbour instead of
# nothing shows it.
EMPTY = [
    ("0", (0,), None), ("0x0", (0, 0), None), ("3x0", (3, 0), None), ("0x3", (0, 3), None),
    ("2x3x0", (2, 3, 0), None), ("1x1x1x0", (1, 1, 1, 0), None), ("2x0x3", (2, 0, 3), None),
    ("0x2x3", (0, 2, 3), None), ("2x3x0x4", (2, 3, 0, 4), None), ("11x0", (11, 0), None),
    ("last-emptied", (20, 20, 1), (slice(None), slice(None), slice(0, 0))),
    ("reversed-last-emptied", (20, 20, 1), (slice(None, None, -1), slice(None), slice(1, None))),
    ("stepped-middle-emptied", (4, 5, 3), (slice(None, None, -2), slice(5, 2), slice(None, None, 2))),
    ("rows-emptied", (6, 7), slice(3, 3)),
    ("columns-emptied", (6, 7), (slice(None), slice(7, None))),
    ("reversed-columns-emptied", (6, 7), (slice(None, None, -1), slice(4, 4, -1))),
    ("stepped-rows-emptied", (6, 7), (slice(None, None, -3), slice(5, 2))),
    ("1d-emptied", (5,), slice(4, 1)),
    ("1d-reversed-emptied", (5,), slice(0, 4, -1)),
    ("row-of-emptied", (4, 5, 3), (-1, slice(None, None, -1), slice(1, 1))),
    ("4d-emptied", (2, 3, 4, 5), (slice(None), slice(None, None, -1), slice(None, None, 3), slice(5, None))),
    ("reversed-of-empty", (4, 0, 3), (slice(None, None, -1), slice(None), slice(None, None, -2))),
    ("reversed-rows-of-3x0", (3, 0), slice(None, None, -1)),
    ("reversed-columns-of-0x3", (0, 3), (slice(None), slice(None, None, -1))),
]
IDS = [c[0] for c in EMPTY]

def empty_case(shape, key):
    """The Array of a case (the child interpreter below runs this source too)."""
    n = 1
    for d in shape:
        n *= d
    a = Array.from_list([0.5 * (i + 1) for i in range(n)], list(shape))
    return a if key is None else a[key]


def empty_pair(shape, key):
    n = np.arange(1, int(np.prod(shape)) + 1, dtype=np.float64).reshape(shape) * 0.5
    return empty_case(shape, key), n if key is None else n[numpy_key(key, shape)]


# The list forms of every case, taken in one child interpreter (they once
# read past the end of an empty buffer).
LIST_FORMS = inspect.getsource(empty_case) + """
import json
out = {}
for name, shape, key in CASES:
    a = empty_case(shape, key)
    out[name] = {
        "to_list": a.to_list(), "tolist": a.tolist(), "flatten": a.flatten().to_list(),
        "squeeze": a.squeeze().to_list(), "reversed": a[::-1].to_list(), "copy": a.copy().to_list(),
        "expand_dims": [a.expand_dims(k).to_list() for k in range(a.ndim + 1)],
        "reshape": [a.reshape(s).to_list() for s in ([0], [0, 2], [3, 0, 1])],
    }
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def list_forms():
    done = run_python("from zorva import Array\nCASES = " + repr(EMPTY) + "\n" + LIST_FORMS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("name, shape, key", EMPTY, ids=IDS)
def test_list_forms_of_arrays_without_elements_against_numpy(list_forms, name, shape, key):
    _, n = empty_pair(shape, key)
    got = list_forms[name]
    assert got["to_list"] == n.tolist() and got["tolist"] == n.tolist()
    assert got["flatten"] == n.reshape(1, -1).tolist() == [[]]
    assert got["squeeze"] == n.squeeze().tolist()
    assert got["reversed"] == n[::-1].tolist()
    assert got["copy"] == n.tolist()
    assert got["expand_dims"] == [np.expand_dims(n, k).tolist() for k in range(n.ndim + 1)]
    assert got["reshape"] == [n.reshape(s).tolist() for s in ([0], [0, 2], [3, 0, 1])]


def expected_repr(shape):
    if len(shape) == 1:
        return "Array([])"
    if len(shape) > 2:
        return f"Array(shape={list(shape)}, type=float64)"
    rows = ["       []"] * shape[0]
    if len(rows) > 10:
        rows = rows[:3] + ["       ..."] + rows[-3:]
    return "Array([\n" + ",\n".join(rows) + "])"


@pytest.mark.parametrize("name, shape, key", EMPTY, ids=IDS)
def test_other_conversions_of_arrays_without_elements_against_numpy(name, shape, key):
    a, n = empty_pair(shape, key)
    assert n.size == 0 and a.shape == list(n.shape) and a.size == 0
    assert a.to_flat_list() == [] and a.to_flat_py() == []
    for out in (a.to_numpy(), np.asarray(a)):
        assert out.shape == n.shape and out.dtype == np.float64
    assert a.flatten().shape == [1, 0]
    assert a.squeeze().shape == list(n.squeeze().shape)
    for axis in range(n.ndim + 1):
        assert a.expand_dims(axis).shape == list(np.expand_dims(n, axis).shape)
    c = a.copy()
    assert c.shape == a.shape and c.reshape([0]).shape == [0] and c.to_numpy().shape == n.shape
    if n.ndim <= 2:
        v = a.into_vector()
        assert isinstance(v, Vector) and v.to_list() == []
    else:
        with pytest.raises(ValueError) as e:
            a.into_vector()
        assert str(e.value) == "Cannot convert N-D array to Vector"
    assert repr(a) == expected_repr(n.shape) == repr(c) == str(a)
    assert len(a) == n.shape[0] and a.nrows() == n.shape[0]
    assert a.ncols() == (n.shape[1] if n.ndim >= 2 else 1)


@pytest.mark.parametrize("name, shape, key", EMPTY, ids=IDS)
def test_rows_and_columns_of_arrays_without_elements(name, shape, key):
    a, n = empty_pair(shape, key)
    if n.ndim < 2:
        for method in (a.get_row, a.get_col):
            with pytest.raises(ValueError) as e:
                method(0)
            assert str(e.value) == "Not 2-D"
        return
    rows, cols = n.shape[:2]
    # The index checks are those of any array; no element means no value
    # (for two dimensions that is NumPy's row and column).
    for i in sorted({0, rows // 2, rows - 1}) if rows else []:
        assert a.get_row(i) == []
        if n.ndim == 2:
            assert n[i, :].tolist() == []
    for j in sorted({0, cols // 2, cols - 1}) if cols else []:
        assert a.get_col(j) == []
        if n.ndim == 2:
            assert n[:, j].tolist() == []
    with pytest.raises(IndexError) as e:
        a.get_row(rows)
    assert str(e.value) == "Row out of bounds"
    with pytest.raises(IndexError) as e:
        a.get_col(cols)
    assert str(e.value) == "Col out of bounds"


HUGE = [[2**63, 0], [2**64 - 1, 2**64 - 1, 0], [2, 2**62, 0], [2**60, 0, 5]]


def test_list_forms_that_cannot_exist_are_memory_errors():
    code = f"""
        from zorva import Array
        for shape in {HUGE!r}:
            a = Array.zeros_nd(shape)
            for method in (a.to_list, a.tolist):
                try:
                    method()
                except MemoryError as e:
                    print(e)
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"Array of shape {shape} has too many rows to convert to lists" for shape in HUGE for _ in range(2)]


@pytest.mark.parametrize("shape", HUGE + [[1, 2**62, 0], [0, 2**64 - 1]], ids=str)
def test_huge_lengths_without_elements(shape):
    a = Array.zeros_nd(shape)
    assert a.size == 0 and a.to_flat_list() == []
    assert a.flatten().shape == [1, 0] and a.copy().shape == shape
    assert a.squeeze().shape == [d for d in shape if d != 1]
    assert a.reshape([0]).shape == [0]
    assert a.nrows() == shape[0] and a.ncols() == shape[1]
    if len(shape) == 2:
        assert a.into_vector().to_list() == []
    assert repr(a).startswith("Array(")
    if shape[0]:
        assert a.get_row(shape[0] - 1) == []
    if shape[1]:
        assert a.get_col(shape[1] - 1) == []
    with pytest.raises(IndexError):
        a.get_col(shape[1])
    # NumPy refuses what it cannot hold, in its own words.
    with pytest.raises(ValueError):
        a.to_numpy()


@pytest.mark.parametrize("shape, key, expected", [
    ([2**64 - 1, 0], -1, [1, 0]),
    ([2**64 - 1, 0], -2**63, [1, 0]),
    ([2**63, 0], -2**63, [1, 0]),
    ([2**63, 0], 2**63 - 1, [1, 0]),
    ([0, 2**64 - 1], (slice(None), -1), [0, 1]),
    ([3, 0], -4, "Index -1 out of bounds"),
    ([2**62, 0], -2**63, "Index -4611686018427387904 out of bounds"),
    ([2**63, 0], (-1, 0), "Index 0 out of bounds"),
    ([2**64 - 1, 0], (2**63 - 1, 0), "Index 0 out of bounds"),
    ([2**63, 0], slice(1, 2), "Array dimension does not fit in an index"),
], ids=str)
def test_indexing_dimensions_longer_than_a_signed_index(shape, key, expected):
    a = Array.zeros_nd(shape)
    if isinstance(expected, list):
        assert a[key].shape == expected and a[key].to_list() == np.zeros(expected).tolist()
        return
    with pytest.raises((IndexError, OverflowError)) as e:
        a[key]
    assert str(e.value) == expected
