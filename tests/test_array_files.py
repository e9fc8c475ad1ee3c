"""Array files: the native ".zorva" file, CSV, raw f64 and safetensors.

Round trips through the Array methods, the exact bytes of small files,
independent readers and writers (NumPy, the safetensors package, plain-Python
writers of the formats), hostile files and failed saves. The first tests drive
the file engine through the native test binary, without the Python layer."""

import json
import math
import os
import shutil
import struct
import subprocess
import textwrap

import numpy as np
import pytest

from zorva import Array

from support import UNDER_SANITIZER, is_subsequence, run_python, runtime_errors_while_item_set, same

BINARY = os.environ.get("ZORVA_NATIVE_TESTS", "")

needs_native = pytest.mark.skipif(
    not BINARY or not os.access(BINARY, os.X_OK),
    reason="ZORVA_NATIVE_TESTS does not name the native test binary",
)

NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0xFFF0000000012345))[0]
# The array the engine writes (kept in step with sample_files_for_python).
EXPECTED = np.array(
    [-0.0, NAN_PAYLOAD, 5e-324, 2.2250738585072014e-308, 1e21, math.inf, -math.inf, 0.1, -2.5,
     1.7976931348623157e308, 1 / 10, 1 / 11]
).reshape(3, 4)


def run_samples(root):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVA_")}
    env["ZORVA_FILES_SAMPLES"] = str(root)
    r = subprocess.run([BINARY, "sample_files_for_python"], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0 and r.stdout.strip().endswith("1 passed, 0 failed"), r.stdout + r.stderr


def read_native(path):
    """The native array file, parsed independently."""
    data = open(path, "rb").read()
    assert data[:5] == b"ZRVA\x01"
    (ndim,) = struct.unpack_from("<H", data, 5)
    shape = struct.unpack_from(f"<{ndim}Q", data, 7)
    values = np.frombuffer(data, dtype="<f8", offset=7 + 8 * ndim)
    assert values.size == math.prod(shape)
    return values.reshape(shape)


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype="<f8")
    b = np.ascontiguousarray(b, dtype="<f8")
    return a.shape == b.shape and a.view("<u8").tolist() == b.view("<u8").tolist()


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    root = tmp_path_factory.mktemp("files")
    (root / "in").mkdir()
    (root / "out").mkdir()
    yield root


@needs_native
def test_numpy_reads_the_engines_files(samples):
    run_samples(samples)
    out = samples / "out"
    assert same_bits(read_native(out / "a.zorva"), EXPECTED)
    assert same_bits(np.fromfile(out / "a.bin", dtype="<f8").reshape(3, 4), EXPECTED)

    text = (out / "a.csv").read_text()
    assert text.splitlines()[0] == "a,b,c,d"
    loaded = np.loadtxt(out / "a.csv", delimiter=",", skiprows=1)
    # NaN is written as "NaN" whatever its payload; every other value exactly.
    expected = EXPECTED.copy()
    expected[np.isnan(expected)] = np.nan
    assert same_bits(np.where(np.isnan(loaded), np.nan, loaded), expected)
    # The digits are those of Python's repr, without an exponent.
    assert text.splitlines()[1].split(",")[2] == "0." + "0" * 323 + "5"
    assert text.splitlines()[2].split(",") == ["1" + "0" * 21, "inf", "-inf", "0.1"]

    raw = (out / "a.st").read_bytes()
    (n,) = struct.unpack_from("<Q", raw)
    assert n % 8 == 0 and len(raw) == 8 + n + 96
    header = json.loads(raw[8:8 + n])
    assert header == {"w": {"dtype": "F64", "shape": [3, 4], "data_offsets": [0, 96]}}
    assert same_bits(np.frombuffer(raw, dtype="<f8", offset=8 + n).reshape(3, 4), EXPECTED)


def safetensors_bytes(tensors, metadata=None):
    """A safetensors file from (name, dtype, shape, bytes), written as the format's own tools lay it out."""
    header, data = {}, b""
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, dtype, shape, blob in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [len(data), len(data) + len(blob)]}
        data += blob
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


RNG = np.random.default_rng(14)


def bf16_bytes(values32):
    return (values32.astype("<f4").view("<u4") >> 16).astype("<u2").tobytes()


def bf16_values(values32):
    return ((values32.astype("<f4").view("<u4") >> 16) << 16).astype("<u4").view("<f4").astype("<f8")


F32 = (RNG.standard_normal(12) * 1e3).astype("<f4")
F16 = np.array([0, -0.0, 1, 65504, 6e-8, -np.inf, np.inf, 0.333, 1e-4, -7, 2.5, 1024], dtype="<f2")
I64 = np.array([-(2**53), 2**53, 0, -1, 123456789, -(2**63)], dtype="<i8")

# name, dtype label, numpy source array (or bytes), the float64 values expected
SAFETENSORS_CASES = [
    ("f32", "F32", F32, F32.astype("<f8")),
    ("f16", "F16", F16, F16.astype("<f8")),
    ("bf16", "BF16", bf16_bytes(F32), bf16_values(F32)),
    ("i64", "I64", I64, I64.astype("<f8")),
    ("i32", "I32", np.array([-(2**31), 2**31 - 1, 7], dtype="<i4"), None),
    ("u16", "U16", np.array([0, 65535], dtype="<u2"), None),
    ("i8", "I8", np.array([-128, 127, 0], dtype="i1"), None),
    ("u8", "U8", np.array([0, 255], dtype="u1"), None),
    ("bool", "BOOL", np.array([True, False, True]), None),
    ("u64", "U64", np.array([0, 2**64 - 2**11], dtype="<u8"), None),
    ("f64", "F64", RNG.standard_normal(5), None),
]


@needs_native
@pytest.mark.parametrize("name,dtype,source,expected", SAFETENSORS_CASES, ids=[c[0] for c in SAFETENSORS_CASES])
def test_engine_reads_safetensors_of_every_dtype(samples, name, dtype, source, expected):
    if isinstance(source, bytes):
        blob, shape = source, (len(expected),)
    else:
        blob, shape = source.tobytes(), source.shape
        if expected is None:
            expected = source.astype("<f8")
    other = np.arange(3, dtype="<f4")
    content = safetensors_bytes([("before", "F32", (3,), other.tobytes()), ("t", dtype, shape, blob)],
                                metadata={"format": "np"})
    (samples / "in" / f"{name}.st").write_bytes(content)
    run_samples(samples)
    assert same_bits(read_native(samples / "out" / f"{name}.st.zorva"), np.asarray(expected).reshape(shape))


CSV_CASES = {
    "savetxt_repr": lambda a: "\n".join(",".join(repr(float(x)) for x in row) for row in a) + "\n",
    "savetxt_17g": lambda a: "\n".join(",".join(f"{x:.17g}" for x in row) for row in a) + "\n",
    "savetxt_exp": lambda a: "\n".join(", ".join(f"{x:+.16E}" for x in row) for row in a) + "\r\n",
}


@needs_native
@pytest.mark.parametrize("form", list(CSV_CASES))
def test_engine_reads_numbers_as_numpy_does(samples, form):
    a = np.concatenate([RNG.standard_normal(40) * 10.0 ** RNG.integers(-300, 300, 40),
                        [5e-324, -1.7976931348623157e308, 0.1, -0.0]]).reshape(11, 4)
    (samples / "in" / f"{form}.csv").write_text(CSV_CASES[form](a), newline="")
    run_samples(samples)
    got = read_native(samples / "out" / f"{form}.csv.zorva")
    assert same_bits(got, np.loadtxt(samples / "in" / f"{form}.csv", delimiter=","))
    assert same_bits(got, a)


# ==== the Array methods =====================================================================

TRICKY = EXPECTED.ravel()
INF, NAN = math.inf, math.nan


def from_numpy(x):
    return Array.from_numpy(np.array(x, dtype=np.float64, order="C"))  # keeps 0-d arrays 0-d


def flat_bits(a):
    return np.asarray(a.to_flat_list(), dtype="<f8")


def loaded_bits(a):
    """An Array's elements with their bit patterns (NaN payloads kept): through NumPy's copy."""
    return np.asarray(a.to_numpy(), dtype="<f8").reshape(a.shape)


def native_bytes(shape, values):
    """A native array file, written independently of the library."""
    values = np.array(values, dtype="<f8", order="C")
    return b"ZRVA\x01" + struct.pack(f"<H{len(shape)}Q", len(shape), *shape) + values.tobytes()


def safetensors_f64_bytes(key, shape, values):
    values = np.array(values, dtype="<f8", order="C")
    text = json.dumps({key: {"dtype": "F64", "shape": list(shape), "data_offsets": [0, values.nbytes]}},
                      separators=(",", ":"), ensure_ascii=False).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + values.tobytes()


def only_files(folder, *names):
    """No temporary file is left beside the targets."""
    assert sorted(os.listdir(folder)) == sorted(names)


# Arrays to save: (Array, NumPy array of the same elements). Views come from
# item reading: a stepped slice is not contiguous, a row range is contiguous
# from a non-zero offset.
def _views():
    big = np.arange(48.0).reshape(8, 6) * 0.1
    rows = np.arange(50.0).reshape(10, 5) - 25
    small = EXPECTED
    return {
        "stepped view": (from_numpy(big)[1:7:2, ::-1], big[1:7:2, ::-1]),
        "row range view": (from_numpy(rows)[2:5], rows[2:5]),
        "inline stepped view": (from_numpy(small)[1:, 1:4:2], small[1:, 1:4:2]),
    }


def source(name):
    heap = np.random.default_rng(5).standard_normal(280) * 10.0 ** np.random.default_rng(6).integers(-300, 300, 280)
    heap[:12] = TRICKY
    if name in ("stepped view", "row range view", "inline stepped view"):
        return _views()[name]
    data = {
        "0-d": np.array(NAN_PAYLOAD),
        "0-d -0.0": np.array(-0.0),
        "[0, 3]": np.zeros((0, 3)),
        "[3, 0]": np.zeros((3, 0)),
        "[12]": TRICKY,
        "[3, 4]": EXPECTED,
        "[2, 3, 2]": TRICKY.reshape(2, 3, 2),
        "[40, 7]": heap.reshape(40, 7),
    }[name]
    return from_numpy(data), data


SOURCES = ["0-d", "0-d -0.0", "[0, 3]", "[3, 0]", "[12]", "[3, 4]", "[2, 3, 2]", "[40, 7]", "stepped view",
           "row range view", "inline stepped view"]


def csv_shape(shape):
    """What load_csv gives back for an array of `shape` saved by save_csv."""
    size = math.prod(shape)
    if not shape or size == 0:
        return (0, 0)
    return (shape[0], size // shape[0])


@pytest.mark.parametrize("fmt", ["native", "safetensors", "bin", "csv"])
@pytest.mark.parametrize("name", SOURCES)
def test_round_trips(tmp_path, fmt, name):
    a, expected = source(name)
    path = str(tmp_path / f"a.{fmt}")
    if fmt == "native":
        a.save(path)
        b = Array.load(path)
        assert b.shape == list(expected.shape) and same_bits(loaded_bits(b), expected)
    elif fmt == "safetensors":
        a.save_safetensors(path, "t")
        b = Array.load_safetensors(path, "t")
        assert b.shape == list(expected.shape) and same_bits(loaded_bits(b), expected)
    elif fmt == "bin":
        a.save_bin(path)
        assert same_bits(np.fromfile(path, dtype="<f8"), expected.ravel())
        b = None
    else:
        a.save_csv(path)
        b = Array.load_csv(path)
        assert b.shape == list(csv_shape(expected.shape))
        kept = expected.ravel()[:math.prod(csv_shape(expected.shape))]  # a 0-d array writes no line
        same(loaded_bits(b).ravel(), kept)  # NaN payloads are not kept in text
    if b is not None:
        assert b.dtype == "float64" and b.ndim == len(b.shape)
    only_files(tmp_path, f"a.{fmt}")


def test_a_label_is_not_saved(tmp_path):
    a = Array([[1.0, 2.0], [3.0, 4.0]], dtype="float32")
    a.save(str(tmp_path / "a.zorva"))
    a.save_safetensors(str(tmp_path / "a.st"), "k")
    for b in (Array.load(str(tmp_path / "a.zorva")), Array.load_safetensors(str(tmp_path / "a.st"), "k")):
        assert b.dtype == "float64" and b.to_list() == [[1.0, 2.0], [3.0, 4.0]]


# ---- exact bytes ------------------------------------------------------------------------------

def _exact_cases():
    six = np.arange(1.0, 7.0).reshape(2, 3)
    twenty = np.arange(20.0).reshape(4, 5)
    return [
        ("[2, 3]", from_numpy(six), six),
        ("0-d", Array(7.5), np.array(7.5)),
        ("[0, 3]", Array.zeros(0, 3), np.zeros((0, 3))),
        ("stepped view", from_numpy(six)[::-1, ::2], six[::-1, ::2]),
        ("row range", from_numpy(twenty)[1:3], twenty[1:3]),
    ]


EXACT = _exact_cases()


@pytest.mark.parametrize("a, values", [c[1:] for c in EXACT], ids=[c[0] for c in EXACT])
def test_native_and_raw_bytes(tmp_path, a, values):
    a.save(str(tmp_path / "a.zorva"))
    a.save_bin(str(tmp_path / "a.bin"))
    native = (tmp_path / "a.zorva").read_bytes()
    assert native == native_bytes(values.shape, values)
    assert (tmp_path / "a.bin").read_bytes() == values.astype("<f8").tobytes()
    assert a.estimated_bytes() == len(native) == 7 + 8 * values.ndim + 8 * values.size
    assert a.memory_bytes() == 8 * values.size


def test_native_file_lengths(tmp_path):
    lengths = {}
    for name, a, _ in EXACT:
        a.save(str(tmp_path / "x"))
        lengths[name] = os.path.getsize(tmp_path / "x")
    assert lengths == {"[2, 3]": 71, "0-d": 15, "[0, 3]": 23, "stepped view": 55, "row range": 103}


@pytest.mark.parametrize("shape, estimated, memory", [
    ([2, 3], 71, 48),
    ([], 15, 8),
    ([0, 3], 23, 0),
    ([2 ** 40, 2 ** 40, 0], 31, 0),
    ([0, 2 ** 62, 2 ** 62], 31, 0),
])
def test_size_queries(shape, estimated, memory):
    a = Array.zeros_nd(shape) if shape else Array(0.0)
    assert (a.estimated_bytes(), a.memory_bytes()) == (estimated, memory)


@pytest.mark.parametrize("a, values", [c[1:] for c in EXACT], ids=[c[0] for c in EXACT])
def test_safetensors_bytes(tmp_path, a, values):
    a.save_safetensors(str(tmp_path / "a.st"), "w")
    assert (tmp_path / "a.st").read_bytes() == safetensors_f64_bytes("w", values.shape, values)


def test_safetensors_example_file(tmp_path):
    from_numpy(np.arange(6.0).reshape(2, 3)).save_safetensors(str(tmp_path / "a.st"), "w")
    raw = (tmp_path / "a.st").read_bytes()
    text = b'{"w":{"dtype":"F64","shape":[2,3],"data_offsets":[0,48]}}'
    assert len(text) == 57 and len(raw) == 120
    assert raw[:72] == struct.pack("<Q", 64) + text + b" " * 7


def test_safetensors_keys_are_escaped(tmp_path):
    key = 'a"b\\c\nd\té\x01 ✓'
    Array([1.0, 2.0]).save_safetensors(str(tmp_path / "a.st"), key)
    raw = (tmp_path / "a.st").read_bytes()
    (n,) = struct.unpack_from("<Q", raw)
    assert list(json.loads(raw[8:8 + n])) == [key]
    assert Array.load_safetensors(str(tmp_path / "a.st"), key).to_flat_list() == [1.0, 2.0]


def test_saving_twice_keeps_only_the_second_key(tmp_path):
    path = str(tmp_path / "a.st")
    Array([1.0]).save_safetensors(path, "first")
    Array([2.0, 3.0]).save_safetensors(path, "second")
    with pytest.raises(ValueError, match='^No tensor named "first" in the file$'):
        Array.load_safetensors(path, "first")
    assert Array.load_safetensors(path, "second").to_flat_list() == [2.0, 3.0]
    only_files(tmp_path, "a.st")


CSV_TEXT = [
    ("special values under a header", lambda: Array([[1, 2.5, -0.0], [NAN, INF, 1e21]]), ["a", "b", "c"],
     "a,b,c\n1,2.5,-0\nNaN,inf,1000000000000000000000\n"),
    ("1-d", lambda: Array([1.0, 2.0]), None, "1\n2\n"),
    ("0-d with header", lambda: Array(3.0), ["x"], "x\n"),
    ("0-d", lambda: Array(3.0), None, ""),
    ("empty header", lambda: Array([[1.0]]), [], "\n1\n"),
    ("[3, 0]", lambda: Array.zeros(3, 0), None, "\n\n\n"),
    ("[0, 3] tuple header", lambda: Array.zeros(0, 3), ("a", "b", "c"), "a,b,c\n"),
    ("3-d", lambda: from_numpy(np.arange(8.0).reshape(2, 2, 2)), None, "0,1,2,3\n4,5,6,7\n"),
    ("digits", lambda: Array([1e-7, 0.1 + 0.2, -1.5e300, 5e-324, -NAN, -INF]), None,
     "0.0000001\n0.30000000000000004\n-15" + "0" * 299 + "\n0." + "0" * 323 + "5\nNaN\n-inf\n"),
    ("stepped view", lambda: from_numpy(np.arange(6.0).reshape(3, 2))[::-1], ["p", "q"], "p,q\n4,5\n2,3\n0,1\n"),
    ("names kept as given", lambda: Array([[1.0, 2.0]]), [' a"', "é b"], ' a",é b\n1,2\n'),
]


@pytest.mark.parametrize("make, header, text", [c[1:] for c in CSV_TEXT], ids=[c[0] for c in CSV_TEXT])
def test_csv_text(tmp_path, make, header, text):
    path = str(tmp_path / "a.csv")
    if header is None:
        make().save_csv(path)
    else:
        make().save_csv(path, header=header)
    assert (tmp_path / "a.csv").read_bytes() == text.encode()
    only_files(tmp_path, "a.csv")


CSV_READ = [
    ("spaces, blank lines, a bad and an empty field", b"1, 2 ,3\n\n  \n4,x,\n", [[1, 2, 3], [4, NAN, NAN]]),
    ("grammar", b"+1.5,.5,5.,1E3,-INF,Infinity,nan\n", [[1.5, 0.5, 5, 1000, -INF, INF, NAN]]),
    ("not numbers", b"1e,0x10,1_000,1.2.3,,e5,+,.\n", [[NAN] * 8]),
    ("out of range", b"1e400,-1e-400,-1e99999999999999999999\n", [[INF, -0.0, -INF]]),
    ("byte-order mark", b"\xef\xbb\xbf1,2\n", [[NAN, 2]]),
    ("CRLF", b"1,2\r\n3,4\r\n", [[1, 2], [3, 4]]),
    ("no final newline", b"1,2\n3,4", [[1, 2], [3, 4]]),
    ("unicode spaces", "\u00a01\u3000,\u20282\u205f\n".encode(), [[1, 2]]),
    ("blank lines only", b"\n \n\t\r\n", np.zeros((0, 0))),
    ("empty", b"", np.zeros((0, 0))),
    ("long digits", ("1" + "0" * 500 + "e-500,9007199254740993,9007199254740993." + "0" * 30 + "1\n").encode(),
     [[1.0, 9007199254740992.0, 9007199254740994.0]]),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in CSV_READ], ids=[c[0] for c in CSV_READ])
def test_load_csv(tmp_path, content, expected):
    (tmp_path / "a.csv").write_bytes(content)
    b = Array.load_csv(str(tmp_path / "a.csv"))
    expected = np.array(expected, dtype=np.float64)
    assert b.shape == list(expected.shape) and b.dtype == "float64"
    same(loaded_bits(b), expected)


CSV_HEADED = [
    ("header only", b"a,b", ["a", "b"], np.zeros((0, 2))),
    ("blank header", b"\n1\n", [""], [[1.0]]),
    ("trimmed names", b" x , y \n1,2\n\n3,4\n", ["x", "y"], [[1, 2], [3, 4]]),
    ("byte-order mark", b"\xef\xbb\xbfa,b\n1,2\n", ["\ufeffa", "b"], [[1, 2]]),
    ("CRLF", b"a\r\n1\r\nz\r\n", ["a"], [[1], [NAN]]),
]


@pytest.mark.parametrize("content, names, expected", [c[1:] for c in CSV_HEADED], ids=[c[0] for c in CSV_HEADED])
def test_load_csv_with_header(tmp_path, content, names, expected):
    (tmp_path / "a.csv").write_bytes(content)
    b, got_names = Array.load_csv_with_header(str(tmp_path / "a.csv"))
    expected = np.array(expected, dtype=np.float64)
    assert got_names == names and b.shape == list(expected.shape)
    same(loaded_bits(b), expected)


def test_csv_header_round_trip(tmp_path):
    a = from_numpy(EXPECTED)
    a.save_csv(str(tmp_path / "a.csv"), header=["w", "x", "y", "z"])
    b, names = Array.load_csv_with_header(str(tmp_path / "a.csv"))
    assert names == ["w", "x", "y", "z"]
    same(loaded_bits(b), EXPECTED)


# ---- NumPy reads ours, we read NumPy's ---------------------------------------------------------

def test_numpy_reads_our_files(tmp_path):
    values = source("[40, 7]")[1]
    a = from_numpy(values)
    a.save(str(tmp_path / "a.zorva"))
    a.save_bin(str(tmp_path / "a.bin"))
    a.save_csv(str(tmp_path / "a.csv"))
    assert same_bits(read_native(tmp_path / "a.zorva"), values)
    assert same_bits(np.fromfile(tmp_path / "a.bin", dtype="<f8").reshape(40, 7), values)
    same(np.loadtxt(tmp_path / "a.csv", delimiter=",", ndmin=2), values)


@pytest.mark.parametrize("fmt", ["%.18e", "%.17g", "%r"])
def test_we_read_numpy_text(tmp_path, fmt):
    values = source("[40, 7]")[1]
    if fmt == "%r":
        (tmp_path / "a.csv").write_text("\n".join(",".join(repr(float(x)) for x in row) for row in values) + "\n")
    else:
        np.savetxt(tmp_path / "a.csv", values, fmt=fmt, delimiter=",")
    same(loaded_bits(Array.load_csv(str(tmp_path / "a.csv"))), values)
    np.savetxt(tmp_path / "h.csv", values, fmt="%.18e", delimiter=",", header=",".join(f"c{i}" for i in range(7)),
               comments="")
    b, names = Array.load_csv_with_header(str(tmp_path / "h.csv"))
    assert names == [f"c{i}" for i in range(7)]
    same(loaded_bits(b), values)


def test_we_read_native_files_written_elsewhere(tmp_path):
    values = source("[40, 7]")[1].reshape(4, 10, 7)
    (tmp_path / "a.zorva").write_bytes(native_bytes(values.shape, values) + b"trailing bytes are ignored")
    b = Array.load(str(tmp_path / "a.zorva"))
    assert b.shape == [4, 10, 7] and same_bits(loaded_bits(b), values)


# ---- safetensors: the published package ---------------------------------------------------------

@pytest.fixture(scope="module")
def st_numpy():
    return pytest.importorskip("safetensors.numpy")


@pytest.mark.parametrize("name", SOURCES)
def test_safetensors_package_reads_ours(tmp_path, st_numpy, name):
    from safetensors import safe_open
    a, expected = source(name)
    a.save_safetensors(str(tmp_path / "a.st"), "weights")
    got = st_numpy.load_file(str(tmp_path / "a.st"))
    assert list(got) == ["weights"] and got["weights"].dtype == np.float64
    assert same_bits(got["weights"], expected)
    with safe_open(str(tmp_path / "a.st"), framework="np") as f:
        assert f.metadata() is None and list(f.keys()) == ["weights"]


PACKAGE_TENSORS = {
    "f64": np.array([[-0.0, NAN_PAYLOAD, 5e-324], [1e21, -INF, 0.1]]),
    "f32": (np.random.default_rng(3).standard_normal((3, 4)) * 1e30).astype(np.float32),
    "f16": np.array([0, -0.0, 65504, 6e-8, -np.inf, 0.333], dtype=np.float16),
    "i8": np.array([-128, 127], dtype=np.int8),
    "u8": np.array([[0, 255]], dtype=np.uint8),
    "i16": np.array([-(2 ** 15), 2 ** 15 - 1], dtype=np.int16),
    "u16": np.array([65535], dtype=np.uint16),
    "i32": np.array([-(2 ** 31), 2 ** 31 - 1], dtype=np.int32),
    "u32": np.array([2 ** 32 - 1], dtype=np.uint32),
    "i64": np.array([-(2 ** 63), 2 ** 53, -(2 ** 53)], dtype=np.int64),
    "u64": np.array([2 ** 64 - 2 ** 11, 0], dtype=np.uint64),
    "bool": np.array([[True, False], [False, True]]),
    "scalar": np.array(2.5),
    "empty": np.zeros((2, 0, 3), dtype=np.float32),
}


def test_we_read_the_packages_files(tmp_path, st_numpy):
    path = str(tmp_path / "p.st")
    st_numpy.save_file(PACKAGE_TENSORS, path, metadata={"format": "np", "note": "x"})
    for key, value in PACKAGE_TENSORS.items():
        b = Array.load_safetensors(path, key)
        assert b.shape == list(value.shape) and b.dtype == "float64", key
        assert same_bits(loaded_bits(b), value.astype(np.float64)), key
    # The same bytes through the in-memory writer.
    (tmp_path / "q.st").write_bytes(st_numpy.save({"x": PACKAGE_TENSORS["f32"]}))
    assert same_bits(loaded_bits(Array.load_safetensors(str(tmp_path / "q.st"), "x")),
                     PACKAGE_TENSORS["f32"].astype(np.float64))


@pytest.mark.parametrize("value, message", [
    (np.array([1 + 2j], dtype=np.complex64), 'Tensor "t" has dtype C64, which cannot be converted exactly to float64'),
    (np.array([2 ** 53 + 1], dtype=np.int64),
     'Tensor "t" of dtype I64 holds 9007199254740993, which float64 cannot represent exactly'),
    (np.array([2 ** 64 - 1], dtype=np.uint64),
     'Tensor "t" of dtype U64 holds 18446744073709551615, which float64 cannot represent exactly'),
])
def test_tensors_without_an_exact_f64_form_are_refused(tmp_path, st_numpy, value, message):
    st_numpy.save_file({"t": value}, str(tmp_path / "p.st"))
    with pytest.raises(ValueError) as e:
        Array.load_safetensors(str(tmp_path / "p.st"), "t")
    assert str(e.value) == message


def package_verdict(path, key):
    """The safetensors package's reading of one tensor: its values, or None when it refuses the file."""
    from safetensors import safe_open
    try:
        with safe_open(str(path), framework="np") as f:
            return f.get_tensor(key)
    except Exception:  # noqa: BLE001 - the package's refusal is the verdict
        return None


THREE = np.array([1.5, -0.0, NAN_PAYLOAD])
HEADER = json.dumps({"t": {"dtype": "F64", "shape": [3], "data_offsets": [0, 24]}}, separators=(",", ":")).encode()

# id, header bytes, what we raise (after "Invalid safetensors file: ") when the package refuses it too
HEADER_FORMS = [
    ("trailing spaces", HEADER + b"     ", None),
    ("trailing tab and line break", HEADER + b"\t\r\n", None),
    ("leading spaces", b"  " + HEADER, None),
    ("NUL, then text", HEADER + b"\0junk", f"the header holds a NUL byte at byte {len(HEADER) + 1}"),
    ("NUL padding", HEADER + b"\0\0\0", f"the header holds a NUL byte at byte {len(HEADER) + 1}"),
    ("NUL inside a name", HEADER.replace(b'"t"', b'"t\0"'), "the header holds a NUL byte at byte 4"),
    ("byte-order mark", b"\xef\xbb\xbf" + HEADER, "the header begins with a byte-order mark"),
    ("byte-order mark after a space", b" \xef\xbb\xbf" + HEADER, "the header is not valid JSON (error at byte 2)"),
]


@pytest.mark.parametrize("header, message", [c[1:] for c in HEADER_FORMS], ids=[c[0] for c in HEADER_FORMS])
def test_header_padding_as_the_package_reads_it(tmp_path, st_numpy, header, message):
    path = tmp_path / "h.st"
    path.write_bytes(st_raw(header, THREE.tobytes()))
    theirs = package_verdict(path, "t")
    if message is None:
        assert theirs is not None and same_bits(theirs, THREE)
        assert same_bits(loaded_bits(Array.load_safetensors(str(path), "t")), THREE)
    else:
        assert theirs is None
        with pytest.raises(RuntimeError) as e:
            Array.load_safetensors(str(path), "t")
        assert str(e.value) == ST + message


# Another tensor's dtype does not matter; the package knows these too.
OTHER_DTYPES = [("F8_E4M3FNUZ", 4), ("F8_E5M2FNUZ", 4), ("F8_E8M0", 4), ("C64", 32), ("F4", 2), ("F6_E3M2", 3),
                ("BF16", 8)]


@pytest.mark.parametrize("dtype, nbytes", OTHER_DTYPES, ids=[c[0] for c in OTHER_DTYPES])
def test_a_tensor_is_read_whatever_the_others_hold(tmp_path, st_numpy, dtype, nbytes):
    path = tmp_path / "o.st"
    path.write_bytes(safetensors_bytes([("o", dtype, (4,), bytes(range(1, nbytes + 1))),
                                        ("t", "F64", (3,), THREE.tobytes())]))
    assert same_bits(package_verdict(path, "t"), THREE)
    assert same_bits(loaded_bits(Array.load_safetensors(str(path), "t")), THREE)


def test_tensors_of_unknown_dtypes_are_skipped(tmp_path):
    # The package refuses these files whole; they keep our own tensor
    # readable, as a reader of one tensor should.
    path = tmp_path / "u.st"
    path.write_bytes(safetensors_bytes([("new", "F2_E1M0", (5, 2), b"\x01" * 3), ("t", "F64", (3,), THREE.tobytes()),
                                        ("none", "Q9", (0, 7), b""), ("later", "X", (1,), b"\x07")]))
    assert same_bits(loaded_bits(Array.load_safetensors(str(path), "t")), THREE)
    with pytest.raises(RuntimeError, match='^Invalid safetensors file: tensor "new" has the unknown dtype "F2_E1M0"$'):
        Array.load_safetensors(str(path), "new")


def test_fnuz_mini_floats_convert_as_torch_does(tmp_path):
    torch = pytest.importorskip("torch")
    every = bytes(range(256))
    path = tmp_path / "f8.st"
    path.write_bytes(safetensors_bytes([("e4m3", "F8_E4M3FNUZ", (256,), every), ("e5m2", "F8_E5M2FNUZ", (256,), every)]))
    for key, dtype in [("e4m3", torch.float8_e4m3fnuz), ("e5m2", torch.float8_e5m2fnuz)]:
        expected = torch.frombuffer(bytearray(every), dtype=torch.uint8).view(dtype).to(torch.float64).numpy()
        got = loaded_bits(Array.load_safetensors(str(path), key))
        assert np.isnan(expected).sum() == 1
        same(got, expected)


# ---- argument and file errors -------------------------------------------------------------------

class Text(str):
    pass


def test_paths_and_keys(tmp_path):
    a = Array([1.0])
    a.save(Text(str(tmp_path / "a.zorva")))  # a str subclass is a str
    assert Array.load(Text(str(tmp_path / "a.zorva"))).to_flat_list() == [1.0]
    cases = [
        (lambda: a.save(tmp_path / "b"), "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
        (lambda: Array.load(tmp_path / "a.zorva"), "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
        (lambda: a.save_safetensors(str(tmp_path / "b"), 1), "argument 'key': 'int' object cannot be converted to 'str'"),
        (lambda: a.save_csv(str(tmp_path / "b"), header="ab"), "argument 'header': Can't convert a str into a list"),
        (lambda: a.save_csv(str(tmp_path / "b"), header=["a", 1]),
         "argument 'header': 'int' object cannot be converted to 'str'"),
        (lambda: a.save_csv(str(tmp_path / "b"), header={"a"}),
         "argument 'header': 'set' object cannot be converted to 'Sequence'"),
        (lambda: a.save_csv(str(tmp_path / "b"), header=None, path=str(tmp_path / "c")),
         "Array.save_csv() got multiple values for argument 'path'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
    only_files(tmp_path, "a.zorva")


def test_keyword_arguments(tmp_path):
    a = Array([[1.0, 2.0]])
    a.save_csv(header=["x", "y"], path=str(tmp_path / "a.csv"))
    a.save_safetensors(key="k", path=str(tmp_path / "a.st"))
    assert Array.load_csv_with_header(path=str(tmp_path / "a.csv"))[1] == ["x", "y"]
    assert Array.load_safetensors(key="k", path=str(tmp_path / "a.st")).to_list() == [[1.0, 2.0]]


def test_missing_files_and_folders(tmp_path):
    missing = str(tmp_path / "missing")
    no_such = "No such file or directory (os error 2)"
    folder = str(tmp_path)
    cases = [
        (lambda: Array.load(missing), no_such),
        (lambda: Array.load_safetensors(missing, "t"), no_such),
        (lambda: Array.load_csv(missing), f"Cannot open {missing}: {no_such}"),
        (lambda: Array.load_csv_with_header(missing), f"Cannot open {missing}: {no_such}"),
        (lambda: Array.load(folder), "Is a directory (os error 21)"),
        (lambda: Array.load_csv(folder), "Is a directory (os error 21)"),
        (lambda: Array.load_csv_with_header(folder), "Is a directory (os error 21)"),
        (lambda: Array.load("a\0b"), "file name contained an unexpected NUL byte"),
        (lambda: Array([1.0]).save(missing + "/a"), f"Cannot create {missing}/a: {no_such}"),
        (lambda: Array([1.0]).save_bin(folder), f"Cannot create {folder}: Is a directory (os error 21)"),
        (lambda: Array([1.0]).save_csv("a\0b"), "Cannot create a\0b: file name contained an unexpected NUL byte"),
    ]
    for call, message in cases:
        with pytest.raises(OSError) as e:
            call()
        # Plain OSError: the subclasses belong to the first line of a headed CSV file only.
        assert type(e.value) is OSError and str(e.value) == message
    assert os.listdir(tmp_path) == []


def test_writes_that_fail_are_reported(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    for a in (Array([1.0, 2.0]), Array.zeros(100, 100)):  # flushed at the end, and written on the way
        for save in (lambda p: a.save(p), lambda p: a.save_bin(p), lambda p: a.save_csv(p),
                     lambda p: a.save_safetensors(p, "k")):
            with pytest.raises(OSError) as e:
                save("/dev/full")
            assert str(e.value) == "No space left on device (os error 28)"


def test_reading_while_the_array_is_written_is_refused(tmp_path):
    a = Array([[1.0, 2.0]])
    seen = runtime_errors_while_item_set(a, [0, 0], (lambda: a.save(str(tmp_path / "a")),
                                                     lambda: a.save_csv(str(tmp_path / "b")),
                                                     lambda: a.estimated_bytes()))
    assert seen == ["Already mutably borrowed"] * 3
    assert os.listdir(tmp_path) == []


# ---- saves that fail leave the old file ------------------------------------------------------------

@pytest.mark.parametrize("save, message", [
    (lambda a, p: a.save_csv(p, header=["a,b"]), 'Header name "a,b" contains a comma or a line break'),
    (lambda a, p: a.save_csv(p, header=["a", "b\n"]), 'Header name "b\n" contains a comma or a line break'),
    (lambda a, p: a.save_csv(p, header=["\r"]), 'Header name "\r" contains a comma or a line break'),
    (lambda a, p: a.save_safetensors(p, "__metadata__"),
     'The key "__metadata__" is reserved for a safetensors file\'s metadata'),
    (lambda a, p: Array.zeros_nd([1] * 65536).save(p),
     "Cannot save an array of 65536 dimensions: the file format holds at most 65535"),
    (lambda a, p: Array.zeros(2 ** 40, 2 ** 40, 0).save(p),
     "Cannot save an array of shape [1099511627776, 1099511627776, 0]: too large"),
])
def test_refused_saves_touch_nothing(tmp_path, save, message):
    target = tmp_path / "keep"
    target.write_bytes(b"precious")
    with pytest.raises(ValueError) as e:
        save(Array([[1.0, 2.0]]), str(target))
    assert str(e.value) == message
    assert target.read_bytes() == b"precious"
    only_files(tmp_path, "keep")


def test_the_most_dimensions_a_file_holds(tmp_path):
    a = Array.zeros_nd([1] * 65535)
    a.save(str(tmp_path / "a.zorva"))
    assert os.path.getsize(tmp_path / "a.zorva") == 7 + 8 * 65535 + 8 == a.estimated_bytes()
    assert Array.load(str(tmp_path / "a.zorva")).ndim == 65535


FAILED_SAVES = """
    import json, os, resource, sys
    from zorva import Array
    folder = sys.argv[1]
    a = Array.full(100, 200, 0.123456789)  # 160,000 bytes of values, more as text
    saves = {"save": lambda p: a.save(p), "save_bin": lambda p: a.save_bin(p),
             "save_csv": lambda p: a.save_csv(p, header=["c"] * 200),
             "save_safetensors": lambda p: a.save_safetensors(p, "k")}
    for name in saves:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"precious")
    # Writes past 64 KiB fail (the interpreter ignores SIGXFSZ).
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    out = {}
    for name, save in saves.items():
        for target in (name, name + ".new"):
            try:
                save(os.path.join(folder, target))
                out[target] = "saved"
            except OSError as e:
                out[target] = f"{type(e).__name__}: {e}"
    print(json.dumps(out))
"""


def test_a_failed_save_keeps_the_existing_file(tmp_path):
    done = run_python(FAILED_SAVES.replace("sys.argv[1]", repr(str(tmp_path))))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    names = ["save", "save_bin", "save_csv", "save_safetensors"]
    assert out == {t: "OSError: File too large (os error 27)" for n in names for t in (n, n + ".new")}
    for n in names:
        assert (tmp_path / n).read_bytes() == b"precious"
    only_files(tmp_path, *names)


def test_replacing_keeps_permissions_and_links(tmp_path):
    target = tmp_path / "data.zorva"
    target.write_bytes(b"old")
    target.chmod(0o640)
    (tmp_path / "link").symlink_to(target)
    Array([1.0, 2.0]).save(str(tmp_path / "link"))
    assert (tmp_path / "link").is_symlink()
    assert target.read_bytes() == native_bytes([2], [1.0, 2.0])
    assert target.stat().st_mode & 0o777 == 0o640
    only_files(tmp_path, "data.zorva", "link")


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root writes read-only files")
def test_a_read_only_file_is_not_replaced(tmp_path):
    target = tmp_path / "ro"
    target.write_bytes(b"old")
    target.chmod(0o444)
    with pytest.raises(OSError) as e:
        Array([1.0]).save(str(target))
    assert str(e.value) == f"Cannot create {target}: Permission denied (os error 13)"
    assert target.read_bytes() == b"old"


# ---- hostile files --------------------------------------------------------------------------------

def st_raw(header, data=b"", length=None):
    """A safetensors file from header text (str or bytes), with its length field (or another)."""
    header = header.encode() if isinstance(header, str) else header
    return struct.pack("<Q", len(header) if length is None else length) + header + data


def st_json(tensors, data):
    return st_raw(json.dumps(tensors, separators=(",", ":")), data)


def f64_tensor(shape, begin, end, dtype="F64"):
    return {"dtype": dtype, "shape": shape, "data_offsets": [begin, end]}


BAD_READ = "Read error: failed to fill whole buffer"
SHORT = "failed to fill whole buffer"
ST = "Invalid safetensors file: "

# id, file content, the load ("native", "safetensors" for the key "t", "csv", "csv_header"), the
# exception class and its message.
HOSTILE = [
    ("native: empty", b"", "native", "OSError", SHORT),
    ("native: 5 bytes", b"ZRVA\x01", "native", "OSError", SHORT),
    ("native: dims cut", native_bytes([2, 3], [])[:15], "native", "OSError", SHORT),
    ("native: 65535 dims announced", b"ZRVA\x01\xff\xff" + b"\x01" * 64, "native", "OSError", SHORT),
    ("native: data cut", native_bytes([2, 3], np.arange(5.0)), "native", "OSError", BAD_READ),
    ("native: 2^31 values in 16 bytes", native_bytes([2 ** 31], [1.0, 2.0]), "native", "OSError", BAD_READ),
    ("native: 2^56 values", native_bytes([2 ** 28, 2 ** 28], [1.0]), "native", "OSError", BAD_READ),
    ("native: product overflows", native_bytes([2 ** 40, 2 ** 40], [1.0]), "native", "ValueError",
     "The array file declares the shape [1099511627776, 1099511627776], too large to address"),
    ("native: product wraps to 0", native_bytes([2 ** 63, 2], []), "native", "ValueError",
     "The array file declares the shape [9223372036854775808, 2], too large to address"),
    ("native: byte count overflows", native_bytes([2 ** 61], []), "native", "ValueError",
     "The array file declares the shape [2305843009213693952], too large to address"),
    ("native: bad magic", b"ZRVB" + native_bytes([1], [1.0])[4:], "native", "ValueError",
     'Not a zorva array file: it does not begin with "ZRVA"'),
    ("native: a NumPy file", b"\x93NUMPY\x01\x00v\x00{'descr': '<f8'}", "native", "ValueError",
     'Not a zorva array file: it does not begin with "ZRVA"'),
    ("native: bad version", b"ZRVA\x02" + native_bytes([1], [1.0])[5:], "native", "ValueError",
     "Unsupported zorva array file version 2 (this build reads version 1)"),
    ("st: empty", b"", "safetensors", "RuntimeError", ST + "the file has 0 bytes, fewer than the 8 of the header length"),
    ("st: 5 bytes", b"\x10\0\0\0\0", "safetensors", "RuntimeError",
     ST + "the file has 5 bytes, fewer than the 8 of the header length"),
    ("st: header past the end", st_raw("{}", length=1000), "safetensors", "RuntimeError",
     ST + "the header length 1000 runs past the end of the 10-byte file"),
    ("st: wrapped header length", st_raw("{}", length=2 ** 64 - 1), "safetensors", "RuntimeError",
     ST + "the header length 18446744073709551615 exceeds the limit of 100000000 bytes"),
    ("st: header length wraps the end", st_raw("{}", length=2 ** 64 - 8), "safetensors", "RuntimeError",
     ST + "the header length 18446744073709551608 exceeds the limit of 100000000 bytes"),
    ("st: header over 100 MB", st_raw("{}", length=100_000_001), "safetensors", "RuntimeError",
     ST + "the header length 100000001 exceeds the limit of 100000000 bytes"),
    ("st: cut JSON", st_raw('{"t":'), "safetensors", "RuntimeError",
     ST + "the header is not valid JSON (error at byte 6)"),
    ("st: trailing garbage", st_raw('{"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}} x', b"\0" * 8),
     "safetensors", "RuntimeError", ST + "the header is not valid JSON (error at byte 56)"),
    ("st: not an object", st_raw("[1,2]"), "safetensors", "RuntimeError", ST + "the header is not a JSON object"),
    ("st: deep arrays", st_raw("[" * 1_000_000), "safetensors", "RuntimeError", ST + "the header is not a JSON object"),
    ("st: deep metadata", st_raw('{"__metadata__":{"a":' + "[" * 100_000 + "]" * 100_000 + "}}"), "safetensors",
     "RuntimeError", ST + "unexpected array"),
    ("st: invalid UTF-8", st_raw(b'{"\xff":{}}'), "safetensors", "RuntimeError", ST + "the header is not valid UTF-8"),
    ("st: overlapping", st_json({"a": f64_tensor([2], 0, 16), "t": f64_tensor([2], 8, 24)}, b"\0" * 24),
     "safetensors", "RuntimeError", ST + "tensors overlap in the data section"),
    ("st: gap", st_json({"a": f64_tensor([1], 0, 8), "t": f64_tensor([1], 16, 24)}, b"\0" * 24),
     "safetensors", "RuntimeError", ST + "tensors leave a gap in the data section"),
    ("st: past the data", st_json({"t": f64_tensor([2], 0, 16)}, b"\0" * 8), "safetensors", "RuntimeError",
     ST + "the tensors cover 16 bytes of a 8-byte data section"),
    ("st: far past the data", st_json({"t": f64_tensor([2 ** 60], 0, 2 ** 60, "U8")}, b"\0" * 8), "safetensors",
     "RuntimeError", ST + "the tensors cover 1152921504606846976 bytes of a 8-byte data section"),
    ("st: data left over", st_json({"t": f64_tensor([1], 0, 8)}, b"\0" * 16), "safetensors", "RuntimeError",
     ST + "the tensors cover 8 bytes of a 16-byte data section"),
    ("st: length is not the shape's", st_json({"t": f64_tensor([3], 0, 16)}, b"\0" * 16), "safetensors",
     "RuntimeError", ST + 'tensor "t" holds 16 bytes, but its dtype and shape need 24'),
    ("st: shape overflows", st_json({"t": f64_tensor([2 ** 40, 2 ** 40], 0, 8)}, b"\0" * 8), "safetensors",
     "RuntimeError", ST + 'tensor "t" has a shape whose size overflows'),
    ("st: offsets reversed", st_json({"t": f64_tensor([1], 8, 0)}, b""), "safetensors", "RuntimeError",
     ST + 'tensor "t" has its data offsets in the wrong order'),
    ("st: negative offset", st_raw('{"t":{"dtype":"F64","shape":[1],"data_offsets":[-8,0]}}'), "safetensors",
     "RuntimeError", ST + "negative number where a length or offset belongs"),
    ("st: fractional length", st_raw('{"t":{"dtype":"F64","shape":[1.5],"data_offsets":[0,8]}}', b"\0" * 8),
     "safetensors", "RuntimeError", ST + "a length or offset that is not an integer of at most 64 bits"),
    ("st: duplicate names", st_raw('{"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8]},'
                                   '"t":{"dtype":"F64","shape":[1],"data_offsets":[8,16]}}', b"\0" * 16),
     "safetensors", "RuntimeError", ST + 'duplicate tensor name "t"'),
    ("st: duplicate metadata", st_raw('{"__metadata__":{},"__metadata__":{}}'), "safetensors", "RuntimeError",
     ST + 'duplicate key "__metadata__"'),
    ("st: metadata not text", st_raw('{"__metadata__":{"a":1}}'), "safetensors", "RuntimeError",
     ST + "unexpected number"),
    ("st: unknown dtype", st_json({"t": f64_tensor([1], 0, 16, "F128")}, b"\0" * 16), "safetensors",
     "RuntimeError", ST + 'tensor "t" has the unknown dtype "F128"'),
    ("st: member missing", st_raw('{"t":{"dtype":"F64","shape":[1]}}'), "safetensors", "RuntimeError",
     ST + 'tensor "t" lacks one of "dtype", "shape" and "data_offsets"'),
    ("st: three offsets", st_raw('{"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8,8]}}'), "safetensors",
     "RuntimeError", ST + 'tensor "t" has more than two data offsets'),
    ("st: NUL after the header", st_raw('{"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}}\0x', b"\0" * 8),
     "safetensors", "RuntimeError", ST + "the header holds a NUL byte at byte 55"),
    ("st: byte-order mark", st_raw(b"\xef\xbb\xbf{}"), "safetensors", "RuntimeError",
     ST + "the header begins with a byte-order mark"),
    ("st: unknown dtype elsewhere overlaps",
     st_json({"o": f64_tensor([1], 0, 16, "F128"), "t": f64_tensor([1], 8, 16)}, b"\0" * 16), "safetensors",
     "RuntimeError", ST + "tensors overlap in the data section"),
    ("st: unknown dtype elsewhere leaves a gap",
     st_json({"o": f64_tensor([1], 8, 16, "F128"), "t": f64_tensor([1], 24, 32)}, b"\0" * 32), "safetensors",
     "RuntimeError", ST + "tensors leave a gap in the data section"),
    ("st: unknown dtype elsewhere past the data",
     st_json({"t": f64_tensor([1], 0, 8), "o": f64_tensor([1], 8, 2 ** 40, "F128")}, b"\0" * 16), "safetensors",
     "RuntimeError", ST + "the tensors cover 1099511627776 bytes of a 16-byte data section"),
    ("st: unknown dtype elsewhere, elements without bytes",
     st_json({"t": f64_tensor([1], 0, 8), "o": f64_tensor([4], 8, 8, "F128")}, b"\0" * 8), "safetensors",
     "RuntimeError", ST + 'tensor "o" holds 0 bytes for 4 elements'),
    ("st: unknown dtype elsewhere, bytes without elements",
     st_json({"t": f64_tensor([1], 0, 8), "o": f64_tensor([2, 0], 8, 12, "F128")}, b"\0" * 12), "safetensors",
     "RuntimeError", ST + 'tensor "o" holds 4 bytes for 0 elements'),
    ("st: unknown dtype elsewhere, offsets reversed",
     st_json({"t": f64_tensor([1], 0, 8), "o": f64_tensor([1], 12, 8, "F128")}, b"\0" * 12), "safetensors",
     "RuntimeError", ST + 'tensor "o" has its data offsets in the wrong order'),
    ("st: unknown dtype elsewhere, shape overflows",
     st_json({"t": f64_tensor([1], 0, 8), "o": f64_tensor([2 ** 40, 2 ** 40], 8, 12, "F128")}, b"\0" * 12),
     "safetensors", "RuntimeError", ST + 'tensor "o" has a shape whose size overflows'),
    ("st: key missing", st_json({"a": f64_tensor([1], 0, 8)}, b"\0" * 8), "safetensors", "ValueError",
     'No tensor named "t" in the file'),
    ("csv: not UTF-8", b"1,2\n3,\xff\n", "csv", "OSError", "stream did not contain valid UTF-8"),
    ("csv: a surrogate", b"1,\xed\xa0\x80\n", "csv", "OSError", "stream did not contain valid UTF-8"),
    ("csv: overlong form", b"\xc0\xb1\n", "csv", "OSError", "stream did not contain valid UTF-8"),
    ("csv: ragged", b"1,2,3\n\n4,5\n", "csv", "ValueError", "Line 3 has 2 fields, expected 3"),
    ("csv: ragged wide", b"1\n2,3\n", "csv", "ValueError", "Line 2 has 2 fields, expected 1"),
    ("headed csv: empty", b"", "csv_header", "ValueError", "Empty file"),
    ("headed csv: ragged", b"a,b,c\n1,2\n", "csv_header", "ValueError", "Line 2 has 2 fields, expected 3"),
    ("headed csv: header not UTF-8", b"a,\xff\n1,2\n", "csv_header", "OSError", "stream did not contain valid UTF-8"),
    ("headed csv: row not UTF-8", b"a,b\n1,\xff\n", "csv_header", "OSError", "stream did not contain valid UTF-8"),
]

HOSTILE_RUNNER = """
    import json, resource, sys
    if sys.argv[2] == "limit":
        # Nothing here may allocate near what a hostile header announces.
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    from zorva import Array
    loads = {"native": Array.load, "safetensors": lambda p: Array.load_safetensors(p, "t"),
             "csv": Array.load_csv, "csv_header": Array.load_csv_with_header}
    out = []
    for path, kind in json.loads(open(sys.argv[1]).read()):
        try:
            loads[kind](path)
            out.append(["returned", ""])
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def hostile_outcomes(tmp_path_factory):
    """Every hostile file loaded in one separate interpreter, so a crash fails the tests instead of the run."""
    folder = tmp_path_factory.mktemp("hostile")
    jobs = []
    for i, (_, content, kind, _, _) in enumerate(HOSTILE):
        path = folder / f"{i}.bad"
        path.write_bytes(content)
        jobs.append([str(path), kind])
    (folder / "jobs.json").write_text(json.dumps(jobs))
    code = HOSTILE_RUNNER.replace("sys.argv[1]", repr(str(folder / "jobs.json")))
    code = code.replace("sys.argv[2]", repr("none" if UNDER_SANITIZER else "limit"))
    done = run_python(code, ZORVA_NUM_THREADS="2")
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("index", range(len(HOSTILE)), ids=[c[0] for c in HOSTILE])
def test_hostile_files(hostile_outcomes, index):
    _, _, _, kind, message = HOSTILE[index]
    assert hostile_outcomes[index] == [kind, message]


def compile_shim(tmp_path_factory, name, source):
    """Compiles the C `source` into shim.so in a new folder `name`, a library
    to preload into a child interpreter; skips the test when there is no C
    compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp(name)
    (folder / "shim.c").write_text(source)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"],
                   check=True, capture_output=True)
    return str(folder / "shim.so")


# ---- the first line of a headed CSV file: the class of the operating system's error ------------------

# A read() that fails with FAIL_ERRNO on the file FAIL_PATH from its FAIL_AFTER-th call on.
READ_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static int calls;
ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*real)(int, void*, size_t);
  if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  const char* want = getenv("FAIL_PATH");
  if (want) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t k = readlink(link, target, sizeof target - 1);
    if (k > 0) {
      target[k] = 0;
      if (strcmp(target, want) == 0 && ++calls > atoi(getenv("FAIL_AFTER"))) {
        errno = atoi(getenv("FAIL_ERRNO"));
        return -1;
      }
    }
  }
  return real(fd, buf, n);
}
"""


@pytest.fixture(scope="module")
def read_shim(tmp_path_factory):
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer's own read() comes first")
    return compile_shim(tmp_path_factory, "shim", READ_SHIM)


@pytest.mark.parametrize("errno_name, after, expected", [
    ("ECONNRESET", 0, "ConnectionResetError"),
    ("ECONNREFUSED", 0, "ConnectionRefusedError"),
    ("ECONNABORTED", 0, "ConnectionAbortedError"),
    ("EPIPE", 0, "BrokenPipeError"),
    ("EACCES", 0, "PermissionError"),
    ("EPERM", 0, "PermissionError"),
    ("ENOENT", 0, "FileNotFoundError"),
    ("EEXIST", 0, "FileExistsError"),
    ("EAGAIN", 0, "BlockingIOError"),
    ("ETIMEDOUT", 0, "TimeoutError"),
    ("EIO", 0, "OSError"),
    ("EISDIR", 0, "OSError"),
    ("ECONNRESET", 1, "OSError"),  # a later line: OSError whatever the error
])
def test_the_first_line_raises_the_class_of_its_error(tmp_path, read_shim, errno_name, after, expected):
    import errno
    path = tmp_path / "a.csv"
    # The header comes with the first read; the rows need more reads.
    path.write_text("a\n" + "1\n" * 10000)
    code = f"""
        from zorva import Array
        try:
            Array.load_csv_with_header({str(path)!r})
            print("returned")
        except Exception as e:
            print(type(e).__name__, "|", e, "|", e.errno)
    """
    done = run_python(code, LD_PRELOAD=read_shim, FAIL_PATH=str(path), FAIL_AFTER=str(after),
                      FAIL_ERRNO=str(getattr(errno, errno_name)))
    assert done.returncode == 0, done.stderr
    text = f"{os.strerror(getattr(errno, errno_name))} (os error {getattr(errno, errno_name)})"
    assert done.stdout == f"{expected} | {text} | None\n"


# ---- interrupted, partial and failing system calls ------------------------------------------------

# Interposes the calls the files go through, on descriptors of files under
# SHIM_DIR only. SHIM_EINTR: every other call fails with EINTR first.
# SHIM_CHOP=n: reads and writes move at most n bytes per call. SHIM_ENOSPC_AT=k:
# the k-th write to such a file fails with ENOSPC. SHIM_SLOW_CLOSE_MS=t: closing
# an O_PATH descriptor of such a file waits t ms first. shim_count(i) tells how
# often each happened (0 EINTR, 1 short transfer, 2 ENOSPC, 3 slow close).
SYSCALL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
static atomic_long counts[4];
static atomic_long writes;
long shim_count(int i) { return counts[i]; }
#define REAL(name) static __typeof__(name)* real; if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)
static int in_dir(int fd) {
  const char* dir = getenv("SHIM_DIR");
  if (!dir) return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t k = readlink(link, target, sizeof target - 1);
  if (k <= 0) return 0;
  target[k] = 0;
  return strncmp(target, dir, strlen(dir)) == 0;
}
static _Thread_local int flip;
static int interrupted(void) {
  if (!getenv("SHIM_EINTR") || (flip ^= 1) == 0) return 0;
  counts[0]++;
  errno = EINTR;
  return 1;
}
static size_t chop(size_t n) {
  const char* c = getenv("SHIM_CHOP");
  size_t most = c ? strtoul(c, NULL, 10) : n;
  if (n <= most) return n;
  counts[1]++;
  return most;
}
static int no_space(void) {
  const char* at = getenv("SHIM_ENOSPC_AT");
  if (!at || ++writes != atol(at)) return 0;
  counts[2]++;
  errno = ENOSPC;
  return 1;
}
ssize_t read(int fd, void* b, size_t n) {
  REAL(read);
  if (in_dir(fd)) {
    if (interrupted()) return -1;
    n = chop(n);
  }
  return real(fd, b, n);
}
ssize_t pread(int fd, void* b, size_t n, off_t at) {
  REAL(pread);
  if (in_dir(fd)) {
    if (interrupted()) return -1;
    n = chop(n);
  }
  return real(fd, b, n, at);
}
ssize_t pread64(int fd, void* b, size_t n, off_t at) {
  REAL(pread64);
  if (in_dir(fd)) {
    if (interrupted()) return -1;
    n = chop(n);
  }
  return real(fd, b, n, at);
}
ssize_t write(int fd, const void* b, size_t n) {
  REAL(write);
  if (in_dir(fd)) {
    if (no_space() || interrupted()) return -1;
    n = chop(n);
  }
  return real(fd, b, n);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  struct iovec part[64];
  if (in_dir(fd)) {
    if (no_space() || interrupted()) return -1;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    size_t left = chop(total);
    int k = 0;
    for (; k < count && k < 64 && left > 0; ++k) {
      part[k] = iov[k];
      if (part[k].iov_len > left) part[k].iov_len = left;
      left -= part[k].iov_len;
    }
    iov = part;
    count = k;
  }
  return real(fd, iov, count);
}
int close(int fd) {
  REAL(close);
  const char* ms = getenv("SHIM_SLOW_CLOSE_MS");
  if (ms) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) && in_dir(fd)) {
      counts[3]++;
      struct timespec t = {atol(ms) / 1000, (atol(ms) % 1000) * 1000000L};
      nanosleep(&t, NULL);
    }
  }
  return real(fd);
}
"""


@pytest.fixture(scope="module")
def syscall_shim(tmp_path_factory):
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer's own system call wrappers come first")
    return compile_shim(tmp_path_factory, "syscall_shim", SYSCALL_SHIM)


# Long runs (read in parallel pieces), their rows, sums and chunks, each as a
# digest; then how often the shim stepped in.
ROUND_TRIPS = """
    import ctypes, hashlib, json
    import numpy as np
    from zorva import Array
    from zorva.array import LazyArray
    d = sys.argv[1]
    x = np.random.default_rng(5).standard_normal((1300, 1000)) * np.logspace(-30, 30, 1000)
    a = Array.from_numpy(x)
    a.save(d + "/a.zorva")
    a.save_bin(d + "/a.bin")
    a.save_safetensors(d + "/a.st", "t")
    digest = lambda got: hashlib.sha256(got.to_numpy().tobytes()).hexdigest()
    out = [digest(Array.load(d + "/a.zorva")) == digest(a), digest(Array.load_safetensors(d + "/a.st", "t")),
           digest(LazyArray.open_bin(d + "/a.bin", 1300, 1000).execute()),
           digest(LazyArray.open(d + "/a.zorva").load_rows(7, 1200)),
           repr(LazyArray.open_bin(d + "/a.bin", 1300, 1000).sum()),
           repr(LazyArray.open(d + "/a.zorva").abs().sum()),
           [digest(c) for c in LazyArray.open_bin(d + "/a.bin", 1300, 1000).chunks(300)]]
    try:
        counts = [ctypes.CDLL(None).shim_count(i) for i in range(4)]
    except AttributeError:
        counts = None
    print(json.dumps({"out": out, "counts": counts}))
"""


@pytest.mark.parametrize("env, stepped_in", [
    ({"SHIM_EINTR": "1"}, [True, False]),
    ({"SHIM_CHOP": "4099"}, [False, True]),
    ({"SHIM_EINTR": "1", "SHIM_CHOP": "65541"}, [True, True]),
], ids=["interrupted", "partial", "both"])
def test_interrupted_and_partial_transfers(tmp_path, syscall_shim, env, stepped_in):
    def run(folder, **more):
        folder.mkdir()
        code = "import sys\nsys.argv[1:] = [" + repr(str(folder)) + "]\n" + textwrap.dedent(ROUND_TRIPS)
        done = run_python(code, ZORVA_NUM_THREADS="3", **more)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)
    plain = run(tmp_path / "plain")
    shimmed = run(tmp_path / "shimmed", LD_PRELOAD=syscall_shim, SHIM_DIR=str(tmp_path / "shimmed"), **env)
    assert plain["out"][0] is True
    assert shimmed["out"] == plain["out"]
    assert [n > 0 for n in shimmed["counts"][:2]] == stepped_in


# The descriptors of this process on files under a folder (a replaced file
# shows as "... (deleted)").
HELD = """
    import json, os, sys, time
    import numpy as np
    from zorva import Array
    d = sys.argv[1]
    def held():
        found = []
        for name in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{name}")
            except OSError:
                continue
            if target.startswith(d):
                found.append(target[len(d):])
        return sorted(found)
    def released(seconds=60):
        end = time.time() + seconds
        while held() and time.time() < end:
            time.sleep(0.01)
        return held()
    big = [Array.from_numpy(np.full(1_000_000, float(k))) for k in range(4)]  # 8 MB each
"""


def held_code(folder, body):
    return ("import sys\nsys.argv[1:] = [" + repr(str(folder)) + "]\n" + textwrap.dedent(HELD)
            + textwrap.dedent(body))


def test_replaced_files_are_freed_after_the_save(tmp_path, syscall_shim):
    # A large replaced file stays open (unlinked) until the releasing thread
    # closes it; then nothing of it is left.
    code = held_code(tmp_path, """
        for a in big:
            a.save(d + "/big.zorva")
        right_after = held()
        print(json.dumps([right_after, released(), Array.load(d + "/big.zorva").to_numpy()[:2].tolist(),
                          sorted(os.listdir(d))]))
    """)
    done = run_python(code, LD_PRELOAD=syscall_shim, SHIM_DIR=str(tmp_path), SHIM_SLOW_CLOSE_MS="200")
    assert done.returncode == 0, done.stderr
    right_after, later, values, names = json.loads(done.stdout)
    assert right_after and all(t == "/big.zorva (deleted)" for t in right_after)
    assert later == [] and values == [3.0, 3.0] and names == ["big.zorva"]


def test_a_forked_child_keeps_no_replaced_file(tmp_path, syscall_shim):
    # At the fork one replaced file is being closed and two wait: the child
    # closes its copies at once, and frees what it replaces itself.
    code = held_code(tmp_path, """
        for a in big[:4]:
            a.save(d + "/big.zorva")
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            report = [held()]
            big[0].save(d + "/big.zorva")
            report.append(released())
            os.write(w, json.dumps(report).encode())
            os._exit(0)
        os.close(w)
        child = json.loads(os.read(r, 65536))
        os.waitpid(pid, 0)
        print(json.dumps([child, released()]))
    """)
    done = run_python(code, LD_PRELOAD=syscall_shim, SHIM_DIR=str(tmp_path), SHIM_SLOW_CLOSE_MS="1000")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [[[], []], []]


def test_out_of_space_waits_for_replaced_files(tmp_path, syscall_shim):
    # The third save's write fails with ENOSPC while the file the second one
    # replaced is still being freed: it waits for that and writes again.
    pending = tmp_path / "pending"
    pending.mkdir()
    code = held_code(pending, """
        import ctypes
        for a in big[:3]:
            a.save(d + "/s.zorva")
        print(json.dumps([Array.load(d + "/s.zorva").to_numpy()[0], ctypes.CDLL(None).shim_count(2),
                          sorted(os.listdir(d))]))
    """)
    done = run_python(code, LD_PRELOAD=syscall_shim, SHIM_DIR=str(pending), SHIM_ENOSPC_AT="3",
                      SHIM_SLOW_CLOSE_MS="2000")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [2.0, 1, ["s.zorva"]]
    # With nothing being freed the error stands, and the existing file with it.
    idle = tmp_path / "idle"
    idle.mkdir()
    code = held_code(idle, """
        big[0].save(d + "/s.zorva")
        try:
            big[1].save(d + "/s.zorva")
            outcome = "saved"
        except OSError as e:
            outcome = f"{type(e).__name__}: {e}"
        print(json.dumps([outcome, Array.load(d + "/s.zorva").to_numpy()[0], sorted(os.listdir(d))]))
    """)
    done = run_python(code, LD_PRELOAD=syscall_shim, SHIM_DIR=str(idle), SHIM_ENOSPC_AT="2")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["OSError: No space left on device (os error 28)", 0.0, ["s.zorva"]]


# ---- the class's surface ----------------------------------------------------------------------------

FILE_METHODS = [
    ("save", "save($self, path)\n--\n\nSave to .zorva binary format."),
    ("load", "load(path)\n--\n\nLoad from .zorva binary format — instant, no reprocessing"),
    ("save_bin", "save_bin($self, path)\n--\n\nSave to raw binary (no header) — use with LazyArray.open_bin()"),
    ("save_csv", "save_csv($self, path, header=None)\n--\n\nSave as CSV"),
    ("load_csv", "load_csv(path)\n--\n\n"
                 "Load from CSV (no header row assumed; use load_csv_with_header for headed files)"),
    ("load_csv_with_header", "load_csv_with_header(path)\n--\n\nLoad a CSV file whose first row is a header"),
    ("save_safetensors", "save_safetensors($self, path, key)\n--\n\nSave array to a safetensors file with a specific key"),
    ("load_safetensors", "load_safetensors(path, key)\n--\n\nLoad a specific key from a safetensors file"),
    ("estimated_bytes", "estimated_bytes($self)\n--\n\nFile size in bytes that save() would write"),
    ("memory_bytes", "memory_bytes($self)\n--\n\n"),
]


def test_file_methods_in_order_with_their_docs():
    assert is_subsequence([n for n, _ in FILE_METHODS], list(Array.__dict__))
    for name, doc in FILE_METHODS:
        raw = Array.__dict__[name]
        raw = getattr(raw, "__func__", raw)
        signature, _, text = doc.partition("\n--\n\n")
        assert raw.__text_signature__ == signature[len(name):]
        assert (raw.__doc__ or "").startswith(text)
    assert Array.memory_bytes.__doc__ is None
    for name in ("load", "load_csv", "load_csv_with_header", "load_safetensors"):
        assert isinstance(Array.__dict__[name], staticmethod)
