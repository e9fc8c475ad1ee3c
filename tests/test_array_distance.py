"""Distances and correlations of array rows: Array.distance (Vector and Array
queries), Array.cdist and geometry.cdist against the NumPy formula, and the
correlation matrix (Array method and stats function) against np.corrcoef."""

import numpy as np
import pytest

import zorva.geometry as geo
import zorva.stats as zs
from zorva import Array, Vector

from support import array_outcome_while_assigned, array_values, same, values


def rand(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape) * 3.0


def arr(x):
    return Array.from_numpy(np.ascontiguousarray(x))


def numpy_cdist(a, b):
    """The squares added coordinate by coordinate from -0.0: the order the
    engine keeps, so the comparison is bit for bit."""
    s = np.full((a.shape[0], b.shape[0]), -0.0)
    for k in range(a.shape[1]):
        d = a[:, k][:, None] - b[:, k][None, :]
        s = s + d * d
    return np.sqrt(s)


@pytest.mark.parametrize("m, n, d", [(1, 1, 1), (2, 4, 3), (3, 5, 2), (17, 9, 64), (40, 33, 3), (0, 4, 3),
                                     (4, 0, 3), (2, 3, 0), (300, 257, 5)])
def test_cdist_against_numpy(m, n, d):
    a, b = rand((m, d), m), rand((n, d), n + 7)
    expected = numpy_cdist(a, b)
    for got in (geo.cdist(arr(a), arr(b)), geo.cdist(b=arr(b), a=arr(a)), arr(a).cdist(arr(b)),
                arr(a).distance(arr(b))):
        assert got.shape == [m, n] and got.dtype == "float64"
        same(array_values(got), expected)


def test_cdist_examples_and_views():
    ones = geo.cdist(Array([[0, 0], [1, 1]]), Array([[1, 0], [0, 1]]))
    assert ones.to_list() == [[1.0, 1.0], [1.0, 1.0]]
    a, b = rand((6, 8), 1), rand((5, 8), 2)
    same(array_values(arr(a)[::-1, ::2].cdist(arr(b)[:, ::2])), numpy_cdist(a[::-1, ::2], b[:, ::2]))
    same(array_values(arr(b).cdist(arr(a))), array_values(arr(a).cdist(arr(b))).T)


@pytest.mark.parametrize("sa, sb, message", [
    ((2, 3), (4, 2), "Point dimensions must match"),
    ((3,), (4, 3), "Inputs must be 2D Arrays"),
    ((2, 3), (2, 2, 3), "Inputs must be 2D Arrays"),
])
def test_cdist_shape_errors(sa, sb, message):
    a, b = Array.zeros_nd(list(sa)), Array.zeros_nd(list(sb))
    for call in (lambda: geo.cdist(a, b), lambda: a.cdist(b), lambda: a.distance(b)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message


def test_cdist_argument_errors():
    a = Array([[1.0, 2.0]])
    with pytest.raises(TypeError, match="^argument 'other': 'list' object cannot be converted to 'Array'$"):
        a.cdist([[1.0, 2.0]])
    with pytest.raises(TypeError, match="^argument 'a': 'list' object cannot be converted to 'Array'$"):
        geo.cdist([[1.0, 2.0]], a)
    with pytest.raises(TypeError, match="^argument 'b': 'Vector' object cannot be converted to 'Array'$"):
        geo.cdist(a, Vector([1.0, 2.0]))
    assert geo.cdist.__text_signature__ == "(a, b)"
    assert array_outcome_while_assigned(a, lambda: geo.cdist(a, a)) == "RuntimeError: Already mutably borrowed"


# ---- distance to a Vector -------------------------------------------------------------

def test_distance_to_a_vector():
    r = Array([[0, 0], [3, 4]]).distance(Vector([0, 0]))
    assert isinstance(r, Vector) and r.to_list() == [0, 5]
    assert Array([[0, 0], [3, 4]]).distance(Array([[0, 0]])).to_list() == [[0], [5]]
    assert Array([1, 4, 6]).distance(Vector([5])).to_list() == [4, 1, 1]
    same(values(Array.zeros(3, 0).distance(Vector([]))), [-0.0] * 3)


@pytest.mark.parametrize("rows", [5, 8191, 8192, 20000])
def test_distance_rows_against_numpy(rows):
    x, q = rand((rows, 6), rows), rand((6,), 1)
    expected = numpy_cdist(x, q[None, :])[:, 0]
    same(values(arr(x).distance(Vector(q.tolist()))), expected)
    same(values(arr(x)[::-1].distance(Vector(q.tolist()))), expected[::-1])


def test_virtual_queries_match_stored_ones():
    n = 10000  # long enough for a Range to stay virtual
    x = rand((5, n), 3)
    stored = values(arr(x).distance(Vector(np.arange(float(n)).tolist())))
    same(values(arr(x).distance(Vector.arange(0, n))), stored)


@pytest.mark.parametrize("receiver, query, exc, message", [
    (Array([1, 4, 6]), Vector([5, 5]), ValueError, "Dimension mismatch between Array columns and query Vector"),
    (Array([[1, 2]]), [1, 2], TypeError, "Query must be a Vector or Array"),
    (Array([[1, 2]]), 1.0, TypeError, "Query must be a Vector or Array"),
    # Three dimensions are not a matrix of points.
    (Array.zeros(2, 3, 4), Vector([0, 0, 0]), ValueError, "Expected an Array of at most 2 dimensions, got 3"),
    (Array.zeros(2, 3, 0), Vector([0, 0, 0]), ValueError, "Expected an Array of at most 2 dimensions, got 3"),
])
def test_distance_errors(receiver, query, exc, message):
    with pytest.raises(exc) as e:
        receiver.distance(query)
    assert str(e.value) == message


def test_distance_with_a_query_being_assigned():
    a, q = Array([[1.0, 2.0]]), Array([[0.0, 0.0]])
    assert array_outcome_while_assigned(q, lambda: a.distance(q)) == "TypeError: Query must be a Vector or Array"


# ---- correlation matrix ----------------------------------------------------------------

@pytest.mark.parametrize("shape", [(2, 3), (3, 50), (9, 1000), (40, 7)])
def test_correlation_matrix_against_numpy(shape):
    x = rand(shape, shape[0])
    for got in (arr(x).correlation_matrix(), zs.correlation_matrix(arr(x)), zs.correlation_matrix(arr=arr(x))):
        assert got.shape == [shape[0], shape[0]]
        r = array_values(got)
        np.testing.assert_allclose(r, np.corrcoef(x), rtol=1e-12, atol=1e-14)
        assert np.all(np.diag(r) == 1.0) and np.array_equal(r, r.T)


def test_correlation_matrix_examples():
    assert Array([[1, 2, 3], [2, 4, 6], [3, 2, 1]]).correlation_matrix().to_list() == [
        [1, 1, -1], [1, 1, -1], [-1, -1, 1]]
    assert zs.correlation_matrix(Array([[1, 2, 3], [1, 2, 2]])).to_list() == [
        [1.0, 0.8660254037844387], [0.8660254037844387, 1.0]]
    assert Array([[2, 2, 2], [1, 2, 4]]).correlation_matrix().to_list() == [[1, 0], [0, 1]]
    assert Array.zeros(0, 4).correlation_matrix().shape == [0, 0]


def test_correlation_matrix_of_views_matches_copies():
    x = rand((8, 30), 6)
    same(array_values(arr(x)[::-2, 1::3].correlation_matrix()),
         array_values(arr(x[::-2, 1::3]).correlation_matrix()))


@pytest.mark.parametrize("a, message", [
    (Array([1, 2, 3]), "Array must be 2D"), (Array.zeros(2, 2, 2), "Array must be 2D"),
    (Array([[1], [2], [3]]), "Need at least 2 observations per variable"),
])
def test_correlation_matrix_errors(a, message):
    for call in (a.correlation_matrix, lambda: zs.correlation_matrix(a)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    with pytest.raises(TypeError, match="^argument 'arr': 'list' object cannot be converted to 'Array'$"):
        zs.correlation_matrix([[1, 2], [3, 4]])
