"""Helpers shared by the test modules."""

import json
import math
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zorva
from zorva.vector import Vector

# The folder that holds the zorva package under test.
PKG_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(zorva.__file__)))
# The project's source tree (the package under test may be built elsewhere).
PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def bits(x):
    """The IEEE-754 bit pattern of a float."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def kahan_sum(values, compensated=False):
    """The classic Kahan step from (0, 0) over `values`; once the running sum
    is not finite the values are simply added. The sum, or with `compensated`
    the sum less the compensation left over (while the sum is finite)."""
    s = c = 0.0
    for x in values:
        if not math.isfinite(s):
            s += x
            continue
        y = x - c
        t = s + y
        c = (t - s) - y
        s = t
    return s - c if compensated and math.isfinite(s) else s


def same_value(a, b):
    """Identical doubles: NaN matches NaN, and the sign of zero counts."""
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def _ordered(x):
    i = struct.unpack("<q", struct.pack("<d", x))[0]
    return i if i >= 0 else -(i & 0x7FFFFFFFFFFFFFFF)


def ulps(a, b):
    """Distance in units in the last place (both NaN: 0; one NaN: inf)."""
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return 0 if math.isnan(a) and math.isnan(b) else math.inf
    if math.isinf(a) or math.isinf(b):
        return 0 if a == b else math.inf
    return abs(_ordered(a) - _ordered(b))


def raises(exc, message, fn, *args, **kwargs):
    """Calls fn and checks the exception type and its exact message."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc, repr(info.value)
    assert str(info.value) == message
    return info.value


def assert_not_subclassable(cls):
    """Neither type() nor a class statement can derive from cls."""
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F811
            pass


def is_subsequence(part, whole):
    it = iter(whole)
    return all(name in it for name in part)


def run_python(code, timeout=300, **env):
    """Runs `code` in a fresh interpreter that imports this build of zorva;
    raises subprocess.TimeoutExpired (the child is killed) when it has not
    ended after `timeout` seconds."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVA_")}
    full_env["PYTHONPATH"] = PKG_ROOT
    full_env.update(env)
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=full_env, timeout=timeout)


# Code for run_python: the process's resident size and its peak, in MiB,
# and the names of its threads by id, as /proc gives them.
PROC_STATUS = """
    import os, re
    def _status_mb(field):
        with open("/proc/self/status") as f:
            return int(re.search(field + r":\\s+(\\d+)", f.read()).group(1)) / 1024
    def rss_mb():
        return _status_mb("VmRSS")
    def peak_mb():
        return _status_mb("VmHWM")
    def thread_names():
        names = {}
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[tid] = f.read().strip()
        return names
    """


# Memory kept for reuse (buffers, FFT plans) goes back to the system after
# this many seconds unused.
IDLE_SECONDS = 5

# Code for run_python (with PROC_STATUS): waits, making no call into the
# library, until the process's resident size is back within `within` MiB of
# `base`, or a generous time past the idle
# period has gone by (a loaded machine may run the thread that gives the
# memory back late, never that late); returns the last size above `base`.
GIVEN_BACK = """
    import time
    def given_back(base, within):
        deadline = time.monotonic() + {idle} + 25
        while rss_mb() - base > within and time.monotonic() < deadline:
            time.sleep(0.2)
        return rss_mb() - base
    """.format(idle=IDLE_SECONDS)


# Code for run_python: in_child(fn) calls fn in a forked child and returns
# what it gave back as text ("Name: message" when it raised).
IN_CHILD = """
    import os
    def in_child(fn):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                out = str(fn())
            except BaseException as e:
                out = f"{type(e).__name__}: {e}"
            os.write(write_end, out.encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            out = f.read()
        os.waitpid(pid, 0)
        return out
    """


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
    assert bad.size == 0, f"{bad.size} differ, first at {bad[0]}: {got.flat[bad[0]]!r} vs {expected.flat[bad[0]]!r}"


def identical(got, expected):
    """Bit-for-bit equality, NaN signs and payloads included."""
    got = np.ascontiguousarray(got, dtype=np.float64)
    expected = np.ascontiguousarray(expected, dtype=np.float64)
    assert got.shape == expected.shape
    bad = np.flatnonzero(got.view(np.uint64) != expected.view(np.uint64))
    assert bad.size == 0, (f"{bad.size} differ, first at {bad[0]}: "
                           f"{got.view(np.uint64).flat[bad[0]]:#018x} vs {expected.view(np.uint64).flat[bad[0]]:#018x}")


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


# The materialisation limit (elements) and the refusals beyond it, formatted
# with the length and the size in GB.
LIMIT = 250_000_000
RANGE_MSG = ("MEMORY PROTECTION: Refusing to materialize a range of {} elements (~{} GB). This would "
             "freeze your computer. Use functional reductions (mean, sum) which support virtual vectors.")
PROJECTED_MSG = "MEMORY PROTECTION: Refusing to materialize a projected vector of {} elements (~{} GB)."

# Vector lengths around the pool's part sizes and the parallel threshold (8192).
LENGTHS = [0, 1, 32, 33, 8191, 8192, 100_003]
# The values every element rule must get right; spread_values puts them first.
VECTOR_SPECIALS = [0.0, -0.0, math.nan, math.inf, -math.inf, 1.0, -3.5, 1e300, -7.0, 0.1]


def spread_values(n, seed):
    """n values: the special values first, then normals spread over a wide range."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)
    k = min(n, len(VECTOR_SPECIALS))
    a[:k] = np.roll(np.array(VECTOR_SPECIALS), seed)[:k]
    return a


def range_vector(n, start=-3.25, step=0.75):
    """A virtual range of n > 8,192 elements and the same values in NumPy
    (product and sum rounded separately, as the range rule says)."""
    assert n > 8192
    v = Vector.arange(start, start + (n - 0.5) * step, step)
    assert len(v) == n and repr(v).startswith("Vector(range(")
    return v, start + np.arange(n, dtype=np.float64) * step


def vector_inputs(n, seed):
    """(label, Vector, NumPy values) for every kind a length allows."""
    a = spread_values(n, seed)
    out = [("stored", Vector(a), a)]
    if n > 8192:
        v, values = range_vector(n)
        out.append(("range", v, values))
    return out


def is_projected(v):
    return repr(v).startswith("Vector([Projected: ")


def projected(n):
    v = Vector.arange(0, n)[::1]
    assert repr(v).startswith("Vector([Projected: ")
    return v


# A vector of each storage form, the virtual ones longer than LIMIT, by label.
VECTOR_FORMS = [
    ("empty", lambda: Vector([])),
    ("inline", lambda: Vector([1.0, 2.0])),
    ("stored", lambda: Vector(np.ones(100))),
    ("range", lambda: Vector.arange(0, 3e8)),
    ("projected", lambda: projected(300_000_000)),
]


def json_per_thread_count(code, counts=("1", "8")):
    """Runs `code` (which prints one JSON value) with each pool size; returns
    the decoded outputs, which callers compare."""
    outputs = []
    for threads in counts:
        done = run_python(code, ZORVA_NUM_THREADS=threads)
        assert done.returncode == 0, done.stderr
        outputs.append(json.loads(done.stdout))
    return outputs


def outcome_while_item_set(obj, key, call):
    """Runs call() while obj[key] is being assigned (from the float conversion
    of the new value, so obj is exclusively borrowed); returns "ok" or the
    "Type: message" of what it raised. obj[key] becomes 1.0."""
    seen = []

    class Hook:
        def __float__(self):
            try:
                call()
                seen.append("ok")
            except Exception as e:  # noqa: BLE001 - the outcome is the result
                seen.append(f"{type(e).__name__}: {e}")
            return 1.0

    obj[key] = Hook()
    return seen[0]


def runtime_errors_while_item_set(obj, key, calls):
    """Runs each of `calls` while obj[key] is being assigned (obj exclusively
    borrowed); returns the messages of the RuntimeErrors they raised (any
    other exception propagates). obj[key] becomes 1.0."""
    seen = []

    class Hook:
        def __float__(self):
            for call in calls:
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 1.0

    obj[key] = Hook()
    return seen


def outcome_while_assigned(v, call):
    """outcome_while_item_set for v[0]."""
    return outcome_while_item_set(v, 0, call)


# ---- distributions ------------------------------------------------------------------

def ks_pvalue(sample, cdf):
    """The asymptotic p-value of the one-sample Kolmogorov-Smirnov test of
    `sample` against the continuous distribution function `cdf`."""
    xs = np.sort(np.asarray(sample, dtype=np.float64))
    n = xs.size
    f = np.array([cdf(float(x)) for x in xs])
    i = np.arange(1, n + 1)
    d = max(np.max(i / n - f), np.max(f - (i - 1) / n))
    lam = d * (np.sqrt(n) + 0.12 + 0.11 / np.sqrt(n))
    if lam < 0.2:  # the series converges too slowly there; p is 1 to 15 digits
        return 1.0
    k = np.arange(1, 101)
    p = 2.0 * np.sum((-1.0) ** (k - 1) * np.exp(-2.0 * k * k * lam * lam))
    return float(min(max(p, 0.0), 1.0))


# ---- statistics references ---------------------------------------------------------

def student_t_two_sided_p(t, df):
    """Two-sided tail probability of Student's t with an integer df >= 1, by
    the closed forms of Abramowitz & Stegun 26.7.3 and 26.7.4 (theta =
    atan(|t| / sqrt(df)))."""
    import math
    theta = math.atan(abs(t) / math.sqrt(df))
    c2 = math.cos(theta) ** 2
    if df % 2 == 0:
        term, total = 1.0, 1.0
        for k in range(1, df // 2):
            term *= (2 * k - 1) / (2 * k) * c2
            total += term
        a = math.sin(theta) * total
    elif df == 1:
        a = 2 / math.pi * theta
    else:
        term, total = 1.0, 1.0
        for k in range(1, (df - 1) // 2):
            term *= (2 * k) / (2 * k + 1) * c2
            total += term
        a = 2 / math.pi * (theta + math.sin(theta) * math.cos(theta) * total)
    return 1.0 - a


def average_ranks(a):
    """0-based ranks with ties sharing the mean of their positions."""
    a = np.asarray(a, dtype=np.float64)
    order = np.argsort(a, kind="stable")
    s = a[order]
    ranks = np.empty(len(a))
    i = 0
    while i < len(a):
        j = i
        while j + 1 < len(a) and s[j + 1] == s[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2
        i = j + 1
    return ranks


# ---- array results ---------------------------------------------------------------

def array_values(a):
    """An Array's elements as a NumPy array of its shape (read through to_flat_list)."""
    return np.array(a.to_flat_list(), dtype=np.float64).reshape(a.shape)


def numpy_key(key, shape):
    """The NumPy key that selects what an Array key selects: integers keep
    their dimension (as a slice of one) and a list means a tuple."""
    items = tuple(key) if isinstance(key, (tuple, list)) else (key,)
    out = []
    for item, n in zip(items, shape):
        if isinstance(item, slice):
            out.append(item)
        else:
            i = int(item) + (n if int(item) < 0 else 0)
            out.append(slice(i, i + 1))
    return tuple(out)


# ---- complex vectors ---------------------------------------------------------------

def complex_values(cv):
    """The elements of a ComplexVector as complex128, rebuilt from its
    magnitudes and phases (exact up to a few units of rounding relative to
    each element's magnitude)."""
    mags = np.array(cv.to_mags().to_list(), dtype=np.float64)
    phases = np.array(cv.to_phases().to_list(), dtype=np.float64)
    return mags * np.exp(1j * phases)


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


def online_cpus():
    """The number of processors online (1 when the system does not say)."""
    try:
        n = os.sysconf("SC_NPROCESSORS_ONLN")
    except (ValueError, OSError):
        return 1
    return n if n > 0 else 1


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


# ---- argument conversion ----------------------------------------------------------

class Floaty:
    """A number only through __float__."""

    def __init__(self, v=2.0):
        self.v = v

    def __float__(self):
        return self.v


class Indexy:
    """An integer only through __index__."""

    def __init__(self, v=3):
        self.v = v

    def __index__(self):
        return self.v


# Objects that are not Vectors, with the type names the refusal gives.
NOT_VECTORS = [([1.0, 2.0], "list"), ((1.0,), "tuple"), (range(3), "range"), (np.zeros(3), "ndarray"),
               (1.5, "float"), (None, "NoneType"), ("abc", "str"), (zorva.Scalar(1.0), "Scalar")]
NOT_VECTOR_IDS = [t for _, t in NOT_VECTORS]


def not_a_vector_message(type_name, param="v"):
    return f"argument '{param}': '{type_name}' object cannot be converted to 'Vector'"


def assert_refuses_non_vector(call, obj, type_name, param="v"):
    """call(obj) raises the binding's TypeError for an argument that is not a Vector."""
    with pytest.raises(TypeError) as info:
        call(obj)
    assert str(info.value) == not_a_vector_message(type_name, param)


# ---- the interpreter lock ----------------------------------------------------------

_LOCK_SCRIPT = """
    import json, sys, threading, time
    from zorva import Vector
    import zorva.vector as zv

    N = 10**8
    v = Vector.arange(0, N)
    w = Vector.arange(1, N + 1)
    count = 0
    stop = False
    target = None
    outcomes = []

    def worker():
        global count
        while not stop:
            count += 1
            if target is not None:
                try:
                    target[0] = 7.0
                    outcomes.append("assigned")
                except RuntimeError as e:
                    outcomes.append(str(e))
            time.sleep(0.0002)

    t = threading.Thread(target=worker)
    t.start()
    time.sleep(0.05)
    # From here on this thread gives the interpreter lock up only where a
    # call releases it: the worker advances only inside such calls.
    sys.setswitchinterval(1000)

    def progress(f):
        before = count
        f()
        return count - before

    results = {}
    for name, f in CALLS:
        results[name] = progress(f)
    target = w
    results["mutation"] = progress(lambda: v * w)
    target = None
    results["outcomes"] = sorted(set(outcomes))
    results["w0"] = float(w[0])
    sys.setswitchinterval(0.005)
    stop = True
    t.join()
    print(json.dumps(results))
"""


def run_lock_script(calls):
    """Runs each call (name -> Python expression over v = arange(0, 1e8) and
    w = arange(1, 1e8 + 1)) in a fresh interpreter beside a thread that only
    advances while the caller has released the interpreter lock; returns
    name -> the thread's steps during the call. The result also holds
    "mutation" (the steps during v * w while the thread tries w[0] = 7.0),
    "outcomes" (what those assignments gave) and "w0" (w[0] afterwards)."""
    listed = ", ".join(f'("{name}", lambda: {expr})' for name, expr in calls.items())
    code = textwrap.dedent(_LOCK_SCRIPT).replace("for name, f in CALLS:", f"for name, f in [{listed}]:")
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def array_outcome_while_assigned(a, call):
    """outcome_while_item_set for a[0, ..., 0]."""
    return outcome_while_item_set(a, [0] * a.ndim, call)


# ---- the interpreter lock and borrows -------------------------------------------------

_PROGRESS_SCRIPT = """
import json, sys, threading, time
#SETUP
_count = 0
_stop = False
_armed = False
_outcomes = []

def _worker():
    global _count
    while not _stop:
        _count += 1
        if _armed:
            try:
                #STATEMENT
                _outcomes.append("ok")
            except Exception as e:
                _outcomes.append(f"{type(e).__name__}: {e}")
        time.sleep(0.0002)

_t = threading.Thread(target=_worker)
_t.start()
time.sleep(0.05)
# From here on this thread gives the interpreter lock up only inside calls
# that release it: the worker takes steps only while such a call runs.
sys.setswitchinterval(1000)
_results = {}
for _name, _f in #CALLS:
    _before = _count
    _outcomes.clear()
    _armed = True
    _f()
    _armed = False
    _results[_name] = [_count - _before, sorted(set(_outcomes))]
sys.setswitchinterval(0.005)
_stop = True
_t.join()
print(json.dumps({"calls": _results, "report": #REPORT}))
"""


def lock_progress(setup, calls, statement="pass", report="None", **env):
    """Runs each expression of `calls` (a dict name -> Python expression) in a
    fresh interpreter after the statements `setup`, while a second thread
    counts steps and runs the one-line `statement` on each step. Returns
    ({name: [steps taken during the call, sorted distinct outcomes of the
    statement: "ok" or "Type: message"]}, the JSON value of `report` at the
    end). A call that keeps the interpreter lock shows 0 steps."""
    listed = "[" + ", ".join(f"({name!r}, lambda: {expr})" for name, expr in calls.items()) + "]"
    code = (_PROGRESS_SCRIPT.replace("#SETUP", textwrap.dedent(setup)).replace("#STATEMENT", statement)
            .replace("#CALLS", listed).replace("#REPORT", report))
    done = run_python(code, **env)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    return out["calls"], out["report"]


def tensor_values(t):
    """A Tensor's data as a NumPy array of its shape."""
    return array_values(t.data)


def finite_difference_grad(f, x, h=1e-6):
    """Central differences of the scalar function f at the NumPy array x."""
    x = np.array(x, dtype=np.float64)
    g = np.zeros_like(x)
    for i in np.ndindex(x.shape):
        up, down = x.copy(), x.copy()
        up[i] += h
        down[i] -= h
        g[i] = (float(np.sum(f(up))) - float(np.sum(f(down)))) / (2 * h)
    return g


# ---- array files ------------------------------------------------------------------

def write_native_file(path, dims, values):
    """A native array file written byte by byte: "ZRVA", version 1, u16 ndim,
    the u64 dims, then the f64 values (which need not match the dims)."""
    head = b"ZRVA" + bytes([1]) + struct.pack("<H", len(dims)) + struct.pack(f"<{len(dims)}Q", *dims)
    with open(path, "wb") as f:
        f.write(head + struct.pack(f"<{len(values)}d", *values))
