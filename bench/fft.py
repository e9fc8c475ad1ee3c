"""zorva.signal against NumPy: fft of stored Vectors at powers of two and
primes (np.fft.fft on the same float64 array), rfft (the magnitudes of
np.fft.rfft), the inverse, and the FFT convolution against np.convolve (the
direct sum) and, for long signals, scipy.signal.fftconvolve. The group is named `fft`: a bench module named `signal` would
shadow the standard library's module.

Each length is planned once per process, on its first transform; the timed
calls only look the plan up. The planning cost is shown apart, before the
table: the first call of a length minus a later call of the same length.
"""

import time

import numpy as np

try:
    from scipy.signal import fftconvolve
except ImportError:   # the column stays empty
    fftconvolve = None
from zorva.signal import convolve, fft, ifft, rfft
from zorva.vector import Vector

TITLE = "zorva.signal: fft, rfft, ifft, convolve vs NumPy and SciPy (planning shown apart)"
REFERENCES = ("numpy", "scipy")

rng = np.random.default_rng(11)
# 301392 = 2^4 * 3^2 * 7 * 13 * 23: a length of many factors, two of them
# primes above 7, which runs as two passes of shorter transforms.
LENGTHS = (("2^10", 2**10), ("2^16", 2**16), ("2^20", 2**20),
           ("prime 1009", 1009), ("prime 65537", 65537), ("prime 1000003", 1000003), ("301392", 301392))
arrays = {label: rng.standard_normal(n) for label, n in LENGTHS}
vectors = {label: Vector(a) for label, a in arrays.items()}


def planning_report():
    parts = []
    for label, _ in LENGTHS:
        v = vectors[label]
        t0 = time.perf_counter()
        fft(v)                     # plans the forward transform of this length
        first = time.perf_counter() - t0
        later = min(_timed(lambda: fft(v)) for _ in range(3))
        parts.append(f"{label} {max(first - later, 0.0) * 1e3:.2f} ms")
    print("forward planning, once per length: " + ", ".join(parts))


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


planning_report()


def case(name, zorva, numpy):
    return {"name": name, "zorva": zorva, "numpy": numpy}


CASES = [case(f"fft {label} | np.fft.fft", lambda v=vectors[label]: fft(v), lambda a=arrays[label]: np.fft.fft(a))
         for label, _ in LENGTHS]

big, big_vector = arrays["2^20"], vectors["2^20"]
spectrum, np_spectrum = fft(big_vector), np.fft.fft(big)
CASES += [case(f"rfft {label} | abs(np.fft.rfft)", lambda v=vectors[label]: rfft(v),
               lambda a=arrays[label]: np.abs(np.fft.rfft(a)))
          for label in ("2^16", "2^20", "prime 1000003", "301392")]
CASES += [
    case("ifft 2^20 | np.fft.ifft().real", lambda: ifft(spectrum), lambda: np.fft.ifft(np_spectrum).real),
]

CONVOLUTIONS = (("1e5 x 1e3", 10**5, 10**3), ("1e4 x 1e2", 10**4, 10**2), ("1e3 x 1e1", 10**3, 10))
for label, n, m in CONVOLUTIONS:
    x, h = rng.standard_normal(n), rng.standard_normal(m)
    vx, vh = Vector(x), Vector(h)
    for mode in ("full", "same"):
        CASES.append(case(f"convolve {mode} {label} | np.convolve",
                          lambda vx=vx, vh=vh, mode=mode: convolve(vx, vh, mode),
                          lambda x=x, h=h, mode=mode: np.convolve(x, h, mode)))

# Long signals through short and middling filters: the direct sum would take
# seconds, so SciPy's FFT convolution is the peer.
for label, n, m in (("1048576 x 31", 2**20, 31), ("1e6 x 1001", 10**6, 1001)):
    x, h = rng.standard_normal(n), rng.standard_normal(m)
    vx, vh = Vector(x), Vector(h)
    CASES.append({"name": f"convolve same {label} | fftconvolve",
                  "zorva": lambda vx=vx, vh=vh: convolve(vx, vh, "same"),
                  "scipy": fftconvolve and (lambda x=x, h=h: fftconvolve(x, h, "same"))})
