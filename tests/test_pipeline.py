"""LazyPipeline: sources, steps, filters, length and text; the fused terminals
sequentially and on the worker pool; the scalar submodule's loop_range,
linspace, zeros and from_list; Vector.lazy.

Oracles: Python floats for the IEEE steps and for the order of additions;
zorva's own Scalar methods for sin, cos and exp (the pipeline and Scalar use
one maths library, so they agree bit for bit) and the math module within one
ulp; NumPy for sums of long chains; a model of the chunk plan (one chunk of
ceil(n / T) source elements per pool thread, merged left to right) for the
parallel sums and Welford statistics, run in interpreters with 1 and 8 threads.
"""

import hashlib
import json
import math
import struct

import numpy as np
import pytest

import zorva
import zorva.scalar as zs
from zorva.scalar import LazyPipeline, Scalar, from_list, linspace, loop_range, zeros
from zorva.vector import Vector
from support import RANGE_MSG, bits, run_python

NAN = math.nan
INF = math.inf

EDGE_VALUES = [0.0, -0.0, 0.5, -2.25, 3.0, 1e-310, -1e-300, 1e300, 709.5, 710.0, -746.0,
            1e6 + 0.125, INF, -INF, NAN]


# ---- reference evaluation ------------------------------------------------------------

def sleef(name):
    return lambda x: float(getattr(Scalar(x), name)())


def ieee_sqrt(x):
    return NAN if x < 0 else math.sqrt(x)


def py_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def py_trig(f):
    return lambda x: NAN if math.isinf(x) else f(x)


# name -> (zorva's bit-exact reference, math reference) of each map step
MAPS = {
    "sin": (sleef("sin"), py_trig(math.sin)),
    "cos": (sleef("cos"), py_trig(math.cos)),
    "exp": (sleef("exp"), py_exp),
    "sqrt": (ieee_sqrt, ieee_sqrt),
    "abs": (abs, abs),
}
OPERATORS = {
    "add": lambda x, v: x + v,
    "mul": lambda x, v: x * v,
    "sub": lambda x, v: x - v,
    "div": lambda x, v: x / v,
}


def reference(values, steps):
    """The kept values of a chain given as [(name, operand or None)], in order."""
    out = []
    for x in values:
        for name, v in steps:
            if name in MAPS:
                x = MAPS[name][0](x)
            elif name in OPERATORS:
                x = OPERATORS[name](x, v)
            elif name == "filter_gt":
                if x <= v:
                    break
            elif name == "filter_lt":
                if x >= v:
                    break
            elif name == "filter_finite":
                if not math.isfinite(x):
                    break
        else:
            out.append(x)
    return out


def build(p, steps):
    for name, v in steps:
        p = getattr(p, name)() if v is None else getattr(p, name)(v)
    return p


def range_values(start, stop, step):
    n = max(0, math.ceil((stop - start) / step))
    return [start + step * float(i) for i in range(n)]


def seq_sum(xs):
    s = 0.0
    for x in xs:
        s += x
    return s


def welford(xs):
    mean, m2, count = 0.0, 0.0, 0
    for x in xs:
        count += 1
        d = x - mean
        mean += d / float(count)
        m2 += d * (x - mean)
    return mean, m2, count


def welford_merge(a, b):
    if a[2] == 0:
        return b
    if b[2] == 0:
        return a
    n = a[2] + b[2]
    na, nb, nn = float(a[2]), float(b[2]), float(n)
    d = b[0] - a[0]
    return a[0] + d * (nb / nn), (a[1] + b[1]) + (d * d) * ((na * nb) / nn), n


def running_max(xs):
    r = -INF
    for x in xs:
        if x > r:
            r = x
    return r


def running_min(xs):
    r = INF
    for x in xs:
        if x < r:
            r = x
    return r


def same_bits(a, b):
    """Equal bit patterns; a NaN matches any NaN (the sign of a NaN made by an
    invalid operation is the processor's)."""
    return len(a) == len(b) and all(bits(x) == bits(y) or (x != x and y != y) for x, y in zip(a, b))


def within_one_ulp(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return a == b or math.nextafter(a, b) == b


# ---- sources, steps and their values -------------------------------------------------------

@pytest.mark.parametrize("name", list(MAPS))
def test_map_step_matches_scalar_bit_for_bit_and_math_within_one_ulp(name):
    p = getattr(from_list(EDGE_VALUES), name)()
    got = p.to_tuple()
    zorva_ref, math_ref = MAPS[name]
    assert same_bits(got, [zorva_ref(x) for x in EDGE_VALUES])
    for x, y in zip(got, EDGE_VALUES):
        assert within_one_ulp(x, math_ref(y)), (name, y, x)


@pytest.mark.parametrize("name", list(OPERATORS))
@pytest.mark.parametrize("operand", [2.5, -3.0, 1e-310, INF, -INF, NAN, 7])
def test_operator_step_is_the_ieee_operation(name, operand):
    got = getattr(from_list(EDGE_VALUES), name)(operand).to_tuple()
    assert same_bits(got, [OPERATORS[name](x, float(operand)) for x in EDGE_VALUES])


@pytest.mark.parametrize("steps", [
    [("sin", None), ("mul", 2.0), ("add", 1.0)],
    [("exp", None), ("sub", 3.0), ("div", 7.0), ("abs", None), ("sqrt", None)],
    [("cos", None), ("filter_gt", 0.0), ("mul", -4.0), ("filter_lt", -1.0), ("sin", None)],
    [("div", INF), ("filter_finite", None), ("add", 1e300), ("mul", 1e10), ("filter_finite", None)],
    [],
])
@pytest.mark.parametrize("n", [0, 1, 63, 64, 65, 130, 1000, 9_999])
def test_chain_over_range_matches_reference_bit_for_bit(steps, n):
    start, step = -37.25, 0.0625 * 3
    stop = start + step * n - step / 2
    p = build(loop_range(start, stop, step), steps)
    expected = reference(range_values(start, stop, step), steps)
    assert len(range_values(start, stop, step)) == n
    assert same_bits(p.to_tuple(), expected)
    assert bits(p.sum()) == bits(seq_sum(expected))


@pytest.mark.parametrize("n", [9_999, 10_000])
def test_to_tuple_across_the_parallel_threshold_is_the_sequential_sequence(n):
    steps = [("sin", None), ("mul", 3.0), ("add", 0.5), ("filter_gt", -1.0), ("sqrt", None), ("exp", None)]
    p = build(loop_range(0, n * 0.37, 0.37), steps)
    expected = reference(range_values(0, n * 0.37, 0.37), steps)
    assert len(p) == n
    got = p.to_tuple()
    assert same_bits(got, expected)
    assert same_bits(p.to_vector().to_list(), expected)
    assert bits(p.max()) == bits(running_max(expected))
    assert bits(p.min()) == bits(running_min(expected))


def test_range_element_is_product_then_sum():
    # 0.1 + 0.1 * i, rounded twice, is not the sequence of repeated additions.
    got = loop_range(0.1, 10, 0.1).to_tuple()
    assert len(got) == 99
    assert same_bits(got, [0.1 + 0.1 * float(i) for i in range(99)])
    repeated, acc = [], 0.1
    for _ in range(99):
        repeated.append(acc)
        acc += 0.1
    assert not same_bits(got, repeated)


def test_block_sum_adds_in_index_order():
    # 130 values of wild magnitudes: two blocks of 64 and two single elements.
    values = [(-1.0) ** i * 10.0 ** ((i * 37) % 31 - 15) for i in range(130)]
    assert bits(from_list(values).sum()) == bits(seq_sum(values))
    assert bits(from_list(values).mul(3.0).sum()) == bits(seq_sum([x * 3.0 for x in values]))
    kept = [x for x in values if x > -1e-3]
    assert bits(from_list(values).filter_gt(-1e-3).sum()) == bits(seq_sum(kept))


# ---- filters ---------------------------------------------------------------------------------

@pytest.mark.parametrize("values, step, operand, expected", [
    ([NAN, 1.0, 2.0], "filter_gt", NAN, [NAN, 1.0, 2.0]),
    ([NAN, 1.0, 2.0], "filter_lt", NAN, [NAN, 1.0, 2.0]),
    ([NAN, 1.0, 2.0], "filter_gt", 1.0, [NAN, 2.0]),
    ([NAN, -1.0, 0.0, 1.0], "filter_lt", 0.0, [NAN, -1.0]),
    ([-0.0, 0.0, 5e-324], "filter_gt", 0.0, [5e-324]),
    ([-0.0, 0.0, -5e-324], "filter_lt", -0.0, [-5e-324]),
    ([INF, -INF, 1e308], "filter_gt", 1e308, [INF]),
    ([NAN, INF, -INF, 1.0, -0.0, 5e-324, -1.7976931348623157e308], "filter_finite", None,
     [1.0, -0.0, 5e-324, -1.7976931348623157e308]),
])
def test_filter_keeps_by_ordered_comparison(values, step, operand, expected):
    p = from_list(values)
    p = getattr(p, step)() if operand is None else getattr(p, step)(operand)
    assert same_bits(p.to_tuple(), expected)


def test_a_dropped_element_skips_the_later_steps():
    p = loop_range(10).sub(5).filter_gt(0).mul(-1).filter_lt(-2)
    assert p.to_tuple() == (-3.0, -4.0)
    # after sqrt of the negative elements the NaNs are kept by filter_gt and
    # removed by filter_finite
    q = loop_range(-3, 3).sqrt().filter_gt(0.5).filter_finite()
    assert q.to_tuple() == (1.0, math.sqrt(2.0))


# ---- terminals ------------------------------------------------------------------------------

def terminals(p):
    return {"sum": p.sum(), "mean": p.mean(), "var": p.var(), "std": p.std(),
            "max": p.max(), "min": p.min(), "to_tuple": p.to_tuple()}


@pytest.mark.parametrize("p, expected", [
    (loop_range(1, 4), {"sum": 6.0, "mean": 2.0, "var": 2 / 3, "std": math.sqrt(2 / 3),
                        "max": 3.0, "min": 1.0, "to_tuple": (1.0, 2.0, 3.0)}),
    (loop_range(3, 3), {"sum": 0.0, "mean": NAN, "var": NAN, "std": NAN,
                        "max": NAN, "min": NAN, "to_tuple": ()}),
    (zeros(0), {"sum": 0.0, "mean": NAN, "var": NAN, "std": NAN, "max": NAN, "min": NAN, "to_tuple": ()}),
    (loop_range(10).filter_gt(100.0), {"sum": 0.0, "mean": NAN, "var": NAN, "std": NAN,
                                       "max": -INF, "min": INF, "to_tuple": ()}),
    (loop_range(5), {"sum": 10.0, "mean": 2.0, "var": 2.0, "std": 1.4142135623730951,
                     "max": 4.0, "min": 0.0, "to_tuple": (0.0, 1.0, 2.0, 3.0, 4.0)}),
    (from_list([NAN, 1.0]), {"sum": NAN, "mean": NAN, "var": NAN, "std": NAN,
                             "max": 1.0, "min": 1.0, "to_tuple": (NAN, 1.0)}),
    (from_list([NAN, NAN]), {"sum": NAN, "mean": NAN, "var": NAN, "std": NAN,
                             "max": -INF, "min": INF, "to_tuple": (NAN, NAN)}),
    # inf - inf inside the Welford update
    (from_list([INF, 1.0]), {"sum": INF, "mean": NAN, "var": NAN, "std": NAN,
                             "max": INF, "min": 1.0, "to_tuple": (INF, 1.0)}),
    # the Welford mean, not sum / count, which overflows
    (from_list([1e308, 1e308]), {"sum": INF, "mean": 1e308, "var": 0.0, "std": 0.0,
                                 "max": 1e308, "min": 1e308, "to_tuple": (1e308, 1e308)}),
    # the sum starts at +0.0; an equal value never replaces the running extreme
    (from_list([-0.0]), {"sum": 0.0, "mean": 0.0, "var": 0.0, "std": 0.0,
                         "max": -0.0, "min": -0.0, "to_tuple": (-0.0,)}),
    (from_list([0.0, -0.0]), {"sum": 0.0, "mean": 0.0, "var": 0.0, "std": 0.0,
                              "max": 0.0, "min": 0.0, "to_tuple": (0.0, -0.0)}),
    (from_list([-0.0, 0.0]), {"sum": 0.0, "mean": 0.0, "var": 0.0, "std": 0.0,
                              "max": -0.0, "min": -0.0, "to_tuple": (-0.0, 0.0)}),
])
def test_terminal_results(p, expected):
    got = terminals(p)
    for key, value in expected.items():
        if key == "to_tuple":
            assert same_bits(got[key], value), key
        else:
            assert bits(got[key]) == bits(value) or (math.isnan(got[key]) and math.isnan(value)), key


@pytest.mark.parametrize("values", [
    [float(i) for i in range(1, 300)],
    [math.sin(i) * 1e3 + 1e6 for i in range(5000)],
    [(-1.0) ** i * i ** 1.5 for i in range(9_999)],
])
def test_sequential_statistics_follow_the_welford_updates(values):
    p = from_list(values)
    mean, m2, count = welford(values)
    assert bits(p.mean()) == bits(mean)
    assert bits(p.var()) == bits(m2 / count)
    assert bits(p.std()) == bits(math.sqrt(m2 / count))
    assert bits(p.max()) == bits(max(values))
    assert bits(p.min()) == bits(min(values))
    assert p.var() == pytest.approx(np.var(values), rel=1e-12)


@pytest.mark.parametrize("n", [10_000, 100_000, 1_000_000])
def test_long_chain_sums_against_numpy(n):
    x = np.arange(n, dtype=np.float64)
    y = np.sin(x) * 2 + 1
    assert loop_range(0, n).sin().mul(2).add(1).sum() == pytest.approx(y.sum(), rel=1e-12)
    assert loop_range(0, n).sin().mul(2).add(1).filter_gt(1.5).sum() == pytest.approx(y[y > 1.5].sum(), rel=1e-12)
    z = np.sqrt(x) * 0.5
    kept = z[z < 100.0]
    p = loop_range(0, n).sqrt().mul(0.5).filter_lt(100.0)
    assert p.mean() == pytest.approx(kept.mean(), rel=1e-12)
    assert p.var() == pytest.approx(kept.var(), rel=1e-10)
    assert p.std() == pytest.approx(kept.std(), rel=1e-10)
    assert p.max() == kept.max() and p.min() == kept.min()
    assert len(p.to_tuple()) == kept.size


# 32 values are the most a vector holds inline; 33 and more move into a buffer
@pytest.mark.parametrize("n", [0, 5, 32, 33, 20_000])
def test_to_vector(n):
    p = loop_range(n).mul(0.5)
    v = p.to_vector()
    assert type(v) is Vector
    assert len(v) == n
    assert v.to_list() == [0.5 * i for i in range(n)]
    # a heap result owns its values: changing the vector leaves the pipeline
    if n:
        v[0] = 99.0
        assert p.to_tuple()[0] == 0.0


def test_terminals_can_run_again():
    p = loop_range(50_000).cos().filter_gt(0.0)
    first = (p.sum(), p.to_tuple(), p.mean())
    assert (p.sum(), p.to_tuple(), p.mean()) == first


# ---- results and the pool's thread count -----------------------------------------------

THREADS_SCRIPT = """
import hashlib, json, struct
from zorva.scalar import loop_range
out = {}
for n in %r:
    p = loop_range(0, n * 0.5, 0.5).sin().mul(2.5).add(0.25).filter_gt(-1.0)
    t = p.to_tuple()
    out[str(n)] = {
        "tuple": hashlib.sha256(struct.pack("<%%dd" %% len(t), *t)).hexdigest(),
        "vector": hashlib.sha256(struct.pack("<%%dd" %% len(t), *p.to_vector().to_list())).hexdigest(),
        "sum": p.sum().hex(), "mean": p.mean().hex(), "var": p.var().hex(), "std": p.std().hex(),
        "max": p.max().hex(), "min": p.min().hex(),
    }
print(json.dumps(out))
"""
THREAD_LENGTHS = [9_999, 10_000, 77_777]


def chunk_model(kept_by_index, n, threads):
    """Sum and Welford triple by the chunk plan for `threads`; None marks a dropped element."""
    if n < 10_000:
        chunks = [(0, n)]
    else:
        c = -(-n // threads)
        chunks = [(min(k * c, n), min((k + 1) * c, n)) for k in range(threads)]
    total, stats = None, None
    for b, e in chunks:
        kept = [x for x in kept_by_index[b:e] if x is not None]
        s, w = seq_sum(kept), welford(kept)
        total = s if total is None else total + s
        stats = w if stats is None else welford_merge(stats, w)
    return total, stats


@pytest.fixture(scope="module")
def by_thread_count():
    out = {}
    for threads in (1, 8):
        r = run_python(THREADS_SCRIPT % (THREAD_LENGTHS,), ZORVA_NUM_THREADS=str(threads))
        assert r.returncode == 0, r.stderr
        out[threads] = json.loads(r.stdout)
    return out


@pytest.mark.parametrize("n", THREAD_LENGTHS)
def test_collected_values_and_extremes_do_not_depend_on_the_thread_count(by_thread_count, n):
    one, eight = by_thread_count[1][str(n)], by_thread_count[8][str(n)]
    for key in ("tuple", "vector", "max", "min"):
        assert one[key] == eight[key], key
    steps = [("sin", None), ("mul", 2.5), ("add", 0.25), ("filter_gt", -1.0)]
    expected = reference(range_values(0, n * 0.5, 0.5), steps)
    assert one["tuple"] == hashlib.sha256(struct.pack(f"<{len(expected)}d", *expected)).hexdigest()
    assert one["max"] == running_max(expected).hex()


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("n", THREAD_LENGTHS)
def test_sums_and_statistics_follow_the_chunk_plan(by_thread_count, threads, n):
    steps = [("sin", None), ("mul", 2.5), ("add", 0.25)]
    per_index = reference(range_values(0, n * 0.5, 0.5), steps)
    # filter_gt(-1.0) on the per-index values; dropped ones do not count
    kept_by_index = [x if x > -1.0 else None for x in per_index]
    total, stats = chunk_model(kept_by_index, n, threads)
    got = by_thread_count[threads][str(n)]
    assert got["sum"] == total.hex()
    assert got["mean"] == stats[0].hex()
    assert got["var"] == (stats[1] / stats[2]).hex()
    assert got["std"] == math.sqrt(stats[1] / stats[2]).hex()


def test_below_the_threshold_every_thread_count_gives_the_sequential_result(by_thread_count):
    assert by_thread_count[1]["9999"] == by_thread_count[8]["9999"]


# ---- length -----------------------------------------------------------------------------------

@pytest.mark.parametrize("p, n", [
    (loop_range(10).filter_gt(5.0), 10),
    (loop_range(0, 1, 0.1), 10),
    (loop_range(0, 1, 0.3), 4),
    (loop_range(5, 0, -1), 5),
    (loop_range(3, 3), 0),
    (loop_range(0, -0.5), 0),
    (loop_range(NAN, 5), 0),
    (loop_range(0, NAN), 0),
    (loop_range(0, 5, NAN), 0),
    (loop_range(0, 2.0 ** 63 - 1024), 2 ** 63 - 1024),
    (linspace(0, 1, 5), 5),
    (linspace(-3, 7, 1_000_001), 1_000_001),
    (linspace(2, 3, 1), 1),
    (zeros(3).sin(), 3),
    (from_list([1.0, 2.0]).filter_finite(), 2),
    (Vector(range(40)).lazy().filter_lt(3), 40),
])
def test_length_counts_source_elements(p, n):
    assert len(p) == n


@pytest.mark.parametrize("p", [loop_range(0, INF), loop_range(0, 2.0 ** 63), loop_range(0, 1e300, 1e-300)])
def test_length_beyond_a_signed_count_is_overflow_without_message(p):
    with pytest.raises(OverflowError) as info:
        len(p)
    assert info.value.args == ()


# ---- text -----------------------------------------------------------------------------------

@pytest.mark.parametrize("p, text", [
    (loop_range(5), "LazyPipeline(source=Range(0, 5, step=1), steps=0)"),
    (from_list([1.0, 2.0]).sin(), "LazyPipeline(source=Buffer(len=2), steps=1)"),
    (linspace(0, 1, 5), "LazyPipeline(source=Range(0, 1.125, step=0.25), steps=0)"),
    (linspace(2, 3, 1), "LazyPipeline(source=Buffer(len=1), steps=0)"),
    (loop_range(-0.0, NAN, -1.5), "LazyPipeline(source=Range(-0, NaN, step=-1.5), steps=0)"),
    (loop_range(0, INF).filter_gt(1).filter_finite().sqrt(), "LazyPipeline(source=Range(0, inf, step=1), steps=3)"),
    (loop_range(0.1, 0.7, 0.2), "LazyPipeline(source=Range(0.1, 0.7, step=0.2), steps=0)"),
    (loop_range(1e21, 1e22, 1e20), "LazyPipeline(source=Range(1000000000000000000000, "
                                   "10000000000000000000000, step=100000000000000000000), steps=0)"),
    (loop_range(1e-7, 1.5e-7, 1e-8), "LazyPipeline(source=Range(0.0000001, 0.00000015, step=0.00000001), steps=0)"),
    (loop_range(0, -INF, -INF), "LazyPipeline(source=Range(0, -inf, step=-inf), steps=0)"),
    (zeros(0), "LazyPipeline(source=Buffer(len=0), steps=0)"),
    (Vector.arange(10_000).lazy(), "LazyPipeline(source=Buffer(len=10000), steps=0)"),
])
def test_text(p, text):
    assert repr(p) == text
    assert str(p) == text


# ---- builders -------------------------------------------------------------------------------

BUILDERS = [("sin", None), ("cos", None), ("sqrt", None), ("abs", None), ("exp", None), ("add", 1.5),
            ("mul", 1.5), ("sub", 1.5), ("div", 1.5), ("filter_gt", 1.5), ("filter_lt", 1.5),
            ("filter_finite", None)]


@pytest.mark.parametrize("name, operand", BUILDERS)
def test_builder_leaves_its_receiver_unchanged(name, operand):
    p = loop_range(10).add(0.25)
    before = p.to_tuple()
    q = getattr(p, name)() if operand is None else getattr(p, name)(operand)
    assert type(q) is LazyPipeline and q is not p
    assert repr(p).endswith("steps=1)") and repr(q).endswith("steps=2)")
    assert p.to_tuple() == before
    assert same_bits(q.to_tuple(), reference([i + 0.25 for i in range(10)], [(name, operand)]))


def test_two_branches_of_one_parent_are_independent():
    parent = from_list([1.0, 2.0, 3.0]).mul(2.0)
    a, b = parent.add(1.0), parent.filter_gt(3.0).sqrt()
    assert a.to_tuple() == (3.0, 5.0, 7.0)
    assert b.to_tuple() == (2.0, math.sqrt(6.0))
    assert parent.to_tuple() == (2.0, 4.0, 6.0)


@pytest.mark.parametrize("operand, value", [
    (3, 3.0), (True, 1.0), (Scalar(2.5), 2.5), (type("F", (), {"__float__": lambda s: 0.75})(), 0.75),
    (type("I", (), {"__index__": lambda s: 4})(), 4.0), (np.float64(1.25), 1.25),
])
def test_operand_goes_through_the_float_conversion(operand, value):
    assert from_list([1.0]).mul(operand).to_tuple() == (value,)
    assert from_list([1.0]).add(val=operand).to_tuple() == (1.0 + value,)


@pytest.mark.parametrize("operand", [INF, -INF, NAN, 5e-324])
def test_div_accepts_every_nonzero_operand(operand):
    got = from_list([1.0, -2.0, 0.0]).div(operand).to_tuple()
    assert same_bits(got, [1.0 / operand, -2.0 / operand, 0.0 / operand])


@pytest.mark.parametrize("target", ["f64", "", "float32", type("S", (str,), {})("x"), "\u00e9\u20ac"])
def test_as_keeps_source_and_steps(target):
    p = loop_range(1, 9, 0.5).sin().filter_gt(0)
    q = p.as_(target)
    assert q is not p and type(q) is LazyPipeline
    assert repr(q) == repr(p)
    assert same_bits(q.to_tuple(), p.to_tuple())
    assert repr(from_list([1.0]).as_(_target=target)) == "LazyPipeline(source=Buffer(len=1), steps=0)"


# ---- the scalar module functions ----------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((5,), {}, [0, 1, 2, 3, 4]),
    ((2, 5), {}, [2, 3, 4]),
    ((1, 4), {}, [1, 2, 3]),
    ((5, 0, -1), {}, [5, 4, 3, 2, 1]),
    ((0, 1, 0.25), {}, [0, 0.25, 0.5, 0.75]),
    ((3, 3), {}, []),
    ((0, -0.5), {}, []),
    ((-3,), {"step": -1}, [0, -1, -2]),
    ((0, None, 2), {}, []),
    ((0,), {"step": 2}, []),
    ((), {"start": 1, "stop": 2.5, "step": 0.5}, [1, 1.5, 2]),
    ((Scalar(1.5), np.float64(3.5)), {}, [1.5, 2.5]),
    ((NAN, 5), {}, []),
    ((0, NAN), {}, []),
    ((0, 5, NAN), {}, []),
    ((True, 3), {}, [1, 2]),
])
def test_loop_range_elements(args, kwargs, expected):
    assert loop_range(*args, **kwargs).to_tuple() == tuple(float(x) for x in expected)


@pytest.mark.parametrize("args, expected", [
    ((0, 1, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
    ((1, 0, 3), [1.0, 0.5, 0.0]),
    ((2, 3, 1), [2.0]),
    ((-1, 1, 2), [-1.0, 1.0]),
    ((0, 1, 7), [0 + (1 / 6) * i for i in range(7)]),
    ((0.1, 0.9, 9), [0.1 + ((0.9 - 0.1) / 8) * i for i in range(9)]),
])
def test_linspace_elements(args, expected):
    assert same_bits(linspace(*args).to_tuple(), expected)


@pytest.mark.parametrize("a, n", [(2.5, 2), (2.5, 4), (-0.0, 3), (INF, 2), (0.0, 20_000), (1e300, 33)])
def test_linspace_with_equal_ends_gives_n_copies(a, n):
    p = linspace(a, a, n)
    assert len(p) == n
    assert repr(p) == f"LazyPipeline(source=Buffer(len={n}), steps=0)"
    assert same_bits(p.to_tuple(), [a] * n)
    assert p.max() == a and p.min() == a


def test_linspace_whose_step_underflows_to_zero_gives_n_copies_of_start():
    # (5e-324 - 0) / 2 rounds to 0: n points at start rather than none
    assert same_bits(linspace(0.0, 5e-324, 3).to_tuple(), [0.0, 0.0, 0.0])


def test_linspace_with_nan_or_overflowing_span_is_empty():
    assert linspace(NAN, 1, 4).to_tuple() == ()
    assert linspace(-1e308, 1e308, 3).to_tuple() == ()


@pytest.mark.parametrize("n", [0, 1, 3, 33, 20_000])
def test_zeros(n):
    p = zeros(n)
    assert len(p) == n
    assert bits(p.sum()) == 0
    assert p.to_tuple() == (0.0,) * n
    assert zeros(n=n).exp().sum() == float(n)


class Seq:
    """A sequence known only through __len__ and __getitem__."""

    def __len__(self):
        raise RuntimeError("the length is only a hint")

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError
        return i * 1.5


@pytest.mark.parametrize("data, expected", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]),
    ((1, 2), [1.0, 2.0]),
    ([], []),
    (range(4), [0.0, 1.0, 2.0, 3.0]),
    (b"\x01\x02", [1.0, 2.0]),
    (np.array([0.5, -0.0, NAN]), [0.5, -0.0, NAN]),
    (np.arange(10, dtype=np.int32)[::3], [0.0, 3.0, 6.0, 9.0]),
    (Vector([4, 5]), [4.0, 5.0]),
    (Vector.arange(40), [float(i) for i in range(40)]),
    ([Scalar(2.5), True, np.float32(0.5)], [2.5, 1.0, 0.5]),
    (Seq(), [0.0, 1.5, 3.0]),
])
def test_from_list_values(data, expected):
    p = from_list(data)
    assert len(p) == len(expected)
    assert same_bits(p.to_tuple(), expected)


def test_from_list_copies_the_sequence():
    data = [1.0, 2.0, 3.0]
    p = from_list(data)
    data[0] = 100.0
    data.append(4.0)
    assert p.sum() == 6.0
    v = Vector(range(50))
    q = from_list(v)
    v[0] = 1000.0
    assert q.sum() == sum(range(50))


# ---- Vector.lazy ----------------------------------------------------------------------------

@pytest.mark.parametrize("v, expected", [
    (Vector([]), []),
    (Vector([1, 2]), [1.0, 2.0]),
    (Vector(range(100)), [float(i) for i in range(100)]),
    (Vector.arange(-2.5, 10_000, 0.5), [-2.5 + 0.5 * i for i in range(20_005)]),
    (Vector.arange(0, 1e9)[::2][:20], [2.0 * i for i in range(20)]),
    (Vector.arange(0, 9000.0).sin(), [float(Scalar(float(i)).sin()) for i in range(9000)]),
])
def test_lazy_holds_the_vector_values_in_a_buffer(v, expected):
    p = v.lazy()
    assert repr(p) == f"LazyPipeline(source=Buffer(len={len(expected)}), steps=0)"
    assert same_bits(p.to_tuple(), expected)


def test_lazy_pipeline_keeps_the_values_it_was_made_from():
    v = Vector([float(i) for i in range(100)])
    p = v.lazy()
    v[0] = 5.0
    assert p.sum() == 4950.0
    assert v.sum() == 4955.0
    w = Vector([1.0] * 40)
    q = w.lazy().mul(2)
    del w
    assert q.sum() == 80.0


# ---- messages -------------------------------------------------------------------------------

class Boom:
    def __float__(self):
        raise KeyError("from __float__")


@pytest.mark.parametrize("call, exc, message", [
    (lambda: loop_range(3).div(0), ZeroDivisionError, "LazyPipeline.div: divisor cannot be zero"),
    (lambda: loop_range(3).div(0.0), ZeroDivisionError, "LazyPipeline.div: divisor cannot be zero"),
    (lambda: loop_range(3).div(-0.0), ZeroDivisionError, "LazyPipeline.div: divisor cannot be zero"),
    (lambda: loop_range(3).div(False), ZeroDivisionError, "LazyPipeline.div: divisor cannot be zero"),
    (lambda: loop_range(3).add("x"), TypeError, "argument 'val': must be real number, not str"),
    (lambda: loop_range(3).filter_gt(None), TypeError, "argument 'val': must be real number, not NoneType"),
    (lambda: loop_range(3).div("0"), TypeError, "argument 'val': must be real number, not str"),
    (lambda: loop_range(3).mul(10 ** 400), OverflowError, "int too large to convert to float"),
    (lambda: loop_range(3).sub(Boom()), KeyError, "'from __float__'"),
    (lambda: loop_range(3).as_(1), TypeError, "argument '_target': 'int' object cannot be converted to 'str'"),
    (lambda: loop_range(3).as_(b"f64"), TypeError,
     "argument '_target': 'bytes' object cannot be converted to 'str'"),
    (lambda: loop_range(3).as_("\ud800"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    (lambda: LazyPipeline(), TypeError, "No constructor defined for LazyPipeline"),
    (lambda: loop_range(0, 5, 0), ValueError, "loop_range: step cannot be zero"),
    (lambda: loop_range(0, 5, -0.0), ValueError, "loop_range: step cannot be zero"),
    (lambda: loop_range(0, -1), ValueError, "loop_range: step has the wrong sign for the given start/stop"),
    (lambda: loop_range(0, 5, -1), ValueError, "loop_range: step has the wrong sign for the given start/stop"),
    (lambda: loop_range(-3), ValueError, "loop_range: step has the wrong sign for the given start/stop"),
    (lambda: loop_range(0, -INF), ValueError, "loop_range: step has the wrong sign for the given start/stop"),
    (lambda: loop_range(0, 5, None), TypeError, "argument 'step': must be real number, not NoneType"),
    (lambda: loop_range("1"), TypeError, "argument 'start': must be real number, not str"),
    (lambda: loop_range(0, [5]), TypeError, "argument 'stop': must be real number, not list"),
    (lambda: loop_range(10 ** 400), OverflowError, "int too large to convert to float"),
    (lambda: loop_range(), TypeError, "loop_range() missing 1 required positional argument: 'start'"),
    (lambda: linspace(0, 1, 0), ValueError, "linspace: n must be >= 1"),
    (lambda: linspace(0, 1, -1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: linspace(0, 1, 2 ** 64), OverflowError, "int too big to convert"),
    (lambda: linspace(0, 1, 5.0), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda: linspace("a", 1, 5), TypeError, "argument 'start': must be real number, not str"),
    (lambda: linspace(0, None, 5), TypeError, "argument 'stop': must be real number, not NoneType"),
    (lambda: zeros(2.0), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda: zeros(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: from_list("abc"), TypeError, "argument 'data': Can't convert a str into a list of numbers"),
    (lambda: from_list(3), TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
    (lambda: from_list({1.0: 2}), TypeError, "argument 'data': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: from_list([1, "a"]), TypeError, "argument 'data': must be real number, not str"),
    (lambda: from_list([1, 10 ** 400]), OverflowError, "int too large to convert to float"),
    (lambda: from_list([Boom()]), KeyError, "'from __float__'"),
])
def test_messages(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (LazyPipeline,), {})


@pytest.mark.parametrize("call, message", [
    (lambda: loop_range(0, 250_000_001).to_tuple(), RANGE_MSG.format(250000001, 2)),
    (lambda: loop_range(0, 1e12).filter_gt(1e13).to_vector(), RANGE_MSG.format(1000000000000, 8000)),
    (lambda: loop_range(0, INF).to_tuple(), RANGE_MSG.format(2 ** 64 - 1, (2 ** 64 - 1) // 125_000_000)),
    (lambda: Vector.arange(3e8).lazy(),
     "MEMORY PROTECTION: Refusing to create lazy pipeline for range of 300000000 elements (~2 GB)."),
    (lambda: Vector.arange(3e8).sin().lazy(),
     "MEMORY PROTECTION: Refusing to create lazy pipeline for projected vector of 300000000 elements (~2 GB)."),
    (lambda: linspace(1, 1, 250_000_001),
     "MEMORY PROTECTION: Refusing to allocate linspace for 250000001 elements (~2 GB). "
     "Use range() for virtual sequences."),
    (lambda: zeros(2 ** 60), "capacity overflow"),
    (lambda: zeros(2 ** 64 - 1), "capacity overflow"),
])
def test_refusals_are_fatal(call, message):
    with pytest.raises(zorva.FatalError) as info:
        call()
    assert str(info.value) == message


def test_failed_allocation_is_memory_error():
    with pytest.raises(MemoryError):
        zeros(2 ** 59)


# ---- the class and the submodule --------------------------------------------------------------

def test_class_identity_and_docs():
    assert LazyPipeline.__module__ == "zorva.scalar"
    assert LazyPipeline.__name__ == "LazyPipeline"
    assert zs.LazyPipeline is LazyPipeline
    assert "single" in LazyPipeline.__doc__ and "to_tuple" in LazyPipeline.__doc__
    assert LazyPipeline.__text_signature__ is None


@pytest.mark.parametrize("obj, signature", [
    (LazyPipeline.sin, "($self)"), (LazyPipeline.div, "($self, val)"), (LazyPipeline.filter_gt, "($self, val)"),
    (LazyPipeline.filter_finite, "($self)"), (LazyPipeline.as_, "($self, _target)"),
    (LazyPipeline.sum, "($self)"), (LazyPipeline.to_vector, "($self)"), (Vector.lazy, "($self)"),
    (zs.loop_range, "(start, stop=None, step=1.0)"), (zs.linspace, "(start, stop, n)"),
    (zs.zeros, "(n)"), (zs.from_list, "(data)"),
])
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


def test_module_functions_are_bound_to_the_scalar_submodule():
    for name in ("loop_range", "from_list", "zeros", "linspace"):
        f = getattr(zs, name)
        assert f.__module__ == "scalar"
        assert f.__self__ is zs
    assert zs.__all__[:7] == ["Scalar", "Complex", "LazyPipeline", "loop_range", "from_list", "zeros", "linspace"]
