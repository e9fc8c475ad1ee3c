"""LazyPipeline's fused pass against the same chain written as NumPy
expressions, which build one temporary array per step."""

import numpy as np
from zorva.scalar import loop_range

TITLE = "zorva.scalar.LazyPipeline fused chains vs NumPy expressions with temporaries"
REFERENCES = ("numpy",)

SIZES = [10**4, 10**5, 10**6, 10**7]


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


def np_map_sum(n):
    return (np.sin(np.arange(n, dtype=np.float64)) * 2 + 1).sum()


def np_filter_sum(n):
    x = np.sin(np.arange(n, dtype=np.float64)) * 2 + 1
    return x[x > 1.5].sum()


def np_filter_mean(n):
    x = np.sqrt(np.arange(n, dtype=np.float64)) * 0.5
    return x[x < 100.0].mean()


def cases():
    out = []
    for n in SIZES:
        label = f"1e{len(str(n)) - 1}"
        out.append(case(f"sin.mul(2).add(1).sum n={label}",
                        lambda n=n: loop_range(0, n).sin().mul(2).add(1).sum(),
                        lambda n=n: np_map_sum(n)))
        out.append(case(f"sin.mul(2).add(1).filter_gt(1.5).sum n={label}",
                        lambda n=n: loop_range(0, n).sin().mul(2).add(1).filter_gt(1.5).sum(),
                        lambda n=n: np_filter_sum(n)))
        out.append(case(f"sqrt.mul(0.5).filter_lt(100).mean n={label}",
                        lambda n=n: loop_range(0, n).sqrt().mul(0.5).filter_lt(100.0).mean(),
                        lambda n=n: np_filter_mean(n)))
    return out


CASES = cases()
