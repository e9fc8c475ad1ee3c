"""Array's neural-network methods against NumPy expressions of the same
formulas (and torch.nn.functional when PyTorch is installed), on a
(4096, 1024) float64 batch: element-wise activations, softmax and layer
normalisation by rows, cross-entropy from log-probabilities and the fused
softmax cross-entropy gradient, a loss and 2-D pooling.
"""

import numpy as np
from zorva import Array

try:
    import torch
    import torch.nn.functional as F
except ImportError:  # the torch column stays empty
    torch = None

TITLE = "zorva Array nn methods (4096 x 1024) vs NumPy expressions / torch.nn.functional"
REFERENCES = ("numpy", "torch") if torch is not None else ("numpy",)

ROWS, COLS = 4096, 1024
rng = np.random.default_rng(5)
x = rng.standard_normal((ROWS, COLS))
y = rng.standard_normal((ROWS, COLS))
labels = rng.integers(0, COLS, ROWS)
label_list = labels.tolist()
rows = np.arange(ROWS)
a = Array.from_numpy(x)
b = Array.from_numpy(y)
a_t = a[:, ::-1]  # a strided view: read through a row-major copy
logp_np = x - x.max(axis=1, keepdims=True)
logp_np -= np.log(np.exp(logp_np).sum(axis=1, keepdims=True))
logp = Array.from_numpy(logp_np)
SQRT_2_OVER_PI = 0.7978845608028654

if torch is not None:
    tx = torch.from_numpy(x)
    ty = torch.from_numpy(y)
    tl = torch.from_numpy(labels)
    tlogp = torch.from_numpy(logp_np)


def np_gelu():
    return (x * 0.5) * (np.tanh((x + (x * (x * x)) * 0.044715) * SQRT_2_OVER_PI) + 1.0)


def np_softmax():
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def np_layer_norm():
    mean = x.mean(axis=1, keepdims=True)
    d = x - mean
    return d / np.sqrt((d * d).mean(axis=1, keepdims=True) + 1e-5)


def np_softmax_ce_grad():
    g = np_softmax()
    g[rows, labels] -= 1.0
    return g


def np_max_pool():
    return x.reshape(ROWS // 4, 4, COLS // 4, 4).max(axis=(1, 3))


def case(name, zorva, numpy, torch_fn=None):
    c = {"name": name, "zorva": zorva, "numpy": numpy}
    if torch is not None and torch_fn is not None:
        c["torch"] = torch_fn
    return c


CASES = [
    case("relu | np.maximum(x, 0)", lambda: a.relu(), lambda: np.maximum(x, 0.0),
         lambda: F.relu(tx)),
    case("gelu (tanh form) | same formula", lambda: a.gelu(), np_gelu,
         lambda: F.gelu(tx, approximate="tanh")),
    case("sigmoid | 1 / (1 + exp(-x))", lambda: a.sigmoid(), lambda: 1.0 / (1.0 + np.exp(-x)),
         lambda: torch.sigmoid(tx)),
    case("relu of a strided view | same", lambda: a_t.relu(), lambda: np.maximum(x[:, ::-1], 0.0)),
    case("softmax rows | exp(x - max) / sum", lambda: a.softmax(), np_softmax,
         lambda: F.softmax(tx, dim=1)),
    case("log_softmax rows | same formula", lambda: a.log_softmax(),
         lambda: (x - x.max(axis=1, keepdims=True))
         - np.log(np.exp(x - x.max(axis=1, keepdims=True)).sum(axis=1, keepdims=True)),
         lambda: F.log_softmax(tx, dim=1)),
    case("layer_norm(1e-5) | (x - mean) / sqrt(var + eps)", lambda: a.layer_norm(1e-5), np_layer_norm,
         lambda: F.layer_norm(tx, (COLS,), eps=1e-5)),
    case("cross_entropy_loss | -logp[rows, labels].mean()", lambda: logp.cross_entropy_loss(label_list),
         lambda: -logp_np[rows, labels].mean(), lambda: F.nll_loss(tlogp, tl)),
    case("softmax_ce_grad | softmax - one_hot", lambda: a.softmax_ce_grad(label_list), np_softmax_ce_grad),
    case("mse_loss | ((p - y) ** 2).mean()", lambda: a.mse_loss(b), lambda: ((x - y) ** 2).mean(),
         lambda: F.mse_loss(tx, ty)),
    case("dropout(0.5) | mask * x * 2", lambda: a.dropout(0.5),
         lambda: np.where(rng.random(x.shape) > 0.5, x * 2.0, 0.0), lambda: F.dropout(tx, 0.5)),
    case("max_pool2d(4) | reshape + max", lambda: a.max_pool2d(4), np_max_pool,
         lambda: F.max_pool2d(tx[None], 4)),
]
