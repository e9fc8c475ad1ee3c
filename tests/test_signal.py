"""zorva.signal: fft, fft_styled, rfft, ifft and convolve.

Oracles: numpy.fft over the same float64 values, and numpy.convolve (the
direct sum) for the FFT convolution. Transforms are held to a small multiple
of the rounding that any FFT of that length makes, relative to the input's
norm; a wrong sign, scale, bin order or padding is off by the norm itself.
Complex results are compared through their magnitudes and phases
(support.complex_values), the only way a ComplexVector shows its elements.
"""

import ctypes.util
import doctest
import math

import numpy as np
import pytest

import zorva
from zorva import signal
from zorva.signal import convolve, fft, fft_styled, ifft, rfft
from zorva.vector import ComplexVector, Vector
from support import (GIVEN_BACK, IDLE_SECONDS, IN_CHILD, PROC_STATUS, PROJECTED_MSG, RANGE_MSG, UNDER_SANITIZER, complex_values,
                     json_per_thread_count, raises, run_python, same, values)

LENGTHS = [1, 2, 7, 8, 1024, 1155, 10007, 65536]

rng = np.random.default_rng(20261212)


def noise(n):
    return rng.standard_normal(n)


def fft_tolerance(x):
    x = np.asarray(x, dtype=np.float64)
    return 1e-13 * (np.linalg.norm(x) + 1.0) * max(1.0, math.log2(max(len(x), 1)))


def assert_spectrum(got, x):
    """`got` (complex128) is the DFT of x up to rounding."""
    want = np.fft.fft(np.asarray(x, dtype=np.float64))
    assert got.shape == want.shape
    assert np.max(np.abs(got - want), initial=0.0) <= fft_tolerance(x)


def float_conversion_error(item):
    """The message of the interpreter's float conversion for `item`."""
    with pytest.raises(TypeError) as info:
        math.fsum([item])
    return str(info.value)


# ---- the forward transform ---------------------------------------------------------

# Every kind of signal input, built from a float64 array.
FORMS = [
    ("list", lambda a: a.tolist()),
    ("tuple", lambda a: tuple(a.tolist())),
    ("ndarray", lambda a: a),
    ("strided ndarray", lambda a: np.repeat(a, 2)[::2]),
    ("int32 ndarray", lambda a: np.round(a * 1000).astype(np.int32)),
    ("Vector", Vector),
]


@pytest.mark.parametrize("form, build", FORMS, ids=[f for f, _ in FORMS])
@pytest.mark.parametrize("n", LENGTHS)
def test_fft_matches_numpy(n, form, build):
    data = build(noise(n))
    cv = fft(data)
    assert type(cv) is ComplexVector and len(cv) == n
    assert_spectrum(complex_values(cv), np.asarray(data, dtype=np.float64))


@pytest.mark.parametrize("make", [
    lambda n: Vector.arange(n),                     # stored below 8192, a virtual range above
    lambda n: Vector.arange(-2.5, -2.5 + 0.25 * n, 0.25),
    lambda n: Vector.arange(2 * n)[::2],
    lambda n: Vector(list(range(n))),
    lambda n: range(n),                             # the Python range object, a sequence of ints
], ids=["arange", "float range", "strided slice", "Vector of ints", "range object"])
@pytest.mark.parametrize("n", [1, 8, 8192, 10007, 65536])
def test_fft_of_ranges_and_virtual_vectors(n, make):
    data = make(n)
    x = values(data) if isinstance(data, Vector) else np.array(data, dtype=np.float64)
    assert len(x) == n
    assert_spectrum(complex_values(fft(data)), x)


def test_every_small_length():
    # Every factorisation FFTW plans for: primes, prime powers, mixed radices.
    for n in range(1, 301):
        x = noise(n)
        assert_spectrum(complex_values(fft(x)), x)


def test_fft_exact_small_cases():
    cv = fft([1, 0, 1, 0])
    assert cv.to_mags().to_list() == [2.0, 0.0, 2.0, 0.0]
    assert complex_values(cv).imag.tolist() == [0.0, 0.0, 0.0, 0.0]
    assert fft([5]).to_mags().to_list() == [5.0] and fft([5]).to_phases().to_list() == [0.0]
    assert fft([-5.0]).to_phases().to_list() == [math.pi]
    assert fft([3.0, 3.0]).to_mags().to_list() == [6.0, 0.0]


@pytest.mark.parametrize("n", LENGTHS + [3, 1009, 65537])
def test_the_zero_frequency_bin_of_real_data_is_real(n):
    # Its imaginary part is +0.0, so its phase is exactly 0 for a positive sum
    # and pi for a negative one, never off by rounding (or -pi).
    x = noise(n)
    for signal, phase in ((x - x.mean() + 1.0, 0.0), (x - x.mean() - 1.0, math.pi)):
        assert fft(signal).to_phases().to_list()[0] == phase
        assert fft_styled(signal)[1].to_list()[0] == phase


def test_the_input_is_not_changed():
    data = noise(100)
    v = Vector(data)
    kept = data.copy()
    fft(v), rfft(data), fft_styled(v)
    same(values(v), kept)
    same(data, kept)


# ---- rfft and fft_styled -----------------------------------------------------------

# Powers of two, primes, odd and even composites, the smallest and a large one.
RFFT_LENGTHS = [1, 2, 3, 4, 5, 8, 9, 16, 17, 97, 127, 128, 1009, 1155, 4096, 10007, 65536, 65537, 2**20]


@pytest.mark.parametrize("n", RFFT_LENGTHS)
def test_rfft_is_the_magnitudes_of_the_nonnegative_frequencies(n):
    x = noise(n)
    got = values(rfft(Vector(x)))
    want = np.abs(np.fft.rfft(x))
    assert len(got) == n // 2 + 1 == len(want)
    assert np.max(np.abs(got - want)) <= fft_tolerance(x)
    # The bins kept are the first ones of the full transform's magnitudes.
    same(got, values(fft(x).to_mags())[: n // 2 + 1])


@pytest.mark.parametrize("form, build", FORMS, ids=[f for f, _ in FORMS])
@pytest.mark.parametrize("n", [1, 2, 7, 8, 1024, 10007])
def test_rfft_of_every_input_form(n, form, build):
    data = build(noise(n))
    x = np.asarray(data, dtype=np.float64)
    got = values(rfft(data))
    assert np.max(np.abs(got - np.abs(np.fft.rfft(x)))) <= fft_tolerance(x)
    same(got, values(fft(data).to_mags())[: n // 2 + 1])


@pytest.mark.parametrize("data", [Vector.arange(10007), Vector.arange(-3.0, 3.0, 0.5), Vector.arange(20000)[::2]],
                         ids=["arange", "float range", "strided slice"])
def test_rfft_of_virtual_vectors(data):
    x = values(data)
    got = values(rfft(data))
    assert np.max(np.abs(got - np.abs(np.fft.rfft(x)))) <= fft_tolerance(x)


@pytest.mark.parametrize("n", [1, 2, 7, 1024, 10007])
def test_fft_styled_is_magnitudes_and_phases(n):
    x = noise(n)
    result = fft_styled(x)
    assert type(result) is tuple and len(result) == 2
    mags, phases = result
    assert type(mags) is Vector and type(phases) is Vector
    want = np.fft.fft(x)
    tol = fft_tolerance(x)
    assert np.max(np.abs(values(mags) - np.abs(want))) <= tol
    # A phase is only as accurate as its bin's magnitude allows. Angles are
    # compared round the circle: a real bin with a negative value has phase
    # pi or -pi depending on the sign of a zero or of rounding noise.
    big = np.abs(want) > 1e3 * tol
    assert big.sum() > n // 2
    turn = np.remainder(values(phases)[big] - np.angle(want[big]) + np.pi, 2 * np.pi) - np.pi
    assert np.max(np.abs(turn) * np.abs(want[big])) <= 2 * tol
    cv = fft(x)
    same(values(mags), values(cv.to_mags()))
    same(values(phases), values(cv.to_phases()))


def test_fft_styled_exact_case():
    mags, phases = fft_styled([0, 1, 0, -1])
    assert mags.to_list() == [0.0, 2.0, 0.0, 2.0]
    assert phases.to_list()[1] == -math.pi / 2
    assert phases.to_list()[3] == math.pi / 2
    assert rfft([1, 0, 1, 0]).to_list() == [2.0, 0.0, 2.0]
    assert rfft([5]).to_list() == [5.0]


# Even lengths whose halves have several primes above 7 among many small
# factors (2^2 * 3^2 * 7 * 11 * 13, 2^8 * 17 * 29, 2^4 * 3^2 * 7 * 13 * 23,
# 2^6 * 3^2 * 11 * 223) take two passes of shorter transforms.
SPLIT_LENGTHS = [36036, 126208, 301392, 470976]


@pytest.mark.parametrize("n", SPLIT_LENGTHS)
def test_lengths_of_many_factors_transform_as_numpy_does(n):
    x = noise(n)
    cv = fft(x)
    assert_spectrum(complex_values(cv), x)
    assert np.max(np.abs(values(rfft(x)) - np.abs(np.fft.rfft(x)))) <= fft_tolerance(x)
    assert np.max(np.abs(values(ifft(cv)) - x)) <= 1e-14 * (np.max(np.abs(x)) + 1.0) * math.log2(n)
    re, im = noise(n), noise(n)
    got = values(ifft(ComplexVector(re, im)))
    assert np.max(np.abs(got - np.fft.ifft(re + 1j * im).real)) <= fft_tolerance(np.concatenate([re, im])) / n


def test_lengths_of_many_factors_give_the_same_bits_on_any_number_of_threads():
    code = """
        import hashlib, json
        import numpy as np
        from zorva.signal import fft, ifft, rfft
        from zorva.vector import ComplexVector
        out = []
        for n in (126208, 301392):
            x = np.random.default_rng(n).standard_normal(n)
            bins = rfft(x)
            back = ifft(ComplexVector(x, x[::-1].copy()))
            out.append([hashlib.sha256(np.asarray(v).tobytes()).hexdigest() for v in (bins, back)])
        print(json.dumps(out))
    """
    one, several = json_per_thread_count(code, counts=("1", "3"))
    assert one == several


# ---- the inverse transform ---------------------------------------------------------

@pytest.mark.parametrize("n", LENGTHS)
def test_ifft_inverts_fft(n):
    x = noise(n) * 10.0
    back = ifft(fft(x))
    assert type(back) is Vector and len(back) == n
    assert np.max(np.abs(values(back) - x)) <= 1e-14 * (np.max(np.abs(x)) + 1.0) * max(1.0, math.log2(n))


@pytest.mark.parametrize("n", [1, 2, 7, 64, 1155, 10007])
def test_ifft_is_the_real_part_of_numpys_inverse(n):
    re, im = noise(n), noise(n)            # not the spectrum of real data
    cv = ComplexVector(re, im)
    mags_before = values(cv.to_mags())
    got = values(ifft(cv))
    want = np.fft.ifft(re + 1j * im).real
    assert np.max(np.abs(got - want)) <= fft_tolerance(np.concatenate([re, im])) / n
    same(values(cv.to_mags()), mags_before)       # the argument is only read
    same(values(ifft(cv)), got)                    # and can be transformed again


def test_ifft_of_an_empty_complex_vector_is_an_empty_vector():
    back = ifft(ComplexVector([], []))
    assert type(back) is Vector and back.to_list() == []


# ---- errors ------------------------------------------------------------------------

@pytest.mark.parametrize("fn", [fft, rfft, fft_styled], ids=lambda f: f.__name__)
@pytest.mark.parametrize("arg, exc, message", [
    ([], ValueError, "Empty signal"),
    ((), ValueError, "Empty signal"),
    (Vector([]), ValueError, "Empty signal"),
    (np.array([]), ValueError, "Empty signal"),
    (range(0), ValueError, "Empty signal"),
    (3, TypeError, "'int' object cannot be converted to 'Sequence'"),
    (None, TypeError, "'NoneType' object cannot be converted to 'Sequence'"),
    ({1.0}, TypeError, "'set' object cannot be converted to 'Sequence'"),
    ({0: 1.0}, TypeError, "'dict' object cannot be converted to 'Sequence'"),
    (ComplexVector([1.0], [0.0]), TypeError, "'ComplexVector' object cannot be converted to 'Sequence'"),
    ([1.0, "x"], TypeError, float_conversion_error("x")),
    ([1.0, None], TypeError, float_conversion_error(None)),
], ids=repr)
def test_signal_input_errors(fn, arg, exc, message):
    raises(exc, message, fn, arg)


@pytest.mark.parametrize("fn", [fft, rfft, fft_styled], ids=lambda f: f.__name__)
def test_signal_input_refuses_strings_and_generators(fn):
    with pytest.raises(TypeError) as info:
        fn("abc")
    assert "argument" not in str(info.value)   # raised without the parameter's name
    raises(TypeError, "'generator' object cannot be converted to 'Sequence'", fn, (x for x in [1.0]))


@pytest.mark.parametrize("arg", [[1.0, 2.0], Vector([1.0]), (1.0, 0.0), None], ids=repr)
def test_ifft_takes_only_a_complex_vector(arg):
    raises(TypeError, f"argument 'cv': '{type(arg).__name__}' object cannot be converted to 'ComplexVector'",
           ifft, arg)


@pytest.mark.parametrize("call, message", [
    (lambda: fft(Vector.arange(250_000_001)), RANGE_MSG.format(250000001, 2)),
    (lambda: rfft(Vector.arange(3e8).sin()), PROJECTED_MSG.format(300000000, 2)),
    (lambda: fft_styled(Vector.arange(0, 1e12)), RANGE_MSG.format(1000000000000, 8000)),
    (lambda: convolve(Vector([1.0]), Vector.arange(3e8), "full"), RANGE_MSG.format(300000000, 2)),
    # Both operands are read before the empty case and the mode are looked at.
    (lambda: convolve(Vector.arange(3e8).sin(), Vector([]), "nope"), PROJECTED_MSG.format(300000000, 2)),
])
def test_huge_virtual_vectors_are_refused(call, message):
    with pytest.raises(zorva.FatalError) as info:
        call()
    assert str(info.value) == message


# ---- borrows -----------------------------------------------------------------------

class During:
    """A value whose float conversion runs `action` first and records its error."""

    def __init__(self, action):
        self.action, self.seen = action, []

    def __float__(self):
        try:
            self.action()
            self.seen.append(None)
        except Exception as e:   # noqa: BLE001 - recorded for the test
            self.seen.append((type(e), str(e)))
        return 7.0


@pytest.mark.parametrize("action", [
    lambda v, w: fft(v),
    lambda v, w: rfft(v),
    lambda v, w: fft_styled(v),
    lambda v, w: convolve(v, w, "full"),
    lambda v, w: convolve(w, v, "same"),
])
def test_a_vector_being_written_is_refused(action):
    v, w = Vector([1.0, 2.0]), Vector([1.0])
    value = During(lambda: action(v, w))
    v[0] = value
    assert value.seen == [(RuntimeError, "Already mutably borrowed")]
    assert v.to_list() == [7.0, 2.0]
    action(v, w)   # the borrow was given back


def test_a_complex_vector_being_masked_is_refused():
    cv = ComplexVector([3.0, 3.0], [4.0, 4.0])
    seen = []

    class Mask:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            try:
                ifft(cv)
                seen.append(None)
            except RuntimeError as e:
                seen.append(str(e))
            return i == 0

    cv.mask_inplace(Mask())
    assert seen == ["Already mutably borrowed"] * 2
    assert values(ifft(cv)).tolist() == pytest.approx([1.5, 1.5], abs=1e-15)


# ---- convolve ----------------------------------------------------------------------

PAIRS = [(1, 1), (1, 5), (5, 1), (2, 5), (3, 3), (5, 4), (7, 7), (31, 8), (32, 33), (100, 7),
         (1000, 1000), (1009, 31), (4096, 4096), (3, 1024), (8193, 129)]


def conv_tolerance(x, h):
    size = 1 << (len(x) + len(h) - 2).bit_length()
    return 1e-14 * max(1.0, math.log2(size)) * (np.linalg.norm(x) * np.linalg.norm(h) + 1.0)


@pytest.mark.parametrize("n, m", PAIRS)
def test_convolve_matches_the_direct_sum(n, m):
    x, h = noise(n), noise(m)
    tol = conv_tolerance(x, h)
    full = np.convolve(x, h)
    got = values(convolve(Vector(x), Vector(h), "full"))
    assert len(got) == n + m - 1 and np.max(np.abs(got - full)) <= tol
    # "same": the signal's length, from offset (m - 1) // 2 of the full result.
    o = (m - 1) // 2
    got = values(convolve(Vector(x), Vector(h), "same"))
    assert len(got) == n and np.max(np.abs(got - full[o:o + n])) <= tol
    if n >= m:
        assert np.max(np.abs(got - np.convolve(x, h, "same"))) <= tol
    got = values(convolve(Vector(x), Vector(h), "valid"))
    if n >= m:
        want = np.convolve(x, h, "valid")
        assert len(got) == n - m + 1 and np.max(np.abs(got - want)) <= tol
    else:
        assert len(got) == 0


@pytest.mark.parametrize("signal_, kernel, mode, expected", [
    ([1, 2, 3], [0, 1, 0], "full", [0, 1, 2, 3, 0]),
    ([1, 2, 3], [0, 1, 0], "same", [1, 2, 3]),
    ([1, 2, 3], [0, 1, 0], "valid", [2]),
    ([1, 2, 3, 4, 5], [1, 1, 1, 1], "full", [1, 3, 6, 10, 14, 12, 9, 5]),
    ([1, 2, 3, 4, 5], [1, 1, 1, 1], "same", [3, 6, 10, 14, 12]),
    ([1, 2, 3, 4, 5], [1, 1, 1, 1], "valid", [10, 14]),
    ([1, 2], [1, 2, 3, 4, 5], "valid", []),
    ([1, 2], [1, 2, 3, 4, 5], "same", [7, 10]),
    ([3], [-2.5], "full", [-7.5]),
    ([3], [-2.5], "same", [-7.5]),
    ([3], [-2.5], "valid", [-7.5]),
])
def test_convolve_small_cases(signal_, kernel, mode, expected):
    got = convolve(Vector(signal_), Vector(kernel), mode)
    assert type(got) is Vector
    assert got.to_list() == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("mode", ["full", "same", "valid", "Full", "nope", ""])
@pytest.mark.parametrize("a, b", [([], [1.0, 2.0]), ([1.0, 2.0], []), ([], [])])
def test_convolve_with_an_empty_operand_is_empty_whatever_the_mode(a, b, mode):
    assert convolve(Vector(a), Vector(b), mode).to_list() == []


@pytest.mark.parametrize("make", [
    lambda n: Vector.arange(n),
    lambda n: Vector.arange(0.5, 0.5 + 0.125 * n, 0.125),
    lambda n: Vector.arange(3 * n)[1::3],
], ids=["range", "float range", "strided slice"])
@pytest.mark.parametrize("n", [5, 9000])
def test_convolve_reads_virtual_vectors_by_their_values(n, make):
    h = Vector(noise(17))
    virtual = make(n)
    stored = Vector(values(virtual))
    for mode in ("full", "same", "valid"):
        same(values(convolve(virtual, h, mode)), values(convolve(stored, h, mode)))
        same(values(convolve(h, virtual, mode)), values(convolve(h, stored, mode)))


def test_convolve_takes_keywords_and_the_same_vector_twice():
    v = Vector([1.0, 2.0, 3.0])
    assert convolve(kernel=Vector([1.0]), mode="full", signal=v).to_list() == pytest.approx([1, 2, 3], abs=1e-15)
    assert convolve(v, v, "full").to_list() == pytest.approx([1, 4, 10, 12, 9], abs=1e-12)


@pytest.mark.parametrize("args, exc, message", [
    (([1.0], Vector([1.0]), "full"), TypeError, "argument 'signal': 'list' object cannot be converted to 'Vector'"),
    ((Vector([1.0]), (1.0,), "full"), TypeError, "argument 'kernel': 'tuple' object cannot be converted to 'Vector'"),
    ((Vector([1.0]), np.ones(2), "full"), TypeError,
     "argument 'kernel': 'ndarray' object cannot be converted to 'Vector'"),
    (([1.0], [1.0], 3), TypeError, "argument 'signal': 'list' object cannot be converted to 'Vector'"),
    ((Vector([1.0]), Vector([1.0]), 3), TypeError, "argument 'mode': 'int' object cannot be converted to 'str'"),
    ((Vector([1.0]), Vector([1.0]), b"full"), TypeError,
     "argument 'mode': 'bytes' object cannot be converted to 'str'"),
    # An empty operand does not excuse a mode that is no str.
    ((Vector([]), Vector([1.0]), None), TypeError,
     "argument 'mode': 'NoneType' object cannot be converted to 'str'"),
    ((Vector([1.0]), Vector([1.0]), "Full"), ValueError, "Invalid mode"),
    ((Vector([1.0, 2.0]), Vector([1.0]), "FULL"), ValueError, "Invalid mode"),
    ((Vector([1.0]), Vector([1.0]), " same"), ValueError, "Invalid mode"),
    ((Vector([1.0]), Vector([1.0]), "valid\x00"), ValueError, "Invalid mode"),
    ((Vector([1.0]), Vector([1.0]), ""), ValueError, "Invalid mode"),
], ids=repr)
def test_convolve_errors(args, exc, message):
    raises(exc, message, convolve, *args)


# ---- the module --------------------------------------------------------------------

@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer keeps freed memory in quarantine")
def test_many_distinct_lengths_keep_memory_bounded_and_results_exact():
    # Each length near 200,000 points plans anew (a few MiB of tables for
    # most of them): the plans kept stay within their budget instead of
    # adding up, and a length dropped and planned again still transforms
    # exactly. Convolutions run their forward and inverse plans in between.
    done = run_python(PROC_STATUS + """
    import numpy as np
    from zorva import Vector, signal
    rng = np.random.default_rng(5)
    kernel = rng.standard_normal(300)
    signal.rfft(Vector(rng.standard_normal(200_000)))
    base, worst = rss_mb(), 0.0
    for i in range(60):
        n = 200_003 + 37 * (i % 40)
        x = rng.standard_normal(n)
        got = np.array(signal.rfft(Vector(x)).to_list())
        want = np.abs(np.fft.rfft(x))
        worst = max(worst, float(np.max(np.abs(got - want))) / np.linalg.norm(x))
        if i % 15 == 0:
            c = np.array(signal.convolve(Vector(x[:5000]), Vector(kernel), "full").to_list())
            worst = max(worst, float(np.max(np.abs(c - np.convolve(x[:5000], kernel)))) / 100)
    print(worst, rss_mb() - base)
    """)
    assert done.returncode == 0, done.stderr
    worst, grown = map(float, done.stdout.split())
    assert worst < 1e-12, worst
    # 40 plans kept would take 200 to 500 MiB.
    assert grown < 120, grown


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer keeps freed memory in quarantine")
def test_plans_go_back_after_an_idle_period_here_and_in_a_forked_child():
    # A long length with a large prime factor plans hundreds of MiB of
    # tables. Once unused for the idle period they go back to the system
    # with no further call, in the process and in a child forked while they
    # were kept, which has its own releasing thread.
    done = run_python(PROC_STATUS + GIVEN_BACK + IN_CHILD + """
    import numpy as np
    from zorva import Vector, signal
    x = np.random.default_rng(3).standard_normal(1_000_003)
    v = Vector(x)
    signal.rfft(Vector(x[:64]))
    base = rss_mb()
    f = signal.fft(v)
    back = np.array(signal.ifft(f).to_list())
    r = signal.rfft(v)
    exact = float(np.max(np.abs(back - x)))
    del f, r
    held = rss_mb() - base
    in_the_child = in_child(lambda: given_back(base, 16))
    print(exact, held, given_back(base, 16), in_the_child)
    """)
    assert done.returncode == 0, done.stderr
    exact, held, after, in_the_child = map(float, done.stdout.split())
    assert exact < 1e-9, exact
    assert held > 64, held
    assert after <= 16 and in_the_child <= 16, done.stdout


SHARED_FFTW = ctypes.util.find_library("fftw3")


@pytest.mark.skipif(not SHARED_FFTW, reason="no shared FFTW in the system to share the process with")
def test_another_fftw_user_shares_nothing_with_the_library():
    # The library carries FFTW of its own: it neither exports FFTW's symbols
    # nor loads a shared FFTW. Another FFTW user in the process (here the
    # system's, called with the interpreter lock held, as an extension would)
    # plans on a thread all through the library's transforms and the idle
    # release of its plans, which runs without that lock; its planner's
    # wisdom is not forgotten by the library's release.
    done = run_python("""
    import ctypes, threading, time
    from zorva import Vector, _zorva, signal
    own = ctypes.CDLL(_zorva.__file__)
    exported = [name for name in ("fftw_plan_dft_1d", "fftw_execute", "fftw_kernel_malloc")
                if hasattr(own, name)]
    with open("/proc/self/maps") as f:
        loaded = "libfftw3" in f.read()
    other = ctypes.PyDLL({lib!r})
    other.fftw_malloc.restype = ctypes.c_void_p
    other.fftw_malloc.argtypes = [ctypes.c_size_t]
    other.fftw_plan_dft_1d.restype = ctypes.c_void_p
    other.fftw_plan_dft_1d.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint]
    other.fftw_destroy_plan.argtypes = [ctypes.c_void_p]
    other.fftw_export_wisdom_to_string.restype = ctypes.c_void_p
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]

    def wisdom():
        p = other.fftw_export_wisdom_to_string()
        text = ctypes.string_at(p)
        libc.free(p)
        return text

    buf = other.fftw_malloc(16 * 40000)
    stop = threading.Event()
    planned = [0]

    def plan_all_the_time():
        n = 1000
        while not stop.is_set():
            other.fftw_destroy_plan(other.fftw_plan_dft_1d(n, buf, buf, -1, 64))
            planned[0] += 1
            n = 1000 + (n * 7919 + 13) % 39000

    other.fftw_destroy_plan(other.fftw_plan_dft_1d(4096, buf, buf, -1, 64))
    thread = threading.Thread(target=plan_all_the_time)
    thread.start()
    for n in range(20000, 20127):
        signal.rfft(Vector([float(i % 7) for i in range(n)]))
    time.sleep({idle} + 1.5)
    stop.set()
    thread.join()
    before = wisdom()
    signal.rfft(Vector([1.0] * 30011))
    time.sleep({idle} + 1.5)
    print(exported, loaded, planned[0] > 0, before == wisdom() and len(before) > 100)
    """.format(lib=SHARED_FFTW, idle=IDLE_SECONDS))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "[] False True True", done.stdout


def test_module_lists_its_functions_in_order():
    assert signal.__all__ == ["fft", "fft_styled", "rfft", "ifft", "convolve"]
    doc = signal.__doc__
    assert doc.startswith("zorva.signal — Signal processing operations.")
    assert "Fast Fourier Transforms" in doc and "convolution" in doc


@pytest.mark.parametrize("fn, text_signature", [
    (fft, "(data_any)"), (fft_styled, "(data_any)"), (rfft, "(data_any)"), (ifft, "(cv)"),
    (convolve, "(signal, kernel, mode)"),
], ids=lambda v: getattr(v, "__name__", v))
def test_signatures_and_doc_examples(fn, text_signature):
    assert fn.__text_signature__ == text_signature
    assert fn.__doc__ and ">>>" in fn.__doc__
    test = doctest.DocTestParser().get_doctest(fn.__doc__, {}, fn.__name__, None, 0)
    runner = doctest.DocTestRunner(verbose=False)
    runner.run(test, out=lambda text: None)
    results = runner.summarize(verbose=False)
    assert results.attempted >= 2 and results.failed == 0
