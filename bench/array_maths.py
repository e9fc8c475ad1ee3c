"""Array arithmetic, broadcasting and element-wise maps against NumPy."""

import numpy as np
from zorva import Array

TITLE = "zorva Array maths: arithmetic, broadcasting, maps vs NumPy"
REFERENCES = ("numpy",)

rng = np.random.default_rng(0)
n_flat = {n: rng.random(n) + 0.5 for n in (10, 10**3, 10**5, 10**6, 10**7)}
n_flat2 = {n: rng.random(n) + 0.5 for n in n_flat}
z_flat = {n: Array.from_numpy(x) for n, x in n_flat.items()}
z_flat2 = {n: Array.from_numpy(x) for n, x in n_flat2.items()}

n_mat, n_row = rng.random((1000, 1000)), rng.random(1000)
n_col, n_line = rng.random((1000, 1)), rng.random((1, 1000))
n_cube, n_slab = rng.random((100, 100, 100)), rng.random((100, 1, 100))
z_mat, z_row = Array.from_numpy(n_mat), Array.from_numpy(n_row)
z_col, z_line = Array.from_numpy(n_col), Array.from_numpy(n_line)
z_cube, z_slab = Array.from_numpy(n_cube), Array.from_numpy(n_slab)
z_rev = z_mat[::-1, ::-1]
n_rev = n_mat[::-1, ::-1]
# Transposed operands: 1e6 and 1e7 elements, a wide and a square shape.
n_tr = {shape: (rng.random(shape), rng.random(shape)) for shape in ((1000, 1000), (2000, 5000), (3162, 3162))}
z_tr = {shape: tuple(Array.from_numpy(x) for x in pair) for shape, pair in n_tr.items()}


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


def sizes(label, zf, nf):
    return [case(f"{label} n={n:.0e}", (lambda n=n: zf(n)), (lambda n=n: nf(n))) for n in (10, 10**3, 10**5, 10**7)]


CASES = (
    sizes("a + b", lambda n: z_flat[n] + z_flat2[n], lambda n: n_flat[n] + n_flat2[n])
    + sizes("a * 2.5", lambda n: z_flat[n] * 2.5, lambda n: n_flat[n] * 2.5)
    + [
        case("(1000,1000) + (1000,)", lambda: z_mat + z_row, lambda: n_mat + n_row),
        case("(1000,1) + (1,1000)", lambda: z_col + z_line, lambda: n_col + n_line),
        case("(100,100,100) + (100,1,100)", lambda: z_cube + z_slab, lambda: n_cube + n_slab),
        case("reversed view (1000,1000) + (1000,1000)", lambda: z_rev + z_mat, lambda: n_rev + n_mat),
    ]
    + [
        case(f"a.t() + b.t() {label} {shape[0]}x{shape[1]} | X.T + Y.T",
             (lambda s=shape: z_tr[s][0].t() + z_tr[s][1].t()), (lambda s=shape: n_tr[s][0].T + n_tr[s][1].T))
        for label, shape in (("1e6", (1000, 1000)), ("1e7", (2000, 5000)), ("1e7", (3162, 3162)))
    ]
    + [
        case("2.0 - a n=1e6", lambda: 2.0 - z_flat[10**6], lambda: 2.0 - n_flat[10**6]),
        case("a ** 2 n=1e6", lambda: z_flat[10**6] ** 2, lambda: n_flat[10**6] ** 2),
        case("exp n=1e6", lambda: z_flat[10**6].exp(), lambda: np.exp(n_flat[10**6])),
        case("sqrt n=1e6", lambda: z_flat[10**6].sqrt(), lambda: np.sqrt(n_flat[10**6])),
        case("sin n=1e6", lambda: z_flat[10**6].sin(), lambda: np.sin(n_flat[10**6])),
        case("exp n=1e7", lambda: z_flat[10**7].exp(), lambda: np.exp(n_flat[10**7])),
        case("sin n=1e7", lambda: z_flat[10**7].sin(), lambda: np.sin(n_flat[10**7])),
    ]
)
