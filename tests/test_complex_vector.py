"""zorva.vector.ComplexVector: construction from real and imaginary parts and
its refusals, length, magnitudes and phases, masking in place, the borrow
errors reachable from Python code run during a call, and the agreement of the
parallel maps with the single-threaded ones.

Oracles: NumPy's abs and angle of the same complex128 array. np.angle is the C
library's atan2, which is within 1 ulp of the library's; NumPy's complex abs
is itself up to 2 ulp from the exact modulus, so magnitudes are held to 2 ulp
of it and to 1 ulp of a 60-digit decimal reference. The Complex scalar class
computes its abs and arg with the same maths functions in their one-value
form, so the element-wise maps must match it bit for bit.
"""

import decimal
import math

import numpy as np
import pytest

import zorva.vector as zv
from zorva import Vector
from zorva.scalar import Complex
from zorva.vector import ComplexVector
from support import LENGTHS, Floaty, Indexy, bits, json_per_thread_count, raises

NAN = math.nan
INF = math.inf


# ---- helpers ---------------------------------------------------------------------


def ordered(a):
    """float64 bit patterns mapped onto a line on which adjacent doubles differ by 1."""
    i = np.ascontiguousarray(a, dtype=np.float64).view(np.int64)
    return np.where(i < 0, -(i & 0x7FFFFFFFFFFFFFFF), i)


def ulp_gap(got, want):
    """Distance in ulps; 0 where both are NaN or both the same infinity."""
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    gap = np.abs(ordered(got) - ordered(want))
    both_nan = np.isnan(got) & np.isnan(want)
    return np.where(both_nan, 0, np.where(np.isnan(got) | np.isnan(want), np.iinfo(np.int64).max, gap))


def identical(got, want):
    """Bit-for-bit equal, NaN matching NaN (whatever its payload)."""
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    same = got.view(np.int64) == want.view(np.int64)
    return bool(np.all(same | (np.isnan(got) & np.isnan(want))))


def complex_array(re, im):
    """re + im·j with both parts kept as given (signed zeros, infinities)."""
    z = np.empty(len(re), dtype=np.complex128)
    z.real = re
    z.imag = im
    return z


def agrees(cv, re, im):
    """The maps of `cv` against NumPy (2 ulp for abs, 1 for angle) and, bit
    for bit, against the Complex scalar class, element by element."""
    m, p = mags(cv), phases(cv)
    assert m.shape == p.shape == (len(re),)
    z = complex_array(re, im)
    assert np.all(ulp_gap(m, np.abs(z)) <= 2)
    assert np.all(ulp_gap(p, np.angle(z)) <= 1)
    step = max(1, len(re) // 4000)
    for i in range(0, len(re), step):
        c = Complex(re[i], im[i])
        assert bits(m[i]) == bits(c.abs()), (i, re[i], im[i])
        assert bits(p[i]) == bits(c.arg()), (i, re[i], im[i])


def mags(cv):
    v = cv.to_mags()
    assert type(v) is Vector
    return v.to_numpy()


def phases(cv):
    v = cv.to_phases()
    assert type(v) is Vector
    return v.to_numpy()


def sample(n, seed=7):
    """n complex values: ordinary ones, then parts spread over the whole
    exponent range (tiny, huge, subnormal), then a few with a zero part."""
    rng = np.random.default_rng(seed)
    re = rng.standard_normal(n)
    im = rng.standard_normal(n)
    wide = slice(n // 2, n)
    k = n - n // 2
    re[wide] *= 10.0 ** rng.integers(-320, 308, k)
    im[wide] *= 10.0 ** rng.integers(-320, 308, k)
    re[::97] = 0.0
    im[5::89] = -0.0
    return re, im


def exact_modulus(re, im):
    """sqrt(re^2 + im^2) rounded once to the nearest double (via 60 digits)."""
    with decimal.localcontext() as ctx:
        ctx.prec = 1200  # the squares of doubles are exact
        s = decimal.Decimal(re) ** 2 + decimal.Decimal(im) ** 2
        ctx.prec = 60
        return float(s.sqrt())


# ---- the class --------------------------------------------------------------------


def test_class_identity_and_place_in_the_submodule():
    assert zv.ComplexVector is ComplexVector
    assert ComplexVector.__module__ == "zorva.vector"
    assert ComplexVector.__name__ == "ComplexVector"
    assert ComplexVector.__qualname__ == "ComplexVector"
    assert zv.__all__[:4] == ["Vector", "VectorIter", "ComplexVector", "zeros"]
    assert zv.__all__.count("ComplexVector") == 1


def test_doc_texts_and_signatures():
    assert ComplexVector.__text_signature__ == "(real, imag)"
    doc = ComplexVector.__doc__
    assert "complex" in doc and "pair" in doc and ">>>" in doc
    for name, signature in [("to_mags", "($self)"), ("to_phases", "($self)"), ("mask_inplace", "($self, mask)")]:
        method = getattr(ComplexVector, name)
        assert method.__text_signature__ == signature
        assert method.__doc__.strip()


def test_doc_example_holds():
    cv = ComplexVector([1, 2], [0, 1])
    assert len(cv) == 2
    assert cv.to_mags().to_list() == [1.0, 2.23606797749979]


def test_only_its_three_methods_and_no_container_protocol():
    cv = ComplexVector([1.0, 2.0], [3.0, 4.0])
    public = {n for n in dir(ComplexVector) if not n.startswith("_")}
    assert public == {"to_mags", "to_phases", "mask_inplace"}
    with pytest.raises(TypeError):
        cv[0]
    with pytest.raises(TypeError):
        iter(cv)
    with pytest.raises(TypeError):
        cv + cv
    assert cv != ComplexVector([1.0, 2.0], [3.0, 4.0])   # identity only
    assert repr(cv).startswith("<zorva.vector.ComplexVector object at 0x")


# ---- construction -----------------------------------------------------------------


@pytest.mark.parametrize("real, imag, expected", [
    ([], [], []),
    ((), np.array([]), []),
    ([3, 0], [4, -2], [3 + 4j, -2j]),
    ((1.5, True), (False, 2), [1.5 + 0j, 1 + 2j]),
    (range(3), [0.5, 0.25, 0.125], [0.5j, 1 + 0.25j, 2 + 0.125j]),
    (np.array([1.0, 2.0, 3.0]), np.array([1, 2, 3], dtype=np.int32), [1 + 1j, 2 + 2j, 3 + 3j]),
    (np.arange(10.0)[::3], np.arange(4.0)[::-1], [3j, 3 + 2j, 6 + 1j, 9 + 0j]),
    ([np.float32(0.5), np.int64(-7)], [Floaty(2.0), Indexy(3)], [0.5 + 2j, -7 + 3j]),
    (Vector([1.0, -1.0]), Vector.arange(0, 2), [1 + 0j, -1 + 1j]),
])
def test_constructor_inputs(real, imag, expected):
    cv = ComplexVector(real, imag)
    assert len(cv) == len(expected)
    z = np.array(expected, dtype=np.complex128)
    agrees(cv, z.real, z.imag)


def test_constructor_by_keyword_and_copies_its_input():
    re = np.array([1.0, 0.0])
    im = [0.0, 2.0]
    cv = ComplexVector(imag=im, real=re)
    re[0] = 100.0
    im[1] = 100.0
    assert mags(cv).tolist() == [1.0, 2.0]
    assert phases(cv).tolist() == [0.0, math.pi / 2]


class LenFails(list):
    def __len__(self):
        raise RuntimeError("no length")


def test_a_failing_length_query_is_ignored():
    cv = ComplexVector(LenFails([3.0]), [4.0])
    assert mags(cv).tolist() == [5.0]


def gen():
    yield 1.0


@pytest.mark.parametrize("real, imag, exc, message", [
    ("ab", [1.0, 2.0], TypeError, "argument 'real': Can't convert a str into a list of numbers"),
    ([1.0], "", TypeError, "argument 'imag': Can't convert a str into a list of numbers"),
    (5, [1.0], TypeError, "argument 'real': 'int' object cannot be converted to 'Sequence'"),
    (None, [1.0], TypeError, "argument 'real': 'NoneType' object cannot be converted to 'Sequence'"),
    (gen(), [1.0], TypeError, "argument 'real': 'generator' object cannot be converted to 'Sequence'"),
    ({1.0}, [1.0], TypeError, "argument 'real': 'set' object cannot be converted to 'Sequence'"),
    ([1.0], {0: 1.0}, TypeError, "argument 'imag': 'dict' object cannot be converted to 'Sequence'"),
    ([1.0, "x"], [1.0, 2.0], TypeError, "argument 'real': must be real number, not str"),
    ([1.0], [None], TypeError, "argument 'imag': must be real number, not NoneType"),
    ([1.0], [1j], TypeError, "argument 'imag': must be real number, not complex"),
    # the interpreter's errors other than TypeError pass unchanged
    ([10**400], [1.0], OverflowError, "int too large to convert to float"),
    # `real` is converted first, then `imag`, then the lengths compared
    ("x", 5, TypeError, "argument 'real': Can't convert a str into a list of numbers"),
    ([1.0, 2.0], ["y"], TypeError, "argument 'imag': must be real number, not str"),
    ([1.0, 2.0], [0.0], ValueError, "Len mismatch"),
    ([], [0.0], ValueError, "Len mismatch"),
    ([1.0], [], ValueError, "Len mismatch"),
])
def test_constructor_refusals(real, imag, exc, message):
    raises(exc, message, ComplexVector, real, imag)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "ComplexVector.__new__() missing 2 required positional arguments: 'real' and 'imag'"),
    (([1.0],), {}, "ComplexVector.__new__() missing 1 required positional argument: 'imag'"),
    (([1.0], [1.0], [1.0]), {}, "ComplexVector.__new__() takes 2 positional arguments but 3 were given"),
    (([1.0], [1.0]), {"mask": 1}, "ComplexVector.__new__() got an unexpected keyword argument 'mask'"),
])
def test_constructor_binding_messages(args, kwargs, message):
    raises(TypeError, message, ComplexVector, *args, **kwargs)


# ---- length, magnitudes and phases ---------------------------------------------------


def test_small_known_values():
    cv = ComplexVector([1, 2], [0, 1])
    assert len(cv) == 2
    assert mags(cv).tolist() == [1.0, 2.23606797749979]
    assert phases(cv).tolist() == [0.0, 0.4636476090008061]


def test_empty():
    cv = ComplexVector([], [])
    assert len(cv) == 0
    assert cv.to_mags().to_list() == []
    assert cv.to_phases().to_list() == []
    assert len(cv.to_mags()) == 0


def test_each_call_gives_a_new_vector():
    cv = ComplexVector([3.0] * 40, [4.0] * 40)
    a, b = cv.to_mags(), cv.to_mags()
    assert a is not b
    a[0] = -1.0
    assert b[0] == 5.0 and cv.to_mags()[0] == 5.0


EDGE = [0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-200, 1.7976931348623157e308,
        -1.7976931348623157e308, 1e200, INF, -INF, NAN]


def test_edge_values_against_numpy():
    """Every pair of edge parts: signed zeros, subnormals, the largest finite
    values (whose modulus must not overflow unless it exceeds the range),
    infinities and NaN."""
    re = np.array([a for a in EDGE for _ in EDGE])
    im = np.array([b for _ in EDGE for b in EDGE])
    cv = ComplexVector(re, im)
    z = complex_array(re, im)
    assert identical(phases(cv), np.angle(z))
    got = mags(cv)
    assert np.all(ulp_gap(got, np.abs(z)) <= 1)
    # C's rules: an infinite part gives an infinite modulus even with a NaN
    # part; a NaN part otherwise gives NaN.
    for i, (a, b) in enumerate(zip(re, im)):
        if math.isinf(a) or math.isinf(b):
            assert got[i] == INF
        elif math.isnan(a) or math.isnan(b):
            assert math.isnan(got[i])


@pytest.mark.parametrize("re, im, phase", [
    (-1.0, 0.0, math.pi),
    (-1.0, -0.0, -math.pi),
    (0.0, 0.0, 0.0),
    (-0.0, 0.0, math.pi),
    (0.0, -0.0, -0.0),
    (-0.0, -0.0, -math.pi),
    (0.0, 1.0, math.pi / 2),
    (-0.0, -1.0, -math.pi / 2),
    (INF, INF, math.pi / 4),
    (-INF, -INF, -3 * math.pi / 4),
    (5.0, 0.0, 0.0),
    (5.0, -0.0, -0.0),
])
def test_phases_of_signed_zeros_and_infinities(re, im, phase):
    got = phases(ComplexVector([re], [im]))[0]
    assert bits(got) == bits(phase)


@pytest.mark.parametrize("n", LENGTHS)
def test_lengths_against_numpy_and_the_scalar_class(n):
    re, im = sample(n, seed=n)
    cv = ComplexVector(re, im)
    assert len(cv) == n
    agrees(cv, re, im)


def test_magnitudes_within_one_ulp_of_the_exact_modulus():
    re, im = sample(3000, seed=11)
    m = mags(ComplexVector(re, im))
    exact = np.array([exact_modulus(a, b) for a, b in zip(re, im)])
    assert np.all(ulp_gap(m, exact) <= 1)


# ---- mask_inplace -------------------------------------------------------------------


def test_mask_zeroes_where_false():
    cv = ComplexVector([1, 2], [0, 1])
    assert cv.mask_inplace([True, False]) is None
    assert len(cv) == 2
    assert mags(cv).tolist() == [1.0, 0.0]
    p = phases(cv)
    assert p.tolist() == [0.0, 0.0]
    assert bits(p[1]) == bits(0.0)   # (+0.0, +0.0): never a signed zero


def test_mask_zeroes_nan_infinite_and_negative_zero_elements():
    cv = ComplexVector([NAN, -INF, -0.0, 3.0], [1.0, NAN, -0.0, 4.0])
    cv.mask_inplace([False, False, False, True])
    assert mags(cv).tolist() == [0.0, 0.0, 0.0, 5.0]
    assert [bits(x) for x in phases(cv)[:3]] == [bits(0.0)] * 3


@pytest.mark.parametrize("mask", [
    [True, False, True],
    (True, False, True),
    np.array([True, False, True]),
    [np.True_, np.False_, True],
    np.array([1, 0, 5]) != 0,
])
def test_mask_forms(mask):
    cv = ComplexVector([3.0, 4.0, -1.0], [4.0, 3.0, 0.0])
    cv.mask_inplace(mask=mask)
    assert mags(cv).tolist() == [5.0, 0.0, 1.0]
    assert phases(cv)[2] == math.pi


def test_all_true_mask_changes_nothing_and_masking_is_idempotent():
    re, im = sample(1000, seed=3)
    cv = ComplexVector(re, im)
    before_m, before_p = mags(cv), phases(cv)
    cv.mask_inplace([True] * 1000)
    assert identical(mags(cv), before_m) and identical(phases(cv), before_p)
    keep = (np.arange(1000) % 3) != 0
    cv.mask_inplace(keep)
    once_m = mags(cv)
    cv.mask_inplace(keep)
    assert identical(mags(cv), once_m)


def test_empty_mask_on_empty_vector():
    cv = ComplexVector([], [])
    assert cv.mask_inplace([]) is None
    assert len(cv) == 0


@pytest.mark.parametrize("n", LENGTHS)
def test_mask_against_numpy(n):
    re, im = sample(n, seed=n + 1)
    keep = np.random.default_rng(n).random(n) < 0.5
    cv = ComplexVector(re, im)
    cv.mask_inplace(keep)
    z = np.where(keep, complex_array(re, im), 0j)
    m, p = mags(cv), phases(cv)
    assert identical(m[~keep], np.zeros(int((~keep).sum())))
    assert identical(p[~keep], np.zeros(int((~keep).sum())))
    assert np.all(ulp_gap(p, np.angle(z)) <= 1)
    assert identical(m[keep], mags(ComplexVector(re[keep], im[keep])))


@pytest.mark.parametrize("mask, exc, message", [
    ([1, 0], TypeError, "argument 'mask': 'int' object cannot be converted to 'PyBool'"),
    ([True, 0], TypeError, "argument 'mask': 'int' object cannot be converted to 'PyBool'"),
    ([True, 1.0], TypeError, "argument 'mask': 'float' object cannot be converted to 'PyBool'"),
    ([None, True], TypeError, "argument 'mask': 'NoneType' object cannot be converted to 'PyBool'"),
    (np.array([1, 0]), TypeError, "argument 'mask': 'int64' object cannot be converted to 'PyBool'"),
    ("ab", TypeError, "argument 'mask': Can't convert a str into a list of numbers"),
    (True, TypeError, "argument 'mask': 'bool' object cannot be converted to 'Sequence'"),
    (None, TypeError, "argument 'mask': 'NoneType' object cannot be converted to 'Sequence'"),
    ((x for x in [True, True]), TypeError,
     "argument 'mask': 'generator' object cannot be converted to 'Sequence'"),
    ([True], ValueError, "Mask length mismatch"),
    ([True, False, True], ValueError, "Mask length mismatch"),
    ([], ValueError, "Mask length mismatch"),
])
def test_mask_refusals_change_nothing(mask, exc, message):
    cv = ComplexVector([3.0, -1.0], [4.0, -0.0])
    raises(exc, message, cv.mask_inplace, mask)
    assert mags(cv).tolist() == [5.0, 1.0]
    assert bits(phases(cv)[1]) == bits(-math.pi)
    # the borrow is released: the object can be masked afterwards
    cv.mask_inplace([False, True])
    assert mags(cv).tolist() == [0.0, 1.0]


def test_mask_binding_messages():
    cv = ComplexVector([1.0], [1.0])
    raises(TypeError, "ComplexVector.mask_inplace() missing 1 required positional argument: 'mask'",
           cv.mask_inplace)
    raises(TypeError, "ComplexVector.mask_inplace() got an unexpected keyword argument 'keep'",
           cv.mask_inplace, keep=[True])


# ---- borrows ---------------------------------------------------------------------


class Reentrant:
    """A mask whose item access calls back into the object being masked."""

    def __init__(self, cv, action, n):
        self.cv, self.action, self.n, self.seen = cv, action, n, []

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        try:
            self.action(self.cv)
            self.seen.append(None)
        except Exception as e:   # noqa: BLE001 - recorded for the test
            self.seen.append((type(e), str(e)))
        return i % 2 == 0


@pytest.mark.parametrize("action, error", [
    (len, (RuntimeError, "Already mutably borrowed")),
    (lambda cv: cv.to_mags(), (RuntimeError, "Already mutably borrowed")),
    (lambda cv: cv.to_phases(), (RuntimeError, "Already mutably borrowed")),
    (lambda cv: cv.mask_inplace([True, True]), (RuntimeError, "Already borrowed")),
])
def test_the_object_is_locked_while_its_mask_is_read(action, error):
    cv = ComplexVector([3.0, 3.0], [4.0, 4.0])
    mask = Reentrant(cv, action, 2)
    assert cv.mask_inplace(mask) is None
    assert mask.seen == [error, error]
    assert mags(cv).tolist() == [5.0, 0.0]
    assert len(cv) == 2


def test_an_error_raised_while_reading_the_mask_passes_and_releases_the_lock():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError("broken mask")

    cv = ComplexVector([3.0, 3.0], [4.0, 4.0])
    with pytest.raises(KeyError, match="broken mask"):
        cv.mask_inplace(Broken())
    assert mags(cv).tolist() == [5.0, 5.0]
    cv.mask_inplace([False, True])
    assert mags(cv).tolist() == [0.0, 5.0]


# ---- threads --------------------------------------------------------------------

THREADS_SCRIPT = """
import hashlib, json
import numpy as np
from zorva.vector import ComplexVector

out = {}
for n in %r:
    rng = np.random.default_rng(n)
    re = rng.standard_normal(n) * 10.0 ** rng.integers(-300, 300, n)
    im = rng.standard_normal(n)
    im[::7] = np.nan
    re[::11] = -np.inf
    cv = ComplexVector(re, im)
    m = cv.to_mags().to_numpy()
    p = cv.to_phases().to_numpy()
    cv.mask_inplace(rng.random(n) < 0.5)
    mm = cv.to_mags().to_numpy()
    out[n] = [hashlib.sha256(a.tobytes()).hexdigest() for a in (m, p, mm)]
print(json.dumps(out))
"""


def test_parallel_maps_match_one_thread():
    lengths = LENGTHS + [1_000_003]
    results = json_per_thread_count(THREADS_SCRIPT % (lengths,))
    assert results[0] == results[1]
    assert len(results[0]) == len(lengths)
