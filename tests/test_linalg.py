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
from support import json_per_thread_count, lock_progress, outcome_while_item_set, run_python  # noqa: E402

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


def row_recurrence(m):
    """The row-by-row Cholesky recurrence on Python floats, reading m's lower
    triangle: s = A[i][j] - L[i][0]L[j][0] - ... (k ascending), then the
    square root or the division."""
    n = m.shape[0]
    a, low = m.tolist(), [[0.0] * n for _ in range(n)]
    for i in range(n):
        li = low[i]
        for j in range(i + 1):
            lj, s = low[j], a[i][j]
            for k in range(j):
                s = s - li[k] * lj[k]
            if j == i:
                li[i] = math.sqrt(s)
            else:
                li[j] = s / lj[j]
    return np.array(low)


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("n", [1, 2, 16, 17, 33, 70])
def test_cholesky_has_the_bits_of_the_row_recurrence(layout, n):
    # Not symmetric: only the lower triangle may count.
    m = spd(n, n) + 0.01 * rng(n + 1).uniform(-1, 1, (n, n))
    got = values(layout(m).cholesky())
    assert np.array_equal(got.view(np.uint64), row_recurrence(m).view(np.uint64))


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


# ---- Gram and covariance matrices ----------------------------------------------------------------

def row_gaps(m):
    """The matrix as a column slice of a wider one: rows with gaps between them."""
    r, c = m.shape
    big = np.full((r, c + 3), -777.0)
    big[:, 1:c + 1] = m
    return Array.from_numpy(big)[:, 1:c + 1]


# Narrow products (up to 64 columns) run on the pool's own kernel, wider ones
# in BLAS; a tall matrix is split into parts of rows.
@pytest.mark.parametrize("layout", LAYOUTS + [row_gaps], ids=LAYOUT_IDS + ["row-gaps"])
@pytest.mark.parametrize("shape", [(1, 1), (1, 6), (9, 1), (7, 3), (65, 9), (3000, 50), (200, 64), (150, 65),
                                   (6, 200)])
def test_gram_and_covariance_against_numpy(layout, shape):
    r, c = shape
    m = rng(r + c).uniform(-1, 1, shape)
    g = values(layout(m).gram_matrix())
    close(g, m.T @ m, 1e-12)
    assert np.array_equal(g, g.T)
    # Small integers: every product and sum is exact, whatever the order.
    k = rng(r).integers(-8, 9, shape).astype(np.float64)
    assert np.array_equal(values(layout(k).gram_matrix()), k.T @ k)
    if r >= 2:
        cov = values(layout(m).covariance())
        close(cov, np.cov(m, rowvar=False).reshape(c, c), 1e-12)
        assert np.array_equal(cov, cov.T)


def test_gram_products_do_not_depend_on_the_thread_count():
    code = """
        import json
        import numpy as np
        from zorva import Array
        x = Array.from_numpy(np.random.default_rng(5).uniform(-1, 1, (20000, 30)))
        out = [x.gram_matrix(), x.covariance(), x.t() @ x, x[::3].t() @ x[::3], x[:, ::2].gram_matrix()]
        print(json.dumps([a.to_flat_list() for a in out]))
    """
    one, many = json_per_thread_count(code)
    assert one == many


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


def test_nan_flows_through_the_lu_operations():
    a = Array([[math.nan, 1.0], [1.0, 2.0]])
    for la in LINALGS:
        assert math.isnan(la.det(a))
        assert np.all(np.isnan(values(la.inv(a))))
        assert np.all(np.isnan(values(la.solve(a, Array([[1.0], [1.0]])))))
    # Only the lower triangle is read: a NaN above the diagonal changes nothing.
    upper = Array([[4.0, math.nan], [2.0, 3.0]])
    close(values(upper.cholesky()), [[2, 0], [1, math.sqrt(2)]], 1e-15)
    assert upper.is_positive_definite()
    close(vec(upper.eigh()[0]), np.linalg.eigvalsh([[4.0, 2.0], [2.0, 3.0]]), 1e-14)


@pytest.mark.parametrize("name", ["det", "inv", "eigh", "cholesky", "svd", "qr", "rank", "pseudo_inv"])
def test_empty_matrices(name):
    out = getattr(Array.from_numpy(np.zeros((0, 0))), name)()
    if name == "det":
        assert out == 1.0
    elif name == "rank":
        assert out == 0


@pytest.mark.parametrize("shape", [(3, 0), (0, 3)])
def test_factors_of_matrices_with_a_zero_dimension(shape):
    m, n = shape
    a = Array.from_numpy(np.zeros(shape))
    u, s, vt = a.svd()
    assert (u.shape, vec(s).size, vt.shape) == ([m, 0], 0, [0, n])
    q, r = a.qr()
    assert (q.shape, r.shape) == ([m, 0], [0, n])
    assert a.pseudo_inv().shape == [n, m]
    assert a.rank() == 0
    assert values(a.gram_matrix()).tolist() == np.zeros((n, n)).tolist()


# ---- positive definiteness ----------------------------------------------------------------------

PD_EXAMPLES = [
    ([[2.0, 0.0], [0.0, 3.0]], True),
    ([[4.0, 100.0], [2.0, 3.0]], True),  # only the lower triangle is read
    ([[4.0, 2.0], [100.0, 3.0]], False),
    ([[1.0, 2.0], [2.0, 1.0]], False),
    ([[0.0]], False),
    ([[-1.0]], False),
    ([[1e-300]], True),
    ([[math.nan, 0.0], [0.0, 1.0]], False),
    ([[1.0, 0.0], [0.0, math.nan]], False),
    ([[1.0, 0.0], [math.nan, 1.0]], False),
    (np.zeros((0, 0)), True),
    # anything that is not a square matrix answers False, never raises
    (np.zeros((2, 3)), False),
    (np.array([4.0]), False),
    (np.zeros(3), False),
    (np.array(1.0), False),
    (np.ones((2, 2, 5)), False),
]


@pytest.mark.parametrize("data,expected", PD_EXAMPLES)
def test_is_positive_definite_examples(data, expected):
    a = Array.from_numpy(np.asarray(data, dtype=np.float64))
    assert a.is_positive_definite() is expected
    if expected and a.ndim == 2:
        a.cholesky()
    elif a.ndim == 2 and a.shape[0] == a.shape[1]:
        with pytest.raises(ValueError, match="^Not PD$"):
            a.cholesky()


def numpy_says_pd(m):
    try:
        np.linalg.cholesky(np.tril(m) + np.tril(m, -1).T)
        return True
    except np.linalg.LinAlgError:
        return False


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("make,n", [(spd, 5), (spd, 60), (symmetric, 5), (symmetric, 60), (well_conditioned, 40)])
def test_is_positive_definite_agrees_with_numpy(layout, make, n):
    m = make(n, n + 1)
    assert layout(m).is_positive_definite() is numpy_says_pd(m)
    # A transposed view is judged by its own lower triangle: the upper one of m.
    assert Array.from_numpy(m).t().is_positive_definite() is numpy_says_pd(m.T)


# Both sizes of the library's gate: the unblocked factorisation and, past 400
# rows, the recursive one.
@pytest.mark.parametrize("n", [30, 450])
def test_is_positive_definite_on_a_nearly_singular_matrix(n):
    m = spd(n, 3)
    w, v = np.linalg.eigh(m)
    w[0] = -1e-9 * w[-1]  # one slightly negative eigenvalue
    bad = (v * w) @ v.T
    assert not Array.from_numpy(bad).is_positive_definite()
    w[0] = 1e-6 * w[-1]
    assert Array.from_numpy((v * w) @ v.T).is_positive_definite()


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
    ("svd", np.array([[1.0, math.inf], [0.0, 1.0]]), ValueError, "SVD did not converge"),
    ("rank", np.array([[1.0, 0.0], [math.nan, 1.0]]), ValueError, "SVD did not converge"),
    ("pseudo_inv", np.array([[1.0, 0.0, -math.inf]]), ValueError, "SVD did not converge"),
    ("eigh", np.array([[1.0, 0.0], [math.inf, 1.0]]), ValueError, "Eigendecomposition did not converge"),
    # Arrays that are not matrices are ordinary input: a ValueError.
    ("det", np.array([4.0]), ValueError, NOT_2D),
    ("inv", np.array([4.0]), ValueError, NOT_2D),
    ("cholesky", CUBE, ValueError, NOT_2D),
    ("eigh", CUBE, ValueError, NOT_2D),
    ("svd", np.zeros(3), ValueError, NOT_2D),
    ("qr", np.zeros(3), ValueError, NOT_2D),
    ("rank", np.zeros(3), ValueError, NOT_2D),
    ("pseudo_inv", np.zeros(3), ValueError, NOT_2D),
    ("solve", np.array([4.0]), ValueError, NOT_2D),
    ("trace", np.array(2.0), ValueError, "trace requires square matrix, got []"),
    # Lengths beyond LAPACK's 32-bit integers (the arrays hold no element).
    ("svd", np.zeros((2**31, 0)), ValueError, "Matrix of shape [2147483648, 0] is too large for LAPACK"),
    ("qr", np.zeros((0, 2**31)), ValueError, "Matrix of shape [0, 2147483648] is too large for LAPACK"),
    ("rank", np.zeros((2**31, 0)), ValueError, "Matrix of shape [2147483648, 0] is too large for LAPACK"),
    ("pseudo_inv", np.zeros((0, 2**31)), ValueError, "Matrix of shape [0, 2147483648] is too large for LAPACK"),
]


@pytest.mark.parametrize("name,data,kind,message", ERRORS)
def test_error_messages(name, data, kind, message):
    a = Array.from_numpy(data)
    call = (lambda x: x.solve(Array([[1.0]]))) if name == "solve" else (lambda x: getattr(x, name)())
    with pytest.raises(kind) as e:
        call(a)
    assert str(e.value) == message
    if name == "solve":
        return
    if hasattr(zorva.linalg, name):
        for la in LINALGS:
            with pytest.raises(kind) as e:
                getattr(la, name)(a)
            assert str(e.value) == message


@pytest.mark.parametrize("b,message", [
    (np.zeros((3, 1)), "b rows != A rows"),
    (np.array(1.0), "b rows != A rows"),
    (np.zeros(2), NOT_2D),
    (np.zeros((2, 2, 1)), NOT_2D),
])
def test_solve_messages(b, message):
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(ValueError) as e:
        a.solve(Array.from_numpy(b))
    assert str(e.value) == message
    for la in LINALGS:
        with pytest.raises(ValueError) as e:
            la.solve(a, Array.from_numpy(b))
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


def test_solve_with_no_rows_and_too_many_columns():
    empty = Array.from_numpy(np.zeros((0, 0)))
    assert empty.solve(Array.from_numpy(np.zeros((0, 5)))).shape == [0, 5]
    with pytest.raises(ValueError) as e:
        empty.solve(Array.from_numpy(np.zeros((0, 2**31))))
    assert str(e.value) == "Matrix of shape [0, 2147483648] is too large for LAPACK"


# ---- doc strings and signatures -----------------------------------------------------------------

METHOD_DOCS = [
    ("inv", "($self)", "Compute the inverse of a square matrix."),
    ("solve", "($self, b)", "Solve the linear system Ax = B for x."),
    ("transpose", "($self)", "Return the transpose of the matrix."),
    ("t", "($self)", "Shortcut for transpose."),
    ("det", "($self)", "Compute the determinant of a square matrix."),
    ("rank", "($self)", "Estimate the rank of the matrix using SVD."),
    ("trace", "($self)", "Compute the trace (sum of diagonal elements) of a square matrix."),
    ("norm_frobenius", "($self)", None),
    ("qr", "($self)", "QR decomposition"),
    ("svd", "($self)", "Singular value decomposition A = U * diag(S) * V^T."),
    ("eigh", "($self)", "Eigenvalues and eigenvectors of a symmetric matrix."),
    ("cholesky", "($self)", "Cholesky decomposition of a positive-definite symmetric matrix."),
    ("pseudo_inv", "($self)", "Compute the Moore-Penrose pseudo-inverse of the matrix using SVD."),
    ("gram_matrix", "($self)", None),
    ("covariance", "($self)", None),
    ("is_positive_definite", "($self)", "Whether the matrix is symmetric positive definite"),
]


@pytest.mark.parametrize("name,signature,opening", METHOD_DOCS)
def test_method_signatures_and_docs(name, signature, opening):
    method = getattr(Array, name)
    assert method.__text_signature__ == signature
    if opening is None:
        assert method.__doc__ is None
    else:
        assert method.__doc__.startswith(opening)


def test_method_docs_name_their_results():
    assert "LU decomposition with partial pivoting" in Array.inv.__doc__
    assert ">>> za.Array([[1, 2], [3, 4]]).inv()" in Array.inv.__doc__
    assert "za.Array([[5], [6]])" in Array.solve.__doc__
    assert "(U, S, V_T)" in Array.svd.__doc__ and "Vector" in Array.svd.__doc__
    assert "(vals, vecs)" in Array.eigh.__doc__ and "columns" in Array.eigh.__doc__
    assert "A = LL^T" in Array.cholesky.__doc__ and "lower triangular L" in Array.cholesky.__doc__
    assert "(Q, R)" in Array.qr.__doc__


def test_doc_examples_show_what_they_compute():
    za = zorva.array
    assert repr(za.Array([[1, 2], [3, 4]]).inv()) in Array.inv.__doc__.replace("\n    ", "\n")
    assert repr(za.Array([[1, 2], [3, 4]]).solve(za.Array([[5], [6]]))) in Array.solve.__doc__.replace("\n    ", "\n")


def test_block_order_of_the_methods():
    names = ["inv", "solve", "transpose", "t", "det", "rank", "trace", "norm_frobenius", "qr", "svd", "eigh",
             "cholesky", "pseudo_inv", "gram_matrix", "covariance"]
    listed = [n for n in Array.__dict__ if n in names]
    assert listed == names


@pytest.mark.parametrize("la", LINALGS)
def test_module_doc_and_function_signatures(la):
    lines = la.__doc__.rstrip("\n").split("\n")
    assert lines[:2] == ["zorva.linalg — Linear Algebra routines.", ""]
    assert "dense linear-algebra library" in lines[2] and lines[3:5] == ["", "Functions:"]
    listed = lines[5:]
    assert [line.split("`")[1] for line in listed] == \
        ["inv(a)", "det(a)", "solve(a, b)", "qr(a)", "svd(a)", "eigh(a)", "cholesky(a)", "pseudo_inv(a)"]
    assert "- `inv(a)`: Matrix Inversion (LU Decomposition)" in listed
    assert "- `solve(a, b)`: Solve linear system Ax = B" in listed
    assert la.__all__ == ["inv", "det", "solve", "rank", "transpose", "qr", "svd", "eigh", "cholesky", "pseudo_inv"]
    for name in la.__all__:
        f = getattr(la, name)
        assert f.__doc__ is None
        assert f.__text_signature__ == ("(a, b)" if name == "solve" else "(a)")
        assert f.__module__ == "linalg"


def test_keywords_and_argument_counts():
    a = Array([[2.0, 1.0], [1.0, 3.0]])
    b = Array([[1.0], [2.0]])
    for la in LINALGS:
        np.testing.assert_array_equal(values(la.solve(b=b, a=a)), values(a.solve(b)))
        assert la.det(a=a) == a.det()
        with pytest.raises(TypeError):
            la.det()
        with pytest.raises(TypeError):
            la.det(a, a)
    np.testing.assert_array_equal(values(a.solve(b=b)), values(a.solve(b)))
    with pytest.raises(TypeError):
        a.det(a)
    with pytest.raises(TypeError):
        a.solve()


# ---- borrows and the interpreter lock -----------------------------------------------------------

# Every entry point, as (name, call(a, other)) with `a` the array under test
# and `other` a second square array of the same size.
ENTRY_POINTS = [(name, lambda a, o, name=name: getattr(a, name)())
                for name, _, _ in METHOD_DOCS if name != "solve"]
ENTRY_POINTS += [("solve", lambda a, o: a.solve(o)), ("solve b", lambda a, o: o.solve(a))]
ENTRY_POINTS += [(f"{tag} {name}", lambda a, o, la=la, name=name: getattr(la, name)(a))
                 for tag, la in (("linalg", zorva.linalg), ("array.linalg", zorva.array.linalg))
                 for name in la.__all__ if name != "solve"]
ENTRY_POINTS += [("linalg solve b", lambda a, o: zorva.linalg.solve(o, a)),
                 ("array.linalg solve", lambda a, o: zorva.array.linalg.solve(a, o))]


@pytest.mark.parametrize("call", [c for _, c in ENTRY_POINTS], ids=[n for n, _ in ENTRY_POINTS])
def test_an_array_being_mutated_is_refused(call):
    a = Array([[4.0, 1.0], [1.0, 3.0]])
    other = Array([[2.0, 0.0], [0.0, 2.0]])
    outcome = outcome_while_item_set(a, (1, 1), lambda: call(a, other))
    assert outcome == "RuntimeError: Already mutably borrowed"
    assert values(a).tolist() == [[4.0, 1.0], [1.0, 1.0]]
    call(a, other)  # the borrow was given back


LOCK_SETUP = """
    import numpy as np
    import zorva
    from zorva import Array
    n = 600
    r = np.random.default_rng(1).uniform(-1, 1, (n, n))
    a = Array.from_numpy(r.T @ r + n * np.eye(n))
    c = Array.from_numpy(r + n * np.eye(n))
    b = Array.from_numpy(r[:, :3].copy())
    first = a[0, 0]
"""
RELEASING = {
    "det": "a.det()", "inv": "a.inv()", "solve": "a.solve(b)", "solve b": "c.solve(a)", "cholesky": "a.cholesky()",
    "eigh": "a.eigh()", "rank": "a.rank()", "svd": "a.svd()", "pseudo_inv": "a.pseudo_inv()", "qr": "a.qr()",
    "fn det": "zorva.linalg.det(a)", "fn inv": "zorva.array.linalg.inv(a)", "fn solve": "zorva.linalg.solve(a, b)",
    "fn solve b": "zorva.array.linalg.solve(c, a)", "fn cholesky": "zorva.linalg.cholesky(a)",
    "fn eigh": "zorva.array.linalg.eigh(a)", "fn rank": "zorva.linalg.rank(a)",
    "fn svd": "zorva.array.linalg.svd(a)", "fn pseudo_inv": "zorva.linalg.pseudo_inv(a)",
    "fn qr": "zorva.array.linalg.qr(a)",
}
HOLDING = {
    "transpose": "a.transpose()", "t": "a.t()", "fn transpose": "zorva.linalg.transpose(a)",
    "trace": "a.trace()", "norm_frobenius": "a.norm_frobenius()", "gram_matrix": "a.gram_matrix()",
    "covariance": "a.covariance()", "is_positive_definite": "a.is_positive_definite()",
}


def test_which_calls_release_the_interpreter_lock():
    # The other thread tries to write into `a` on each of its steps: a call
    # that releases the lock still holds its borrow of every array it reads.
    # Two pool threads: each call lasts some milliseconds on any machine, and
    # the library's threads do not outnumber the cores of a busy one.
    results, unchanged = lock_progress(LOCK_SETUP, {**RELEASING, **HOLDING}, statement="a[0, 0] = 7.0",
                                       report="a[0, 0] == first", ZORVA_NUM_THREADS="2")
    moved = {name for name, (steps, _) in results.items() if steps > 0}
    assert moved == set(RELEASING)
    for name in RELEASING:
        assert results[name][1] == ["RuntimeError: Already borrowed"], name
    assert unchanged is True


@pytest.mark.parametrize("threads", ["1", "3"])
def test_openblas_gets_the_pool_thread_count_for_large_decompositions(threads):
    # Small decompositions run on one library thread (handing their short
    # steps between threads costs more than it saves); from order 640 on the
    # library gets the pool's count.
    code = """
        import ctypes
        import zorva
        def counts():
            with open("/proc/self/maps") as f:
                libs = {line.split()[-1] for line in f if "libopenblas" in line}
            return " ".join(str(ctypes.CDLL(p).openblas_get_num_threads()) for p in sorted(libs))
        zorva.linalg.det(zorva.Array.eye(640))
        large = counts()
        zorva.linalg.det(zorva.Array.eye(639))
        small = counts()
        zorva.linalg.cholesky(zorva.Array.eye(640))
        print(large, small, counts(), sep=",")
    """
    done = run_python(code, ZORVA_NUM_THREADS=threads)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().split(",") == [threads, "1", threads]
