"""Reverse-mode differentiation: forward and backward passes of a two-layer
MLP (batch 256, 128 inputs, 512 hidden units, 10 outputs, tanh, mean squared
error) with zorva Tensors, against the same computation with PyTorch on the
CPU (when installed) and hand-written NumPy gradients; and one optimizer
step over the same parameters.
"""

import numpy as np
from zorva import Tensor
from zorva.array import SGD, Adam

try:
    import torch
except ImportError:  # the torch column stays empty
    torch = None

TITLE = "zorva Tensor MLP forward+backward (256 x 128 -> 512 -> 10) vs NumPy by hand / PyTorch CPU"
REFERENCES = ("numpy", "torch") if torch is not None else ("numpy",)

BATCH, IN, HIDDEN, OUT = 256, 128, 512, 10
rng = np.random.default_rng(9)
x = rng.standard_normal((BATCH, IN))
y = rng.standard_normal((BATCH, OUT))
init = [rng.standard_normal((IN, HIDDEN)) * 0.05, np.zeros(HIDDEN), rng.standard_normal((HIDDEN, OUT)) * 0.05,
        np.zeros(OUT)]

X, Y = Tensor(x.tolist()), Tensor(y.tolist())
params = [Tensor(v.tolist(), requires_grad=True) for v in init]
sgd = SGD(params, 0.01, 0.9)
adam = Adam(params, 0.001)


def zorva_pass():
    for p in params:
        p.zero_grad()
    w1, b1, w2, b2 = params
    r = ((X @ w1 + b1).tanh() @ w2 + b2) - Y
    (r * r).mean().backward()


def numpy_pass():
    w1, b1, w2, b2 = init
    h = np.tanh(x @ w1 + b1)
    r = h @ w2 + b2 - y
    g = 2.0 * r / r.size
    gw2, gb2 = h.T @ g, g.sum(axis=0)
    gh = (g @ w2.T) * (1.0 - h * h)
    return x.T @ gh, gh.sum(axis=0), gw2, gb2


if torch is not None:
    tx, ty = torch.from_numpy(x), torch.from_numpy(y)
    tparams = [torch.tensor(v, requires_grad=True) for v in init]
    tsgd = torch.optim.SGD(tparams, lr=0.01, momentum=0.9)
    tadam = torch.optim.Adam(tparams, lr=0.001)

    def torch_pass():
        for p in tparams:
            p.grad = None
        w1, b1, w2, b2 = tparams
        r = (torch.tanh(tx @ w1 + b1) @ w2 + b2) - ty
        (r * r).mean().backward()

    def torch_step(opt):
        return lambda: opt.step()


def case(name, zorva, numpy=None, torch_fn=None, setup=None):
    c = {"name": name, "zorva": zorva, "numpy": numpy}
    if torch is not None:
        c["torch"] = torch_fn
    if setup is not None:
        c["setup"] = setup
    return c


def both_passes():
    zorva_pass()
    if torch is not None:
        torch_pass()


CASES = [
    case("MLP forward+backward", zorva_pass, numpy_pass, torch_pass if torch is not None else None),
    case("SGD momentum step", sgd.step, None, torch_step(tsgd) if torch is not None else None, setup=both_passes),
    case("Adam step", adam.step, None, torch_step(tadam) if torch is not None else None, setup=both_passes),
]
