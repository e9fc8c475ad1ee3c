"""MmapArray and MmapChunkIterator over raw f64 files: against np.fromfile and
np.memmap, the bounds of every access, declared shapes beyond the file, and
files truncated or rewritten while an MmapArray holds them (in a separate
interpreter, so that a fault could not take the test run down)."""

import fcntl
import json
import os
import struct

import numpy as np
import pytest

from zorva.array import Array, MmapArray, MmapChunkIterator

from support import run_python, same


def flat(a):
    return np.array(a.to_flat_list(), dtype=np.float64).reshape(a.shape)


@pytest.fixture
def small(tmp_path):
    path = tmp_path / "small.bin"
    values = [0.5, -1.25, 3.0, 1e300, -0.0, 7.75]
    path.write_bytes(struct.pack("<6d", *values))
    return path, values


def test_the_48_byte_file(small):
    path, values = small
    m = MmapArray.mmap(str(path), 2, 3)
    assert m.shape == (2, 3)
    same(m.get_element(1, 2), struct.unpack("<d", path.read_bytes()[40:48])[0])
    got = m.load_all()
    assert got.shape == [2, 3] and got.dtype == "float64"
    same(flat(got), np.array(values).reshape(2, 3))
    assert m.get_row(1) == values[3:]
    same(m.get_row(1), values[3:])
    one = m.load_rows(1, 10)
    assert one.shape == [1, 3]
    same(flat(one), [values[3:]])


@pytest.mark.parametrize("call", [
    lambda m: m.load_rows(2, 3), lambda m: m.load_rows(1, 1), lambda m: m.load_rows(2, 1),
    lambda m: m.get_element(0, 3), lambda m: m.get_element(2, 0), lambda m: m.get_row(2),
    lambda m: m.get_row(2**64 - 1), lambda m: m.get_element(2**64 - 1, 2**64 - 1),
])
def test_bounds_errors(small, call):
    m = MmapArray.mmap(str(small[0]), 2, 3)
    with pytest.raises(ValueError, match="^Bounds error$"):
        call(m)


@pytest.mark.parametrize("rows, cols", [(1000, 7), (1, 7000), (7000, 1), (37, 13)])
def test_against_numpy(tmp_path, rows, cols):
    x = np.random.default_rng(rows).standard_normal((rows, cols))
    path = tmp_path / "x.dat"  # any ending is accepted
    x.tofile(path)
    ref = np.memmap(path, dtype="<f8", mode="r", shape=(rows, cols))
    same(np.fromfile(path, dtype="<f8").reshape(rows, cols), ref)
    m = MmapArray.mmap(str(path), rows, cols)
    same(flat(m.load_all()), ref)
    for start, end in [(0, 1), (rows // 3, rows // 2 + 1), (rows - 1, rows + 5)]:
        same(flat(m.load_rows(start, end)), ref[start:min(end, rows)])
    same(m.get_row(rows - 1), ref[rows - 1])
    same(m.get_element(rows // 2, cols - 1), ref[rows // 2, cols - 1])
    chunks = list(m.chunks(64))
    assert [c.shape[0] for c in chunks] == [min(64, rows - k) for k in range(0, rows, 64)]
    same(np.concatenate([flat(c) for c in chunks]), ref)


@pytest.mark.parametrize("rows, size, expected", [(5, 2, [2, 2, 1]), (5, 5, [5]), (5, 9, [5]), (0, 1, []),
                                                  (5, 2**64 - 1, [5])])
def test_chunk_sizes(tmp_path, rows, size, expected):
    path = tmp_path / "x.bin"
    np.arange(rows * 2.0).tofile(path)
    it = MmapArray.mmap(str(path), rows, 2).chunks(size)
    assert isinstance(it, MmapChunkIterator)
    assert iter(it) is it
    assert [c.shape for c in it] == [[k, 2] for k in expected]
    with pytest.raises(StopIteration):
        next(it)


def test_chunk_size_zero(small):
    with pytest.raises(ValueError, match="^chunk_size must be > 0$"):
        MmapArray.mmap(str(small[0]), 2, 3).chunks(0)


def test_iterator_outlives_its_array(small):
    path, values = small
    m = MmapArray.mmap(str(path), 2, 3)
    it = m.chunks(1)
    del m
    assert [c.to_flat_list() for c in it] == [values[:3], values[3:]]


def test_shape_smaller_than_the_file_is_accepted(small):
    m = MmapArray.mmap(str(small[0]), 1, 4)
    same(flat(m.load_all()), [small[1][:4]])
    assert MmapArray.mmap(str(small[0]), 0, 0).load_all().shape == [0, 0]
    assert MmapArray.mmap(str(small[0]), 6, 0).get_row(5) == []


@pytest.mark.parametrize("rows, cols", [(3, 3), (2, 4), (7, 1), (1, 7), (2**61, 1), (2**32, 2**32),
                                        (2**64 - 1, 2**64 - 1), (2**63, 2)])
def test_declared_shape_beyond_the_file_is_refused(small, rows, cols):
    with pytest.raises(ValueError, match=r"^Declared shape \[\d+, \d+\] needs more bytes than the file holds \(48\)$"):
        MmapArray.mmap(str(small[0]), rows, cols)


def test_empty_file(tmp_path):
    path = tmp_path / "empty.bin"
    path.write_bytes(b"")
    m = MmapArray.mmap(str(path), 0, 5)
    assert m.shape == (0, 5)
    assert m.load_all().shape == [0, 5]
    assert list(m.chunks(3)) == []
    with pytest.raises(ValueError, match="^Declared shape"):
        MmapArray.mmap(str(path), 1, 1)


@pytest.mark.parametrize("path, errno", [("missing.bin", 2), ("", 2), ("dir", 19), ("/dev/zero", 19)])
def test_open_errors(tmp_path, path, errno):
    (tmp_path / "dir").mkdir()
    full = path if path.startswith("/") or not path else str(tmp_path / path)
    with pytest.raises(OSError, match=rf"\(os error {errno}\)$"):
        MmapArray.mmap(full, 0, 0)


def test_nul_in_path():
    with pytest.raises(OSError, match="^file name contained an unexpected NUL byte$"):
        MmapArray.mmap("a\0b", 1, 1)


@pytest.mark.parametrize("call", [lambda: MmapArray.mmap(1, 1, 1), lambda: MmapArray.mmap("x", -1, 1),
                                  lambda: MmapArray.mmap("x", 1, 1.5)])
def test_argument_errors(call):
    with pytest.raises((TypeError, OverflowError)):
        call()


def test_reads_see_the_file_as_it_is_now(small):
    path, values = small
    m = MmapArray.mmap(str(path), 2, 3)
    with open(path, "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<d", 42.0))
    assert m.get_element(0, 1) == 42.0
    assert m.get_row(0)[1] == 42.0


TRUNCATED = """
import os, sys
import numpy as np
from zorva.array import MmapArray
path = sys.argv[1] if len(sys.argv) > 1 else PATH
np.arange(4096 * 4.0).tofile(path)
m = MmapArray.mmap(path, 4096, 4)
it = m.chunks(1000)
first = next(it)
assert first.shape == [1000, 4]
os.truncate(path, 8 * 4 * 10)        # ten rows are left
assert m.get_element(9, 3) == 39.0
assert m.get_row(2) == [8.0, 9.0, 10.0, 11.0]
results = []
for name, call in [("get_element", lambda: m.get_element(4000, 0)), ("get_row", lambda: m.get_row(11)),
                   ("load_all", m.load_all), ("load_rows", lambda: m.load_rows(5, 20)),
                   ("chunk", lambda: next(it))]:
    try:
        call()
        results.append((name, "no error"))
    except OSError as e:
        results.append((name, str(e)))
# the failed chunk leaves the iterator where it was
np.arange(4096 * 4.0).tofile(path)
again = next(it)
print(results)
print(again.shape, again.to_flat_list()[0])
"""


def test_truncated_file_raises_oserror_not_a_fault(tmp_path):
    path = tmp_path / "shrinks.bin"
    done = run_python(TRUNCATED.replace("PATH", repr(str(path))))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    names = ["get_element", "get_row", "load_all", "load_rows", "chunk"]
    assert lines[0] == repr([(n, "failed to fill whole buffer") for n in names])
    assert lines[1] == "[1000, 4] 4000.0"


# Forked children inherit the parent's open MmapArray (and its descriptor)
# and read it at the same time as the parent: every value each of them reads
# is compared with the file's. Iterators made before the fork go on in each
# child as well.
FORKED_READERS = """
import json, os
import numpy as np
from zorva.array import LazyArray, MmapArray
path, csv_path = PATHS
rows, cols = 1024, 8
x = np.arange(rows * cols, dtype="<f8").reshape(rows, cols) * 0.5 - 7
m = MmapArray.mmap(path, rows, cols)
mmap_chunks = m.chunks(100)
csv_chunks = LazyArray.open(csv_path).chunks(100)
first = [next(mmap_chunks).to_flat_list(), next(csv_chunks).to_flat_list()]

def read_everything():
    wrong = []
    for r in range(rows):
        for c in range(cols):
            if m.get_element(r, c) != x[r, c]:
                wrong.append(f"get_element({r}, {c})")
        if m.get_row(r) != x[r].tolist():
            wrong.append(f"get_row({r})")
        if m.load_rows(r, r + 3).to_flat_list() != x[r:r + 3].ravel().tolist():
            wrong.append(f"load_rows({r}, {r + 3})")
    if m.load_all().to_flat_list() != x.ravel().tolist():
        wrong.append("load_all")
    rest = [c.to_flat_list() for c in mmap_chunks]
    if first[0] + sum(rest, []) != x.ravel().tolist():
        wrong.append("MmapChunkIterator")
    rest = [c.to_flat_list() for c in csv_chunks]
    if first[1] + sum(rest, []) != x.ravel().tolist():
        wrong.append("ChunkIterator")
    return wrong

children = []
for k in range(CHILDREN):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            report = read_everything()
        except BaseException as e:
            report = [f"{type(e).__name__}: {e}"]
        os.write(w, json.dumps(report).encode())
        os._exit(0)
    os.close(w)
    children.append((pid, r))
reports = {"parent": read_everything()}
for k, (pid, r) in enumerate(children):
    with os.fdopen(r) as f:
        reports[f"child {k}"] = json.loads(f.read())
    os.waitpid(pid, 0)
print(json.dumps(reports))
"""


def test_forked_children_read_one_mmap_array_together(tmp_path):
    x = np.arange(1024 * 8, dtype="<f8").reshape(1024, 8) * 0.5 - 7
    x.tofile(tmp_path / "shared.bin")
    Array.from_numpy(x).save_csv(str(tmp_path / "shared.csv"))
    paths = repr((str(tmp_path / "shared.bin"), str(tmp_path / "shared.csv")))
    done = run_python(FORKED_READERS.replace("PATHS", paths).replace("CHILDREN", "4"), timeout=240)
    assert done.returncode == 0, done.stderr
    reports = json.loads(done.stdout)
    assert reports == {name: [] for name in ["parent"] + [f"child {k}" for k in range(4)]}


def descriptors_of(path):
    """The open descriptors of this process on the file `path`."""
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == str(path):
                found.add(int(name))
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_one_close_on_exec_descriptor_per_live_array(small):
    path = small[0].resolve()
    assert descriptors_of(path) == set()
    arrays = [MmapArray.mmap(str(path), 2, 3) for _ in range(5)]
    iterators = [m.chunks(1) for m in arrays]
    held = descriptors_of(path)
    assert len(held) == 5
    for fd in held:
        assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    for it in iterators:  # a step opens the file and closes it again
        next(it)
    assert descriptors_of(path) == held
    del arrays
    assert descriptors_of(path) == set()
    assert [c.shape for it in iterators for c in it] == [[1, 3]] * 5


def test_rows_of_no_values(tmp_path):
    # Any number of rows of no values fits any file; every read answers at once.
    path = tmp_path / "empty.bin"
    path.write_bytes(b"")
    code = f"""
        from zorva.array import MmapArray
        m = MmapArray.mmap({str(path)!r}, 2 ** 64 - 1, 0)
        print(m.shape, m.load_all().shape, m.load_rows(5, 2 ** 64 - 1).shape, m.get_row(2 ** 64 - 2),
              next(m.chunks(2 ** 63)).shape)
    """
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    n = 2 ** 64 - 1
    assert done.stdout.split("\n")[0] == f"({n}, 0) [{n}, 0] [{n - 5}, 0] [] [{2 ** 63}, 0]"


def test_class_surface():
    assert MmapArray.__doc__ == "Memory-mapped array for large out-of-core datasets."
    assert MmapArray.__module__ == "zorva.array"
    names = [n for n in vars(MmapArray) if not n.startswith("__")]
    assert names == ["mmap", "load_all", "get_row", "get_element", "chunks", "load_rows", "shape"]
    assert MmapArray.mmap.__text_signature__ == "(path, rows, cols)"
    assert MmapArray.get_element.__text_signature__ == "($self, r, c)"
    assert MmapChunkIterator.__doc__ is None
