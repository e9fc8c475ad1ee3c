"""The sequence methods of Vector: append, extend, reverse, cumsum, cumprod,
diff, head, tail and chunks (sort, argsort and unique are in
test_vector_order.py): results against NumPy and Python lists, the receiver
left unchanged, argument conversion and its messages, and the refusals for
huge virtual vectors."""

import numpy as np
import pytest

import zorva
from zorva import Vector
from support import LIMIT, PROJECTED_MSG, RANGE_MSG, Indexy, bits

NAN = float("nan")
INF = float("inf")


def patterns(values):
    return [bits(float(x)) for x in values]


def projected(n):
    assert n > LIMIT
    return Vector.arange(0, n + 7)[:n]


# Sources of every storage form: inline (up to 32), heap, range (virtual).
SOURCES = [
    pytest.param(lambda: [3.0, -1.5, 0.0, 2.25], id="inline"),
    pytest.param(lambda: list(np.random.default_rng(5).standard_normal(1000)), id="heap"),
    pytest.param(lambda: Vector.arange(-4000.5, 5000, 1.0), id="range"),
]


def make(src):
    data = src()
    v = data if isinstance(data, Vector) else Vector(data)
    return v, np.array(v.to_list())


# ---- results against NumPy -------------------------------------------------------------------

@pytest.mark.parametrize("src", SOURCES)
@pytest.mark.parametrize("name, method, reference", [
    ("reverse", lambda v: v.reverse(), lambda a: a[::-1]),
    ("cumprod", lambda v: v.cumprod(), np.cumprod),
    ("diff", lambda v: v.diff(), np.diff),
    ("append", lambda v: v.append(-7.5), lambda a: np.append(a, -7.5)),
    ("extend-self", lambda v: v.extend(v), lambda a: np.concatenate([a, a])),
    ("head-3", lambda v: v.head(3), lambda a: a[:3]),
    ("tail-3", lambda v: v.tail(3), lambda a: a[-3:]),
    ("head-all", lambda v: v.head(10**9), lambda a: a),
    ("tail-all", lambda v: v.tail(10**9), lambda a: a),
    ("head-0", lambda v: v.head(0), lambda a: a[:0]),
    ("tail-0", lambda v: v.tail(0), lambda a: a[:0]),
])
def test_against_numpy(src, name, method, reference):
    v, a = make(src)
    before = patterns(a)
    got = method(v)
    assert isinstance(got, Vector)
    with np.errstate(over="ignore"):  # the products of the range overflow to infinity
        expected = reference(a)
    assert patterns(got.to_list()) == patterns(expected)
    assert patterns(v.to_list()) == before


@pytest.mark.parametrize("src", SOURCES)
def test_cumsum_is_plain_running_addition(src):
    v, a = make(src)
    expected, acc = [], 0.0
    for x in a.tolist():
        acc = acc + x
        expected.append(acc)
    assert patterns(v.cumsum().to_list()) == patterns(expected)
    assert np.allclose(v.cumsum().to_numpy(), np.cumsum(a))


# ---- edge cases -------------------------------------------------------------------------------

@pytest.mark.parametrize("method, values, expected", [
    ("diff", [], []),
    ("diff", [5.0], []),
    ("diff", [1, 4, 9], [3, 5]),
    ("diff", [INF, INF, -INF], [NAN, -INF]),
    ("cumsum", [-0.0], [0.0]),
    ("cumsum", [1, 2, 3], [1, 3, 6]),
    ("cumsum", [], []),
    ("cumsum", [1, NAN, 2], [1, NAN, NAN]),
    ("cumprod", [2, 3, 4], [2, 6, 24]),
    ("cumprod", [], []),
    ("cumprod", [-0.0, 5], [-0.0, -0.0]),
    ("cumprod", [INF, 0, 1], [INF, NAN, NAN]),
    ("reverse", [], []),
    ("reverse", [1, -0.0, NAN], [NAN, -0.0, 1]),
])
def test_edge_cases(method, values, expected):
    got = getattr(Vector(values), method)().to_list()
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert (g != g and e != e) or bits(g) == bits(float(e))


def test_diff_of_a_range_is_computed_from_its_elements():
    r = Vector.arange(0.1, 1000.1, 0.1)
    a = np.array(r.to_list())
    assert patterns(r.diff().to_list()) == patterns(np.diff(a))


@pytest.mark.parametrize("n, expected_len", [(31, 32), (32, 33), (0, 1)])
def test_append_lengths(n, expected_len):
    got = Vector([1.0] * n).append(2)
    assert len(got) == expected_len and got[expected_len - 1] == 2.0


@pytest.mark.parametrize("val, expected", [(True, 1.0), (3, 3.0), (np.float64(2.5), 2.5), (NAN, NAN)])
def test_append_converts_real_numbers(val, expected):
    got = Vector([0.0]).append(val).to_list()
    assert got[0] == 0.0 and bits(got[1]) == bits(expected)


@pytest.mark.parametrize("left, right", [
    ([], []), ([1.0], []), ([], [2.0]), ([1.0] * 20, [2.0] * 20),
])
def test_extend(left, right):
    a, b = Vector(left), Vector(right)
    assert a.extend(b).to_list() == left + right
    assert a.extend(other=b).to_list() == left + right
    assert a.to_list() == left and b.to_list() == right


# ---- chunks ------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, size, lengths", [
    (5, 2, [2, 2, 1]),
    (3, 10, [3]),
    (0, 3, []),
    (6, 3, [3, 3]),
    (6, 1, [1] * 6),
    (100, 33, [33, 33, 33, 1]),
    (70, 35, [35, 35]),
])
def test_chunks(n, size, lengths):
    values = [float(i) for i in range(n)]
    pieces = Vector(values).chunks(size)
    assert isinstance(pieces, list) and all(isinstance(p, Vector) for p in pieces)
    assert [len(p) for p in pieces] == lengths
    assert [x for p in pieces for x in p.to_list()] == values


def test_chunks_of_a_range():
    pieces = Vector.arange(0, 10_000).chunks(4096)
    assert [len(p) for p in pieces] == [4096, 4096, 1808]
    assert pieces[2][0] == 8192.0 and pieces[2][-1] == 9999.0


@pytest.mark.parametrize("make_vector", [
    lambda: Vector([1.0, 2.0]), lambda: Vector([]), lambda: Vector.arange(0, 300_000_000),
], ids=["values", "empty", "huge-range"])
def test_chunk_size_zero(make_vector):
    with pytest.raises(ValueError) as info:
        make_vector().chunks(0)
    assert str(info.value) == "chunk_size must be > 0"


# ---- argument errors -----------------------------------------------------------------------------

@pytest.mark.parametrize("call, kind, message", [
    (lambda v: v.append("x"), TypeError, "argument 'val': must be real number, not str"),
    (lambda v: v.append(None), TypeError, "argument 'val': must be real number, not NoneType"),
    (lambda v: v.extend([1.0]), TypeError, "argument 'other': 'list' object cannot be converted to 'Vector'"),
    (lambda v: v.extend(np.ones(2)), TypeError,
     "argument 'other': 'ndarray' object cannot be converted to 'Vector'"),
    (lambda v: v.head(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda v: v.tail(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda v: v.chunks(-2), OverflowError, "can't convert negative int to unsigned"),
    (lambda v: v.head(2.0), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda v: v.tail("1"), TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
    (lambda v: v.chunks(1.5), TypeError,
     "argument 'chunk_size': 'float' object cannot be interpreted as an integer"),
])
def test_argument_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call(Vector([1.0, 2.0]))
    assert type(info.value) is kind
    assert str(info.value) == message


def test_counts_through_index():
    v = Vector([1.0, 2.0, 3.0])
    assert v.head(Indexy(2)).to_list() == [1.0, 2.0]
    assert v.tail(n=Indexy(2)).to_list() == [2.0, 3.0]
    assert [p.to_list() for p in v.chunks(chunk_size=Indexy(2))] == [[1.0, 2.0], [3.0]]


@pytest.mark.parametrize("name, signature", [
    ("append", "($self, val)"), ("extend", "($self, other)"), ("reverse", "($self)"),
    ("cumsum", "($self)"), ("cumprod", "($self)"), ("diff", "($self)"), ("head", "($self, n)"),
    ("tail", "($self, n)"), ("chunks", "($self, chunk_size)"),
])
def test_signatures(name, signature):
    assert getattr(Vector, name).__text_signature__ == signature


# ---- huge virtual vectors -------------------------------------------------------------------------

HUGE = [
    pytest.param(lambda: Vector.arange(0, LIMIT + 1), RANGE_MSG.format(LIMIT + 1, 2), id="range"),
    pytest.param(lambda: projected(300_000_000), PROJECTED_MSG.format(300_000_000, 2), id="projected"),
]


@pytest.mark.parametrize("make_huge, message", HUGE)
@pytest.mark.parametrize("call", [
    lambda v: v.reverse(),
    lambda v: v.cumsum(),
    lambda v: v.cumprod(),
    lambda v: v.diff(),
    lambda v: v.append(1.0),
    lambda v: v.extend(Vector([1.0])),
    lambda v: Vector([1.0]).extend(v),
    lambda v: v.tail(1),
    lambda v: v.chunks(1),
], ids=["reverse", "cumsum", "cumprod", "diff", "append", "extend", "extend-argument", "tail",
        "chunks"])
def test_huge_virtual_vectors_are_refused(make_huge, message, call):
    v = make_huge()
    with pytest.raises(zorva.FatalError) as info:
        call(v)
    assert str(info.value) == message
    assert len(v) > LIMIT


@pytest.mark.parametrize("make_huge", [h.values[0] for h in HUGE], ids=["range", "projected"])
def test_head_of_a_huge_virtual_vector_computes_only_its_elements(make_huge):
    v = make_huge()
    assert v.head(0).to_list() == []
    assert v.head(3).to_list() == [v[0].to_python(), v[1].to_python(), v[2].to_python()]


def test_head_longer_than_the_limit_is_refused():
    with pytest.raises(zorva.FatalError) as info:
        Vector.arange(0, LIMIT + 1).head(LIMIT + 1)
    assert str(info.value) == RANGE_MSG.format(LIMIT + 1, 2)


def test_extend_checks_the_receiver_first():
    big_range = Vector.arange(0, LIMIT + 1)
    with pytest.raises(zorva.FatalError) as info:
        big_range.extend(projected(300_000_000))
    assert str(info.value) == RANGE_MSG.format(LIMIT + 1, 2)
