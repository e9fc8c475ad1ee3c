"""Helpers shared by the test modules."""

import os
import struct
import subprocess
import sys
import textwrap

import zorva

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
