"""zorva.geometry: the distances, similarity, angle, projection and cross
product of two vectors (Vectors or sequences), the convex hull and the
point-in-polygon test, and the Quaternion class. Results against NumPy,
closed forms and an independent hull algorithm; the refusals with their
exact messages; the submodule's contents and order."""

import inspect
import math

import numpy as np
import pytest

import zorva
import zorva.geometry as geo
from zorva.geometry import Quaternion
from zorva.vector import Vector
from support import (PROJECTED_MSG, RANGE_MSG, bits, json_per_thread_count, outcome_while_assigned, projected, same,
                     values)

NAN, INF = math.nan, math.inf
SEQ_MSG = "'{}' object cannot be converted to 'Sequence'"
STR_MSG = "Can't convert a str into a list of numbers"


def pair(n, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(n) * 3.0, rng.standard_normal(n) * 3.0


# ---- the submodule ------------------------------------------------------------------

def test_submodule_contents_in_order():
    assert geo.__all__ == [
        "Quaternion", "is_point_in_polygon", "convex_hull", "euclidean_distance", "manhattan_distance",
        "minkowski_distance", "cosine_similarity", "projection", "cross_product", "angle_between", "cdist",
    ]
    for name in geo.__all__[1:]:
        assert getattr(geo, name).__module__ == geo.__name__


@pytest.mark.parametrize("name,signature", [
    ("euclidean_distance", "(v1_any, v2_any)"),
    ("manhattan_distance", "(v1_any, v2_any)"),
    ("minkowski_distance", "(v1_any, v2_any, p)"),
    ("cosine_similarity", "(v1_any, v2_any)"),
    ("angle_between", "(v1_any, v2_any)"),
    ("projection", "(v_any, target_any)"),
    ("cross_product", "(v1_any, v2_any)"),
    ("convex_hull", "(arg1, arg2=None)"),
    ("is_point_in_polygon", "(x, y, poly_x, poly_y)"),
])
def test_function_signatures(name, signature):
    f = getattr(geo, name)
    assert str(inspect.signature(f)) == signature
    assert f.__text_signature__ == signature
    assert f.__doc__


# ---- distances and similarity ---------------------------------------------------------

def np_cosine(a, b):
    saa, sbb = np.dot(a, a), np.dot(b, b)
    return 0.0 if saa == 0 or sbb == 0 else np.dot(a, b) / (np.sqrt(saa) * np.sqrt(sbb))


REFERENCES = {
    "euclidean_distance": lambda a, b: np.linalg.norm(a - b),
    "manhattan_distance": lambda a, b: np.abs(a - b).sum(),
    "minkowski_distance": lambda a, b: (np.abs(a - b) ** 3.5).sum() ** (1 / 3.5),
    "cosine_similarity": np_cosine,
    "angle_between": lambda a, b: np.arccos(np.clip(np_cosine(a, b), -1, 1)),
}


def call(name, a, b):
    f = getattr(geo, name)
    return f(a, b, 3.5) if name == "minkowski_distance" else f(a, b)


# Lengths on both sides of the pool threshold (1,024 elements).
@pytest.mark.parametrize("n", [1, 7, 1023, 1024, 1025, 100_003])
@pytest.mark.parametrize("name", list(REFERENCES))
def test_reductions_against_numpy(name, n):
    a, b = pair(n, n)
    want = REFERENCES[name](a, b)
    for got in (call(name, Vector(a), Vector(b)), call(name, a.tolist(), tuple(b)), call(name, a, Vector(b))):
        assert type(got) is float
        assert got == pytest.approx(want, rel=1e-12, abs=1e-15)


def test_serial_sums_run_left_to_right_from_negative_zero():
    # Below the pool threshold every term is added in index order to one sum.
    a, b = pair(1000, 5)
    s = -0.0
    m = -0.0
    for x, y in zip(a.tolist(), b.tolist()):
        s += (x - y) * (x - y)
        m += abs(x - y)
    assert bits(geo.euclidean_distance(a, b)) == bits(math.sqrt(s))
    assert bits(geo.manhattan_distance(a, b)) == bits(m)


@pytest.mark.parametrize("name,expected", [
    ("euclidean_distance", -0.0),
    ("manhattan_distance", -0.0),
    ("cosine_similarity", 0.0),
    ("angle_between", 1.5707963267948966),
])
def test_empty_operands(name, expected):
    assert bits(getattr(geo, name)([], [])) == bits(expected)


def test_closed_forms():
    assert geo.euclidean_distance(Vector([0, 0]), Vector([3, 4])) == 5.0
    assert geo.manhattan_distance([0, 0], [3, 4]) == 7.0
    assert geo.minkowski_distance([0, 0], [3, 4], p=2) == 5.0
    assert bits(geo.minkowski_distance([], [], 1)) == bits(-0.0)
    assert bits(geo.minkowski_distance([], [], 2)) == bits(0.0)
    assert geo.minkowski_distance([0, 0], [3, 4], 1) == 7.0
    assert geo.cosine_similarity([1, 0], [1, 0]) == 1.0
    assert geo.cosine_similarity([1, 0], [0, 1]) == 0.0
    assert geo.cosine_similarity([0, 0], [1, 2]) == 0.0
    assert geo.angle_between([1, 2], [0, 0]) == 1.5707963267948966
    assert math.isnan(geo.cosine_similarity([NAN, 1], [1, 1]))
    assert math.isnan(geo.angle_between([NAN, 1], [1, 1]))


def test_angle_is_clamped_against_rounding():
    # Rounding takes these cosines just past +-1; the angle stays defined.
    a = [-7.312715117751976, 6.9486747387446535, 5.275492379532281]
    assert geo.cosine_similarity(a, a) == 1.0000000000000002
    assert geo.angle_between(a, a) == 0.0
    b = [-4.898619485211566, -0.09129825816118142, -1.010178704225238]
    neg = [-x for x in b]
    assert geo.cosine_similarity(b, neg) == -1.0000000000000002
    assert geo.angle_between(b, neg) == 3.141592653589793


@pytest.mark.parametrize("name", list(REFERENCES))
def test_virtual_vectors_give_what_their_values_give(name):
    n = 20_000
    r = Vector.arange(0, n)
    assert repr(r).startswith("Vector(range(")
    other = pair(n, 3)[0]
    expected = call(name, list(range(n)), other)
    assert call(name, r, other) == expected
    assert call(name, Vector(other), r) == call(name, other, list(range(n)))


@pytest.mark.parametrize("name", list(REFERENCES) + ["projection", "cross_product"])
def test_huge_virtual_operands_are_refused(name):
    # Refused while materialised, before the lengths are compared (projection
    # compares them first, through the dot product).
    big = Vector.arange(0, 1e9)
    with pytest.raises(zorva.FatalError) as e:
        call(name, big, big if name == "projection" else [1.0])
    assert str(e.value) == RANGE_MSG.format(1_000_000_000, 8)
    big = projected(300_000_000)
    with pytest.raises(zorva.FatalError) as e:
        call(name, big if name == "projection" else [1.0], big)
    assert str(e.value) == PROJECTED_MSG.format(300_000_000, 2)


@pytest.mark.parametrize("name", list(REFERENCES))
def test_length_mismatch(name):
    with pytest.raises(ValueError, match="^Dimension mismatch$"):
        call(name, [1, 2], [1, 2, 3])


@pytest.mark.parametrize("name", list(REFERENCES) + ["projection", "cross_product"])
@pytest.mark.parametrize("bad,where,error,message", [
    (5, 0, TypeError, SEQ_MSG.format("int")),
    (None, 1, TypeError, SEQ_MSG.format("NoneType")),
    ({1.0, 2.0}, 1, TypeError, SEQ_MSG.format("set")),
    ((x for x in [1.0]), 0, TypeError, SEQ_MSG.format("generator")),
    ("abc", 0, TypeError, STR_MSG),
    ([1.0, "x"], 1, TypeError, "must be real number, not str"),
])
def test_operand_refusals_name_no_parameter(name, bad, where, error, message):
    args = [[1.0, 2.0], [3.0, 4.0]]
    args[where] = bad
    with pytest.raises(error) as e:
        call(name, *args)
    assert str(e.value) == message


def test_first_operand_is_read_first_and_p_before_both():
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'Sequence'$"):
        geo.euclidean_distance(5, None)
    with pytest.raises(TypeError, match="^argument 'p': must be real number, not str$"):
        geo.minkowski_distance(5, None, "p")
    assert geo.minkowski_distance([0], [2], p=True) == 2.0


def test_minkowski_p_is_not_validated():
    assert geo.minkowski_distance([0, 0], [3, 4], 0) == INF     # 2 ** (1 / 0.0)
    assert geo.minkowski_distance([0, 0], [3, 4], -1) == pytest.approx(1 / (1 / 3 + 1 / 4))
    assert geo.minkowski_distance([0, 0], [3, 4], INF) == 1.0


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^euclidean_distance\(\) missing 1 required positional argument: 'v2_any'$"):
        geo.euclidean_distance([1])
    assert geo.euclidean_distance(v2_any=[0, 0], v1_any=[3, 4]) == 5.0


def test_operands_are_not_changed_and_vectors_being_mutated_are_refused():
    v = Vector([3.0, 4.0])
    assert outcome_while_assigned(v, lambda: geo.euclidean_distance(v, [0, 0])) == \
        "RuntimeError: Already mutably borrowed"
    assert v.to_list() == [1.0, 4.0]
    w = Vector(np.arange(40.0))
    geo.projection(w, w)
    geo.cosine_similarity(w, w)
    assert w.to_list() == list(np.arange(40.0))


# ---- projection and cross product ---------------------------------------------------------

@pytest.mark.parametrize("n", [2, 33, 5000])
def test_projection_against_numpy(n):
    v, t = pair(n, 11)
    got = geo.projection(v.tolist(), Vector(t))
    assert type(got) is Vector
    np.testing.assert_allclose(values(got), t * (np.dot(v, t) / np.dot(t, t)), rtol=1e-12)


def test_projection_edges():
    assert geo.projection([2, 3], [1, 0]).to_list() == [2.0, 0.0]
    zero = Vector([0.0, -0.0])
    got = geo.projection([3, 4], zero)
    assert got is not zero and [bits(x) for x in got.to_list()] == [bits(0.0), bits(-0.0)]
    assert geo.projection([], []).to_list() == []
    assert all(math.isnan(x) for x in geo.projection([1, 1], [NAN, 1]).to_list())
    with pytest.raises(ValueError, match="^dot: length mismatch 2 vs 3$"):
        geo.projection([1, 2], [1, 2, 3])


def test_cross_product_against_numpy():
    rng = np.random.default_rng(1)
    for _ in range(20):
        a, b = rng.standard_normal(3), rng.standard_normal(3)
        np.testing.assert_allclose(values(geo.cross_product(a, Vector(b))), np.cross(a, b), rtol=1e-14, atol=1e-15)
    assert geo.cross_product([1, 0, 0], [0, 1, 0]).to_list() == [0.0, 0.0, 1.0]
    assert geo.cross_product([0, 1, 0], [1, 0, 0]).to_list() == [0.0, 0.0, -1.0]


@pytest.mark.parametrize("a,b", [([1, 0], [0, 1]), ([1, 0, 0, 0], [0, 1, 0, 0]), ([1, 0, 0], [0, 1]),
                                 ([], [1, 2, 3])])
def test_cross_product_needs_three_elements(a, b):
    with pytest.raises(ValueError, match="^Cross product is only defined for 3D vectors$"):
        geo.cross_product(a, b)


# ---- convex hull -------------------------------------------------------------------------------

def gift_wrap(points):
    """The hull by Jarvis's march, counter-clockwise from the smallest (x, y):
    another algorithm than the library's, for general-position clouds."""
    pts = np.unique(points, axis=0)
    start = np.lexsort((pts[:, 1], pts[:, 0]))[0]
    hull = [start]
    cur = start
    while True:
        cand = (cur + 1) % len(pts)
        while True:
            o, a = pts[cur], pts[cand]
            c = (a[0] - o[0]) * (pts[:, 1] - o[1]) - (a[1] - o[1]) * (pts[:, 0] - o[0])
            right = np.flatnonzero(c < 0)
            if right.size == 0:
                break
            cand = right[np.argmin(c[right])]
        if cand == start:
            return pts[hull]
        hull.append(cand)
        cur = cand


@pytest.mark.parametrize("n,seed", [(10, 1), (1000, 2), (10_000, 3)])
def test_hull_of_random_clouds_matches_gift_wrapping(n, seed):
    rng = np.random.default_rng(seed)
    pts = rng.standard_normal((n, 2))
    hx, hy = geo.convex_hull(pts[:, 0].tolist(), Vector(pts[:, 1]))
    assert all(type(v) is float for v in hx + hy)
    np.testing.assert_array_equal(np.column_stack([hx, hy]), gift_wrap(pts))


def monotone_chain(xs, ys):
    """The hull as documented, in plain Python floats: a stable sort by x, then
    y, and the two chains with the rounded cross product, no tolerance (a NaN
    turn removes nothing). The library must give these points bit for bit,
    the signs of zeros included."""
    pts = [(float(x), float(y)) for x, y in zip(xs, ys)]
    if len(pts) < 3:
        return pts
    pts = sorted(pts, key=lambda p: p)   # stable; -0.0 == 0.0 as in `<` and `==`

    def chain(seq):
        out = []
        for p in seq:
            while len(out) >= 2:
                o, a = out[-2], out[-1]
                if not (a[0] - o[0]) * (p[1] - o[1]) - (a[1] - o[1]) * (p[0] - o[0]) <= 0:
                    break
                out.pop()
            out.append(p)
        return out

    lower, upper = chain(pts), chain(reversed(pts))
    return lower[:-1] + upper[:-1]


def hull_sets():
    """Adversarial point sets: (name, xs, ys)."""
    rng = np.random.default_rng(2024)
    ulp = 2.0 ** -52
    grid = np.array([(x, y) for x in range(40) for y in range(40)], dtype=float)
    square = [(0, 0), (4, 0), (4, 4), (0, 4)] + [(t, 0) for t in (1, 2, 3)] + [(4, t) for t in (1, 2, 3)] \
        + [(t, 4) for t in (3, 2, 1)] + [(0, t) for t in (3, 2, 1)] + [(2, 2), (1, 3)]
    t = rng.uniform(0, 2 * np.pi, 5000)
    sets = [
        ("three collinear", [0, 1, 2], [0, 1, 2]),
        ("three equal", [1, 1, 1], [1, 1, 1]),
        ("two equal and one", [1, 0, 1], [1, 0, 1]),
        ("four with a duplicate", [0, 1, 0, 1], [0, 1, 0, 0]),
        ("collinear shuffled", rng.permutation(np.arange(200.0)), None),
        ("vertical line", np.zeros(300), rng.permutation(np.arange(300.0))),
        # long columns of one x: y values a few ulps apart, signed zeros in both coordinates
        ("column, y within ulps", np.full(2000, 5.0), 1.0 + ulp * rng.integers(0, 30, 2000)),
        ("column of signed zeros", rng.choice([0.0, -0.0], 600), rng.choice([0.0, -0.0, 1.0, -1.0], 600)),
        ("columns of signed zeros", rng.choice([0.0, -0.0, 1.0], 3000), rng.choice([0.0, -0.0, 2.0], 3000)),
        ("horizontal line with duplicates", rng.integers(0, 20, 500).astype(float), np.full(500, 3.0)),
        ("all equal", np.full(1000, 2.5), np.full(1000, -7.0)),
        ("integer grid shuffled", *rng.permutation(grid).T),
        ("grid with duplicates", rng.integers(0, 5, 3000).astype(float), rng.integers(0, 5, 3000).astype(float)),
        ("square with points on its edges", *np.array(square, dtype=float)[rng.permutation(len(square))].T),
        ("signed zeros", [0.0, -0.0, 1.0, -0.0, 0.0, 0.5], [-0.0, 0.0, 0.0, 1.0, 1.0, -0.0]),
        ("signed zeros reversed", [0.0, -0.0, 0.5, 0.0, -0.0, 1.0], [1.0, 1.0, -0.0, -0.0, 0.0, 0.0]),
        ("infinities", [0, math.inf, -math.inf, 1, 0, 2], [0, 0, 1, math.inf, -math.inf, 2]),
        ("one infinite point", [0, 1, 2, math.inf], [0, 2, 0, 1]),
        ("tiny and huge", [1e-310, -1e-310, 1e308, -1e308, 5e-324, 0.0], [1e308, -1e308, 1e-310, 5e-324, 0.0, 1.0]),
        # x values a few ulps apart: equal in their leading bits, ordered by the rest
        ("x within ulps", 1.0 + ulp * rng.integers(0, 64, 4000), rng.standard_normal(4000)),
        ("x and y within ulps", 1.0 + ulp * rng.integers(0, 8, 4000), 1.0 + ulp * rng.integers(0, 8, 4000)),
        ("circle", np.cos(t), np.sin(t)),
        ("random cloud", rng.standard_normal(3000), rng.standard_normal(3000)),
        # long enough for the parallel steps
        ("large cloud", rng.standard_normal(70_000), rng.standard_normal(70_000)),
        ("large grid with duplicates", rng.integers(-30, 30, 70_000).astype(float),
         rng.integers(-30, 30, 70_000).astype(float)),
        ("large, x within ulps", 1.0 + ulp * rng.integers(0, 300, 70_000), rng.integers(0, 9, 70_000) * 0.1),
        ("large circle", np.cos(np.linspace(0, 2 * np.pi, 70_000)), np.sin(np.linspace(0, 2 * np.pi, 70_000))),
    ]
    return [(name, np.asarray(xs, dtype=float), np.asarray(xs if ys is None else ys, dtype=float))
            for name, xs, ys in sets]


HULL_SETS = hull_sets()


@pytest.mark.parametrize("xs,ys", [(xs, ys) for _, xs, ys in HULL_SETS], ids=[name for name, _, _ in HULL_SETS])
def test_hull_follows_the_monotone_chain_bit_for_bit(xs, ys):
    want = np.array(monotone_chain(xs, ys), dtype=float).reshape(-1, 2)
    hx, hy = geo.convex_hull(xs, ys)
    same(np.column_stack([hx, hy]).reshape(-1, 2), want)
    # The Array form reads the same points and gives the same rows.
    got = geo.convex_hull(zorva.Array.from_numpy(np.column_stack([xs, ys])))
    same(got.to_numpy().reshape(-1, 2), want)


def test_hull_is_the_same_with_any_thread_count():
    code = """
        import json, numpy as np, zorva.geometry as geo
        rng = np.random.default_rng(9)
        xs = np.concatenate([rng.standard_normal(60_000), 1.0 + 2.0 ** -52 * rng.integers(0, 50, 20_000)])
        ys = np.concatenate([rng.standard_normal(60_000), rng.integers(0, 3, 20_000) * 0.5])
        print(json.dumps([float(v).hex() for v in sum(geo.convex_hull(xs, ys), [])]))
    """
    one, many = json_per_thread_count(code, ("1", "5"))
    assert one == many and len(one) > 8


@pytest.mark.parametrize("n,seed", [(100, 1), (10_000, 2), (200_000, 3)])
def test_hull_matches_scipy(n, seed):
    spatial = pytest.importorskip("scipy.spatial")
    pts = np.random.default_rng(seed).standard_normal((n, 2))
    hull = spatial.ConvexHull(pts)          # counter-clockwise in two dimensions
    order = hull.vertices
    start = np.lexsort((pts[order, 1], pts[order, 0]))[0]
    want = pts[np.roll(order, -start)]
    hx, hy = geo.convex_hull(pts[:, 0], pts[:, 1])
    np.testing.assert_array_equal(np.column_stack([hx, hy]), want)


@pytest.mark.parametrize("xs,ys,hx,hy", [
    # a duplicate start point and an interior point are dropped
    ([0, 1, 2, 1, 0], [0, 2, 0, 1, 0], [0.0, 2.0, 1.0], [0.0, 0.0, 2.0]),
    # the square with its centre and a point on an edge
    ([0, 2, 2, 0, 1, 1], [0, 0, 2, 2, 1, 0], [0.0, 2.0, 2.0, 0.0], [0.0, 0.0, 2.0, 2.0]),
    # collinear points: the two ends
    ([0, 1, 2], [0, 1, 2], [0.0, 2.0], [0.0, 2.0]),
    ([2, 0, 1, 3, -1], [0, 0, 0, 0, 0], [-1.0, 3.0], [0.0, 0.0]),
    # identical points
    ([1, 1, 1], [1, 1, 1], [1.0, 1.0], [1.0, 1.0]),
    # fewer than three points come back as given
    ([3, 1], [0, 0], [3.0, 1.0], [0.0, 0.0]),
    ([5], [NAN], [5.0], [NAN]),
    ([], [], [], []),
    # ties in x are ordered by y
    ([0, 0, 0, 1], [2, 0, 1, 1], [0.0, 1.0, 0.0], [0.0, 1.0, 2.0]),
])
def test_hull_cases(xs, ys, hx, hy):
    got = geo.convex_hull(xs, ys)
    assert type(got) is tuple and len(got) == 2
    assert np.array_equal(got[0], hx) and np.array_equal(got[1], hy, equal_nan=True)


@pytest.mark.parametrize("xs,ys", [([0, 1, NAN], [0, 1, 2]), ([0, 1, 2, 3], [0, NAN, 1, 0]),
                                   ([NAN, NAN, NAN], [NAN, NAN, NAN])])
def test_hull_refuses_nan_coordinates(xs, ys):
    with pytest.raises(ValueError, match="^convex_hull: coordinates must not be NaN$"):
        geo.convex_hull(xs, ys)


def test_hull_input_refusals():
    with pytest.raises(ValueError, match="^Length mismatch$"):
        geo.convex_hull([0, 1], [0])
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'Sequence'$"):
        geo.convex_hull([0, 1, 2], 5)
    with pytest.raises(TypeError, match=f"^{STR_MSG}$"):
        geo.convex_hull("abc", [0, 1, 2])
    # Without y coordinates the points must be an Array.
    for one in ([[0, 0], [1, 1]], [0, 1, 2], None):
        with pytest.raises(TypeError, match=f"^'{type(one).__name__}' object cannot be converted to 'Array'$"):
            geo.convex_hull(one)
    with pytest.raises(TypeError, match="^'list' object cannot be converted to 'Array'$"):
        geo.convex_hull([[0, 0]], None)


@pytest.mark.parametrize("points,key", [
    (np.array([[0, 0], [1, 2], [2, 0], [1, 1], [0, 0]], dtype=float), None),
    (np.array([[3, 0], [1, 0]], dtype=float), None),                 # two points come back as given
    (np.zeros((0, 2)), None),
    (np.random.default_rng(5).normal(size=(2000, 2)), None),
    (np.random.default_rng(7).normal(size=(300, 4)), (slice(None, None, -1), slice(1, 4, 2))),  # strided view
])
def test_hull_of_an_array_answers_with_an_array(points, key):
    a = zorva.Array.from_numpy(points)
    if key is not None:
        a, points = a[key], points[key]
    got = geo.convex_hull(a)
    assert type(got) is zorva.Array and got.shape[1:] == [2]
    hx, hy = geo.convex_hull(points[:, 0].tolist(), points[:, 1].tolist())
    assert np.array_equal(got.to_numpy(), np.column_stack([hx, hy]).reshape(-1, 2))


@pytest.mark.parametrize("shape", [(3, 3), (4,), (2, 2, 2), ()])
def test_hull_array_of_another_shape_is_refused(shape):
    with pytest.raises(ValueError, match=r"^Array must be shape \(N, 2\)$"):
        geo.convex_hull(zorva.Array.from_numpy(np.zeros(shape)))


def test_hull_of_an_array_being_written_is_refused():
    a = zorva.Array.from_numpy(np.zeros((3, 2)))
    seen = []

    class Hook:
        def __float__(self):
            try:
                geo.convex_hull(a)
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    a[0, 0] = Hook()
    assert seen == ["Already mutably borrowed"]


def test_hull_leaves_inputs_alone():
    xs, ys = [2.0, 0.0, 1.0, 1.0], [0.0, 0.0, 2.0, 0.5]
    geo.convex_hull(xs, ys)
    assert xs == [2.0, 0.0, 1.0, 1.0] and ys == [0.0, 0.0, 2.0, 0.5]


# ---- point in polygon ------------------------------------------------------------------------------

SQUARE = ([0, 2, 2, 0], [0, 0, 2, 2])
L_SHAPE = ([0, 2, 2, 1, 1, 0], [0, 0, 1, 1, 2, 2])


@pytest.mark.parametrize("x,y,poly,inside", [
    (1, 1, SQUARE, True),
    # the lower and left edges count as inside, the upper and right ones not
    (1, 0, SQUARE, True), (0, 1, SQUARE, True), (0, 0, SQUARE, True),
    (1, 2, SQUARE, False), (2, 1, SQUARE, False), (2, 2, SQUARE, False), (2, 0, SQUARE, False),
    (3, 1, SQUARE, False), (-0.5, 1, SQUARE, False),
    (NAN, 1, SQUARE, False), (1, NAN, SQUARE, False),
    (1.5, 1.5, L_SHAPE, False), (0.5, 1.5, L_SHAPE, True), (1.5, 0.5, L_SHAPE, True),
    # the same polygon clockwise
    (0.5, 1.5, (L_SHAPE[0][::-1], L_SHAPE[1][::-1]), True),
    (1.5, 1.5, (L_SHAPE[0][::-1], L_SHAPE[1][::-1]), False),
    # degenerate polygons
    (1, 1, ([0, 2], [0, 2]), False),
    (1, 1, ([0, 2, 2, 0], [0, 0, 2]), False),
    (0, 0, ([], []), False),
])
def test_point_in_polygon(x, y, poly, inside):
    got = geo.is_point_in_polygon(x, y, *poly)
    assert got is inside
    assert geo.is_point_in_polygon(x, y, Vector(poly[0]), np.array(poly[1], dtype=float)) is inside


def test_point_in_polygon_refusals_name_the_parameter():
    with pytest.raises(TypeError, match="^argument 'x': must be real number, not str$"):
        geo.is_point_in_polygon("a", None, None, None)
    with pytest.raises(TypeError, match="^argument 'y': must be real number, not NoneType$"):
        geo.is_point_in_polygon(1, None, None, None)
    with pytest.raises(TypeError, match="^argument 'poly_x': 'NoneType' object cannot be converted to 'Sequence'$"):
        geo.is_point_in_polygon(1, 1, None, None)
    with pytest.raises(TypeError, match=f"^argument 'poly_y': {STR_MSG}$"):
        geo.is_point_in_polygon(1, 1, [0, 1, 2], "abc")
    with pytest.raises(TypeError, match="^argument 'poly_y': must be real number, not str$"):
        geo.is_point_in_polygon(1, 1, [0, 1, 2], [0, "a", 2])


# ---- Quaternion ----------------------------------------------------------------------------------------

def test_quaternion_class_identity():
    assert Quaternion.__module__ == "zorva"
    assert Quaternion.__name__ == "Quaternion"
    assert Quaternion.__text_signature__ == "(w, x, y, z)"
    assert "gimbal lock" in Quaternion.__doc__
    assert str(inspect.signature(Quaternion)) == "(w, x, y, z)"
    for name, sig in [("norm", "($self)"), ("normalize", "($self)"), ("rotate_vector", "($self, v)")]:
        assert getattr(Quaternion, name).__text_signature__ == sig
    q = Quaternion(1, 2, 3, 4)
    for attr in ("w", "x", "y", "z"):
        assert not hasattr(q, attr)


@pytest.mark.parametrize("args,text", [
    ((1, 0, 0, 0), "Quaternion(w=1, x=0, y=0, z=0)"),
    ((0.5, -1, 2.25, 0), "Quaternion(w=0.5, x=-1, y=2.25, z=0)"),
    ((-0.0, NAN, INF, -INF), "Quaternion(w=-0, x=NaN, y=inf, z=-inf)"),
    ((1e21, 1e-7, True, 3), "Quaternion(w=1000000000000000000000, x=0.0000001, y=1, z=3)"),
])
def test_quaternion_repr(args, text):
    assert repr(Quaternion(*args)) == text
    assert str(Quaternion(*args)) == text


def test_quaternion_construction_errors():
    assert repr(Quaternion(z=4, y=3, x=2, w=1)) == "Quaternion(w=1, x=2, y=3, z=4)"
    with pytest.raises(TypeError, match=r"^Quaternion.__new__\(\) missing 1 required positional argument: 'z'$"):
        Quaternion(1, 2, 3)
    with pytest.raises(TypeError, match="^argument 'w': must be real number, not str$"):
        Quaternion("a", 0, 0, 0)
    with pytest.raises(TypeError, match="^argument 'y': must be real number, not list$"):
        Quaternion(1, 0, [], "z")
    with pytest.raises(TypeError):
        Quaternion(1, 2, 3, 4, 5)


def test_norm_and_normalize():
    q = Quaternion(1, 2, 2, 4)
    assert q.norm() == 5.0
    n = q.normalize()
    assert n is not q and repr(n) == "Quaternion(w=0.2, x=0.4, y=0.4, z=0.8)"
    assert repr(q) == "Quaternion(w=1, x=2, y=2, z=4)"
    zero = Quaternion(0, 0, 0, 0)
    assert zero.normalize() is not zero and repr(zero.normalize()) == "Quaternion(w=0, x=0, y=0, z=0)"
    # The squared norm underflows to zero: the components come back as they are.
    tiny = Quaternion(1e-200, 0, 0, 0)
    assert repr(tiny.normalize()) == repr(tiny)
    assert math.isnan(Quaternion(NAN, 0, 0, 0).norm())


UNIT = [(1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)]


def quat_product(a, b):
    """The Hamilton product as the matrix of left multiplication by a."""
    w, x, y, z = a
    m = np.array([[w, -x, -y, -z], [x, w, -z, y], [y, z, w, -x], [z, -y, x, w]], dtype=float)
    return m @ np.array(b, dtype=float)


def components(q):
    text = repr(q)[len("Quaternion("):-1]
    return [float(part.split("=")[1].replace("NaN", "nan")) for part in text.split(", ")]


def test_hamilton_product():
    assert repr(Quaternion(*UNIT[1]) * Quaternion(*UNIT[2])) == "Quaternion(w=0, x=0, y=0, z=1)"
    assert repr(Quaternion(*UNIT[2]) * Quaternion(*UNIT[1])) == "Quaternion(w=0, x=0, y=0, z=-1)"
    rng = np.random.default_rng(4)
    for _ in range(20):
        a, b = rng.standard_normal(4), rng.standard_normal(4)
        np.testing.assert_allclose(components(Quaternion(*a) * Quaternion(*b)), quat_product(a, b), rtol=1e-13,
                                   atol=1e-15)
    q = Quaternion(1, 2, 3, 4)
    r = q
    r *= Quaternion(0, 1, 0, 0)
    assert r is not q and repr(q) == "Quaternion(w=1, x=2, y=3, z=4)"


@pytest.mark.parametrize("expr", [lambda q: q * 2, lambda q: 2 * q, lambda q: q * None,
                                  lambda q: q + q, lambda q: q * 1.5])
def test_no_other_products(expr):
    with pytest.raises(TypeError, match="^unsupported operand type"):
        expr(Quaternion(1, 0, 0, 0))


def rotation_matrix(axis, angle):
    """Rodrigues' formula."""
    k = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(angle) * kx + (1 - math.cos(angle)) * kx @ kx


def test_rotation_against_rotation_matrices():
    rng = np.random.default_rng(8)
    for _ in range(25):
        axis, angle, v = rng.standard_normal(3), rng.uniform(-math.pi, math.pi), rng.standard_normal(3)
        k = axis / np.linalg.norm(axis)
        q = Quaternion(math.cos(angle / 2), *(math.sin(angle / 2) * k))
        got = q.rotate_vector(Vector(v))
        assert type(got) is Vector and len(got) == 3
        np.testing.assert_allclose(values(got), rotation_matrix(axis, angle) @ v, rtol=1e-12, atol=1e-12)
        # Not normalised first: a quaternion of norm 2 also scales by 4.
        q2 = Quaternion(*(2 * np.array(components(q))))
        np.testing.assert_allclose(values(q2.rotate_vector(Vector(v))), 4 * (rotation_matrix(axis, angle) @ v),
                                   rtol=1e-12, atol=1e-12)


def test_rotation_closed_forms():
    assert Quaternion(1, 0, 0, 0).rotate_vector(Vector([1, 0, 0])).to_list() == [1.0, 0.0, 0.0]
    assert Quaternion(2, 0, 0, 0).rotate_vector(Vector([1, 0, 0])).to_list() == [4.0, 0.0, 0.0]
    assert Quaternion(0, 0, 0, 1).rotate_vector(Vector([1, 2, 3])).to_list() == [-1.0, -2.0, 3.0]
    h = math.sqrt(0.5)
    x, y, z = Quaternion(h, 0, 0, h).rotate_vector(Vector([1, 0, 0])).to_list()
    assert abs(x) < 1e-15 and y == 1.0000000000000002 and z == 0.0
    # a virtual vector is read through its values
    assert Quaternion(0, 0, 0, 1).rotate_vector(Vector.arange(1, 4)).to_list() == [-1.0, -2.0, 3.0]


def test_rotate_vector_refusals():
    q = Quaternion(1, 0, 0, 0)
    with pytest.raises(TypeError, match="^argument 'v': 'list' object cannot be converted to 'Vector'$"):
        q.rotate_vector([1, 0, 0])
    for n in (0, 2, 4):
        with pytest.raises(ValueError, match="^Can only rotate 3D vectors$"):
            q.rotate_vector(Vector(list(range(n))))
    v = Vector([1.0, 2.0, 3.0])
    assert outcome_while_assigned(v, lambda: q.rotate_vector(v)) == "RuntimeError: Already mutably borrowed"
