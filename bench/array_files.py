"""Array files against NumPy and the safetensors package: the native format
and raw f64 (10^7 values) against np.save/np.load and tofile/fromfile, CSV
(10^6 x 10) against np.savetxt/np.loadtxt, safetensors against
safetensors.numpy. Files go to a temporary folder removed at exit."""

import atexit
import os
import shutil
import tempfile

import numpy as np
from zorva import Array

try:
    import safetensors.numpy as st
except ImportError:  # the safetensors rows then show no reference
    st = None

TITLE = "zorva Array files vs NumPy / safetensors.numpy (files in a temporary folder)"
REFERENCES = ("reference",)

FOLDER = tempfile.mkdtemp(prefix="zorva_bench_files_")
atexit.register(shutil.rmtree, FOLDER, ignore_errors=True)


def at(name):
    return os.path.join(FOLDER, name)


rng = np.random.default_rng(1)
big_np = rng.standard_normal(10**7).reshape(10**4, 10**3)
big = Array.from_numpy(big_np)
table_np = rng.standard_normal((10**6, 10))
table = Array.from_numpy(table_np)


def prepare():
    big.save(at("big.zorva"))
    np.save(at("big.npy"), big_np)
    big.save_bin(at("big.bin"))
    big.save_safetensors(at("big.st"), "x")
    if st:
        st.save_file({"x": big_np}, at("big_ref.st"))
    table.save_csv(at("table.csv"))


def case(name, zorva, reference, setup=None):
    row = {"name": name, "zorva": zorva, "reference": reference}
    if setup:
        row["setup"] = setup
    return row


CASES = [
    case("save 1e7 | np.save", lambda: big.save(at("w.zorva")), lambda: np.save(at("w.npy"), big_np), prepare),
    case("load 1e7 | np.load", lambda: Array.load(at("big.zorva")), lambda: np.load(at("big.npy"))),
    case("save_bin 1e7 | tofile", lambda: big.save_bin(at("w.bin")), lambda: big_np.tofile(at("w2.bin"))),
    case("save_csv 1e6x10 | np.savetxt %.17g", lambda: table.save_csv(at("w.csv")),
         lambda: np.savetxt(at("w2.csv"), table_np, fmt="%.17g", delimiter=",")),
    case("load_csv 1e6x10 | np.loadtxt", lambda: Array.load_csv(at("table.csv")),
         lambda: np.loadtxt(at("table.csv"), delimiter=",")),
    case("save_safetensors 1e7 | safetensors.numpy.save_file", lambda: big.save_safetensors(at("w.st"), "x"),
         (lambda: st.save_file({"x": big_np}, at("w2.st"))) if st else None),
    case("load_safetensors 1e7 | safetensors.numpy.load_file", lambda: Array.load_safetensors(at("big.st"), "x"),
         (lambda: st.load_file(at("big_ref.st"))["x"]) if st else None),
]
