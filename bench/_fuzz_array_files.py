"""A seeded mutation fuzz of the array-file readers (not a benchmark group and
not run in CI). Valid files of each format, among them files whose rows hold
no values (native headers [N, 0], raw files read with 0 columns, CSV files of
blank lines), are mutated (bytes flipped, inserted, removed, cut short, length
fields rewritten) and read in child interpreters, each batch under an
address-space limit and a time limit: by the Array loaders, by LazyArray over
the file (execute, sum, load_rows, peek and the first chunks) and by MmapArray
over the same bytes. Reported, each with the seed and file number that make
the file again (--write):

- a child that dies, or that runs past its time limit (a hang);
- a read that raises anything but OSError, ValueError, RuntimeError or
  OverflowError;
- a LazyArray whose sum and execute disagree: both must read the file by the
  same rules, so sum equals the sum of what execute returns, or raises what
  execute raises.

    PYTHONPATH=. .venv/bin/python bench/_fuzz_array_files.py [ROUNDS] [SEED] [--timeout SECONDS] [--tensors N]
    PYTHONPATH=. .venv/bin/python bench/_fuzz_array_files.py --write SEED N PATH
"""

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np

EXPECTED_ERRORS = "OSError, ValueError, RuntimeError, OverflowError"

CHILD = r"""
import itertools, json, math, resource, struct, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from zorva import Array
from zorva.array import LazyArray, MmapArray

EXPECTED = (EXPECTED_ERRORS)


def report(n, what):
    print(json.dumps([n, what]), flush=True)


def note(n, op):
    print(n, op, file=sys.stderr, flush=True)


def outcome(n, op, call):
    # ["ok", value] or [exception name, message]; an unexpected exception is reported.
    note(n, op)
    try:
        return ["ok", call()]
    except EXPECTED as e:
        return [type(e).__name__, str(e)]
    except BaseException as e:
        report(n, f"{op}: {type(e).__name__}: {e}")
        return ["unexpected", ""]


def first_chunks(it):
    return [c.shape for c in itertools.islice(it, 64)]


def bits(x):
    return struct.pack("<d", x).hex() if not math.isnan(x) else "nan"


for n, path, kind, shape in json.loads(sys.stdin.read()):
    loaders = {"zorva": [("Array.load", Array.load)],
               "st": [("Array.load_safetensors", lambda p: Array.load_safetensors(p, "t"))],
               "csv": [("Array.load_csv", Array.load_csv), ("Array.load_csv_with_header", Array.load_csv_with_header)],
               "bin": []}[kind]
    for op, load in loaders:
        outcome(n, op, lambda: load(path))
    if kind != "st":
        for steps in ([], ["sin", "add"]):
            p = LazyArray.open_bin(path, *shape) if kind == "bin" else LazyArray.open(path)
            for step in steps:
                p = p.sin() if step == "sin" else p.add(0.5)
            executed = outcome(n, f"LazyArray{steps}.execute", lambda: p.execute().to_flat_list())
            summed = outcome(n, f"LazyArray{steps}.sum", p.sum)
            if executed[0] == "ok":
                total = -0.0
                for x in executed[1]:
                    total += x
                if summed[0] != "ok" or bits(summed[1]) != bits(total):
                    report(n, f"LazyArray{steps}: execute sums to {total!r}, sum gives {summed}")
            elif executed[0] != "unexpected" and summed != executed:
                report(n, f"LazyArray{steps}: execute raises {executed}, sum gives {summed}")
            outcome(n, f"LazyArray{steps}.load_rows", lambda: p.load_rows(0, 3).shape)
            outcome(n, f"LazyArray{steps}.chunks", lambda: first_chunks(p.chunks(3)))
        outcome(n, "LazyArray.peek", LazyArray.open_bin(path, *shape).peek if kind == "bin" else
                LazyArray.open(path).peek)
    m = outcome(n, "MmapArray.mmap", lambda: MmapArray.mmap(path, *shape))
    if m[0] == "ok":
        m = m[1]
        for op, call in [("load_all", lambda: m.load_all().shape), ("get_row", lambda: m.get_row(0)),
                         ("get_element", lambda: m.get_element(0, 0)), ("load_rows", lambda: m.load_rows(0, 2).shape),
                         ("chunks", lambda: first_chunks(m.chunks(2)))]:
            outcome(n, "MmapArray." + op, call)
    note(n, "done")
""".replace("EXPECTED_ERRORS", EXPECTED_ERRORS)


def native(dims, values=()):
    head = b"ZRVA\x01" + struct.pack("<H", len(dims)) + struct.pack(f"<{len(dims)}Q", *dims)
    return head + struct.pack(f"<{len(values)}d", *values)


def seeds():
    """name -> (bytes, kind): the valid files that are mutated."""
    from zorva import Array
    with tempfile.TemporaryDirectory() as folder:
        def written(name, save):
            path = os.path.join(folder, name)
            save(path)
            with open(path, "rb") as f:
                return f.read()

        a = Array.from_numpy(np.arange(24.0).reshape(2, 3, 4) / 7)
        b = Array.from_numpy(np.arange(12.0).reshape(3, 4) / 7)
        return {
            "native [2, 3, 4]": (written("a.zorva", a.save), "zorva"),
            "native [3, 4]": (written("b.zorva", b.save), "zorva"),
            "native [2^59, 0]": (native([2 ** 59, 0]), "zorva"),
            "native [5, 0, 3]": (native([5, 0, 3]), "zorva"),
            "native [0, 4]": (native([0, 4]), "zorva"),
            "safetensors": (written("a.st", lambda p: a.save_safetensors(p, "t")), "st"),
            "csv with header": (written("a.csv", lambda p: b.save_csv(p, header=list("abcd"))), "csv"),
            "csv": (written("b.csv", b.save_csv), "csv"),
            "csv of blank lines": (b"\n\n  \r\n\t\n", "csv"),
            "raw": (written("a.bin", b.save_bin), "bin"),
            "raw, empty": (b"", "bin"),
        }


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        pos = rng.randrange(len(data) + 1)
        if op == 0 and data:
            data[min(pos, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif op == 1:
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op == 2:
            del data[pos:pos + rng.randint(1, 16)]
        elif op == 3:
            del data[pos:]
        elif len(data) >= 16:
            at = rng.choice([0, 5, 7, 15])  # length and dimension fields
            data[at:at + 8] = struct.pack("<Q", rng.choice([0, 1, 2 ** 31, 2 ** 63, 2 ** 64 - 1, rng.randrange(2 ** 64)]))
    return bytes(data)


def make_file(base, seed, n):
    """File number n of the run with this seed: (seed name, bytes, kind, declared [rows, cols])."""
    rng = random.Random(f"{seed}/{n}")
    name = rng.choice(sorted(base))
    content, kind = base[name]
    data = mutate(rng, content) if rng.random() < 0.9 else content
    values = len(data) // 8
    shape = rng.choice([[3, 4], [values, 1], [1, values], [0, 5], [2 ** 64 - 1, 0], [2 ** 59, 0], [2 ** 40, 3],
                        [values // 2, 2]])
    return name, data, kind, shape


ENDINGS = {"zorva": ".zorva", "st": ".st", "csv": ".csv", "bin": ".bin"}


def run_batch(jobs, timeout):
    """Reads the files of `jobs` in one child. Returns (problems, index of the first job not done)."""
    def text(b):
        return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")

    try:
        r = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(jobs), capture_output=True, text=True,
                           timeout=timeout)
        out, err, how = r.stdout, r.stderr, None if r.returncode == 0 else f"died ({r.returncode})"
    except subprocess.TimeoutExpired as e:
        out, err, how = text(e.stdout), text(e.stderr), f"ran past its {timeout:g} s"
    found = [tuple(json.loads(line)) for line in out.splitlines() if line.startswith("[")]
    if how is None:
        return found, len(jobs)
    # The file the child was reading when it stopped, from its progress lines.
    progress = [line.split(" ", 1) for line in err.splitlines() if line[:1].isdigit()]
    if not progress:
        return found + [(jobs[0][0], f"the child {how} before it read a file: {err[-500:]}")], 1
    n, op = int(progress[-1][0]), progress[-1][1]
    tail = [line for line in err.splitlines() if not line[:1].isdigit()][-3:]
    index = next(i for i, job in enumerate(jobs) if job[0] == n)
    return found + [(n, f"the child {how} in {op} {tail}")], index + 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("rounds", nargs="?", type=int, default=2000)
    ap.add_argument("seed", nargs="?", type=int, default=14)
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds a child may take for its batch")
    ap.add_argument("--tensors", type=int, default=2000, metavar="N",
                    help="then N random backward passes over hostile shapes (bench/_fuzz_tensor_shapes.py)")
    ap.add_argument("--write", nargs=3, metavar=("SEED", "N", "PATH"), help="write file N of the run with SEED")
    args = ap.parse_args()
    base = seeds()
    if args.write:
        seed, n, path = int(args.write[0]), int(args.write[1]), args.write[2]
        name, data, kind, shape = make_file(base, seed, n)
        with open(path, "wb") as f:
            f.write(data)
        print(f"file {n} of seed {seed}: mutated from {name!r} ({kind}), declared shape {shape}")
        return 0

    problems = []
    with tempfile.TemporaryDirectory() as folder:
        n = 0
        while n < args.rounds:
            jobs = []
            for k in range(n, min(n + 200, args.rounds)):
                name, data, kind, shape = make_file(base, args.seed, k)
                path = os.path.join(folder, f"m{k}{ENDINGS[kind]}")
                with open(path, "wb") as f:
                    f.write(data)
                jobs.append([k, path, kind, shape])
            while jobs:
                found, done = run_batch(jobs, args.timeout)
                for k, what in found:
                    print(f"seed {args.seed}, file {k}: {what}")
                problems += found
                jobs = jobs[done:]
            n = min(n + 200, args.rounds)
    print(f"{args.rounds} mutated files read, seed {args.seed}: {len(problems)} problems")
    if args.tensors:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import _fuzz_tensor_shapes
        found = _fuzz_tensor_shapes.run(args.tensors, args.seed, args.timeout)
        for k, what in found:
            print(f"seed {args.seed}, tensor case {k}: {what}")
        print(f"{args.tensors} tensor cases, seed {args.seed}: {len(found)} problems")
        problems += found
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
