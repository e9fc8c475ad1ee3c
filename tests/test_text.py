"""Number text: the shortest round-trip positional form (str of a Scalar) and
the six-decimal fixed form (the Complex text), checked against independent
formatters over many doubles."""

import math
import random
import struct
from decimal import Decimal

import numpy as np
import pytest

from zorva import Scalar
from zorva.scalar import Complex
from support import bits

NAN = math.nan
INF = math.inf


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def random_finite(rng, count):
    """Doubles from uniformly random bit patterns: every exponent, subnormals
    and both signs; NaN and the infinities left out."""
    out = []
    while len(out) < count:
        x = from_bits(rng.getrandbits(64))
        if math.isfinite(x):
            out.append(x)
    return out


def random_moderate(rng, count):
    return [rng.choice((-1, 1)) * 10.0 ** rng.uniform(-9, 17) for _ in range(count)]


def shortest_via_repr(x):
    """Positional form of the shortest round-trip digits, from Python's repr."""
    return format(Decimal(repr(x)).normalize(), "f")


SHORTEST = [
    (1.0, "1"),
    (4.0, "4"),
    (-0.0, "-0"),
    (0.0, "0"),
    (0.5, "0.5"),
    (-2.5, "-2.5"),
    (0.1 + 0.2, "0.30000000000000004"),
    (1e21, "1" + "0" * 21),
    (1e-7, "0.0000001"),
    (123456.789, "123456.789"),
    (1e16, "10000000000000000"),
    (2.0 ** 53 + 2, "9007199254740994"),
    (NAN, "NaN"),
    (-NAN, "NaN"),
    (from_bits(0x7FF0000000000001), "NaN"),  # signalling pattern
    (INF, "inf"),
    (-INF, "-inf"),
    (5e-324, "0." + "0" * 323 + "5"),
    (-5e-324, "-0." + "0" * 323 + "5"),
    (1.7976931348623157e308, "17976931348623157" + "0" * 292),
    (2.2250738585072014e-308, "0." + "0" * 307 + "22250738585072014"),
]


@pytest.mark.parametrize("x,text", SHORTEST, ids=[t[:24] for _, t in SHORTEST])
def test_shortest_table(x, text):
    assert str(Scalar(x)) == text
    assert repr(Scalar(x)) == f"Scalar({text})"


def test_shortest_lengths_at_the_extremes():
    assert len(str(Scalar(5e-324))) == 326
    assert len(str(Scalar(1.7976931348623157e308))) == 309


@pytest.mark.parametrize("make", [random_finite, random_moderate], ids=["bit-patterns", "moderate"])
def test_shortest_matches_reference_and_round_trips(make):
    rng = random.Random(0x5EED)
    for x in make(rng, 4000):
        text = str(Scalar(x))
        assert text == np.format_float_positional(x, unique=True, trim="-"), x
        assert text == shortest_via_repr(x), x
        assert "e" not in text
        back = float(text)
        assert bits(back) == bits(x), (x, text)


def test_shortest_neighbours_of_powers_of_ten():
    # Values next to powers of ten are where digit generation tends to slip.
    for k in range(-30, 31):
        p = 10.0 ** k
        for x in (math.nextafter(p, 0), p, math.nextafter(p, INF)):
            text = str(Scalar(x))
            assert text == np.format_float_positional(x, unique=True, trim="-"), x
            assert float(text) == x


# --- six decimals -------------------------------------------------------------


def expected_complex(a, b):
    # Python's %f is correctly rounded from the exact binary value, ties to even.
    return f"({a:.6f}{'+' if b >= 0 else ''}{b:.6f}j)"


COMPLEX = [
    ((3, 4), "(3.000000+4.000000j)"),
    ((3, -4), "(3.000000-4.000000j)"),
    ((1, -0.0), "(1.000000+-0.000000j)"),
    ((-0.0, 0.0), "(-0.000000+0.000000j)"),
    ((1, NAN), "(1.000000NaNj)"),
    ((1, -NAN), "(1.000000NaNj)"),
    ((NAN, 2), "(NaN+2.000000j)"),
    ((INF, -INF), "(inf-infj)"),
    ((-INF, INF), "(-inf+infj)"),
    ((1e20, 0), "(1" + "0" * 20 + ".000000+0.000000j)"),
    ((0.0078125, -0.0234375), "(0.007812-0.023438j)"),  # exact ties: to even
    ((-1e-9, 4.9999995e-7), "(-0.000000+0.000000j)"),
    ((0.9999995, 2.5e-6), "(1.000000+0.000003j)"),  # just above the halfway points
    ((1.7976931348623157e308, 0), "(" + str(int(1.7976931348623157e308)) + ".000000+0.000000j)"),
]


@pytest.mark.parametrize("args,text", COMPLEX, ids=[t for _, t in COMPLEX])
def test_complex_text_table(args, text):
    z = Complex(*args)
    assert repr(z) == text
    assert str(z) == text


def test_six_decimals_ties_to_even():
    # Every odd multiple of 1/128 ends in a 5 at the seventh decimal.
    rng = random.Random(128)
    for _ in range(2000):
        a = rng.randrange(1, 1 << 40, 2) / 128 * rng.choice((-1, 1))
        b = rng.randrange(1, 1 << 20, 2) / 128
        assert repr(Complex(a, b)) == expected_complex(a, b), (a, b)


@pytest.mark.parametrize("make", [random_moderate, random_finite], ids=["moderate", "bit-patterns"])
def test_six_decimals_match_python(make):
    rng = random.Random(0xF1F0)
    xs = make(rng, 4000)
    for a, b in zip(xs[::2], xs[1::2]):
        assert repr(Complex(a, b)) == expected_complex(a, b), (a, b)
