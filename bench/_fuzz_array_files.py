"""A seeded mutation fuzz of the array-file readers (not a benchmark group and
not run in CI): valid files of each format are mutated (bytes flipped,
inserted, removed, cut short, length fields rewritten) and loaded in child
interpreters, each batch under an address-space limit. A child that dies, or a
load that raises anything but OSError, ValueError, RuntimeError or
OverflowError, is reported with the seed that reproduces it.

    PYTHONPATH=. .venv/bin/python bench/_fuzz_array_files.py [ROUNDS] [SEED]
"""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from zorva import Array
loads = {"zorva": Array.load, "st": lambda p: Array.load_safetensors(p, "t"), "csv": Array.load_csv,
         "hcsv": Array.load_csv_with_header}
bad = []
for path, kind in json.loads(sys.stdin.read()):
    try:
        loads[kind](path)
    except (OSError, ValueError, RuntimeError, OverflowError):
        pass
    except BaseException as e:
        bad.append([path, f"{type(e).__name__}: {e}"])
print(json.dumps(bad))
"""


def seeds(folder):
    from zorva import Array
    a = Array.from_numpy(np.arange(24.0).reshape(2, 3, 4) / 7)
    a.save(os.path.join(folder, "s.zorva"))
    a.save_safetensors(os.path.join(folder, "s.st"), "t")
    Array.from_numpy(np.arange(12.0).reshape(3, 4) / 7).save_csv(os.path.join(folder, "s.csv"), header=list("abcd"))
    out = {}
    for name, kind in (("s.zorva", "zorva"), ("s.st", "st"), ("s.csv", "csv"), ("s.csv", "hcsv")):
        with open(os.path.join(folder, name), "rb") as f:
            out[kind] = f.read()
    return out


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


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 14
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as folder:
        base = seeds(folder)
        done = 0
        while done < rounds:
            batch = []
            for i in range(min(200, rounds - done)):
                kind = rng.choice(list(base))
                path = os.path.join(folder, f"m{i}.{kind}")
                with open(path, "wb") as f:
                    f.write(mutate(rng, base[kind]))
                batch.append([path, kind])
            r = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(batch), capture_output=True, text=True,
                               timeout=600)
            if r.returncode != 0:
                print(f"child died ({r.returncode}) in the batch after {done} files, seed {seed}:\n{r.stderr[-2000:]}")
                return 1
            for path, what in json.loads(r.stdout):
                print(f"{path}: {what}")
            done += len(batch)
        print(f"{done} mutated files loaded, seed {seed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
