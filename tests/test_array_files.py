"""Array files against independent readers and writers: NumPy reads the
files the file engine writes, and the engine reads files that NumPy and a
plain-Python safetensors writer made. The engine is driven through the native
test binary until the Array class exposes it."""

import json
import math
import os
import struct
import subprocess

import numpy as np
import pytest

BINARY = os.environ.get("ZORVA_NATIVE_TESTS", "")

pytestmark = pytest.mark.skipif(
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


@pytest.mark.parametrize("form", list(CSV_CASES))
def test_engine_reads_numbers_as_numpy_does(samples, form):
    a = np.concatenate([RNG.standard_normal(40) * 10.0 ** RNG.integers(-300, 300, 40),
                        [5e-324, -1.7976931348623157e308, 0.1, -0.0]]).reshape(11, 4)
    (samples / "in" / f"{form}.csv").write_text(CSV_CASES[form](a), newline="")
    run_samples(samples)
    got = read_native(samples / "out" / f"{form}.csv.zorva")
    assert same_bits(got, np.loadtxt(samples / "in" / f"{form}.csv", delimiter=","))
    assert same_bits(got, a)
