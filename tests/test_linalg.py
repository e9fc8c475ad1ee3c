"""The linalg submodule and the Array linear-algebra methods against
numpy.linalg: random well-conditioned matrices as row-major arrays,
transposed views and strided views; identities of the decompositions (never
comparing eigenvector or singular-vector signs); the fixed examples; every
message.

Skipped until the Array class carries the linear-algebra methods."""

import math
import threading

import numpy as np
import pytest

import zorva

Array = getattr(zorva, "Array", None)
if Array is None or not hasattr(Array, "inv"):
    pytest.skip("the Array linear-algebra methods are not built yet", allow_module_level=True)

from zorva import Vector  # noqa: E402

LINALGS = [zorva.linalg, zorva.array.linalg]
NOT_PD = "Not PD"
NOT_2D = "to_mat only supported for 2D arrays"


def values(a):
    """An Array's elements as a NumPy array of its shape."""
    return np.array(a.to_flat_list(), dtype=np.float64).reshape(a.shape)


def vec(v):
    assert type(v) is Vector
    return np.array(v.to_list(), dtype=np.float64)


def rng(seed):
    return np.random.default_rng(seed)


def well_conditioned(n, seed=0):
    m = rng(seed).uniform(-1, 1, (n, n))
    return m + n * np.eye(n)


def spd(n, seed=0):
    b = rng(seed).uniform(-1, 1, (n, n))
    return b.T @ b + n * np.eye(n)


def symmetric(n, seed=0):
    b = rng(seed).uniform(-1, 1, (n, n))
    return b + b.T


# The same logical matrix in three layouts.
def row_major(m):
    return Array.from_numpy(np.ascontiguousarray(m))


def transposed(m):
    return Array.from_numpy(np.ascontiguousarray(m.T)).t()


def strided(m):
    r, c = m.shape
    big = np.full((2 * r + 1, 3 * c + 2), -777.0)
    big[2 * r - 1::-2, 1:3 * c:3] = m  # rows stored bottom-up, every third column
    a = Array.from_numpy(big)[2 * r - 1::-2, 1:3 * c:3] if r else Array.from_numpy(m)
    np.testing.assert_array_equal(values(a), m)
    return a


LAYOUTS = [row_major, transposed, strided]
LAYOUT_IDS = ["row-major", "transposed", "strided"]
SIZES = [1, 4, 30, 120]


def close(got, want, tol=1e-10):
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * max(1.0, np.abs(want).max(initial=0.0)))


# ---- against numpy.linalg ----------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("n", SIZES)
def test_inv_det_solve_against_numpy(layout, n):
    m = well_conditioned(n, n)
    a = layout(m)
    inv = a.inv()
    assert inv.shape == [n, n]
    close(values(inv), np.linalg.inv(m))
    assert math.isclose(a.det(), np.linalg.det(m), rel_tol=1e-10)
    for k in (1, 3):
        b = rng(k).uniform(-1, 1, (n, k))
        x = a.solve(layout(b))
        assert x.shape == [n, k]
        close(values(x), np.linalg.solve(m, b))
    for la in LINALGS:
        close(values(la.inv(a)), values(inv), 1e-15)
        assert la.det(a) == a.det()


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("n", SIZES)
def test_cholesky_against_numpy(layout, n):
    m = spd(n, n)
    low = values(layout(m).cholesky())
    close(low, np.linalg.cholesky(m))
    assert np.all(np.triu(low, 1) == 0)
    close(low @ low.T, m)


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("n", SIZES)
def test_eigh_identities(layout, n):
    m = symmetric(n, n)
    w, v = layout(m).eigh()
    w, v = vec(w), values(v)
    assert np.all(np.diff(w) >= 0)
    close(w, np.linalg.eigvalsh(m))
    close(m @ v, v * w, 1e-9)
    close(v.T @ v, np.eye(n))


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("shape", [(3, 2), (2, 3), (1, 5), (40, 40), (90, 25), (25, 90)])
def test_svd_qr_pinv_against_numpy(layout, shape):
    m = rng(sum(shape)).uniform(-1, 1, shape)
    k = min(shape)
    u, s, vt = layout(m).svd()
    u, s, vt = values(u), vec(s), values(vt)
    assert u.shape == (shape[0], k) and s.shape == (k,) and vt.shape == (k, shape[1])
    assert np.all(s >= 0) and np.all(np.diff(s) <= 0)
    close(s, np.linalg.svd(m, compute_uv=False))
    close((u * s) @ vt, m)
    close(u.T @ u, np.eye(k))
    q, r = layout(m).qr()
    q, r = values(q), values(r)
    assert q.shape == (shape[0], k) and r.shape == (k, shape[1])
    close(q.T @ q, np.eye(k))
    close(q @ r, m)
    assert np.all(np.abs(np.tril(r, -1)) < 1e-12)
    close(values(layout(m).pseudo_inv()), np.linalg.pinv(m))
    assert layout(m).rank() == np.linalg.matrix_rank(m) == k


@pytest.mark.parametrize("r", [1, 3, 10])
def test_rank_deficient_products(r):
    m = rng(r).uniform(-1, 1, (25, r)) @ rng(r + 1).uniform(-1, 1, (r, 18))
    a = Array.from_numpy(m)
    assert a.rank() == r
    p = values(a.pseudo_inv())
    close(p, np.linalg.pinv(m, rcond=1e-10), 1e-8)
    # The Moore-Penrose conditions.
    close(m @ p @ m, m, 1e-9)
    close(p @ m @ p, p, 1e-9)
    close(m @ p, (m @ p).T, 1e-9)
    close(p @ m, (p @ m).T, 1e-9)


# ---- fixed examples -----------------------------------------------------------------------------

def test_examples():
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    assert a.det() == -2.0
    close(values(a.inv()), [[-2, 1], [1.5, -0.5]], 1e-14)
    close(values(a.solve(Array([[5.0], [6.0]]))), [[-4], [4.5]], 1e-14)
    assert values(a.solve(Array([[5.0, 1.0], [6.0, 0.0]]))).shape == (2, 2)
    singular = Array([[1.0, 2.0], [2.0, 4.0]])
    d = singular.det()
    assert d == 0 and math.copysign(1, d) == -1
    assert not np.all(np.isfinite(values(singular.inv())))
    assert Array([[1e200, 0.0], [0.0, 1e200]]).det() == math.inf
    close(values(Array([[4.0, 2.0], [2.0, 3.0]]).cholesky()), [[2, 0], [1, math.sqrt(2)]], 1e-15)
    assert values(Array([[4.0, 100.0], [2.0, 3.0]]).cholesky()).tolist() == \
        values(Array([[4.0, 2.0], [2.0, 3.0]]).cholesky()).tolist()
    w, v = Array([[2.0, 100.0], [1.0, 2.0]]).eigh()
    close(vec(w), [1, 3], 1e-14)
    v = values(v)
    h = 1 / math.sqrt(2)
    close(np.abs(v), [[h, h], [h, h]], 1e-14)
    assert Array.eye(3).rank() == 3
    assert singular.rank() == 1
    assert Array([[1e-12]]).rank() == 0
    close(values(singular.pseudo_inv()), np.array([[1, 2], [2, 4]]) / 25, 1e-14)
    assert Array([[1.0, 2.0], [3.0, 4.0]]).trace() == 5.0
    assert Array([[3.0, 4.0]]).norm_frobenius() == 5.0
    assert values(a.gram_matrix()).tolist() == [[10, 14], [14, 20]]
    assert values(a.t().gram_matrix()).tolist() == [[5, 11], [11, 25]]
    close(values(Array([[1.0, 2.0], [3.0, 4.0], [5.0, 9.0]]).covariance()), [[4, 7], [7, 13]], 1e-14)


@pytest.mark.parametrize("name", ["det", "inv", "eigh", "cholesky", "svd", "qr", "rank", "pseudo_inv"])
def test_empty_matrices(name):
    out = getattr(Array.from_numpy(np.zeros((0, 0))), name)()
    if name == "det":
        assert out == 1.0
    elif name == "rank":
        assert out == 0


# ---- messages -----------------------------------------------------------------------------------

CUBE = np.zeros((2, 2, 5))
ERRORS = [
    ("inv", np.zeros((2, 3)), ValueError, "inv requires square matrix, got [2, 3]"),
    ("det", np.array(1.0), ValueError, "det requires square matrix, got []"),
    ("cholesky", np.zeros(3), ValueError, "cholesky requires square matrix, got [3]"),
    ("eigh", np.zeros((2, 3)), ValueError, "eigh requires square matrix, got [2, 3]"),
    ("trace", np.zeros((2, 3)), ValueError, "trace requires square matrix, got [2, 3]"),
    ("cholesky", np.array([[1.0, 2.0], [2.0, 1.0]]), ValueError, NOT_PD),
    ("cholesky", np.array([[0.0]]), ValueError, NOT_PD),
    ("cholesky", np.array([[-1.0]]), ValueError, NOT_PD),
    ("cholesky", np.array([[math.nan, 0.0], [0.0, 1.0]]), ValueError, NOT_PD),
    ("covariance", np.zeros((1, 3)), ValueError, "Need at least 2 rows"),
    ("eigh", np.array([[math.nan, 0.0], [0.0, 1.0]]), ValueError, "Eigendecomposition did not converge"),
    ("svd", np.array([[math.nan, 0.0], [0.0, 1.0]]), ValueError, "SVD did not converge"),
    # Arrays that are not matrices are ordinary input: a ValueError.
    ("det", np.array([4.0]), ValueError, NOT_2D),
    ("inv", np.array([4.0]), ValueError, NOT_2D),
    ("cholesky", CUBE, ValueError, NOT_2D),
    ("eigh", CUBE, ValueError, NOT_2D),
    ("svd", np.zeros(3), ValueError, NOT_2D),
    ("qr", np.zeros(3), ValueError, NOT_2D),
    ("rank", np.zeros(3), ValueError, NOT_2D),
    ("pseudo_inv", np.zeros(3), ValueError, NOT_2D),
]


@pytest.mark.parametrize("name,data,kind,message", ERRORS)
def test_error_messages(name, data, kind, message):
    a = Array.from_numpy(data)
    with pytest.raises(kind) as e:
        getattr(a, name)()
    assert str(e.value) == message
    if hasattr(zorva.linalg, name):
        for la in LINALGS:
            with pytest.raises(kind) as e:
                getattr(la, name)(a)
            assert str(e.value) == message


@pytest.mark.parametrize("b,message", [
    (np.zeros((3, 1)), "b rows != A rows"),
    (np.array(1.0), "b rows != A rows"),
    (np.zeros(2), NOT_2D),
])
def test_solve_messages(b, message):
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(ValueError) as e:
        a.solve(Array.from_numpy(b))
    assert str(e.value) == message
    with pytest.raises(ValueError, match="solve requires square matrix, got \\[2, 3\\]"):
        Array.from_numpy(np.zeros((2, 3))).solve(Array.from_numpy(b))


@pytest.mark.parametrize("la", LINALGS)
@pytest.mark.parametrize("name", ["inv", "det", "rank", "transpose", "qr", "svd", "eigh", "cholesky", "pseudo_inv"])
def test_module_functions_take_only_arrays(la, name):
    with pytest.raises(TypeError) as e:
        getattr(la, name)([[1.0, 2.0], [3.0, 4.0]])
    assert str(e.value) == "argument 'a': 'list' object cannot be converted to 'Array'"


def test_solve_argument_types():
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    for la in LINALGS:
        with pytest.raises(TypeError) as e:
            la.solve(a, [[1.0], [2.0]])
        assert str(e.value) == "argument 'b': 'list' object cannot be converted to 'Array'"
        with pytest.raises(TypeError) as e:
            la.solve([[1.0]], [[1.0], [2.0]])  # a is converted first
        assert str(e.value) == "argument 'a': 'list' object cannot be converted to 'Array'"
    with pytest.raises(TypeError) as e:
        a.solve([[1.0], [2.0]])
    assert str(e.value) == "argument 'b': 'list' object cannot be converted to 'Array'"


# ---- the module objects and result types --------------------------------------------------------

def test_two_module_objects():
    assert zorva.linalg is not zorva.array.linalg
    assert zorva.linalg.inv is not zorva.array.linalg.inv
    names = ["inv", "det", "solve", "rank", "transpose", "qr", "svd", "eigh", "cholesky", "pseudo_inv"]
    for la in LINALGS:
        assert [n for n in names if callable(getattr(la, n, None))] == names
        assert la.__doc__.startswith("zorva.linalg — Linear Algebra routines.\n")
        assert la.inv.__text_signature__ == "(a)"
        assert la.solve.__text_signature__ == "(a, b)"


def test_result_types_and_transpose():
    m = rng(5).uniform(-1, 1, (3, 2))
    a = Array.from_numpy(m)
    u, s, vt = a.svd()
    assert type(u) is Array and type(s) is Vector and type(vt) is Array
    w, v = Array.from_numpy(symmetric(3)).eigh()
    assert type(w) is Vector and type(v) is Array
    assert isinstance(a.rank(), int) and isinstance(Array.eye(2).det(), float)
    for t in (a.t(), a.transpose(), zorva.linalg.transpose(a), zorva.array.linalg.transpose(a)):
        assert t.shape == [2, 3]
        np.testing.assert_array_equal(values(t), m.T)
    # A transposed view is read in its logical order.
    sq = well_conditioned(5)
    close(values(Array.from_numpy(sq).t().inv()), np.linalg.inv(sq).T)


def test_inputs_are_not_modified():
    m = spd(6)
    a = Array.from_numpy(m)
    for name in ["det", "inv", "cholesky", "eigh", "svd", "qr", "rank", "pseudo_inv", "trace", "norm_frobenius",
                 "gram_matrix", "covariance"]:
        getattr(a, name)()
        np.testing.assert_array_equal(values(a), m)


def test_concurrent_threads_get_their_own_results():
    mats = [well_conditioned(80, s) for s in range(4)]
    want = [values(Array.from_numpy(m).inv()) for m in mats]
    bad = []

    def work(i):
        for _ in range(5):
            got = values(Array.from_numpy(mats[i]).inv())
            if not np.array_equal(got, want[i]):
                bad.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []
