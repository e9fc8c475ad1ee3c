"""Vector masks and filters: the 1.0/0.0 comparison masks on heap, range and
projected inputs, the filters against NumPy boolean indexing on both sides of
the parallel threshold, IEEE comparisons with NaN, operator spellings and
modes, the empty-input shortcuts, argument conversion and the exact messages,
and results that do not depend on the pool's thread count."""

import math
import operator

import numpy as np
import pytest

import zorva
from zorva import Vector
from support import LIMIT, PROJECTED_MSG, RANGE_MSG, Floaty, bits, json_per_thread_count

NAN = float("nan")
UNKNOWN_OP = "Unknown operator '{}'. Use: lt, gt, le, ge, eq, ne (or <, >, <=, >=, ==, !=)"
UNKNOWN_MULTI_OP = "Unknown operator '{}'. Use: lt, gt, le, ge, eq, ne"
COND_LEN = "all condition vectors must match data vector length"
DATA_LEN = "all data vectors must have the same length"
MASK_LEN = "mask length must match vector length"
MASKS_LEN = "all mask lengths must match vector length"
WHERE_LEN = "mask and other must have the same length as self"

# Every accepted operator text and the comparison it stands for.
SPELLINGS = [
    ("lt", operator.lt), ("<", operator.lt), ("gt", operator.gt), (">", operator.gt),
    ("le", operator.le), ("<=", operator.le), ("ge", operator.ge), (">=", operator.ge),
    ("eq", operator.eq), ("==", operator.eq), ("ne", operator.ne), ("!=", operator.ne),
]
SIZES = [8191, 8192, 100_000]


def same_values(vector, expected):
    """Bit-for-bit equality (NaN and signed zeros included)."""
    got = vector.to_list()
    expected = [float(x) for x in expected]
    return len(got) == len(expected) and all(bits(a) == bits(b) for a, b in zip(got, expected))


def sample(n, seed, nan_every=0):
    """n small integral values (so that eq and ne select something), with a
    NaN at every `nan_every`-th position when asked."""
    a = np.random.default_rng(seed).integers(-5, 6, n).astype(np.float64)
    if nan_every:
        a[::nan_every] = np.nan
    return a


def virtual_range(n):
    """A virtual Range vector 0, 1, ..., n - 1 (n > 8192)."""
    v = Vector.arange(0, n)
    assert repr(v).startswith("Vector(range(")
    return v


# ---- comparison masks --------------------------------------------------------------

@pytest.mark.parametrize("method, arg, expected", [
    ("gt_mask", 2, [0, 0, 1, 0]),
    ("lt_mask", 2, [1, 0, 0, 0]),
    ("eq_mask", 2, [0, 1, 0, 0]),
    ("gt_mask", NAN, [0, 0, 0, 0]),
    ("lt_mask", NAN, [0, 0, 0, 0]),
    ("eq_mask", NAN, [0, 0, 0, 0]),
    ("gt_mask", -math.inf, [1, 1, 1, 0]),
    ("lt_mask", math.inf, [1, 1, 1, 0]),
])
def test_masks_small(method, arg, expected):
    assert same_values(getattr(Vector([1, 2, 3, NAN]), method)(arg), expected)


@pytest.mark.parametrize("data, value, expected", [
    ([-0.0], 0, [1]),
    ([0.0], -0.0, [1]),
    ([math.inf, -math.inf], math.inf, [1, 0]),
])
def test_eq_mask_signed_zero_and_infinity(data, value, expected):
    assert same_values(Vector(data).eq_mask(value), expected)


MASK_OPS = [("gt_mask", np.greater), ("lt_mask", np.less), ("eq_mask", np.equal)]


@pytest.mark.parametrize("method, ufunc", MASK_OPS)
@pytest.mark.parametrize("n", [33, 8191, 8192, 100_000])
def test_masks_of_heap_vectors_against_numpy(method, ufunc, n):
    a = sample(n, seed=n, nan_every=7)
    got = getattr(Vector(a), method)(1)
    assert np.array_equal(got.to_numpy(), ufunc(a, 1).astype(np.float64))


@pytest.mark.parametrize("method, ufunc", MASK_OPS)
def test_masks_of_range_vectors_against_numpy(method, ufunc):
    n = 20_000
    got = getattr(virtual_range(n), method)(12_345)
    assert np.array_equal(got.to_numpy(), ufunc(np.arange(n, dtype=np.float64), 12_345).astype(np.float64))


@pytest.mark.parametrize("method, threshold, probes", [
    ("gt_mask", 5, {0: 0.0, 5: 0.0, 6: 1.0, 299_999_999: 1.0}),
    ("lt_mask", 5, {0: 1.0, 4: 1.0, 5: 0.0, 299_999_999: 0.0}),
    ("eq_mask", 123_456_789, {123_456_788: 0.0, 123_456_789: 1.0, 123_456_790: 0.0}),
    ("gt_mask", NAN, {0: 0.0, 299_999_999: 0.0}),
])
def test_masks_of_projected_vectors_stay_projected(method, threshold, probes):
    source = Vector.arange(0, 3e8)[::1]
    mask = getattr(source, method)(threshold)
    assert len(mask) == 300_000_000
    assert repr(mask).startswith("Vector([Projected: ")
    for i, expected in probes.items():
        assert bits(float(mask[i])) == bits(expected)


def test_mask_of_oversized_range_is_projected_and_filter_refuses():
    big = Vector.arange(0, LIMIT + 1)
    mask = big.gt_mask(LIMIT - 1)
    assert len(mask) == LIMIT + 1
    assert repr(mask).startswith("Vector([Projected: ")
    assert float(mask[LIMIT]) == 1.0 and float(mask[LIMIT - 1]) == 0.0
    with pytest.raises(zorva.FatalError) as info:
        big.filter_gt(0)
    assert info.value.args[0] == RANGE_MSG.format(LIMIT + 1, 2)


def test_masks_leave_receiver_unchanged_and_are_new_objects():
    v = Vector([1, 2, 3])
    m = v.gt_mask(1)
    m[0] = 7
    assert v.to_list() == [1, 2, 3] and m.to_list() == [7, 1, 1]


# ---- threshold filters and selection --------------------------------------------------

@pytest.mark.parametrize("method, threshold, data, expected", [
    ("filter_gt", 1, [3, NAN, 1, 2], [3, 2]),
    ("filter_lt", 2, [3, NAN, 1, 2, -math.inf], [1, -math.inf]),
    ("filter_lt", NAN, [1, 2, NAN], []),
    ("filter_gt", NAN, [1, 2, NAN], []),
    ("filter_gt", 0, [], []),
    ("filter_gt", -0.0, [0.0, -0.0, 1e-300], [1e-300]),
])
def test_threshold_filters_small(method, threshold, data, expected):
    assert same_values(getattr(Vector(data), method)(threshold), expected)


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("method, op", [("filter_gt", operator.gt), ("filter_lt", operator.lt)])
def test_threshold_filters_against_numpy(n, method, op):
    a = sample(n, seed=n + 1, nan_every=5)
    assert same_values(getattr(Vector(a), method)(0), a[op(a, 0)])


@pytest.mark.parametrize("method, op", [("filter_gt", operator.gt), ("filter_lt", operator.lt)])
def test_threshold_filters_of_virtual_receivers(method, op):
    n = 20_000
    ref = np.arange(n, dtype=np.float64)
    assert same_values(getattr(virtual_range(n), method)(9_999.5), ref[op(ref, 9_999.5)])
    projected = Vector.arange(0, 3e8)[:n]                      # a projected slice view
    assert same_values(getattr(projected, method)(9_999.5), ref[op(ref, 9_999.5)])


@pytest.mark.parametrize("mask", [
    [True, False],
    (True, False),
    np.array([True, False]),
    [np.True_, np.False_],
])
def test_where_small(mask):
    assert same_values(Vector([1, 2]).where_(mask, Vector([9, 8])), [1, 8])


@pytest.mark.parametrize("n", SIZES)
def test_where_against_numpy(n):
    a, b = sample(n, 1, nan_every=9), sample(n, 2)
    mask = np.random.default_rng(n).random(n) < 0.3
    expected = np.where(mask, a, b)
    assert same_values(Vector(a).where_(list(map(bool, mask)), Vector(b)), expected)
    assert same_values(Vector(a).where_(mask, Vector(b)), expected)
    # a virtual other is computed
    other = virtual_range(n) if n > 8192 else Vector(np.arange(n, dtype=np.float64))
    assert same_values(Vector(a).where_(mask, other), np.where(mask, a, np.arange(n)))


# ---- filter_where ---------------------------------------------------------------------------

def numpy_conditions(conds, mode):
    tests = [op(c, t) for c, op, t in conds]
    if not tests:
        return None
    return np.logical_or.reduce(tests) if mode == "any" else np.logical_and.reduce(tests)


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("mode", ["all", "any"])
@pytest.mark.parametrize("text, op", SPELLINGS)
def test_filter_where_each_spelling_against_numpy(n, mode, text, op):
    data = np.random.default_rng(n).random(n)
    c1, c2 = sample(n, 10, nan_every=11), sample(n, 11, nan_every=13)
    conds = [(c1, op, 1.0), (c2, operator.ge, -2.0)]
    keep = numpy_conditions(conds, mode)
    got = Vector(data).filter_where([(Vector(c1), text, 1.0), (Vector(c2), ">=", -2.0)], mode)
    assert same_values(got, data[keep])


@pytest.mark.parametrize("mode", ["all", "any"])
def test_filter_where_examples(mode):
    data = Vector([10, 20, 30, 40, 50])
    income, age = Vector([100, 200, 50, 300, 80]), Vector([25, 18, 30, 22, 40])
    got = data.filter_where([(income, "lt", 150), (age, "gt", 20)], mode)
    assert same_values(got, [10, 30, 50] if mode == "all" else [10, 30, 40, 50])


@pytest.mark.parametrize("mode", ["ANY", "Any", "or", "", "all", "anything", "any "])
def test_filter_where_modes_other_than_any_mean_all(mode):
    data = Vector([1, 2, 3, 4])
    conds = [(Vector([1, 1, 0, 0]), "==", 1), (Vector([1, 0, 1, 0]), "==", 1)]
    assert same_values(data.filter_where(conds, mode), [1])
    assert same_values(data.filter_where(conds, mode="any"), [1, 2, 3])
    assert same_values(data.filter_where(conds), [1])


@pytest.mark.parametrize("text, op", SPELLINGS)
def test_nan_in_conditions(text, op):
    data = Vector([1, 2, 3])
    cond = Vector([NAN, 0.0, NAN])
    # a NaN element: only ne holds
    expected = [x for x, c in zip([1, 2, 3], [NAN, 0.0, NAN]) if op(c, 0.0)]
    assert same_values(data.filter_where([(cond, text, 0.0)]), expected)
    # a NaN threshold: ne keeps every index, the others none
    expected = [1, 2, 3] if op is operator.ne else []
    assert same_values(data.filter_where([(Vector([0, 1, 2]), text, NAN)]), expected)
    assert same_values(Vector.multi_filter_where([data], [(Vector([0, 1, 2]), text, NAN)])[0], expected)


@pytest.mark.parametrize("data", [
    Vector([1, 2, 3]),                         # inline
    Vector(list(range(100))),                  # heap
    Vector.arange(0, 20_000),                  # range
    Vector.arange(0, 3e8)[::1],                # projected, never materialised by the shortcut
])
@pytest.mark.parametrize("mode", ["all", "any"])
def test_filter_where_without_conditions_is_the_receiver(data, mode):
    got = data.filter_where([], mode)
    assert got is not data
    assert repr(got) == repr(data)
    assert len(got) == len(data)
    if len(data) < 1000:
        assert same_values(got, data.to_list())


def test_shortcut_result_is_independent_of_the_receiver():
    v = Vector(list(range(100)))
    w = v.filter_where([])
    u = v.filter_by_masks([])
    w[0] = -1
    u[1] = -2
    assert v[0] == 0 and v[1] == 1 and w[1] == 1 and u[0] == 0


def test_filter_where_virtual_conditions_and_receivers():
    n = 20_000
    ref = np.arange(n, dtype=np.float64)
    cond_range = virtual_range(n)
    cond_projected = Vector.arange(0, 3e8)[:n]
    got = virtual_range(n).filter_where([(cond_range, "<", 100), (cond_projected, ">=", 50)])
    assert same_values(got, ref[(ref < 100) & (ref >= 50)])
    inline_cond = Vector([0, 1, 0])
    assert same_values(Vector([5, 6, 7]).filter_where([(inline_cond, "ne", 0)]), [6])


@pytest.mark.parametrize("kept", [32, 33])
def test_inline_and_heap_results(kept):
    n = 10_000
    data = np.arange(n, dtype=np.float64)
    got = Vector(data).filter_where([(Vector(data), "<", kept)])
    assert same_values(got, data[:kept])
    got = Vector(data).filter_by_mask(Vector((data < kept).astype(np.float64)))
    assert same_values(got, data[:kept])


# ---- multi_filter_where ------------------------------------------------------------------

@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("mode", ["all", "any"])
@pytest.mark.parametrize("text, op", SPELLINGS)
def test_multi_filter_where_against_numpy(n, mode, text, op):
    d1, d2 = np.random.default_rng(n).random(n), sample(n, 3, nan_every=17)
    c1, c2 = sample(n, 20, nan_every=3), sample(n, 21)
    keep = numpy_conditions([(c1, op, 0.0), (c2, operator.lt, 2.0)], mode)
    got = Vector.multi_filter_where([Vector(d1), Vector(d2)], [(Vector(c1), text, 0.0), (Vector(c2), "lt", 2.0)],
                                    mode)
    assert isinstance(got, list) and len(got) == 2
    assert same_values(got[0], d1[keep])
    assert same_values(got[1], d2[keep])


@pytest.mark.parametrize("mode, expected", [("all", [[1, 2, 3], [4, 5, 6]]), ("any", [[], []])])
def test_multi_filter_where_without_conditions(mode, expected):
    got = Vector.multi_filter_where([Vector([1, 2, 3]), Vector([4, 5, 6])], [], mode)
    assert [v.to_list() for v in got] == expected


def test_multi_filter_where_mixed_storages():
    n = 20_000
    ref = np.arange(n, dtype=np.float64)
    data = [virtual_range(n), Vector.arange(0, 3e8)[:n], Vector(ref * 2)]
    got = Vector.multi_filter_where(data, [(Vector(ref % 3), "==", 0)])
    keep = ref % 3 == 0
    for v, expected in zip(got, [ref, ref, ref * 2]):
        assert same_values(v, expected[keep])


@pytest.mark.parametrize("conditions", [
    [],
    [(Vector([1, 2]), "<>", 0)],                    # refused text
    [(Vector([1, 2, 3, 4]), "lt", 0)],              # wrong length
])
def test_multi_filter_where_without_vectors_is_an_empty_list(conditions):
    assert Vector.multi_filter_where([], conditions) == []
    assert Vector.multi_filter_where(vectors=[], conditions=conditions, mode="any") == []


def test_multi_filter_where_is_static():
    v = Vector([1, 2])
    got = v.multi_filter_where([v], [(v, ">", 1)])
    assert [x.to_list() for x in got] == [[2.0]]


# ---- filter_by_mask and filter_by_masks -------------------------------------------------------

@pytest.mark.parametrize("mask, expected", [
    (Vector([1, 0, NAN, -0.0]), [1, 3]),
    (Vector([-1, 0.0, math.inf, 1e-320]), [1, 3, 4]),
    ([True, False, True, False], [1, 3]),
    ((False, False, False, True), [4]),
    (np.array([True, False, True, False]), [1, 3]),
    (np.array([1, 0, 1, 0, 1, 0, 0, 0], dtype=bool)[::2], [1, 2, 3]),          # strided
    ([np.True_, False, np.False_, True], [1, 4]),
])
def test_filter_by_mask_small(mask, expected):
    assert same_values(Vector([1, 2, 3, 4]).filter_by_mask(mask), expected)


@pytest.mark.parametrize("n", SIZES)
def test_filter_by_mask_against_numpy(n):
    data = np.random.default_rng(n).random(n)
    m = sample(n, 30, nan_every=10)                  # zeros, NaNs and non-zeros
    m[1::50] = -0.0
    assert same_values(Vector(data).filter_by_mask(Vector(m)), data[m != 0])
    flags = m > 0
    assert same_values(Vector(data).filter_by_mask(list(map(bool, flags))), data[flags])
    assert same_values(Vector(data).filter_by_mask(flags), data[flags])


def test_filter_by_mask_virtual_mask_and_receiver():
    n = 20_000
    ref = np.arange(n, dtype=np.float64)
    assert same_values(virtual_range(n).filter_by_mask(virtual_range(n)), ref[1:])
    mask = Vector.arange(0, 3e8)[:n].lt_mask(10)     # projected mask
    assert same_values(Vector(ref * 3).filter_by_mask(mask), ref[:10] * 3)


@pytest.mark.parametrize("masks, expected", [
    ([Vector([1, 0, 1, 0, 1]), Vector([1, 1, 0, 0, 1])], [1, 5]),
    ([], [1, 2, 3, 4, 5]),
    ([Vector([NAN, -0.0, 2, 3, 0.0])], [1, 3, 4]),
    ([Vector([1, 1, 1, 1, 1]), Vector([0, 0, 0, 0, 0])], []),
])
def test_filter_by_masks_small(masks, expected):
    assert same_values(Vector([1, 2, 3, 4, 5]).filter_by_masks(masks), expected)


@pytest.mark.parametrize("n", SIZES)
def test_filter_by_masks_against_numpy(n):
    data = np.random.default_rng(n).random(n)
    m1 = sample(n, 40, nan_every=6)
    m2 = sample(n, 41)
    ref = np.arange(n, dtype=np.float64)
    rng_mask = Vector.arange(-100, n - 100) if n > 8192 else Vector(ref - 100)    # zero at index 100
    projected = Vector.arange(0, 3e8)[:n].gt_mask(7)                               # zero below 8
    masks = [Vector(m1), Vector(m2), rng_mask, projected]
    keep = (m1 != 0) & (m2 != 0) & (ref - 100 != 0) & (ref > 7)
    assert same_values(Vector(data).filter_by_masks(masks), data[keep])
    # the order of the masks does not change the selection
    assert same_values(Vector(data).filter_by_masks(masks[::-1]), data[keep])


def test_filter_by_masks_without_masks_keeps_a_virtual_receiver():
    r = Vector.arange(0, 20_000)
    got = r.filter_by_masks([])
    assert repr(got) == repr(r) and repr(got).startswith("Vector(range(")
    huge = Vector.arange(0, 3e8)[::1]
    assert repr(huge.filter_by_masks([])) == repr(huge)


# ---- refusals of oversized virtual inputs --------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda big, small: big.filter_where([(big, ">", 0)]), RANGE_MSG.format(LIMIT + 1, 2)),
    (lambda big, small: big.filter_where([(big[::1], ">", 0)]), PROJECTED_MSG.format(LIMIT + 1, 2)),
    (lambda big, small: Vector.multi_filter_where([big], [(big, ">", 0)]), RANGE_MSG.format(LIMIT + 1, 2)),
    (lambda big, small: big.filter_by_mask(big), RANGE_MSG.format(LIMIT + 1, 2)),
    (lambda big, small: big[::1].filter_by_mask(big), PROJECTED_MSG.format(LIMIT + 1, 2)),
    (lambda big, small: big[::1].filter_by_masks([big]), PROJECTED_MSG.format(LIMIT + 1, 2)),
    (lambda big, small: big.filter_lt(0), RANGE_MSG.format(LIMIT + 1, 2)),
])
def test_oversized_virtual_inputs(call, message):
    big = Vector.arange(0, LIMIT + 1)
    small = Vector([1, 2, 3])
    with pytest.raises(zorva.FatalError) as info:
        call(big, small)
    assert info.value.args[0] == message
    assert len(big) == LIMIT + 1                       # still usable


# ---- argument conversion and messages -------------------------------------------------------------

class Cond(tuple):
    pass


@pytest.mark.parametrize("call, kind, message", [
    # operator texts
    (lambda v: v.filter_where([(v, "LT", 0)]), ValueError, UNKNOWN_OP.format("LT")),
    (lambda v: v.filter_where([(v, "=", 0)]), ValueError, UNKNOWN_OP.format("=")),
    (lambda v: v.filter_where([(v, "<>", 0)]), ValueError, UNKNOWN_OP.format("<>")),
    (lambda v: v.filter_where([(v, "", 0)]), ValueError, UNKNOWN_OP.format("")),
    (lambda v: v.filter_where([(v, "lte", 0)]), ValueError, UNKNOWN_OP.format("lte")),
    (lambda v: v.filter_where([(v, " lt", 0)]), ValueError, UNKNOWN_OP.format(" lt")),
    (lambda v: v.filter_where([(v, "=<", 0)]), ValueError, UNKNOWN_OP.format("=<")),
    (lambda v: v.filter_where([(v, "lt", 0), (v, "{}", 0)]), ValueError, UNKNOWN_OP.format("{}")),
    (lambda v: Vector.multi_filter_where([v], [(v, "LT", 0)]), ValueError, UNKNOWN_MULTI_OP.format("LT")),
    (lambda v: Vector.multi_filter_where([v], [(v, "=", 0)]), ValueError, UNKNOWN_MULTI_OP.format("=")),
    (lambda v: Vector.multi_filter_where([v], [(v, "<>", 0)]), ValueError, UNKNOWN_MULTI_OP.format("<>")),
    (lambda v: Vector.multi_filter_where([v], [(v, "", 0)]), ValueError, UNKNOWN_MULTI_OP.format("")),
    # lengths, reported before any operator text
    (lambda v: v.filter_where([(v, "<>", 0), (Vector([1]), "lt", 0)]), ValueError, COND_LEN),
    (lambda v: Vector.multi_filter_where([v, Vector([1])], [(Vector([1]), "<>", 0)]), ValueError, DATA_LEN),
    (lambda v: Vector.multi_filter_where([v], [(v, "<>", 0), (Vector([1]), "lt", 0)]), ValueError, COND_LEN),
    (lambda v: v.filter_by_mask(Vector([1, 0, 1])), ValueError, MASK_LEN),
    (lambda v: v.filter_by_mask([True]), ValueError, MASK_LEN),
    (lambda v: v.filter_by_masks([v, Vector([1])]), ValueError, MASKS_LEN),
    (lambda v: v.where_([True], v), ValueError, WHERE_LEN),
    (lambda v: v.where_([True, False], Vector([1])), ValueError, WHERE_LEN),
    (lambda v: v.where_([True, False, True], Vector([1])), ValueError, WHERE_LEN),
    # conditions
    (lambda v: v.filter_where([(v, "lt")]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (lambda v: v.filter_where([(v, "lt", 0, 1)]), ValueError,
     "expected tuple of length 3, but got tuple of length 4"),
    (lambda v: v.filter_where([[v, "lt", 0]]), TypeError,
     "argument 'conditions': 'list' object cannot be converted to 'PyTuple'"),
    (lambda v: v.filter_where([([1, 2, 3], "lt", 0)]), TypeError,
     "argument 'conditions': 'list' object cannot be converted to 'Vector'"),
    (lambda v: v.filter_where([(v, 1, 0)]), TypeError, "argument 'conditions': 'int' object cannot be converted to 'str'"),
    (lambda v: v.filter_where([(v, "lt", "0")]), TypeError, "argument 'conditions': must be real number, not str"),
    (lambda v: v.filter_where(5), TypeError, "argument 'conditions': 'int' object cannot be converted to 'Sequence'"),
    (lambda v: v.filter_where("lt"), TypeError, "argument 'conditions': Can't convert a str into a list of conditions"),
    (lambda v: v.filter_where([], None), TypeError, "argument 'mode': 'NoneType' object cannot be converted to 'str'"),
    (lambda v: Vector.multi_filter_where(v, []), TypeError,
     "argument 'vectors': 'float' object cannot be converted to 'Vector'"),
    (lambda v: Vector.multi_filter_where([[1.0]], []), TypeError,
     "argument 'vectors': 'list' object cannot be converted to 'Vector'"),
    (lambda v: Vector.multi_filter_where([v], [(v, "lt")]), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (lambda v: Vector.multi_filter_where([], [], 3), TypeError,
     "argument 'mode': 'int' object cannot be converted to 'str'"),
    # masks
    (lambda v: v.filter_by_mask("ab"), TypeError, "Can't convert a str into a list of bools"),
    (lambda v: v.filter_by_mask(7), TypeError, "'int' object cannot be converted to 'Sequence'"),
    (lambda v: v.filter_by_mask([1, 0]), TypeError, "'int' object cannot be converted to 'PyBool'"),
    (lambda v: v.filter_by_mask(np.array([1.0, 0.0])), TypeError, "'float64' object cannot be converted to 'PyBool'"),
    (lambda v: v.filter_by_masks([[1, 0]]), TypeError, "argument 'masks': 'list' object cannot be converted to 'Vector'"),
    (lambda v: v.filter_by_masks(None), TypeError, "argument 'masks': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda v: v.filter_by_masks("ab"), TypeError, "argument 'masks': Can't convert a str into a list of vectors"),
    (lambda v: v.where_([1, 0], v), TypeError, "argument 'mask': 'int' object cannot be converted to 'PyBool'"),
    (lambda v: v.where_("ab", v), TypeError, "argument 'mask': Can't convert a str into a list of bools"),
    (lambda v: v.where_((x for x in [True, True]), v), TypeError,
     "argument 'mask': 'generator' object cannot be converted to 'Sequence'"),
    (lambda v: v.where_([True, False], [9, 8]), TypeError, "argument 'other': 'list' object cannot be converted to 'Vector'"),
    (lambda v: v.where_(5, [9, 8]), TypeError, "argument 'mask': 'int' object cannot be converted to 'Sequence'"),
    # thresholds
    (lambda v: v.gt_mask("1"), TypeError, "argument 'threshold': must be real number, not str"),
    (lambda v: v.lt_mask(None), TypeError, "argument 'threshold': must be real number, not NoneType"),
    (lambda v: v.eq_mask([]), TypeError, "argument 'value': must be real number, not list"),
    (lambda v: v.filter_gt("1"), TypeError, "argument 'threshold': must be real number, not str"),
    (lambda v: v.filter_lt(b"1"), TypeError, "argument 'threshold': must be real number, not bytes"),
])
def test_refusals(call, kind, message):
    with pytest.raises(kind) as info:
        call(Vector([1.0, 2.0]))
    assert type(info.value) is kind
    assert str(info.value) == message


@pytest.mark.parametrize("call, expected", [
    (lambda v: v.gt_mask(Floaty()), [0, 0, 1]),
    (lambda v: v.gt_mask(threshold=True), [0, 1, 1]),
    (lambda v: v.eq_mask(value=2), [0, 1, 0]),
    (lambda v: v.filter_gt(threshold=1), [2, 3]),
    (lambda v: v.filter_lt(Floaty()), [1]),
    (lambda v: v.where_(other=Vector([7, 8, 9]), mask=[False, True, False]), [7, 2, 9]),
    (lambda v: v.filter_by_mask(mask=v.gt_mask(1)), [2, 3]),
    (lambda v: v.filter_by_masks(masks=(v.gt_mask(1), v.lt_mask(3))), [2]),
    (lambda v: v.filter_where(conditions=[Cond((v, "ge", 2))], mode="all"), [2, 3]),
    (lambda v: v.filter_where(((v, "ge", Floaty()),)), [2, 3]),
    (lambda v: v.filter_where([(v, "ge", 3), (v, "lt", 2)], "any"), [1, 3]),
    (lambda v: Vector.multi_filter_where((v,), [(v, "==", 2)], mode="any")[0], [2]),
])
def test_argument_forms(call, expected):
    assert same_values(call(Vector([1, 2, 3])), expected)


def test_arguments_left_unchanged():
    v, c, m = Vector([1, 2, 3]), Vector([3, 2, 1]), Vector([0, 1, 1])
    v.filter_where([(c, "<", 3)])
    v.filter_by_mask(m)
    v.filter_by_masks([m, c])
    Vector.multi_filter_where([v, c], [(m, "ne", 0)])
    v.where_([True, False, True], c)
    assert [v.to_list(), c.to_list(), m.to_list()] == [[1, 2, 3], [3, 2, 1], [0, 1, 1]]


def test_same_vector_as_receiver_condition_and_mask():
    v = Vector([1, 2, 3, 4])
    assert same_values(v.filter_where([(v, ">", 1), (v, "<", 4)]), [2, 3])
    assert same_values(v.filter_by_mask(v), [1, 2, 3, 4])
    assert same_values(v.filter_by_masks([v, v]), [1, 2, 3, 4])


# ---- independence of the thread count ---------------------------------------------------------------

THREAD_SCRIPT = """
    import hashlib, json
    import numpy as np
    from zorva import Vector

    out = {}
    for n in (8191, 8192, 100_000):
        rng = np.random.default_rng(n)
        data = rng.random(n)
        c1 = rng.integers(-5, 6, n).astype(float)
        c1[::7] = np.nan
        c2 = rng.random(n)
        v, v1, v2 = Vector(data), Vector(c1), Vector(c2)
        results = {
            "where_all": v.filter_where([(v1, "<=", 1), (v2, ">", 0.25)]),
            "where_any": v.filter_where([(v1, "==", 3), (v2, "lt", 0.1)], "any"),
            "multi": Vector.multi_filter_where([v, v2], [(v1, "ne", 0)], "all"),
            "mask": v.filter_by_mask(v1),
            "masks": v.filter_by_masks([v1, v2.gt_mask(0.5), Vector.arange(0, 3e8)[:n].gt_mask(3)]),
            "gt_mask": v2.gt_mask(0.5),
        }
        for name, r in results.items():
            parts = r if isinstance(r, list) else [r]
            h = hashlib.sha256()
            for p in parts:
                h.update(p.to_numpy().tobytes())
            out[f"{name}/{n}"] = h.hexdigest()
    print(json.dumps(out))
"""


def test_results_do_not_depend_on_the_thread_count():
    runs = json_per_thread_count(THREAD_SCRIPT)
    assert runs[0] == runs[1]
    assert len(runs[0]) == 18
