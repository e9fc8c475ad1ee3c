"""Benchmark harness: zorva against a reference implementation.

    python bench/run.py [--quick] [--samples N] [-k TEXT ...] [GROUP ...]

With no GROUP every group is run; -k keeps only the rows whose label
contains one of the given texts. A group is a module bench/<group>.py with:

    TITLE       one line describing the group
    REFERENCES  the reference columns, e.g. ("numpy.float64", "float")
    CASES       a list of dicts, one per case:
                  "name"   the row label
                  "zorva"  zero-argument callable doing the work with zorva
                  <ref>    one zero-argument callable per reference column
                           (None, or missing, where no reference applies)
                  "setup"  optional zero-argument callable, run once before
                           the case is timed (e.g. to build large inputs)

Each callable is timed with time.perf_counter: a loop count is scaled until
one sample takes about 0.2 s, then the median of several samples is divided
by the loop count. The cost of the harness's own loop and call, measured on
an empty callable, is subtracted, so the figures are the work of the call
itself. Ratios are zorva / reference: below 1 means zorva is faster.
"""

import argparse
import gc
import importlib
import itertools
import os
import pathlib
import platform
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def groups_available():
    return sorted(p.stem for p in HERE.glob("*.py") if p.stem != "run" and not p.stem.startswith("_"))


def _loop(fn, n):
    """Seconds taken by n calls of fn."""
    it = itertools.repeat(None, n)
    start = time.perf_counter()
    for _ in it:
        fn()
    return time.perf_counter() - start


def time_per_call(fn, target, samples):
    """Median seconds per call of fn, each sample lasting about `target` s."""
    fn()  # warm-up (first-use costs, lazily built state)
    n = 1
    while True:
        t = _loop(fn, n)
        if t >= target:
            break
        # Grow towards the target, at most 100x per step.
        n = max(n + 1, min(n * 100, int(n * target / max(t, 1e-9) * 1.1)))
    timings = [t] + [_loop(fn, n) for _ in range(samples - 1)]
    return statistics.median(timings) / n


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def fmt_time(sec):
    if sec is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if abs(sec) >= scale:
            return f"{sec / scale:.3g} {unit}"
    return f"{sec / 1e-9:.3g} ns"


def fmt_ratio(a, b):
    if a is None or b is None or a <= 0 or b <= 0:
        return "-"
    return f"{a / b:.2f}x"


def run_group(name, target, samples, overhead, keep=()):
    mod = importlib.import_module(name)
    refs = list(getattr(mod, "REFERENCES", ("reference",)))
    print(f"\n== {name}: {getattr(mod, 'TITLE', '')}")

    heads = ["case", "zorva"] + refs + [f"zorva/{r}" for r in refs]
    widths = [max(len(h), 9) for h in heads]
    widths[0] = max([4] + [len(c["name"]) for c in mod.CASES])

    def line(cells):
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    def net(fn):
        return max(time_per_call(fn, target, samples) - overhead, 0.0)

    print(line(heads))
    print(line(["-" * w for w in widths]))
    for case in mod.CASES:
        if keep and not any(k in case["name"] for k in keep):
            continue
        try:
            if case.get("setup"):
                case["setup"]()
            z = net(case["zorva"])
            times = [net(case[r]) if case.get(r) else None for r in refs]
        except Exception as exc:  # keep going; show what failed
            print(f"{case['name'].ljust(widths[0])}  error: {type(exc).__name__}: {exc}", flush=True)
            continue
        print(line([case["name"], fmt_time(z)] + [fmt_time(t) for t in times] + [fmt_ratio(z, t) for t in times]),
              flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Time zorva against NumPy / Python references.")
    ap.add_argument("groups", nargs="*", metavar="GROUP", help=f"groups to run (default: all of {', '.join(groups_available())})")
    ap.add_argument("--quick", action="store_true", help="smoke run: 3 short samples per figure")
    ap.add_argument("--samples", type=int, default=None, help="samples per figure (default 7, or 3 with --quick)")
    ap.add_argument("-k", dest="keep", action="append", default=[], metavar="TEXT",
                    help="run only the rows whose label contains TEXT (repeatable)")
    args = ap.parse_args(argv)

    available = groups_available()
    unknown = [g for g in args.groups if g not in available]
    if unknown:
        ap.error(f"unknown group(s) {', '.join(unknown)}; available: {', '.join(available)}")
    target = 0.02 if args.quick else 0.2
    samples = max(1, args.samples or (3 if args.quick else 7))

    sys.path.insert(0, str(HERE))
    import numpy
    import zorva  # noqa: F401  (fail before any timing if the build is missing)

    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        overhead = time_per_call(lambda: None, target, samples)
        threads = os.environ.get("ZORVA_NUM_THREADS") or "all"
        cpus = len(os.sched_getaffinity(0))
        print(f"zorva benchmarks  python {platform.python_version()}  numpy {numpy.__version__}  "
              f"threads {threads} on {cpus} CPUs  {cpu_model()}  "
              f"{'quick, ' if args.quick else ''}{samples} samples of ~{target:g} s, median")
        print(f"times per call, net of the harness's loop+call cost ({fmt_time(overhead)}); "
              f"ratio = zorva / reference, lower is better")
        for g in args.groups or available:
            run_group(g, target, samples, overhead, args.keep)
    finally:
        if gc_was_enabled:
            gc.enable()


if __name__ == "__main__":
    main()
