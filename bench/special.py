"""zorva.special and the zorva.stats distributions against Python's math and
NumPy's random generator.

gamma, ln_gamma and erf over 10^6 values (a stored Vector, a Python list and
a virtual range) against a list comprehension over math (NumPy has no gamma
or erf of its own); sampling 10^6 and 10^7 values against NumPy's
Generator. zorva's kernels run on the worker pool from 8,192 values on;
the references are single-threaded.
"""

import math
import statistics

import numpy as np

import zorva.special as sp
from zorva import Vector
from zorva.stats import Exponential, Normal, Poisson, StudentT

TITLE = "special functions and distribution sampling vs math and numpy.random"
REFERENCES = ("math", "numpy")

N = 1_000_000
xs = [0.5 + 20.0 * i / N for i in range(N)]   # gamma stays finite on (0.5, 20.5)
es = [-4.0 + 8.0 * i / N for i in range(N)]
vx, ve = Vector(xs), Vector(es)
rx = Vector.arange(0.5, 20.5, 20.0 / N)
gen = np.random.default_rng(7)
nd01, sd01 = Normal(0.0, 1.0), statistics.NormalDist(0.0, 1.0)


def case(name, zorva, math_ref=None, numpy_ref=None):
    return {"name": name, "zorva": zorva, "math": math_ref, "numpy": numpy_ref}


CASES = [
    case("gamma(5.0) | math.gamma", lambda: sp.gamma(5.0), lambda: math.gamma(5.0)),
    case("erf(0.3) | math.erf", lambda: sp.erf(0.3), lambda: math.erf(0.3)),
    case("gamma(Vector 1e6)", lambda: sp.gamma(vx), lambda: [math.gamma(x) for x in xs]),
    case("gamma(range 1e6)", lambda: sp.gamma(rx), lambda: [math.gamma(x) for x in xs]),
    case("ln_gamma(Vector 1e6)", lambda: sp.ln_gamma(vx), lambda: [math.lgamma(x) for x in xs]),
    case("erf(Vector 1e6)", lambda: sp.erf(ve), lambda: [math.erf(x) for x in es]),
    case("erf(list 1e6)", lambda: sp.erf(es), lambda: [math.erf(x) for x in es]),
    case("Normal.sample(1e6)", lambda: Normal(1.0, 2.0).sample(N), None, lambda: gen.normal(1.0, 2.0, N)),
    case("Normal.sample(1e7)", lambda: Normal(1.0, 2.0).sample(10 * N), None, lambda: gen.normal(1.0, 2.0, 10 * N)),
    case("StudentT(nu=5).sample(1e6)", lambda: StudentT(0.0, 1.0, 5.0).sample(N), None,
         lambda: gen.standard_t(5.0, N)),
    case("Exponential.sample(1e6)", lambda: Exponential(2.0).sample(N), None, lambda: gen.exponential(0.5, N)),
    case("Poisson(4).sample(1e6)", lambda: Poisson(4.0).sample(N), None, lambda: gen.poisson(4.0, N)),
    case("Poisson(300).sample(1e6)", lambda: Poisson(300.0).sample(N), None, lambda: gen.poisson(300.0, N)),
    case("Normal.cdf(0.3) | NormalDist.cdf", lambda: nd01.cdf(0.3), lambda: sd01.cdf(0.3)),
]
