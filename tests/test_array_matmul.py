"""Matrix products of arrays against np.matmul: 2-D, batched with broadcast
batch dimensions, strided and reversed operands, empty sizes, sizes around
the points where a product is cut into tiles and where it goes to the
library's own threads, the same bits on any pool size; Array @ Vector and
matmul_trans; and the errors with their messages."""

import threading

import numpy as np
import pytest

from zorva import Array, Vector

from support import array_outcome_while_assigned, array_values, json_per_thread_count, same, values


def rand(shape, seed):
    """Values that are multiples of 1/8 in [-4, 4]: every product below is
    exact whatever order BLAS adds in, so results compare bit for bit."""
    rng = np.random.default_rng(seed)
    x = rng.integers(-32, 33, int(np.prod(shape))).astype(np.float64) / 8.0
    return x.reshape(shape)


def arr(x):
    return Array.from_numpy(np.ascontiguousarray(x))


@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (2, 3, 4), (5, 1, 7), (64, 64, 64), (33, 17, 65), (1, 200, 1),
                                     (130, 3, 2), (2, 0, 3), (0, 3, 2), (3, 2, 0)])
def test_two_dimensional_products(m, k, n):
    x, y = rand((m, k), m), rand((k, n), n + 1)
    got = arr(x) @ arr(y)
    assert got.shape == [m, n] and got.dtype == "float64"
    same(array_values(got), x @ y)
    same(array_values(arr(x).matmul(rhs=arr(y))), x @ y)


# Views in every layout slicing can make: row steps, column steps, reversed
# rows or columns (negative strides), a single column of a wider matrix.
VIEWS = [
    (slice(None), slice(None)), (slice(None, None, 2), slice(None)), (slice(None), slice(None, None, 3)),
    (slice(None, None, -1), slice(None)), (slice(None), slice(None, None, -1)),
    (slice(None, None, -2), slice(None, None, -2)), (slice(1, 13), slice(2, 8)),
]


@pytest.mark.parametrize("vb", VIEWS)
@pytest.mark.parametrize("va", VIEWS)
def test_strided_operands_multiply_as_their_copies(va, vb):
    x, y = rand((12, 12), 1), rand((24, 24), 2)
    inner = x[va].shape[1]
    # Views of views: the first `inner` rows of y's view.
    got = arr(x)[va] @ arr(y)[vb][:inner]
    same(array_values(got), x[va] @ y[vb][:inner])


# Transposed views of other arrays: BLAS reads them in place, in every
# combination of the two operands.
@pytest.mark.parametrize("ta", [False, True])
@pytest.mark.parametrize("tb", [False, True])
@pytest.mark.parametrize("m, k, n", [(1, 1, 1), (3, 5, 2), (40, 1, 30), (64, 130, 33)])
def test_transposed_operands(ta, tb, m, k, n):
    x = rand((k, m) if ta else (m, k), 20)
    y = rand((n, k) if tb else (k, n), 21)
    a = arr(x).t() if ta else arr(x)
    b = arr(y).t() if tb else arr(y)
    same(array_values(a @ b), (x.T if ta else x) @ (y.T if tb else y))


# A matrix times its own transposed view (either side) is symmetric: one half
# is computed (narrow ones on the pool's Gram kernel, wide ones in BLAS) and
# mirrored, so the result is exactly symmetric.
@pytest.mark.parametrize("k, n", [(1, 1), (1, 5), (6, 1), (40, 7), (513, 33), (300, 64), (100, 65), (3, 200)])
def test_products_with_the_own_transpose(k, n):
    x = rand((k, n), k + n)
    a = arr(x)
    for got, want in ((a.t() @ a, x.T @ x), (a @ a.t(), x @ x.T)):
        got = array_values(got)
        same(got, want)
        assert np.array_equal(got, got.T)
    # Inexact products: still mirrored. (Two conversions of one NumPy array
    # are two buffers, an ordinary product, whose halves need not agree.)
    y = np.random.default_rng(n).uniform(-1, 1, (k, n))
    ay = arr(y)
    got = array_values(ay.t() @ ay)
    np.testing.assert_allclose(got, y.T @ y, rtol=1e-12, atol=1e-12 * k)
    assert np.array_equal(got, got.T)


@pytest.mark.parametrize("view", VIEWS)
def test_views_times_their_own_transpose(view):
    # Row steps and column slices are read in place; reversed rows or
    # columns cannot be given to BLAS and are packed first.
    x = rand((40, 30), 12)
    v, xv = arr(x)[view], x[view]
    same(array_values(v.t() @ v), xv.T @ xv)
    same(array_values(v @ v.t()), xv @ xv.T)
    same(array_values(v.t() @ v.t().t()), xv.T @ xv)
    # Two different slices of one storage are no transposes of each other.
    w, xw = arr(x)[1:, :], x[1:, :]
    same(array_values(w.t() @ arr(x)[:-1, :]), xw.T @ x[:-1, :])


def test_batched_products_with_the_own_transpose():
    x = rand((4, 30, 6), 13)
    a = arr(x)
    same(array_values(a.t() @ a), np.swapaxes(x, -1, -2) @ x)
    same(array_values(a @ a.t()), x @ np.swapaxes(x, -1, -2))


@pytest.mark.parametrize("sa, sb", [
    ((5, 2, 3), (3, 4)), ((5, 2, 3), (1, 3, 4)), ((2, 1, 2, 3), (4, 3, 2)), ((3, 4), (6, 4, 5)),
    ((2, 3, 4, 5), (2, 3, 5, 6)), ((1, 4, 4), (7, 4, 4)), ((500, 8, 8), (500, 8, 8)), ((64, 40, 40), (64, 40, 40)),
    ((3, 70, 70, 70), (70, 70)), ((3, 0, 4), (3, 4, 2)),
    ((3, 2, 0), (3, 0, 2)), ((0, 2, 3), (3, 4)),
])
def test_batched_products_broadcast_batch_dimensions(sa, sb):
    x, y = rand(sa, 3), rand(sb, 4)
    got = arr(x) @ arr(y)
    expected = np.matmul(x, y)
    assert got.shape == list(expected.shape)
    same(array_values(got), expected)


def test_batched_views():
    x, y = rand((4, 6, 5), 5), rand((4, 5, 6), 6)
    same(array_values(arr(x)[::-1, ::2, :] @ arr(y)[:, ::-1, 1:4]), x[::-1, ::2, :] @ y[:, ::-1, 1:4])


# Products of up to 2^20 multiply-adds are one call of the library; larger
# ones, up to 2^27, are cut into tiles by their sizes (row bands, column
# bands or both, ragged at the ends); larger still go to the library's own
# threads. Each layout of the operands (transposed views are read in place)
# on each side of those points.
TILE_SHAPES = [
    (128, 64, 128),  # 2^20: one call
    (128, 65, 128),  # just above: tiles
    (512, 256, 10), (256, 512, 10), (256, 10, 512),  # thin: row bands, or both
    (256, 128, 512), (128, 256, 512),  # the layers of a small network
    (257, 33, 301), (1000, 3, 999), (64, 4096, 64),  # ragged bands; a long inner dimension
    (512, 512, 512),  # 2^27: still tiles
    (512, 513, 512),  # the library's threads
]
LAYOUTS = {"plain": (False, False), "a transposed": (True, False), "b transposed": (False, True),
           "both transposed": (True, True)}


def laid_out(x, transposed):
    """An Array holding x, as a transposed view of its transpose when asked."""
    return arr(x.T).t() if transposed else arr(x)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("m, k, n", TILE_SHAPES)
def test_products_around_the_tile_sizes(m, k, n, layout):
    ta, tb = LAYOUTS[layout]
    x, y = rand((m, k), m + k), rand((k, n), n)
    # Exact values: every tile must give NumPy's product to the bit.
    same(array_values(laid_out(x, ta) @ laid_out(y, tb)), x @ y)
    # Rounded values: within rounding of NumPy's (another summation order).
    rng = np.random.default_rng(m * n)
    x, y = rng.standard_normal((m, k)), rng.standard_normal((k, n))
    np.testing.assert_allclose(array_values(laid_out(x, ta) @ laid_out(y, tb)), x @ y, rtol=1e-12,
                               atol=1e-12 * np.sqrt(k))


def test_batched_tiled_products():
    # Enough products of a tiled size to spread over the pool a product at a
    # time, and too few.
    for batches in (2, 40):
        x, y = rand((batches, 130, 70), batches), rand((batches, 70, 150), 2)
        same(array_values(arr(x) @ arr(y)), np.matmul(x, y))


def test_products_have_the_same_bits_on_any_pool_size():
    # Tiles are cut by the sizes alone, each one call of the library on one
    # thread: the pool's size changes which thread computes a tile, never its
    # bits. (Products above 2^27 multiply-adds run on the library's threads
    # and are left out: the library splits them by its thread count.)
    code = """
        import hashlib, json
        import numpy as np
        from zorva import Array, Tensor
        rng = np.random.default_rng(5)
        def digest(a):
            return hashlib.sha256(np.asarray(a.to_flat_list()).tobytes()).hexdigest()
        out = []
        for m, k, n in [(256, 128, 512), (128, 256, 512), (512, 256, 10), (256, 10, 512), (257, 33, 301),
                        (500, 500, 500)]:
            x, y = Array.from_numpy(rng.standard_normal((m, k))), Array.from_numpy(rng.standard_normal((k, n)))
            xt, yt = Array.from_numpy(rng.standard_normal((k, m))).t(), Array.from_numpy(rng.standard_normal((n, k))).t()
            out += [digest(x @ y), digest(xt @ yt)]
        xb, yb = Array.from_numpy(rng.standard_normal((12, 130, 70))), Array.from_numpy(rng.standard_normal((70, 150)))
        out.append(digest(xb @ yb))
        # The gradients of a two-layer network.
        x = Tensor(rng.standard_normal((256, 128)).tolist())
        w1 = Tensor((rng.standard_normal((128, 512)) * 0.05).tolist(), requires_grad=True)
        w2 = Tensor((rng.standard_normal((512, 10)) * 0.05).tolist(), requires_grad=True)
        r = (x @ w1).tanh() @ w2
        (r * r).mean().backward()
        out += [digest(w1.grad), digest(w2.grad)]
        print(json.dumps(out))
    """
    one, four = json_per_thread_count(code, counts=("1", "4"))
    assert one == four


def test_examples():
    a = Array([[1, 2], [3, 4]])
    assert (a @ Array([[5, 6], [7, 8]])).to_list() == [[19, 22], [43, 50]]
    assert (Array.zeros(2, 3) @ Array.zeros(3, 4)).shape == [2, 4]
    z = Array.zeros(2, 0) @ Array.zeros(0, 3)
    assert z.shape == [2, 3] and z.to_flat_list() == [0.0] * 6


@pytest.mark.parametrize("sa, sb, exc, message", [
    ((2, 3), (2, 3), ValueError, "MatMul dim mismatch: 2x3 @ 2x3"),
    ((5, 2, 3), (5, 2, 4), ValueError, "MatMul dim mismatch: 2x3 @ 2x4"),
    ((2, 2, 3), (3, 3, 4), ValueError, "Cannot broadcast shapes [2] and [3]"),
    ((3,), (3, 2), ValueError, "matmul needs at least 2 dimensions, got [3] @ [3, 2]"),
    ((2, 3), (3,), ValueError, "matmul needs at least 2 dimensions, got [2, 3] @ [3]"),
])
def test_array_product_errors(sa, sb, exc, message):
    a, b = Array.zeros_nd(list(sa)), Array.zeros_nd(list(sb))
    for call in (lambda: a @ b, lambda: a.matmul(b)):
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == message


def test_operand_errors():
    a = Array([[1, 2], [3, 4]])
    for rhs in (2.0, [[1, 0], [0, 1]], "x"):
        with pytest.raises(TypeError, match="^Expected Array or Vector$"):
            a @ rhs
    with pytest.raises(TypeError):
        [[1, 0], [0, 1]] @ a
    with pytest.raises(TypeError):
        a.matmul()


def test_array_times_vector():
    a = Array([[1, 2], [3, 4]])
    r = a @ Vector([1, 1])
    assert isinstance(r, Vector) and r.to_list() == [3, 7]
    assert (Array([1, 2, 3]) @ Vector([2])).to_list() == [2, 4, 6]
    x, v = rand((300, 40), 7), rand((40,), 8)
    same(values(arr(x)[::-1] @ Vector(v.tolist())), x[::-1] @ v)
    # A virtual vector gives the values of its stored copy.
    same(values(arr(x) @ Vector.arange(0, 40)), x @ np.arange(40.0))
    # No columns: every row sums nothing, from -0.0.
    same(values(Array.zeros(3, 0) @ Vector([])), [-0.0] * 3)


@pytest.mark.parametrize("a, v", [
    (Array([[1, 2], [3, 4]]), Vector([1, 2, 3])), (Array([1, 2, 3]), Vector([1, 2, 3])),
])
def test_vector_length_mismatch(a, v):
    with pytest.raises(ValueError, match="^matmul dim mismatch$"):
        a @ v


def test_matmul_trans():
    x, v = rand((50, 7), 9), rand((50,), 10)
    same(values(arr(x).matmul_trans(Vector(v.tolist()))), x.T @ v)
    same(values(arr(x)[::-2].matmul_trans(Vector(v[:25].tolist()))), x[::-2].T @ v[:25])
    assert Array([1, 2, 3]).matmul_trans(Vector([1, 1, 1])).to_list() == [6]
    with pytest.raises(ValueError, match="^Dim mismatch for Transpose Matmul$"):
        Array([[1, 2], [3, 4]]).matmul_trans(Vector([1, 2, 3]))
    with pytest.raises(TypeError, match="^argument 'v': 'list' object cannot be converted to 'Vector'$"):
        Array([[1, 2], [3, 4]]).matmul_trans([1, 2])


def test_borrows():
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    b = Array([[1.0, 0.0], [0.0, 1.0]])
    assert array_outcome_while_assigned(a, lambda: a.matmul(b)) == "RuntimeError: Already mutably borrowed"
    assert array_outcome_while_assigned(b, lambda: a.matmul(b)) == "RuntimeError: Already mutably borrowed"
    # The operator hands an Array being assigned back to Python (NotImplemented).
    outcome = array_outcome_while_assigned(a, lambda: a @ b)
    assert outcome.startswith("TypeError: unsupported operand type(s) for @")


def test_products_from_many_threads_agree():
    x = rand((200, 200), 11)
    a = arr(x)
    expected = x @ x
    results = [None] * 6

    def work(i):
        results[i] = array_values(a @ a)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        same(r, expected)
