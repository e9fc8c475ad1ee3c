"""Array reductions, matrix products and pairwise distances against NumPy:
whole-array sum, mean, min and argmax at 10^7 elements; column and row sums
of a 4000 x 4000 array; matrix products at 64 to 2048 and a batched
(500, 64, 64) @ (500, 64, 64); cdist of 2000 x 2000 points in 3 and 64
dimensions (SciPy is not a dependency: the reference is NumPy's
norm-expansion formula, the fastest NumPy-only way)."""

import numpy as np
from zorva import Array
import zorva.geometry as geo

TITLE = "zorva Array reductions, matmul and cdist vs NumPy"
REFERENCES = ("numpy",)

rng = np.random.default_rng(2024)
flat = rng.standard_normal(10**7)
a_flat = Array.from_numpy(flat)
square = rng.standard_normal((4000, 4000))
a_square = Array.from_numpy(square)
mats = {n: (rng.standard_normal((n, n)), rng.standard_normal((n, n))) for n in (64, 256, 1024, 2048)}
a_mats = {n: (Array.from_numpy(x), Array.from_numpy(y)) for n, (x, y) in mats.items()}
batch_x, batch_y = rng.standard_normal((500, 64, 64)), rng.standard_normal((500, 64, 64))
a_batch_x, a_batch_y = Array.from_numpy(batch_x), Array.from_numpy(batch_y)
points = {d: (rng.standard_normal((2000, d)), rng.standard_normal((2000, d))) for d in (3, 64)}
a_points = {d: (Array.from_numpy(p), Array.from_numpy(q)) for d, (p, q) in points.items()}


def numpy_cdist(p, q):
    sq = (p * p).sum(1)[:, None] + (q * q).sum(1)[None, :] - 2.0 * (p @ q.T)
    return np.sqrt(np.maximum(sq, 0.0))


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


CASES = [
    case("sum_all 1e7 | np.sum", a_flat.sum_all, lambda: np.sum(flat)),
    case("mean 1e7 | np.mean", a_flat.mean, lambda: np.mean(flat)),
    case("min 1e7 | np.min", a_flat.min, lambda: np.min(flat)),
    case("argmax 1e7 | np.argmax", a_flat.argmax, lambda: np.argmax(flat)),
    case("sum(axis=0) 4000x4000 | sum(axis=0)", lambda: a_square.sum(axis=0), lambda: square.sum(axis=0)),
    case("sum(axis=1) 4000x4000 | sum(axis=1)", lambda: a_square.sum(axis=1), lambda: square.sum(axis=1)),
]
for n in (64, 256, 1024, 2048):
    (x, y), (ax, ay) = mats[n], a_mats[n]
    CASES.append(case(f"matmul {n}x{n} | @", lambda ax=ax, ay=ay: ax @ ay, lambda x=x, y=y: x @ y))
CASES.append(case("matmul (500,64,64) batched | np.matmul", lambda: a_batch_x @ a_batch_y,
                  lambda: np.matmul(batch_x, batch_y)))
for d in (3, 64):
    (p, q), (ap, aq) = points[d], a_points[d]
    CASES.append(case(f"cdist 2000x2000 D={d} | norm expansion", lambda ap=ap, aq=aq: geo.cdist(ap, aq),
                      lambda p=p, q=q: numpy_cdist(p, q)))
