"""Tensor: construction and attributes, the recorded operations, and the
backward pass checked against hand-derived values, finite differences and
PyTorch (where installed)."""

import inspect
import math
import re
import textwrap
import types

import numpy as np
import pytest

import zorva
from zorva import Array, Tensor
from zorva.array import SGD

from support import array_values, finite_difference_grad, json_per_thread_count, run_python, same, tensor_values

RNG = np.random.default_rng(7)
X0 = RNG.uniform(0.5, 1.5, size=(3, 4))
W0 = RNG.normal(size=(4, 2))
B0 = RNG.normal(size=(2,))


def T(values, grad=False):
    return Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=grad)


def grad_of(t, shape=None):
    if t.grad is None and shape is not None:
        return np.zeros(shape)
    return array_values(t.grad)


# One namespace per library, so that each expression below is written once
# and evaluated on zorva tensors, NumPy arrays (for finite differences) and
# PyTorch tensors.
Z = types.SimpleNamespace(
    exp=lambda a: a.exp(), log=lambda a: a.log(), tanh=lambda a: a.tanh(), sigmoid=lambda a: a.sigmoid(),
    relu=lambda a: a.relu(), abs=lambda a: a.abs(), sum=lambda a: a.sum(), mean=lambda a: a.mean(),
    t=lambda a: a.t(), reshape=lambda a, s: a.reshape(list(s)))
N = types.SimpleNamespace(
    exp=np.exp, log=np.log, tanh=np.tanh, sigmoid=lambda a: 1 / (1 + np.exp(-a)), relu=lambda a: np.maximum(a, 0),
    abs=np.abs, sum=np.sum, mean=np.mean, t=lambda a: np.swapaxes(a, -1, -2), reshape=np.reshape)

EXPRESSIONS = {
    "tanh": lambda o, x, w, b: o.sum(o.tanh(x)),
    "exp": lambda o, x, w, b: o.sum(o.exp(x) * x),
    "log": lambda o, x, w, b: o.mean(o.log(x)),
    "sigmoid": lambda o, x, w, b: o.sum(o.sigmoid(x @ w)),
    "abs": lambda o, x, w, b: o.sum(o.abs(x - 1.0)),
    "neg": lambda o, x, w, b: o.sum(-(x * x)),
    "matmul_bias_relu_mean": lambda o, x, w, b: o.mean(o.relu(x @ w + b)),
    "bias_times": lambda o, x, w, b: o.sum((x @ w) * b),
    "div_both_ways": lambda o, x, w, b: o.sum((x @ w) / (b * b + 1.0)) + o.sum(2.0 / x),
    "div_broadcast_denominator": lambda o, x, w, b: o.sum(x / (o.sum(x) + 1.0)) + o.sum(w / (b + 3.0)),
    "transpose": lambda o, x, w, b: o.sum(o.tanh(x @ o.t(o.t(w))) * 3.0),
    "reshape": lambda o, x, w, b: o.sum(o.reshape(x, (2, 6)) @ o.reshape(x, (6, 2)) @ o.reshape(b, (2, 1))),
    "shared_subexpression": lambda o, x, w, b: o.sum(o.exp(x) + o.exp(x) * x),
    "mlp": lambda o, x, w, b: o.mean(o.sigmoid(o.tanh(x @ w + b) @ o.t(b * w)) * 2.0 - 1.0),
}
EXPR_IDS = list(EXPRESSIONS)


def zorva_grads(expr):
    x, w, b = T(X0, True), T(W0, True), T(B0, True)
    out = expr(Z, x, w, b)
    out.backward()
    return [grad_of(x, X0.shape), grad_of(w, W0.shape), grad_of(b, B0.shape)], out


@pytest.mark.parametrize("name", EXPR_IDS)
def test_gradients_match_finite_differences(name):
    expr = EXPRESSIONS[name]
    grads, out = zorva_grads(expr)
    assert out.shape == [1]
    assert math.isclose(tensor_values(out)[0], float(expr(N, X0, W0, B0)), rel_tol=1e-12, abs_tol=1e-12)
    inputs = [X0, W0, B0]
    for k, got in enumerate(grads):
        def f(v, k=k):
            args = list(inputs)
            args[k] = v
            return expr(N, *args)
        assert got.shape == inputs[k].shape
        np.testing.assert_allclose(got, finite_difference_grad(f, inputs[k]), rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("name", EXPR_IDS)
def test_gradients_match_pytorch(name):
    torch = pytest.importorskip("torch")
    P = types.SimpleNamespace(
        exp=torch.exp, log=torch.log, tanh=torch.tanh, sigmoid=torch.sigmoid, relu=torch.relu, abs=torch.abs,
        sum=torch.sum, mean=torch.mean, t=lambda a: a.t(), reshape=lambda a, s: a.reshape(s))
    expr = EXPRESSIONS[name]
    grads, out = zorva_grads(expr)
    tx, tw, tb = (torch.tensor(v, dtype=torch.float64, requires_grad=True) for v in (X0, W0, B0))
    t_out = expr(P, tx, tw, tb)
    t_out.backward()
    np.testing.assert_allclose(tensor_values(out)[0], t_out.item(), rtol=1e-12)
    for got, ref in zip(grads, (tx, tw, tb)):
        expected = np.zeros(got.shape) if ref.grad is None else ref.grad.numpy()
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-14)


# ---- hand-derived gradients ------------------------------------------------------------

HAND = [
    ("x+x", lambda x: (x + x).sum(), [2.0, 2.0, 2.0]),
    ("x*x", lambda x: (x * x).sum(), [2.0, -4.0, 6.0]),
    ("x-x", lambda x: (x - x).sum(), [0.0, 0.0, 0.0]),
    ("x/x", lambda x: (x / x).sum(), [0.0, 0.0, 0.0]),
    ("x/2", lambda x: (x / 2.0).sum(), [0.5, 0.5, 0.5]),
    ("2/x", lambda x: (2.0 / x).sum(), [-2.0, -0.5, -2.0 / 9.0]),
    ("2-x", lambda x: (2.0 - x).sum(), [-1.0, -1.0, -1.0]),
    ("3*x", lambda x: (3 * x).sum(), [3.0, 3.0, 3.0]),
    ("mean", lambda x: x.mean(), [1 / 3, 1 / 3, 1 / 3]),
    ("abs", lambda x: x.abs().sum(), [1.0, -1.0, 1.0]),
    ("relu", lambda x: x.relu().sum(), [1.0, 0.0, 1.0]),
    ("tanh", lambda x: x.tanh().sum(), [1 - math.tanh(v) ** 2 for v in (1.0, -2.0, 3.0)]),
    ("exp", lambda x: x.exp().sum(), [math.exp(v) for v in (1.0, -2.0, 3.0)]),
    ("sigmoid", lambda x: x.sigmoid().sum(),
     [math.exp(-v) / (1 + math.exp(-v)) ** 2 for v in (1.0, -2.0, 3.0)]),
]


@pytest.mark.parametrize("expr, expected", [(e, g) for _, e, g in HAND], ids=[n for n, _, _ in HAND])
def test_hand_derived_gradients(expr, expected):
    x = Tensor([1.0, -2.0, 3.0], requires_grad=True)
    expr(x).backward()
    np.testing.assert_allclose(grad_of(x), expected, rtol=1e-15, atol=1e-15)


def test_log_gradient_and_abs_at_zero():
    x = Tensor([0.0, 4.0], requires_grad=True)
    x.log().sum().backward()
    same(grad_of(x), [math.inf, 0.25])
    y = Tensor([0.0, -0.0, math.nan, -math.inf], requires_grad=True)
    y.abs().sum().backward()
    same(grad_of(y), [0.0, 0.0, 0.0, -1.0])


def test_broadcast_operands_get_gradients_of_their_own_shape():
    x = Tensor([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], requires_grad=True)
    b = Tensor([10.0, 20.0], requires_grad=True)
    c = Tensor([[2.0], [3.0], [4.0]], requires_grad=True)
    ((x + b) * c).sum().backward()
    assert b.grad.shape == [2] and c.grad.shape == [3, 1]
    same(grad_of(b), [9.0, 9.0])
    same(grad_of(c), [[33.0], [37.0], [41.0]])
    same(grad_of(x), [[2.0, 2.0], [3.0, 3.0], [4.0, 4.0]])


def test_broadcast_division_delivers_both_ways():
    x = Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    y = Tensor([2.0, 4.0], requires_grad=True)
    (x / y).sum().backward()
    same(grad_of(x), [[0.5, 0.25], [0.5, 0.25]])
    same(grad_of(y), [-(1.0 + 3.0) / 4.0, -(2.0 + 4.0) / 16.0])


def test_division_by_a_constant_tensor_leaves_it_alone():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = Tensor([4.0, 8.0])
    (x / y).sum().backward()
    same(grad_of(x), [0.25, 0.125])
    assert y.grad is None


def test_transpose_and_reshape_carry_gradients():
    x = Tensor([[1.0, 2.0]], requires_grad=True)
    w = Tensor([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], requires_grad=True)
    (x @ w.t()).sum().backward()
    same(grad_of(w), [[1.0, 2.0]] * 3)
    same(grad_of(x), [[9.0, 12.0]])
    v = Tensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], requires_grad=True)
    (v.reshape([3, 2]) * Tensor([[1.0, 2.0]])).sum().backward()
    same(grad_of(v), [1.0, 2.0] * 3)


def test_second_backward_adds_the_same_amounts_again():
    x = Tensor([1.0, 2.0], requires_grad=True)
    h = x * 3.0
    z = (h * h).sum()
    z.backward()
    first = grad_of(x)
    same(first, [18.0, 36.0])
    z.backward()
    same(grad_of(x), 2 * first)
    same(grad_of(h), [12.0, 24.0])
    same(grad_of(z), [1.0])


def test_assigned_seed_and_backward_gates():
    x = Tensor([1.0, 2.0], requires_grad=True)
    z = (x * 2.0).sum()
    z.grad = Array([3.0])
    z.backward()
    same(grad_of(x), [6.0, 6.0])
    leaf = Tensor([1.0, 2.0], requires_grad=True)
    leaf.backward()
    same(grad_of(leaf), [1.0, 1.0])
    frozen = Tensor([1.0, 2.0])
    frozen.backward()
    assert frozen.grad is None


def test_assigned_seed_that_does_not_fit_raises():
    x = Tensor([[1.0, 2.0]], requires_grad=True)
    w = Tensor([[1.0], [2.0]], requires_grad=True)
    y = x @ w
    y.grad = Array([[1.0, 2.0, 3.0]])
    with pytest.raises(ValueError, match=r"^Cannot fit a gradient of shape \[1, 3\] to a tensor of shape \[1, 1\]$"):
        y.backward()
    assert x.grad is None and w.grad is None
    same(grad_of(y), [[1.0, 2.0, 3.0]])


def test_flags_recorded_with_the_graph():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = Tensor([3.0, 4.0])
    p = x * y
    assert p.requires_grad
    topo = p.build_topo()
    assert [t.requires_grad for t in topo] == [True, False, True]
    x.requires_grad = False
    p.sum().backward()
    same(grad_of(x), [3.0, 4.0])
    q = Tensor([1.0]) * Tensor([2.0])
    assert not q.requires_grad and "grad_fn=None" in repr(q)


def test_build_topo_order_and_sharing():
    x = Tensor([1.0, 2.0], requires_grad=True)
    y = Tensor([3.0, 4.0], requires_grad=True)
    z = (x * y).sum()
    topo = z.build_topo()
    assert [t.shape for t in topo] == [[2], [2], [2], [1]]
    topo[0].grad = Array([5.0, 5.0])
    same(grad_of(x), [5.0, 5.0])
    assert len(x.build_topo()) == 1
    twin = x.requires_grad_(True)
    assert twin is not x and twin.requires_grad
    twin.zero_grad()
    assert x.grad is None


@pytest.mark.parametrize("depth", [100_000])
def test_deep_chains_walk_and_release_without_recursion(depth):
    x = Tensor([0.5], requires_grad=True)
    y = x
    for _ in range(depth):
        y = y + 1.0
    y.backward()
    same(grad_of(x), [1.0])
    assert len(y.build_topo()) == 2 * depth + 1
    del y  # releasing the chain must not recurse either


# ---- construction and attributes -----------------------------------------------------

def test_construction_shapes_and_labels():
    assert Tensor(3.5).shape == [] and Tensor(3.5).ndim == 0
    assert Tensor([]).shape == [0, 0]
    assert Tensor([1.0, 2.0]).dtype == "float64"
    assert Tensor([1.0, 2.0], dtype="f32").dtype == "float32"
    assert Tensor([1.0], dtype=3, foo=3).dtype == "float64"
    src = Array([1.0, 2.0])
    t = Tensor(src)
    src[(0,)] = 9.0
    same(tensor_values(t), [1.0, 2.0])
    assert Tensor.from_array(Array([1.0]), True).requires_grad
    assert Tensor.zeros().shape == [] and Tensor.ones(2, 3).shape == [2, 3]
    z = Tensor.zeros(2, 3, True)
    assert z.shape == [2, 3, 1] and not z.requires_grad
    assert Tensor.randn(4, 5, requires_grad=True).requires_grad
    assert Tensor.zeros(2, dtype="float16").dtype == "float16"
    assert (Tensor([1.0], dtype="f32") + 1).dtype == "float64"


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Tensor([1.0], dtype="F32"), ValueError, "Unsupported dtype: 'F32'"),
    (lambda: Tensor((1.0, 2.0)), TypeError, None),
    (lambda: Tensor([[1.0], [1.0, 2.0]]), ValueError, "Inhomogeneous shape in nested list"),
    (lambda: Tensor([1.0], requires_grad=1), TypeError, "requires_grad"),
    (lambda: Tensor.zeros((2, 3)), TypeError, "shape"),
    (lambda: Tensor.zeros(2.5), TypeError, "shape"),
    (lambda: Tensor.zeros(-1), OverflowError, None),
    (lambda: Tensor.ones(2, dtype=3), TypeError, None),
    (lambda: Tensor.from_array([1.0], True), TypeError, "argument 'arr': 'list' object cannot be converted to 'Array'"),
    (lambda: Tensor([1.0]) + [1.0], TypeError, "Expected Tensor or scalar"),
    (lambda: [1.0] + Tensor([1.0]), TypeError, "Expected Tensor or scalar"),
    (lambda: "a" / Tensor([1.0]), TypeError, "Expected Tensor or scalar"),
    (lambda: Tensor([1.0, 2.0]) + Tensor([1.0, 2.0, 3.0]), ValueError, r"Cannot broadcast shapes \[2\] and \[3\]"),
    (lambda: Tensor([1.0]) @ 2, TypeError, None),
    (lambda: 2 @ Tensor([1.0]), TypeError, None),
    (lambda: Tensor([1.0]) ** 2, TypeError, None),
    (lambda: Tensor([[1.0, 2.0]]) @ Tensor([[1.0, 2.0]]), ValueError, "MatMul dim mismatch: 1x2 @ 1x2"),
    (lambda: Tensor([1.0] * 6).reshape([4, 2]), ValueError, r"Cannot reshape size 6 into \[4, 2\]"),
    (lambda: Tensor([1.0] * 6).reshape(6), TypeError, "new_shape"),
    (lambda: Tensor([1.0]).update_data([2.0]), TypeError, "new_data"),
    (lambda: Tensor([1.0, 2.0])[5], IndexError, "Index 5 out of bounds"),
])
def test_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_grad_and_flag_attributes():
    t = Tensor([1.0, 2.0])
    assert t.grad is None
    t.grad = Array([1.0, 2.0, 3.0])
    assert t.grad.shape == [3]
    t.grad = None
    assert t.grad is None
    with pytest.raises(TypeError, match="argument 'grad': 'Tensor' object cannot be converted to 'Array'"):
        t.grad = Tensor([1.0])
    for name in ("grad", "requires_grad"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(t, name)
    t.requires_grad = True
    assert t.requires_grad
    with pytest.raises(TypeError):
        class Sub(Tensor):
            pass


def test_data_is_a_copy_and_update_data_replaces_it():
    t = Tensor([1.0, 2.0], requires_grad=True)
    d = t.data
    d[(0,)] = 7.0
    same(tensor_values(t), [1.0, 2.0])
    t.update_data(Array([[1.0, 2.0, 3.0]]))
    assert t.shape == [1, 3]
    assert isinstance(Tensor([1.0, 2.0])[0], float)
    assert isinstance(Tensor([[1.0, 2.0]])[0], Array)


def test_operation_values():
    x = Tensor([0.0, 1.0, -2.0])
    same(tensor_values(-x), [-0.0, -1.0, 2.0])
    same(tensor_values(x / 0.0), [math.nan, math.inf, -math.inf])
    same(tensor_values(2.0 - x), [2.0, 1.0, 4.0])
    same(tensor_values(x + True), [1.0, 2.0, -1.0])
    same(tensor_values(Tensor([[1.0, 2.0, 3.0]]).t()), [[1.0], [2.0], [3.0]])
    assert Tensor([]).sum().shape == [1]
    same(tensor_values(Tensor([]).sum()), [0.0])
    assert math.isnan(tensor_values(Tensor([]).mean())[0])


def test_repr():
    x = Tensor([1.0, 2.0], requires_grad=True)
    assert repr(Tensor([1.0, 2.0])) == "Tensor(data=Array([1.0000, 2.0000])\n, grad_fn=None, requires_grad=false)"
    assert repr(x.sum()).endswith(", grad_fn=Sum, requires_grad=true)")
    assert repr(x.t()).endswith(", grad_fn=Transpose, requires_grad=true)")
    assert zorva.Tensor is zorva.array.Tensor


def test_graph_outlives_the_names_of_its_operands():
    code = """
import gc
from zorva import Tensor
x = Tensor([1.0, 2.0], requires_grad=True)
z = ((x * 2.0).exp() + 1.0).sum()
g = x
del x
gc.collect()
z.backward()
print(g.grad.to_flat_list())
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert "14.77" in out.stdout


# ---- gradients that do not fit their tensors --------------------------------------------

def fit_message(gradient, shape):
    return re.escape(f"Cannot fit a gradient of shape {gradient} to a tensor of shape {shape}")


def changed_message(recorded, now):
    return re.escape(f"Cannot back-propagate through a tensor whose shape changed from {recorded} to {now} "
                     "after the graph was recorded")


CHILD_CRASHES = {
    # A seed longer than its tensor along an axis that is not 1.
    "long_seed": """
        x = Tensor([[1.0] * 3] * 2, requires_grad=True)
        z = x * 2.0
        z.grad = Array([[1.0] * 3] * 1000)
        call(z.backward)
        print(x.grad, z.grad.shape)
        z.grad = None
        z.backward()
        print(x.grad.to_flat_list())
    """,
    # An operand whose data shrank between recording and the backward pass.
    "shrunk_operand": """
        x = Tensor([[1.0] * 1000] * 2, requires_grad=True)
        y = Tensor([[1.0] * 1000] * 2, requires_grad=True)
        s = (x + y).sum()
        x.update_data(Array([[1.0] * 10] * 2))
        call(s.backward)
        print(x.grad, y.grad, s.grad)
        x.update_data(Array([[3.0] * 1000] * 2))
        s.backward()
        print(sorted(set(x.grad.to_flat_list())), s.grad.to_flat_list())
    """,
}
CHILD_EXPECTED = {
    "long_seed": ["ValueError: Cannot fit a gradient of shape [1000, 3] to a tensor of shape [2, 3]",
                  "None [1000, 3]", "[2.0, 2.0, 2.0, 2.0, 2.0, 2.0]"],
    "shrunk_operand": ["ValueError: Cannot back-propagate through a tensor whose shape changed from [2, 1000] "
                       "to [2, 10] after the graph was recorded", "None None None", "[1.0] [1.0]"],
}


@pytest.mark.parametrize("name", list(CHILD_CRASHES))
def test_gradients_longer_than_their_tensor_raise_instead_of_writing_past_them(name):
    prelude = """
        from zorva import Array, Tensor
        def call(f):
            try:
                f()
            except ValueError as e:
                print("ValueError:", e)
            else:
                print("no error")
    """
    out = run_python(textwrap.dedent(prelude) + textwrap.dedent(CHILD_CRASHES[name]))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == CHILD_EXPECTED[name]


def test_a_one_element_seed_is_spread_over_its_tensor():
    x = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    z = x * 2.0
    z.grad = Array([1.5])
    z.backward()
    same(grad_of(x), np.full((2, 3), 3.0))
    same(grad_of(z), [1.5])  # the assigned seed is kept as it was
    s = x.sum()
    s.grad = Array(4.0)  # 0-D
    s.backward()
    same(grad_of(x), np.full((2, 3), 7.0))


# One graph per rule of the backward pass (and one chaining several), over
# the leaves x [2, 3], y [3] (broadcast) and w [3, 4], all requiring gradients.
OPERATIONS = {
    "add": lambda x, y, w: x + y,
    "sub": lambda x, y, w: y - x,
    "mul": lambda x, y, w: x * y,
    "div": lambda x, y, w: x / y,
    "div_by_leaf": lambda x, y, w: 2.0 / x,
    "matmul": lambda x, y, w: x @ w,
    "reshape": lambda x, y, w: x.reshape([3, 2]),
    "transpose": lambda x, y, w: x.t(),
    "exp": lambda x, y, w: x.exp(),
    "log": lambda x, y, w: x.log(),
    "tanh": lambda x, y, w: x.tanh(),
    "sigmoid": lambda x, y, w: x.sigmoid(),
    "relu": lambda x, y, w: (x - 1.0).relu(),
    "abs": lambda x, y, w: (x - 1.0).abs(),
    "neg": lambda x, y, w: -x,
    "sum": lambda x, y, w: x.sum(),
    "mean": lambda x, y, w: (x * y).mean(),
    "chain": lambda x, y, w: ((x @ w).t().reshape([2, 4]) * 3.0 + 1.0).tanh(),
}


def gradient_state(tensors):
    return [None if t.grad is None else (t.grad.shape, t.grad.to_flat_list()) for t in tensors]


# Each fault: what it does to the leaves (x first) and the result, and the
# message it must raise with, given the result's shape.
FAULTS = {
    "long_seed": (lambda x, r: setattr(r, "grad", Array(np.ones([1000] + r.shape[1:]).tolist())),
                  lambda shape: fit_message([1000] + shape[1:], shape)),
    "seed_with_more_axes": (lambda x, r: setattr(r, "grad", Array(np.ones([2] + r.shape).tolist())),
                            lambda shape: fit_message([2] + shape, shape)),
    "operand_data_changed": (lambda x, r: x.update_data(Array(np.ones((2, 10)).tolist())),
                             lambda shape: changed_message([2, 3], [2, 10])),
    "operand_data_grew": (lambda x, r: x.update_data(Array(np.ones((1000, 3)).tolist())),
                          lambda shape: changed_message([2, 3], [1000, 3])),
    "operand_data_broadcastable": (lambda x, r: x.update_data(Array(np.ones((1, 3)).tolist())),
                                   lambda shape: changed_message([2, 3], [1, 3])),
    "result_data_changed": (lambda x, r: r.update_data(Array([1.0] * 5)),
                            lambda shape: changed_message(shape, [5])),
    "stored_gradient": (lambda x, r: setattr(x, "grad", Array([1.0] * 4)),
                        lambda shape: re.escape("Cannot broadcast shapes [4] and [2, 3]")),
}


@pytest.mark.parametrize("primed", [False, True], ids=["fresh", "primed"])
@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("op", list(OPERATIONS))
def test_gradients_that_do_not_fit_raise_and_change_nothing(op, fault, primed):
    x, y, w = T(X0[:2, :3], True), T([0.5, 1.5, 2.5], True), T(W0[:3, :].repeat(2, axis=1), True)
    r = OPERATIONS[op](x, y, w)
    tensors = r.build_topo()  # every tensor of the graph, sharing its cells
    shape = r.shape
    if primed:
        r.backward()  # every cell of the graph holds a gradient
    apply_fault, message = FAULTS[fault]
    apply_fault(x, r)
    before = gradient_state(tensors)
    with pytest.raises(ValueError, match="^" + message(shape) + "$"):
        r.backward()
    assert gradient_state(tensors) == before


# Operands broadcast against each other, and seeds spread over the result:
# expression, operand shapes, and the seed shapes tried (each broadcasts to
# the result's shape).
BROADCAST_CASES = {
    "add": (lambda o, a, b: a + b, (2, 1, 3), (4, 1), [(2, 4, 3), (4, 3), (1, 1, 3), (1,)]),
    "sub": (lambda o, a, b: b - a, (2, 1, 3), (4, 1), [(2, 4, 3), (2, 1, 1)]),
    "mul": (lambda o, a, b: a * b, (3, 1), (1, 4), [(3, 4), (4,), ()]),
    "div": (lambda o, a, b: a / (b * b + 1.0), (2, 3), (3,), [(2, 3), (1, 3)]),
    "matmul_batched": (lambda o, a, b: a @ b, (2, 3, 4), (4, 5), [(2, 3, 5), (3, 5), (2, 1, 1)]),
    "matmul_batch_broadcast": (lambda o, a, b: a @ b, (1, 3, 4), (2, 4, 5), [(2, 3, 5), (5,)]),
    "maps": (lambda o, a, b: o.tanh(a) * o.sigmoid(b) + o.exp(a * 0.5) - o.relu(b) + o.abs(a - b)
             + o.log(b * b + 1.0), (2, 3), (3,), [(2, 3), (3,)]),
    "reshape_transpose": (lambda o, a, b: o.reshape(o.t(a), (2, 3)) * b, (2, 3), (1, 3), [(2, 3), (2, 1)]),
    "neg_mean": (lambda o, a, b: o.mean(-(a * b)), (2, 3), (3,), [(1,), ()]),
    "sum": (lambda o, a, b: o.sum(a + b), (2, 3), (2, 1), [(1,), ()]),
}
BROADCAST_IDS = [f"{name}-seed{list(seed)}" for name, case in BROADCAST_CASES.items() for seed in case[3]]


@pytest.mark.parametrize("name, seed_shape", [(n, s) for n, c in BROADCAST_CASES.items() for s in c[3]],
                         ids=BROADCAST_IDS)
def test_broadcast_gradients_and_spread_seeds_match_pytorch(name, seed_shape):
    torch = pytest.importorskip("torch")
    P = types.SimpleNamespace(
        exp=torch.exp, log=torch.log, tanh=torch.tanh, sigmoid=torch.sigmoid, relu=torch.relu, abs=torch.abs,
        sum=torch.sum, mean=torch.mean, t=lambda a: a.t(), reshape=lambda a, s: a.reshape(s))
    expr, a_shape, b_shape, _ = BROADCAST_CASES[name]
    rng = np.random.default_rng(11)
    a0, b0 = rng.uniform(0.5, 2.0, size=a_shape), rng.uniform(-2.0, 2.0, size=b_shape)
    seed = rng.normal(size=seed_shape)
    a, b = T(a0, True), T(b0, True)
    out = expr(Z, a, b)
    out.grad = Array(seed.tolist()) if seed.ndim else Array(float(seed))
    out.backward()
    ta, tb = (torch.tensor(v, requires_grad=True) for v in (a0, b0))
    t_out = expr(P, ta, tb)
    t_seed = np.broadcast_to(seed, out.shape).reshape(tuple(t_out.shape))
    t_out.backward(torch.tensor(t_seed))
    for got, ref in ((a, ta), (b, tb)):
        assert got.grad.shape == list(ref.shape)
        np.testing.assert_allclose(grad_of(got), ref.grad.numpy(), rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("name", ["zeros", "ones", "randn"])
def test_static_constructors_take_requires_grad_by_keyword_only(name):
    make = getattr(Tensor, name)
    assert make.__text_signature__ == "(*shape, requires_grad=False, **kwargs)"
    assert make.__doc__ is None  # the signature only
    params = inspect.signature(make).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("shape", inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty),
        ("requires_grad", inspect.Parameter.KEYWORD_ONLY, False),
        ("kwargs", inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty)]
    t = make(2, 3, True)  # a positional True is one more length
    assert t.shape == [2, 3, 1] and not t.requires_grad
    assert make(2, requires_grad=True).requires_grad
    assert make(requires_grad=np.True_, shape=4, foo=1).shape == []  # other keywords are collected
    assert make(2, dtype="f32", requires_grad=False).dtype == "float32"
    with pytest.raises(TypeError, match="^argument 'requires_grad': 'int' object cannot be converted to 'bool'$"):
        make(2, requires_grad=1)
    with pytest.raises(TypeError, match="shape"):
        make(2, 1.5, requires_grad=True)  # the lengths are checked first


# ---- the paths of the MLP's backward pass ----------------------------------------------------

def test_mlp_gradients_match_pytorch_over_two_passes():
    # Large enough that the tanh, its gradient and the bias's sum back to
    # shape run on the pool.
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(21)
    x0, y0 = rng.normal(size=(128, 16)), rng.normal(size=(128, 4))
    init = [rng.normal(size=(16, 128)) * 0.3, rng.normal(size=128), rng.normal(size=(128, 4)) * 0.3, rng.normal(size=4)]
    X, Y = T(x0), T(y0)
    params = [T(v, True) for v in init]
    tparams = [torch.tensor(v, requires_grad=True) for v in init]

    def loss(x, y, w1, b1, w2, b2, tanh):
        r = (tanh(x @ w1 + b1) @ w2 + b2) - y
        return (r * r).mean()

    z = loss(X, Y, *params, tanh=lambda a: a.tanh())
    t = loss(torch.tensor(x0), torch.tensor(y0), *tparams, tanh=torch.tanh)
    for _ in range(2):  # the second pass adds the same amounts again
        z.backward()
        t.backward(retain_graph=True)
        np.testing.assert_allclose(tensor_values(z)[0], t.item(), rtol=1e-12)
        for got, ref in zip(params, tparams):
            expected = ref.grad.numpy()
            assert got.grad.shape == list(expected.shape)
            np.testing.assert_allclose(grad_of(got), expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())


def replace_data(t):
    t.update_data(Array((tensor_values(t) * 0.5 - 0.25).tolist()))


def sgd_step(t):
    t.grad = Array(np.ones(t.shape).tolist())
    SGD([t], 0.5).step()


# What happens to the tanh's (or exp's) input or result between the forward
# and the backward pass: the gradient always follows the input's data at the
# time of the backward pass.
CHANGES = {
    "none": lambda x, out: None,
    "input_replaced": lambda x, out: replace_data(x),
    "input_stepped": lambda x, out: sgd_step(x),
    "result_replaced": lambda x, out: replace_data(out),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("n", [5, 40, 9000])
@pytest.mark.parametrize("op", ["tanh", "exp"])
def test_tanh_and_exp_gradients_hold_their_bits(op, n, change):
    rng = np.random.default_rng(n)
    x = T(rng.uniform(-3.0, 3.0, size=n), True)
    g = rng.normal(size=n)
    out = getattr(x, op)()
    CHANGES[change](x, out)
    x.zero_grad()
    out.grad = Array(g.tolist())
    out.backward()
    # The derivative from the input as it is now, by the table's own tanh or
    # exp (a tensor made from it), and each product and difference rounded
    # as written: g * (1 - t * t) and g * e.
    value = tensor_values(getattr(T(tensor_values(x)), op)())
    expected = g * (1.0 - value * value) if op == "tanh" else g * value
    same(grad_of(x), expected)


def sequential_sum_to(g, shape):
    """g summed back to `shape` as the backward pass does: every element of
    the result takes its terms in g's row-major order, from zero."""
    lead = g.ndim - len(shape)
    kept, summed = [], []
    for d in range(g.ndim):
        length = 1 if d < lead else shape[d - lead]
        (summed if length == 1 and g.shape[d] != 1 or d < lead else kept).append(d)
    moved = np.transpose(g, kept + summed).reshape([g.shape[d] for d in kept] + [-1])
    total = np.cumsum(moved, axis=-1)[..., -1] + 0.0 if moved.shape[-1] else np.zeros(moved.shape[:-1])
    return total.reshape(shape)


# Operand shapes broadcast against a gradient of the other operand's shape,
# from a few elements to runs long enough to be split between the workers.
SUM_BACK = [((2, 3), (3,)), ((2, 3), (2, 1)), ((4, 2, 3), (1, 1, 3)), ((4, 2, 3), (2, 1)), ((6, 5), ()),
            ((300, 200), (200,)), ((300, 200), (300, 1)), ((20, 30, 400), (30, 400)), ((20, 30, 400), (1, 30, 1)),
            ((50, 4, 300), (4, 1)), ((100, 1, 160), (7, 1))]


@pytest.mark.parametrize("big, small", SUM_BACK, ids=[f"{list(a)}-{list(b)}" for a, b in SUM_BACK])
def test_broadcast_gradients_sum_back_in_order(big, small):
    rng = np.random.default_rng(len(big) * 1000 + sum(big))
    a0, b0 = rng.normal(size=big), rng.normal(size=small)
    a, b = T(a0, True), T(b0, True)
    out = a + b
    seed = rng.normal(size=out.shape)
    out.grad = Array(seed.tolist())
    out.backward()
    same(grad_of(b), sequential_sum_to(seed, small))
    same(grad_of(a), sequential_sum_to(seed, big))


def test_broadcast_gradients_have_the_same_bits_on_any_pool_size():
    code = """
        import json
        import numpy as np
        from zorva import Array, Tensor
        rng = np.random.default_rng(3)
        a = Tensor(rng.normal(size=(64, 512)).tolist(), requires_grad=True)
        b = Tensor(rng.normal(size=512).tolist(), requires_grad=True)
        out = (a + b).tanh()
        out.grad = Array(rng.normal(size=(64, 512)).tolist())
        out.backward()
        print(json.dumps([np.asarray(t.grad.to_flat_list()).tobytes().hex() for t in (a, b)]))
    """
    one, four = json_per_thread_count(code, counts=("1", "4"))
    assert one == four


@pytest.mark.parametrize("sa, sb", [((40, 0), (0, 50)), ((3, 10, 0), (0, 7)), ((2, 0), (0, 3))])
def test_products_over_an_empty_inner_dimension_are_zeros(sa, sb):
    a, b = Tensor.zeros(*sa, requires_grad=True), Tensor.zeros(*sb, requires_grad=True)
    out = a @ b
    shape = list(sa[:-1]) + [sb[-1]]
    assert out.shape == shape
    same(tensor_values(out), np.zeros(shape))
    out.sum().backward()
    assert a.grad.shape == list(sa) and b.grad.shape == list(sb)
