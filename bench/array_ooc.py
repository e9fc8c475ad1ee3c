"""Out-of-core arrays and exchange: a LazyArray sum and chunked sums over a
raw file of 10^7 values against np.memmap, a sum and chunks copied out of a
raw file of 8 * 10^6 values, chunked CSV reading against
pandas.read_csv(chunksize=), DLPack round trips against NumPy's own, and the
pandas exchange (Series and DataFrame out, DataFrame in) against pandas built
from a copy of the same NumPy data, and tensors taken from PyTorch against a
copy of the tensor's NumPy view. Files go to a temporary folder removed at
exit."""

import atexit
import os
import shutil
import tempfile

import numpy as np
from zorva import Array
from zorva.array import LazyArray, MmapArray

try:
    import pandas as pd
except ImportError:  # the CSV row then shows no reference
    pd = None

try:
    import torch
except ImportError:  # the PyTorch rows are left out
    torch = None

TITLE = "zorva out-of-core arrays vs np.memmap / pandas / NumPy DLPack (files in a temporary folder)"
REFERENCES = ("reference",)

FOLDER = tempfile.mkdtemp(prefix="zorva_bench_ooc_")
atexit.register(shutil.rmtree, FOLDER, ignore_errors=True)

ROWS, COLS = 10**4, 10**3  # 10^7 values, 80 MB
MID_ROWS = 8000  # 8 * 10^6 values, 64 MB
CHUNK = 1000
CSV_ROWS, CSV_COLS = 2 * 10**5, 10


def at(name):
    return os.path.join(FOLDER, name)


rng = np.random.default_rng(3)
small_np = rng.standard_normal(10**6)
small = Array.from_numpy(small_np)
small_rev = small[::-1]
square_np = rng.standard_normal((1000, 1000))
square = Array.from_numpy(square_np)
square_df = pd.DataFrame(square_np) if pd else None


_prepared = []


def prepare():
    """Writes the input files once, before the first row that reads them."""
    if _prepared:
        return
    _prepared.append(True)
    rng.standard_normal(ROWS * COLS).tofile(at("big.bin"))
    rng.standard_normal(MID_ROWS * COLS).tofile(at("mid.bin"))
    Array.from_numpy(rng.standard_normal((CSV_ROWS, CSV_COLS))).save_csv(at("table.csv"))


def memmap():
    return np.memmap(at("big.bin"), dtype="<f8", mode="r", shape=(ROWS, COLS))


def mid_memmap():
    return np.memmap(at("mid.bin"), dtype="<f8", mode="r", shape=(MID_ROWS, COLS))


def np_chunk_copies():
    m = mid_memmap()
    rows = 0
    for k in range(0, MID_ROWS, CHUNK):
        rows += np.array(m[k:k + CHUNK]).shape[0]
    return rows


def lazy_chunks():
    return sum(c.shape[0] for c in LazyArray.open_bin(at("mid.bin"), MID_ROWS, COLS).chunks(CHUNK))


def np_chunked_sum():
    m = memmap()
    return sum(float(m[k:k + CHUNK].sum()) for k in range(0, ROWS, CHUNK))


def lazy_chunked_sum():
    return sum(c.sum() for c in LazyArray.open_bin(at("big.bin"), ROWS, COLS).chunks(CHUNK))


def mmap_chunked_sum():
    return sum(c.sum() for c in MmapArray.mmap(at("big.bin"), ROWS, COLS).chunks(CHUNK))


def lazy_csv_chunks():
    return sum(c.shape[0] for c in LazyArray.open(at("table.csv")).chunks(20000))


def pandas_csv_chunks():
    return sum(len(c) for c in pd.read_csv(at("table.csv"), header=None, chunksize=20000))


def case(name, zorva, reference, setup=prepare):
    row = {"name": name, "zorva": zorva, "reference": reference}
    if setup:
        row["setup"] = setup
    return row


CASES = [
    case("LazyArray sum 1e7 | np.memmap(...).sum()", lambda: LazyArray.open_bin(at("big.bin"), ROWS, COLS).sum(),
         lambda: memmap().sum()),
    case("LazyArray.open_bin sum 8e6 | np.memmap(...).sum()",
         lambda: LazyArray.open_bin(at("mid.bin"), MID_ROWS, COLS).sum(), lambda: mid_memmap().sum()),
    case("LazyArray chunks(1000 rows) 8e6 | memmap slices copied", lazy_chunks, np_chunk_copies),
    case("LazyArray sin+add sum 1e7 | np.sin(memmap) + 1, sum",
         lambda: LazyArray.open_bin(at("big.bin"), ROWS, COLS).sin().add(1.0).sum(),
         lambda: (np.sin(memmap()) + 1.0).sum()),
    case("LazyArray chunks(1000 rows) sums 1e7 | memmap slices", lazy_chunked_sum, np_chunked_sum),
    case("MmapArray chunks(1000 rows) sums 1e7 | memmap slices", mmap_chunked_sum, np_chunked_sum),
    case("MmapArray load_all 1e7 | np.fromfile", lambda: MmapArray.mmap(at("big.bin"), ROWS, COLS).load_all(),
         lambda: np.fromfile(at("big.bin"), dtype="<f8")),
    case("CSV chunks 2e5x10 | pandas.read_csv(chunksize=)", lazy_csv_chunks, pandas_csv_chunks if pd else None),
    case("DLPack round trip 1e6 | np.from_dlpack(ndarray).copy()",
         lambda: Array.from_numpy(np.from_dlpack(small)), lambda: np.from_dlpack(small_np).copy()),
]

if pd:
    CASES += [
        case("Array.to_series 1e6 | pd.Series(x.copy())", lambda: small.to_series(),
             lambda: pd.Series(small_np.copy())),
        case("Array.to_series 1e6 reversed view | pd.Series(x[::-1].copy())", lambda: small_rev.to_series(),
             lambda: pd.Series(small_np[::-1].copy())),
        case("Array.to_series 1000x1000 | pd.Series(x.ravel().copy())", lambda: square.to_series(),
             lambda: pd.Series(square_np.ravel().copy())),
        case("Array.to_dataframe 1000x1000 | pd.DataFrame(x.copy())", lambda: square.to_dataframe(),
             lambda: pd.DataFrame(square_np.copy())),
        case("Array.from_dataframe 1000x1000 | np.ascontiguousarray(df.to_numpy())",
             lambda: Array.from_dataframe(square_df), lambda: np.ascontiguousarray(square_df.to_numpy())),
    ]

if torch is not None:
    tensor = torch.from_numpy(np.random.default_rng(5).standard_normal(10**6))
    tensor_square = torch.from_numpy(np.random.default_rng(6).standard_normal((1000, 1000)))
    CASES += [
        case("Array.from_torch 1e6 | t.numpy().copy()", lambda: Array.from_torch(tensor),
             lambda: tensor.numpy().copy()),
        case("Array.from_torch 1000x1000 | t.numpy().copy()", lambda: Array.from_torch(tensor_square),
             lambda: tensor_square.numpy().copy()),
    ]
