"""The stats submodule: moments and describe, order statistics, covariance
and correlation, Welch's t test, one-way ANOVA and linear regression, against
NumPy and closed forms, over lists, NumPy arrays and Vectors of every storage;
the refusals with their messages, borrows, huge virtual vectors and the
module surface."""

import math

import numpy as np
import pytest

import zorva
import zorva.stats as zs
from zorva.vector import Vector
from support import (LIMIT, PROJECTED_MSG, RANGE_MSG, average_ranks, bits, is_subsequence, json_per_thread_count,
                     student_t_two_sided_p)

NAN = float("nan")
INF = float("inf")
EMPTY_MSG = "Cannot describe empty dataset"
PAIR_MSG = "Size mismatch or n < 2"
N = 100_000

rng = np.random.default_rng(20261212)
NORMAL = rng.standard_normal(N) * 3.0 + 10.0
OTHER = 0.6 * NORMAL + rng.standard_normal(N)


def same_float(a, b):
    if math.isnan(b):
        return math.isnan(a)
    return bits(a) == bits(b)


# ---- inputs ------------------------------------------------------------------------------
# Each form gives (zorva argument, the same values as a NumPy array).

def as_list(a):
    return a.tolist(), a


def as_ndarray(a):
    return a.copy(), a


def as_vector(a):
    return Vector(a), a


def as_range(_a):
    v = Vector.arange(-5.0, 5.0, 1e-4)
    assert repr(v).startswith("Vector(range(")
    return v, np.array(v.to_list())


SEQUENCE_FORMS = [as_list, as_ndarray, as_vector, as_range]
VECTOR_FORMS = [as_vector, as_range]


def moments(a):
    d = a - a.mean()
    m2, m3, m4 = (d * d).sum(), (d ** 3).sum(), (d ** 4).sum()
    n = len(a)
    return {
        "count": float(n), "mean": a.mean(), "variance": a.var(ddof=1), "std": a.std(ddof=1),
        "skewness": math.sqrt(n) * m3 / m2 ** 1.5, "kurtosis": n * m4 / (m2 * m2) - 3.0,
    }


# ---- moments --------------------------------------------------------------------------------

@pytest.mark.parametrize("form", SEQUENCE_FORMS)
def test_moments_against_numpy(form):
    data, a = form(NORMAL)
    want = moments(a)
    got = zs.describe(data)
    assert sorted(got) == sorted(want)
    assert got["count"] == want["count"]
    for key in ("mean", "variance", "std"):
        assert got[key] == pytest.approx(want[key], rel=1e-12), key
    # Skewness is near 0 for these data: compared on its own scale.
    assert got["skewness"] == pytest.approx(want["skewness"], abs=1e-11)
    assert got["kurtosis"] == pytest.approx(want["kurtosis"], abs=1e-11)
    for fn, key in ((zs.variance, "variance"), (zs.std_dev, "std"), (zs.skewness, "skewness"),
                    (zs.kurtosis, "kurtosis")):
        assert fn(data) == got[key]
    assert zs.mean(data) == pytest.approx(want["mean"], rel=1e-13)


def test_skewed_data_against_numpy():
    a = rng.exponential(2.0, N) + 1e6      # strongly skewed, far from zero
    want = moments(a)
    got = zs.describe(a.tolist())
    assert got["skewness"] == pytest.approx(want["skewness"], rel=1e-6)
    assert got["kurtosis"] == pytest.approx(want["kurtosis"], rel=1e-6)
    assert got["variance"] == pytest.approx(want["variance"], rel=1e-9)


@pytest.mark.parametrize("data, expected", [
    ([1, 2, 3, 4, 5], dict(count=5.0, mean=3.0, variance=2.5, std=1.5811388300841898, skewness=0.0, kurtosis=-1.3)),
    ([7], dict(count=1.0, mean=7.0, variance=0.0, std=0.0, skewness=0.0, kurtosis=0.0)),
    ([0.1] * 1000, dict(count=1000.0, mean=0.1, variance=0.0, std=0.0, skewness=0.0, kurtosis=0.0)),
    ([1.0, NAN, 3.0], dict(count=3.0, mean=NAN, variance=NAN, std=NAN, skewness=0.0, kurtosis=0.0)),
    ([1.0, INF, 3.0], dict(count=3.0, mean=NAN, variance=NAN, std=NAN, skewness=0.0, kurtosis=0.0)),
])
def test_describe_cases(data, expected):
    got = zs.describe(data)
    assert sorted(got) == sorted(expected)
    for key, want in expected.items():
        assert got[key] == pytest.approx(want, nan_ok=True, abs=1e-15), key


def test_skewness_is_population_skewness():
    # m2 = 50 and m3 = 180 about the mean 4: sqrt(5) * 180 / 50^1.5.
    assert zs.skewness([1, 2, 3, 4, 10]) == pytest.approx(math.sqrt(5) * 180 / 50 ** 1.5, rel=1e-14)
    assert zs.skewness([1, 2, 3, 4, 10]) == pytest.approx(1.1384199576606164, rel=1e-14)
    assert zs.kurtosis([1, 2, 3, 4, 10]) == pytest.approx(-0.212, rel=1e-12)
    assert zs.skewness([10, 4, 3, 2, 1][::-1]) == zs.skewness([1, 2, 3, 4, 10])
    assert zs.skewness([-1, -2, -3, -4, -10]) == pytest.approx(-1.1384199576606164, rel=1e-14)


def test_range_vector_equals_its_list():
    v = Vector.arange(0, 10)
    assert zs.describe(v) == zs.describe(list(range(10)))


@pytest.mark.parametrize("data, expected", [
    ([1, 2, 3, 4, 5], 3.0), ((1, 2), 1.5), ([], NAN), (Vector([]), NAN), (range(5), 2.0),
    (np.array([1.5, 2.5]), 2.0), ([np.float32(1.5), 2, True], 1.5),
])
def test_mean(data, expected):
    assert same_float(zs.mean(data), expected)


@pytest.mark.parametrize("fn", [zs.describe, zs.variance, zs.std_dev, zs.skewness, zs.kurtosis])
@pytest.mark.parametrize("data", [[], (), Vector([]), Vector.arange(0, 0)], ids=["list", "tuple", "vector", "range"])
def test_empty_data_is_refused(fn, data):
    with pytest.raises(ValueError) as info:
        fn(data)
    assert str(info.value) == EMPTY_MSG


# ---- the input rule -------------------------------------------------------------------------

DATA_FUNCTIONS = [zs.mean, zs.variance, zs.std_dev, zs.median, zs.mode, zs.describe, zs.skewness, zs.kurtosis]


class Floaty:
    def __float__(self):
        return 2.0


class Indexy:
    def __index__(self):
        return 4


@pytest.mark.parametrize("fn", DATA_FUNCTIONS)
@pytest.mark.parametrize("data, error, message", [
    ("abc", TypeError, "Can't convert a str into a list of numbers"),
    (5, TypeError, "'int' object cannot be converted to 'Sequence'"),
    (None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    ({1.0, 2.0}, TypeError, "'set' object cannot be converted to 'Sequence'"),
    ((x for x in [1.0]), TypeError, "'generator' object cannot be converted to 'Sequence'"),
    ([1, "a"], TypeError, "must be real number, not str"),
    ([1, None], TypeError, "must be real number, not NoneType"),
], ids=["str", "int", "none", "set", "generator", "str-item", "none-item"])
def test_input_rule_refusals(fn, data, error, message):
    with pytest.raises(error) as info:
        fn(data)
    assert str(info.value) == message


@pytest.mark.parametrize("fn", DATA_FUNCTIONS)
def test_input_rule_accepts_number_protocols(fn):
    a = fn([Floaty(), Indexy(), 3, 2.0, np.float64(1.0)])
    b = fn([2.0, 4.0, 3.0, 2.0, 1.0])
    assert same_float(a, b) if isinstance(a, float) else a == b


@pytest.mark.parametrize("fn", DATA_FUNCTIONS)
def test_keyword_and_binding_errors(fn):
    assert fn.__text_signature__ == "(data)"
    assert fn(data=[1, 2, 2]) == fn([1, 2, 2])
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn([1], [2])


# ---- order statistics -------------------------------------------------------------------------

@pytest.mark.parametrize("form", SEQUENCE_FORMS)
def test_median_against_numpy(form):
    data, a = form(NORMAL)
    assert zs.median(data) == np.median(a)
    data, a = form(NORMAL[:-1])
    assert zs.median(data) == np.median(a)


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_iqr_and_mad_against_numpy(form):
    v, a = form(NORMAL)
    q75, q25 = np.percentile(a, [75, 25])
    assert zs.iqr(v) == pytest.approx(q75 - q25, rel=1e-14)
    assert zs.mad(v) == np.median(np.abs(a - np.median(a)))


@pytest.mark.parametrize("fn, data, expected", [
    (zs.median, [3, 1, 2], 2.0), (zs.median, [1, 2, 3, 4], 2.5), (zs.median, [5], 5.0), (zs.median, [], NAN),
    (zs.median, [-0.0, 0.0, -0.0], 0.0),     # the middle of the stable order
    (zs.mode, [1, 2, 2, 3, 3, 3], 3.0), (zs.mode, [1, 2, 2, 1], 1.0), (zs.mode, [2, 1, 1, 2], 2.0),
    (zs.mode, [0.0, -0.0, -0.0], -0.0), (zs.mode, [-0.0, 0.0, 0.0], 0.0), (zs.mode, [0.0, -0.0], 0.0),
    (zs.mode, [NAN, NAN, 1.0], NAN), (zs.mode, [5, 4, 3], 5.0), (zs.mode, [], NAN),
    (zs.mode, [INF, -INF, -INF, INF, 7], INF),
])
def test_order_statistic_cases(fn, data, expected):
    for form in (list, tuple, Vector):
        assert same_float(fn(form(data)), expected), form


def mode_reference(a):
    """The most frequent bit pattern, the first met among equal counts."""
    keys = a.view(np.uint64)
    uniq, first, counts = np.unique(keys, return_index=True, return_counts=True)
    best = counts.max()
    return a[first[counts == best].min()]


@pytest.mark.parametrize("values", [
    np.round(NORMAL, 1),                                          # many ties
    np.concatenate([NORMAL, NORMAL[::-1][:10], [NORMAL[5]] * 9]),  # one clear winner, met late first
    np.concatenate([NORMAL[:20000], NORMAL[:20000][::-1]]),       # every value twice: the first one wins
    NORMAL,                                                       # all distinct: the first value
    np.tile([0.0, -0.0, 1.5], 5000)[1:],                          # -0.0 and 0.0 counted apart
    np.tile(np.arange(50.0), 100),                                # few values, all tied: the first
    np.append(np.tile(np.arange(50.0), 100), 49.0),               # few values, the winner met last
    np.tile(np.arange(30000.0), 3),                               # many values, all tied
], ids=["rounded", "late-winner", "pairs", "distinct", "zeros", "few-tied", "few-late", "many-tied"])
def test_mode_against_reference(values):
    for data in (values.tolist(), Vector(values)):
        assert same_float(zs.mode(data), mode_reference(values))


@pytest.mark.parametrize("fn, data, expected", [
    (zs.iqr, range(1, 11), 4.5), (zs.iqr, [3.0], 0.0), (zs.iqr, [], NAN),
    (zs.mad, [1, 2, 3, 4, 100], 1.0), (zs.mad, [1, 2, 3, 4], 1.0), (zs.mad, [], NAN), (zs.mad, [9], 0.0),
])
def test_iqr_and_mad_cases(fn, data, expected):
    assert same_float(fn(Vector(data)), expected)


def test_iqr_of_range_vector():
    assert zs.iqr(Vector.arange(1, 11)) == 4.5


@pytest.mark.parametrize("fn", [zs.median, lambda d: zs.iqr(Vector(d)), lambda d: zs.mad(Vector(d)), zs.mode])
@pytest.mark.parametrize("n", [5, 101, 100_001])
def test_nan_values_never_fail(fn, n):
    a = NORMAL[:n].copy()
    a[::3] = NAN
    assert isinstance(fn(a.tolist()), float)


def test_median_orders_nan_last():
    # The total order puts NaNs after every number.
    assert zs.median([NAN, 1.0, 2.0]) == 2.0
    assert zs.median([3.0, NAN, 1.0, 2.0]) == 2.5


@pytest.mark.parametrize("fn", [zs.iqr, zs.mad])
@pytest.mark.parametrize("arg, message", [
    ([1, 2, 3], "'list' object cannot be converted to 'Vector'"),
    ((1.0,), "'tuple' object cannot be converted to 'Vector'"),
    (np.arange(3.0), "'ndarray' object cannot be converted to 'Vector'"),
    ("ab", "'str' object cannot be converted to 'Vector'"),
])
def test_vector_only_refusals(fn, arg, message):
    with pytest.raises(TypeError) as info:
        fn(arg)
    assert str(info.value) == message


# ---- covariance and correlation -----------------------------------------------------------------

@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_pair_functions_against_numpy(form):
    x, a = form(NORMAL)
    b = 0.6 * a + OTHER[:len(a)] + np.sin(a)
    y = Vector(b)
    assert zs.covariance(x, y) == pytest.approx(np.cov(a, b)[0, 1], rel=1e-12)
    assert zs.correlation(x, y) == pytest.approx(np.corrcoef(a, b)[0, 1], rel=1e-12)
    assert zs.spearman_correlation(x, y) == pytest.approx(
        np.corrcoef(average_ranks(a), average_ranks(b))[0, 1], rel=1e-12)


def test_spearman_with_ties_against_reference():
    a = np.round(NORMAL, 0)               # heavy ties
    b = np.round(OTHER * 2, 0)
    want = np.corrcoef(average_ranks(a), average_ranks(b))[0, 1]
    assert zs.spearman_correlation(Vector(a), Vector(b)) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("fn, x, y, expected", [
    (zs.covariance, [1, 2, 3], [1, 2, 3], 1.0),
    (zs.covariance, [1, 2, 3], [3, 2, 1], -1.0),
    (zs.covariance, [2, 2, 2], [1, 5, 3], 0.0),
    (zs.correlation, [1, 2, 3], [2, 4, 6], 1.0),
    (zs.correlation, [1, 2, 3], [3, 2, 1], -1.0),
    (zs.correlation, [2, 2, 2], [1, 5, 3], 0.0),
    (zs.correlation, [1, 5, 3], [2, 2, 2], 0.0),
    (zs.correlation, [1, NAN, 3], [1, 2, 3], NAN),
    (zs.spearman_correlation, [1, 2, 3, 4, 5], [5, 6, 7, 8, 7], 8 / math.sqrt(95)),
    (zs.spearman_correlation, [1, 2, 3, 4], [1, 4, 9, 16], 1.0),
    (zs.spearman_correlation, [1, 2, 3, 4], [10, 1, 0, -5], -1.0),
    (zs.spearman_correlation, [2, 2, 2], [1, 2, 3], 0.0),
    (zs.spearman_correlation, [0.0, -0.0, 1.0], [1, 1, 2], 1.0),   # both zeros tie
])
def test_pair_cases(fn, x, y, expected):
    got = fn(Vector(x), Vector(y))
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-15, abs=1e-15)


def test_spearman_of_nan_ranks_each_nan_apart():
    # NaN ties with nothing: ranks 0, 1, 2 for x = [1, NaN, NaN]... ordered
    # NaN last, so x ranks as [0, 1, 2] and the result is finite.
    r = zs.spearman_correlation(Vector([1.0, NAN, NAN]), Vector([1.0, 2.0, 3.0]))
    assert r == pytest.approx(1.0)


@pytest.mark.parametrize("fn", [zs.covariance, zs.correlation, zs.spearman_correlation])
@pytest.mark.parametrize("x, y, error, message", [
    (Vector([1, 2, 3]), Vector([1, 2, 3, 4]), ValueError, PAIR_MSG),
    (Vector([1]), Vector([1]), ValueError, PAIR_MSG),
    (Vector([]), Vector([]), ValueError, PAIR_MSG),
    ([1, 2, 3], Vector([1, 2, 3]), TypeError, "'list' object cannot be converted to 'Vector'"),
    (Vector([1, 2, 3]), (1, 2, 3), TypeError, "'tuple' object cannot be converted to 'Vector'"),
    ([1, 2], "ab", TypeError, "'list' object cannot be converted to 'Vector'"),   # x is examined first
], ids=["lengths", "one", "empty", "list-x", "tuple-y", "order"])
def test_pair_refusals(fn, x, y, error, message):
    with pytest.raises(error) as info:
        fn(x, y)
    assert str(info.value) == message


# ---- Welch's t test ------------------------------------------------------------------------------

def welch_reference(a, b):
    na, nb = len(a), len(b)
    va, vb = a.var(ddof=1), b.var(ddof=1)
    sa, sb = va / na, vb / nb
    t = (a.mean() - b.mean()) / math.sqrt(sa + sb)
    df = (sa + sb) ** 2 / (sa * sa / (na - 1) + sb * sb / (nb - 1))
    return t, df


# Equal sizes n and equal spreads (b is a shifted a) give df = 2 (n - 1)
# exactly, where the closed forms of the t distribution apply.
@pytest.mark.parametrize("a, shift", [
    ([0.0, 2.0], 3.0), ([1.0, 2.0, 3.0], 3.0), ([1.0, 2.0, 3.0], 0.25), ([1.0, 5.0, 2.0, 8.0], -4.0),
    ([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0], 2.5), ([1.0, 2.0, 4.0, 8.0, 16.0, 32.0], 40.0),
])
def test_t_test_p_value_against_closed_forms(a, shift):
    b = [x + shift for x in a]
    t, p = zs.t_test_independent(Vector(a), Vector(b))
    t_ref, df = welch_reference(np.array(a), np.array(b))
    assert df == pytest.approx(2 * (len(a) - 1), rel=1e-12)
    assert t == pytest.approx(t_ref, rel=1e-12)
    assert p == pytest.approx(student_t_two_sided_p(t_ref, 2 * (len(a) - 1)), rel=1e-9)


def test_t_test_textbook_example():
    t, p = zs.t_test_independent(Vector([1, 2, 3]), Vector([4, 5, 6]))
    assert t == pytest.approx(-3.6742346141747673, rel=1e-15)
    assert p == pytest.approx(0.021311641128756713, rel=1e-12)   # df = 4


def test_t_test_fractional_df_lies_between_neighbours():
    a, b = np.array([1.0, 2.0, 3.0, 4.0, 9.0]), np.array([2.0, 2.5, 3.0])
    t, p = zs.t_test_independent(Vector(a), Vector(b))
    t_ref, df = welch_reference(a, b)
    assert df % 1 != 0
    lo, hi = student_t_two_sided_p(t, math.ceil(df)), student_t_two_sided_p(t, math.floor(df))
    assert lo < p < hi


def test_t_test_large_samples_approach_the_normal_tail():
    a = NORMAL
    b = OTHER[:70_000] * 0.0 + rng.standard_normal(70_000) * 2.0 + 10.02
    t, p = zs.t_test_independent(Vector(a), Vector(b))
    t_ref, df = welch_reference(a, b)
    assert df > 1e5
    assert t == pytest.approx(t_ref, rel=1e-10)
    # Student's tail exceeds the normal one by a relative O((1 + t^2) / df).
    assert p == pytest.approx(math.erfc(abs(t_ref) / math.sqrt(2)), rel=1e-3)
    assert 1e-6 < p < 0.999


@pytest.mark.parametrize("a, b, expected_t, expected_p", [
    ([1, 2, 3, 4], [1, 2, 3, 4], 0.0, 1.0),
    ([1], [1, 2, 3], NAN, NAN),
    ([], [1, 2, 3], NAN, NAN),
    ([2, 2, 2], [5, 5], -INF, NAN),
    ([2, 2, 2], [2, 2], NAN, NAN),
])
def test_t_test_degenerate_cases(a, b, expected_t, expected_p):
    t, p = zs.t_test(Vector(a), Vector(b))
    assert same_float(t, expected_t) or (math.isnan(t) and math.isnan(expected_t))
    assert same_float(p, expected_p) or (math.isnan(p) and math.isnan(expected_p))


def test_t_test_accepts_virtual_vectors():
    r = Vector.arange(0, 20_000, 0.5)
    a = np.array(r.to_list())
    b = np.array(Vector.arange(1, 20_001, 0.5).to_list())
    t, p = zs.t_test(r, Vector(b))
    assert t == pytest.approx(welch_reference(a, b)[0], rel=1e-12)


# ---- one-way ANOVA -----------------------------------------------------------------------------------

def f_oneway_reference(groups):
    groups = [g for g in groups if len(g)]
    k, n = len(groups), sum(len(g) for g in groups)
    grand = np.concatenate(groups).mean()
    ssb = sum(len(g) * (g.mean() - grand) ** 2 for g in groups)
    ssw = sum(((g - g.mean()) ** 2).sum() for g in groups)
    return (ssb / (k - 1)) / (ssw / (n - k)), float(k - 1), float(n - k)


def test_anova_against_reference():
    groups = [NORMAL[:30_000], NORMAL[30_000:70_000] + 0.05, OTHER[70_000:]]
    f, dfb, dfw = zs.anova_oneway([Vector(g) for g in groups])
    want = f_oneway_reference(groups)
    assert f == pytest.approx(want[0], rel=1e-9)
    assert (dfb, dfw) == want[1:]


@pytest.mark.parametrize("groups, expected", [
    ([[1, 2, 3], [4, 5, 6], [1, 2, 1]], (14.714285714285714, 2.0, 6.0)),
    ([[1, 2, 3], [], [4, 5, 6], [1, 2, 1]], (14.714285714285714, 2.0, 6.0)),
    ([[1], [2], [3]], (NAN, 2.0, 0.0)),
])
def test_anova_cases(groups, expected):
    for container in (list, tuple):
        got = zs.anova_oneway(container(Vector(g) for g in groups))
        assert got[1:] == expected[1:]
        assert got[0] == pytest.approx(expected[0], rel=1e-14, nan_ok=True)


@pytest.mark.parametrize("groups, error, message", [
    ([Vector([1, 2, 3]), Vector([])], ValueError, "Need at least 2 groups for ANOVA"),
    ([Vector([1, 2, 3])], ValueError, "Need at least 2 groups for ANOVA"),
    ([], ValueError, "Need at least 2 groups for ANOVA"),
    ([[1, 2], [3, 4]], TypeError, "'list' object cannot be converted to 'Vector'"),
    ([Vector([1, 2]), (3, 4)], TypeError, "'tuple' object cannot be converted to 'Vector'"),
    ("ab", TypeError, "argument 'groups': Can't convert a str into a list of objects"),
    (5, TypeError, "argument 'groups': 'int' object cannot be converted to 'Sequence'"),
    ({1.0, 2.0}, TypeError, "argument 'groups': 'set' object cannot be converted to 'Sequence'"),
])
def test_anova_refusals(groups, error, message):
    with pytest.raises(error) as info:
        zs.anova_oneway(groups)
    assert str(info.value) == message


# ---- linear regression ----------------------------------------------------------------------------------

def test_regression_against_numpy():
    x, y = NORMAL, 0.6 * NORMAL + OTHER
    got = zs.linear_regression(Vector(x), Vector(y))
    slope, intercept = np.polyfit(x, y, 1)
    assert sorted(got) == ["intercept", "r_squared", "slope"]
    assert got["slope"] == pytest.approx(slope, rel=1e-11)
    assert got["intercept"] == pytest.approx(intercept, rel=1e-11)
    assert got["r_squared"] == pytest.approx(np.corrcoef(x, y)[0, 1] ** 2, rel=1e-11)


@pytest.mark.parametrize("x, y, expected", [
    ([1, 2, 3, 4, 5], [2, 4, 5, 4, 5], dict(slope=0.6, intercept=2.2, r_squared=0.6)),
    ([1, 2, 3], [2, 4, 6], dict(slope=2.0, intercept=0.0, r_squared=1.0)),
    ([1, 2, 3], [5, 5, 5], dict(slope=0.0, intercept=5.0, r_squared=NAN)),
    ([2, 2, 2], [1, 2, 3], dict(slope=NAN, intercept=NAN, r_squared=NAN)),
])
def test_regression_cases(x, y, expected):
    got = zs.linear_regression(Vector(x), Vector(y))
    assert sorted(got) == sorted(expected)
    for key, want in expected.items():
        assert got[key] == pytest.approx(want, rel=1e-14, abs=1e-14, nan_ok=True), key


def test_regression_of_range_vectors():
    x = Vector.arange(0, 10_000)
    got = zs.linear_regression(x, Vector.arange(3, 30_003, 3))
    assert got == pytest.approx(dict(slope=3.0, intercept=3.0, r_squared=1.0), rel=1e-12)


@pytest.mark.parametrize("x, y, error, message", [
    (Vector([1]), Vector([1]), ValueError, "Need at least 2 points for regression"),
    (Vector([]), Vector([1, 2]), ValueError, "Need at least 2 points for regression"),
    (Vector([1, 2, 3, 4]), Vector([2, 4, 6]), ValueError, "Length mismatch"),
    (Vector([1, 2, 3]), Vector([2, 4, 6, 8]), ValueError, "Length mismatch"),
    ([1, 2], Vector([1, 2]), TypeError, "'list' object cannot be converted to 'Vector'"),
    (Vector([1, 2]), [1, 2], TypeError, "'list' object cannot be converted to 'Vector'"),
])
def test_regression_refusals(x, y, error, message):
    with pytest.raises(error) as info:
        zs.linear_regression(x, y)
    assert str(info.value) == message


# ---- borrows and huge virtual vectors ----------------------------------------------------------------

class Reentrant:
    """An index whose conversion runs `action` while the vector is being
    written (it holds the exclusive borrow)."""

    def __init__(self, action):
        self.action, self.seen = action, None

    def __index__(self):
        try:
            self.action()
        except Exception as e:   # noqa: BLE001 - recorded for the test
            self.seen = (type(e), str(e))
        return 0


@pytest.mark.parametrize("call", [
    lambda v: zs.iqr(v), lambda v: zs.mad(v), lambda v: zs.covariance(v, Vector([1, 2])),
    lambda v: zs.correlation(Vector([1, 2]), v), lambda v: zs.spearman_correlation(v, v),
    lambda v: zs.t_test(v, v), lambda v: zs.anova_oneway([Vector([1]), v]),
    lambda v: zs.linear_regression(v, v), lambda v: zs.mean(v), lambda v: zs.describe(v),
    lambda v: zs.median(v), lambda v: zs.mode(v),
], ids=["iqr", "mad", "covariance", "correlation", "spearman", "t_test", "anova", "regression", "mean",
        "describe", "median", "mode"])
def test_a_vector_being_written_is_refused(call):
    v = Vector([1.0, 2.0])
    key = Reentrant(lambda: call(v))
    v[key] = 5.0
    assert key.seen == (RuntimeError, "Already mutably borrowed")
    assert v.to_list() == [5.0, 2.0]
    call(v)   # the borrows were all given back


HUGE_CALLS = [
    ("median", zs.median), ("mode", zs.mode), ("describe", zs.describe), ("mean", zs.mean), ("iqr", zs.iqr),
    ("mad", zs.mad), ("covariance", lambda v: zs.covariance(v, v)),
    ("spearman", lambda v: zs.spearman_correlation(v, v)), ("regression", lambda v: zs.linear_regression(v, v)),
]
# The one-pass variance records of the t test and ANOVA read a projected
# vector element by element (no copy), so only a range is refused there.
HUGE_RANGE_ONLY = [("t_test", lambda v: zs.t_test(v, v)), ("anova", lambda v: zs.anova_oneway([v, v]))]
HUGE_RANGE = (lambda: Vector.arange(0, LIMIT + 1), RANGE_MSG.format(LIMIT + 1, 2))
HUGE_PROJECTED = (lambda: Vector.arange(0, 300_000_007)[:300_000_000], PROJECTED_MSG.format(300_000_000, 2))


@pytest.mark.parametrize("call, make, message", [
    pytest.param(call, *HUGE_RANGE, id=f"range-{name}") for name, call in HUGE_CALLS + HUGE_RANGE_ONLY
] + [
    pytest.param(call, *HUGE_PROJECTED, id=f"projected-{name}") for name, call in HUGE_CALLS
])
def test_huge_virtual_vectors_are_refused(call, make, message):
    v = make()
    with pytest.raises(zorva.FatalError) as info:
        call(v)
    assert str(info.value) == message
    assert len(v) > LIMIT and v[1] == 1.0


# ---- the pool ------------------------------------------------------------------------------------------

def test_results_agree_across_pool_sizes():
    code = """
        import json
        import numpy as np
        import zorva.stats as zs
        from zorva.vector import Vector
        a = np.random.default_rng(5).standard_normal(300_001) * 4 + 100
        b = a * 0.5 + np.random.default_rng(6).standard_normal(300_001)
        va, vb = Vector(a), Vector(b)
        d = zs.describe(va)
        print(json.dumps([d[k] for k in sorted(d)] + [
            zs.mean(va), zs.median(va), zs.iqr(va), zs.mad(va), zs.mode(np.round(a).tolist()),
            zs.covariance(va, vb), zs.correlation(va, vb), zs.spearman_correlation(va, vb),
            *zs.t_test(va, vb)]))
    """
    one, many = json_per_thread_count(code, ("1", "8"))
    assert one == pytest.approx(many, rel=1e-12, abs=1e-13)


# ---- the module ----------------------------------------------------------------------------------------

FUNCTIONS = ["mean", "variance", "std_dev", "median", "mode", "describe", "skewness", "kurtosis", "iqr", "mad",
             "correlation", "correlation_matrix", "covariance", "t_test_independent", "t_test", "spearman_correlation",
             "anova_oneway", "linear_regression"]


def test_module_surface():
    assert zs.__doc__.startswith("zorva.stats — high-performance parallelized statistical analysis.\n")
    assert ">>> import zorva.stats as zs" in zs.__doc__
    assert is_subsequence(FUNCTIONS, zs.__all__)
    assert zs.t_test is zs.t_test_independent
    assert zs.t_test.__name__ == "t_test_independent"


@pytest.mark.parametrize("name, signature, first_line", [
    ("mean", "(data)", "Calculate the arithmetic mean of a dataset."),
    ("describe", "(data)", "Generate a summary report of descriptive statistics for a dataset."),
    ("variance", "(data)", "Calculate the sample variance (degree of freedom = 1)."),
    ("std_dev", "(data)", "Calculate the sample standard deviation."),
    ("skewness", "(data)", "Calculate the skewness of a dataset."),
    ("kurtosis", "(data)", "Calculate the excess kurtosis of a dataset."),
    ("median", "(data)", "Calculate the median of a dataset."),
    ("mode", "(data)", "Find the mode (most common value) of a dataset."),
    ("iqr", "(data)", "Calculate the Interquartile Range (IQR)."),
    ("mad", "(data)", "Calculate the Median Absolute Deviation (MAD)."),
    ("covariance", "(x, y)", "Calculate the sample covariance between two variables."),
    ("correlation", "(x, y)", "Calculate the Pearson correlation coefficient between two variables."),
    ("spearman_correlation", "(x, y)", "Calculate the Spearman rank correlation coefficient."),
    ("t_test_independent", "(a, b)", "Independent T-Test (Unequal Variances / Welch's T-test)"),
    ("anova_oneway", "(groups)", "Perform a One-Way analysis of variance (ANOVA)."),
    ("linear_regression", "(x, y)", "Perform simple linear regression on two variables."),
])
def test_function_docs(name, signature, first_line):
    fn = getattr(zs, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.splitlines()[0] == first_line


def test_keyword_arguments():
    x, y = Vector([1, 2, 3]), Vector([2, 4, 7])
    assert zs.covariance(y=y, x=x) == zs.covariance(x, y)
    assert zs.t_test_independent(b=y, a=x) == zs.t_test(x, y)
    assert zs.anova_oneway(groups=[x, y]) == zs.anova_oneway([x, y])
    assert zs.linear_regression(x=x, y=y) == zs.linear_regression(x, y)
    with pytest.raises(TypeError):
        zs.covariance(x)
