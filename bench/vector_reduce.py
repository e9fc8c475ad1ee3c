"""Vector reductions against NumPy: sum, mean, sample variance, minimum,
position of the maximum, Euclidean norm and dot product at 10^3, 10^5 and
10^7 elements (stored vectors, the methods, which release the interpreter
lock while they compute)."""

import numpy as np
from zorva import Vector

TITLE = "zorva.vector reductions: sum, mean, variance, min, argmax, norm, dot vs NumPy"
REFERENCES = ("numpy",)

SIZES = (("1e3", 10**3), ("1e5", 10**5), ("1e7", 10**7))
rng = np.random.default_rng(2024)
arrays = {label: rng.standard_normal(n) for label, n in SIZES}
others = {label: rng.standard_normal(n) for label, n in SIZES}
vectors = {label: Vector(a) for label, a in arrays.items()}
other_vectors = {label: Vector(a) for label, a in others.items()}


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


def cases_for(label):
    v, w = vectors[label], other_vectors[label]
    a, b = arrays[label], others[label]
    return [
        case(f"sum {label} | np.sum", v.sum, lambda: np.sum(a)),
        case(f"mean {label} | np.mean", v.mean, lambda: np.mean(a)),
        case(f"variance {label} | np.var(ddof=1)", v.variance, lambda: np.var(a, ddof=1)),
        case(f"min {label} | np.min", v.min, lambda: np.min(a)),
        case(f"argmax {label} | np.argmax", v.argmax, lambda: np.argmax(a)),
        case(f"norm {label} | np.linalg.norm", v.norm, lambda: np.linalg.norm(a)),
        case(f"dot {label} | np.dot", lambda: v.dot(w), lambda: np.dot(a, b)),
    ]


CASES = [c for label, _ in SIZES for c in cases_for(label)]
