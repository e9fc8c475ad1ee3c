"""SGD and Adam: single steps against the update formulas, skipped and
mismatched parameters, and training runs that reach the least-squares
solution and the same loss as the same model in PyTorch."""

import math

import numpy as np
import pytest

from zorva import Array, Tensor
from zorva.array import SGD, Adam

from support import array_values, tensor_values


def param(values, grad=None):
    p = Tensor(list(values), requires_grad=True)
    if grad is not None:
        p.grad = Array(list(grad))
    return p


def test_sgd_plain_and_momentum_steps():
    p = param([1.0, 2.0], [1.0, 1.0])
    SGD([p], 0.1).step()
    np.testing.assert_array_equal(tensor_values(p), [0.9, 1.9])
    q = param([1.0, 2.0], [1.0, 1.0])
    opt = SGD([q], lr=0.1, momentum=0.9)
    opt.step()
    opt.step()
    np.testing.assert_allclose(tensor_values(q), [0.71, 1.71], rtol=1e-15)


@pytest.mark.parametrize("momentum", [0.0, -0.5, math.nan])
def test_sgd_without_positive_momentum_takes_the_plain_update(momentum):
    p = param([1.0], [2.0])
    opt = SGD([p], 0.5, momentum)
    opt.step()
    opt.step()
    np.testing.assert_array_equal(tensor_values(p), [-1.0])


def test_adam_first_step_matches_the_formula():
    p = param([1.0], [1.0])
    Adam([p]).step()
    assert tensor_values(p)[0] == 0.9990000003162277


@pytest.mark.parametrize("lr, b1, b2, eps, steps", [(0.01, 0.9, 0.999, 1e-8, 5), (0.1, 0.5, 0.9, 1e-3, 3)])
def test_adam_steps_against_the_update_formulas(lr, b1, b2, eps, steps):
    g = np.array([0.5, -2.0, 3.0])
    p = param([1.0, 2.0, 3.0], g)
    opt = Adam([p], lr, b1, b2, eps)
    ref, m, v = np.array([1.0, 2.0, 3.0]), np.zeros(3), np.zeros(3)
    for t in range(1, steps + 1):
        opt.step()
        m = b1 * m + g * (1 - b1)
        v = b2 * v + g * (g * (1 - b2))
        step_size = math.sqrt(1 - b2 ** t) * lr / (1 - b1 ** t)
        ref = ref - step_size * m / (np.sqrt(v) + eps)
    np.testing.assert_allclose(tensor_values(p), ref, rtol=1e-14)


def test_parameters_without_gradients_are_skipped():
    a = param([1.0, 2.0], [1.0, 1.0])
    b = param([5.0])
    opt = Adam([a, b], lr=0.1)
    opt.step()
    np.testing.assert_array_equal(tensor_values(b), [5.0])
    # b's moments stayed at zero while the step count grew: its first
    # update now takes the bias correction of step 2.
    b.grad = Array([1.0])
    opt.step()
    step_size = math.sqrt(1 - 0.999 ** 2) * 0.1 / (1 - 0.9 ** 2)
    m, v = 0.1, 0.001
    np.testing.assert_allclose(tensor_values(b), [5.0 - step_size * m / (math.sqrt(v) + 1e-8)], rtol=1e-14)


@pytest.mark.parametrize("make", [lambda ps: SGD(ps, 0.1), lambda ps: Adam(ps)], ids=["SGD", "Adam"])
def test_zero_grad_empties_every_gradient(make):
    ps = [param([1.0], [1.0]), param([2.0, 3.0], [1.0, 1.0])]
    opt = make(ps)
    opt.zero_grad()
    assert all(p.grad is None for p in ps)
    opt.step()
    np.testing.assert_array_equal(tensor_values(ps[1]), [2.0, 3.0])
    assert make([]).step() is None


@pytest.mark.parametrize("make", [lambda ps: SGD(ps, 0.1), lambda ps: SGD(ps, 0.1, 0.9), lambda ps: Adam(ps)],
                         ids=["SGD", "SGD-momentum", "Adam"])
def test_gradient_of_another_size_raises_and_changes_nothing(make):
    good = param([1.0, 2.0], [1.0, 1.0])
    bad = param([1.0, 2.0], [1.0, 1.0, 1.0])
    opt = make([good, bad])
    with pytest.raises(ValueError, match="Parameter 1 has 2 elements but its gradient has 3"):
        opt.step()
    np.testing.assert_array_equal(tensor_values(good), [1.0, 2.0])


def test_adam_state_of_another_size_raises():
    p = param([1.0, 2.0])
    opt = Adam([p])
    p.update_data(Array([1.0, 2.0, 3.0]))
    p.grad = Array([1.0, 1.0, 1.0])
    with pytest.raises(ValueError, match="Parameter 0 has 3 elements but the optimizer's state has 2"):
        opt.step()


def test_step_reads_views_in_logical_order_and_leaves_copies_alone():
    base = Array([[1.0, 2.0], [3.0, 4.0]])
    p = Tensor(base[::-1], requires_grad=True)
    p.grad = Array([[1.0, 2.0], [3.0, 4.0]])[::-1]
    snapshot = p.data
    SGD([p], 0.5).step()
    np.testing.assert_array_equal(tensor_values(p), [[1.5, 2.0], [0.5, 1.0]])
    np.testing.assert_array_equal(array_values(snapshot), [[3.0, 4.0], [1.0, 2.0]])
    np.testing.assert_array_equal(array_values(base), [[1.0, 2.0], [3.0, 4.0]])


@pytest.mark.parametrize("call, exc, message", [
    (lambda: SGD("ab", 0.1), TypeError, "params"),
    (lambda: SGD(3, 0.1), TypeError, "argument 'params': 'int' object cannot be converted to 'Sequence'"),
    (lambda: SGD([Array([1.0])], 0.1), TypeError, "argument 'params': 'Array' object cannot be converted to 'Tensor'"),
    (lambda: SGD([], "x"), TypeError, "lr"),
    (lambda: SGD([]), TypeError, None),
    (lambda: Adam([], beta2="x"), TypeError, "beta2"),
])
def test_constructor_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# ---- training ---------------------------------------------------------------------------

def test_adam_reaches_the_least_squares_solution():
    rng = np.random.default_rng(3)
    a = rng.normal(size=(40, 3))
    y = a @ np.array([1.5, -2.0, 0.5]) + 0.1 * rng.normal(size=40)
    target = np.linalg.lstsq(a, y, rcond=None)[0]
    w = Tensor(np.zeros((3, 1)).tolist(), requires_grad=True)
    A, Y = Tensor(a.tolist()), Tensor(y.reshape(40, 1).tolist())
    opt = Adam([w], lr=0.1)
    for _ in range(300):
        opt.zero_grad()
        r = A @ w - Y
        (r * r).mean().backward()
        opt.step()
    np.testing.assert_allclose(tensor_values(w).ravel(), target, atol=1e-3)


def mlp_data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(32, 4))
    y = np.sin(x @ np.array([[1.0], [-0.5], [0.25], [2.0]]))
    w1 = rng.normal(size=(4, 8)) * 0.5
    b1 = np.zeros(8)
    w2 = rng.normal(size=(8, 1)) * 0.5
    b2 = np.zeros(1)
    return x, y, [w1, b1, w2, b2]


def train_zorva(kind, steps):
    x, y, init = mlp_data()
    ps = [Tensor(v.tolist(), requires_grad=True) for v in init]
    X, Y = Tensor(x.tolist()), Tensor(y.tolist())
    opt = SGD(ps, 0.05, 0.9) if kind == "sgd" else Adam(ps, 0.01)
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        w1, b1, w2, b2 = ps
        h = (X @ w1 + b1).tanh()
        r = (h @ w2 + b2) - Y
        loss = (r * r).mean()
        loss.backward()
        opt.step()
        losses.append(tensor_values(loss)[0])
    return losses


@pytest.mark.parametrize("kind", ["sgd", "adam"])
def test_mlp_loss_falls(kind):
    losses = train_zorva(kind, 200)
    assert losses[-1] < 0.25 * losses[0]


@pytest.mark.parametrize("kind", ["sgd", "adam"])
def test_mlp_matches_pytorch(kind):
    torch = pytest.importorskip("torch")
    x, y, init = mlp_data()
    ps = [torch.tensor(v, dtype=torch.float64, requires_grad=True) for v in init]
    X, Y = torch.tensor(x), torch.tensor(y)
    opt = (torch.optim.SGD(ps, lr=0.05, momentum=0.9) if kind == "sgd"
           else torch.optim.Adam(ps, lr=0.01, betas=(0.9, 0.999), eps=1e-8))
    ref = []
    for _ in range(100):
        opt.zero_grad()
        w1, b1, w2, b2 = ps
        loss = (((torch.tanh(X @ w1 + b1) @ w2 + b2) - Y) ** 2).mean()
        loss.backward()
        opt.step()
        ref.append(loss.item())
    np.testing.assert_allclose(train_zorva(kind, 100), ref, rtol=1e-6)
