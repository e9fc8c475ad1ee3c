"""The distribution classes of zorva.stats: constructor checks and their
messages, densities, distribution functions and quantiles against closed
forms, exact sums and multiple-precision values over extreme parameters, the
edges of each, and the samplers' distributions (Kolmogorov-Smirnov tests,
moments and a chi-square test of counts)."""

import inspect
import math
import statistics
from decimal import Decimal, localcontext

import mpmath
import numpy as np
import pytest

import zorva.stats as zs
from zorva import Vector
from zorva.stats import Exponential, Normal, Poisson, StudentT
from support import bits, ks_pvalue, values

INF = math.inf
NAN = math.nan
CLASSES = [Normal, StudentT, Poisson, Exponential]


def close(got, want, rel=1e-13, abs_=0.0):
    if math.isnan(want) or math.isinf(want):
        return bits(got) == bits(want) or (math.isnan(got) and math.isnan(want))
    return abs(got - want) <= rel * abs(want) + abs_


def all_close(f, ref, xs, rel=1e-13, abs_=0.0):
    bad = [(x, f(x), ref(x)) for x in xs if not close(f(x), ref(x), rel, abs_)]
    assert not bad, bad[:5]


# ---- the classes in the module ------------------------------------------------------

def test_classes_follow_the_functions_in_the_module():
    assert zs.__all__[-4:] == ["Normal", "StudentT", "Poisson", "Exponential"]
    for cls in CLASSES:
        assert cls.__module__ == "zorva.stats"
        assert getattr(zs, cls.__name__) is cls


@pytest.mark.parametrize("cls,signature,title", [
    (Normal, "(mu, sigma)", "Normal (Gaussian) distribution: N(μ, σ)."),
    (StudentT, "(location, scale, freedom)", "Student's T-distribution: t(ν)."),
    (Exponential, "(rate)", "Exponential distribution: Exp(λ)."),
    (Poisson, "(lambda)", "Poisson distribution: Pois(λ)."),
])
def test_class_docs_and_signatures(cls, signature, title):
    assert cls.__text_signature__ == signature
    if cls is not Poisson:  # inspect cannot parse a parameter named `lambda`
        assert str(inspect.signature(cls)) == signature
    assert cls.__doc__.startswith(title)
    assert f"from zorva.stats import {cls.__name__}" in cls.__doc__


SAMPLE_DOC = "Sample `n` values from the distribution into a high-performance Vector."


@pytest.mark.parametrize("cls,method,signature,doc", [
    (Normal, "pdf", "($self, x)", "Probability density function at `x`."),
    (Normal, "cdf", "($self, x)", "Cumulative distribution function at `x` (P(X <= x))."),
    (Normal, "ppf", "($self, x)", "Percent point function (inverse CDF) at `x`."),
    (Normal, "mean", "($self)", "Theoretical mean of the distribution."),
    (Normal, "sample", "($self, n)", SAMPLE_DOC),
    (StudentT, "pdf", "($self, x)", None),
    (StudentT, "cdf", "($self, x)", None),
    (StudentT, "ppf", "($self, x)", None),
    (StudentT, "sample", "($self, n)", SAMPLE_DOC),
    (Exponential, "pdf", "($self, x)", None),
    (Exponential, "cdf", "($self, x)", None),
    (Exponential, "ppf", "($self, x)", None),
    (Exponential, "sample", "($self, n)", SAMPLE_DOC),
    (Poisson, "pmf", "($self, k)", "Probability mass function at `k`."),
    (Poisson, "cdf", "($self, k)", "Cumulative distribution function at `k`."),
    (Poisson, "sample", "($self, n)", SAMPLE_DOC),
])
def test_method_docs_and_signatures(cls, method, signature, doc):
    m = getattr(cls, method)
    assert m.__text_signature__ == signature
    if doc is None or doc != SAMPLE_DOC:
        assert m.__doc__ == doc
    else:
        assert m.__doc__.startswith(doc) and "8192" in m.__doc__ and "parallel" in m.__doc__


def test_objects_expose_no_parameters():
    for obj in (Normal(0, 1), StudentT(0, 1, 3), Exponential(1), Poisson(2)):
        for name in ("mu", "sigma", "rate", "lambda", "freedom", "__dict__"):
            assert not hasattr(obj, name)
        with pytest.raises(AttributeError):
            obj.mu = 1.0


# ---- constructors ----------------------------------------------------------------------

@pytest.mark.parametrize("cls,args,message", [
    (Normal, (NAN, 1.0), "Invalid Normal params: Mean is NaN"),
    (Normal, (NAN, 0.0), "Invalid Normal params: Mean is NaN"),  # the mean is checked first
    (Normal, (0.0, 0.0), "Invalid Normal params: Standard deviation is NaN, zero or less than zero"),
    (Normal, (0.0, -1.0), "Invalid Normal params: Standard deviation is NaN, zero or less than zero"),
    (Normal, (0.0, NAN), "Invalid Normal params: Standard deviation is NaN, zero or less than zero"),
    (Normal, (0.0, -INF), "Invalid Normal params: Standard deviation is NaN, zero or less than zero"),
    (StudentT, (NAN, 0.0, 0.0), "Invalid StudentT params: Location is NaN"),
    (StudentT, (0.0, 0.0, 0.0), "Invalid StudentT params: Scale is NaN, zero or less than zero"),
    (StudentT, (0.0, NAN, 1.0), "Invalid StudentT params: Scale is NaN, zero or less than zero"),
    (StudentT, (0.0, 1.0, 0.0), "Invalid StudentT params: Degrees of freedom are NaN, zero or less than zero"),
    (StudentT, (0.0, 1.0, -3.0), "Invalid StudentT params: Degrees of freedom are NaN, zero or less than zero"),
    (StudentT, (0.0, 1.0, NAN), "Invalid StudentT params: Degrees of freedom are NaN, zero or less than zero"),
    (Exponential, (0.0,), "Invalid Exp params: Rate is NaN, zero or less than zero"),
    (Exponential, (-2.0,), "Invalid Exp params: Rate is NaN, zero or less than zero"),
    (Exponential, (NAN,), "Invalid Exp params: Rate is NaN, zero or less than zero"),
    (Poisson, (0.0,), "Invalid Poisson params: Lambda is NaN, zero or less than zero"),
    (Poisson, (-1,), "Invalid Poisson params: Lambda is NaN, zero or less than zero"),
    (Poisson, (NAN,), "Invalid Poisson params: Lambda is NaN, zero or less than zero"),
])
def test_constructor_refusals(cls, args, message):
    with pytest.raises(ValueError) as e:
        cls(*args)
    assert str(e.value) == message


class AsFloat:
    def __float__(self):
        return 2.0


@pytest.mark.parametrize("make", [
    lambda: Normal(mu=1, sigma=AsFloat()), lambda: Normal(-INF, INF), lambda: Normal(INF, 1e-300),
    lambda: StudentT(location=0, scale=2, freedom=INF), lambda: StudentT(True, 1, 1e-300),
    lambda: Exponential(rate=INF), lambda: Exponential(5e-324), lambda: Poisson(INF), lambda: Poisson(3),
])
def test_constructor_accepts_numbers_and_infinities(make):
    make()


def test_constructor_converts_every_parameter_before_checking():
    with pytest.raises(TypeError) as e:
        Normal(NAN, "1")
    assert str(e.value).startswith("argument 'sigma': ")
    with pytest.raises(TypeError) as e:
        StudentT(0.0, 0.0, None)
    assert str(e.value).startswith("argument 'freedom': ")
    with pytest.raises(TypeError):
        Normal(0.0)
    with pytest.raises(TypeError):
        Exponential(1.0, 2.0)


def test_poisson_parameter_is_named_lambda():
    with pytest.raises(TypeError, match="unexpected keyword argument 'lambda_'"):
        Poisson(lambda_=3.0)
    assert Poisson(**{"lambda": 5.0}).pmf(5) == Poisson(5.0).pmf(5)


# ---- Normal ---------------------------------------------------------------------------------

GRID = [-40.0, -8.5, -3.0, -1.0, -0.25, 0.0, 1e-300, 0.3, 1.0, 2.5, 6.0, 9.0, 37.0]


@pytest.mark.parametrize("mu,sigma", [(0.0, 1.0), (3.0, 2.0), (-1e3, 1e-3), (1e6, 250.0)])
def test_normal_against_closed_forms(mu, sigma):
    d = Normal(mu, sigma)
    xs = [mu + sigma * z for z in GRID]
    all_close(d.pdf, lambda x: math.exp(-0.5 * ((x - mu) / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi)), xs,
              rel=1e-12)
    all_close(d.cdf, lambda x: 0.5 * math.erfc((mu - x) / (sigma * math.sqrt(2))), xs, rel=1e-13)
    ref = statistics.NormalDist(mu, sigma)
    ps = [1e-300, 1e-20, 1e-5, 0.01, 0.2, 0.5, 0.7, 0.975, 0.999999]
    all_close(d.ppf, ref.inv_cdf, ps, rel=1e-12, abs_=1e-12 * sigma)
    assert d.mean() == mu


def test_normal_edges():
    d = Normal(0.0, 1.0)
    assert d.pdf(0.0) == pytest.approx(1 / math.sqrt(2 * math.pi), rel=1e-15)
    assert d.cdf(0.0) == 0.5 and d.ppf(0.5) == 0.0
    assert d.ppf(0.0) == -INF and d.ppf(1.0) == INF
    assert d.cdf(-INF) == 0.0 and d.cdf(INF) == 1.0 and math.isnan(d.cdf(NAN)) and math.isnan(d.pdf(NAN))
    assert d.pdf(INF) == 0.0 and d.pdf(-INF) == 0.0
    assert Normal(5.0, 3.0).ppf(0.5) == 5.0
    assert d.ppf(0.975) == pytest.approx(1.959963984540054, rel=1e-15)


@pytest.mark.parametrize("cls,args", [(Normal, (0.0, 1.0)), (StudentT, (0.0, 1.0, 3.0)), (StudentT, (0.0, 1.0, INF))])
@pytest.mark.parametrize("x", [-0.5, 1.5, -1e-300, 1.0000000000000002, NAN, INF, -INF])
def test_quantile_refuses_outside_the_unit_interval(cls, args, x):
    with pytest.raises(ValueError) as e:
        cls(*args).ppf(x)
    assert str(e.value) == "x must be in [0, 1]"


# ---- StudentT ---------------------------------------------------------------------------------

def t_pdf(nu, t):
    return {1: lambda: 1 / (math.pi * (1 + t * t)),
            2: lambda: (2 + t * t) ** -1.5,
            3: lambda: 6 * math.sqrt(3) / (math.pi * (3 + t * t) ** 2),
            4: lambda: 0.375 * (1 + t * t / 4) ** -2.5}[nu]()


def t_cdf(nu, t):
    if nu == 1:
        return math.atan2(1.0, -t) / math.pi
    if nu == 2:
        r = math.sqrt(2 + t * t)
        return 1 / (r * (r + abs(t))) if t < 0 else 0.5 + t / (2 * r)
    if nu == 3:
        u = t / math.sqrt(3)
        return 0.5 + (u / (1 + u * u) + math.atan(u)) / math.pi
    return 0.5 + 0.375 * (t / math.sqrt(1 + t * t / 4)) * (1 - t * t / (12 * (1 + t * t / 4)))


@pytest.mark.parametrize("nu", [1, 2, 3, 4])
@pytest.mark.parametrize("loc,scale", [(0.0, 1.0), (2.5, 0.5), (-100.0, 30.0)])
def test_student_t_against_closed_forms(nu, loc, scale):
    d = StudentT(loc, scale, nu)
    xs = [loc + scale * t for t in [-60.0, -7.0, -2.0, -0.5, 0.0, 0.1, 1.0, 3.0, 25.0]]
    all_close(d.pdf, lambda x: t_pdf(nu, (x - loc) / scale) / scale, xs, rel=1e-12)
    tol = 1e-12 if nu <= 2 else 1e-11  # the references for 3 and 4 cancel in the lower tail
    all_close(d.cdf, lambda x: t_cdf(nu, (x - loc) / scale), xs, rel=tol, abs_=1e-16)


def test_student_t_known_values_and_edges():
    d = StudentT(0.0, 1.0, 10.0)
    assert d.cdf(1.0) == pytest.approx(0.82955343384897, rel=1e-12)
    assert d.cdf(0.0) == 0.5 and d.ppf(0.5) == 0.0
    for nu in (0.3, 1.0, 7.0, 1e9, INF):
        t = StudentT(1.0, 2.0, nu)
        assert t.pdf(INF) == 0.0 and t.pdf(-INF) == 0.0
        assert t.cdf(-INF) == 0.0 and t.cdf(INF) == 1.0
        assert t.ppf(0.0) == -INF and t.ppf(1.0) == INF and t.ppf(0.5) == 1.0
        assert math.isnan(t.cdf(NAN)) and math.isnan(t.pdf(NAN))
    # ppf(0.975) of t(10) is the familiar 2.228 (from the closed form for even freedom)
    assert d.ppf(0.975) == pytest.approx(2.228138851986274, rel=1e-13)


@pytest.mark.parametrize("nu", [0.2, 0.5, 1.0, 2.5, 9.0, 30.0, 1e4, 1e9, 1e15])
def test_student_t_quantile_inverts_cdf(nu):
    d = StudentT(-3.0, 1.5, nu)
    for p in [1e-12, 1e-6, 0.01, 0.3, 0.5, 0.77, 0.99, 1 - 1e-9]:
        assert d.cdf(d.ppf(p)) == pytest.approx(p, rel=1e-11), p
    for x in [-30.0, -4.0, -3.0, 0.5, 12.0]:
        p = d.cdf(x)
        if 1e-300 < p < 0.999:  # nearer 1, p itself holds too few digits of 1 - p
            assert d.ppf(p) == pytest.approx(x, rel=1e-9, abs=1e-12), x


@pytest.mark.parametrize("x", [-7.0, -1.0, 0.0, 0.4, 3.0, 12.0])
def test_student_t_with_infinite_freedom_is_the_normal(x):
    t, n = StudentT(1.5, 2.0, INF), Normal(1.5, 2.0)
    assert bits(t.pdf(x)) == bits(n.pdf(x))
    assert bits(t.cdf(x)) == bits(n.cdf(x))
    p = n.cdf(x)
    assert bits(t.ppf(p)) == bits(n.ppf(p))


@pytest.mark.parametrize("nu", [1e8, 1e12, 1e20, 1e300])
def test_student_t_with_huge_freedom_approaches_the_normal(nu):
    # The t distribution's relative distance from the normal is of order
    # x^4 / nu; from 1e20 on it is below rounding.
    t, n = StudentT(0.0, 1.0, nu), Normal(0.0, 1.0)
    tol = max(1e3 / nu, 2e-14)
    for x in [-5.0, -1.3, 0.2, 0.9, 2.0, 4.5]:
        assert abs(t.cdf(x) - n.cdf(x)) <= tol * n.cdf(x)
        assert abs(t.pdf(x) - n.pdf(x)) <= tol * n.pdf(x)
        assert abs(t.ppf(n.cdf(x)) - x) <= max(tol, 1e-13) * 10


# ---- StudentT against multiple precision ------------------------------------------------------

def mp_t_ln_density(nu, t):
    nu, t = mpmath.mpf(nu), mpmath.mpf(t)
    return (mpmath.loggamma((nu + 1) / 2) - mpmath.loggamma(nu / 2) - mpmath.log(nu * mpmath.pi) / 2
            - (nu + 1) / 2 * mpmath.log1p(t * t / nu))


def mp_t_lower(nu, t):
    """P(T <= -|t|) as I_y(nu/2, 1/2) / 2, y = nu / (nu + t^2), with the
    working precision raised by the digits of 1 - y that y needs."""
    nu, t = mpmath.mpf(nu), abs(mpmath.mpf(t))
    if t < mpmath.mpf("1e-20"):  # the next term, t^3, is below 1e-60
        return mpmath.mpf(0.5) - t * mpmath.exp(mp_t_ln_density(nu, 0))
    extra = max(0, int(mpmath.log10(nu / (t * t))))
    with mpmath.workdps(40 + 2 * extra):
        return mpmath.betainc(nu / 2, mpmath.mpf(0.5), 0, nu / (nu + t * t), regularized=True) / 2


def mp_t_cdf(nu, t):
    lower = mp_t_lower(nu, t)
    return lower if t <= 0 else 1 - lower


def within(got, want, slack):
    """Relative error within 4e-15 plus `slack` ulps-worth per unit of
    |ln want|: a result formed as exp(E) carries the rounding of E, which
    grows with |E| in any double evaluation."""
    want = mpmath.mpf(want)
    tol = 4e-15 + slack * 1e-16 * float(abs(mpmath.log(want)))
    return float(abs(mpmath.mpf(got) / want - 1)) <= tol


T_FREEDOMS = [0.1, 0.5, 1.0, 3.0, 10.0, 49.0, 50.0, 64.0, 100.0, 1e3, 1e6, 5e7, 1e8, 1e12, 1e16, 1e20, 1e300]
T_POINTS = [0.0, 1e-300, 1e-8, 0.5, 1.0, 3.0, 10.0, 30.0, 1e5, 1e100, 1e160, 1e300]


@pytest.mark.parametrize("nu", T_FREEDOMS)
def test_student_t_density_against_multiple_precision(nu):
    # Forms that lose digits in proportion to nu (ln Γ differences, a power of
    # a rounded 1 + t²/ν) or swap in the normal density too early fail here.
    d = StudentT(0.0, 1.0, nu)
    bad = []
    for t in T_POINTS:
        with mpmath.workdps(40 if nu < 1e20 else 340):
            want = mpmath.exp(mp_t_ln_density(nu, t))
        if want < mpmath.mpf("2.3e-308"):
            continue
        for x in (t, -t):
            if not within(d.pdf(x), want, 4):
                bad.append((x, d.pdf(x), float(want)))
    assert not bad, bad


@pytest.mark.parametrize("nu", [f for f in T_FREEDOMS if f < 1e17])
def test_student_t_cdf_against_multiple_precision(nu):
    d = StudentT(0.0, 1.0, nu)
    bad = []
    for t in T_POINTS:
        for x in (-t, t):
            if nu >= 1e6 and abs(x) > 1e4:
                continue  # below the range of a double or 1 to rounding
            want = mp_t_cdf(nu, x)
            if want < mpmath.mpf("2.3e-308"):
                continue
            if not within(d.cdf(x), want, 4):
                bad.append((x, d.cdf(x), float(want)))
    assert not bad, bad


@pytest.mark.parametrize("nu,t,want", [
    (1.0, -1e-8, 0.49999999681690113816),  # 1 - ibetac lost 3e-9 here
    (1.0, 1e-8, 0.50000000318309886184),
    (1.0, -1e-4, 0.49996816901148772423),
    (1.0, -1e160, 3.1830988618379066946e-161),  # t² overflows
    (0.1, -1e300, 4.173803137173201698e-31),
    (2.0, -1e200, 0.0),  # 5e-401, below the range of a double
])
def test_student_t_cdf_edges(nu, t, want):
    got = StudentT(0.0, 1.0, nu).cdf(t)
    if want == 0.0:
        assert got == 0.0
    else:
        assert abs(got / want - 1) <= 2e-16 * max(1.0, abs(math.log(want)))


@pytest.mark.parametrize("nu,x,want", [
    (5e7, 1e-8, 0.39894227840672126097),  # the ln Γ difference was 1.2e-8 off
    (1e8, 10.0, 7.6947871273188434231e-23),  # the normal density was 2.4e-5 off
])
def test_student_t_density_reproducers(nu, x, want):
    assert abs(StudentT(0.0, 1.0, nu).pdf(x) / want - 1) <= 2e-16 * max(1.0, abs(math.log(want)))


@pytest.mark.parametrize("nu,scale,x", [
    (2.0, 1e-300, 1e-150),  # kernel 1e-450, density 1e-150
    (0.5, 1e-300, 1e10),    # t overflows
    (60.0, 1e-300, 1e-290),
    (1e8, 1e-300, 4e-299),
])
def test_student_t_density_with_a_tiny_scale(nu, scale, x):
    # A kernel below the range of a double, divided by a scale that brings it back.
    with mpmath.workdps(40):
        t = mpmath.mpf(x) / mpmath.mpf(scale)
        want = mpmath.exp(mp_t_ln_density(nu, t) - mpmath.log(scale))
    assert within(StudentT(0.0, scale, nu).pdf(x), want, 4)


QUANTILE_PROBS = [5e-324, 1e-320, 1e-310, 2.2e-308, 1e-300, 1e-160, 1e-100, 1e-20, 1e-8, 0.01, 0.3, 0.49999,
                  0.5, 0.7, 0.99, 1 - 1e-9, 1 - 2**-53]


@pytest.mark.parametrize("nu", [0.05, 0.3, 1.0, 1.5, 2.5, 3.0, 10.0, 30.0, 100.0, 1e4, 999_999.0, 1e6, 1e8, 1e15])
def test_student_t_quantiles_against_multiple_precision(nu):
    # The quantile's relative error, from how far the exact distribution
    # function at the returned point is from the asked probability (divided by
    # density times quantile). Quantiles beyond the double range are infinite.
    d = StudentT(0.0, 1.0, nu)
    bad = []
    for x in QUANTILE_PROBS:
        q = d.ppf(x)
        if x == 0.5:
            assert q == 0.0
            continue
        tail = mpmath.mpf(x) if x < 0.5 else 1 - mpmath.mpf(x)  # exact: x is a double
        with mpmath.workdps(40):
            # the exact quantile's magnitude, to tell infinite from finite
            ln_q_est = (mpmath.log(2 * tail) + mpmath.log(mpmath.beta(nu / 2, 0.5) * nu / 2)) / -nu \
                + mpmath.log(nu) / 2
        if math.isinf(q):
            assert ln_q_est > 709.5, (x, q)
            assert (q > 0) == (x > 0.5)
            continue
        assert (q > 0) == (x > 0.5), (x, q)
        got_tail = mp_t_lower(nu, q)
        with mpmath.workdps(40):
            density = mpmath.exp(mp_t_ln_density(nu, q))
            err = float(abs((got_tail - tail) / (density * abs(mpmath.mpf(q)))))
        if err > 1e-15 * (5 + abs(math.log(abs(q)))):
            bad.append((x, q, err))
    assert not bad, bad


def test_student_t_quantile_reproducer():
    # The inverse incomplete beta underflows far below 1e-280 and gave -inf.
    # The Cauchy quantile is -cot(πx) = -1/(πx) to 1e-320 here.
    assert StudentT(0.0, 1.0, 1.0).ppf(1e-160) == pytest.approx(-3.1830988618379067515e159, rel=2e-16)
    assert StudentT(2.0, 3.0, 1.0).ppf(1e-160) == pytest.approx(2.0 - 3 * 3.1830988618379067515e159, rel=3e-16)
    assert StudentT(0.0, 1.0, 1.0).ppf(1e-310) == -INF  # 1/(π 1e-310) is past the largest double


# ---- Exponential ---------------------------------------------------------------------------

@pytest.mark.parametrize("rate", [0.25, 1.0, 2.0, 1e6])
def test_exponential_against_closed_forms(rate):
    d = Exponential(rate)
    xs = [0.0, 1e-300, 1e-12, 0.1 / rate, 1.0 / rate, 3.7 / rate, 40.0 / rate]
    all_close(d.pdf, lambda x: rate * math.exp(-rate * x), xs, rel=1e-14)
    all_close(d.cdf, lambda x: -math.expm1(-rate * x), xs, rel=1e-14)
    ps = [0.0, 1e-300, 1e-10, 0.3, 0.5, 0.999]
    all_close(d.ppf, lambda p: -math.log1p(-p) / rate, ps, rel=1e-14)
    for p in ps[1:]:
        assert d.cdf(d.ppf(p)) == pytest.approx(p, rel=1e-14)


def test_exponential_edges():
    d = Exponential(2.0)
    assert d.pdf(0.5) == pytest.approx(0.7357588823428847, rel=1e-15)
    assert d.pdf(-1.0) == 0.0 and d.cdf(-1.0) == 0.0 and d.pdf(-INF) == 0.0
    assert d.ppf(1.0) == INF and math.isnan(d.ppf(2.0))
    assert d.ppf(-1.0) == pytest.approx(-math.log(2.0) / 2.0, rel=1e-15)
    assert math.isnan(d.pdf(NAN)) and math.isnan(d.cdf(NAN))
    assert d.cdf(INF) == 1.0 and d.pdf(INF) == 0.0


# ---- Poisson -----------------------------------------------------------------------------------

def exact_pmf(lam, k):
    with localcontext() as c:
        c.prec = 60
        lam = Decimal(lam)
        return lam ** k * (-lam).exp() / math.factorial(k)


def exact_cdf(lam, k):
    with localcontext() as c:
        c.prec = 60
        return float(sum(exact_pmf(lam, j) for j in range(k + 1)))


@pytest.mark.parametrize("lam", [0.01, 1.0, 5.0, 37.5, 120.0])
def test_poisson_mass_against_exact_sums(lam):
    d = Poisson(lam)
    for k in [0, 1, 2, 5, 10, 37, 100, 170, 171, 172, 250, 300]:
        want = float(exact_pmf(lam, k))
        assert close(d.pmf(k), want, rel=1e-12, abs_=1e-300), (k, d.pmf(k), want)


@pytest.mark.parametrize("lam", [0.3, 5.0, 37.5, 120.0])
def test_poisson_cdf_against_exact_sums(lam):
    d = Poisson(lam)
    for k in [0, 1, 4, 20, 36, 37, 80, 119, 120, 200, 300]:
        want = exact_cdf(lam, k)
        assert close(d.cdf(k), want, rel=1e-12, abs_=1e-300), (k, d.cdf(k), want)
        # non-integer counts are rounded down
        assert d.cdf(k + 0.999) == d.cdf(k) == d.cdf(float(k))


def test_poisson_edges():
    d = Poisson(5.0)
    assert d.pmf(5) == pytest.approx(0.17546736976785074, rel=1e-13)
    assert d.cdf(2.7) == d.cdf(2) and d.cdf(-1.0) == 0.0 and d.cdf(-1e-300) == 0.0 and d.cdf(-INF) == 0.0
    assert d.cdf(INF) == 1.0 and d.cdf(1e30) == 1.0
    assert math.isnan(d.cdf(NAN))
    assert d.pmf(2**64 - 1) == 0.0
    with pytest.raises(OverflowError):
        d.pmf(-1)
    with pytest.raises(OverflowError):
        d.pmf(2**64)
    with pytest.raises(TypeError):
        d.pmf(2.0)
    assert d.pmf(np.int64(5)) == d.pmf(5) == d.pmf(k=5)


def test_poisson_with_infinite_lambda():
    d = Poisson(INF)
    for k in (0.0, 3.0, 1e300, INF):
        assert math.isnan(d.cdf(k))
    assert d.cdf(-1.0) == 0.0 or math.isnan(d.cdf(-1.0))
    for n in (0, 5, 10_000):
        with pytest.raises(ValueError) as e:
            d.sample(n)
        assert str(e.value) == "Cannot sample a Poisson distribution with infinite lambda"


# ---- Poisson against multiple precision -----------------------------------------------------------

def mp_poisson_ln_pmf(lam, k):
    lam = mpmath.mpf(lam)
    return k * mpmath.log(lam) - lam - mpmath.loggamma(k + 1) if k else -lam


def poisson_counts(lam):
    """Counts from the far lower tail through the mode to the upper tail, and
    far from lam in ratio."""
    sd = math.sqrt(lam)
    ks = {math.floor(lam + off * sd) for off in (-37, -20, -5, -1, -0.3, 0, 0.3, 1, 5, 20, 37)}
    ks |= {math.floor(lam * f) for f in (0.01, 0.5, 0.9, 1.1, 2.0, 10.0)}
    ks |= {0, 1, 5, 170, 171}
    return sorted(k for k in ks if k >= 0)


def poisson_within(got, want):
    """Relative error within 1e-14 plus 1e-15 per unit of |ln want| (the
    rounding of the exponent in the far tails), and half the smallest
    subnormal for the rounding of values below the normal range."""
    tol = 1e-14 + 1e-15 * float(abs(mpmath.log(want))) if want > 0 else 0.0
    return float(abs(mpmath.mpf(got) - want)) <= tol * float(want) + 2.5e-324


@pytest.mark.parametrize("lam", [0.01, 1.0, 5.0, 37.5, 120.0, 1e3, 1e5, 1e9, 1e12, 1e16, 1e18])
def test_poisson_mass_against_multiple_precision(lam):
    # exp(k ln λ - λ - ln k!) keeps half an ulp of each term: 5e-7 off at
    # λ = 1e9, 0.4 % at 1e12, 1.0 instead of 4e-9 at 1e16.
    d = Poisson(lam)
    bad = []
    for k in poisson_counts(lam):
        with mpmath.workdps(60):
            want = mpmath.exp(mp_poisson_ln_pmf(lam, k))
        if not poisson_within(d.pmf(k), want):
            bad.append((k, d.pmf(k), float(want)))
    assert not bad, bad


@pytest.mark.parametrize("lam,k,want", [
    (1e9, 10**9, 1.2615662609049494e-05),
    (1e12, 10**12, 3.9894228040139945e-07),
    (1e16, 10**16, 3.989422804014327e-09),
    (2.0**53, 2**53 + 2, 4.203539964167446e-09),
])
def test_poisson_mass_at_the_mode_of_huge_lambdas(lam, k, want):
    assert Poisson(lam).pmf(k) == pytest.approx(want, rel=1e-15)


@pytest.mark.parametrize("lam", [0.5, 30.0, 3e3, 4999.5, 5e3, 3e4, 1e5, 1e6, 1e8])
def test_poisson_cdf_against_multiple_precision(lam):
    # Q(n + 1, λ) from the library lost digits in proportion to λ (1e-10 at
    # 1e6) and gave wrong values from 3e10 on.
    d = Poisson(lam)
    bad = []
    for k in poisson_counts(lam):
        with mpmath.workdps(30):
            if k + 1 - lam > 50 * math.sqrt(lam):  # (mpmath's upper integral stalls there)
                want = 1 - mpmath.gammainc(k + 1, 0, mpmath.mpf(lam), regularized=True)
            else:
                want = mpmath.gammainc(k + 1, mpmath.mpf(lam), mpmath.inf, regularized=True)
        if not poisson_within(d.cdf(k), want):
            bad.append((k, d.cdf(k), float(want)))
    assert not bad, bad


# P(X <= k) for lambdas past the reach of mpmath's incomplete gamma: Temme's
# expansion with nine terms, its coefficients in closed form, at 120 to 600
# digits (it agrees with mpmath.gammainc to 20 digits at λ = 1e12).
HUGE_POISSON_CDF = [
    (3e10, 29993591412, 5.4537347818039040874e-300), (3e10, 29998267949, 7.6126627581250007702e-24),
    (3e10, 29999826794, 0.15865466824026457203), (3e10, 30000000000, 0.5000015355295531994),
    (3e10, 30000173205, 0.84134533175748110654), (3e10, 30000866025, 0.99999971331491820546),
    (1e12, 999963000000, 5.6775427561960451134e-300), (1e12, 999990000000, 7.6186219816728635563e-24),
    (1e12, 999999000000, 0.15865537491687980369), (1e12, 10**12, 0.50000026596152026759),
    (1e12, 1000001000000, 0.8413448670538447155), (1e12, 1000005000000, 0.99999971334322456843),
    (1e12 + 0.5, 999999000000, 0.158655253931507462), (1e12 + 0.5, 10**12, 0.5000000664903800669),
    (7.7e13, 76999912250356, 7.6197116188880374295e-24), (7.7e13, 77000000000000, 0.50000003030912816578),
    (7.7e13, 77000043874821, 0.99999971334767637728),
    (2.0**53, 9007195743209164, 5.7250632751263406182e-300), (2.0**53, 2**53, 0.50000000280235997611),
    (2.0**53, 2**53 + 2, 0.50000001120943990445),  # n + 1 is not a double
    (1e16, 9999999900000000, 0.15865525514131068006), (1e16, 10**16 - 2, 0.49999999468076959465),
    (1e16, 10**16, 0.50000000265961520268), (1e16, 10**16 + 2, 0.5000000106384608107),
    (1e16, 10000000500000000, 0.99999971334837608562),
    (2.5e17, 249999995000000000, 7.6198505618893387079e-24), (2.5e17, 250000000000000000, 0.50000000053192304054),
    (1e18, 999999963000000000, 5.725522992577773513e-300), (1e18, 10**18, 0.50000000026596152027),
    (1e18, 1000000001000000000, 0.84134474618952831078),
]


@pytest.mark.parametrize("lam,k,want", HUGE_POISSON_CDF)
def test_poisson_cdf_of_huge_lambdas(lam, k, want):
    got = Poisson(lam).cdf(float(k))
    assert abs(got / want - 1) <= 1e-14 + 1e-15 * abs(math.log(want)), got


def test_poisson_cdf_reproducer():
    # Boost's Q(a, x) gave 0.3413 here.
    assert Poisson(1e12).cdf(10**12) == pytest.approx(0.50000026596152026759, rel=1e-15)


def test_poisson_cdf_steps_by_the_mass():
    # P(X <= k) - P(X <= k - 1) = P(X = k) where both sides hold digits.
    for lam in (7.0e3, 1e6, 1e12):
        d = Poisson(lam)
        for k in (int(lam) - 3, int(lam), int(lam) + 3):
            assert d.cdf(k) - d.cdf(k - 1) == pytest.approx(d.pmf(k), rel=1e-15 / d.pmf(k) * 4, abs=0)


# ---- sampling ----------------------------------------------------------------------------------

DISTS = [Normal(3.0, 2.0), StudentT(-1.0, 0.5, 3.5), Exponential(4.0), Poisson(7.0)]


@pytest.mark.parametrize("dist", DISTS, ids=lambda d: type(d).__name__)
@pytest.mark.parametrize("n", [0, 1, 32, 33, 8191, 8192, 20_000])
def test_sample_sizes(dist, n):
    v = dist.sample(n)
    assert type(v) is Vector and len(v) == n
    assert np.all(np.isfinite(values(v)))


@pytest.mark.parametrize("dist", DISTS, ids=lambda d: type(d).__name__)
def test_sample_count_conversion(dist):
    with pytest.raises(OverflowError):
        dist.sample(-1)
    with pytest.raises(TypeError):
        dist.sample(3.0)
    with pytest.raises(TypeError):
        dist.sample("3")
    assert len(dist.sample(n=4)) == len(dist.sample(np.int16(4))) == 4


def ks_cases():
    return [
        ("normal", Normal(3.0, 2.0), Normal(3.0, 2.0).cdf),
        ("student t 3.5", StudentT(-1.0, 0.5, 3.5), StudentT(-1.0, 0.5, 3.5).cdf),
        ("student t 0.7", StudentT(0.0, 1.0, 0.7), StudentT(0.0, 1.0, 0.7).cdf),
        ("student t 40", StudentT(2.0, 3.0, 40.0), StudentT(2.0, 3.0, 40.0).cdf),
        ("student t inf", StudentT(2.0, 3.0, INF), Normal(2.0, 3.0).cdf),
        ("exponential", Exponential(4.0), lambda x: -math.expm1(-4.0 * x)),
    ]


# The samples come from unseeded generators, so each test can fail by chance
# with probability 1e-6; a faulty sampler at these sizes gives p-values far
# below that.
@pytest.mark.parametrize("name,dist,cdf", ks_cases(), ids=[c[0] for c in ks_cases()])
@pytest.mark.parametrize("n", [200_000, 5_000])
def test_samples_follow_the_distribution(name, dist, cdf, n):
    assert ks_pvalue(values(dist.sample(n)), cdf) > 1e-6


@pytest.mark.parametrize("dist", DISTS[:3], ids=lambda d: type(d).__name__)
def test_parallel_parts_draw_independent_streams(dist):
    # Parts that shared a generator state would repeat whole runs of values.
    a, b = values(dist.sample(100_000)), values(dist.sample(100_000))
    assert np.unique(a).size == a.size
    assert np.intersect1d(a, b).size == 0


@pytest.mark.parametrize("lam", [0.3, 4.0, 29.9, 30.0, 250.0, 1e7, 1e16])
def test_poisson_sample_mean_and_variance(lam):
    n = 200_000
    x = values(Poisson(lam).sample(n))
    assert np.all(x >= 0) and np.all(x == np.floor(x))
    assert abs(x.mean() - lam) < 6 * math.sqrt(lam / n)
    assert abs(x.var(ddof=1) / lam - 1) < 6 * math.sqrt(2 / n + 1 / (lam * n))


@pytest.mark.parametrize("lam", [4.0, 45.0])
def test_poisson_sample_counts_follow_the_mass_function(lam):
    n = 200_000
    d = Poisson(lam)
    counts = np.bincount(values(d.sample(n)).astype(np.int64))
    chi2, cells = 0.0, 0
    for k in range(counts.size):
        expected = n * d.pmf(k)
        if expected >= 20:
            chi2 += (counts[k] - expected) ** 2 / expected
            cells += 1
    assert chi2 < cells + 7 * math.sqrt(2 * cells)


def test_normal_sample_moments():
    x = values(Normal(-2.0, 0.5).sample(400_000))
    assert abs(x.mean() + 2.0) < 6 * 0.5 / math.sqrt(x.size)
    assert abs(x.std() / 0.5 - 1) < 6 / math.sqrt(2 * x.size)
