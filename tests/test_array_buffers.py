"""Large buffers freed by one result and handed to the next: whatever the
earlier buffer held never shows through, and the memory kept for reuse stays
bounded."""

import math

import numpy as np
import pytest

from zorva import Tensor
from zorva.array import Array, zeros

from support import GIVEN_BACK, IDLE_SECONDS, IN_CHILD, PROC_STATUS, UNDER_SANITIZER, run_python

# (elements of the buffer freed first, elements of the one made next): the
# same length, a shorter one within the same page, lengths on either side of
# the smallest size kept, and a much larger one; then huge buffers (32 MiB
# and up, kept apart in whole 2 MiB pages): the same length, a shorter one
# within the same 2 MiB, exactly 32 MiB and one value either side of it.
REUSE = [(40_000, 40_000), (40_000, 39_990), (16_384, 16_384), (16_383, 16_383), (16_380, 16_390),
         (300_000, 299_999), (40_000, 3_000_000),
         (5_000_000, 5_000_000), (5_000_000, 4_900_000), (4_194_304, 4_194_304), (4_194_305, 4_194_303)]


@pytest.mark.parametrize("freed, made", REUSE, ids=[f"{a}-{b}" for a, b in REUSE])
def test_reused_buffers_start_as_zeros(freed, made):
    # NaN and -0.0 left behind would show as NaN or as the wrong zero.
    for fill in (float("nan"), -0.0, 7.5):
        dropped = Array.full(freed, fill)
        del dropped
        z = zeros(1, made)
        assert z.shape == [1, made]
        # Compared as bytes, so that -0.0 and NaN count.
        assert np.asarray(z).tobytes() == np.zeros((1, made)).tobytes()


@pytest.mark.parametrize("freed, made", REUSE[:4] + REUSE[7:8], ids=[f"{a}-{b}" for a, b in REUSE[:4] + REUSE[7:8]])
def test_gradients_summed_back_into_a_reused_buffer(freed, made):
    # The gradient of a broadcast operand is summed into a buffer that starts
    # as zeros: two rows of ones add up to exactly 2 everywhere.
    for fill in (float("nan"), 1e300):
        dropped = Array.full(freed, fill)
        del dropped
        b = Tensor(np.zeros(made).tolist(), requires_grad=True)
        x = Tensor(np.ones((2, made)).tolist())
        (x + b).sum().backward()
        assert np.asarray(b.grad).tobytes() == np.full(made, 2.0).tobytes()


def test_values_survive_buffers_freed_and_taken_on_many_threads():
    # Products and maps on the worker pool free and take large buffers at
    # once; every result still matches NumPy's.
    done = run_python("""
        import numpy as np
        from zorva.array import Array
        rng = np.random.default_rng(3)
        a = rng.standard_normal((300, 200))
        b = rng.standard_normal((200, 250))
        za, zb = Array.from_numpy(a), Array.from_numpy(b)
        expected_tanh = np.tanh(a @ b)
        for _ in range(30):
            p = za @ zb
            t = p.tanh()
            q = t * t
            assert np.allclose(np.asarray(p), a @ b, rtol=1e-12, atol=1e-9)
            assert np.allclose(np.asarray(t), expected_tanh, rtol=1e-12, atol=1e-12)
            assert np.array_equal(np.asarray(q), np.asarray(t) * np.asarray(t))
        print("ok")
    """, ZORVA_NUM_THREADS="4")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# (elements of the first buffer, step, buffers, the largest growth of the
# peak in MB): 300 buffers of distinct sizes near 1 MB (300 MB if every one
# were kept), then twelve huge ones of 34 to 100 MB (800 MB if kept).
KEPT = [(131_072, 1024, 300, 150), (4_250_000, 750_000, 12, 500)]


@pytest.mark.parametrize("first, step, count, limit", KEPT, ids=["near 1 MB", "huge"])
def test_memory_kept_for_reuse_is_bounded(first, step, count, limit):
    # Each written and freed before the next is made: the peak stays far
    # below what keeping them all would take.
    done = run_python(f"""
        import resource
        from zorva.array import Array
        def peak_mb():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        Array.full(1000, 1.0)
        before = peak_mb()
        for i in range({count}):
            a = Array.full({first} + {step} * i, 1.0)
            del a
        print(peak_mb() - before)
    """)
    assert done.returncode == 0, done.stderr
    grown = float(done.stdout)
    assert math.isfinite(grown) and grown < limit, grown


def test_results_written_into_kept_huge_blocks_are_exact():
    # A transposed sum of 12.5 million values, three times: the second and
    # third are written into the block the one before freed.
    x = np.arange(12_500_000, dtype=float).reshape(2500, 5000)
    za = Array.from_numpy(x)
    for _ in range(3):
        s = za.t() + za.t()
        assert np.array_equal(np.asarray(s), x.T + x.T)
        del s


# The library loaded and its pool started, with /proc's figures at hand.
RESIDENT = PROC_STATUS + """
    import time
    from zorva import Array, Vector
    Array.zeros(10_000) + 1.0  # the pool's workers started
    """

# The two loops that users meet most: a few live arrays of very different
# sizes made and dropped, and one short-lived vector at a time whose length
# keeps changing.
CHURN = RESIDENT + """
    import math, random
    base = rss_mb()
    rng = random.Random(1)
    def size(lo, hi):
        return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))
    # Most live data at any moment, in MiB: the arrays held, plus a new
    # one's zeros and its sum.
    live, most = [], 0.0
    for _ in range(400):
        n = size(16_384, 12_000_000)
        most = max(most, (sum(a.size for a in live) + 2 * n) * 8 / 2**20)
        live.append(Array.zeros(n) + 1.0)
        if len(live) > 4:
            live.pop(rng.randrange(len(live)))
    live.clear()
    for _ in range(2000):
        (Vector.arange(0, size(16_384, 4_000_000)) * 1.5).sum()
    """


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer keeps freed memory in quarantine")
def test_memory_is_given_back_after_an_idle_period_with_no_call():
    # The buffers kept for reuse add little to the peak of live data, and
    # stay within their bound; once nothing has taken them for the idle
    # period they all go back to the system, though the program makes no
    # further call into the library.
    done = run_python(CHURN + GIVEN_BACK + """
    held, peak = rss_mb() - base, peak_mb() - base
    print(held, peak, most, given_back(base, 16))
    """)
    assert done.returncode == 0, done.stderr
    held, peak, most, after = map(float, done.stdout.split())
    assert 16 <= held <= 64 + 256 + 16, held
    # A loop like this one in NumPy peaks at about its live data.
    assert peak <= 1.3 * most + 64, (peak, most)
    assert after <= 16, (held, after)


# The thread that gives kept buffers back, by its name, and how often it has
# been switched to so far.
RELEASE_THREAD = """
    def release_thread():
        return next((tid for tid, name in thread_names().items() if name == "zorva-release"), None)
    def wakes(tid):
        with open(f"/proc/self/task/{tid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
        return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    """


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer build keeps no buffer")
def test_the_thread_that_gives_memory_back_sleeps_while_nothing_is_kept():
    # No thread before a buffer is kept; once every kept buffer is given
    # back, it sleeps until another one is kept, however long that takes.
    done = run_python(CHURN + GIVEN_BACK + RELEASE_THREAD + """
    tid = release_thread()
    assert tid is not None
    assert given_back(base, 16) <= 16
    # Settled: its count of wakes stays the same over a few seconds.
    deadline, settled = time.monotonic() + 30, False
    while not settled and time.monotonic() < deadline:
        before = wakes(tid)
        time.sleep(3)
        settled = wakes(tid) == before
    print(settled)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]
    fresh = run_python(PROC_STATUS + RELEASE_THREAD + """
    from zorva import Array
    print((Array.zeros(1000) + 1.0).sum(), release_thread())
    """)
    assert fresh.returncode == 0, fresh.stderr
    assert fresh.stdout.split() == ["1000.0", "None"]


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer keeps freed memory in quarantine")
def test_a_forked_child_gives_its_kept_memory_back_by_itself():
    # The thread that gives buffers back stays with the parent: a child
    # starts with nothing kept and, once it keeps buffers of its own, has
    # them given back after the idle period all the same.
    done = run_python(RESIDENT + GIVEN_BACK + IN_CHILD + """
    kept = [Array.zeros(2_000_000 + 10_000 * k) + 1.0 for k in range(8)]
    del kept
    def child():
        start = rss_mb()
        for k in range(40):
            (Array.zeros(1_000_000 + 50_000 * k) + 1.0).sum()
        held = rss_mb() - start
        return f"{held} {given_back(start, 8)} {(Array.arange(0.0, 4.0, 1.0) * 2.0).sum()}"
    print(in_child(child))
    """)
    assert done.returncode == 0, done.stderr
    held, after, check = done.stdout.split()
    assert float(held) >= 8, done.stdout
    assert float(after) <= 8, done.stdout
    assert float(check) == 12.0


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer build keeps no buffer")
def test_children_forked_while_memory_goes_back_keep_none_of_it():
    # Kept buffers go back about the idle period after they were freed.
    # Children forked all through that moment, while blocks are being given
    # back as well as before and after, start with none of them: each
    # holds no more than the parent did before it made them.
    done = run_python(RESIDENT + """
    IDLE = {idle}
    base = rss_mb()
    made = [Array.zeros(130_000) + 1.0 for _ in range(62)]
    made += [Array.zeros(12_000_000) + 1.0 for _ in range(2)]
    del made
    held = rss_mb() - base
    freed = time.monotonic()
    worst, children, back_since = 0.0, 0, None
    while time.monotonic() < freed + IDLE + 25:
        now = time.monotonic()
        if now < freed + IDLE - 1:
            time.sleep(0.05)
            continue
        if rss_mb() - base <= 16:
            back_since = back_since or now
            if now - back_since > 0.5:
                break
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write_end, str(rss_mb()).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            worst = max(worst, float(f.read()) - base)
        os.waitpid(pid, 0)
        children += 1
    print(held, worst, children, rss_mb() - base)
    """.format(idle=IDLE_SECONDS))
    assert done.returncode == 0, done.stderr
    held, worst, children, after = map(float, done.stdout.split())
    assert held >= 200, held
    assert children >= 20 and after <= 16, done.stdout
    assert worst <= 16, done.stdout


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer build takes every buffer from the C heap")
def test_more_live_buffers_than_the_mappings_to_spare():
    # Past 16,384 large buffers in use the C heap stands in for the library's
    # own mappings; both kinds hold their values and are given back alike.
    done = run_python("""
        from zorva import Array
        live = [Array.zeros(17_000) for _ in range(20_000)]
        picks = range(0, 20_000, 499)
        for i in picks:
            live[i] += float(i)
        assert all(live[i].sum() == 17_000.0 * i for i in picks)
        del live[1::2]
        live += [Array.full(17_000, 2.0) + 0.5 for _ in range(12_000)]
        assert live[0].sum() == 0.0 and live[-1].sum() == 42_500.0
        del live
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
