"""Array exchange with pandas, PyTorch, JAX and DLPack consumers, and the
scikit-learn conventions. Round trips both ways, the copies that keep the two
sides apart, the exact error messages, and what happens when a library is
missing. Tests that need a library skip when it is not installed."""

import json
import math
import sys
import textwrap

import numpy as np
import pytest

from zorva import Array

from support import run_python, same


def flat(a):
    return np.array(a.to_flat_list(), dtype=np.float64).reshape(a.shape)


X = np.array([[1.5, -2.0, 3.25], [4.0, math.inf, -0.0]])
SHAPES = [(), (0,), (5,), (2, 3), (3, 0), (2, 3, 4)]


def make(shape):
    return np.arange(float(np.prod(shape, dtype=int))).reshape(shape) - 2.5


def arr(x):
    return Array.from_numpy(np.array(x, dtype=np.float64, order="C"))


# ---- DLPack -------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_numpy_from_dlpack(shape):
    x = make(shape)
    a = arr(x)
    got = np.from_dlpack(a)
    assert got.dtype == np.float64 and got.shape == shape
    same(got, x)


def test_dlpack_export_is_a_fresh_copy():
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    got = np.from_dlpack(a)
    a[[0, 0]] = 99.0
    assert got[0, 0] == 1.0
    got[1, 1] = -7.0
    assert a.to_list() == [[99.0, 2.0], [3.0, 4.0]]


def test_dlpack_of_a_view_reads_in_the_views_order():
    a = Array(np.arange(12.0).reshape(3, 4).tolist())[::-1, 1::2]
    same(np.from_dlpack(a), np.arange(12.0).reshape(3, 4)[::-1, 1::2])


@pytest.mark.parametrize("kwargs", [
    {}, {"_stream": None}, {"_stream": 7}, {"stream": None}, {"max_version": (1, 0)}, {"max_version": (0, 8)},
    {"dl_device": (1, 0)}, {"copy": True}, {"copy": None},
])
def test_dlpack_keywords(kwargs):
    cap = Array([1.0, 2.0]).__dlpack__(**kwargs)
    assert type(cap).__name__ == "PyCapsule"


def test_dlpack_positional_stream():
    assert type(Array([1.0]).__dlpack__(None)).__name__ == "PyCapsule"


def test_dlpack_refuses_export_without_copy():
    msg = "^An Array cannot be exported through DLPack without a copy: its data is always copied$"
    with pytest.raises(BufferError, match=msg):
        Array([1.0]).__dlpack__(copy=False)
    with pytest.raises(BufferError, match=msg):
        np.from_dlpack(Array([1.0]), copy=False)


def test_dlpack_device():
    assert Array([1.0]).__dlpack_device__() == (1, 0)
    assert Array(2.0).__dlpack_device__() == (1, 0)
    with pytest.raises((BufferError, ValueError)):
        Array([1.0]).__dlpack__(dl_device=(2, 0))


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_torch_from_dlpack(shape):
    torch = pytest.importorskip("torch")
    x = make(shape)
    t = torch.from_dlpack(arr(x))
    assert t.dtype == torch.float64 and tuple(t.shape) == shape
    same(t.numpy(), x)


# ---- PyTorch ---------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_torch_round_trip(shape):
    torch = pytest.importorskip("torch")
    x = make(shape)
    t = arr(x).to_torch()
    assert t.dtype == torch.float64 and tuple(t.shape) == shape
    same(t.numpy(), x)
    back = Array.from_torch(t)
    assert back.shape == list(shape) and back.dtype == "float64"
    same(flat(back), x)


def test_to_torch_owns_its_memory():
    pytest.importorskip("torch")
    a = Array([[1.0, 2.0]])
    t = a.to_torch()
    t[0, 0] = 50.0
    assert a.to_list() == [[1.0, 2.0]]
    a[[0, 1]] = 9.0
    assert t.tolist() == [[50.0, 2.0]]


def test_from_torch_of_grad_views_and_other_dtypes():
    torch = pytest.importorskip("torch")
    t = torch.arange(6.0, requires_grad=True).reshape(2, 3)
    same(flat(Array.from_torch(t)), np.arange(6.0).reshape(2, 3))
    v = torch.arange(12.0, dtype=torch.float64).reshape(3, 4).T[1:]
    same(flat(Array.from_torch(v)), np.arange(12.0).reshape(3, 4).T[1:])
    same(flat(Array.from_torch(torch.tensor([1, 2], dtype=torch.int32))), [1.0, 2.0])
    z = Array.from_torch(torch.tensor(3.5))
    assert z.shape == [] and z.to_flat_list() == [3.5]


# Anything with `shape` and detach().cpu().flatten().tolist() is read as a
# tensor. The class's source serves this module and the child interpreters.
FAKE_TENSOR = """
class FakeTensor:
    def __init__(self, shape, values):
        self.shape = shape
        self.values = values

    def detach(self):
        return self

    def cpu(self):
        return self

    def flatten(self):
        return self

    def tolist(self):
        return self.values
"""
exec(FAKE_TENSOR)


def test_from_torch_takes_any_tensor_like():
    got = Array.from_torch(FakeTensor((2, 2), [1, 2.5, 3, 4]))
    assert got.to_list() == [[1.0, 2.5], [3.0, 4.0]]


@pytest.mark.parametrize("shape, values, count", [((2, 3), [1.0] * 5, 5), ((2, 3), [1.0] * 7, 7), ((0,), [1.0], 1),
                                                  ((), [], 0)])
def test_from_torch_checks_the_values_against_the_shape(shape, values, count):
    need = int(np.prod(shape, dtype=int))
    dims = "[" + ", ".join(str(d) for d in shape) + "]"
    with pytest.raises(ValueError) as e:
        Array.from_torch(FakeTensor(shape, values))
    assert str(e.value) == f"Tensor data holds {count} values but its shape {dims} needs {need}"


@pytest.mark.parametrize("obj, error", [
    (FakeTensor((2,), ["a", 1.0]), TypeError),
    (FakeTensor((-1,), []), OverflowError),
    (FakeTensor(3, [1.0]), TypeError),
    (FakeTensor((1,), 5), TypeError),
    (object(), AttributeError),
])
def test_from_torch_errors(obj, error):
    with pytest.raises(error):
        Array.from_torch(obj)


# The shape and the list tolist() gives are read while their items are
# converted, which runs Python code (__float__, __index__) that may change
# them: each is read from a copy taken first, so the values are those the
# objects held when they were handed over. In a child interpreter, since
# reading the changed objects in place crashed.
CHANGING_WHILE_READ = FAKE_TENSOR + textwrap.dedent("""
    import json
    from zorva import Array

    class Float:
        def __init__(self, value, action):
            self.value, self.action = value, action

        def __float__(self):
            self.action()
            return self.value

    class Index:
        def __init__(self, value, action):
            self.value, self.action = value, action

        def __index__(self):
            self.action()
            return self.value

    def fail():
        raise TypeError("no number")

    def clears():
        values = [1.0, 2.0, 3.0, 4.0]
        values[1] = Float(2.5, values.clear)
        return FakeTensor((2, 2), values)

    def clears_and_fails():
        values = [1.0, 2.0, 3.0]
        values[0] = Float(0.5, lambda: (values.clear(), fail()))
        return FakeTensor((3,), values)

    def clears_its_only_holder():
        values = [1.0, 2.0]
        values.append(Float(3.5, values.clear))
        return FakeTensor((3,), values)

    def shrinks():
        values = [1.0] * 6
        values[0] = Float(0.5, lambda: values.__delitem__(slice(1, None)))
        return FakeTensor((6,), values)

    def grows():
        values = [1.0, 1.0, 2.0, 1.0]
        values[0] = Float(-1.0, lambda: values.extend([9.0] * 100_000))
        return FakeTensor([4], values)

    def replaces():
        values = [1.0, 2.0, 3.0]
        values[0] = Float(0.0, lambda: values.__setitem__(slice(None), [Float(7.0, fail)] * 2))
        return FakeTensor((3,), values)

    def shape_clears():
        shape = [2, 3]
        shape[0] = Index(2, shape.clear)
        return FakeTensor(shape, [float(i) for i in range(6)])

    def shape_grows():
        shape = [2, 3]
        shape[1] = Index(3, lambda: shape.extend([5] * 100_000))
        return FakeTensor(shape, [float(i) for i in range(6)])

    def shape_claims_more():
        return FakeTensor((10,), [1.0, 2.0])

    def shape_claims_fewer():
        values = [1.0, 2.0, 3.0]
        return FakeTensor((2,), values)

    def outcome(make):
        try:
            a = Array.from_torch(make())
            return [a.shape, a.to_flat_list()]
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    cases = [clears, clears_and_fails, clears_its_only_holder, shrinks, grows, replaces, shape_clears, shape_grows,
             shape_claims_more, shape_claims_fewer]
    print(json.dumps({f.__name__: outcome(f) for f in cases}))
""")


def test_from_torch_reads_what_it_was_handed_even_when_items_change_it():
    done = run_python(CHANGING_WHILE_READ)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "clears": [[2, 2], [1.0, 2.5, 3.0, 4.0]],
        "clears_and_fails": "TypeError: argument 'tensor': no number",
        "clears_its_only_holder": [[3], [1.0, 2.0, 3.5]],
        "shrinks": [[6], [0.5, 1.0, 1.0, 1.0, 1.0, 1.0]],
        "grows": [[4], [-1.0, 1.0, 2.0, 1.0]],
        "replaces": [[3], [0.0, 2.0, 3.0]],
        "shape_clears": [[2, 3], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]],
        "shape_grows": [[2, 3], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]],
        "shape_claims_more": "ValueError: Tensor data holds 2 values but its shape [10] needs 10",
        "shape_claims_fewer": "ValueError: Tensor data holds 3 values but its shape [2] needs 2",
    }


# from_torch of real tensors: whatever road the values take, they are what
# float() of each item of t.detach().cpu().flatten().tolist() gives, bit for
# bit, in an Array of t's shape labelled float64.
FLOAT_VALUES = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, math.nan, 5e-324, 1e-40, 3.4e38, 1 / 3, 65504.0]


def torch_values(torch, dtype):
    """Twelve values of `dtype` that cover its edges."""
    if dtype.is_floating_point:
        return torch.tensor(FLOAT_VALUES, dtype=torch.float64).to(dtype)
    if dtype == torch.bool:
        return torch.tensor([i % 3 == 0 for i in range(12)])
    info = torch.iinfo(dtype)
    big = [2 ** 53 + 1, -(2 ** 53) - 3, 2 ** 62 + 2 ** 9] if info.bits == 64 else []
    ints = [0, 1, -1, info.min, info.max, info.max - 1, info.min + 1, 100] + big
    ints = [min(max(v, info.min), info.max) for v in ints]
    return torch.tensor((ints * 2)[:12], dtype=dtype)


LAYOUTS = {
    "contiguous": lambda t: t.reshape(3, 4),
    "transposed": lambda t: t.reshape(3, 4).T,
    "stepped": lambda t: t[::3],
    "broadcast": lambda t: t[:4].expand(3, 4),
    "0-d": lambda t: t[5],
    "empty": lambda t: t[:0].reshape(0, 3),
}
TORCH_DTYPES = ["float64", "float32", "float16", "bfloat16", "int8", "uint8", "int16", "int32", "int64", "bool"]


def as_items(torch, t):
    """What the documented road gives: float() of each listed item, shaped."""
    items = [float(x) for x in t.detach().cpu().flatten().tolist()]
    return np.array(items, dtype=np.float64).reshape(tuple(t.shape))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", TORCH_DTYPES)
def test_from_torch_gives_the_float_of_each_listed_item(dtype, layout):
    torch = pytest.importorskip("torch")
    t = LAYOUTS[layout](torch_values(torch, getattr(torch, dtype)))
    got = Array.from_torch(t)
    assert type(got) is Array and got.dtype == "float64" and got.shape == list(t.shape)
    same(flat(got), as_items(torch, t))


@pytest.mark.parametrize("dtype, bits", [("float64", 0x7FF0_0000_0000_0123), ("float64", 0xFFF8_0000_00AB_C000),
                                         ("float32", 0x7F80_0123), ("float32", 0xFFC0_4000)])
def test_from_torch_keeps_nan_payloads_as_the_items_do(dtype, bits):
    torch = pytest.importorskip("torch")
    raw = np.array([bits] * 3, dtype=np.uint64 if dtype == "float64" else np.uint32).view(dtype)
    t = torch.from_numpy(raw)
    got = np.array(Array.from_torch(t).to_flat_list())
    want = np.array([float(x) for x in t.tolist()])
    assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()


class FakeTensorOf(FakeTensor):
    """A stand-in whose flatten() hands over another object."""

    def flatten(self):
        return self.values


def test_from_torch_of_tensors_that_take_the_listed_road():
    torch = pytest.importorskip("torch")

    class Doubled(torch.Tensor):
        def tolist(self):
            return [2 * x for x in super().tolist()]

    # a subclass's own methods are used
    assert Array.from_torch(torch.arange(4.0).as_subclass(Doubled)).to_flat_list() == [0.0, 2.0, 4.0, 6.0]
    # a tensor NumPy cannot view (a lazily negated one)
    if hasattr(torch, "_neg_view"):
        same(flat(Array.from_torch(torch._neg_view(torch.arange(3.0)))), [-0.0, -1.0, -2.0])
    # complex items are not numbers float() takes
    with pytest.raises(TypeError, match="^argument 'tensor': "):
        Array.from_torch(torch.tensor([1 + 2j]))
    # a parameter, and a stand-in whose flatten() gives a real tensor
    p = torch.nn.Parameter(torch.arange(6.0).reshape(2, 3))
    same(flat(Array.from_torch(p)), np.arange(6.0).reshape(2, 3))
    real = torch.arange(4.0)
    assert Array.from_torch(FakeTensorOf((2, 2), real)).to_list() == [[0.0, 1.0], [2.0, 3.0]]
    with pytest.raises(ValueError, match=r"^Tensor data holds 4 values but its shape \[5\] needs 5$"):
        Array.from_torch(FakeTensorOf((5,), real))


def test_missing_library_raises_the_import_error(monkeypatch):
    for name in ("torch", "pandas", "jax.numpy"):
        monkeypatch.setitem(sys.modules, name, None)
    a = Array([[1.0]])
    for call in (a.to_torch, a.to_dataframe, a.to_series, a.to_jax):
        with pytest.raises(ImportError):
            call()
    # the others keep working, and the shape test comes before the import
    assert a.to_flat_py() == [1.0]
    with pytest.raises(ValueError, match="^Only 2-D arrays can become DataFrames$"):
        Array([1.0]).to_dataframe()


# ---- pandas -----------------------------------------------------------------------------------

def test_to_dataframe():
    pd = pytest.importorskip("pandas")
    df = arr(X).to_dataframe(columns=["a", "b", "c"])
    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == ["a", "b", "c"]
    same(df.to_numpy(), X)
    plain = arr(X).to_dataframe()
    assert list(plain.columns) == [0, 1, 2]
    assert list(arr(X).to_dataframe(columns=("x", "y", "z")).columns) == ["x", "y", "z"]
    with pytest.raises(ValueError):
        arr(X).to_dataframe(columns=["a"])  # pandas refuses the length


@pytest.mark.parametrize("shape", [(), (3,), (2, 2, 2)], ids=str)
def test_to_dataframe_needs_two_dimensions(shape):
    with pytest.raises(ValueError, match="^Only 2-D arrays can become DataFrames$"):
        arr(make(shape)).to_dataframe(columns=["a"])


def test_to_dataframe_columns_conversion_comes_first():
    with pytest.raises(TypeError, match="^argument 'columns': Can't convert a str into a list$"):
        Array([1.0]).to_dataframe("abc")
    with pytest.raises(TypeError, match="columns"):
        Array([[1.0]]).to_dataframe([1])


def test_from_dataframe():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    assert not df.to_numpy().flags.c_contiguous  # a Fortran-ordered block
    same(flat(Array.from_dataframe(df)), [[1, 4], [2, 5], [3, 6]])
    same(flat(Array.from_dataframe(arr(X).to_dataframe())), X)
    with pytest.raises(TypeError):
        Array.from_dataframe(pd.DataFrame({"a": [1, 2]}))


def test_to_series():
    pd = pytest.importorskip("pandas")
    s = Array([[1.0, 2.0], [3.0, 4.0]]).to_series()
    assert isinstance(s, pd.Series) and s.name is None
    assert s.tolist() == [1.0, 2.0, 3.0, 4.0]
    assert Array([[1.0, 2.0], [3.0, 4.0]])[::-1, ::-1].to_series(name="v").tolist() == [4.0, 3.0, 2.0, 1.0]
    assert Array([1.0]).to_series(name="v").name == "v"
    assert Array(2.0).to_series().tolist() == [2.0]
    with pytest.raises(TypeError, match="name"):
        Array([1.0]).to_series(name=3)


# Payloads and signs that a conversion through a narrower or canonicalising
# path would lose: quiet NaNs with payloads and a sign, a signalling NaN,
# -0.0, the smallest subnormal and both infinities.
SPECIAL_BITS = np.array([0x7FF8000000000001, 0xFFF8000000000000, 0x7FF4000000000000, 0x8000000000000000,
                         0x0000000000000001, 0x7FF0000000000000, 0xFFF0000000000000, 0x3FF0000000000000],
                        dtype=np.uint64).view(np.float64)
BIG = np.random.default_rng(5).standard_normal((400, 301))  # views past the parallel copy size

SERIES_SOURCES = {
    "empty": lambda: Array([]),
    "0x3": lambda: arr(np.zeros((0, 3))),
    "3x0": lambda: arr(np.zeros((3, 0))),
    "empty view": lambda: arr(make((4, 5)))[2:2],
    "0-d": lambda: Array(-0.0),
    "one": lambda: Array([2.5]),
    "odd 7": lambda: arr(make((7,))),
    "odd 1001": lambda: arr(np.random.default_rng(1).standard_normal(1001)),
    "2x3 with inf and -0.0": lambda: arr(X),
    "2x3x4": lambda: arr(make((2, 3, 4))),
    "special bits": lambda: arr(SPECIAL_BITS),
    "reversed": lambda: arr(SPECIAL_BITS)[::-1],
    "stepped": lambda: arr(make((11,)))[1::3],
    "transposed": lambda: arr(X).transpose(),
    "reversed stepped 2-D": lambda: arr(make((5, 6)))[::-2, 1::2],
    "3-D transposed": lambda: arr(make((2, 3, 4))).transpose(),
    "large reversed": lambda: arr(BIG)[::-1],
    "large stepped transposed": lambda: arr(BIG)[:, ::2].transpose(),
    "large contiguous": lambda: arr(BIG),
}


@pytest.mark.parametrize("name", [None, "v", "", "größe"])
@pytest.mark.parametrize("source", SERIES_SOURCES.values(), ids=SERIES_SOURCES.keys())
def test_to_series_matches_a_series_built_from_the_flat_list(source, name):
    # The Series must be exactly the one pandas builds from the row-major
    # list of Python floats: values bit for bit, dtype (an empty list's own),
    # default index, name and class.
    pd = pytest.importorskip("pandas")
    a = source()
    got = a.to_series() if name is None else a.to_series(name=name)
    want = pd.Series(a.to_flat_py()) if name is None else pd.Series(a.to_flat_py(), name=name)
    assert type(got) is pd.Series and type(got.index) is type(want.index)
    pd.testing.assert_series_equal(got, want, check_exact=True, check_index_type=True, check_series_type=True)
    assert got.name == want.name and got.dtype == want.dtype
    if len(want):
        same(got.to_numpy(), np.asarray(a).ravel())


def test_to_series_shares_nothing_with_the_array():
    pytest.importorskip("pandas")
    a = Array([1.0, 2.0, 3.0])
    s, t = a.to_series(), a.to_series()
    a[[0]] = 9.0
    s.iloc[1] = -1.0
    assert s.tolist() == [1.0, -1.0, 3.0] and t.tolist() == [1.0, 2.0, 3.0]
    assert a.to_flat_py() == [9.0, 2.0, 3.0]
    assert not np.shares_memory(s.to_numpy(), t.to_numpy())


# ---- JAX ------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_jax_round_trip(shape):
    jax = pytest.importorskip("jax")
    x = make(shape)
    x64 = jax.enable_x64(True) if hasattr(jax, "enable_x64") else jax.experimental.enable_x64()
    with x64:
        j = arr(x).to_jax()
        assert j.dtype == np.float64 and j.shape == shape
        same(np.asarray(j), x)
        same(flat(Array.from_jax(j)), x)
        same(np.asarray(jax.dlpack.from_dlpack(arr(x))), x)


def test_from_jax_refuses_other_dtypes():
    jnp = pytest.importorskip("jax.numpy")
    with pytest.raises(TypeError):
        Array.from_jax(jnp.arange(3, dtype=jnp.int32))
    same(flat(Array.from_jax([[1.0, 2.0]])), [[1.0, 2.0]])  # any array-like


# ---- scikit-learn conventions and the flat list -------------------------------------------------------

@pytest.mark.parametrize("shape, expected", [((), (0, 1)), ((5,), (5, 1)), ((0,), (0, 1)), ((2, 3), (2, 3)),
                                             ((4, 2, 7), (4, 2))])
def test_sklearn_shape(shape, expected):
    assert arr(make(shape)).sklearn_shape() == expected


@pytest.mark.parametrize("x, message", [
    (np.ones((2, 2)), None),
    (np.zeros((0, 3)), None),
    (np.array([[1.0, math.inf]]), "Array contains NaN or Inf values"),
    (np.array([[1.0], [-math.inf]]), "Array contains NaN or Inf values"),
    (np.array([[math.nan, 1.0]]), "Array contains NaN or Inf values"),
    (np.array([1.0, 2.0]), "sklearn requires 2-D array"),
    (np.array([math.nan]), "sklearn requires 2-D array"),
    (np.ones((1, 1, 1)), "sklearn requires 2-D array"),
])
def test_validate_sklearn(x, message):
    if message is None:
        assert arr(x).validate_sklearn() is None
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            arr(x).validate_sklearn()


def test_validate_sklearn_of_a_view_sees_only_the_view():
    a = Array([[1.0, math.nan], [2.0, 3.0]])
    assert a[:, :1].validate_sklearn() is None


def test_to_flat_py():
    a = Array(np.arange(6.0).reshape(2, 3).tolist())
    assert a[::-1, ::-1].to_flat_py() == [5.0, 4.0, 3.0, 2.0, 1.0, 0.0]
    assert Array(2.5).to_flat_py() == [2.5]
    assert Array([]).to_flat_py() == []


def test_method_order():
    names = [n for n in vars(Array) if n in {
        "to_numpy", "from_numpy", "__array__", "to_dataframe", "from_dataframe", "to_series", "to_torch",
        "from_torch", "__dlpack__", "__dlpack_device__", "to_jax", "from_jax", "sklearn_shape",
        "validate_sklearn", "to_flat_py"}]
    assert names == ["to_numpy", "from_numpy", "__array__", "to_dataframe", "from_dataframe", "to_series",
                     "to_torch", "from_torch", "__dlpack__", "__dlpack_device__", "to_jax", "from_jax",
                     "sklearn_shape", "validate_sklearn", "to_flat_py"]
    assert Array.to_dataframe.__text_signature__ == "($self, columns=None)"
