"""A seeded fuzz of the backward pass over shapes (not a benchmark group and
not run in CI). Each case records a small random graph of Tensor operations
over random shapes (broadcasting and not), then does one hostile thing before
backward(): assigns a seed or a gradient of a random shape, replaces a
tensor's data with data of another shape, or nothing. Cases run in child
interpreters under an address-space limit and a time limit. Reported, each
with the seed and case number that make it again:

- a child that dies or runs past its time limit;
- a backward() that raises anything but ValueError or TypeError;
- a failed backward() that changed a gradient;
- a gradient created by a pass that succeeded whose shape is not its tensor's.

    PYTHONPATH=. .venv/bin/python bench/_fuzz_tensor_shapes.py [CASES] [SEED] [--timeout SECONDS]

bench/_fuzz_array_files.py --tensors N runs it after the file fuzz.
"""

import argparse
import json
import random
import subprocess
import sys

CHILD = r"""
import json, random, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import numpy as np
from zorva import Array, Tensor

UNARY = ["tanh", "sigmoid", "relu", "exp", "neg", "t", "reshape", "sum", "mean"]
BINARY = ["+", "-", "*", "/", "@"]


def rand_shape(rng):
    return [rng.choice([1, 2, 3, 4, 7]) for _ in range(rng.randint(0, 3))]


def tensor(rng, shape, grad=True):
    data = np.random.default_rng(rng.randrange(2**32)).uniform(0.5, 2.0, size=shape or [1])
    return Tensor(data.tolist(), requires_grad=grad)


def apply(rng, op, a, b):
    if op == "+": return a + b
    if op == "-": return a - b
    if op == "*": return a * b
    if op == "/": return a / b
    if op == "@": return a @ b
    if op == "neg": return -a
    if op == "t": return a.t()
    if op == "reshape":
        n = int(np.prod(a.shape))
        return a.reshape([n])
    return getattr(a, op)()


def grads(ts):
    return [None if t.grad is None else (list(t.grad.shape), t.grad.to_flat_list()) for t in ts]


def case(seed, n):
    rng = random.Random(f"{seed}/{n}")
    leaves = [tensor(rng, rand_shape(rng)) for _ in range(rng.randint(1, 3))]
    nodes = list(leaves)
    for _ in range(rng.randint(1, 5)):
        a = rng.choice(nodes)
        try:
            if rng.random() < 0.5:
                nodes.append(apply(rng, rng.choice(BINARY), a, rng.choice(nodes)))
            else:
                nodes.append(apply(rng, rng.choice(UNARY), a, None))
        except (ValueError, TypeError):
            pass
    root = nodes[-1]
    fault = rng.choice(["none", "seed", "grad", "data"])
    if fault == "seed":
        root.grad = Array(np.ones(rand_shape(rng) or [1]).tolist())
    elif fault == "grad":
        rng.choice(nodes).grad = Array(np.ones(rand_shape(rng) or [1]).tolist())
    elif fault == "data":
        target = rng.choice(nodes)
        shape = rand_shape(rng) or [1]
        try:
            target.update_data(Array(np.ones(shape).tolist()))
        except (ValueError, TypeError):
            pass
    before = grads(nodes)
    try:
        root.backward()
    except (ValueError, TypeError) as e:
        if grads(nodes) != before:
            return f"{fault}: failed pass changed a gradient ({e})"
        return None
    except BaseException as e:
        return f"{fault}: {type(e).__name__}: {e}"
    for t, old in zip(nodes, before):
        # A pass adds into a gradient the user assigned, whatever its shape;
        # a gradient it creates has its tensor's shape.
        if old is None and t.grad is not None and list(t.grad.shape) != list(t.shape):
            return f"{fault}: gradient of shape {list(t.grad.shape)} on a tensor of shape {list(t.shape)}"
    return None


seed, first, count = map(int, sys.argv[1:4])
for n in range(first, first + count):
    print(n, file=sys.stderr, flush=True)
    problem = case(seed, n)
    if problem:
        print(json.dumps([n, problem]), flush=True)
"""


def run(cases, seed, timeout, batch=500):
    problems = []
    n = 0
    while n < cases:
        count = min(batch, cases - n)
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, str(seed), str(n), str(count)], capture_output=True,
                                  text=True, timeout=timeout)
            lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
            problems += lines
            if done.returncode != 0:
                last = done.stderr.strip().splitlines()
                at = int(last[-1]) if last and last[-1].isdigit() else n
                problems.append([at, f"child died with code {done.returncode}"])
                n = at + 1
                continue
        except subprocess.TimeoutExpired as e:
            err = (e.stderr or b"").decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
            last = err.strip().splitlines()
            at = int(last[-1]) if last and last[-1].isdigit() else n
            problems.append([at, "hang"])
            n = at + 1
            continue
        n += count
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("cases", nargs="?", type=int, default=5000)
    ap.add_argument("seed", nargs="?", type=int, default=14)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    problems = run(args.cases, args.seed, args.timeout)
    for n, what in problems:
        print(f"seed {args.seed} case {n}: {what}")
    print(f"{args.cases} tensor cases, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
