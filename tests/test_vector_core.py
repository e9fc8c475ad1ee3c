"""The Vector class core: construction, length and truth, membership, item
and slice access against Python's list semantics, item assignment with
copy-on-write and the virtual-to-heap transition, iteration over snapshots,
the text form, the getters, the refusals for huge virtual vectors and the
binding layer's messages."""

import math

import pytest

import zorva
from zorva import Vector
from zorva.vector import VectorIter
from support import LIMIT, PROJECTED_MSG, RANGE_MSG, Floaty, Indexy, bits

MUTATE_RANGE_MSG = "MEMORY PROTECTION: Cannot mutate a virtual range of {} elements. Too large for RAM."
MUTATE_PROJECTED_MSG = "MEMORY PROTECTION: Cannot mutate a projected vector of {} elements. Too large for RAM."


def same_values(vector, expected):
    """Bit-for-bit equality (NaN and signed zeros included)."""
    got = vector.to_list()
    return len(got) == len(expected) and all(bits(a) == bits(float(b)) for a, b in zip(got, expected))


def projected(n):
    """A virtual vector of n elements (n > LIMIT) whose element i is i: a
    slice view of a longer range."""
    assert n > LIMIT
    return Vector.arange(0, n + 7)[:n]


# ---- construction ------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    ([], []),
    ((), []),
    ([1, 2.5, -3], [1.0, 2.5, -3.0]),
    ((True, False), [1.0, 0.0]),
    (range(5), [0.0, 1.0, 2.0, 3.0, 4.0]),
    (range(10, 0, -3), [10.0, 7.0, 4.0, 1.0]),
    (b"ab", [97.0, 98.0]),
    (bytearray(b"\x00\xff"), [0.0, 255.0]),
    ([Floaty(1.5), Indexy(7)], [1.5, 7.0]),
    ([2 ** 70], [float(2 ** 70)]),
    ([math.nan, math.inf, -math.inf, -0.0], [math.nan, math.inf, -math.inf, -0.0]),
    (list(range(32)), [float(i) for i in range(32)]),
    (list(range(33)), [float(i) for i in range(33)]),
    (list(range(5000)), [float(i) for i in range(5000)]),
])
def test_construction_from_sequences(data, expected):
    v = Vector(data)
    assert len(v) == len(expected)
    assert same_values(v, expected)


def test_construction_by_keyword_and_from_scalars():
    assert Vector(data=[1, 2]).to_list() == [1.0, 2.0]
    assert Vector([zorva.Scalar(2.5)]).to_list() == [2.5]


@pytest.mark.parametrize("data, message", [
    ("abc", "Can't convert a str into a list of numbers"),
    ("", "Can't convert a str into a list of numbers"),
    (5, "'int' object cannot be converted to 'Sequence'"),
    (2.5, "'float' object cannot be converted to 'Sequence'"),
    (None, "'NoneType' object cannot be converted to 'Sequence'"),
    ({1: 2}, "'dict' object cannot be converted to 'Sequence'"),
    ({1, 2}, "'set' object cannot be converted to 'Sequence'"),
    ((x for x in [1]), "'generator' object cannot be converted to 'Sequence'"),
    (iter([1, 2]), "'list_iterator' object cannot be converted to 'Sequence'"),
    ([1, "a"], "must be real number, not str"),
    ([1, None], "must be real number, not NoneType"),
    ([[1]], "must be real number, not list"),
])
def test_construction_refusals(data, message):
    with pytest.raises(TypeError) as info:
        Vector(data)
    assert str(info.value) == message


def test_construction_binding_errors():
    with pytest.raises(TypeError, match=r"^Vector.__new__\(\) missing 1 required positional argument: 'data'$"):
        Vector()
    with pytest.raises(TypeError, match=r"^Vector.__new__\(\) takes 1 positional argument but 2 were given$"):
        Vector([1], [2])
    with pytest.raises(TypeError, match=r"^Vector.__new__\(\) got an unexpected keyword argument 'values'$"):
        Vector(values=[1])


def test_item_errors_pass_unchanged():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("from __float__")

    with pytest.raises(ZeroDivisionError, match="^from __float__$"):
        Vector([1.0, Bad()])

    class BadSequence:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i == 2:
                raise KeyError("broken")
            return i

    with pytest.raises(KeyError):
        Vector(BadSequence())


def test_reported_length_is_only_a_hint():
    """A sequence that reports a large length (up to the most a conversion
    reads; beyond it the conversion is refused, see test_process.py) or fails
    to report one is read item by item; nothing is reserved from the claim."""

    class Liar:
        def __init__(self, length):
            self.length = length

        def __len__(self):
            if self.length is None:
                raise RuntimeError("no length")
            return self.length

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return i * 2

    assert Vector(Liar(250_000_000)).to_list() == [0.0, 2.0, 4.0]
    assert Vector(Liar(None)).to_list() == [0.0, 2.0, 4.0]


@pytest.mark.parametrize("source", [
    Vector([1.0, 2.0, 3.0]),
    Vector([float(i) for i in range(100)]),
    Vector.arange(0, 10_000, 0.5),
    Vector.arange(0, 3e8)[299_990_000:],      # materialised slice of a virtual range
])
def test_construction_from_vector_copies(source):
    copy = Vector(source)
    assert copy.to_list() == source.to_list()
    copy[0] = -99.0
    assert source[0] != -99.0


def test_construction_from_virtual_vector_reads_elements():
    r = Vector.arange(0.25, 20_000.25, 1.0)
    assert repr(r).startswith("Vector(range(")
    copy = Vector(r)
    assert repr(copy).startswith("Vector([0.2500, 1.2500, ...")
    assert copy.to_list() == [0.25 + i for i in range(20_000)]


# ---- length, truth, getters ------------------------------------------------------

@pytest.mark.parametrize("v, n", [
    (Vector([]), 0),
    (Vector([1.0]), 1),
    (Vector(range(33)), 33),
    (Vector.arange(8193), 8193),
    (Vector.arange(1e9), 1_000_000_000),
    (Vector.arange(0, 1e9)[::2], 500_000_000),
])
def test_length_truth_and_getters(v, n):
    assert len(v) == n
    assert bool(v) == (n > 0)
    assert v.size == n
    assert v.shape == [n] and type(v.shape) is list
    assert v.ndim == 1


def test_getters_are_read_only():
    v = Vector([1.0])
    for name in ("size", "shape", "ndim"):
        with pytest.raises(AttributeError):
            setattr(v, name, 3)


def test_longest_virtual_vector_reports_its_length():
    # The longest arange accepted: a count just below 2**63.
    n = 9223372036854774784  # the largest double below 2**63
    v = Vector.arange(0.0, float(n))
    assert len(v) == n and v.size == n
    assert v[-1] == float(n - 1)  # n - 1 rounds to n among the doubles near 2**63
    assert repr(v) == f"Vector(range(0.0000..{float(n - 1):.4f}, step=1.0000), len={n})"


# ---- membership -----------------------------------------------------------------

@pytest.mark.parametrize("v, x, found", [
    (Vector([1.0, 2.0, 3.0]), 2, True),
    (Vector([1.0, 2.0, 3.0]), 2.5, False),
    (Vector([1.0, 2.0, 3.0]), True, True),
    (Vector([0.0]), -0.0, True),
    (Vector([-0.0]), 0.0, True),
    (Vector([math.nan]), math.nan, False),
    (Vector([math.inf]), math.inf, True),
    (Vector([]), 0.0, False),
    (Vector(range(100)), 99, True),
    (Vector.arange(0, 100_000, 0.5), 49_999.5, True),
    (Vector.arange(0, 100_000, 0.5), 49_999.25, False),
    (Vector.arange(0, 3e8)[-5:], 3e8 - 1, True),
])
def test_membership(v, x, found):
    assert (x in v) is found


def test_membership_conversion_errors():
    v = Vector([1.0])
    with pytest.raises(TypeError, match=r"^argument 'val': must be real number, not str$"):
        "a" in v
    with pytest.raises(TypeError, match=r"^argument 'val': must be real number, not list$"):
        [1.0] in v


def test_membership_borrows_before_converting():
    """The value's conversion runs while the vector is borrowed: it can read
    the vector but not change it."""
    v = Vector([1.0, 2.0, 3.0])
    seen = []

    class WritesWhileSearched:
        def __float__(self):
            try:
                v[0] = 2.0
                seen.append("assigned")
            except RuntimeError as e:
                seen.append(str(e))
            seen.append(v.to_list())
            return 9.0

    assert (WritesWhileSearched() in v) is False
    assert seen == ["Already borrowed", [1.0, 2.0, 3.0]]
    assert v.to_list() == [1.0, 2.0, 3.0]
    v[0] = 9.0      # the borrow was given back
    assert 9.0 in v


@pytest.mark.parametrize("make, message", [
    (lambda: Vector.arange(3e8), RANGE_MSG.format(300_000_000, 2)),
    (lambda: Vector.arange(250_000_001), RANGE_MSG.format(250_000_001, 2)),
    (lambda: projected(600_000_000), PROJECTED_MSG.format(600_000_000, 4)),
])
def test_membership_refuses_huge_virtual_vectors(make, message):
    v = make()
    before = repr(v)
    with pytest.raises(zorva.FatalError) as info:
        0.0 in v
    assert str(info.value) == message
    assert not isinstance(info.value, Exception)   # a BaseException of its own
    assert repr(v) == before                       # unchanged, still usable
    assert v[1] == 1.0


# ---- item access ------------------------------------------------------------------

VALUES = [float(i * i) - 7.5 for i in range(40)]


def sources():
    """The same 40 values in every storage form reachable from Python, and a
    range with its own values."""
    return {
        "heap": (Vector(VALUES), VALUES),
        "inline": (Vector(VALUES[:20]), VALUES[:20]),
        "range": (Vector.arange(-3.0, 10_000.0 * 0.75 - 3.0, 0.75),
                  [-3.0 + i * 0.75 for i in range(10_000)]),
    }


@pytest.mark.parametrize("kind", ["heap", "inline", "range"])
def test_integer_index(kind):
    v, expected = sources()[kind]
    n = len(expected)
    for i in [0, 1, n // 2, n - 1, -1, -n, -(n // 3)]:
        item = v[i]
        assert isinstance(item, zorva.Scalar)
        assert float(item) == expected[i]
    assert float(v[True]) == expected[1]
    assert float(v[False]) == expected[0]

    class Idx:
        def __index__(self):
            return 2

    assert float(v[Idx()]) == expected[2]
    for bad in [n, -n - 1, 2 ** 62, -(2 ** 62)]:
        with pytest.raises(IndexError, match="^index out of range$"):
            v[bad]


@pytest.mark.parametrize("key", [1.0, "a", None, 2 ** 64, -(2 ** 70), [0], (0,)])
def test_index_of_wrong_kind(key):
    with pytest.raises(TypeError, match=r"^__getitem__ requires int or slice$"):
        Vector([1.0, 2.0])[key]


SLICES = [
    slice(None), slice(None, None, 2), slice(1, -1), slice(5, 2), slice(None, None, -1),
    slice(-3, None), slice(None, 100), slice(3, 30, 7), slice(-1, -40, -3), slice(None, None, -5),
    slice(100, None), slice(-100, -50), slice(2, 3), slice(-2 ** 70, 2 ** 70), slice(2 ** 70, None, -1),
    slice(0, 0), slice(7, None, 1000), slice(None, 5, -1), slice(38, 1, -2), slice(-9999, 9999, 9999),
]


@pytest.mark.parametrize("kind", ["heap", "inline", "range"])
@pytest.mark.parametrize("s", SLICES, ids=str)
def test_slices_follow_list_slicing(kind, s):
    v, expected = sources()[kind]
    got = v[s]
    assert type(got) is Vector
    assert got.to_list() == expected[s]


def test_slice_errors_are_the_interpreters():
    v = Vector([1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="^slice step cannot be zero$"):
        v[::0]
    with pytest.raises(TypeError, match="^slice indices must be integers or None or have an __index__ method$"):
        v[1.5:]


def test_slice_of_materialised_vector_is_a_copy():
    v = Vector(VALUES)
    s = v[:]
    s[0] = 1234.0
    assert v[0] == VALUES[0]
    v[1] = 4321.0
    assert s[1] == VALUES[1]


def test_slices_of_a_huge_range():
    n = 10 ** 9
    r = Vector.arange(0, 1e9)
    head = r[:10]
    assert repr(head) == ("Vector([0.0000, 1.0000, 2.0000, 3.0000, 4.0000, 5.0000, 6.0000, 7.0000, "
                          "8.0000, 9.0000])")
    evens = r[::2]
    assert repr(evens).startswith("Vector([Projected: ")
    assert repr(evens) == "Vector([Projected: 0.0000, 2.0000, ..., 999999998.0000], len=500000000)"
    # Views of views, against the same slices of a Python range.
    reference = range(n)
    cases = [
        (slice(None, None, 2), slice(None, None, -3)),
        (slice(None, None, -1), slice(5, None, 1)),
        (slice(3, None, 3), slice(None, -7, 1)),
        (slice(None, None, -1), slice(None, None, -1)),
    ]
    for first, second in cases:
        view = r[first][second]
        ref = reference[first][second]
        assert len(view) == len(ref)
        for i in [0, 1, 2, len(ref) // 2, len(ref) - 1, -1]:
            assert float(view[i]) == float(ref[i])
        # A small slice of a view is materialised.
        assert view[:6].to_list() == [float(x) for x in ref[:6]]
        assert view[-4:].to_list() == [float(x) for x in ref[-4:]]


def test_limit_of_materialised_slices():
    """Up to the limit a slice is computed now; past it, it is a view."""
    r = Vector.arange(0, 6e8)
    assert repr(r[:LIMIT + 1]).startswith("Vector([Projected: ")
    small = r[::100_000]
    assert len(small) == 6000
    assert small.to_list() == [float(i) for i in range(0, 600_000_000, 100_000)]


def test_chained_slice_views_stay_flat():
    """A million slices of slices evaluate and release without deep nesting."""
    v = Vector.arange(0, 1e12)
    for _ in range(500_000):
        v = v[1:]
        v = v[::-1][::-1]
    assert len(v) == 10 ** 12 - 500_000
    assert float(v[0]) == 500_000.0
    assert float(v[-1]) == 1e12 - 1
    assert repr(v) == ("Vector([Projected: 500000.0000, 500001.0000, ..., 999999999999.0000], "
                       "len=999999500000)")
    del v


# ---- item assignment ---------------------------------------------------------------

@pytest.mark.parametrize("kind", ["heap", "inline", "range"])
def test_assignment(kind):
    v, expected = sources()[kind]
    expected = list(expected)
    n = len(expected)
    for index, value in [(0, 1.5), (-1, -2.5), (-n, 99.0), (n // 2, math.inf), (3, True), (4, 7)]:
        v[index] = value
        expected[index] = float(value)
    assert v.to_list() == expected
    for bad in [n, -n - 1]:
        with pytest.raises(IndexError, match="^index out of range$"):
            v[bad] = 0.0
    assert v.to_list() == expected


def test_range_becomes_materialised_on_assignment():
    r = Vector.arange(10_000)
    assert repr(r) == "Vector(range(0.0000..9999.0000, step=1.0000), len=10000)"
    r[5] = -1.0
    assert repr(r) == "Vector([0.0000, 1.0000, ..., 9999.0000], len=10000)"
    expected = [float(i) for i in range(10_000)]
    expected[5] = -1.0
    assert r.to_list() == expected


def test_small_slice_of_a_view_is_materialised():
    v = Vector.arange(0, 6e8)[:250_000_001][-20:]
    assert repr(v).startswith("Vector([249999981.0000, ")
    assert v.to_list() == [float(i) for i in range(249_999_981, 250_000_001)]


@pytest.mark.parametrize("make, message, n", [
    (lambda: Vector.arange(250_000_001), MUTATE_RANGE_MSG, 250_000_001),
    (lambda: Vector.arange(3e8), MUTATE_RANGE_MSG, 300_000_000),
    (lambda: projected(600_000_000), MUTATE_PROJECTED_MSG, 600_000_000),
])
def test_assignment_to_huge_virtual_vector(make, message, n):
    v = make()
    before = repr(v)
    # The index is checked first: out of range is IndexError, not MemoryError.
    for bad in [n, -n - 1, 10 ** 12]:
        with pytest.raises(IndexError, match="^index out of range$"):
            v[bad] = 1.0
    for good in [0, -1, n // 2]:
        with pytest.raises(MemoryError) as info:
            v[good] = 1.0
        assert str(info.value) == message.format(n)
    assert repr(v) == before


def test_assignment_conversion_errors():
    v = Vector([1.0, 2.0])
    with pytest.raises(TypeError, match=r"^argument 'index': 'str' object cannot be interpreted as an integer$"):
        v["a"] = 1.0
    with pytest.raises(TypeError, match=r"^argument 'index': 'slice' object cannot be interpreted as an integer$"):
        v[0:1] = 1.0
    with pytest.raises(TypeError, match=r"^argument 'value': must be real number, not str$"):
        v[0] = "x"
    with pytest.raises(OverflowError):
        v[2 ** 64] = 1.0
    assert v.to_list() == [1.0, 2.0]


@pytest.mark.parametrize("key", [0, 5, -100, "a", slice(None)])
def test_deletion_is_refused_first(key):
    v = Vector([1.0, 2.0])
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del v[key]
    assert v.to_list() == [1.0, 2.0]


def test_borrow_conflicts_during_assignment():
    v = Vector([1.0, 2.0, 3.0])

    class ReadsWhileWritten:
        def __float__(self):
            return float(v[1])

    class WritesWhileWritten:
        def __index__(self):
            v[1] = 5.0
            return 0

    class MeasuresWhileWritten:
        def __float__(self):
            return float(len(v))

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        v[0] = ReadsWhileWritten()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        v[WritesWhileWritten()] = 1.0
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        v[0] = MeasuresWhileWritten()
    assert v.to_list() == [1.0, 2.0, 3.0]
    v[0] = 9.0      # the borrow was given back
    assert v.to_list() == [9.0, 2.0, 3.0]


# ---- copy-on-write and iteration ------------------------------------------------

@pytest.mark.parametrize("values", [VALUES[:3], VALUES[:32], VALUES[:33], VALUES, list(range(10_000))],
                         ids=["3", "32", "33", "40", "10000"])
def test_iterator_keeps_its_snapshot(values):
    v = Vector(values)
    it = iter(v)
    first = next(it)
    v[0] = 99.0
    v[1] = 98.0
    rest = list(it)
    assert [first] + rest == [float(x) for x in values]
    assert all(type(x) is float for x in rest)
    assert list(v)[:2] == [99.0, 98.0]


def test_iterators_share_then_split():
    """Two iterators and two vectors over one buffer: each write copies, no
    holder ever sees another's write."""
    a = Vector(VALUES)
    it1 = iter(a)
    a[0] = 1.0
    it2 = iter(a)
    a[0] = 2.0
    a[1] = 3.0
    assert next(it1) == VALUES[0]
    assert next(it2) == 1.0
    assert next(it2) == VALUES[1]
    assert a.to_list()[:2] == [2.0, 3.0]


def test_iteration_of_virtual_vectors():
    r = Vector.arange(0.5, 10_000.5)
    assert list(r) == [0.5 + i for i in range(10_000)]
    it = iter(r)
    r[0] = -1.0            # the vector becomes a heap vector; the snapshot stays a range
    assert next(it) == 0.5
    huge = Vector.arange(0, 1e15)[::-1]
    it = iter(huge)
    assert [next(it) for _ in range(3)] == [1e15 - 1, 1e15 - 2, 1e15 - 3]


def test_iterator_protocol():
    v = Vector([1.0, 2.0])
    it = iter(v)
    assert type(it) is VectorIter
    assert iter(it) is it
    assert list(it) == [1.0, 2.0]
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)      # stays exhausted
    assert list(iter(Vector([]))) == []
    assert list(Vector([]).__iter__()) == []


def test_sequence_protocol():
    """The interpreter counts a Vector as a sequence (item slots), while its
    length comes from the mapping protocol alone."""
    v = Vector([3.0, 1.0, 2.0])
    assert sorted(v) == [1.0, 2.0, 3.0]
    assert tuple(v) == (3.0, 1.0, 2.0)
    a, b, c = v
    assert (a, b, c) == (3.0, 1.0, 2.0)


# ---- text ------------------------------------------------------------------------

@pytest.mark.parametrize("v, text", [
    (Vector([]), "Vector([])"),
    (Vector([1, 2, 3]), "Vector([1.0000, 2.0000, 3.0000])"),
    (Vector([0.03125]), "Vector([0.0312])"),
    (Vector([0.09375]), "Vector([0.0938])"),
    (Vector([1e20]), "Vector([100000000000000000000.0000])"),
    (Vector([-0.0, math.nan, math.inf, -math.inf]), "Vector([-0.0000, NaN, inf, -inf])"),
    (Vector([1e-5, -1e-5, 0.00005, 2.5e-5, 123.45675]),
     "Vector([" + ", ".join(f"{x:.4f}" for x in [1e-5, -1e-5, 0.00005, 2.5e-5, 123.45675]) + "])"),
    (Vector(range(10)), "Vector([0.0000, 1.0000, 2.0000, 3.0000, 4.0000, 5.0000, 6.0000, 7.0000, 8.0000, 9.0000])"),
    (Vector(range(11)), "Vector([0.0000, 1.0000, ..., 10.0000], len=11)"),
    (Vector(range(12)), "Vector([0.0000, 1.0000, ..., 11.0000], len=12)"),
    (Vector.arange(0, 8193), "Vector(range(0.0000..8192.0000, step=1.0000), len=8193)"),
    (Vector.arange(1e9), "Vector(range(0.0000..999999999.0000, step=1.0000), len=1000000000)"),
    (Vector.arange(10, 0, -1e-3), "Vector(range(10.0000..0.0010, step=-0.0010), len=10000)"),
    (Vector.arange(0, 1e9)[::-2], "Vector([Projected: 999999999.0000, 999999997.0000, ..., 1.0000], len=500000000)"),
])
def test_text_forms(v, text):
    assert repr(v) == text
    assert str(v) == text


# ---- classes ----------------------------------------------------------------------

def test_class_identity_and_names():
    assert zorva.Vector is zorva.vector.Vector
    assert Vector.__name__ == "Vector" and Vector.__module__ == "zorva.vector"
    assert VectorIter.__name__ == "VectorIter" and VectorIter.__module__ == "zorva"
    assert Vector.__text_signature__ == "(data)"
    assert "copy-on-write" in Vector.__doc__
    assert VectorIter.__doc__ is None
    top = zorva.__all__
    assert "Vector" in top and top.index("Vector") == top.index("Scalar") + 1


def test_classes_cannot_be_subclassed_or_iterators_built():
    with pytest.raises(TypeError, match="^type 'zorva.vector.Vector' is not an acceptable base type$"):
        type("Sub", (Vector,), {})
    with pytest.raises(TypeError, match="^type 'zorva.VectorIter' is not an acceptable base type$"):
        type("Sub", (VectorIter,), {})
    with pytest.raises(TypeError, match="^No constructor defined for VectorIter$"):
        VectorIter()
    with pytest.raises(TypeError, match="^No constructor defined for VectorIter$"):
        type(iter(Vector([1.0])))()
