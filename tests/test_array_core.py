"""Array construction (nested lists, numbers, Vectors, from_list), the static
constructors and the array submodule's functions, the getters, the dtype
label, the text form and the submodule itself."""

import math

import numpy as np
import pytest

import zorva
import zorva.array as za
from zorva import Array, Vector

from support import array_values, run_python, same

INHOMOGENEOUS = "Inhomogeneous shape in nested list"


# ---- construction from Python data ------------------------------------------------------

@pytest.mark.parametrize("data, shape", [
    ([], [0, 0]),
    ([[]], [1, 0]),
    ([[], []], [2, 0]),
    ([[[]]], [1, 1, 0]),
    (3, []),
    (2.5, []),
    (True, []),
    ([1, 2, 3], [3]),
    ([[1, 2], [3, 4]], [2, 2]),
    ([[[1, 2, 3], [4, 5, 6]], [[7, 8, 9], [10, 11, 12]]], [2, 2, 3]),
    ([[1.5, True], [np.float64(2), np.int64(7)]], [2, 2]),
    ([[[[0.5]]]], [1, 1, 1, 1]),
    ([[1, 2]] * 20, [20, 2]),
])
def test_nested_lists_against_numpy(data, shape):
    a = Array(data)
    assert a.shape == shape and a.ndim == len(shape) and a.size == math.prod(shape)
    assert a.dtype == "float64"
    expected = np.array(data, dtype=np.float64).reshape(shape)
    same(array_values(a), expected)
    assert len(a) == (shape[0] if shape else 0)


@pytest.mark.parametrize("data", [
    [[1, 2], [3]],
    [[1, 2], 3],
    [1, [2, 3]],
    [[1], [[2]]],
    [[[1, 2]], [[3], [4]]],
    [[[]], [1]],
    [[], [1]],
])
def test_inhomogeneous_lists(data):
    with pytest.raises(ValueError) as e:
        Array(data)
    assert str(e.value) == INHOMOGENEOUS


@pytest.mark.parametrize("data, kind", [
    ([[1, "a"], [2, 3]], "str"),
    ([1, None], "NoneType"),
    ((1, 2), "tuple"),
    ([[1, 2], [3, (4,)]], "tuple"),
    ("12", "str"),
])
def test_items_that_are_not_numbers_give_the_interpreters_error(data, kind):
    with pytest.raises(TypeError) as e:
        Array(data)
    assert kind in str(e.value)


def test_items_with_float_or_index_conversion():
    class F:
        def __float__(self):
            return 2.5

    class I:
        def __index__(self):
            return 7

    same(array_values(Array([[F(), I()], [1, 2]])), [[2.5, 7.0], [1.0, 2.0]])


def test_deep_nesting_is_refused_without_a_crash():
    deep = 1.0
    for _ in range(200_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        Array(deep)
    selfish = []
    selfish.append(selfish)
    with pytest.raises(RecursionError):
        Array(selfish)
    # Nesting within the interpreter's limit is an array of many dimensions.
    ok = 1.0
    for _ in range(100):
        ok = [ok]
    assert Array(ok).shape == [1] * 100


@pytest.mark.parametrize("rows", [[0.0, 1.0], [[0.0, 1.0], [2.0, 3.0]]], ids=["flat", "rectangular"])
def test_float_conversion_that_mutates_the_list_being_read(rows):
    outer = list(rows) if isinstance(rows[0], float) else [list(r) for r in rows]

    class Evil:
        def __float__(self):
            # Drops every other reference to the lists and their items.
            if isinstance(outer[0], list):
                for r in outer:
                    r.clear()
            outer.clear()
            return 9.0

    if isinstance(outer[0], list):
        outer[0][0] = Evil()
    else:
        outer[0] = Evil()
    try:
        a = Array(outer)
    except ValueError as e:
        assert str(e) == INHOMOGENEOUS
    else:
        # Whatever was read, the array is consistent with its shape.
        assert len(a.to_flat_list()) == a.size


def test_float_conversion_that_grows_the_list_reads_the_recorded_length():
    data = [[0.0, 1.0], [2.0, 3.0]]

    class Grow:
        def __float__(self):
            data[0].append(100.0)
            return 7.0

    data[0][0] = Grow()
    a = Array(data)
    assert a.shape == [2, 2]
    same(array_values(a), [[7.0, 1.0], [2.0, 3.0]])


def test_vector_input():
    assert Array(Vector([1, 2, 3])).shape == [3]
    assert Array(Vector([])).shape == [0]
    v = Vector.arange(0, 40)
    a = Array(v)
    same(array_values(a), np.arange(40.0))
    a[0,] = 99.0
    assert v[0] == 0.0


def test_virtual_vectors_beyond_the_limit_are_refused():
    with pytest.raises(zorva.FatalError) as e:
        Array(Vector.arange(0, 300_000_000))
    assert str(e.value).startswith("MEMORY PROTECTION: Refusing to materialize a range of 300000000 elements (~2 GB)")


def test_dtype_keyword():
    assert Array([1, 2], dtype="f32").dtype == "float32"
    assert Array([[1, 2]], dtype="float16").dtype == "float16"
    assert Array(Vector([1, 2]), dtype="f16").dtype == "float16"
    assert Array([1, 2], foo=1).dtype == "float64"
    for data in ([1, 2], [[1]], 3.0):
        with pytest.raises(ValueError) as e:
            Array(data, dtype="int8")
        assert str(e.value) == "Unsupported dtype: 'int8'"
        with pytest.raises(TypeError) as e:
            Array(data, dtype=5)
        assert str(e.value) == "'int' object cannot be converted to 'PyString'"
    # A label that is not a str is ignored on the Vector and empty-list roads.
    assert Array([], dtype=5).dtype == "float64"
    assert Array(Vector([1]), dtype=5).dtype == "float64"
    for text in ("F64", "double", "float"):
        with pytest.raises(ValueError, match=f"^Unsupported dtype: '{text}'$"):
            Array([1], dtype=text)


def test_constructor_binding_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'data'"):
        Array()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        Array([1], [2])
    assert Array(data=[1, 2]).shape == [2]


def test_subclass():
    class A(Array):
        pass

    a = A([1, 2])
    assert isinstance(a, A) and type(a) is A
    assert type(a[0:1]) is Array and type(a.copy()) is Array
    assert a.shape == [2]


@pytest.mark.parametrize("data, shape, expected", [
    ([1, 2, 3, 4, 5, 6], [2, 3], [[1, 2, 3], [4, 5, 6]]),
    ((1, 2, 3, 4), (2, 2), [[1, 2], [3, 4]]),
    ([7], [], 7.0),
    (range(24), [2, 3, 4], np.arange(24.0).reshape(2, 3, 4)),
])
def test_from_list(data, shape, expected):
    a = Array.from_list(data, shape)
    assert a.shape == list(shape)
    same(array_values(a), expected)


@pytest.mark.parametrize("data, shape, error, message", [
    ([1, 2, 3], [2, 2], ValueError, "data len 3 != shape product 4"),
    ([1, 2], [3], ValueError, "data len 2 != shape product 3"),
    ("abc", [3], TypeError, "argument 'data': Can't convert a str into a list"),
    (5, [1], TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
    ([1, "x"], [2], TypeError, "argument 'data': must be real number, not str"),
    ([1, 2], 2, TypeError, "argument 'shape': 'int' object cannot be converted to 'Sequence'"),
    ([1, 2], [2.0], TypeError, "argument 'shape': 'float' object cannot be interpreted as an integer"),
    ([1], [1 << 40, 1 << 40], ValueError, "data len 1 != shape product beyond 2^64"),
])
def test_from_list_errors(data, shape, error, message):
    with pytest.raises(error) as e:
        Array.from_list(data, shape)
    assert str(e.value) == message


def test_from_list_negative_length_is_the_interpreters_overflow():
    with pytest.raises(OverflowError):
        Array.from_list([1], [-1])


# ---- constructors -------------------------------------------------------------------------

@pytest.mark.parametrize("make, shape, value", [
    (lambda: za.zeros(2, 3), [2, 3], 0.0),
    (lambda: za.ones(2, 3), [2, 3], 1.0),
    (lambda: Array.zeros(2, 3, 4), [2, 3, 4], 0.0),
    (lambda: Array.zeros(), [], 0.0),
    (lambda: Array.ones(), [], 1.0),
    (lambda: Array.ones(3, 11), [3, 11], 1.0),
    (lambda: Array.full(2, 3, 7.5), [2, 3], 7.5),
    (lambda: Array.full(40, -0.0), [40], -0.0),
    (lambda: Array.zeros_nd([2, 3, 4]), [2, 3, 4], 0.0),
    (lambda: Array.ones_nd((5,)), [5], 1.0),
    (lambda: Array.zeros(0, 5), [0, 5], 0.0),
])
def test_fills(make, shape, value):
    a = make()
    assert a.shape == shape and a.dtype == "float64"
    same(array_values(a), np.full(shape, value))


def test_fill_labels_and_arguments():
    assert Array.zeros(2, 2, dtype="f16").dtype == "float16"
    assert Array.ones(2, foo=3).shape == [2]
    with pytest.raises(TypeError) as e:
        Array.zeros(2, dtype=1)
    assert str(e.value) == "'int' object cannot be converted to 'PyString'"
    for args in ((4,), ()):
        with pytest.raises(TypeError) as e:
            Array.full(*args)
        assert str(e.value) == "full() requires at least 1 dimension and a value"
    with pytest.raises(TypeError, match="must be real number, not str"):
        Array.full(2, "x")
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        Array.full(2.5, 1.0)
    with pytest.raises(OverflowError):
        Array.full(-2, 1.0)
    assert Array.full(np.int64(2), True, np.float32(0.5)).shape == [2, 1]
    with pytest.raises(TypeError, match="argument 'shape'"):
        Array.zeros(2.0)
    with pytest.raises(OverflowError):
        Array.zeros(-1)
    with pytest.raises(TypeError, match="argument 'rows'"):
        za.zeros("2", 3)


@pytest.mark.parametrize("make", [
    lambda: Array.zeros(1 << 32, 1 << 32),
    lambda: Array.ones(1 << 40, 1 << 40, 1 << 40),
    lambda: Array.randn(1 << 62, 8),
    lambda: Array.zeros_nd([1 << 63, 2]),
    lambda: Array.eye(1 << 33),
    lambda: Array.arange(0, math.inf, 1),
    lambda: za.zeros(1 << 40, 1 << 40),
])
def test_shapes_that_cannot_be_allocated_raise_memory_error(make):
    with pytest.raises(MemoryError):
        make()


def test_empty_shapes_with_huge_lengths_are_fine():
    a = Array.zeros(0, 1 << 62, 1 << 62)
    assert a.size == 0 and a.shape == [0, 1 << 62, 1 << 62]
    assert a.to_flat_list() == []


@pytest.mark.parametrize("args, expected", [
    ((0, 5, 1), [0, 1, 2, 3, 4]),
    ((0, 1, 0.3), [0.0, 0.3, 0.6, 0.8999999999999999]),
    ((5, 0, 1), []),
    ((0, 5, -1), []),
    ((5, 0, -2), [5, 3, 1]),
    ((0, math.nan, 1), []),
    ((-1.5, 1, 0.5), [-1.5, -1.0, -0.5, 0.0, 0.5]),
])
def test_ranges(args, expected):
    for make in (Array.arange, Array.range, za.arange, za.range):
        a = make(*args)
        assert a.shape == [1, len(expected)]
        same(array_values(a), np.array([expected], dtype=np.float64).reshape(1, len(expected)))


def test_range_step_zero():
    for make in (Array.arange, Array.range, za.arange, za.range):
        for step in (0, -0.0):
            with pytest.raises(ValueError) as e:
                make(0, 5, step)
            assert str(e.value) == "step=0"


@pytest.mark.parametrize("start, stop, n", [(0, 1, 5), (3, 7, 1), (0, 1, 0), (-2, 9, 12), (1, 1, 3)])
def test_linspace(start, stop, n):
    a = Array.linspace(start, stop, n)
    assert a.shape == [1, n]
    d = (stop - start) / (n - 1) if n > 1 else 0.0
    same(array_values(a), np.array([[start + d * i for i in range(n)]]).reshape(1, n))


@pytest.mark.parametrize("n", [0, 1, 3, 7])
def test_eye(n):
    a = Array.eye(n)
    assert a.shape == [n, n]
    same(array_values(a), np.eye(n))


@pytest.mark.parametrize("shape", [(), (10, 10), (100, 100), (8191,), (8192,), (3, 5, 7)])
def test_random_arrays(shape):
    for make in (Array.randn, Array.rand_uniform, za.randn, za.rand_uniform):
        a = make(*shape)
        assert a.shape == list(shape)
        x = array_values(a)
        assert np.all(np.isfinite(x))
    u = array_values(Array.rand_uniform(*shape))
    assert np.all((u >= 0) & (u < 1))
    # Draws are multiples of 2^-53.
    assert np.all(u * 2.0 ** 53 == np.floor(u * 2.0 ** 53))
    if math.prod(shape) >= 8192:
        assert np.unique(u).size > 0.99 * u.size
        g = array_values(Array.randn(*shape))
        assert abs(g.mean()) < 0.1 and 0.9 < g.std() < 1.1


def test_random_arrays_on_every_pool_size():
    code = """
        import json
        from zorva import Array
        u = Array.rand_uniform(50_000).to_flat_list()
        g = Array.randn(300, 300).to_flat_list()
        print(json.dumps([min(u) >= 0 and max(u) < 1, len(set(u)) == len(u), len(set(g)) == len(g)]))
    """
    for threads in ("1", "3", "8"):
        done = run_python(code, ZORVA_NUM_THREADS=threads)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "[true, true, true]"


# ---- getters, text --------------------------------------------------------------------------

def test_zero_dimensional_getters():
    a = Array(4.0)
    assert (a.shape, a.ndim, a.size, len(a), a.dtype) == ([], 0, 1, 0, "float64")
    assert a[()] == 4.0


# Values next to a rounding tie of the fourth decimal, on either side.
TIES = [0.00005, 0.00015, 2.00005, 1.23445, -0.00005, 0.99995]


@pytest.mark.parametrize("make, text", [
    (lambda: Array(3.5), "Array(3.5)"),
    (lambda: Array(1.0), "Array(1)"),
    (lambda: Array(-0.0), "Array(-0)"),
    (lambda: Array(1e-7), "Array(0.0000001)"),
    (lambda: Array([1, 2.5, -3]), "Array([1.0000, 2.5000, -3.0000])"),
    (lambda: Array([-0.0, math.nan, math.inf, -math.inf]), "Array([-0.0000, NaN, inf, -inf])"),
    (lambda: Array(TIES), "Array([" + ", ".join(f"{x:.4f}" for x in TIES) + "])"),
    (lambda: Array(Vector([])), "Array([])"),
    (lambda: Array(list(range(10))), "Array([" + ", ".join(f"{i}.0000" for i in range(10)) + "])"),
    (lambda: Array(list(range(11))), "Array([0, 1, ..., 9, 10], len=11)"),
    (lambda: Array([0.1 * i for i in range(100)]), f"Array([0, 0.1, ..., {0.1 * 98!r}, {0.1 * 99!r}], len=100)"),
    (lambda: Array([1e-7, 2.0] + [0.0] * 8 + [1e21, -1.5]), "Array([0.0000001, 2, ..., 1000000000000000000000, -1.5], len=12)"),
    (lambda: Array([[1, 2], [3, 4]]), "Array([\n       [ 1.0000,  2.0000],\n       [ 3.0000,  4.0000]])"),
    (lambda: Array([[0.5]]), "Array([\n       [ 0.5000]])"),
    (lambda: Array([[12345.0, math.nan]]), "Array([\n       [12345.0000,     NaN]])"),
    (lambda: Array.zeros(0, 3), "Array([\n])"),
    (lambda: Array.zeros(2, 0), "Array([\n       [],\n       []])"),
    (lambda: Array.zeros(2, 3, 4), "Array(shape=[2, 3, 4], type=float64)"),
    (lambda: Array.zeros(2, 3, 4, dtype="f32"), "Array(shape=[2, 3, 4], type=float64)"),
    (lambda: Array([[1, 2, 3], [4, 5, 6]])[:, ::-1], "Array([\n       [ 3.0000,  2.0000,  1.0000],\n"
                                                      "       [ 6.0000,  5.0000,  4.0000]])"),
])
def test_text(make, text):
    a = make()
    assert repr(a) == text and str(a) == text


def test_text_of_large_matrices_elides_rows_and_columns():
    a = Array.from_list(list(range(121)), [11, 11])
    lines = repr(a).split("\n")
    assert lines[0] == "Array(["
    rows = lines[1:]
    assert len(rows) == 7
    assert rows[3] == "       ...,"
    cell = lambda x: f"{x:7.4f}"  # noqa: E731
    expected_first = "       [" + ", ".join([cell(0), cell(1), cell(2), "  ...  ", cell(8), cell(9), cell(10)]) + "],"
    assert rows[0] == expected_first
    assert rows[-1].endswith(cell(120) + "]])")
    assert rows[4].startswith("       [" + cell(88) + ",")


# ---- the submodule -----------------------------------------------------------------------

def test_submodule_contents():
    assert za.Array is zorva.Array
    assert za.__all__[0] == "Array"
    assert "__doc__" not in za.__all__
    expected = ["Array", "linalg", "nn", "arange", "range", "zeros", "ones", "randn", "rand_uniform"]
    assert [n for n in za.__all__ if n in expected] == expected
    assert za.linalg is not zorva.linalg and za.nn is not zorva.nn
    assert Array.__module__ == "zorva.array"
    assert zorva.__all__.index("Array") == zorva.__all__.index("Vector") + 1


@pytest.mark.parametrize("fn, signature", [
    (za.arange, "arange(start, stop, step)"),
    (za.range, "range(start, stop, step)"),
    (za.zeros, "zeros(rows, cols)"),
    (za.ones, "ones(rows, cols)"),
    (za.randn, "randn(*shape)"),
    (za.rand_uniform, "rand_uniform(*shape)"),
    (Array.zeros, "zeros(*shape, **kwargs)"),
    (Array.full, "full(*args)"),
    (Array.eye, "eye(n)"),
    (Array.linspace, "linspace(start, stop, n)"),
    (Array.zeros_nd, "zeros_nd(shape)"),
    (Array.from_list, "from_list(data, shape)"),
    (Array.reshape, "reshape($self, new_shape)"),
    (Array.slice_rows, "slice_rows($self, start, end)"),
    (Array.from_numpy, "from_numpy(arr)"),
    (Array.__array__, "__array__($self, dtype=None, copy=None)"),
])
def test_doc_signatures(fn, signature):
    assert fn.__name__ + fn.__text_signature__ == signature


def test_class_doc_and_starts():
    assert Array.__text_signature__ == "(data, **kwargs)"
    assert za.zeros.__doc__.startswith("Create a new Array of zeros with given rows and columns.")
    assert Array.zeros_nd.__doc__.endswith("N-D zeros: shape as list e.g. [2,3,4]")
    assert "one-dimensional" not in Array.arange.__doc__


def test_no_comparison_or_hash_slots():
    a = Array([1.0])
    b = Array([1.0])
    assert a == a and a != b
    assert hash(a) == hash(a)


def test_reading_an_array_while_it_is_written_is_refused():
    # The value's float conversion runs under the write's exclusive borrow.
    a = Array([1.0, 2.0])

    class Peek:
        def __float__(self):
            return a[0]

    with pytest.raises(RuntimeError) as e:
        a[0,] = Peek()
    assert str(e.value) == "Already mutably borrowed"
    assert a.to_flat_list() == [1.0, 2.0]
    a[0,] = 5.0  # the borrow was given back
    assert a[0] == 5.0
