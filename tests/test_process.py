"""The module inside a process that does hostile things around it: daemon
threads still computing (on the pool or in the linear-algebra library) when
the interpreter exits, thread counts and stack sizes the system cannot give,
fork() while other threads run pool or library work, conversions of sources
too large to hold, and operands whose conversion raises KeyboardInterrupt or
SystemExit. Also what the process loads and what a fatal error reports."""

import json
import os
import re

import pytest

import zorva
from zorva import Scalar, Vector
from zorva.scalar import Complex, from_list
from zorva.vector import ComplexVector
from support import (LIMIT, PROC_STATUS, PROJECT_ROOT, PROJECTED_MSG, RANGE_MSG, UNDER_SANITIZER, RaisesInFloat,
                     RaisesInIndex, available_memory, online_cpus, run_python, run_python_many)

RUNS = 20


# ---- interpreter exit while daemon threads compute ----------------------------------------

# The end of the scripts below: two daemon threads loop on each callable of
# `work`, and the main thread ends while they run.
WORK_UNTIL_EXIT = """
    def forever(f):
        while True:
            f()

    for f in work:
        for _ in range(2):
            threading.Thread(target=forever, args=(f,), daemon=True).start()
    time.sleep(0.25)
    print("main ends")
"""

# Daemon threads loop on methods that release the interpreter lock and on
# conversions that call back into Python; the main thread ends meanwhile. A
# thread that comes back for the lock during shutdown is ended by a forced
# unwind, which must pass through the library's frames.
EXIT_WHILE_COMPUTING = """
    import threading, time
    from zorva import Scalar, Vector
    from zorva.scalar import Complex
    v = Vector.arange(0, 200_000) * 1.5
    w = Vector.arange(0, 200_000) * -0.5
    mask = [i % 3 == 0 for i in range(200_000)]

    class Slow:
        def __float__(self):
            return float(sum(range(100)))

    work = [lambda: v.sum(), lambda: v.sort(), lambda: v + w, lambda: v * 3.0, lambda: v.sin(),
            lambda: v.variance(), lambda: v.median(), lambda: v.filter_gt(10.0), lambda: v.filter_by_mask(mask),
            lambda: v.standardize(), lambda: v == w, lambda: Vector([Slow()] * 300),
            lambda: Scalar(1.0) + Slow(), lambda: Complex(1.0, 2.0) == Slow()]
""" + WORK_UNTIL_EXIT


# The same with daemon threads inside the linear-algebra library: matrix
# products (one large product on the library's threads, and batches of small
# ones spread over the pool) and decompositions. The library's own exit
# handler stops its worker threads; a call still running then made the exit
# hang or crash.
EXIT_WHILE_IN_LIBRARY = """
    import threading, time
    from zorva import Array, linalg
    a = Array.from_list([((i * 7919) % 401) / 400.0 - 0.5 + (i % 401 == 0) * 4.0 for i in range(160_000)],
                        [400, 400])
    b = a.t() * 0.5
    spd = a.gram_matrix() + Array.eye(400)
    small = Array.from_list([(i % 17) * 0.25 for i in range(2000 * 64)], [2000, 8, 8])

    work = [lambda: a @ b, lambda: a.svd(), lambda: a.inv(), lambda: linalg.qr(a), lambda: spd.eigh(),
            lambda: spd.cholesky(), lambda: a.solve(b), lambda: small @ small]
""" + WORK_UNTIL_EXIT


@pytest.mark.parametrize("code,threads", [(EXIT_WHILE_COMPUTING, "2"), (EXIT_WHILE_IN_LIBRARY, "4")],
                         ids=["pool", "linear-algebra"])
def test_exit_while_daemon_threads_compute(code, threads):
    results = run_python_many(code, RUNS, ZORVA_NUM_THREADS=threads)
    bad = [(code, err[-400:]) for code, out, err in results if code != 0 or out != "main ends\n"]
    assert not bad, f"{len(bad)} of {RUNS} runs did not exit cleanly; first: {bad[0]}"
    assert all("terminate" not in err for _, _, err in results)


def test_one_copy_of_the_linear_algebra_library_is_loaded():
    # BLAS and LAPACK (with LAPACKE) come from libopenblas alone, never also
    # from the libblas.so.3 and liblapack.so.3 that a shared LAPACKE needs.
    done = run_python("""
        import os, re, sys
        from zorva import Array
        a = Array([[4.0, 1.0], [1.0, 3.0]])
        a.inv(); a.svd(); a @ a
        assert "numpy" not in sys.modules  # NumPy's own OpenBLAS is another matter
        with open("/proc/self/maps") as f:
            paths = {line.split()[-1] for line in f if "/" in line}
        for p in sorted(paths):
            if re.search(r"blas|lapack", os.path.basename(p)):
                print(os.path.basename(os.path.realpath(p)))
    """)
    assert done.returncode == 0, done.stderr
    libraries = done.stdout.split()
    assert len(libraries) == 1 and libraries[0].startswith("libopenblas"), libraries


# ---- thread counts and stack sizes the system cannot give ----------------------------------

# Prints what a few parallel calls give (twice, so a second call is seen to
# behave like the first) and the number of threads the pool added to the
# calling thread.
PARALLEL_WORK = """
    import json, os, resource
    if {limit}:
        resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    from zorva import Vector
    # Threads that exist before the pool's first use (the linked BLAS starts
    # its own when it loads) are not the pool's, nor is the one that gives
    # kept buffers back to the system.
    def threads_now():
        return sum(name != "zorva-release" for name in thread_names().values())
    before = threads_now()
    v = Vector.arange(0, 2_000_000) * 3.0 - 1e6
    runs = []
    for _ in range(2):
        runs.append([v.sum(), (v * -1.0).sort().to_list()[:3], (v + v).max(), v.sin().sum()])
    threads = threads_now() - before + 1
    print(json.dumps({{"runs": runs, "threads": threads}}))
"""

NOTE_THREADS = re.compile(r"^zorva: cannot start the (\d+) worker threads of a pool of (\d+) threads; "
                          r"the pool uses (\d+) threads?$")


def parallel_work(address_limit=0, **env):
    done = run_python(PROC_STATUS + PARALLEL_WORK.format(limit=address_limit), **env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr.splitlines()


@pytest.fixture(scope="module")
def reference():
    """The results with the default pool, no note on standard error."""
    out, notes = parallel_work()
    assert notes == []
    assert out["runs"][0] == out["runs"][1]
    return out["runs"][0]


@pytest.mark.skipif(UNDER_SANITIZER, reason="AddressSanitizer cannot run under an address-space limit")
@pytest.mark.parametrize("asked", ["16384", "32768", "65535", "1000000"])
def test_a_pool_that_cannot_start_its_threads_falls_back(asked):
    # 2 GiB of address space hold a few hundred worker stacks, never thousands.
    out, notes = parallel_work(address_limit=2 << 30, ZORVA_NUM_THREADS=asked)
    assert len(notes) == 1, notes
    m = NOTE_THREADS.match(notes[0])
    assert m, notes[0]
    workers, pool, uses = map(int, m.groups())
    assert (pool, workers) == (min(int(asked), 65535), min(int(asked), 65535) - 1)
    assert 1 <= uses <= online_cpus()
    assert out["threads"] <= uses
    assert out["runs"][0] == out["runs"][1]


@pytest.mark.parametrize("asked", ["1", "3"])
def test_a_pool_the_system_can_start_says_nothing(asked, reference):
    out, notes = parallel_work(ZORVA_NUM_THREADS=asked)
    assert notes == []
    assert out["threads"] <= int(asked)
    assert out["runs"][0] == out["runs"][1]
    # sums are split one part per thread; the sort and the maximum are not
    assert out["runs"][0][1:3] == reference[1:3]


NOTE_STACK = "zorva: ignoring ZORVA_STACK_SIZE={}: the worker threads need a whole number of bytes, at least " \
             "262144, that the system can give a thread; they keep the default stack size"


@pytest.mark.parametrize("stack", ["1", "1024", "16384", "262143", "-1", "1e11", "abc", " 1048576", "+1048576",
                                   str(1 << 62), str(2 ** 64 - 1), str(2 ** 64), "9" * 40])
def test_an_unusable_stack_size_is_ignored_on_every_call(stack, reference):
    out, notes = parallel_work(ZORVA_STACK_SIZE=stack)
    assert notes == [NOTE_STACK.format(stack)]
    assert out["runs"] == [reference, reference]


@pytest.mark.parametrize("stack", ["262144", "1048576", "67108864"])
def test_a_usable_stack_size_is_taken_silently(stack, reference):
    out, notes = parallel_work(ZORVA_STACK_SIZE=stack)
    assert notes == []
    assert out["runs"] == [reference, reference]


# ---- fork() ------------------------------------------------------------------------------

# Forks while other threads keep the pool (or the linear-algebra library)
# busy, or, with `busy` False, before the pool was ever used; each child
# computes the same things and sends the reprs of its results (exact bits)
# back to be compared with the parent's. A child that has not ended after 60
# seconds is killed and counted.
FORK = """
    import json, os, sys, threading, time
    from zorva import Array, Vector
    values = [i * 1.37 - 11.0 for i in range(400_000)]
    entries = [((i * 7919) % 301) / 300.0 - 0.5 + (i % 301 == 0) * 4.0 for i in range(90_000)]

    def compute():
        if {library}:
            a = Array.from_list(entries, [300, 300])
            return repr([(a @ a.t()).to_flat_list()[:50], a.inv().to_flat_list()[:50], a.svd()[1].to_list()])
        v = Vector(values)
        w = v * -0.5
        return repr([v.sum(), (v * -1.0).sort().to_list()[:5], (v + w).sum(), v.sin().sum(), v.median()])

    stop = False

    def loop():
        if {library}:
            a = Array.from_list(entries, [300, 300])
            b = a.t()
            while not stop:
                a @ b; a.svd(); a.inv()
            return
        v = Vector(values)
        w = v * -0.5
        while not stop:
            v.sum(); (v * -1.0).sort(); v + w; v.sin()

    threads = [threading.Thread(target=loop, daemon=True) for _ in range(3 if {busy} else 0)]
    for t in threads:
        t.start()
    statuses = []
    for i in range({forks}):
        time.sleep(0.01)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child ends the normal way, through the interpreter's and libraries' teardown
            os.close(r)
            os.write(w, compute().encode())
            sys.exit(0)
        os.close(w)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                status = "hung"
                break
            time.sleep(0.005)
        with os.fdopen(r) as f:
            got = f.read()
        statuses.append([status, got])
    stop = True
    for t in threads:
        t.join()
    print(json.dumps({{"statuses": statuses, "parent": compute()}}))
"""


@pytest.mark.parametrize("busy,library,forks", [(True, False, RUNS), (False, False, 3), (True, True, RUNS)],
                         ids=["during-pool-work", "before-first-use", "during-linear-algebra"])
def test_children_forked_around_pool_work_finish_with_the_same_bits(busy, library, forks):
    env = {"ZORVA_NUM_THREADS": "4"} if library else {}
    done = run_python(FORK.format(busy=busy, library=library, forks=forks), **env)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert len(out["statuses"]) == forks
    hung = [i for i, (status, _) in enumerate(out["statuses"]) if status != 0]
    assert not hung, f"children {hung} of {forks} did not finish"
    assert all(got == out["parent"] for _, got in out["statuses"])


# ---- the fatal-error report ----------------------------------------------------------------

def test_the_fatal_error_report_names_the_source_relative_to_the_project():
    done = run_python("""
        import zorva
        try:
            zorva.Vector.arange(0, 1e18).to_list()
        except zorva.FatalError:
            pass
    """)
    assert done.returncode == 0, done.stderr
    first = done.stderr.splitlines()[0]
    m = re.fullmatch(r"zorva: fatal error in thread 'main' \(id \d+\) at (src/[\w/]+\.(cpp|hpp)):(\d+):(\d+):", first)
    assert m, first
    with open(os.path.join(PROJECT_ROOT, m.group(1))) as f:
        lines = f.read().splitlines()
    assert "fatal(" in lines[int(m.group(3)) - 1]  # the call that raised it


# ---- conversions of sources too large to hold ---------------------------------------------

HUGE_RANGE = RANGE_MSG.format(10**18, 8_000_000_000)
HUGE_PROJECTED = PROJECTED_MSG.format(10**18, 8_000_000_000)
LONGER_THAN_LIMIT = "MEMORY PROTECTION: Refusing to convert a sequence of more than 250000000 elements."


def sequence_of(n):
    return f"MEMORY PROTECTION: Refusing to convert a sequence of {n} elements (~{n // 125_000_000} GB)."


class Claims:
    """A sequence of three items that reports `length` (or raises it)."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return float(i)


def huge_range():
    return Vector.arange(0, 1e18)


CONVERSIONS = [
    ("Vector", lambda src: Vector(src)),
    ("ComplexVector real", lambda src: ComplexVector(src, [1.0, 2.0, 3.0])),
    ("ComplexVector imag", lambda src: ComplexVector([1.0, 2.0, 3.0], src)),
    ("from_list", lambda src: from_list(src)),
]

HUGE_SOURCES = [
    ("virtual range", huge_range, zorva.FatalError, HUGE_RANGE),
    ("virtual projected", lambda: huge_range().sin(), zorva.FatalError, HUGE_PROJECTED),
    ("range(10**18)", lambda: range(10 ** 18), MemoryError, sequence_of(10 ** 18)),
    ("range(10**20)", lambda: range(10 ** 20), MemoryError, LONGER_THAN_LIMIT),
    ("claims limit + 1", lambda: Claims(LIMIT + 1), MemoryError, sequence_of(LIMIT + 1)),
    ("claims 2**62", lambda: Claims(2 ** 62), MemoryError, sequence_of(2 ** 62)),
]


@pytest.mark.parametrize("convert", [c for _, c in CONVERSIONS], ids=[n for n, _ in CONVERSIONS])
@pytest.mark.parametrize("source,error,message", [s[1:] for s in HUGE_SOURCES], ids=[s[0] for s in HUGE_SOURCES])
def test_a_source_above_the_limit_is_refused_before_reading(convert, source, error, message):
    with pytest.raises(error) as info:
        convert(source())
    assert str(info.value) == message


@pytest.mark.parametrize("convert", [c for _, c in CONVERSIONS], ids=[n for n, _ in CONVERSIONS])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, zorva.FatalError])
def test_the_length_query_keeps_errors_that_are_not_ordinary(convert, error):
    with pytest.raises(error):
        convert(Claims(error("stop")))


@pytest.mark.parametrize("convert", [c for _, c in CONVERSIONS], ids=[n for n, _ in CONVERSIONS])
def test_a_failing_length_query_is_only_a_hint(convert):
    convert(Claims(ValueError("no length")))
    convert(Claims(LIMIT))


# A sequence that keeps growing while it is read: its iterator never ends.
ENDLESS = """
    import itertools
    from zorva import Vector
    from zorva.vector import ComplexVector

    class Endless:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            return 1.0

        def __iter__(self):
            return itertools.repeat(1.0)

    for convert in (Vector, lambda s: ComplexVector([1.0], s)):
        try:
            convert(Endless())
        except MemoryError as e:
            print(e)
"""


@pytest.mark.skipif(available_memory() < (8 << 30), reason="reads 250,000,000 values (2 GB, 3 GB while growing)")
def test_a_sequence_that_keeps_growing_stops_at_the_limit():
    done = run_python(ENDLESS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [LONGER_THAN_LIMIT] * 2


# ---- operand conversions keep KeyboardInterrupt and SystemExit --------------------------------

OPERAND_FORMS = [
    ("Scalar + x", lambda x: Scalar(1.5) + x),
    ("x - Scalar", lambda x: x - Scalar(1.5)),
    ("Scalar / x", lambda x: Scalar(1.5) / x),
    ("Scalar ** x", lambda x: Scalar(1.5) ** x),
    ("Scalar == x", lambda x: Scalar(1.5) == x),
    ("Scalar != x", lambda x: Scalar(1.5) != x),
    ("Scalar < x", lambda x: Scalar(1.5) < x),
    ("Complex + x", lambda x: Complex(1.0, 2.0) + x),
    ("x * Complex", lambda x: x * Complex(1.0, 2.0)),
    ("Complex ** x", lambda x: Complex(1.0, 2.0) ** x),
    ("Complex == x", lambda x: Complex(1.0, 2.0) == x),
    ("Complex != x", lambda x: Complex(1.0, 2.0) != x),
    ("Complex.pow(x)", lambda x: Complex(1.0, 2.0).pow(x)),
    ("Vector + x", lambda x: Vector([1.0, 2.0]) + x),
]


@pytest.mark.parametrize("form", [f for _, f in OPERAND_FORMS], ids=[n for n, _ in OPERAND_FORMS])
@pytest.mark.parametrize("make", [RaisesInFloat, RaisesInIndex], ids=["__float__", "__index__"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, zorva.FatalError])
def test_an_operand_conversion_keeps_errors_that_are_not_ordinary(form, make, error):
    with pytest.raises(error) as info:
        form(make(error("stop")))
    assert str(info.value) == "stop"


@pytest.mark.parametrize("make", [RaisesInFloat, RaisesInIndex], ids=["__float__", "__index__"])
def test_an_ordinary_conversion_error_is_still_discarded(make):
    x = make(ValueError("no"))
    name = type(x).__name__
    for cls, form in [(Scalar, lambda: Scalar(1.5) + x), (Complex, lambda: Complex(1.0, 2.0) + x)]:
        with pytest.raises(TypeError) as info:
            form()
        assert str(info.value) == f"cannot convert '{name}' to {cls.__name__}"
    assert (Scalar(1.5) == x, Scalar(1.5) != x) == (False, True)
    assert (Complex(1.0, 2.0) == x, Complex(1.0, 2.0) != x) == (False, True)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, zorva.FatalError])
def test_item_keys_and_whole_arguments_keep_errors_that_are_not_ordinary(error):
    v = Vector([1.0, 2.0, 3.0])
    with pytest.raises(error):
        v[RaisesInIndex(error("stop"))]
    with pytest.raises(error):
        zorva.sum([1.0, RaisesInFloat(error("stop"))])
    with pytest.raises(error):
        zorva.mean(Claims(error("stop")))
    # an ordinary error still gives the documented refusals
    with pytest.raises(TypeError, match="__getitem__ requires int or slice"):
        v[RaisesInIndex(ValueError("no"))]
    with pytest.raises(TypeError, match="Expected Vector or Array compatible sequence"):
        zorva.sum([1.0, RaisesInFloat(ValueError("no"))])
