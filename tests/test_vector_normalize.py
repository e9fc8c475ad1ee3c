"""sigmoid, softmax and standardize of Vector."""

import math

import numpy as np
import pytest

import zorva
from zorva.vector import Vector
from support import LIMIT, RANGE_MSG

RANGE_REFUSAL = RANGE_MSG.format(LIMIT + 1, 2)
NAN = float("nan")
INF = float("inf")


def same(a, b):
    """Element-wise equality with NaN equal to NaN."""
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@pytest.mark.parametrize("values, expected", [
    ([0, INF, -INF, NAN, -1000], [0.5, 1.0, 0.0, NAN, 0.0]),
    ([], []),
    ([2.0], [1 / (math.exp(-2.0) + 1)]),
])
def test_sigmoid_values(values, expected):
    assert same(Vector(values).sigmoid().to_list(), expected)


@pytest.mark.parametrize("values, expected", [
    ([], []),
    ([5], [1.0]),
    ([1000, 1000], [0.5, 0.5]),
    ([1, NAN], [NAN, NAN]),
    ([INF, 1], [NAN, NAN]),
    ([-INF, -INF], [NAN, NAN]),
])
def test_softmax_edges(values, expected):
    assert same(Vector(values).softmax().to_list(), expected)


@pytest.mark.parametrize("n", [3, 32, 33, 8191, 8192, 100_003])
def test_softmax_against_numpy(n):
    a = np.sin(np.arange(n) * 0.37) * 30
    e = np.exp(a - a.max())
    got = np.array(Vector(a).softmax().to_list())
    np.testing.assert_allclose(got, e / e.sum(), rtol=1e-13, atol=0)
    assert abs(got.sum() - 1.0) < 1e-12


@pytest.mark.parametrize("values, expected", [
    ([], []),
    ([7], [7.0]),
    ([3, 3, 3], [3.0, 3.0, 3.0]),
    ([1, 2, 3], [-1.0, 0.0, 1.0]),
    ([0, 1, 2, 3, 4], [(x - 2) / math.sqrt(2.5) for x in range(5)]),
])
def test_standardize_edges(values, expected):
    assert Vector(values).standardize().to_list() == expected


@pytest.mark.parametrize("n", [33, 8191, 8192, 100_003])
def test_standardize_against_numpy(n):
    a = np.cos(np.arange(n) * 0.11) * 5 + 3
    got = np.array(Vector(a).standardize().to_list())
    np.testing.assert_allclose(got, (a - a.mean()) / a.std(ddof=1), rtol=1e-11, atol=1e-12)


def test_parallel_and_sequential_sigmoid_agree():
    a = np.linspace(-40, 40, 8192)
    short = Vector(a[:8191]).sigmoid().to_list()
    long = Vector(a).sigmoid().to_list()
    assert short == long[:8191]


def test_receiver_is_unchanged():
    v = Vector([1.0, 2.0, 4.0])
    for f in (Vector.sigmoid, Vector.softmax, Vector.standardize):
        f(v)
    assert v.to_list() == [1.0, 2.0, 4.0]


def test_huge_range():
    big = Vector.arange(0, LIMIT + 1)
    s = big.sigmoid()
    assert repr(s).startswith("Vector([Projected: ") and len(s) == LIMIT + 1
    assert s[LIMIT].to_python() == 1.0
    for method in (Vector.softmax, Vector.standardize):
        with pytest.raises(zorva.FatalError) as info:
            method(big)
        assert str(info.value) == RANGE_REFUSAL


def test_projected_inputs_give_projected_results():
    p = Vector.arange(0, 300_000_000)[::1] * 0.0 + 1.0  # a constant projected vector
    assert repr(p).startswith("Vector([Projected: ")
    # Constant: zero variance gives the receiver's own values back.
    st = p.standardize()
    assert repr(st).startswith("Vector([Projected: ") and st[123].to_python() == 1.0
    sm = p.softmax()
    assert repr(sm).startswith("Vector([Projected: ")
    assert sm[0].to_python() == pytest.approx(1 / 300_000_000, rel=1e-12)


@pytest.mark.parametrize("name", ["sigmoid", "softmax", "standardize"])
def test_signatures(name):
    import inspect
    assert str(inspect.signature(getattr(Vector, name))) == "(self, /)"
    assert getattr(Vector, name).__text_signature__ == "($self)"
