"""Vector reductions: Kahan sums (against math.fsum, and the classic step's
own result where the two differ), the closed-form sum of ranges, Welford
variance against NumPy, extrema and their positions with signed zeros, NaN
and ties, products, norms, the dot product, all/any and sum_range; the
module functions' refusals and empty-vector errors; sums that depend only on
the thread count (subprocesses, each compared with its own sequential
definition); virtual vectors beyond the materialisation limit; and the
release of the interpreter lock by the methods."""

import json
import math
import threading

import numpy as np
import pytest

import zorva
import zorva.vector as zv
from zorva import Vector
from support import LIMIT, PROJECTED_MSG, RANGE_MSG, bits, kahan_sum, run_python

NAN = math.nan
INF = math.inf
THRESHOLD = 8192


# ---- reference definitions, computed in Python ------------------------------------------

def kahan(values):
    """The classic Kahan step from (0, 0); the compensation left over is
    dropped, and once the sum is not finite the values are simply added."""
    return kahan_sum(values)


def part_bounds(n, threads):
    """The pool's parts: ceil(n / threads) elements each, the last shorter."""
    length = max(-(-n // threads), 1)
    return [(b, min(n, b + length)) for b in range(0, n, length)]


def stored_sum(values, threads):
    """The sum of stored values: one accumulator below the threshold, else the
    Kahan sums of the parts, Kahan-summed in part order."""
    if len(values) < THRESHOLD:
        return kahan(values)
    return kahan([kahan(values[b:e]) for b, e in part_bounds(len(values), threads)])


def stored_prod(values, threads):
    if len(values) < THRESHOLD:
        parts = [values]
    else:
        parts = [values[b:e] for b, e in part_bounds(len(values), threads)]
    products = []
    for part in parts:
        p = 1.0
        for x in part:
            p *= x
        products.append(p)
    acc = products[0]
    for p in products[1:]:
        acc = acc * p
    return acc


def welford(values):
    mean = m2 = 0.0
    for k, x in enumerate(values, 1):
        d = x - mean
        mean = mean + d / k
        m2 = m2 + d * (x - mean)
    return mean, m2, len(values)


def blocks_of_eight(terms):
    acc = 0.0
    full = len(terms) - len(terms) % 8
    for i in range(0, full, 8):
        block = terms[i]
        for t in terms[i + 1:i + 8]:
            block = block + t
        acc = acc + block
    for t in terms[full:]:
        acc = acc + t
    return acc


def same(a, b):
    """Bit-for-bit equality of two floats, signed zeros included; any NaN
    matches any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def seeded(n, seed=7, scale=1.0, offset=0.0):
    return (np.random.default_rng(seed).standard_normal(n) * scale + offset).tolist()


# ---- empty and one-element vectors -------------------------------------------------------

EMPTY_METHODS = [
    ("sum", 0.0), ("prod", 1.0), ("mean", NAN), ("min", NAN), ("max", NAN), ("argmin", -1), ("argmax", -1),
    ("variance", NAN), ("std_dev", NAN), ("pop_variance", NAN), ("pop_std_dev", NAN), ("norm", 0.0),
    ("norm_l1", 0.0), ("norm_inf", 0.0), ("all", True), ("any", False),
]


@pytest.mark.parametrize("name, expected", EMPTY_METHODS)
def test_empty_vector_methods(name, expected):
    got = getattr(Vector([]), name)()
    assert type(got) is type(expected)
    if isinstance(expected, float):
        assert same(got, expected)
    else:
        assert got == expected


@pytest.mark.parametrize("p, expected", [(1.0, -0.0), (2.0, 0.0), (1 / 3, -0.0), (0.5, 0.0), (NAN, NAN)])
def test_empty_norm_lp_is_pow_of_negative_zero(p, expected):
    assert same(Vector([]).norm_lp(p), expected)
    assert same(zv.norm_lp(Vector([]), p), expected)


@pytest.mark.parametrize("name, expected", [
    ("vsum", 0.0), ("prod", 1.0), ("argmin", -1), ("argmax", -1), ("variance", NAN), ("pop_std_dev", NAN),
    ("norm", 0.0), ("norm_l1", 0.0), ("norm_inf", 0.0),
])
def test_empty_vector_module_functions(name, expected):
    got = getattr(zv, name)(Vector([]))
    assert type(got) is type(expected)
    assert same(got, expected) if isinstance(expected, float) else got == expected


@pytest.mark.parametrize("name, message", [
    ("mean", "mean of empty vector"), ("vmin", "min of empty vector"), ("vmax", "max of empty vector"),
])
def test_module_functions_refuse_an_empty_vector(name, message):
    with pytest.raises(ValueError) as e:
        getattr(zv, name)(Vector([]))
    assert str(e.value) == message


@pytest.mark.parametrize("x", [2.5, -7.0, INF, 1e308])
def test_one_element(x):
    v = Vector([x])
    for name in ("sum", "mean", "min", "max", "prod"):
        assert same(getattr(v, name)(), x), name
    assert v.argmin() == 0 and v.argmax() == 0
    assert math.isnan(v.variance()) and math.isnan(v.std_dev())
    if math.isfinite(x):
        assert v.pop_variance() == 0.0 and v.pop_std_dev() == 0.0


# ---- sums ---------------------------------------------------------------------------------

SUM_CASES = [
    [1.0, 2.0, 3.0],
    [0.1] * 10,
    [0.1] * 1000,
    [1.0] + [1e-16] * 10,
    [(-1) ** i / (i + 1) for i in range(5000)],
    seeded(20000),
    seeded(100_003, seed=3, scale=1e3),
]


@pytest.mark.parametrize("values", SUM_CASES, ids=range(len(SUM_CASES)))
def test_sum_agrees_with_fsum_where_kahan_does(values):
    expected = math.fsum(values)
    scale = math.fsum(abs(x) for x in values)
    for got in (Vector(values).sum(), zv.vsum(Vector(values)), zorva.sum(values)):
        assert math.isclose(got, expected, rel_tol=4e-16, abs_tol=4e-16 * scale)


@pytest.mark.parametrize("values, expected, fsum", [
    ([1.0, 1e100, 1.0, -1e100], 0.0, 2.0),
    ([1e100, 1.0, -1e100, 1.0], 1.0, 2.0),
    ([3.0, 2.0 ** 53, 1.0, -(2.0 ** 53)], 5.0, 4.0),
])
def test_sum_is_the_classic_kahan_step(values, expected, fsum):
    # The classic step, not Neumaier's: where it loses a term, so does the sum.
    assert math.fsum(values) == fsum
    assert kahan(values) == expected
    for v in (Vector(values), Vector(values * 10)):
        assert v.sum() == kahan(v.to_list())


@pytest.mark.parametrize("values", [[1.0, NAN], [INF, 1.0], [INF, -INF], [-0.0, -0.0], [-0.0]])
def test_sum_follows_ieee_arithmetic(values):
    expected = kahan(values)
    assert same(Vector(values).sum(), expected)
    assert same(zv.vsum(Vector(values)), expected)


# An infinity (or an overflow) stops the compensation, whose inf - inf would
# otherwise turn the sum into NaN; NumPy's sum gives the same answers.
@pytest.mark.parametrize("values, expected", [
    ([INF, 1.0], INF),
    ([1.0, -INF, 2.0], -INF),
    ([INF] * 3, INF),
    ([1e308, 1e308, -1e308], INF),
    ([INF, 1.0, -INF], NAN),
    ([1.0, 2.0] * 20_000 + [INF] + [3.0] * 40_000, INF),
    ([-INF] + [0.1] * 100_000, -INF),
])
def test_infinite_sums_are_what_ieee_addition_gives(values, expected):
    with np.errstate(over="ignore", invalid="ignore"):
        assert same(np.sum(np.array(values)), expected)
    v = Vector(values)
    got = [v.sum(), zv.vsum(v), zorva.sum(values), zorva.sum(v), (v + 0.0).sum(), v[::1].sum()]
    for g in got:
        assert same(g, expected)
    assert same(v.mean(), expected)


def test_infinite_sums_on_every_pool_size():
    code = """
        import json, math
        from zorva import Vector
        v = Vector([1.5] * 50_000 + [math.inf] + [2.5] * 50_000)
        print(json.dumps([repr(v.sum()), repr((v * 1.0).sum()), repr(v.mean())]))
    """
    for threads in ("1", "3", "8"):
        out = run_python(code, ZORVA_NUM_THREADS=threads)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == ["inf", "inf", "inf"]


@pytest.mark.parametrize("start, stop, step", [(0, 10, 1), (1, 2, 0.25), (5, -5, -0.5), (0.1, 3e4, 0.7)])
def test_range_sum_is_the_closed_form(start, stop, step):
    v = Vector.arange(start, stop, step)
    n = len(v)
    closed = (n * 0.5) * (start + (start + (float(n) - 1.0) * step))
    assert same(v.sum(), closed)
    assert same(v.mean(), closed / n)
    assert math.isclose(v.sum(), math.fsum(v.to_list()), rel_tol=1e-12)


def test_sum_of_a_range_of_ten_to_the_nine_elements():
    v = Vector.arange(0, 1e9)
    assert v.sum() == 4.999999995e17
    assert zv.vsum(v) == 4.999999995e17
    assert v.mean() == 499999999.5
    assert zv.mean(v) == 499999999.5
    assert Vector.arange(1e9).sum() == 4.999999995e17


@pytest.mark.parametrize("call", [
    lambda v: v.max(), lambda v: v.min(), lambda v: v.prod(), lambda v: v.argmax(), lambda v: v.argmin(),
    lambda v: v.variance(), lambda v: v.pop_std_dev(), lambda v: v.norm(), lambda v: v.norm_l1(),
    lambda v: v.norm_inf(), lambda v: v.norm_lp(2), lambda v: v.dot(v), lambda v: v.all(), lambda v: v.any(),
    lambda v: zv.vmax(v), lambda v: zv.argmin(v), lambda v: zv.norm(v), lambda v: zv.dot(v, v),
], ids=range(18))
def test_other_reductions_of_a_huge_range_are_refused(call):
    v = Vector.arange(0, 1e9)
    with pytest.raises(zorva.FatalError) as e:
        call(v)
    assert str(e.value) == RANGE_MSG.format(1_000_000_000, 8)
    assert not isinstance(e.value, Exception)
    assert v.sum() == 4.999999995e17  # the vector is unchanged


# ---- sums and products depend only on the thread count ----------------------------------------

PARALLEL_SCRIPT = """
import json
import numpy as np
from zorva import Vector
rng = np.random.default_rng(11)
data = {
    "mixed": (rng.standard_normal(100_003) * 1e3).tolist(),
    "cancel": (rng.standard_normal(40_000) * 1e12).tolist() + [1.0, 2.0, 3.0],
    "at_threshold": rng.random(8192).tolist(),
    "below_threshold": rng.random(8191).tolist(),
    "near_one": (1.0 + rng.standard_normal(50_001) * 1e-4).tolist(),
}
out = {}
for name, values in data.items():
    v = Vector(values)
    out[name] = {"values": values, "sum": v.sum(), "prod": v.prod(), "variance": v.variance(),
                 "mean": v.mean()}
if PROJECTED:
    out["projected_sum"] = Vector.arange(0, 3e8)[::1].sum()
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def by_threads():
    results = {}
    for threads, projected in ((1, False), (3, True), (8, True)):
        r = run_python(PARALLEL_SCRIPT.replace("PROJECTED", str(projected)), ZORVA_NUM_THREADS=str(threads))
        assert r.returncode == 0, r.stderr
        results[threads] = json.loads(r.stdout)
    return results


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_stored_sums_and_products_match_their_definition_bit_for_bit(by_threads, threads):
    for name, got in by_threads[threads].items():
        if name == "projected_sum":
            continue
        values = got["values"]
        assert same(got["sum"], stored_sum(values, threads)), name
        assert same(got["prod"], stored_prod(values, threads)), name
        assert same(got["mean"], stored_sum(values, threads) / len(values)), name
        # Welford's pass over stored values is sequential at any length.
        mean, m2, n = welford(values)
        assert same(got["variance"], m2 / (n - 1)), name


def test_sums_agree_across_thread_counts_within_rounding(by_threads):
    for name in by_threads[1]:
        values = by_threads[1][name]["values"]
        exact = math.fsum(values)
        scale = math.fsum(abs(x) for x in values)
        for threads in (1, 3, 8):
            assert abs(by_threads[threads][name]["sum"] - exact) <= 4e-16 * scale, (name, threads)
            assert same(by_threads[threads][name]["variance"], by_threads[1][name]["variance"])


def test_projected_sum_agrees_across_thread_counts(by_threads):
    exact = 299_999_999 * 300_000_000 / 2  # representable: 44999999850000000
    for threads in (3, 8):
        assert by_threads[threads]["projected_sum"] == pytest.approx(exact, rel=1e-15, abs=0)


# ---- Welford statistics --------------------------------------------------------------------

def test_welford_small_case():
    v = Vector([1.0, 2.0, 3.0, 4.0])
    assert v.mean() == 2.5
    assert v.variance() == 5.0 / 3.0
    assert v.pop_variance() == 1.25
    assert v.std_dev() == math.sqrt(5.0 / 3.0)
    assert v.pop_std_dev() == math.sqrt(1.25)
    for name in ("variance", "pop_variance", "std_dev", "pop_std_dev"):
        assert getattr(zv, name)(v) == getattr(v, name)()


@pytest.mark.parametrize("n", [5, 33, 10_000, 200_001])
def test_variance_of_large_numbers_with_noise_against_numpy(n):
    # A naive sum of squares loses every digit here; Welford's update keeps them.
    data = 1e9 + np.random.default_rng(n).standard_normal(n)
    v = Vector(data)
    assert v.variance() == pytest.approx(np.var(data, ddof=1), rel=1e-7)
    assert v.pop_variance() == pytest.approx(np.var(data), rel=1e-7)
    assert v.std_dev() == pytest.approx(np.std(data, ddof=1), rel=1e-7)
    assert v.pop_std_dev() == pytest.approx(np.std(data), rel=1e-7)
    assert v.mean() == pytest.approx(np.mean(data), rel=1e-15)


@pytest.mark.parametrize("values", [seeded(50), seeded(9000, scale=1e5, offset=-3.0)])
def test_stored_variance_is_the_sequential_update(values):
    mean, m2, n = welford(values)
    v = Vector(values)
    assert same(v.variance(), m2 / (n - 1))
    assert same(v.pop_variance(), m2 / n)


def test_variance_of_a_range_equals_that_of_its_values():
    v = Vector.arange(-2.5, 1e4, 0.5)
    _, m2, n = welford(v.to_list())
    assert same(v.variance(), m2 / (n - 1))
    assert v.variance() == pytest.approx(np.var(np.array(v.to_list()), ddof=1), rel=1e-12)


@pytest.mark.parametrize("values", [[1.0, NAN, 3.0], [INF, 1.0]])
def test_variance_propagates_nan_and_infinity(values):
    assert math.isnan(Vector(values).variance())
    assert math.isnan(Vector(values).pop_std_dev())


# ---- extrema ---------------------------------------------------------------------------------

EXTREMA = [
    # values, max, min
    ([NAN, NAN], -INF, INF),
    ([NAN], -INF, INF),
    ([NAN, 1.0], 1.0, 1.0),
    ([1.0, NAN], 1.0, 1.0),
    ([-0.0, 0.0], 0.0, -0.0),
    ([0.0, -0.0], 0.0, -0.0),
    ([-0.0, -0.0], -0.0, -0.0),
    ([0.0, 0.0], 0.0, 0.0),
    ([-0.0, NAN, 0.0, NAN], 0.0, -0.0),
    ([-INF, NAN, INF], INF, -INF),
    ([3.0, -1.0, 2.0], 3.0, -1.0),
]


def pad(values, n):
    """The values spread over n positions, the rest filled with NaN."""
    out = [NAN] * n
    step = n // len(values)
    for k, x in enumerate(values):
        out[k * step + (k % 3)] = x
    return out


@pytest.mark.parametrize("n", [None, 40, 9000, 70_001])
@pytest.mark.parametrize("values, vmax, vmin", EXTREMA)
def test_extrema_skip_nan_and_order_signed_zeros(values, vmax, vmin, n):
    data = values if n is None else pad(values, n)
    v = Vector(data)
    assert same(v.max(), vmax)
    assert same(v.min(), vmin)
    assert same(zv.vmax(v), vmax)
    assert same(zv.vmin(v), vmin)
    assert same(zorva.max(data), vmax)
    assert same(zorva.min(data), vmin)


@pytest.mark.parametrize("n, at", [(50, 0), (50, 49), (20_000, 0), (20_000, 12_345), (20_000, 19_999)])
def test_one_zero_of_the_other_sign_decides(n, at):
    minus = [-0.0] * n
    minus[at] = 0.0
    plus = [0.0] * n
    plus[at] = -0.0
    assert same(Vector(minus).max(), 0.0) and same(Vector(minus).min(), -0.0)
    assert same(Vector(plus).max(), 0.0) and same(Vector(plus).min(), -0.0)
    assert same(Vector([-0.0] * n).max(), -0.0)
    assert same(Vector([0.0] * n).min(), 0.0)


@pytest.mark.parametrize("n", [7, 33, 8191, 8192, 100_000])
def test_extrema_against_numpy(n):
    data = np.random.default_rng(n).standard_normal(n) * 1e6
    data[::97] = np.nan
    v = Vector(data)
    assert v.max() == np.nanmax(data)
    assert v.min() == np.nanmin(data)


def test_extrema_of_ranges():
    assert Vector.arange(0, 1e5).max() == 99_999.0
    assert Vector.arange(0, 1e5).min() == 0.0
    assert Vector.arange(5, -1e5, -0.5).max() == 5.0
    assert Vector.arange(5, -1e5, -0.5).min() == -99_999.5


# ---- positions of the extremes ------------------------------------------------------------

ARG_CASES = [
    # values, argmax, argmin
    ([1.0, 3.0, 3.0], 2, 0),
    ([3.0, 1.0, 1.0], 0, 1),
    ([2.0, 2.0, 2.0], 2, 0),
    ([1.0, NAN, 0.0], 0, 2),
    ([NAN, 1.0, 0.0], 1, 2),
    ([5.0, NAN, 3.0], 0, 2),
    ([NAN, 1.0, 2.0], 2, 1),
    ([NAN, NAN, NAN], 2, 0),
    ([0.0, -0.0], 1, 0),
    ([-0.0, 0.0], 1, 0),
    ([-INF, -INF, NAN], 1, 0),
    ([INF, NAN, INF], 2, 0),
]


@pytest.mark.parametrize("values, amax, amin", ARG_CASES)
def test_argmax_argmin_ties_and_nan(values, amax, amin):
    v = Vector(values)
    assert v.argmax() == amax and v.argmin() == amin
    assert zv.argmax(v) == amax and zv.argmin(v) == amin
    assert type(v.argmax()) is int


@pytest.mark.parametrize("n", [40, 8191, 8192, 100_000])
def test_argmax_argmin_on_the_heap(n):
    # Ties, NaN and the tie rule at lengths on both sides of the threshold.
    rng = np.random.default_rng(n)
    data = np.round(rng.standard_normal(n) * 3)
    data[rng.integers(0, n, n // 10)] = np.nan
    v = Vector(data)
    real = np.where(np.isnan(data), -np.inf, data)
    top = np.nanmax(data)
    assert v.argmax() == int(np.flatnonzero(real == top)[-1])
    assert v.argmin() == int(np.nanargmin(data))
    all_nan = Vector([NAN] * n)
    assert all_nan.argmax() == n - 1 and all_nan.argmin() == 0


def test_argmax_argmin_of_ranges():
    assert Vector.arange(0, 1e4).argmax() == 9999
    assert Vector.arange(0, 1e4).argmin() == 0
    assert Vector.arange(1e4, 0, -1).argmax() == 0
    assert Vector.arange(1e4, 0, -1).argmin() == 9999


# ---- products ---------------------------------------------------------------------------------

@pytest.mark.parametrize("values", [
    [2.0, 3.0, 4.0], [1e200, 1e200], [1e200, 1e200, 0.0], [0.0, INF], [-1.0] * 33, [1.0, NAN], seeded(5000),
])
def test_prod_in_element_order(values):
    expected = 1.0
    for x in values:
        expected *= x
    assert same(Vector(values).prod(), expected)
    assert same(zv.prod(Vector(values)), expected)


# ---- norms ------------------------------------------------------------------------------------

NORM_CASES = [
    [3.0, 4.0],
    [-3.0, 2.0, 1.0, 5.0, -7.0, 0.5, 9.0, -1.0, 2.0, 3.0],
    seeded(33),
    seeded(10_007, scale=100.0),
    seeded(100_000, seed=2),
]


@pytest.mark.parametrize("values", NORM_CASES, ids=range(len(NORM_CASES)))
def test_norms_in_blocks_of_eight(values):
    v = Vector(values)
    assert same(v.norm(), math.sqrt(blocks_of_eight([x * x for x in values])))
    assert same(v.norm_l1(), blocks_of_eight([abs(x) for x in values]))
    assert v.norm() == pytest.approx(np.linalg.norm(values), rel=1e-13)
    assert v.norm_l1() == pytest.approx(np.linalg.norm(values, 1), rel=1e-13)
    assert v.norm_inf() == np.linalg.norm(values, np.inf)
    assert v.norm_lp(3) == pytest.approx(np.linalg.norm(values, 3), rel=1e-12)
    assert v.norm_lp(1) == pytest.approx(v.norm_l1(), rel=1e-13)
    for name in ("norm", "norm_l1", "norm_inf"):
        assert same(getattr(zv, name)(v), getattr(v, name)())
    assert same(zv.norm_lp(v, 2.5), v.norm_lp(2.5))


@pytest.mark.parametrize("values, expected", [
    ([NAN, NAN], 0.0), ([-3.0, 2.0], 3.0), ([NAN, -5.0, 1.0], 5.0), ([-INF, 1.0], INF), ([-0.0], 0.0),
])
def test_norm_inf_skips_nan(values, expected):
    assert same(Vector(values).norm_inf(), expected)
    assert same(Vector(pad(values, 9000)).norm_inf(), expected)


@pytest.mark.parametrize("values, expected", [([1.0, NAN], NAN), ([INF, 1.0], INF), ([-INF, NAN], NAN)])
def test_norms_propagate_nan_and_infinity(values, expected):
    v = Vector(values)
    for got in (v.norm(), v.norm_l1(), v.norm_lp(3)):
        assert same(got, expected)


def test_norm_of_a_range_equals_that_of_its_values():
    v = Vector.arange(-1.5, 2e4, 0.25)
    values = v.to_list()
    assert same(v.norm(), math.sqrt(blocks_of_eight([x * x for x in values])))
    assert same(v.norm_l1(), blocks_of_eight([abs(x) for x in values]))


@pytest.mark.parametrize("p", [0, -1, -0.0, 0.0, -INF])
def test_norm_lp_refuses_p_not_above_zero(p):
    for call in (lambda: Vector([1.0]).norm_lp(p), lambda: zv.norm_lp(Vector([1.0]), p),
                 lambda: Vector([]).norm_lp(p)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "p must be > 0"


def test_norm_lp_accepts_nan_and_converts_p():
    assert math.isnan(Vector([1.0, 2.0]).norm_lp(NAN))
    assert Vector([3.0, 4.0]).norm_lp(2) == 5.0
    assert Vector([3.0, 4.0]).norm_lp(p=zorva.Scalar(2.0)) == 5.0
    with pytest.raises(TypeError) as e:
        Vector([1.0]).norm_lp("2")
    assert str(e.value) == "argument 'p': must be real number, not str"


# ---- dot product -------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 3, 8, 17, 33, 10_000])
def test_dot_in_blocks_of_eight(n):
    a, b = seeded(n, seed=1), seeded(n, seed=2)
    expected = blocks_of_eight([x * y for x, y in zip(a, b)])
    assert same(Vector(a).dot(Vector(b)), expected)
    assert same(zv.dot(Vector(a), Vector(b)), expected)
    assert Vector(a).dot(Vector(b)) == pytest.approx(np.dot(a, b), rel=1e-12, abs=1e-12)


def test_dot_reads_ranges_and_itself():
    r = Vector.arange(0, 1e4)
    values = r.to_list()
    assert same(r.dot(r), blocks_of_eight([x * x for x in values]))
    assert same(r.dot(Vector(values)), r.dot(r))


@pytest.mark.parametrize("a, b", [(3, 2), (3, 4), (0, 1), (40, 39)])
def test_dot_length_mismatch(a, b):
    with pytest.raises(ValueError) as e:
        Vector([1.0] * a).dot(Vector([1.0] * b))
    assert str(e.value) == f"dot: length mismatch {a} vs {b}"
    with pytest.raises(ValueError) as e:
        zv.dot(v1=Vector([1.0] * a), v2=Vector([1.0] * b))
    assert str(e.value) == f"dot: length mismatch {a} vs {b}"


# ---- all and any ------------------------------------------------------------------------------

@pytest.mark.parametrize("values, all_, any_", [
    ([], True, False),
    ([0.0, NAN], False, True),
    ([NAN], True, True),
    ([-0.0, 0.0], False, False),
    ([1.0, 2.0], True, True),
    ([1.0] * 40 + [-0.0], False, True),
])
def test_all_any(values, all_, any_):
    assert Vector(values).all() is all_
    assert Vector(values).any() is any_


def test_all_any_of_ranges():
    assert Vector.arange(0, 1e4).all() is False
    assert Vector.arange(1, 1e4).all() is True
    assert Vector.arange(0, 1e4).any() is True


# ---- sum_range ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((100,), {}, 4950.0),
    ((0, 1, 0.3), {}, 1.7999999999999998),
    ((10, 0), {}, 0.0),
    ((0, 10, -1), {}, 0.0),
    ((0, 10, 0), {}, 0.0),
    ((5, None, 2), {}, 6.0),
    ((5,), {"step": 2}, 6.0),
    ((1,), {"stop": 11}, 55.0),
    ((10, 0, -1), {}, 55.0),
    ((0, 1e9), {}, 4.999999995e17),
    ((0, NAN), {}, 0.0),
    ((-5,), {}, 0.0),
])
def test_sum_range(args, kwargs, expected):
    assert same(zv.sum_range(*args, **kwargs), expected)
    assert same(Vector.sum_range(*args, **kwargs), expected)


def test_sum_range_argument_errors():
    with pytest.raises(TypeError) as e:
        zv.sum_range(5, step=None)
    assert str(e.value) == "argument 'step': must be real number, not NoneType"
    with pytest.raises(TypeError) as e:
        Vector.sum_range("5")
    assert str(e.value) == "argument 'start_or_stop': must be real number, not str"
    assert zv.sum_range.__text_signature__ == "(start_or_stop, stop=None, step=1.0)"
    assert Vector.sum_range.__text_signature__ == "(start_or_stop, stop=None, step=1.0)"


# ---- module functions and their arguments ------------------------------------------------------

ONE_VECTOR_FUNCTIONS = ["vsum", "prod", "mean", "variance", "pop_variance", "std_dev", "pop_std_dev", "vmin",
                        "vmax", "argmin", "argmax", "norm", "norm_l1", "norm_inf"]


@pytest.mark.parametrize("name", ONE_VECTOR_FUNCTIONS)
@pytest.mark.parametrize("arg, type_name", [([1, 2], "list"), ((1.0,), "tuple"), (3.0, "float"),
                                            (np.ones(3), "ndarray"), (None, "NoneType")])
def test_module_functions_accept_only_vectors(name, arg, type_name):
    with pytest.raises(TypeError) as e:
        getattr(zv, name)(arg)
    assert str(e.value) == f"argument 'v': '{type_name}' object cannot be converted to 'Vector'"


def test_vector_arguments_of_dot_and_norm_lp():
    cases = [
        (lambda: zv.dot([1.0], Vector([1.0])), "argument 'v1': 'list' object cannot be converted to 'Vector'"),
        (lambda: zv.dot(Vector([1.0]), (1.0,)), "argument 'v2': 'tuple' object cannot be converted to 'Vector'"),
        (lambda: Vector([1.0]).dot([1.0]), "argument 'other': 'list' object cannot be converted to 'Vector'"),
        (lambda: zv.norm_lp([1.0], 2), "argument 'v': 'list' object cannot be converted to 'Vector'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message


@pytest.mark.parametrize("values", [[1.0, NAN], [INF, -INF]])
def test_module_mean_returns_nan_unchanged(values):
    assert math.isnan(zv.mean(Vector(values)))


def test_module_extrema_of_all_nan_are_infinite_not_errors():
    assert zv.vmax(Vector([NAN])) == -INF
    assert zv.vmin(Vector([NAN])) == INF


def test_signatures():
    cases = [
        (Vector.sum, "($self)"), (Vector.argmax, "($self)"), (Vector.norm_lp, "($self, p)"),
        (Vector.dot, "($self, other)"), (Vector.all, "($self)"), (zv.vsum, "(v)"), (zv.vmin, "(v)"),
        (zv.dot, "(v1, v2)"), (zv.norm_lp, "(v, p)"), (zv.pop_std_dev, "(v)"),
    ]
    for f, sig in cases:
        assert f.__text_signature__ == sig, f


# ---- virtual vectors beyond the materialisation limit ------------------------------------------

@pytest.fixture(scope="module")
def projected():
    """A projected vector of 3e8 elements whose element i is i."""
    return Vector.arange(0, 3e8)[::1]


def test_reductions_of_a_projected_vector_in_closed_form(projected):
    n = 300_000_000
    assert projected.sum() == pytest.approx(n * (n - 1) / 2, rel=1e-15)
    assert projected.max() == n - 1
    assert zv.vmin(projected) == 0.0
    assert projected.argmax() == n - 1 and projected.argmin() == 0
    assert projected.variance() == pytest.approx(n * (n + 1) / 12, rel=1e-12)
    # Not compensated: each part's plain running sum loses low bits.
    assert projected.norm_l1() == pytest.approx(n * (n - 1) / 2, rel=1e-8)


def test_ties_and_nan_in_a_projected_vector():
    # signum over -a..a: ties of -1 and of +1 spread over every part.
    a = 150_000_000
    signs = Vector.arange(-a, a + 1)[::1].signum()
    assert signs.argmax() == 2 * a and signs.argmin() == 0
    # sqrt over -a..a-1: NaN below the middle, the first real element is 0.
    roots = Vector.arange(-a, a)[::1].sqrt()
    assert roots.argmin() == a and roots.argmax() == 2 * a - 1


def test_all_nan_projected_vector():
    nans = Vector.arange(-3e8, -1)[::1].sqrt()
    assert len(nans) > LIMIT
    assert nans.argmax() == -1 and nans.argmin() == -1  # none qualifies
    assert nans.max() == -INF
    assert nans.norm_inf() == 0.0


def test_projected_dot_refusals(projected):
    longer = Vector.arange(0, 3e8 + 1)[::1]
    with pytest.raises(ValueError) as e:
        projected.dot(longer)
    assert str(e.value) == "dot: length mismatch 300000000 vs 300000001"
    with pytest.raises(zorva.FatalError) as e:
        projected.dot(projected)
    assert str(e.value) == PROJECTED_MSG.format(300_000_000, 2)
    with pytest.raises(zorva.FatalError) as e:
        projected.all()
    assert str(e.value) == PROJECTED_MSG.format(300_000_000, 2)


# ---- the interpreter lock ---------------------------------------------------------------------

def test_methods_release_the_lock_and_keep_the_borrow(projected):
    # While sum() runs in another thread, this thread runs too and finds the
    # vector borrowed: assignment fails with "Already borrowed" instead of
    # the refusal to mutate a projected vector.
    done = threading.Event()
    result = []

    def reduce():
        result.append(projected.sum())
        done.set()

    seen = set()
    worker = threading.Thread(target=reduce)
    worker.start()
    while not done.is_set():
        try:
            projected[0] = 1.0
        except RuntimeError as e:
            seen.add(str(e))
        except MemoryError:
            pass
    worker.join()
    assert seen == {"Already borrowed"}
    assert result == [projected.sum()]


def _blocks_of_eight(terms):
    """The documented order: each block of eight summed left to right, blocks added in order."""
    acc, n, i = 0.0, len(terms), 0
    while i + 8 <= n:
        t = terms[i]
        for k in range(1, 8):
            t += terms[i + k]
        acc += t
        i += 8
    while i < n:
        acc += terms[i]
        i += 1
    return acc


@pytest.mark.parametrize("n", [7, 8, 39, 1000, 131_072 + 3, 300_001])
def test_dot_and_norms_follow_the_block_order_on_every_path(n):
    # Sizes on both sides of the point where blocks are formed on the pool.
    rng = np.random.default_rng(n)
    a = rng.standard_normal(n) * 1e3
    b = rng.standard_normal(n)
    al, bl = a.tolist(), b.tolist()
    assert Vector(a).dot(Vector(b)) == _blocks_of_eight([x * y for x, y in zip(al, bl)])
    assert Vector(a).norm() == math.sqrt(_blocks_of_eight([x * x for x in al]))
    assert Vector(a).norm_l1() == _blocks_of_eight([abs(x) for x in al])
