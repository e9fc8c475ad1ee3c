"""The binder over the whole Python surface: every method and function binds
its arguments by the names its text signature shows, and refuses unknown
keywords, extra positional arguments and missing ones with the binder's
messages."""

import inspect

import pytest

import zorva
import zorva.calculus as zc
import zorva.geometry as zg
import zorva.scalar as zs
import zorva.signal as zsig
import zorva.special as zsp
import zorva.stats as zst
import zorva.vector as zv
from zorva import Vector


def receivers():
    return {
        "Scalar": zs.Scalar(2.0),
        "Complex": zs.Complex(1.0, 2.0),
        "LazyPipeline": zs.loop_range(3),
        "Vector": Vector([1.0, 2.0, 3.0]),
        "ComplexVector": zv.ComplexVector([1.0, 2.0], [0.0, 1.0]),
        "Quaternion": zg.Quaternion(1.0, 0.0, 0.0, 0.0),
        "Dual": zc.Dual(1.0, 1.0),
        "Normal": zst.Normal(0.0, 1.0),
        "StudentT": zst.StudentT(0.0, 1.0, 3.0),
        "Exponential": zst.Exponential(2.0),
        "Poisson": zst.Poisson(3.0),
    }


def surface():
    """(label, qualified name in messages, callable, parameters) of every
    callable with parameters."""
    rows = []
    for owner, obj in receivers().items():
        for name in vars(type(obj)):
            f = getattr(obj, name)
            if getattr(f, "__text_signature__", None) is None or name == "__new__":
                continue
            rows.append((f"{owner}.{name}", f"{owner}.{name}", f))
    for mod in (zv, zs, zorva, zsig, zsp, zst, zg, zc):
        for name in mod.__all__:
            f = getattr(mod, name)
            if callable(f) and not isinstance(f, type) and getattr(f, "__text_signature__", None):
                # an alias (stats.t_test) is the function under its own name
                rows.append((f"{mod.__name__}.{name}", f.__name__, f))
    out = []
    for label, qualified, f in rows:
        params = [p for p in inspect.signature(f).parameters.values()
                  if p.kind == p.POSITIONAL_OR_KEYWORD]
        if params:
            out.append(pytest.param(qualified, f, params, id=label))
    return out


SURFACE = surface()


class Unconvertible:
    """Converts to nothing: no __float__, __index__, __len__ or __iter__."""


def test_the_surface_is_covered():
    labels = {p.id for p in SURFACE}
    for label in ("Scalar.clamp", "Scalar.log", "Complex.pow", "Complex.from_polar", "LazyPipeline.add",
                  "Vector.add_scalar", "Vector.where_", "Vector.filter_where", "Vector.arange", "Vector.__array__",
                  "ComplexVector.mask_inplace", "vector.clamp", "vector.dot", "scalar.loop_range", "zorva.sum",
                  "Quaternion.rotate_vector", "Normal.ppf", "Poisson.pmf", "signal.convolve", "signal.ifft",
                  "special.erf", "stats.anova_oneway", "stats.t_test", "geometry.minkowski_distance",
                  "geometry.convex_hull", "calculus.find_root_newton"):
        assert label in labels, label


@pytest.mark.parametrize("qualified, f, params", SURFACE)
def test_every_parameter_binds_by_its_name(qualified, f, params):
    kwargs = {p.name: Unconvertible() for p in params}
    try:
        f(**kwargs)
    except Exception as e:  # conversion refusals are expected; binding ones are not
        text = str(e)
        assert "keyword argument" not in text and "missing" not in text and "multiple values" not in text, text


@pytest.mark.parametrize("qualified, f, params", SURFACE)
def test_unknown_keyword_is_refused(qualified, f, params):
    with pytest.raises(TypeError) as e:
        f(**{p.name: Unconvertible() for p in params}, no_such_parameter=1)
    assert str(e.value) == f"{qualified}() got an unexpected keyword argument 'no_such_parameter'"


@pytest.mark.parametrize("qualified, f, params", SURFACE)
def test_extra_positional_argument_is_refused(qualified, f, params):
    n = len(params)
    with pytest.raises(TypeError) as e:
        f(*[Unconvertible()] * (n + 1))
    assert str(e.value) == (f"{qualified}() takes {n} positional argument{'' if n == 1 else 's'} "
                            f"but {n + 1} were given")


@pytest.mark.parametrize("qualified, f, params", SURFACE)
def test_missing_required_arguments_are_named(qualified, f, params):
    required = [p.name for p in params if p.default is inspect.Parameter.empty]
    if not required:
        pytest.skip("no required parameter")
    if len(required) == 1:
        names = f"'{required[0]}'"
    elif len(required) == 2:
        names = f"'{required[0]}' and '{required[1]}'"
    else:
        names = ", ".join(f"'{n}'" for n in required[:-1]) + f", and '{required[-1]}'"
    with pytest.raises(TypeError) as e:
        f()
    assert str(e.value) == (f"{qualified}() missing {len(required)} required positional "
                            f"argument{'' if len(required) == 1 else 's'}: {names}")


@pytest.mark.parametrize("call, message", [
    # the parameter's own name in conversion errors, by position and by keyword
    (lambda: zs.Scalar(1).clamp(0, "x"), "argument 'high': must be real number, not str"),
    (lambda: zs.Scalar(1).clamp(high="x", low=0), "argument 'high': must be real number, not str"),
    (lambda: Vector([1.0]).head(-1), None),
    (lambda: Vector([1.0]).head(1.5), "argument 'n': 'float' object cannot be interpreted as an integer"),
    (lambda: zv.add_vec(Vector([1.0]), [1.0]), "argument 'v2': 'list' object cannot be converted to 'Vector'"),
    (lambda: Vector([1.0]).extend(other=(1.0,)), "argument 'other': 'tuple' object cannot be converted to 'Vector'"),
    (lambda: Vector([1.0]).__array__(copy=1), "argument 'copy': 'int' object cannot be converted to 'bool'"),
    (lambda: zs.loop_range(1, None, None), "argument 'step': must be real number, not NoneType"),
    (lambda: zsig.convolve(mode="full", kernel=[1.0], signal=Vector([1.0])),
     "argument 'kernel': 'list' object cannot be converted to 'Vector'"),
    (lambda: zsig.ifft(cv=[1.0]), "argument 'cv': 'list' object cannot be converted to 'ComplexVector'"),
    (lambda: zst.Poisson(3.0).pmf(k=-1), None),
    (lambda: zst.Normal(0.0, 1.0).cdf(x="0"), "argument 'x': must be real number, not str"),
    (lambda: zg.Quaternion(1, 0, 0, 0).rotate_vector(v=(1.0, 0.0, 0.0)),
     "argument 'v': 'tuple' object cannot be converted to 'Vector'"),
    (lambda: zg.is_point_in_polygon(0, 0, [0.0], poly_y=None),
     "argument 'poly_y': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: zc.integrate_simpson_array(dx="1", y=Vector([1.0])), "argument 'dx': must be real number, not str"),
    (lambda: zc.find_root_newton(lambda x: x, 0.0, 1e-9, max_iter=-1), None),
])
def test_conversion_errors_name_the_parameter(call, message):
    with pytest.raises((TypeError, OverflowError)) as e:
        call()
    if message is not None:
        assert str(e.value) == message
    else:
        assert type(e.value) is OverflowError


@pytest.mark.parametrize("call, expected", [
    # a default shown as None: None and a left-out argument are the same
    (lambda: zs.Scalar(8).log(None), 2.0794415416798357),
    (lambda: zs.Scalar(8).log(base=2), 3.0),
    (lambda: Vector.arange(3, None).to_list(), [0.0, 1.0, 2.0]),
    (lambda: Vector.arange(1, 2, step=0.5).to_list(), [1.0, 1.5]),
    (lambda: zv.sum_range(4, stop=None), 6.0),
    (lambda: zs.loop_range(start=2).to_tuple(), (0.0, 1.0)),
    (lambda: Vector([1.0, 2.0]).__array__(copy=True).tolist(), [1.0, 2.0]),
])
def test_optional_arguments(call, expected):
    assert call() == expected
