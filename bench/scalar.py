"""Call overhead of zorva.scalar.Scalar against numpy.float64 and Python float.

Every case does one tiny operation, so the figures measure what a call costs
(argument conversion, dispatch, result allocation), not arithmetic.
"""

import math

import numpy as np
from zorva.scalar import Scalar

TITLE = "call overhead of zorva.scalar.Scalar vs numpy.float64 and Python float"
REFERENCES = ("numpy.float64", "float")

za, zb, zt = Scalar(1.5), Scalar(2.5), Scalar(0.3)
na, nb, nt = np.float64(1.5), np.float64(2.5), np.float64(0.3)
fa, fb, ft = 1.5, 2.5, 0.3


def case(name, zorva, numpy, python=None):
    return {"name": name, "zorva": zorva, "numpy.float64": numpy, "float": python}


CASES = [
    case("Scalar(1.5)", lambda: Scalar(1.5), lambda: np.float64(1.5), lambda: float(1.5)),
    case("a + b", lambda: za + zb, lambda: na + nb, lambda: fa + fb),
    case("a + 1.0 (mixed)", lambda: za + 1.0, lambda: na + 1.0, lambda: fa + 1.0),
    case("a * b", lambda: za * zb, lambda: na * nb, lambda: fa * fb),
    case("a / b", lambda: za / zb, lambda: na / nb, lambda: fa / fb),
    case("a < b", lambda: za < zb, lambda: na < nb, lambda: fa < fb),
    case("a == b", lambda: za == zb, lambda: na == nb, lambda: fa == fb),
    case("-a", lambda: -za, lambda: -na, lambda: -fa),
    case("a.sqrt() | np.sqrt | math.sqrt", lambda: za.sqrt(), lambda: np.sqrt(na), lambda: math.sqrt(fa)),
    case("a.sin() | np.sin | math.sin", lambda: za.sin(), lambda: np.sin(na), lambda: math.sin(fa)),
    case("t.clamp(0, 1) | np.clip | min/max",
         lambda: zt.clamp(0, 1), lambda: np.clip(nt, 0, 1), lambda: min(max(ft, 0), 1)),
    case("str(a)", lambda: str(za), lambda: str(na), lambda: str(fa)),
]
