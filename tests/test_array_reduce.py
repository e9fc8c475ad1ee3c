"""Array reductions over the whole array (sum, mean, variance, extrema and
their positions, product) and along the matrix axes, against math.fsum and
NumPy, over tables of shapes around the parallel thresholds, views, empty
and 0-dimensional arrays and NaN."""

import json
import math

import numpy as np
import pytest

from zorva import Array, Vector

from support import array_outcome_while_assigned, json_per_thread_count, kahan_sum, run_python, same, same_value, values

INF = float("inf")


def make(shape, seed=0, ties=False):
    """An Array and the NumPy array of the same values; `ties` draws small
    integers so that equal extremes are frequent."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    x = rng.integers(-3, 4, n).astype(np.float64) if ties else rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)
    x = x.reshape(shape)
    return Array.from_numpy(x), x


def last_argmax(x):
    flat = x.ravel()
    return flat.size - 1 - int(np.argmax(flat[::-1]))


# 1,000 and 200,000 elements, either side of 8,192 (the parallel sum) and of
# 131,072 (the parallel comparisons and product), and matrices and N-d.
SHAPES = [(1,), (7,), (1000,), (8191,), (8192,), (10000,), (131071,), (131072,), (200000,), (40, 25), (3, 4, 5),
          (300, 700)]


@pytest.mark.parametrize("ties", [False, True])
@pytest.mark.parametrize("shape", SHAPES)
def test_global_reductions_against_numpy(shape, ties):
    a, x = make(shape, seed=len(shape) + shape[0], ties=ties)
    flat = x.ravel()
    assert a.sum_all() == pytest.approx(math.fsum(flat), rel=1e-13, abs=1e-9)
    assert a.sum() == a.sum_all()
    assert a.mean() == a.sum_all() / flat.size
    if flat.size >= 2:
        assert a.variance() == pytest.approx(np.var(flat, ddof=1), rel=1e-10)
        assert a.std_dev() == math.sqrt(a.variance())
    assert a.min() == flat.min() and a.max() == flat.max()
    assert a.argmin() == int(np.argmin(flat))
    assert a.argmax() == last_argmax(flat)
    assert isinstance(a.argmin(), int) and isinstance(a.sum_all(), float)


@pytest.mark.parametrize("n", [1000, 200000])
def test_product_against_numpy(n):
    rng = np.random.default_rng(n)
    x = rng.uniform(0.999, 1.001, n)
    assert Array.from_numpy(x).prod() == pytest.approx(np.prod(x), rel=1e-11)


def test_views_reduce_their_own_row_major_sequence():
    a = Array([[1, 5, 2], [0, 9, 3]])
    t = a[::-1, ::-1]  # [[3, 9, 0], [2, 5, 1]]
    assert t.argmin() == 2 and t.argmax() == 1
    big, x = make((600, 500), seed=5, ties=True)
    for key, nkey in [((slice(1, 3),), (slice(1, 3),)), ((slice(None, None, -3), slice(None, None, 2)),) * 2]:
        v, y = big[key], x[nkey]
        assert v.sum_all() == pytest.approx(math.fsum(y.ravel()), abs=1e-9)
        assert v.argmin() == int(np.argmin(y)) and v.argmax() == last_argmax(y)
        assert v.min() == y.min() and v.max() == y.max()


@pytest.mark.parametrize("shape", [(0,), (0, 3), (3, 0)])
def test_empty_arrays(shape):
    a = Array.zeros(*shape)
    assert a.sum_all() == 0.0 and a.sum() == 0.0 and a.prod() == 1.0
    assert math.isnan(a.mean()) and math.isnan(a.variance()) and math.isnan(a.std_dev())
    assert a.min() == INF and a.max() == -INF
    assert a.argmin() == 0 and a.argmax() == 0


def test_single_and_zero_dimensional():
    one = Array([5.0])
    assert math.isnan(one.variance()) and math.isnan(one.std_dev())
    assert one.min() == one.max() == one.mean() == 5.0 and one.argmin() == one.argmax() == 0
    z = Array.from_list([5.0], [])
    assert z.ndim == 0
    assert z.sum_all() == 5.0 and z.mean() == 5.0 and math.isnan(z.variance())
    assert z.min() == z.max() == z.prod() == 5.0 and z.argmax() == 0
    # As a matrix a 0-dimensional array has no rows of one column.
    assert z.sum(axis=0).to_list() == [0.0] and z.sum(axis=1).to_list() == []


@pytest.mark.parametrize("n", [5, 200000])
def test_nan_is_skipped_by_extrema_and_flows_through_sums(n):
    x = np.arange(n, dtype=np.float64) + 1.0
    x[0] = np.nan
    a = Array.from_numpy(x)
    assert a.min() == 2.0 and a.max() == float(n)
    assert a.argmin() == 1 and a.argmax() == n - 1
    assert math.isnan(a.sum_all()) and math.isnan(a.mean()) and math.isnan(a.prod())
    nan = Array.from_numpy(np.full(n, np.nan))
    assert nan.min() == INF and nan.max() == -INF


@pytest.mark.parametrize("data, expected", [
    ([1.0] + [1e-16] * 10, 1.000000000000001),
    ([INF], INF), ([1.0, INF], INF), ([INF, 1.0], INF), ([-INF, 1.0, 2.0], -INF),
    ([1e308, 1e308, -1e308], INF),
])
def test_compensated_sum(data, expected):
    assert Array(data).sum_all() == expected


@pytest.mark.parametrize("n", [10, 10000])
def test_opposite_infinities_sum_to_nan(n):
    x = np.ones(n)
    x[1], x[-1] = INF, -INF
    assert math.isnan(Array.from_numpy(x).sum_all())


@pytest.mark.parametrize("at", [0, 4999, 9999])
def test_one_infinity_in_a_parallel_sum_stays_infinite(at):
    x = np.full(10000, 0.25)
    x[at] = INF
    assert Array.from_numpy(x).sum_all() == INF


def test_parallel_sum_of_tenths_at_any_thread_count():
    code = """
        import json
        import numpy as np
        from zorva import Array
        a = Array.from_numpy(np.full(10000, 0.1))
        x = np.random.default_rng(3).standard_normal(300001)
        b = Array.from_numpy(x)
        print(json.dumps([a.sum_all(), b.argmin(), b.argmax(), b.min(), b.max()]))
    """
    one, eight = json_per_thread_count(code)
    assert one[0] == eight[0] == 1000.0
    assert one[1:] == eight[1:]


def array_sum_model(x, threads):
    """sum_all by its definition: one Kahan accumulator below 8192 values;
    from there on chunks of max(1024, n // threads) values, each counted as
    its sum less its compensation, Kahan-summed in chunk order."""
    n = len(x)
    if n < 8192:
        return kahan_sum(x)
    length = max(1024, n // threads)
    return kahan_sum([kahan_sum(x[b:b + length], compensated=True) for b in range(0, n, length)])


@pytest.mark.parametrize("threads", [1, 3, 16])
def test_whole_array_sum_matches_its_definition_bit_for_bit(tmp_path, threads):
    # 3 and 16 threads: chunk lengths that n // threads rounds down, and
    # one that the 1024-value floor raises.
    rng = np.random.default_rng(11)
    cases = []
    for n in (8191, 8192, 10007, 65537, 20000):
        x = rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)
        cases.append(x)
    cases[-1][15000] = INF
    # A last chunk whose pending compensation changes its value (the same
    # values summed on one accumulator, below 8192, keep it).
    for n in (8191, 10007):
        x = np.zeros(n)
        x[-4:] = [4240380854.887291, 0.00011735016438858768, -1162178.3933205344, 68003741964.65839]
        cases.append(x)
    path = tmp_path / "cases.npz"
    np.savez(path, *cases)
    code = f"""
        import json
        import numpy as np
        from zorva import Array
        cases = np.load({str(path)!r})
        print(json.dumps([Array.from_numpy(cases[k]).sum_all() for k in cases.files]))
    """
    done = run_python(code, ZORVA_NUM_THREADS=str(threads))
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert len(got) == len(cases)
    for x, total in zip(cases, got):
        assert same_value(total, array_sum_model(x.tolist(), threads)), len(x)


def test_variance_example():
    a = Array([1, 2, 3, 4])
    assert a.variance() == 1.6666666666666667
    assert a.std_dev() == math.sqrt(1.6666666666666667)


# ---- axis reductions ------------------------------------------------------------------

AXIS_SHAPES = [(2, 2), (1, 3), (40, 33), (1000, 7), (7, 1000), (5,), (300, 300)]


@pytest.mark.parametrize("transpose", [False, True])
@pytest.mark.parametrize("shape", AXIS_SHAPES)
def test_axis_reductions_against_numpy(shape, transpose):
    a, x = make(shape, seed=shape[0])
    if transpose and len(shape) == 2:
        # A reversed view: the strided reading path.
        a, x = a[::-1, ::-2], x[::-1, ::-2]
    m = x if x.ndim == 2 else x.reshape(-1, 1)
    same(values(a.sum(axis=0)), np.add.reduce(m, axis=0))
    np.testing.assert_allclose(values(a.sum(axis=1)), m.sum(axis=1), rtol=1e-12, atol=1e-9)
    same(values(a.mean_axis0()), np.add.reduce(m, axis=0) * (1.0 / m.shape[0]))
    np.testing.assert_allclose(values(a.mean_axis1()), m.mean(axis=1), rtol=1e-12, atol=1e-9)
    if m.shape[0] >= 2:
        np.testing.assert_allclose(values(a.var_axis0()), m.var(axis=0, ddof=1), rtol=1e-10)
        np.testing.assert_allclose(values(a.std_axis0()), m.std(axis=0, ddof=1) + 1e-8, rtol=1e-10)


def test_axis_examples():
    a = Array([[1, 2], [3, 4]])
    assert a.sum() == 10.0
    assert a.sum(axis=0).to_list() == [4, 6] and a.sum(axis=1).to_list() == [3, 7]
    assert a.sum(True).to_list() == [3, 7] and a.sum(axis=None) == 10.0
    assert a.mean_axis0().to_list() == [2, 3] and a.mean_axis1().to_list() == [1.5, 3.5]
    assert a.var_axis0().to_list() == [2, 2]
    assert a.std_axis0().to_list() == [1.414213572373095, 1.414213572373095]
    assert a[::-1, ::-1][::-1, ::-1].sum(axis=0).to_list() == [4, 6]
    row = Array([1, 2, 3])
    assert row.sum(axis=0).to_list() == [6] and row.sum(axis=1).to_list() == [1, 2, 3]
    assert row.mean_axis0().to_list() == [2] and row.mean_axis1().to_list() == [1, 2, 3]
    assert row.var_axis0().to_list() == [1] and row.std_axis0().to_list() == [1.00000001]
    # A reciprocal multiplication down the columns, a division along the rows.
    assert Array([[0.1], [0.1], [0.1]]).mean_axis0().to_list() == [0.1]
    assert Array([[0.1, 0.1, 0.1]]).mean_axis1().to_list() == [0.10000000000000002]
    const = Array([[2.0, 1.0], [2.0, 5.0], [2.0, 0.0]])
    assert const.var_axis0()[0] == 0.0 and const.std_axis0()[0] == 1e-8


def test_axis_edges_of_empty_shapes():
    rows0 = Array.zeros(0, 3)
    assert rows0.sum(axis=0).to_list() == [0, 0, 0]
    assert rows0.sum(axis=1).to_list() == [] and rows0.mean_axis1().to_list() == []
    cols0 = Array.zeros(3, 0)
    same(values(cols0.sum(axis=1)), [-0.0] * 3)
    for name in ("mean_axis0", "var_axis0", "std_axis0"):
        assert getattr(cols0, name)().to_list() == []
    assert cols0.sum(axis=0).to_list() == []
    # Rows without columns are not walked one by one, however many there are.
    huge = Array.zeros_nd([2**62, 0])
    for name in ("mean_axis0", "var_axis0", "std_axis0"):
        assert getattr(huge, name)().to_list() == []
    assert huge.sum(axis=0).to_list() == []


@pytest.mark.parametrize("array, method, exc, message", [
    (Array.zeros(0, 3), "mean_axis0", ValueError, "Empty array"),
    (Array.zeros(3, 0), "mean_axis1", ValueError, "Empty array"),
    (Array.zeros(0, 3), "var_axis0", ValueError, "Need at least 2 rows"),
    (Array.zeros(0, 3), "std_axis0", ValueError, "Need at least 2 rows"),
    (Array([[1, 2, 3]]), "var_axis0", ValueError, "Need at least 2 rows"),
    (Array([[1, 2, 3]]), "std_axis0", ValueError, "Need at least 2 rows"),
    # More than two dimensions are not a matrix: refused, never read as one.
    (Array.zeros(2, 3, 4), "mean_axis0", ValueError, "Expected an Array of at most 2 dimensions, got 3"),
    (Array.zeros(2, 0, 4), "var_axis0", ValueError, "Expected an Array of at most 2 dimensions, got 3"),
    (Array.zeros(2, 3, 0), "std_axis0", ValueError, "Expected an Array of at most 2 dimensions, got 3"),
    (Array.zeros(2, 3, 4), "mean_axis1", ValueError, "Expected an Array of at most 2 dimensions, got 3"),
])
def test_axis_errors(array, method, exc, message):
    with pytest.raises(exc) as e:
        getattr(array, method)()
    assert str(e.value) == message


def test_axis_argument():
    a = Array([[1, 2], [3, 4]])
    with pytest.raises(ValueError, match="^axis must be 0 or 1$"):
        a.sum(axis=2)
    with pytest.raises(OverflowError):
        a.sum(axis=-1)
    with pytest.raises(TypeError, match="^argument 'axis': "):
        a.sum(axis=1.0)
    with pytest.raises(ValueError, match="^Expected an Array of at most 2 dimensions, got 3$"):
        Array.zeros(2, 0, 3).sum(axis=1)
    assert Array.zeros(2, 0, 3).sum() == 0.0


def test_column_results_are_vectors():
    a, x = make((4, 40), seed=9)
    s = a.sum(axis=0)
    assert isinstance(s, Vector) and len(s) == 40
    same(values(s), np.add.reduce(x, axis=0))


def test_reductions_refuse_an_array_being_assigned():
    a = Array([[1.0, 2.0], [3.0, 4.0]])
    for call in (a.sum_all, a.argmax, lambda: a.sum(axis=0), a.var_axis0):
        assert array_outcome_while_assigned(a, call) == "RuntimeError: Already mutably borrowed"


@pytest.mark.parametrize("name, signature", [
    ("sum_all", "($self)"), ("mean", "($self)"), ("variance", "($self)"), ("std_dev", "($self)"),
    ("min", "($self)"), ("max", "($self)"), ("argmin", "($self)"), ("argmax", "($self)"), ("prod", "($self)"),
    ("sum", "($self, axis=None)"), ("mean_axis0", "($self)"), ("mean_axis1", "($self)"), ("var_axis0", "($self)"),
    ("std_axis0", "($self)"), ("matmul", "($self, rhs)"), ("matmul_trans", "($self, v)"),
    ("distance", "($self, query)"), ("cdist", "($self, other)"), ("correlation_matrix", "($self)"),
])
def test_method_signatures(name, signature):
    assert getattr(Array, name).__text_signature__ == signature
    if name == "matmul":
        assert Array.matmul.__doc__.startswith("Matrix multiplication (dot product).\n")
