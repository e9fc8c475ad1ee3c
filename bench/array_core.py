"""Array construction from nested lists, NumPy exchange and item access against NumPy."""

import numpy as np
from zorva import Array

TITLE = "zorva Array core: nested lists, NumPy exchange, indexing vs NumPy"
REFERENCES = ("numpy",)

rows_1000 = [[float(i * 100 + j) for j in range(100)] for i in range(1000)]
rows_4 = [[1.0, 2.0], [3.0, 4.0]]
cube = [[[float(i + j + k) for k in range(20)] for j in range(20)] for i in range(20)]
big = np.arange(10**7, dtype=np.float64).reshape(1000, 10**4)
big_f = np.asfortranarray(big)
a_big = Array.from_numpy(big)
a_big_t = a_big[::-1, :]
a_small = Array.from_numpy(np.arange(12.0).reshape(3, 4))
n_small = np.arange(12.0).reshape(3, 4)
a_mid = Array.from_numpy(np.arange(10**6, dtype=np.float64).reshape(1000, 1000))
n_mid = np.arange(10**6, dtype=np.float64).reshape(1000, 1000)


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


CASES = [
    case("Array(2x2 list) | np.array", lambda: Array(rows_4), lambda: np.array(rows_4)),
    case("Array(1000x100 list) | np.array", lambda: Array(rows_1000), lambda: np.array(rows_1000)),
    case("Array(20x20x20 list) | np.array", lambda: Array(cube), lambda: np.array(cube)),
    case("from_numpy 1e7 | .copy()", lambda: Array.from_numpy(big), lambda: big.copy()),
    case("from_numpy 1e7 Fortran | np.ascontiguousarray", lambda: Array.from_numpy(big_f),
         lambda: np.ascontiguousarray(big_f)),
    case("to_numpy 1e7 | .copy()", lambda: a_big.to_numpy(), lambda: big.copy()),
    case("to_numpy 1e7 reversed view | .copy()", lambda: a_big_t.to_numpy(), lambda: big[::-1].copy()),
    case("np.asarray(Array 1e7) | .copy()", lambda: np.asarray(a_big), lambda: big.copy()),
    case("a[i, j] (3x4) | a[i, j]", lambda: a_small[1, 2], lambda: n_small[1, 2]),
    case("a[-1, -1] (1000x1000) | a[-1, -1]", lambda: a_mid[-1, -1], lambda: n_mid[-1, -1]),
    case("a[1:3, ::-2] view | same", lambda: a_mid[1:3, ::-2], lambda: n_mid[1:3, ::-2]),
    case("a[5] row view | a[5:6]", lambda: a_mid[5], lambda: n_mid[5:6]),
    case("a[i, j] = x (1000x1000) | same", lambda: a_mid.__setitem__((3, 4), 1.0),
         lambda: n_mid.__setitem__((3, 4), 1.0)),
    case("reshape view 1e6 | reshape", lambda: a_mid.reshape([1000000]), lambda: n_mid.reshape(1000000)),
]
