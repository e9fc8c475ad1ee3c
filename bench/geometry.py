"""zorva.geometry against NumPy and SciPy: the Euclidean, Manhattan and
Minkowski distances and the cosine similarity of two stored vectors at 10^6
and 10^7 elements, and convex hulls of 10^5 and 10^6 random points given as
two coordinate arrays. NumPy has no hull: its column is the lexicographic
sort of the points, the step a monotone-chain hull starts with; the SciPy
column is scipy.spatial.ConvexHull (Qhull) on the (N, 2) array of the same
points, where SciPy is installed."""

import numpy as np
import zorva.geometry as geo
from zorva import Vector

try:
    from scipy.spatial import ConvexHull
except ImportError:   # the column stays empty
    ConvexHull = None

TITLE = "zorva.geometry: vector distances and convex hulls vs NumPy and SciPy"
REFERENCES = ("numpy", "scipy")

rng = np.random.default_rng(7)
SIZES = (("1e6", 10**6), ("1e7", 10**7))
arrays = {label: (rng.standard_normal(n), rng.standard_normal(n)) for label, n in SIZES}
vectors = {label: (Vector(a), Vector(b)) for label, (a, b) in arrays.items()}


def np_cosine(a, b):
    return np.dot(a, b) / (np.sqrt(np.dot(a, a)) * np.sqrt(np.dot(b, b)))


def distance_cases(label):
    v, w = vectors[label]
    a, b = arrays[label]
    return [
        {"name": f"euclidean {label} | np.linalg.norm(a - b)", "zorva": lambda: geo.euclidean_distance(v, w),
         "numpy": lambda: np.linalg.norm(a - b)},
        {"name": f"manhattan {label} | np.abs(a - b).sum()", "zorva": lambda: geo.manhattan_distance(v, w),
         "numpy": lambda: np.abs(a - b).sum()},
        {"name": f"minkowski p=3 {label} | (|a - b|**3).sum()**(1/3)",
         "zorva": lambda: geo.minkowski_distance(v, w, 3.0),
         "numpy": lambda: (np.abs(a - b) ** 3.0).sum() ** (1 / 3.0)},
        {"name": f"cosine {label} | three np.dot", "zorva": lambda: geo.cosine_similarity(v, w),
         "numpy": lambda: np_cosine(a, b)},
    ]


def hull_case(label, n):
    pts = rng.standard_normal((n, 2))
    xs, ys = pts[:, 0].copy(), pts[:, 1].copy()
    return {"name": f"convex_hull {label} points | np.lexsort | ConvexHull", "zorva": lambda: geo.convex_hull(xs, ys),
            "numpy": lambda: np.lexsort((ys, xs)), "scipy": ConvexHull and (lambda: ConvexHull(pts))}


CASES = ([c for label, _ in SIZES for c in distance_cases(label)]
         + [hull_case("1e5", 10**5), hull_case("1e6", 10**6)])
