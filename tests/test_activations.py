"""The activations and their derivatives: every path that reaches one (a
short, a long and an inline array, strided and reversed views, the nn
functions, Tensor's forward and backward rules, Vector.sigmoid) gives the
same bits, NaN payloads included; and each agrees with a float64 NumPy
formula over special and ordinary values."""

import math

import numpy as np
import pytest

import zorva
from zorva import Array, Tensor, Vector

from support import identical, ulps

INF = math.inf
SELU_ALPHA, SELU_SCALE = 1.6732632423543772, 1.0507009873554805
GELU_C = math.sqrt(2.0 / math.pi)

# NaNs of both signs, with payloads and one signalling; zeros, infinities,
# subnormals, the edges of exp's overflow and underflow, the kinks of
# hardswish, where gelu's cube overflows, and huge values.
NAN_BITS = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF800000000ABCD, 0xFFF8000000000123, 0x7FF4000000000001]
SPECIALS = [0.0, -0.0, INF, -INF, 5e-324, -5e-324, 1e-310, -1e-310, 2.2250738585072014e-308, 1e-300, -1e-300,
            1e-20, -1e-20, 1e-9, -1e-9, 0.5, -0.5, 1.0, -1.0, 3.0, -3.0, -2.999999, 2.999999, 6.0, -6.0, 20.0,
            -20.0, 36.7, -36.7, 40.0, -40.0, 700.0, -700.0, 709.782712893384, -709.782712893384, 710.0, -710.0,
            745.0, -745.0, 746.0, -746.0, 1e103, -1e103, 1e154, -1e154, 1e308, -1e308, 1.7976931348623157e308,
            -1.7976931348623157e308]
_rng = np.random.default_rng(20)
BASE = np.concatenate([np.array(NAN_BITS, dtype=np.uint64).view(np.float64), SPECIALS,
                       _rng.standard_normal(300) * 3, _rng.standard_normal(300) * 30])
_rng.shuffle(BASE)
SHORT = BASE                                               # under the pool threshold
LONG = np.tile(BASE, 100003 // BASE.size + 1)[:100003]     # pooled, an odd length

# (name, alpha arguments, NumPy formula in the same order of operations,
# absolute error scale): NumPy's exp, tanh and log1p may differ from ours by
# an ulp, which the formula passes on as a few ulps of the result, or, where
# it subtracts nearly equal values, as a few ulps of the scale given here.
ROWS = [
    ("relu", (), lambda x: np.where(x > 0, x, 0.0), None),
    ("relu_deriv", (), lambda x: np.where(x > 0, 1.0, 0.0), None),
    ("leaky_relu", (0.1,), lambda x: np.where(x >= 0, x, 0.1 * x), None),
    ("leaky_relu", (-2.5,), lambda x: np.where(x >= 0, x, -2.5 * x), None),
    ("leaky_relu_deriv", (0.1,), lambda x: np.where(x >= 0, 1.0, 0.1), None),
    ("leaky_relu_deriv", (-3.0,), lambda x: np.where(x >= 0, 1.0, -3.0), None),
    ("hardswish", (), lambda x: x * (np.clip(x + 3.0, 0.0, 6.0) / 6.0), None),
    ("elu", (0.7,), lambda x: np.where(x >= 0, x, 0.7 * (np.exp(x) - 1.0)), lambda x: 0.7),
    ("selu", (), lambda x: np.where(x >= 0, x, (np.exp(x) - 1.0) * SELU_ALPHA) * SELU_SCALE,
     lambda x: SELU_ALPHA * SELU_SCALE),
    ("gelu", (), lambda x: (x * 0.5) * (np.tanh((x + (x * (x * x)) * 0.044715) * GELU_C) + 1.0),
     lambda x: np.abs(x)),
    ("swish", (), lambda x: x / (np.exp(-x) + 1.0), None),
    ("mish", (), lambda x: x * np.tanh(np.logaddexp(0.0, x)), None),
    ("softplus", (), lambda x: np.logaddexp(0.0, x), None),
    ("sigmoid", (), lambda x: 1.0 / (np.exp(-x) + 1.0), None),
    ("sigmoid_deriv", (), lambda x: (1.0 / (np.exp(-x) + 1.0)) * (1.0 - 1.0 / (np.exp(-x) + 1.0)), lambda x: 1.0),
]
IDS = [f"{name}{args[0] if args else ''}" for name, args, _, _ in ROWS]
DERIVATIVES = {"relu": "relu_deriv", "sigmoid": "sigmoid_deriv"}


def run(name, args, values):
    return getattr(Array.from_numpy(np.ascontiguousarray(values)), name)(*args).to_numpy()


@pytest.mark.parametrize("name, args, formula, scale", ROWS, ids=IDS)
def test_short_long_and_inline_runs_agree(name, args, formula, scale):
    short = run(name, args, SHORT)
    identical(run(name, args, LONG), np.tile(short, LONG.size // SHORT.size + 1)[:LONG.size])
    for n in (1, 7, 32):
        identical(run(name, args, SHORT[:n]), short[:n])
    inplace_source = Array.from_numpy(SHORT.copy())
    identical(getattr(inplace_source, name)(*args).to_numpy(), short)


@pytest.mark.parametrize("name, args, formula, scale", ROWS, ids=IDS)
def test_views_read_the_same_elements(name, args, formula, scale):
    a = Array.from_numpy(LONG)
    whole = getattr(a, name)(*args).to_numpy()
    for key in (slice(None, None, -1), slice(1, None, 3), slice(None, None, -7)):
        identical(getattr(a[key], name)(*args).to_numpy(), whole[key])
    rows, cols = 317, 301
    m = Array.from_numpy(LONG[: rows * cols].reshape(rows, cols))
    grid = whole[: rows * cols].reshape(rows, cols)
    identical(getattr(m.transpose(), name)(*args).to_numpy(), grid.T)
    identical(getattr(m[::-1, ::2], name)(*args).to_numpy(), grid[::-1, ::2])
    small = Array.from_numpy(SHORT[:600].reshape(20, 30))
    identical(getattr(small.transpose(), name)(*args).to_numpy(), run(name, args, SHORT[:600]).reshape(20, 30).T)


@pytest.mark.parametrize("name, args, formula, scale", ROWS, ids=IDS)
def test_nn_functions_and_tensor_agree_with_the_array_method(name, args, formula, scale):
    expected = run(name, args, LONG)
    fn = getattr(zorva.nn, name, None)
    if fn is not None:
        identical(fn(Array.from_numpy(LONG), *args).to_numpy(), expected)
        identical(fn(Array.from_numpy(LONG)[::-1], *args).to_numpy(), expected[::-1])
    if name in DERIVATIVES:
        t = Tensor(Array.from_numpy(LONG), requires_grad=True)
        y = getattr(t, name)()
        identical(y.data.to_numpy(), expected)
        # The backward rule multiplies the incoming gradient by the
        # derivative row: by ones here, and by weights below.
        y.sum().backward()
        deriv = run(DERIVATIVES[name], (), LONG)
        identical(t.grad.to_numpy(), deriv)
        w = np.linspace(-2.0, 3.0, LONG.size)
        t2 = Tensor(Array.from_numpy(LONG), requires_grad=True)
        (getattr(t2, name)() * Tensor(Array.from_numpy(w))).sum().backward()
        identical(t2.grad.to_numpy(), w * deriv)
    if name == "sigmoid":
        for values in (SHORT, LONG):
            got = np.array(list(Vector(values.tolist()).sigmoid()), dtype=np.float64)
            identical(got, run(name, args, values))


@pytest.mark.parametrize("name, args, formula, scale", ROWS, ids=IDS)
def test_against_numpy_within_a_few_ulps(name, args, formula, scale):
    got = run(name, args, SHORT)
    with np.errstate(all="ignore"):
        want = formula(SHORT)
        tolerance = np.zeros_like(SHORT) if scale is None else 4 * np.finfo(np.float64).eps * scale(SHORT)
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan), SHORT[np.isnan(got) != nan]
    for x, g, w, tol in zip(SHORT[~nan], got[~nan], want[~nan], np.broadcast_to(tolerance, SHORT.shape)[~nan]):
        assert ulps(g, w) <= 4 or abs(g - w) <= tol, (x, g, w, ulps(g, w))


@pytest.mark.parametrize("name, args, x, expected", [
    ("relu", (), -0.0, 0.0),
    ("leaky_relu", (0.1,), -0.0, -0.0),
    ("leaky_relu_deriv", (0.1,), -0.0, 1.0),
    ("hardswish", (), -3.0, -0.0),
    ("elu", (2.0,), -0.0, -0.0),
    ("selu", (), -0.0, -0.0),
    ("gelu", (), -0.0, -0.0),
    ("gelu", (), -1e103, -0.0),
    ("swish", (), -0.0, -0.0),
    ("mish", (), -0.0, -0.0),
    ("softplus", (), -INF, 0.0),
    ("softplus", (), 1.7976931348623157e308, 1.7976931348623157e308),
    ("sigmoid", (), -INF, 0.0),
    ("sigmoid_deriv", (), 800.0, 0.0),
    ("sigmoid_deriv", (), -800.0, 0.0),
])
def test_signed_zeros_and_saturation(name, args, x, expected):
    for values in ([x], [x] * 40, [x] * 9000):
        got = getattr(Array(values), name)(*args).to_numpy()
        identical(got, np.full(len(values), expected))


# leaky_relu, elu and mish give a NaN argument back quieted, with its own
# sign and payload, whatever alpha is (a NaN too, of either sign): a product
# of two NaNs would give either, as the compiler orders the operands. The
# derivative of leaky_relu gives alpha for it; relu and its derivative +0.0.
@pytest.mark.parametrize("name, args, nan_out", [
    ("leaky_relu", (math.nan,), "quiet"),
    ("leaky_relu", (-math.nan,), "quiet"),
    ("leaky_relu", (0.1,), "quiet"),
    ("elu", (math.nan,), "quiet"),
    ("elu", (-math.nan,), "quiet"),
    ("elu", (0.5,), "quiet"),
    ("mish", (), "quiet"),
    ("relu", (), 0.0),
    ("relu_deriv", (), 0.0),
    ("leaky_relu_deriv", (0.25,), 0.25),
])
def test_nan_arguments(name, args, nan_out):
    nans = np.array(NAN_BITS, dtype=np.uint64)
    quiet = (nans | np.uint64(0x0008000000000000)).view(np.float64)
    expected = quiet if nan_out == "quiet" else np.full(nans.size, nan_out)
    for reps in (1, 20, 2000):
        values = np.tile(nans.view(np.float64), reps)
        identical(run(name, args, values), np.tile(expected, reps))
        identical(run(name, args, np.ascontiguousarray(values[::-1])), np.tile(expected, reps)[::-1])
