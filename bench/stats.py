"""The stats submodule against NumPy (SciPy's equivalents written in NumPy)."""

import numpy as np
import zorva.stats as zs
from zorva.vector import Vector

TITLE = "zorva.stats: describe, median, iqr, correlation, spearman, t test vs NumPy"
REFERENCES = ("numpy",)

rng = np.random.default_rng(2026)
BIG = rng.standard_normal(10**7)
BIG_Y = 0.5 * BIG + rng.standard_normal(10**7)
MID = rng.standard_normal(10**6)
MID_Y = np.round(0.5 * MID + rng.standard_normal(10**6), 2)   # with ties
vbig, vbig_y = Vector(BIG), Vector(BIG_Y)
vmid, vmid_y = Vector(MID), Vector(MID_Y)


def np_describe(a):
    """What scipy.stats.describe-like moments cost in NumPy: mean, sample
    variance, population skewness and excess kurtosis."""
    n = a.size
    mean = a.mean()
    d = a - mean
    d2 = d * d
    m2 = d2.sum()
    m3 = (d2 * d).sum()
    m4 = (d2 * d2).sum()
    return {"count": n, "mean": mean, "variance": m2 / (n - 1), "std": np.sqrt(m2 / (n - 1)),
            "skewness": np.sqrt(n) * m3 / m2 ** 1.5, "kurtosis": n * m4 / (m2 * m2) - 3.0}


def np_rank(a):
    """Average ranks (scipy.stats.rankdata's method, 0-based)."""
    sorter = np.argsort(a, kind="quicksort")
    inv = np.empty(sorter.size, dtype=np.intp)
    inv[sorter] = np.arange(sorter.size, dtype=np.intp)
    s = a[sorter]
    obs = np.r_[True, s[1:] != s[:-1]]
    dense = obs.cumsum()[inv]
    count = np.r_[np.nonzero(obs)[0], len(obs)]
    return 0.5 * (count[dense] + count[dense - 1] - 1)


def np_spearman(a, b):
    return np.corrcoef(np_rank(a), np_rank(b))[0, 1]


def np_welch(a, b):
    va, vb = a.var(ddof=1) / a.size, b.var(ddof=1) / b.size
    return (a.mean() - b.mean()) / np.sqrt(va + vb)


def np_iqr(a):
    q75, q25 = np.percentile(a, [75, 25])
    return q75 - q25


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


CASES = [
    case("describe 1e7 | numpy moments", lambda: zs.describe(vbig), lambda: np_describe(BIG)),
    case("variance 1e7 | np.var(ddof=1)", lambda: zs.variance(vbig), lambda: BIG.var(ddof=1)),
    case("mean 1e7 | np.mean", lambda: zs.mean(vbig), lambda: BIG.mean()),
    case("median 1e7 | np.median", lambda: zs.median(vbig), lambda: np.median(BIG)),
    case("iqr 1e7 | np.percentile", lambda: zs.iqr(vbig), lambda: np_iqr(BIG)),
    case("correlation 1e7 | np.corrcoef", lambda: zs.correlation(vbig, vbig_y), lambda: np.corrcoef(BIG, BIG_Y)),
    case("covariance 1e7 | np.cov", lambda: zs.covariance(vbig, vbig_y), lambda: np.cov(BIG, BIG_Y)),
    case("spearman 1e6 | ranks + corrcoef", lambda: zs.spearman_correlation(vmid, vmid_y),
         lambda: np_spearman(MID, MID_Y)),
    case("t_test 1e7 | numpy Welch t", lambda: zs.t_test(vbig, vbig_y), lambda: np_welch(BIG, BIG_Y)),
    case("mode 1e6 (ties) | np.unique", lambda: zs.mode(vmid_y), lambda: np.unique(MID_Y, return_counts=True)),
    case("describe list 1e5 | numpy moments", lambda: zs.describe(LIST), lambda: np_describe(np.asarray(LIST))),
]

LIST = MID[:10**5].tolist()
