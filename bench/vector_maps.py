"""Element-wise maps and arithmetic of Vector against the same NumPy expression.

Each operation runs at lengths around the parallel threshold (8,192) and up
to 10^7, so the rows show the call cost of small vectors, the absence of a
step at the threshold and the scaling of long ones over the worker pool.
"""

import os

import numpy as np
import zorva.vector as zv
from zorva.vector import Vector

TITLE = f"Vector element-wise maps vs NumPy ({os.cpu_count()} CPUs; ZORVA_NUM_THREADS={os.environ.get('ZORVA_NUM_THREADS', 'all')})"
REFERENCES = ("numpy",)

SIZES = [32, 1000, 8191, 8192, 100_000, 1_000_000, 10_000_000]

rng = np.random.default_rng(1)
data = {}
for n in SIZES:
    a = rng.random(n) + 0.5
    b = rng.random(n) + 0.5
    a[::97] = np.nan if n > 100 else a[::97]
    data[n] = (a, b, Vector(a), Vector(b))


def cases_for(n):
    a, b, v, w = data[n]
    rows = [
        ("sin", lambda: v.sin(), lambda: np.sin(a)),
        ("exp", lambda: v.exp(), lambda: np.exp(a)),
        ("log", lambda: v.log(), lambda: np.log(a)),
        ("sqrt", lambda: v.sqrt(), lambda: np.sqrt(a)),
        ("v + w", lambda: v + w, lambda: a + b),
        ("v * 2.5", lambda: v * 2.5, lambda: a * 2.5),
        ("v / w", lambda: v / w, lambda: a / b),
        ("v ** 2", lambda: v ** 2, lambda: a ** 2),
        ("isnan", lambda: v.isnan(), lambda: np.isnan(a).tolist()),
    ]
    return [{"name": f"{name} n={n}", "zorva": z, "numpy": r} for name, z, r in rows]


CASES = [c for n in SIZES for c in cases_for(n)]
