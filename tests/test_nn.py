"""The neural-network toolkit: Array's activation, row, loss, padding and
pooling methods, the nn functions and the nn.initializers, against NumPy
formulas; their shapes, views, errors and pool independence."""

import inspect
import math

import numpy as np
import pytest

import zorva
import zorva.array as za
from zorva import Array, Vector

from support import array_values, is_subsequence, json_per_thread_count, projected, runtime_errors_while_item_set, same

NAN, INF = math.nan, math.inf
DIMS_3 = "expected an array of at most 2 dimensions, got 3"
DIVISIBLE = "rows and cols must be divisible by kernel_size"

NN_METHODS = [
    "relu", "relu_deriv", "leaky_relu", "leaky_relu_deriv", "elu", "selu", "gelu", "swish", "mish",
    "softplus", "hardswish", "sigmoid", "sigmoid_deriv",
    "softmax", "log_softmax", "layer_norm", "batch_norm", "dropout",
    "mse_loss", "mae_loss", "huber_loss", "binary_cross_entropy", "cross_entropy_loss", "mse_grad",
    "softmax_ce_grad",
    "pad", "max_pool2d", "avg_pool2d",
]
NN_FUNCTIONS = ["relu", "sigmoid", "leaky_relu", "gelu", "softmax", "mse_loss", "cross_entropy_loss",
                "batch_norm", "layer_norm", "dropout"]
INITIALIZERS = ["glorot_uniform", "glorot_normal", "he_uniform", "he_normal"]


def arr(x):
    return Array.from_numpy(np.array(x, dtype=np.float64, order="C"))


def near(got, expected, rtol=1e-13, atol=1e-300):
    """Equal NaN and infinity positions, finite values within rtol (for sums
    whose order differs from NumPy's and maths functions of another library)."""
    got = np.asarray(got, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert got.shape == expected.shape
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    inf = np.isinf(expected)
    assert np.array_equal(got[inf], expected[inf])
    fin = np.isfinite(expected)
    assert np.allclose(got[fin], expected[fin], rtol=rtol, atol=atol, equal_nan=False), \
        np.max(np.abs(got[fin] - expected[fin]))


# ---- activations ----------------------------------------------------------------------------

SPECIALS = [0.0, -0.0, NAN, INF, -INF, 1e-300, -1e-300, 5e-324, 1e-9, -1e-9, 0.5, -0.5, 3.0, -3.0,
            -2.999999, 6.0, 20.0, -20.0, 40.0, -40.0, 700.0, 710.0, -710.0, 745.0, -745.0, 1000.0, -1000.0,
            1e308, -1e308]
X = np.concatenate([SPECIALS, np.random.default_rng(7).standard_normal(3000) * 6])


def np_softplus(x):
    with np.errstate(all="ignore"):
        return np.where(x > 0, x, 0.0) + np.log1p(np.exp(-np.abs(x)))


def np_sigmoid(x):
    with np.errstate(all="ignore"):
        return 1.0 / (np.exp(-x) + 1.0)


def np_hardswish(x):
    with np.errstate(all="ignore"):
        m = x + 3.0
        m = np.where(m < 0, 0.0, m)
        m = np.where(m > 6, 6.0, m)
        return x * (m / 6.0)


def np_gelu(x):
    with np.errstate(all="ignore"):
        return (x * 0.5) * (np.tanh((x + (x * (x * x)) * 0.044715) * 0.7978845608028654) + 1.0)


def np_elu(x, alpha):
    with np.errstate(all="ignore"):
        return np.where(x >= 0, x, alpha * (np.exp(x) - 1.0))


def np_selu(x):
    with np.errstate(all="ignore"):
        return np.where(x >= 0, x, (np.exp(x) - 1.0) * 1.6732632423543772) * 1.0507009873554805


def np_swish(x):
    with np.errstate(all="ignore"):
        return x / (np.exp(-x) + 1.0)


def np_mish(x):
    with np.errstate(all="ignore"):
        return x * np.tanh(np_softplus(x))


def np_leaky(x, alpha):
    with np.errstate(all="ignore"):
        return np.where(x >= 0, x, alpha * x)


def np_sigmoid_deriv(x):
    s = np_sigmoid(x)
    return s * (1.0 - s)


# (method, its arguments, the NumPy formula, exact): the exact ones involve
# only comparisons and rounded arithmetic, the others exp, log1p or tanh.
ACTIVATIONS = [
    ("relu", (), lambda x: np.where(x > 0, x, 0.0), True),
    ("relu_deriv", (), lambda x: np.where(x > 0, 1.0, 0.0), True),
    ("leaky_relu", (0.1,), lambda x: np.where(x >= 0, x, 0.1 * x), True),
    ("leaky_relu", (-2.5,), lambda x: np_leaky(x, -2.5), True),
    ("leaky_relu_deriv", (0.1,), lambda x: np.where(x >= 0, 1.0, 0.1), True),
    ("hardswish", (), np_hardswish, True),
    ("elu", (1.0,), lambda x: np_elu(x, 1.0), False),
    ("elu", (0.3,), lambda x: np_elu(x, 0.3), False),
    ("selu", (), np_selu, False),
    ("gelu", (), np_gelu, False),
    ("swish", (), np_swish, False),
    ("mish", (), np_mish, False),
    ("softplus", (), np_softplus, False),
    ("sigmoid", (), np_sigmoid, False),
    ("sigmoid_deriv", (), np_sigmoid_deriv, False),
]


@pytest.mark.parametrize("n", [len(X), 8191, 8192, 20000])
@pytest.mark.parametrize("name, args, formula, exact", ACTIVATIONS)
def test_activations_against_numpy(name, args, formula, exact, n):
    x = np.resize(X, n)
    got = getattr(arr(x), name)(*args)
    assert isinstance(got, Array) and got.shape == [n] and got.dtype == "float64"
    if exact:
        same(array_values(got), formula(x))
    else:
        near(array_values(got), formula(x), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("name, args, x, expected", [
    ("relu", (), -0.0, 0.0),
    ("relu", (), NAN, 0.0),
    ("relu", (), -1.0, 0.0),
    ("relu_deriv", (), 0.0, 0.0),
    ("relu_deriv", (), NAN, 0.0),
    ("leaky_relu", (0.1,), -0.0, -0.0),
    ("leaky_relu", (0.1,), -2.0, -0.2),
    ("leaky_relu", (0.1,), NAN, NAN),
    ("leaky_relu_deriv", (0.1,), 0.0, 1.0),
    ("leaky_relu_deriv", (0.1,), -0.0, 1.0),
    ("leaky_relu_deriv", (0.1,), NAN, 0.1),
    ("leaky_relu_deriv", (NAN,), -1.0, NAN),
    ("elu", (2.0,), -INF, -2.0),
    ("elu", (2.0,), NAN, NAN),
    ("selu", (), NAN, NAN),
    ("sigmoid", (), 0.0, 0.5),
    ("sigmoid", (), -INF, 0.0),
    ("sigmoid", (), INF, 1.0),
    ("sigmoid_deriv", (), 0.0, 0.25),
    ("gelu", (), -INF, NAN),
    ("gelu", (), INF, INF),
    ("swish", (), -INF, NAN),
    ("swish", (), INF, INF),
    ("mish", (), -INF, NAN),
    ("mish", (), INF, INF),
    ("hardswish", (), -INF, NAN),
    ("hardswish", (), NAN, NAN),
    # softplus is computed without overflow: large inputs give themselves.
    ("softplus", (), 1000.0, 1000.0),
    ("softplus", (), 710.0, 710.0),
    ("softplus", (), 1e308, 1e308),
    ("softplus", (), -INF, 0.0),
    ("softplus", (), INF, INF),
    ("mish", (), 1000.0, 1000.0),
])
def test_activation_edges(name, args, x, expected):
    got = getattr(Array([x]), name)(*args)
    same(array_values(got), [expected])


@pytest.mark.parametrize("name, args", [(name, args) for name, args, _, _ in ACTIVATIONS])
@pytest.mark.parametrize("shape", [[], [0], [0, 3], [2, 3], [2, 3, 4], [1, 1, 1, 5]])
def test_activations_keep_any_shape(name, args, shape):
    x = np.resize(X, shape) if math.prod(shape) else np.zeros(shape)
    got = getattr(arr(x), name)(*args)
    assert got.shape == shape
    expected = dict((n, f) for n, _, f, _ in ACTIVATIONS)[name]
    if args:
        expected = {a: f for n, a, f, _ in ACTIVATIONS if n == name}[args]
    near(array_values(got), expected(x), atol=1e-15)


VIEW_KEYS = [
    (slice(1, 3),),                          # rows 1 and 2: a view beginning inside its buffer
    (slice(None, None, -1), slice(None)),    # reversed rows
    (slice(None), slice(None, None, 2)),     # every other column
    (slice(3, 0, -2), slice(4, 0, -1)),
]


@pytest.mark.parametrize("key", VIEW_KEYS)
@pytest.mark.parametrize("name", ["relu", "gelu", "sigmoid", "softplus"])
def test_activations_of_views_read_the_view(name, key):
    base = np.arange(-10.0, 10.0).reshape(4, 5) / 3
    got = getattr(arr(base)[key], name)()
    expected = dict((n, f) for n, _, f, _ in ACTIVATIONS)[name](base[key])
    near(array_values(got), expected, atol=1e-15)


def test_result_label_is_float64_and_receiver_unchanged():
    a = Array([[-1.0, 2.0]], dtype="float32")
    for name in ("relu", "softmax", "dropout"):
        args = (0.5,) if name == "dropout" else ()
        assert getattr(a, name)(*args).dtype == "float64"
    assert a.dtype == "float32"
    same(array_values(a), [[-1.0, 2.0]])


def test_doc_examples_print_as_documented():
    assert repr(za.Array([-1.0, 0.0, 1.0]).relu()) == "Array([0.0000, 0.0000, 1.0000])"
    assert repr(za.Array([-1.0, 0.0, 1.0]).sigmoid()) == "Array([0.2689, 0.5000, 0.7311])"
    assert za.Array([[-0.1, -2.3, -4.5]]).cross_entropy_loss([0]) == 0.1
    assert np.array_equal(np.round(array_values(za.Array([[1.0, 2.0, 3.0]]).softmax()), 4),
                          [[0.0900, 0.2447, 0.6652]])


@pytest.mark.parametrize("bad", ["x", None, [1.0]])
@pytest.mark.parametrize("name", ["leaky_relu", "leaky_relu_deriv", "elu"])
def test_alpha_must_convert_to_float(name, bad):
    with pytest.raises(TypeError) as e:
        getattr(Array([1.0]), name)(bad)
    assert str(e.value).startswith("argument 'alpha': ")


# ---- softmax, log_softmax, layer_norm, batch_norm ------------------------------------------------

def np_softmax(x):
    with np.errstate(all="ignore"):
        m = np.fmax.reduce(x, axis=1, initial=-INF, keepdims=True)
        e = np.exp(x - m)
        return e / e.sum(axis=1, keepdims=True)


def np_log_softmax(x):
    with np.errstate(all="ignore"):
        m = np.fmax.reduce(x, axis=1, initial=-INF, keepdims=True)
        return (x - m) - np.log(np.exp(x - m).sum(axis=1, keepdims=True))


def np_layer_norm(x, eps):
    with np.errstate(all="ignore"):
        mean = x.mean(axis=1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
        return (x - mean) / np.sqrt(var + eps)


ROW_KERNELS = [
    ("softmax", (), np_softmax),
    ("log_softmax", (), np_log_softmax),
    ("layer_norm", (1e-5,), lambda x: np_layer_norm(x, 1e-5)),
    ("layer_norm", (0.0,), lambda x: np_layer_norm(x, 0.0)),
]
ROW_DATA = np.random.default_rng(3).standard_normal((40, 70)) * 4


@pytest.mark.parametrize("key", [(slice(None),)] + VIEW_KEYS)
@pytest.mark.parametrize("name, args, formula", ROW_KERNELS)
def test_row_kernels_against_numpy_on_views(name, args, formula, key):
    got = getattr(arr(ROW_DATA)[key], name)(*args)
    expected = formula(ROW_DATA[key])
    assert got.shape == list(expected.shape)
    near(array_values(got), expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 5000), (3000, 3), (5000, 1), (257, 33)])
@pytest.mark.parametrize("name, args, formula", ROW_KERNELS[:3])
def test_row_kernels_across_row_counts(name, args, formula, rows, cols):
    x = np.resize(ROW_DATA, (rows, cols))
    near(array_values(getattr(arr(x), name)(*args)), formula(x), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name, args", [(n, a) for n, a, _ in ROW_KERNELS])
def test_row_kernel_shapes(name, args):
    # A 1-D array is a column (each element a row of its own); 0-D has no rows.
    assert getattr(Array([1.0, 2.0, 3.0]), name)(*args).shape == [3, 1]
    assert getattr(Array(2.0), name)(*args).shape == [0, 1]
    assert getattr(arr(np.zeros((0, 4))), name)(*args).shape == [0, 4]
    assert getattr(arr(np.zeros((3, 0))), name)(*args).shape == [3, 0]
    with pytest.raises(ValueError) as e:
        getattr(arr(np.zeros((2, 3, 4))), name)(*args)
    assert str(e.value) == DIMS_3
    with pytest.raises(ValueError) as e:
        getattr(arr(np.zeros((2, 3, 0))), name)(*args)
    assert str(e.value) == DIMS_3


@pytest.mark.parametrize("name, args, x, expected", [
    ("softmax", (), [[1.0, 2.0, 3.0]], None),
    ("softmax", (), [1.0, NAN, -INF], [[1.0], [NAN], [NAN]]),
    ("softmax", (), [[1.0, NAN, 3.0], [0.0, 0.0, 0.0]], [[NAN] * 3, [1 / 3] * 3]),
    ("softmax", (), [[-INF, -INF], [INF, 0.0]], [[NAN, NAN], [NAN, NAN]]),
    ("softmax", (), [[1000.0, 1000.0]], [[0.5, 0.5]]),
    ("log_softmax", (), [[0.0, 0.0]], [[-math.log(2)] * 2]),
    ("log_softmax", (), [[-INF, -INF], [NAN, 0.0]], [[NAN, NAN], [NAN, NAN]]),
    ("layer_norm", (0.0,), [[2.0, 2.0]], [[NAN, NAN]]),
    ("layer_norm", (1e-5,), [[2.0, 2.0]], [[0.0, 0.0]]),
    ("layer_norm", (-1.0,), [[2.0, 2.0]], [[NAN, NAN]]),
])
def test_row_kernel_edges(name, args, x, expected):
    got = array_values(getattr(Array(x), name)(*args))
    if expected is None:
        expected = np_softmax(np.array(x))
    near(got, np.array(expected), rtol=1e-15)


BN_X = np.random.default_rng(5).standard_normal((30, 4)) * 3
BN_PARAMS = [np.array([0.5, -1.0, 2.0, 0.0]), np.array([2.0, 0.5, 3.0, 1.0]),
             np.array([1.5, 1.0, -0.5, 2.0]), np.array([0.0, 3.0, -1.0, 0.25])]


@pytest.mark.parametrize("key", [(slice(None),), (slice(None, None, -3),)])
@pytest.mark.parametrize("kind", ["inline", "heap", "range"])
def test_batch_norm_formula(kind, key):
    def vec(v):
        if kind == "range":  # a virtual vector is read by materialising it
            return Vector.arange(v[0], v[0] + 4 * 0.5, 0.5)
        return Vector(list(np.resize(v, 40))[:4]) if kind == "inline" else Vector(list(v))

    mu, sigma, gamma, beta = (vec(v) for v in BN_PARAMS)
    m, s, g, b = (np.array(v.to_list()) for v in (mu, sigma, gamma, beta))
    x = BN_X[key]
    got = arr(BN_X)[key].batch_norm(mu, sigma, gamma, beta)
    same(array_values(got), (g * (x - m)) / s + b)


def test_batch_norm_shapes_and_projected_parameters():
    ones, zeros = Vector([1.0, 1.0, 1.0]), Vector([0.0, 0.0, 0.0])
    x = np.arange(6.0).reshape(2, 3)
    same(array_values(arr(x).batch_norm(zeros, ones, ones, zeros)), x)
    # Lengths are checked before any vector is read: a projected vector too
    # long to materialise is refused as a mismatch.
    with pytest.raises(ValueError, match=r"^Param dim mismatch$"):
        arr(x).batch_norm(ones, ones, ones, projected(300_000_000))
    col = Array([1.0, 2.0]).batch_norm(Vector([1.0]), Vector([2.0]), Vector([1.0]), Vector([0.0]))
    assert col.shape == [2, 1]
    same(array_values(col), [[0.0], [0.5]])
    same(array_values(Array([[1.0, 2.0]]).batch_norm(*[Vector([0.0, 0.0])] * 4)), [[NAN, NAN]])


@pytest.mark.parametrize("bad", [0, 1, 2, 3])
def test_batch_norm_parameter_lengths(bad):
    params = [Vector([0.0, 0.0, 0.0]) for _ in range(4)]
    params[bad] = Vector([0.0, 0.0])
    with pytest.raises(ValueError) as e:
        arr(np.zeros((2, 3))).batch_norm(*params)
    assert str(e.value) == "Param dim mismatch"
    with pytest.raises(ValueError) as e:
        zorva.nn.batch_norm(arr(np.zeros((2, 3))), *params)
    assert str(e.value) == "Param dim mismatch"


@pytest.mark.parametrize("bad", [0, 1, 2, 3])
def test_batch_norm_parameters_must_be_vectors(bad):
    params = [Vector([0.0]) for _ in range(4)]
    params[bad] = [0.0]
    name = ["mu", "sigma", "gamma", "beta"][bad]
    with pytest.raises(TypeError) as e:
        Array([1.0]).batch_norm(*params)
    assert str(e.value) == f"argument '{name}': 'list' object cannot be converted to 'Vector'"


# ---- dropout -----------------------------------------------------------------------------------

@pytest.mark.parametrize("p", [1.0, 1.5, -0.1, -0.0 - 1e-300, NAN, INF])
def test_dropout_p_range(p):
    for call in (lambda: Array([1.0, 2.0]).dropout(p), lambda: zorva.nn.dropout(Array([1.0]), p)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "p must be in [0,1)"


@pytest.mark.parametrize("p", [0.1, 0.5, 0.9])
@pytest.mark.parametrize("shape", [(200_000,), (500, 400), (20, 100, 100)])
def test_dropout_statistics(p, shape):
    x = np.random.default_rng(11).uniform(1.0, 2.0, shape)
    got = arr(x).dropout(p)
    assert got.shape == list(shape)
    y = array_values(got)
    kept = y != 0.0
    same(y[kept], x[kept] * (1.0 / (1.0 - p)))
    n = x.size
    assert abs((~kept).mean() - p) < 5 * math.sqrt(p * (1 - p) / n)
    # Dropped positions are spread evenly over the array, not in blocks.
    halves = np.array_split(~kept.reshape(-1), 8)
    for h in halves:
        assert abs(h.mean() - p) < 5 * math.sqrt(p * (1 - p) / h.size)


def test_dropout_small_and_zero_p():
    x = np.arange(1.0, 41.0)
    same(array_values(arr(x).dropout(0.0)), x)
    assert Array(3.0).dropout(0.0).shape == []
    assert arr(np.zeros((0, 5))).dropout(0.5).shape == [0, 5]
    draws = [tuple(array_values(arr(x).dropout(0.5))) for _ in range(4)]
    assert len(set(draws)) > 1
    assert set(np.concatenate(draws) / np.tile(x, 4) ) <= {0.0, 2.0}


# ---- losses ---------------------------------------------------------------------------------------

P = np.random.default_rng(21).uniform(-3, 3, (300, 70))
Y = np.random.default_rng(22).uniform(-3, 3, (300, 70))
PROB = np.random.default_rng(23).uniform(0, 1, (300, 70))
LABEL01 = (np.random.default_rng(24).uniform(0, 1, (300, 70)) > 0.5).astype(np.float64)


def np_huber(p, y, delta):
    t = np.abs(p - y)
    return np.where(delta >= t, t * (t * 0.5), delta * (t - delta * 0.5)).mean()


def np_bce(p, y):
    q = np.clip(p, 1e-15, 1 - 1e-15)
    return (-(y * np.log(q) + (1 - y) * np.log(1 - q))).mean()


LOSSES = [
    ("mse_loss", (), P, Y, lambda p, y: ((p - y) ** 2).mean()),
    ("mae_loss", (), P, Y, lambda p, y: np.abs(p - y).mean()),
    ("huber_loss", (1.0,), P, Y, lambda p, y: np_huber(p, y, 1.0)),
    ("huber_loss", (0.25,), P, Y, lambda p, y: np_huber(p, y, 0.25)),
    ("huber_loss", (-1.0,), P, Y, lambda p, y: np_huber(p, y, -1.0)),
    ("binary_cross_entropy", (), PROB, LABEL01, np_bce),
    ("binary_cross_entropy", (), np.round(PROB), LABEL01, np_bce),
]


@pytest.mark.parametrize("key", [(slice(None),), (slice(5, 200), slice(None, None, -3))])
@pytest.mark.parametrize("name, args, p, y, formula", LOSSES)
def test_losses_against_numpy(name, args, p, y, formula, key):
    got = getattr(arr(p)[key], name)(arr(y)[key], *args)
    assert type(got) is float
    assert math.isclose(got, formula(p[key], y[key]), rel_tol=1e-12)


@pytest.mark.parametrize("name, args, p, y, expected", [
    ("mse_loss", (), [1.0, 2.0], [1.0, 4.0], 2.0),
    ("mae_loss", (), [1.0, 2.0], [1.0, 4.0], 1.0),
    ("huber_loss", (1.0,), [1.0, 2.0], [1.0, 4.0], 0.75),
    ("huber_loss", (2.0,), [0.0], [2.0], 2.0),
    ("huber_loss", (NAN,), [0.0], [2.0], NAN),
    ("binary_cross_entropy", (), [1.0], [1.0], -math.log(1 - 1e-15)),
    ("binary_cross_entropy", (), [0.0], [0.0], -math.log(1 - 1e-15)),
    ("binary_cross_entropy", (), [NAN], [1.0], NAN),
    ("mse_loss", (), [], [], NAN),
    ("mae_loss", (), [[], []], [[], []], NAN),
    ("mse_loss", (), 3.0, 1.0, 4.0),
    ("mse_loss", (), [INF], [1.0], INF),
    ("mse_loss", (), [INF], [INF], NAN),
])
def test_loss_edges(name, args, p, y, expected):
    got = getattr(Array(p), name)(Array(y), *args)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert math.isclose(got, expected, rel_tol=1e-12)


@pytest.mark.parametrize("shapes", [((2, 3), (3, 2)), ((6,), (1, 6)), ((), (1,)), ((2, 3), (2, 3, 1))])
@pytest.mark.parametrize("name, args", [("mse_loss", ()), ("mae_loss", ()), ("huber_loss", (1.0,)),
                                        ("binary_cross_entropy", ()), ("mse_grad", ())])
def test_losses_need_equal_shapes(name, args, shapes):
    a, b = (arr(np.zeros(s)) for s in shapes)
    with pytest.raises(ValueError) as e:
        getattr(a, name)(b, *args)
    assert str(e.value) == "Shape mismatch"


@pytest.mark.parametrize("name", ["mse_loss", "mae_loss", "binary_cross_entropy", "mse_grad"])
def test_target_must_be_an_array(name):
    with pytest.raises(TypeError) as e:
        getattr(Array([1.0]), name)([1.0])
    assert str(e.value) == "argument 'target': 'list' object cannot be converted to 'Array'"


def test_loss_receiver_may_be_its_own_target():
    a = arr(P)
    assert a.mse_loss(a) == 0.0
    same(array_values(a.mse_grad(a)), np.zeros(P.shape))


@pytest.mark.parametrize("p, y", [([3.0], [1.0]), ([[1.0, 2.0], [3.0, 4.0]], [[0.0, 0.0], [5.0, 4.0]])])
def test_mse_grad_small(p, y):
    p, y = np.array(p), np.array(y)
    got = Array(p.tolist()).mse_grad(Array(y.tolist()))
    assert got.shape == list(p.shape)
    same(array_values(got), ((p - y) * 2) / p.size)


@pytest.mark.parametrize("key", [(slice(None),), (slice(None, None, 2), slice(None, None, -1))])
def test_mse_grad_against_numpy(key):
    p, y = P[key], Y[key]
    same(array_values(arr(P)[key].mse_grad(arr(Y)[key])), ((p - y) * 2) / p.size)
    same(array_values(Array(2.0).mse_grad(Array(0.5))), 3.0)


LABELS = list(np.random.default_rng(31).integers(0, 70, 300))


@pytest.mark.parametrize("key", [(slice(None),), (slice(None, None, -1), slice(None, None, -1))])
def test_cross_entropy_and_its_gradient_against_numpy(key):
    logp = np_log_softmax(P)[key]
    rows = np.arange(300)
    got = arr(np_log_softmax(P))[key].cross_entropy_loss(LABELS)
    assert math.isclose(got, -logp[rows, LABELS].sum() / 300, rel_tol=1e-12)
    onehot = np.zeros(P.shape)
    onehot[rows, LABELS] = 1.0
    grad = array_values(arr(P)[key].softmax_ce_grad(LABELS))
    near(grad, np_softmax(P[key]) - onehot, rtol=1e-12, atol=1e-15)
    near(grad.sum(axis=1), np.zeros(300), atol=1e-14)


@pytest.mark.parametrize("labels", [LABELS, tuple(LABELS), np.array(LABELS), range(0, 300 * 0)])
def test_labels_are_any_sequence_of_ints(labels):
    if len(labels) == 0:
        assert math.isnan(Array(1.0).cross_entropy_loss(labels))
        assert Array(1.0).softmax_ce_grad(labels).shape == [0, 1]
    else:
        assert math.isclose(arr(P).cross_entropy_loss(labels), -P[np.arange(300), LABELS].mean(), rel_tol=1e-12)


def test_cross_entropy_small():
    ce = Array([[1.0, 2.0, 3.0]]).softmax_ce_grad([2])
    assert np.array_equal(np.round(array_values(ce), 4), [[0.0900, 0.2447, -0.3348]])
    # A 1-D receiver is a column: label 0 addresses each row's only element.
    assert Array([-1.0, -3.0]).cross_entropy_loss([0, 0]) == 2.0
    same(array_values(Array([5.0, 7.0]).softmax_ce_grad([0, 0])), [[0.0], [0.0]])


@pytest.mark.parametrize("name", ["cross_entropy_loss", "softmax_ce_grad"])
@pytest.mark.parametrize("x, labels, message", [
    ([[0.0, 0.0, 0.0]] * 3, [0, 1], "labels len mismatch"),
    ([[0.0, 0.0, 0.0]] * 3, [0, 1, 2, 0], "labels len mismatch"),
    ([[0.0, 0.0, 0.0]] * 3, [0, 3, 1], "label 3 is out of range for 3 classes"),
    ([[0.0, 0.0, 0.0]] * 3, [0, 1, 2 ** 64 - 1], f"label {2 ** 64 - 1} is out of range for 3 classes"),
    ([1.0, 2.0], [0, 1], "label 1 is out of range for 1 classes"),
    ([[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]], [7], "label 7 is out of range for 6 classes"),
    (2.0, [0], "labels len mismatch"),
    ([[[0.0]]], [0], DIMS_3),
])
def test_label_errors(name, x, labels, message):
    a = Array(x)
    with pytest.raises(ValueError) as e:
        getattr(a, name)(labels)
    assert str(e.value) == message


@pytest.mark.parametrize("name", ["cross_entropy_loss", "softmax_ce_grad"])
@pytest.mark.parametrize("labels, kind, message", [
    ("01", TypeError, "argument 'labels': Can't convert a str into a list"),
    ((i for i in [0]), TypeError, "argument 'labels': 'generator' object cannot be converted to 'Sequence'"),
    ({0}, TypeError, "argument 'labels': 'set' object cannot be converted to 'Sequence'"),
    ([0.0], TypeError, "argument 'labels': "),
    ([-1], OverflowError, ""),
    ([2 ** 64], OverflowError, ""),
])
def test_labels_conversion_errors(name, labels, kind, message):
    with pytest.raises(kind) as e:
        getattr(Array([[0.0, 1.0]]), name)(labels)
    assert str(e.value).startswith(message)
    # The interpreter's OverflowError is raised unchanged, without the argument prefix.
    assert kind is TypeError or not str(e.value).startswith("argument")


# ---- pad and pooling ------------------------------------------------------------------------------

@pytest.mark.parametrize("x, args, expected", [
    ([[1.0, 2.0], [3.0, 4.0]], (1, 1, 1, 1, 0.0), [[0, 0, 0, 0], [0, 1, 2, 0], [0, 3, 4, 0], [0, 0, 0, 0]]),
    ([[1.0, 2.0], [3.0, 4.0]], (0, 0, 0, 0, 5.0), [[1, 2], [3, 4]]),
    ([1.0, 2.0], (1, 0, 0, 2, 5.0), [[5, 5, 5], [1, 5, 5], [2, 5, 5]]),
    (7.0, (1, 1, 1, 1, 9.0), [[9, 9, 9]] * 2),
    ([[]], (1, 0, 2, 0, -1.0), [[-1, -1]] * 2),
    ([[1.0]], (0, 0, 0, 0, NAN), [[1.0]]),
])
def test_pad_cases(x, args, expected):
    got = Array(x).pad(*args)
    same(array_values(got), np.array(expected, dtype=np.float64))


@pytest.mark.parametrize("key", [(slice(None),)] + VIEW_KEYS)
@pytest.mark.parametrize("widths", [(0, 0, 0, 0), (2, 1, 0, 3), (0, 4, 5, 0), (1, 1, 1, 1)])
def test_pad_against_numpy(widths, key):
    x = ROW_DATA[:6, :5][key]
    t, b, l, r = widths
    got = arr(ROW_DATA[:6, :5])[key].pad(t, b, l, r, -7.5)
    same(array_values(got), np.pad(x, ((t, b), (l, r)), constant_values=-7.5))


@pytest.mark.parametrize("args, kind, message", [
    ((-1, 0, 0, 0, 0.0), OverflowError, None),
    ((0, 0, 0, 2 ** 64, 0.0), OverflowError, None),
    ((1.5, 0, 0, 0, 0.0), TypeError, "argument 'top': "),
    ((0, 0, "2", 0, 0.0), TypeError, "argument 'left': "),
    ((0, 0, 0, 0, "x"), TypeError, "argument 'val': "),
    ((2 ** 64 - 1, 1, 0, 0, 0.0), ValueError, "padded size is too large"),
    ((0, 0, 2 ** 64 - 2, 2, 0.0), ValueError, "padded size is too large"),
    ((2 ** 62, 0, 0, 0, 0.0), ValueError, "padded size is too large"),
    ((2 ** 32, 0, 2 ** 32, 0, 0.0), ValueError, "padded size is too large"),
])
def test_pad_errors(args, kind, message):
    with pytest.raises(kind) as e:
        Array([[1.0]]).pad(*args)
    if message:
        assert str(e.value).startswith(message)


def test_pad_refuses_more_than_two_dimensions():
    with pytest.raises(ValueError) as e:
        arr(np.zeros((1, 2, 3))).pad(1, 1, 1, 1, 0.0)
    assert str(e.value) == DIMS_3


def np_pool(x, k, reduce):
    r, c = x.shape
    return reduce(x.reshape(r // k, k, c // k, k), axis=(1, 3))


@pytest.mark.parametrize("key", [(slice(None),), (slice(None, None, -1), slice(None, None, -1)),
                                 (slice(None), slice(None, None, 2))])
@pytest.mark.parametrize("shape, k", [((4, 4), 2), ((12, 36), 3), ((12, 36), 6), ((600, 400), 4), ((5, 7), 1)])
def test_pooling_against_numpy(shape, k, key):
    base = np.random.default_rng(41).standard_normal(shape)
    if len(key) > 1 and key[1].step == 2 and shape[1] % (2 * k):
        base = base[:, :-1]
    x = base[key]
    a = arr(base)[key]
    same(array_values(a.max_pool2d(k)), np_pool(x, k, np.max))
    near(array_values(a.avg_pool2d(k)), np_pool(x, k, np.sum) / (k * k), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("x, k, expected_max, expected_avg", [
    (np.arange(1.0, 17.0).reshape(4, 4), 2, [[6, 8], [14, 16]], [[3.5, 5.5], [11.5, 13.5]]),
    ([[NAN, NAN], [NAN, NAN]], 2, [[-INF]], [[NAN]]),
    ([[NAN, 1.0], [0.0, NAN]], 2, [[1.0]], [[NAN]]),
    ([[-INF, -INF], [-INF, -INF]], 2, [[-INF]], [[-INF]]),
    ([[INF, -INF], [0.0, 0.0]], 2, [[INF]], [[NAN]]),
    ([1.0, 2.0, 3.0], 1, [[1.0], [2.0], [3.0]], [[1.0], [2.0], [3.0]]),
    (np.zeros((0, 4)), 2, np.zeros((0, 2)), np.zeros((0, 2))),
    (np.zeros((4, 0)), 4, np.zeros((1, 0)), np.zeros((1, 0))),
    (np.float64(2.0), 1, np.zeros((0, 1)), np.zeros((0, 1))),
])
def test_pooling_cases(x, k, expected_max, expected_avg):
    a = arr(x)
    same(array_values(a.max_pool2d(k)), np.array(expected_max, dtype=np.float64))
    same(array_values(a.avg_pool2d(k)), np.array(expected_avg, dtype=np.float64))


@pytest.mark.parametrize("shape, k", [((3, 4), 2), ((4, 4), 0), ((4, 6), 4), ((3,), 2), ((), 2), ((2, 2), 3)])
@pytest.mark.parametrize("name", ["max_pool2d", "avg_pool2d"])
def test_pooling_window_must_divide(name, shape, k):
    with pytest.raises(ValueError) as e:
        getattr(arr(np.ones(shape)), name)(k)
    assert str(e.value) == DIVISIBLE


@pytest.mark.parametrize("name", ["max_pool2d", "avg_pool2d"])
def test_pooling_argument_errors(name):
    with pytest.raises(OverflowError):
        getattr(Array([[1.0]]), name)(-1)
    with pytest.raises(TypeError) as e:
        getattr(Array([[1.0]]), name)(1.0)
    assert str(e.value).startswith("argument 'kernel_size': ")
    with pytest.raises(ValueError) as e:
        getattr(arr(np.ones((2, 2, 2))), name)(1)
    assert str(e.value) == DIMS_3


# ---- the pool does not change results ------------------------------------------------------------

def test_results_do_not_depend_on_the_thread_count():
    code = """
        import json
        import numpy as np
        from zorva import Array
        x = np.random.default_rng(1).standard_normal((700, 300))
        y = np.random.default_rng(2).standard_normal((700, 300))
        a, b = Array.from_numpy(x), Array.from_numpy(y)
        labels = list(range(300)) * 2 + list(range(100))
        out = {
            "gelu": a.gelu().to_flat_list()[::97],
            "mish": a.mish().to_flat_list()[::97],
            "softmax": a.softmax().to_flat_list()[::97],
            "layer_norm": a.layer_norm(1e-5).to_flat_list()[::97],
            "mse": a.mse_loss(b), "mae": a.mae_loss(b), "huber": a.huber_loss(b, 0.7),
            "bce": (a.sigmoid()).binary_cross_entropy(b.relu_deriv()),
            "ce": a.log_softmax().cross_entropy_loss(labels),
            "grad": a.softmax_ce_grad(labels).to_flat_list()[::97],
            "avg": a.avg_pool2d(10).to_flat_list()[::7],
        }
        print(json.dumps(out))
    """
    one, eight = json_per_thread_count(code)
    assert one == eight


# ---- the nn submodule ------------------------------------------------------------------------------

A = arr(np.random.default_rng(51).standard_normal((6, 5)))
B = arr(np.random.default_rng(52).standard_normal((6, 5)))
V5 = [Vector([0.1 * i for i in range(5)]), Vector([1.0, 2.0, 0.5, 4.0, 1.5]),
      Vector([1.0] * 5), Vector([0.0, 1.0, 0.0, -1.0, 0.0])]


@pytest.mark.parametrize("name, args", [
    ("relu", ()), ("sigmoid", ()), ("leaky_relu", (0.01,)), ("gelu", ()), ("softmax", ()),
    ("mse_loss", (B,)), ("cross_entropy_loss", ([0, 1, 2, 3, 4, 0],)),
    ("batch_norm", tuple(V5)), ("layer_norm", (1e-3,)),
])
@pytest.mark.parametrize("module", [zorva.nn, za.nn])
def test_nn_functions_equal_the_methods(module, name, args):
    got = getattr(module, name)(A, *args)
    expected = getattr(A, name)(*args)
    if isinstance(expected, float):
        assert got == expected
    else:
        assert got.shape == expected.shape
        same(array_values(got), array_values(expected))
    params = list(inspect.signature(getattr(module, name)).parameters)
    assert getattr(module, name)(**dict(zip(params, (A,) + args))).__class__ is expected.__class__


@pytest.mark.parametrize("name", NN_FUNCTIONS)
def test_nn_functions_need_an_array(name):
    nargs = len(inspect.signature(getattr(zorva.nn, name)).parameters)
    with pytest.raises(TypeError) as e:
        getattr(zorva.nn, name)([[1.0]], *([0.5] * (nargs - 1)))
    assert str(e.value) == "argument 'a': 'list' object cannot be converted to 'Array'"


def test_nn_function_errors_are_the_kernels():
    with pytest.raises(ValueError, match=r"^Shape mismatch$"):
        zorva.nn.mse_loss(A, Array([1.0]))
    with pytest.raises(ValueError, match=r"^labels len mismatch$"):
        zorva.nn.cross_entropy_loss(A, [0])
    with pytest.raises(TypeError, match=r"^argument 'target': 'Vector' object cannot be converted to 'Array'$"):
        zorva.nn.mse_loss(A, Vector([1.0]))
    with pytest.raises(TypeError, match=r"^argument 'eps': "):
        zorva.nn.layer_norm(A, None)


def test_module_surfaces_and_signatures():
    for module in (zorva.nn, za.nn):
        assert module.__all__ == NN_FUNCTIONS + ["initializers"]
        assert module.initializers.__all__ == INITIALIZERS
        assert module.__doc__.startswith("zorva.nn — Neural Network building blocks.")
        assert module.initializers.__doc__.startswith("zorva.nn.initializers — Weight initialization strategies.")
    assert zorva.nn.relu is not za.nn.relu
    texts = {
        "relu": "(a)", "leaky_relu": "(a, alpha)", "mse_loss": "(a, target)",
        "cross_entropy_loss": "(a, labels)", "batch_norm": "(a, mu, sigma, gamma, beta)",
        "layer_norm": "(a, eps)", "dropout": "(a, p)",
    }
    for name, text in texts.items():
        assert getattr(zorva.nn, name).__text_signature__ == text
        assert getattr(zorva.nn, name).__doc__ is None
    for name in INITIALIZERS:
        assert getattr(zorva.nn.initializers, name).__text_signature__ == "(*shape)"


NN_DOC = """zorva.nn — Neural Network building blocks.

Activations: relu, sigmoid, leaky_relu, gelu, softmax
Losses: mse_loss, cross_entropy_loss
Layers: batch_norm, layer_norm, dropout

Weight initializers are in the submodule `initializers`."""

INITIALIZERS_DOC = """zorva.nn.initializers — Weight initialization strategies.

Offers Glorot (Xavier) and He (Kaiming) initializations, each drawing a new
Array whose dimensions are given as separate arguments (glorot_uniform(64, 32)):
- glorot_uniform, he_uniform: uniform draws
- glorot_normal, he_normal: normal draws"""


def test_module_doc_texts():
    import zorva.nn.initializers as registered
    for module in (zorva.nn, za.nn):
        assert module.__doc__ == NN_DOC
        assert module.initializers.__doc__ == INITIALIZERS_DOC
    assert registered.__doc__ == INITIALIZERS_DOC


def test_array_method_block():
    names = [n for n in Array.__dict__ if n in NN_METHODS]
    assert names == NN_METHODS
    assert is_subsequence(NN_METHODS, list(Array.__dict__))
    assert Array.pad.__text_signature__ == "($self, top, bottom, left, right, val)"
    assert Array.huber_loss.__text_signature__ == "($self, target, delta)"
    assert Array.batch_norm.__text_signature__ == "($self, mu, sigma, gamma, beta)"
    assert "f(x) = max(0, x)" in Array.relu.__doc__
    assert "σ(x) = 1 / (1 + e⁻ˣ)" in Array.sigmoid.__doc__
    assert Array.relu_deriv.__doc__ == "Derivative of ReLU."
    for name in ("leaky_relu", "elu", "selu", "swish", "mish", "softplus", "hardswish", "log_softmax"):
        assert getattr(Array, name).__doc__ is None


def test_arguments_are_read_under_borrows():
    a = Array([[1.0, 2.0]])
    seen = runtime_errors_while_item_set(a, [0, 0], (lambda: Array([[0.0, 0.0]]).mse_loss(a), lambda: zorva.nn.relu(a)))
    assert seen == ["Already mutably borrowed"] * 2


# ---- initializers ---------------------------------------------------------------------------------

INIT = zorva.nn.initializers


@pytest.mark.parametrize("shape, bound", [
    ((3,), 1.0),
    ((300, 500), math.sqrt(6 / 800)),
    ((50, 40, 30), math.sqrt(6 / 90)),
])
def test_glorot_uniform(shape, bound):
    got = INIT.glorot_uniform(*shape)
    assert got.shape == list(shape) and got.dtype == "float64"
    x = array_values(got)
    assert x.min() >= -bound and x.max() < bound
    if x.size > 1000:
        assert abs(x.std() - bound / math.sqrt(3)) < 0.02 * bound
        assert abs(x.mean()) < 5 * bound / math.sqrt(3 * x.size)
        assert x.min() < -0.99 * bound and x.max() > 0.99 * bound


@pytest.mark.parametrize("name, shape, scale", [
    ("he_uniform", (1000, 200), math.sqrt(6 / 200)),
    ("he_uniform", (50000,), math.sqrt(6 / 50000)),
    ("he_normal", (1000, 200), math.sqrt(2 / 200)),
    ("he_normal", (40, 8, 1000), 0.5),
    ("glorot_normal", (400, 600), math.sqrt(2 / 1000)),
    ("glorot_normal", (100000,), math.sqrt(2 / 200000)),
])
def test_initializer_moments(name, shape, scale):
    x = array_values(getattr(INIT, name)(*shape))
    assert x.shape == shape
    n = x.size
    if name.endswith("uniform"):
        assert x.min() >= -scale and x.max() < scale
        sd = scale / math.sqrt(3)
    else:
        sd = scale
        # A normal sample's fourth moment is 3 sd^4: the draws are not uniform ones rescaled.
        assert abs(np.mean(x ** 4) / sd ** 4 - 3) < 0.15
    assert abs(x.mean()) < 5 * sd / math.sqrt(n)
    assert abs(x.std() / sd - 1) < 5 / math.sqrt(2 * n)


def test_initializer_edges():
    got = INIT.he_normal(4, 8, 3)
    assert got.shape == [4, 8, 3] and got.size == 96
    for name in INITIALIZERS:
        empty = getattr(INIT, name)(0, 5)
        assert empty.shape == [0, 5] and empty.size == 0
    assert not np.array_equal(array_values(INIT.he_normal(50)), array_values(INIT.he_normal(50)))


@pytest.mark.parametrize("name", INITIALIZERS)
@pytest.mark.parametrize("args, kind, message", [
    ((), ValueError, "shape must have at least one dimension"),
    ((2 ** 32, 2 ** 32), ValueError, "shape is too large"),
    ((2 ** 61,), ValueError, "shape is too large"),
    ((3, 2.0), TypeError, "argument 'shape': "),
    (((3, 2),), TypeError, "argument 'shape': "),
    ((-3,), OverflowError, ""),
])
def test_initializer_errors(name, args, kind, message):
    with pytest.raises(kind) as e:
        getattr(INIT, name)(*args)
    assert str(e.value).startswith(message)
