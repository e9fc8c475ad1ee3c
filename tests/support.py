"""Helpers shared by the test modules."""

import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np

import zorva
from zorva.vector import Vector

# The folder that holds the zorva package under test.
PKG_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(zorva.__file__)))


def bits(x):
    """The IEEE-754 bit pattern of a float."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def is_subsequence(part, whole):
    it = iter(whole)
    return all(name in it for name in part)


def run_python(code, **env):
    """Runs `code` in a fresh interpreter that imports this build of zorva."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVA_")}
    full_env["PYTHONPATH"] = PKG_ROOT
    full_env.update(env)
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=full_env, timeout=300)


def cpython_bytes_hashes(blobs):
    """hash() of each bytes object in an interpreter with PYTHONHASHSEED=0: SipHash-1-3, zero keys."""
    code = "import sys\nfor line in sys.stdin.read().split():\n    print(hash(bytes.fromhex(line)))\n"
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], input="\n".join(b.hex() for b in blobs),
                         capture_output=True, text=True, env=env, check=True).stdout.split()
    assert len(out) == len(blobs)
    return [-2 if int(h) == -1 else int(h) for h in out]


# ---- vector results --------------------------------------------------------------

def values(v):
    return np.array(v.to_list(), dtype=np.float64)


def same(got, expected):
    """Bit-for-bit equality, NaNs of any payload counted as equal."""
    got = np.asarray(got, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert got.shape == expected.shape
    equal = (got.view(np.uint64) == expected.view(np.uint64)) | (np.isnan(got) & np.isnan(expected))
    bad = np.flatnonzero(~equal)
    assert bad.size == 0, f"{bad.size} differ, first at {bad[0]}: {got[bad[0]]!r} vs {expected[bad[0]]!r}"


def close(got, expected):
    """For the maths-library functions (1-ulp accurate): within two units in
    the last place of NumPy's value, with the same NaNs, infinities and signs
    of zeros."""
    got = np.asarray(got, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert got.shape == expected.shape
    assert np.array_equal(np.isnan(got), np.isnan(expected))
    finite = np.isfinite(expected)
    assert np.array_equal(got[~finite & ~np.isnan(expected)], expected[~finite & ~np.isnan(expected)])
    ulps = np.abs(got[finite] - expected[finite]) / np.spacing(np.abs(expected[finite]))
    assert ulps.size == 0 or ulps.max() <= 2, f"{ulps.max()} ulps at {np.flatnonzero(finite)[ulps.argmax()]}"
    zeros = expected == 0
    assert np.array_equal(np.signbit(got[zeros]), np.signbit(expected[zeros]))


def projected(n):
    v = Vector.arange(0, n)[::1]
    assert repr(v).startswith("Vector([Projected: ")
    return v


def json_per_thread_count(code, counts=("1", "8")):
    """Runs `code` (which prints one JSON value) with each pool size; returns
    the decoded outputs, which callers compare."""
    outputs = []
    for threads in counts:
        done = run_python(code, ZORVA_NUM_THREADS=threads)
        assert done.returncode == 0, done.stderr
        outputs.append(json.loads(done.stdout))
    return outputs


# ---- whole processes ---------------------------------------------------------------

# True when the suite runs under AddressSanitizer, which cannot run under an
# address-space limit (its shadow memory alone is larger).
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_python_many(code, runs, timeout=120, **env):
    """Runs `code` in `runs` fresh interpreters at once (see run_python);
    returns (returncode, stdout, stderr) for each, returncode None for a run
    that had not ended after `timeout` seconds (it is killed)."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVA_")}
    full_env["PYTHONPATH"] = PKG_ROOT
    full_env.update(env)
    procs = [subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=full_env) for _ in range(runs)]
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=timeout)
            results.append((p.returncode, out, err))
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            results.append((None, out, err))
    return results


def available_memory():
    """Bytes of memory the system can still give without swapping (0 when unknown)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class RaisesInFloat:
    """An operand whose __float__ raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class RaisesInIndex:
    """An operand whose __index__ raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error
