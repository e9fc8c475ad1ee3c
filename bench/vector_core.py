"""Vector construction, conversion, item access and random fills against NumPy."""

import numpy as np
import zorva.vector as zv
from zorva.vector import Vector

TITLE = "zorva.vector core: construction, conversion, access, random fills vs NumPy"
REFERENCES = ("numpy",)

small_list = [float(i) for i in range(32)]
big_list = [float(i) for i in range(100_000)]
big_array = np.arange(10**7, dtype=np.float64)
small_array = np.arange(32, dtype=np.float64)
v_small = Vector(small_list)
v_big = Vector(big_array)
v_1e5 = Vector(big_list)
n_1e5 = np.array(big_list)
rng = np.random.default_rng()


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


CASES = [
    case("Vector(list of 32) | np.array", lambda: Vector(small_list), lambda: np.array(small_list)),
    case("Vector(list of 1e5) | np.array", lambda: Vector(big_list), lambda: np.array(big_list)),
    case("Vector(ndarray 32) | .copy()", lambda: Vector(small_array), lambda: small_array.copy()),
    case("Vector(ndarray 1e7) | .copy()", lambda: Vector(big_array), lambda: big_array.copy()),
    case("v.to_numpy() 1e7 | .copy()", lambda: v_big.to_numpy(), lambda: big_array.copy()),
    case("v[i] (n=32) | a[i]", lambda: v_small[5], lambda: small_array[5]),
    case("iterate 1e5 | iterate", lambda: sum(1 for _ in v_1e5), lambda: sum(1 for _ in n_1e5)),
    case("rand(1e7) | default_rng().random", lambda: zv.rand(10**7), lambda: rng.random(10**7)),
    case("randn(1e7) | standard_normal", lambda: zv.randn(10**7), lambda: rng.standard_normal(10**7)),
    case("rand(32) | random(32)", lambda: zv.rand(32), lambda: rng.random(32)),
    case("linspace(0, 1, 1e7)", lambda: zv.linspace(0, 1, 10**7), lambda: np.linspace(0, 1, 10**7)),
    case("zeros(32)", lambda: zv.zeros(32), lambda: np.zeros(32)),
]
