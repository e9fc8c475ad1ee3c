"""zorva.linalg against numpy.linalg at n = 100, 300 and 1000: inverse,
solve (four right-hand sides), determinant, symmetric eigendecomposition,
thin SVD, thin QR, Cholesky and pseudo-inverse of row-major Arrays and the
same matrices as NumPy arrays; then the Gram matrix X^T X of a tall
100000 x 50 Array, by its method and as the product of the transposed view
with the array, against NumPy's X.T @ X.

zorva runs LAPACK from the system's OpenBLAS with the worker pool's thread
count; NumPy carries its own OpenBLAS. Both are set to the same thread
count before timing (NumPy's through its library's own setter), and the
counts are printed first.
"""

import ctypes
import glob
import os

import numpy as np
import zorva
from zorva import Array

TITLE = "zorva.linalg: inv, solve, det, eigh, svd, qr, cholesky, pinv, Gram products vs numpy (same BLAS threads)"
REFERENCES = ("numpy",)

SIZES = (100, 300, 1000)


def _loaded_libraries():
    with open("/proc/self/maps") as f:
        return {line.split()[-1] for line in f if line.rstrip().endswith(".so") or ".so." in line}


def _blas_threads():
    """Reads zorva's OpenBLAS thread count and gives NumPy's OpenBLAS the same."""
    zorva.linalg.det(Array.eye(640))  # a decomposition this large runs on the pool's count of BLAS threads
    ours = [p for p in _loaded_libraries() if "libopenblas" in os.path.basename(p)]
    if not ours:
        print("zorva's OpenBLAS not found among the loaded libraries; thread counts not matched")
        return
    n = ctypes.CDLL(ours[0]).openblas_get_num_threads()
    theirs = glob.glob(os.path.join(os.path.dirname(np.__file__) + ".libs", "libscipy_openblas*.so"))
    if not theirs:
        print(f"zorva: {n} BLAS threads; NumPy's OpenBLAS not found, its count left as it is")
        return
    lib = ctypes.CDLL(theirs[0])
    for setter, getter in (("scipy_openblas_set_num_threads64_", "scipy_openblas_get_num_threads64_"),
                           ("openblas_set_num_threads", "openblas_get_num_threads")):
        if hasattr(lib, setter):
            getattr(lib, setter)(n)
            print(f"BLAS threads: zorva {n}, numpy {getattr(lib, getter)()}")
            return
    print(f"zorva: {n} BLAS threads; NumPy's OpenBLAS has no thread setter here")


_blas_threads()

rng = np.random.default_rng(7)
CASES = []
for n in SIZES:
    m = rng.uniform(-1, 1, (n, n)) + n * np.eye(n)
    spd = m.T @ m
    rhs = rng.uniform(-1, 1, (n, 4))
    a, s, b = Array.from_numpy(m), Array.from_numpy(spd), Array.from_numpy(rhs)
    CASES += [
        {"name": f"inv {n}", "zorva": lambda a=a: a.inv(), "numpy": lambda m=m: np.linalg.inv(m)},
        {"name": f"solve {n} x 4", "zorva": lambda a=a, b=b: a.solve(b),
         "numpy": lambda m=m, r=rhs: np.linalg.solve(m, r)},
        {"name": f"det {n}", "zorva": lambda a=a: a.det(), "numpy": lambda m=m: np.linalg.det(m)},
        {"name": f"eigh {n}", "zorva": lambda s=s: s.eigh(), "numpy": lambda p=spd: np.linalg.eigh(p)},
        {"name": f"svd {n}", "zorva": lambda a=a: a.svd(),
         "numpy": lambda m=m: np.linalg.svd(m, full_matrices=False)},
        {"name": f"qr {n}", "zorva": lambda a=a: a.qr(), "numpy": lambda m=m: np.linalg.qr(m)},
        {"name": f"cholesky {n}", "zorva": lambda s=s: s.cholesky(), "numpy": lambda p=spd: np.linalg.cholesky(p)},
        {"name": f"pinv {n}", "zorva": lambda a=a: a.pseudo_inv(), "numpy": lambda m=m: np.linalg.pinv(m)},
    ]

tall = rng.uniform(-1, 1, (100_000, 50))
xt = Array.from_numpy(tall)
CASES += [
    {"name": "gram_matrix 1e5 x 50", "zorva": lambda x=xt: x.gram_matrix(), "numpy": lambda t=tall: t.T @ t},
    {"name": "x.t() @ x 1e5 x 50", "zorva": lambda x=xt: x.t() @ x, "numpy": lambda t=tall: t.T @ t},
]
