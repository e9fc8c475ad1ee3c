"""LazyArray pipelines and the chunked reading of array files.

Every source (an Array, a strided view, native, CSV and raw files) through
chains of steps against a reference computed with Python's math module (the
same C library functions, so the results agree bit for bit); sums, shapes,
row ranges and chunk iterators; the exact texts of the errors and of repr;
native files of 0, 1 and 3 dimensions; truncated and changed files."""

import json
import math
import os
import struct

import numpy as np
import pytest

import zorva
import zorva.array as za
from zorva import Array
from zorva.array import ChunkIterator, LazyArray, MmapArray, MmapChunkIterator

from support import Floaty, Indexy, run_python, same, write_native_file


def _exp(x):
    return math.exp(x) if x < 709.8 else math.inf


def _pow(x, v):
    if x < 0 and v != math.floor(v):
        return math.nan
    return math.pow(x, v)


# method name, argument (None: no argument), reference of one element
STEPS = {
    "sin": (None, math.sin),
    "cos": (None, math.cos),
    "exp": (None, _exp),
    "abs": (None, math.fabs),
    "sigmoid": (None, lambda x: 1.0 / (_exp(-x) + 1.0)),
    "add": (1.5, lambda x: x + 1.5),
    "mul": (-3.0, lambda x: x * -3.0),
    "pow": (2.0, lambda x: _pow(x, 2.0)),
}

CHAINS = [
    [],
    ["sin"],
    ["sin", "add"],
    ["mul", "exp", "abs"],
    ["cos", "sigmoid", "pow", "add"],
]


def chain(p, names):
    for name in names:
        arg, _ = STEPS[name]
        p = getattr(p, name)() if arg is None else getattr(p, name)(arg)
    return p


def reference(values, names):
    out = np.array(values, dtype=np.float64, copy=True)
    flat = out.reshape(-1)
    for i, x in enumerate(flat):
        x = float(x)
        for name in names:
            x = STEPS[name][1](x)
        flat[i] = x
    return out


def flat(a):
    return np.array(a.to_flat_list(), dtype=np.float64).reshape(a.shape)


def write_csv(path, rows, blank_every=0):
    lines = []
    for i, r in enumerate(rows):
        if blank_every and i % blank_every == 0:
            lines.append("   ")
        lines.append(",".join(repr(float(x)) for x in r))
    path.write_text("\n".join(lines) + "\n")


DATA = np.linspace(-2.0, 3.0, 6 * 4).reshape(6, 4)


@pytest.fixture
def sources(tmp_path):
    """name -> (LazyArray without steps, the values it reads)."""
    Array(DATA.tolist()).save(str(tmp_path / "d.zorva"))
    write_csv(tmp_path / "d.csv", DATA)
    DATA.astype("<f8").tofile(tmp_path / "d.bin")
    view_src = Array(DATA.tolist())
    return {
        "memory": (Array(DATA.tolist()).lazy(), DATA),
        "view": (view_src[::-1, ::2].lazy(), DATA[::-1, ::2]),
        "zorva": (LazyArray.open(str(tmp_path / "d.zorva")), DATA),
        "csv": (LazyArray.open(str(tmp_path / "d.csv")), DATA),
        "bin": (LazyArray.open_bin(str(tmp_path / "d.bin"), 6, 4), DATA),
    }


SOURCE_NAMES = ["memory", "view", "zorva", "csv", "bin"]


# ---- the class and its construction --------------------------------------------------

@pytest.mark.parametrize("cls", [LazyArray, ChunkIterator, MmapArray, MmapChunkIterator])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


def test_class_surface():
    assert LazyArray.__module__ == "zorva.array"
    assert ChunkIterator.__module__ == "zorva.array"
    assert MmapChunkIterator.__module__ == "zorva"
    assert LazyArray.__doc__.startswith("A deferred execution pipeline for array operations.")
    assert ChunkIterator.__doc__ == "An iterator over chunks of a large dataset."
    assert zorva.LazyArray is LazyArray
    names = [n for n in vars(LazyArray) if not n.startswith("__")]
    assert names == ["open", "open_bin", "peek", "sin", "cos", "exp", "sigmoid", "add", "mul", "abs", "pow",
                     "load", "execute", "load_rows", "chunks", "sum"]
    assert LazyArray.sin.__doc__.startswith("Chained Operations (Fused)")
    assert LazyArray.load.__doc__.startswith("Execution")
    assert LazyArray.execute.__doc__.startswith("Execute the fused pipeline and return the result as an Array.")
    assert Array.lazy.__doc__.startswith("Start a lazy operation pipeline for loop fusion")
    assert LazyArray.open_bin.__text_signature__ == "(path, rows, cols)"
    assert za.__all__[za.__all__.index("nn") + 1:za.__all__.index("nn") + 5] == [
        "LazyArray", "MmapArray", "ChunkIterator", "MmapChunkIterator"]


@pytest.mark.parametrize("path, fmt", [
    ("data.zorva", "Zorva"), ("x.csv", "Csv"), ("x.bin", "Bin"), (".zorva", "Zorva"), (".csv", "Csv"),
    ("a.bin.zorva", "Zorva"), ("a.zorva.csv", "Csv"),
])
def test_open_chooses_format_by_ending(path, fmt):
    p = LazyArray.open(path)  # no file access: none of these exist
    assert repr(p) == f'LazyArray(source=File {{ path: "{path}", format: {fmt} }}, steps=0)'


@pytest.mark.parametrize("path", ["data.ZORVA", "x.CSV", "x.txt", "x", "", "x.csv ", "x.npy"])
def test_open_refuses_other_endings(path):
    with pytest.raises(ValueError, match=r"^Unsupported format\. Use \.zorva / \.csv / \.bin$"):
        LazyArray.open(path)


@pytest.mark.parametrize("path, shown", [
    ('a"b.csv', r'a\"b.csv'),
    ("a\nb.csv", r"a\nb.csv"),
    ("a\\b\t\r.csv", r"a\\b\t\r.csv"),
    ("a\x01\x7f.csv", r"a\u{1}\u{7f}.csv"),
    ("é€😀.csv", "é€😀.csv"),
    ("e\u0301.csv", r"e\u{301}.csv"),
])
def test_repr_quotes_the_path(path, shown):
    p = LazyArray.open(path).sin().exp()
    assert repr(p) == f'LazyArray(source=File {{ path: "{shown}", format: Csv }}, steps=2)'


def test_repr_of_memory_source_shows_the_array_record():
    a = Array([1.0, 2.0])
    assert repr(a.lazy().sin()).startswith("LazyArray(source=Memory(Array { storage: Inline(")
    assert repr(a.lazy().sin()).endswith("), steps=1)")


def test_steps_branch_and_leave_the_receiver_unchanged():
    p = Array([0.5, 1.0]).lazy().sin()
    q, r = p.add(1), p.mul(2)
    assert [repr(x).rsplit("steps=", 1)[1] for x in (p, q, r)] == ["1)", "2)", "2)"]
    same(flat(q.execute()), [math.sin(0.5) + 1, math.sin(1.0) + 1])
    same(flat(r.execute()), [math.sin(0.5) * 2, math.sin(1.0) * 2])
    same(flat(p.execute()), [math.sin(0.5), math.sin(1.0)])


@pytest.mark.parametrize("val, expected", [(2, 3.0), (True, 2.0), (Floaty(0.5), 1.5), (Indexy(4), 5.0)])
def test_val_takes_the_float_conversion(val, expected):
    assert Array([1.0]).lazy().add(val).execute().to_flat_list() == [expected]


@pytest.mark.parametrize("method", ["add", "mul", "pow"])
def test_val_of_wrong_type_names_the_parameter(method):
    with pytest.raises(TypeError, match="val"):
        getattr(Array([1.0]).lazy(), method)("x")


# ---- executing over every source ---------------------------------------------------------

@pytest.mark.parametrize("names", CHAINS, ids=["-".join(c) or "none" for c in CHAINS])
@pytest.mark.parametrize("source", SOURCE_NAMES)
def test_execute_load_and_sum_over_every_source(sources, source, names):
    p, values = sources[source]
    p = chain(p, names)
    expected = reference(values, names)
    for method in ("execute", "load"):
        got = getattr(p, method)()
        assert got.shape == list(expected.shape)
        same(flat(got), expected)
        if names:
            assert got.dtype == "float64"
    # one sequential left-to-right sum below the parallel threshold
    s = -0.0
    for x in expected.reshape(-1):
        s += float(x)
    same(p.sum(), s)


def test_execute_without_steps_keeps_the_view():
    a = Array([[1, 2, 3], [4, 5, 6]], dtype="float32")
    v = a[::-1, ::2]
    got = v.lazy().execute()
    assert got.dtype == "float32"
    assert got.shape == [2, 2]
    same(flat(got), [[4, 6], [1, 3]])
    stepped = v.lazy().add(0).execute()
    assert stepped.dtype == "float64"


def test_memory_source_keeps_the_values_it_was_made_with():
    for n in (3, 40):  # held inline, and on a shared heap buffer
        a = Array([float(i) for i in range(n)])
        p = a.lazy().mul(2)
        a[[0]] = 100.0
        assert p.execute().to_flat_list() == [2.0 * i for i in range(n)]
        assert a.to_flat_list()[0] == 100.0


@pytest.mark.parametrize("n", [8191, 8192, 20000])
def test_parallel_map_is_bit_for_bit_the_sequential_rule(n):
    x = np.linspace(-30, 30, n)
    names = ["sin", "mul", "exp", "sigmoid"]
    got = Array(x.tolist()).lazy()
    got = chain(got, names)
    same(flat(got.execute()), reference(x, names))
    assert math.isclose(got.sum(), math.fsum(reference(x, names)), rel_tol=1e-12)


def test_large_file_sum_equals_the_sum_of_execute(tmp_path):
    x = np.sin(np.arange(30000.0)).reshape(300, 100)
    path = tmp_path / "big.bin"
    x.tofile(path)
    p = LazyArray.open_bin(str(path), 300, 100).add(2).abs()
    assert math.isclose(p.sum(), math.fsum(flat(p.execute()).reshape(-1)), rel_tol=1e-12)


@pytest.mark.parametrize("fmt", ["bin", "zorva"])
def test_sum_of_a_file_read_in_several_runs(tmp_path, fmt):
    # More than a million values: the file is summed a run of rows at a time.
    x = np.cos(np.arange(700001 * 3.0)).reshape(700001, 3)
    path = tmp_path / f"runs.{fmt}"
    if fmt == "bin":
        x.tofile(path)
        p = LazyArray.open_bin(str(path), 700001, 3)
    else:
        Array.from_numpy(x).save(str(path))
        p = LazyArray.open(str(path))
    assert math.isclose(p.sum(), math.fsum(x.reshape(-1)), rel_tol=1e-12, abs_tol=1e-9)
    assert math.isclose(p.mul(2).exp().sum(), math.fsum(np.exp(2 * x).reshape(-1)), rel_tol=1e-12)
    with open(path, "r+b") as f:  # a file cut short fails in the run that reaches the cut
        f.truncate(os.path.getsize(path) - 8)
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        p.sum()


def split_sum(v):
    """A piece of a parallel sum: halved three times (the left half
    floor(n / 2) long), each of the eight runs added in order from -0.0, the
    halves' sums added left first."""
    n = v.size
    at = [0] * 9
    at[8], at[4] = n, n // 2
    for q in (0, 4):
        at[q + 2] = at[q] + (at[q + 4] - at[q]) // 2
    for q in (0, 2, 4, 6):
        at[q + 1] = at[q] + (at[q + 2] - at[q]) // 2
    a = [in_order(v[at[j]:at[j + 1]]) for j in range(8)]
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))


def in_order(v):
    return float(np.add.accumulate(v)[-1]) if v.size else -0.0


def ordered_file_sum(x, threads, run_values=1 << 20, parallel_from=8192, piece=1 << 15):
    """The sum of a file of rows x as it is made: runs of whole rows (at most
    run_values values, at least one row) added in file order; a run of fewer
    than parallel_from values added in order; a longer one in `threads`
    parts of ceil(n / threads) values, each adding the split sums of its
    pieces in order from -0.0, the parts' sums added in part order."""
    def part_sum(v):
        s = -0.0
        for k in range(0, v.size, piece):
            s = s + split_sum(v[k:k + piece])
        return s
    rows, width = x.shape
    step = max(1, run_values // width) if width else rows
    total = -0.0
    for start in range(0, max(rows, 1), step):
        run = x[start:start + step].reshape(-1)
        if run.size < parallel_from:
            s = in_order(run)
        else:
            part = -(-run.size // threads)
            s = part_sum(run[:part])
            for k in range(part, run.size, part):
                s = s + part_sum(run[k:k + part])
        total = s if start == 0 else total + s
    return total


@pytest.mark.parametrize("fmt", ["bin", "zorva"])
def test_file_sums_add_in_a_fixed_order(tmp_path, fmt):
    # Values of every magnitude, so that any other order of the additions
    # shows in the bits; 2,500 rows of 1,000 make three runs, each split
    # between three threads and read by each in pieces.
    rng = np.random.default_rng(9)
    x = rng.standard_normal((2500, 1000)) * np.exp(rng.uniform(-40, 40, (2500, 1000)))
    path = tmp_path / f"order.{fmt}"
    if fmt == "bin":
        x.tofile(path)
        opener = f"LazyArray.open_bin({str(path)!r}, 2500, 1000)"
    else:
        Array.from_numpy(x).save(str(path))
        opener = f"LazyArray.open({str(path)!r})"
    code = f"""
        from zorva.array import LazyArray
        p = {opener}
        print(repr(p.sum()), repr(p.abs().mul(0.1).add(-0.5).sum()))
    """
    done = run_python(code, ZORVA_NUM_THREADS="3")
    assert done.returncode == 0, done.stderr
    got = [float(t) for t in done.stdout.split()]
    same(got, [ordered_file_sum(x, 3), ordered_file_sum(np.abs(x) * 0.1 + -0.5, 3)])


@pytest.mark.parametrize("n", [8192, 98_318])
def test_memory_sums_add_in_a_fixed_order(tmp_path, n):
    # An array in memory: three parts (one per thread), each adding the
    # split sums of its pieces; a piece shorter than eight values leaves
    # runs empty. Stored to a file first so that the child reads the same
    # values.
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n) * np.exp(rng.uniform(-40, 40, n))
    path = tmp_path / "values.bin"
    x.tofile(path)
    code = f"""
        import numpy as np
        from zorva.array import Array
        p = Array.from_numpy(np.fromfile({str(path)!r})).lazy()
        print(repr(p.sum()), repr(p.abs().mul(0.1).add(-0.5).sum()))
    """
    done = run_python(code, ZORVA_NUM_THREADS="3")
    assert done.returncode == 0, done.stderr
    got = [float(t) for t in done.stdout.split()]
    row = x.reshape(1, -1)
    same(got, [ordered_file_sum(row, 3, run_values=n), ordered_file_sum(np.abs(row) * 0.1 + -0.5, 3, run_values=n)])


def test_sum_of_empty_is_negative_zero():
    same(Array([]).lazy().sum(), -0.0)
    same(Array([]).lazy().add(1).sum(), -0.0)


# ---- rows of no values ---------------------------------------------------------------------
# A header of a few bytes can announce any number of rows of no values. Every
# reader answers at once, as execute() always did: these run in a child
# interpreter under a timeout, so a reader that walked the rows one run at a
# time would fail the test instead of holding the run.

ZERO_WIDTH_RUNNER = """
    import json, struct
    from zorva.array import LazyArray
    out = []
    for path, shape, steps in CASES:
        p = LazyArray.open(path) if shape is None else LazyArray.open_bin(path, *shape)
        for name in steps:
            p = getattr(p, name)() if name == "sin" else getattr(p, name)(1.5)
        out.append({"sum": struct.pack("<d", p.sum()).hex(), "execute": p.execute().shape,
                    "load_rows": p.load_rows(0, 5).shape, "chunk": next(p.chunks(2 ** 62)).shape})
    print(json.dumps(out))
"""

# id, native dims (or None), raw file values and declared shape (or None)
ZERO_WIDTH = [
    ("native [2^59, 0] in 23 bytes", [2 ** 59, 0], None),
    ("native [5, 0]", [5, 0], None),
    ("native [2^40, 0, 7]", [2 ** 40, 0, 7], None),
    ("native [2^40, 7, 0]", [2 ** 40, 7, 0], None),
    ("raw, empty file", None, ([], [2 ** 64 - 1, 0])),
    ("raw, file of three values", None, ([1.0, 2.0, 3.0], [2 ** 64 - 1, 0])),
]


@pytest.mark.parametrize("steps", [[], ["sin", "add"]], ids=["no steps", "sin, add"])
def test_rows_of_no_values_are_read_at_once(tmp_path, steps):
    cases, expected = [], []
    for i, (_, dims, raw) in enumerate(ZERO_WIDTH):
        if dims is not None:
            path = tmp_path / f"{i}.zorva"
            write_native_file(path, dims, [])
            cases.append([str(path), None, steps])
            shape = dims
        else:
            path = tmp_path / f"{i}.bin"
            path.write_bytes(struct.pack(f"<{len(raw[0])}d", *raw[0]))
            cases.append([str(path), raw[1], steps])
            shape = raw[1]
        expected.append({"sum": struct.pack("<d", -0.0).hex(), "execute": shape,
                         "load_rows": [5] + shape[1:], "chunk": [min(shape[0], 2 ** 62)] + shape[1:]})
    assert os.path.getsize(tmp_path / "0.zorva") == 23
    done = run_python(ZERO_WIDTH_RUNNER.replace("CASES", repr(cases)), timeout=60)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    for (name, _, _), g, e in zip(ZERO_WIDTH, got, expected):
        assert g == e, name


def test_rows_of_no_values_of_a_missing_file_fail_as_execute_does(tmp_path):
    code = f"""
        from zorva.array import LazyArray
        p = LazyArray.open_bin({str(tmp_path / "missing.bin")!r}, 2 ** 64 - 1, 0)
        for call in (p.execute, p.sum):
            try:
                call()
            except OSError as e:
                print(e)
    """
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["No such file or directory (os error 2)"] * 2


def test_sigmoid_and_pow_follow_the_c_library():
    got = Array([-1000.0, 1000.0, -8.0, 0.0]).lazy()
    same(flat(got.sigmoid().execute()), [0.0, 1.0, 1 / (math.exp(8.0) + 1), 0.5])
    same(flat(Array([-8.0, 4.0]).lazy().pow(0.5).execute()), [math.nan, 2.0])


# ---- shapes -----------------------------------------------------------------------------

def test_peek(tmp_path):
    assert Array([[1, 2, 3]]).lazy().peek() == [1, 3]
    assert Array(5.0).lazy().peek() == []
    assert LazyArray.open_bin(str(tmp_path / "nothing.bin"), 2, 3).peek() == [2, 3]
    assert LazyArray.open_bin(str(tmp_path / "nothing.bin"), 0, 0).peek() == [0, 0]
    Array(np.zeros((2, 3, 4)).tolist()).save(str(tmp_path / "c.zorva"))
    p = LazyArray.open(str(tmp_path / "c.zorva"))
    assert p.peek() == [2, 3, 4]
    os.remove(tmp_path / "c.zorva")
    assert p.peek() == [2, 3, 4]  # recorded
    write_csv(tmp_path / "r.csv", np.ones((5, 2)), blank_every=2)
    assert LazyArray.open(str(tmp_path / "r.csv")).peek() == [5, 2]


def test_peek_of_raw_file_without_shape():
    p = LazyArray.open("x.bin")
    with pytest.raises(ValueError, match=r"^\.bin files need explicit shape — use "
                                         r"LazyArray\.open_bin\(path, rows, cols\)$"):
        p.peek()


@pytest.mark.parametrize("call", [
    lambda p: p.execute(), lambda p: p.load(), lambda p: p.sum(), lambda p: p.load_rows(0, 1),
    lambda p: next(p.chunks(2)),
])
def test_raw_file_without_shape_has_no_shape(call):
    with pytest.raises(ValueError, match="^No shape$"):
        call(LazyArray.open("nothing.bin").sin())


@pytest.mark.parametrize("call", [lambda p: p.execute(), lambda p: p.peek(), lambda p: p.sum(),
                                  lambda p: p.load_rows(0, 1), lambda p: next(p.chunks(1))])
@pytest.mark.parametrize("ending", [".zorva", ".csv"])
def test_missing_file_raises_only_when_read(tmp_path, call, ending):
    p = LazyArray.open(str(tmp_path / ("missing" + ending)))
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        call(p)


# ---- native files of other dimension counts ------------------------------------------------

@pytest.mark.parametrize("shape", [(), (5,)])
@pytest.mark.parametrize("call", [lambda p: p.execute(), lambda p: p.sum(), lambda p: p.load_rows(0, 1),
                                  lambda p: list(p.chunks(2))])
def test_native_files_without_rows_are_refused(tmp_path, shape, call):
    path = tmp_path / "x.zorva"
    Array(np.arange(float(np.prod(shape, dtype=int))).reshape(shape).tolist() if shape else 3.0).save(str(path))
    p = LazyArray.open(str(path))
    assert p.peek() == list(shape)
    with pytest.raises(ValueError, match="^Reading rows needs a file of at least two dimensions; this one has "
                                         f"{len(shape)}$"):
        call(p)


def test_native_file_of_three_dimensions_reads_whole_rows(tmp_path):
    x = np.arange(24.0).reshape(2, 3, 4)
    path = tmp_path / "c.zorva"
    Array(x.tolist()).save(str(path))
    p = LazyArray.open(str(path)).add(1)
    same(flat(p.execute()), x + 1)
    same(flat(p.load_rows(1, 9)), x[1:] + 1)
    chunks = list(p.chunks(1))
    assert [c.shape for c in chunks] == [[1, 3, 4], [1, 3, 4]]
    same(p.sum(), float(np.sum(x + 1)))


def test_native_file_shorter_than_its_header(tmp_path):
    path = tmp_path / "short.zorva"
    Array(np.ones((4, 3)).tolist()).save(str(path))
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 8)
    p = LazyArray.open(str(path))
    for call in (p.execute, p.sum, lambda: p.load_rows(2, 4)):
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            call()
    same(flat(p.load_rows(0, 3)), np.ones((3, 3)))
    it = p.chunks(3)
    same(flat(next(it)), np.ones((3, 3)))
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_native_header_with_a_huge_row_count_is_not_read_past_the_file(tmp_path):
    path = tmp_path / "lie.zorva"
    write_native_file(path, [2**40, 3], [1.0] * 6)
    p = LazyArray.open(str(path))
    same(flat(p.load_rows(0, 2)), np.ones((2, 3)))
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        p.load_rows(1, 3)
    with pytest.raises((OSError, MemoryError)):
        p.execute()
    it = p.chunks(2)
    same(flat(next(it)), np.ones((2, 3)))
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        next(it)


# ---- row ranges -------------------------------------------------------------------------------

@pytest.mark.parametrize("values, start, end, expected_shape, expected", [
    (np.arange(20.0).reshape(10, 2), 3, 100, [7, 2], np.arange(6.0, 20.0).reshape(7, 2)),
    (np.arange(5.0), 0, 2, [2, 1], [[0.0], [1.0]]),
    (np.arange(24.0).reshape(2, 3, 4), 1, 2, [1, 3], [[3.0, 4.0, 5.0]]),
    (np.arange(20.0).reshape(10, 2), 9, 10, [1, 2], [[18.0, 19.0]]),
])
def test_load_rows_of_memory_source(values, start, end, expected_shape, expected):
    a = Array(values.tolist())
    got = a.lazy().load_rows(start, end)
    assert got.shape == expected_shape
    same(flat(got), expected)
    same(flat(a.lazy().sin().load_rows(start, end)), np.sin(np.array(expected)) * 0 +
         reference(np.array(expected), ["sin"]))


@pytest.mark.parametrize("start, end", [(10, 12), (5, 5), (6, 2), (2**64 - 1, 2**64 - 1)])
@pytest.mark.parametrize("source", ["memory", "zorva", "bin"])
def test_load_rows_bounds_error(tmp_path, source, start, end):
    x = np.arange(20.0).reshape(10, 2)
    if source == "memory":
        p = Array(x.tolist()).lazy()
    elif source == "zorva":
        Array(x.tolist()).save(str(tmp_path / "x.zorva"))
        p = LazyArray.open(str(tmp_path / "x.zorva"))
    else:
        x.tofile(tmp_path / "x.bin")
        p = LazyArray.open_bin(str(tmp_path / "x.bin"), 10, 2)
    with pytest.raises(ValueError, match="^Bounds error$"):
        p.load_rows(start, end)


@pytest.mark.parametrize("shape", [(), (2, 3, 0), (0, 3), (0,)])
def test_load_rows_of_memory_source_without_rows(shape):
    a = Array(3.0) if shape == () else Array.from_numpy(np.zeros(shape))
    with pytest.raises(ValueError, match="^Bounds error$"):
        a.lazy().load_rows(0, 1)


def test_load_rows_of_memory_source_with_empty_rows():
    got = Array.from_numpy(np.zeros((4, 0, 2))).lazy().sin().load_rows(1, 3)
    assert got.shape == [2, 0]


@pytest.mark.parametrize("source", ["zorva", "csv", "bin"])
def test_load_rows_of_files(sources, source):
    p, values = sources[source]
    same(flat(p.load_rows(2, 5)), values[2:5])
    same(flat(p.cos().load_rows(4, 99)), reference(values[4:], ["cos"]))


def test_load_rows_of_csv_past_the_end_is_empty(sources):
    p, _ = sources["csv"]
    for start, end in [(6, 9), (100, 200), (3, 3), (4, 2)]:
        assert p.load_rows(start, end).shape == [0, 0]


def test_load_rows_argument_errors(sources):
    p, _ = sources["memory"]
    with pytest.raises(OverflowError):
        p.load_rows(-1, 2)
    with pytest.raises(TypeError, match="end"):
        p.load_rows(0, 2.5)


# ---- chunk iterators --------------------------------------------------------------------------

@pytest.mark.parametrize("rows, size, expected", [
    (10, 4, [4, 4, 2]), (10, 5, [5, 5]), (10, 1, [1] * 10), (10, 11, [10]), (10, 2**64 - 1, [10]), (0, 3, []),
    (1, 1, [1]),
])
@pytest.mark.parametrize("fmt", ["zorva", "csv", "bin"])
def test_chunk_sizes_and_concatenation(tmp_path, fmt, rows, size, expected):
    x = np.arange(rows * 3.0).reshape(rows, 3) * 0.25
    path = tmp_path / f"x.{fmt}"
    if fmt == "zorva":
        Array(x.tolist() if rows else []).save(str(path)) if rows else write_native_file(path, [0, 3], [])
        p = LazyArray.open(str(path))
    elif fmt == "csv":
        write_csv(path, x, blank_every=3)
        p = LazyArray.open(str(path))
    else:
        x.tofile(path)
        p = LazyArray.open_bin(str(path), rows, 3)
    p = p.sin().add(1)
    it = p.chunks(size)
    assert iter(it) is it
    chunks = list(it)
    assert [c.shape[0] for c in chunks] == expected
    if chunks:
        same(np.concatenate([flat(c) for c in chunks]), flat(p.execute()))
    with pytest.raises(StopIteration):
        next(it)


def test_chunks_errors():
    with pytest.raises(TypeError, match="^Chunking only for files$"):
        Array([1.0]).lazy().chunks(2)
    with pytest.raises(ValueError, match="^chunk_size must be > 0$"):
        LazyArray.open("x.csv").chunks(0)
    with pytest.raises(OverflowError):
        LazyArray.open("x.csv").chunks(-1)


def test_chunk_iterator_keeps_the_steps_it_was_made_with(tmp_path):
    write_csv(tmp_path / "a.csv", [[1.0], [2.0]])
    p = LazyArray.open(str(tmp_path / "a.csv")).mul(10)
    it = p.chunks(1)
    p.add(5)
    assert [c.to_flat_list() for c in it] == [[10.0], [20.0]]


@pytest.mark.parametrize("size", [1, 7, 333, 4096, 5000])
def test_csv_chunks_over_many_buffers(tmp_path, size):
    # Rows of varied length across many read buffers, with blank and \r\n lines.
    rng = np.random.default_rng(5)
    x = rng.standard_normal((5000, 3)) * 10.0 ** rng.integers(-5, 5, (5000, 1))
    text = []
    for i, r in enumerate(x):
        if i % 17 == 0:
            text.append("")
        text.append(",".join(repr(float(v)) for v in r) + ("\r" if i % 5 == 0 else ""))
    path = tmp_path / "many.csv"
    path.write_text("\n".join(text))
    chunks = list(LazyArray.open(str(path)).chunks(size))
    assert sum(c.shape[0] for c in chunks) == 5000
    same(np.concatenate([flat(c) for c in chunks]), x)


def test_csv_chunk_goes_on_where_the_last_one_ended(tmp_path):
    # Once a chunk is read, the lines before the next one are not read again:
    # making them unreadable does not disturb the rest of the walk.
    path = tmp_path / "walk.csv"
    write_csv(path, np.arange(8.0).reshape(4, 2))
    it = LazyArray.open(str(path)).chunks(2)
    same(flat(next(it)), [[0, 1], [2, 3]])
    data = bytearray(path.read_bytes())
    first_two = data.index(b"\n", data.index(b"\n") + 1)
    data[:first_two] = b"\xff" * first_two
    path.write_bytes(bytes(data))
    same(flat(next(it)), [[4, 5], [6, 7]])
    # a fresh read of the file does see the bad bytes
    with pytest.raises(OSError, match="^stream did not contain valid UTF-8$"):
        LazyArray.open(str(path)).load_rows(2, 4)


def test_csv_ragged_line_in_a_later_chunk_names_its_line(tmp_path):
    path = tmp_path / "ragged.csv"
    path.write_text("1,2\n\n3,4\n5,6\n7\n8,9\n")
    it = LazyArray.open(str(path)).chunks(2)
    same(flat(next(it)), [[1, 2], [3, 4]])
    with pytest.raises(ValueError) as fresh:
        LazyArray.open(str(path)).load_rows(2, 4)
    with pytest.raises(ValueError) as resumed:
        next(it)
    assert str(resumed.value) == str(fresh.value)
    assert "Line 5" in str(resumed.value)


def outcome(call):
    try:
        return ["returned", call()]
    except Exception as e:  # noqa: BLE001 - the outcome is the result
        return [type(e).__name__, str(e)]


# Files of no rows: sum reads them as execute does, and fails where it fails.
NO_ROWS = [
    ("native [0, 3]", lambda d: write_native_file(d / "a.zorva", [0, 3], []) or LazyArray.open(str(d / "a.zorva")),
     ["returned", "returned"]),
    ("native [0, 2^62]", lambda d: write_native_file(d / "a.zorva", [0, 2 ** 62], []) or
     LazyArray.open(str(d / "a.zorva")), ["ValueError", "ValueError"]),
    ("native [0]", lambda d: write_native_file(d / "a.zorva", [0], []) or LazyArray.open(str(d / "a.zorva")),
     ["ValueError", "ValueError"]),
    ("missing raw file", lambda d: LazyArray.open_bin(str(d / "none.bin"), 0, 5), ["OSError", "OSError"]),
    ("blank lines", lambda d: (d / "a.csv").write_bytes(b"\n \r\n\t\n") and LazyArray.open(str(d / "a.csv")),
     ["returned", "returned"]),
    ("blank lines, then bad UTF-8", lambda d: (d / "a.csv").write_bytes(b"\n\n\xff\n") and
     LazyArray.open(str(d / "a.csv")), ["OSError", "OSError"]),
]


@pytest.mark.parametrize("make, kinds", [c[1:] for c in NO_ROWS], ids=[c[0] for c in NO_ROWS])
def test_sum_of_a_file_without_rows_fails_where_execute_fails(tmp_path, make, kinds):
    p = make(tmp_path).sin()
    executed, summed = outcome(p.execute), outcome(p.sum)
    assert [executed[0], summed[0]] == kinds
    if kinds[0] == "returned":
        assert executed[1].size == 0
        same(summed[1], -0.0)
    else:
        assert summed[1] == executed[1]


# Every reader of a CSV file follows load_csv's rules: each row has the field
# count of the file's first row, whatever range or chunk is read.
RAGGED_READS = {
    "load_csv": lambda path: Array.load_csv(path),
    "execute": lambda path: LazyArray.open(path).execute(),
    "sum": lambda path: LazyArray.open(path).sum(),
    "sum with steps": lambda path: LazyArray.open(path).sin().add(1).sum(),
    "load_rows": lambda path: LazyArray.open(path).load_rows(0, 3),
    "load_rows of the short row alone": lambda path: LazyArray.open(path).load_rows(1, 2),
    "chunks of one row": lambda path: list(LazyArray.open(path).chunks(1)),
    "chunks of two rows": lambda path: list(LazyArray.open(path).chunks(2)),
}


@pytest.fixture(scope="module")
def ragged_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("ragged") / "wide.csv"
    path.write_text(",".join(["1"] * 2 ** 20) + "\n5\n7,8\n")
    return str(path)


@pytest.mark.parametrize("read", list(RAGGED_READS))
def test_every_csv_reader_refuses_a_ragged_file_alike(ragged_csv, read):
    with pytest.raises(ValueError, match="^Line 2 has 1 fields, expected 1048576$"):
        RAGGED_READS[read](ragged_csv)


def test_a_ragged_row_read_alone_is_measured_against_the_first_row(ragged_csv):
    with pytest.raises(ValueError, match="^Line 3 has 2 fields, expected 1048576$"):
        LazyArray.open(ragged_csv).load_rows(2, 3)
    first = LazyArray.open(ragged_csv).load_rows(0, 1)
    assert first.shape == [1, 2 ** 20]


def test_fields_that_are_not_numbers_read_as_nan_in_every_reader(tmp_path):
    # A header line read as data and empty cells: NaN, as load_csv and pandas
    # give, never a value that looks like data.
    pd = pytest.importorskip("pandas")
    path = tmp_path / "cells.csv"
    path.write_bytes(b"a,b,c\n1,,3\n\n4,x,6\n7,8,\n")
    expected = pd.read_csv(path, header=None).apply(pd.to_numeric, errors="coerce").to_numpy(dtype=np.float64)
    assert np.isnan(expected).sum() == 6
    same(flat(Array.load_csv(str(path))), expected)
    p = LazyArray.open(str(path))
    same(flat(p.execute()), expected)
    same(flat(p.load_rows(0, 4)), expected)
    same(flat(p.load_rows(1, 3)), expected[1:3])
    for size in (1, 3, 10):
        same(np.concatenate([flat(c) for c in p.chunks(size)]), expected)
    same(flat(p.add(1).execute()), expected + 1)
    same(flat(p.add(1).load_rows(3, 4)), expected[3:] + 1)
    assert math.isnan(p.sum()) and math.isnan(p.load_rows(0, 1).sum_all())


def test_failed_chunk_is_skipped(tmp_path):
    path = tmp_path / "x.bin"
    np.arange(12.0).tofile(path)
    it = LazyArray.open_bin(str(path), 6, 2).chunks(2)
    same(flat(next(it)), [[0, 1], [2, 3]])
    with open(path, "r+b") as f:
        f.truncate(8 * 6)
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        next(it)
    np.arange(12.0).tofile(path)
    same(flat(next(it)), [[8, 9], [10, 11]])
    with pytest.raises(StopIteration):
        next(it)


def test_chunk_iterator_measures_rows_once(tmp_path):
    path = tmp_path / "grow.csv"
    write_csv(path, [[1.0], [2.0], [3.0]])
    it = LazyArray.open(str(path)).chunks(2)
    next(it)
    write_csv(path, [[1.0], [2.0], [3.0], [4.0], [5.0]])
    assert [c.to_flat_list() for c in it] == [[3.0]]


def test_first_step_retries_after_a_failed_measure(tmp_path):
    path = tmp_path / "later.csv"
    it = LazyArray.open(str(path)).chunks(5)
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        next(it)
    write_csv(path, [[1.0, 2.0]])
    assert [c.to_list() for c in it] == [[[1.0, 2.0]]]
