"""Sorting, ranking, order statistics and distinct values against NumPy."""

import numpy as np
from zorva.vector import Vector

TITLE = "zorva.vector sorting: sort, argsort, median, percentile, unique vs NumPy"
REFERENCES = ("numpy",)

rng = np.random.default_rng(12345)
SIZES = ((10**3, "1e3"), (10**5, "1e5"), (10**6, "1e6"), (10**7, "1e7"))
arrays = {label: rng.random(n) for n, label in SIZES}
vectors = {label: Vector(a) for label, a in arrays.items()}


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


def cases_for(label):
    a, v = arrays[label], vectors[label]
    # unique: zorva keeps first occurrences in input order, NumPy returns them
    # sorted; both find the distinct values of the same data.
    return [
        case(f"sort {label} | np.sort", v.sort, lambda: np.sort(a)),
        # NumPy has no descending sort: its ascending one, reversed (a view).
        case(f"sort_desc {label} | np.sort[::-1]", v.sort_desc, lambda: np.sort(a)[::-1]),
        case(f"argsort {label} | np.argsort", v.argsort, lambda: np.argsort(a)),
        case(f"median {label} | np.median", v.median, lambda: np.median(a)),
        case(f"percentile(37) {label} | np.percentile", lambda: v.percentile(37.0), lambda: np.percentile(a, 37.0)),
        case(f"unique {label} | np.unique", v.unique, lambda: np.unique(a)),
    ]


# Numbers of both signs (the rows above are all in [0, 1)), with a few
# zeros of either sign and NaNs among them.
mixed = rng.standard_normal(10**6)
mixed[::1000] = -0.0
mixed[1::1000] = np.nan
mixed_vector = Vector(mixed)

CASES = [c for _, label in SIZES for c in cases_for(label)] + [
    case("sort mixed 1e6 | np.sort", mixed_vector.sort, lambda: np.sort(mixed)),
    case("sort_desc mixed 1e6 | np.sort[::-1]", mixed_vector.sort_desc, lambda: np.sort(mixed)[::-1]),
]
