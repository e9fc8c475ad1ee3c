"""Vector masks and filters against NumPy boolean indexing.

A two-condition filter_where (with its NumPy equivalent, two comparisons, an
and and an index), gt_mask (a 1.0/0.0 vector, NumPy's comparison cast to
float64) and filter_gt (a[a > t]) at 10^3, 10^5 and 10^7 elements. About
half of the elements pass each test.
"""

import os

import numpy as np
from zorva import Vector

TITLE = (f"Vector masks and filters vs NumPy boolean indexing ({os.cpu_count()} CPUs; "
         f"ZORVA_NUM_THREADS={os.environ.get('ZORVA_NUM_THREADS', 'all')})")
REFERENCES = ("numpy",)

SIZES = [1000, 100_000, 10_000_000]

rng = np.random.default_rng(7)
data = {}
for n in SIZES:
    a, c1, c2 = rng.random(n), rng.random(n), rng.random(n)
    data[n] = (a, c1, c2, Vector(a), Vector(c1), Vector(c2))


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


def cases_for(n):
    a, c1, c2, v, w1, w2 = data[n]
    conditions = [(w1, "<", 0.7), (w2, ">", 0.3)]
    return [
        case(f"filter_where 2 conds n={n:.0e}", lambda: v.filter_where(conditions),
             lambda: a[(c1 < 0.7) & (c2 > 0.3)]),
        case(f"gt_mask n={n:.0e}", lambda: v.gt_mask(0.5), lambda: (a > 0.5).astype(np.float64)),
        case(f"filter_gt n={n:.0e}", lambda: v.filter_gt(0.5), lambda: a[a > 0.5]),
    ]


CASES = [c for n in SIZES for c in cases_for(n)]
