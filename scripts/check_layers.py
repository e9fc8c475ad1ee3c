#!/usr/bin/env python3
"""Checks that the source layers point one way.

Every `#include "dir/..."` in src/ that names another directory of src/ must
follow one of the edges below: a directory may include itself and the
directories listed for it, nothing else (the lower layers are listed
explicitly, so the table is the whole rule). Prints each include that points
up or sideways as `file:line: dir -> dir` and exits non-zero when there is
any. Includes of other projects' headers (Highway's "hwy/...") are not
checked.
"""
import pathlib
import re
import sys

BOTTOM = ("core", "py")
ENGINES = BOTTOM + ("vector", "scalar", "array")
SUBSYSTEMS = ("special", "signal", "linalg", "geometry", "stats", "nn", "calculus")

# What each directory of src/ may include besides itself, lowest layer first.
ALLOWED = {
    "core": (),
    "py": ("core",),
    "vector": BOTTOM,
    "scalar": BOTTOM + ("vector",),
    "array": BOTTOM + ("vector", "scalar"),
    "special": ENGINES,
    "signal": ENGINES,
    "linalg": ENGINES,
    "geometry": ENGINES,
    "nn": ENGINES,
    "stats": ENGINES + ("special",),
    "calculus": ENGINES + ("special",),
    "autograd": ENGINES + ("nn",),
    "lib": ENGINES + SUBSYSTEMS + ("autograd",),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    dirs = {p.name for p in src.iterdir() if p.is_dir()}
    bad = []
    unknown = sorted(dirs - ALLOWED.keys())
    for d in unknown:
        bad.append(f"src/{d}: a directory the layer table does not know")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".inc") or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        allowed = ALLOWED.get(own, ())
        with path.open(encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target == own or target not in dirs or target in allowed:
                    continue
                bad.append(f"{path.relative_to(src.parent)}:{number}: {own} -> {target}")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
