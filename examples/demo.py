"""A tour of what zorva offers so far.

Run with `make demo`, or `PYTHONPATH=. .venv/bin/python examples/demo.py`
after a build. Each section is a small function registered with @section;
add new ones at the end.
"""

import types

import zorva
from zorva.scalar import Complex, Scalar

SECTIONS = []


def section(title):
    def register(fn):
        SECTIONS.append((title, fn))
        return fn
    return register


def show(label, value):
    print(f"  {label:<34} {value}")


def show_eval(expr, env):
    """Evaluates `expr` and shows its repr, or the exception it raises."""
    try:
        show(expr, repr(eval(expr, env)))
    except (Exception, zorva.FatalError) as exc:
        show(expr, f"raises {type(exc).__name__}: {exc}")


@section("Module tree")
def module_tree():
    show("zorva.__all__", ", ".join(zorva.__all__))
    for name in zorva.__all__:
        obj = getattr(zorva, name)
        if isinstance(obj, types.ModuleType):
            public = [n for n in dir(obj) if not n.startswith("_")]
            shown = ", ".join(public[:10]) + (f", ... ({len(public)} names)" if len(public) > 10 else "")
            show(f"zorva.{name}", shown or "(empty so far)")
    show("zorva.Scalar is scalar.Scalar", zorva.Scalar is Scalar)


@section("Constants")
def constants():
    c = zorva.constants
    for name in ("PI", "TAU", "E", "PHI", "SQRT_2", "LN_2", "EPSILON_F64", "MAX_F64", "INF", "NAN"):
        show(f"constants.{name}", repr(getattr(c, name)))
    show("scalar.pi (a Scalar)", repr(zorva.scalar.pi))


@section("Scalar arithmetic (operators follow IEEE-754: NaN and inf, no exceptions)")
def scalar_arithmetic():
    env = {"Scalar": Scalar}
    for expr in ("Scalar(1.5) + 2", "3 * Scalar(1.5)", "Scalar(1) / 3", "Scalar(2) ** 10",
                 "Scalar(7) // 2", "Scalar(-7) % 3", "-Scalar(4)", "abs(Scalar(-4))",
                 "Scalar(1) < Scalar(2)", "Scalar(2) == 2", "float(Scalar(2.5))",
                 "Scalar(-1) ** 0.5", "Scalar(1e308) * 10"):
        show_eval(expr, env)


@section("Chained math")
def chained_math():
    env = {"Scalar": Scalar}
    for expr in ("Scalar(2).sqrt().pow(2)", "Scalar(0.5).sin().cos().exp()", "Scalar(1000).log10()",
                 "Scalar(8).log(2)", "Scalar(3).hypot(4)", "Scalar(1.7).clamp(0, 1)",
                 "Scalar(2.5).round()", "Scalar(0).lerp(10, 0.25)", "Scalar(1).atan2(1) * 4"):
        show_eval(expr, env)


@section("Formatting")
def formatting():
    x = Scalar(1) / 3
    show("repr(x)", repr(x))
    show("str(x)", str(x))
    show("f'{x:.4f}'", f"{x:.4f}")
    show("f'{x:>12.3e}|'", f"{x:>12.3e}|")
    show("f'{x:.1%}'", f"{x:.1%}")


@section("Errors: named methods check domains; zero divisors raise")
def errors():
    env = {"Scalar": Scalar}
    for expr in ("Scalar(-1).sqrt()", "Scalar(-1).log()", "Scalar(2).acos()", "Scalar(1) / 0",
                 "Scalar(1) % 0", "Scalar(0.5).clamp(1, 0)", "Scalar('x')",
                 "Scalar(1) / Scalar(-0.0)"):
        show_eval(expr, env)


@section("Complex numbers")
def complex_numbers():
    env = {"Complex": Complex, "pi": zorva.constants.PI}
    for expr in ("Complex(1, 2) * Complex(3, 4)", "Complex(1, 2) / Complex(3, 4)", "Complex(1, 2) + 1",
                 "Complex(1, 2).conjugate()", "Complex(-4, 0).sqrt()", "Complex.from_polar(2, pi / 2)",
                 "abs(Complex(3, 4))", "Complex(1, 1).to_polar()", "Complex(0, pi).exp()",
                 "Complex(1, 2).re, Complex(1, 2).im"):
        show_eval(expr, env)


@section("Fatal errors")
def fatal_errors():
    show("zorva.FatalError", zorva.FatalError)
    show("is a BaseException", issubclass(zorva.FatalError, BaseException))
    show("is not an Exception", not issubclass(zorva.FatalError, Exception))


@section("Vectors: construction, indexing, virtual ranges")
def vectors():
    from zorva.vector import Vector
    import zorva.vector as zv
    env = {"Vector": Vector, "zv": zv, "v": Vector([1, 2, 3, 4, 5]), "big": Vector.arange(0, 1e9)}
    for expr in [
        "v",
        "v[-1]",
        "v[1:4]",
        "v[::-1].to_list()",
        "zv.linspace(0, 1, 5)",
        "zv.rand_seeded(3, 42).to_list()",
        "big",
        "big[::2]",
        "len(zv.zeros(100000))",
        "v.to_numpy()",
        "Vector('abc')",
    ]:
        show_eval(expr, env)


@section("Vectors: element-wise maths, operators, masks and filters")
def vector_maths():
    import zorva.vector as zv
    from zorva.vector import ComplexVector, Vector
    env = {"zv": zv, "Vector": Vector, "ComplexVector": ComplexVector,
           "v": Vector([0.5, -1.5, 2.25, 4.0]), "w": Vector([1, 2, 3, 4])}
    for expr in [
        "v.sqrt()",
        "zv.sin(w)",
        "v.round()",
        "v * 2 + w",
        "1 / w",
        "v // 1, v % 1",
        "v ** 2",
        "v == w, v != w",
        "v.clamp(0, 2)",
        "v.isnan()",
        "v.gt_mask(1)",
        "v.filter_gt(0)",
        "Vector.arange(0, 1e9).sin()",
        "w / 0",
        "v + Vector([1, 2])",
        "ComplexVector([3, 0], [4, 1]).to_mags()",
    ]:
        show_eval(expr, env)


@section("Vectors: reductions, order statistics and normalising transforms")
def vector_statistics():
    import zorva.vector as zv
    from zorva.vector import Vector
    env = {"zorva": zorva, "zv": zv, "Vector": Vector,
           "v": Vector([4.0, 1.0, 3.0, float("nan"), 2.0]), "w": Vector([1, 2, 3, 4, 5]),
           "big": Vector.arange(0, 1e9)}
    for expr in [
        "w.sum(), w.mean(), w.variance(), w.std_dev()",
        "w.min(), w.max(), w.argmin(), w.argmax()",
        "w.norm(), w.dot(w), w.prod()",
        "v.sort()",
        "v.argsort()",
        "v.median(), w.percentile(90)",
        "w.softmax()",
        "w.standardize()",
        "w.cumsum(), w.diff()",
        "zorva.sum([1, 2, 3]), zorva.mean((1, 2, 3, 4)), zorva.max(range(10))",
        "big.sum()",
        "big.max()",
    ]:
        show_eval(expr, env)


@section("LazyPipeline: fused chains in one pass")
def pipelines():
    import zorva.scalar as zs
    from zorva.vector import Vector
    env = {"zs": zs, "zorva": zorva, "Vector": Vector}
    for expr in [
        "zorva.loop_range(0, 10**7).sin().mul(2).add(1).sum()",
        "zs.loop_range(0, 10).filter_gt(4).to_tuple()",
        "zs.linspace(0, 1, 5).mul(10).to_vector()",
        "Vector([1, 4, 9]).lazy().sqrt().sum()",
        "zs.loop_range(0, 100).mul(0.5)",
    ]:
        show_eval(expr, env)


@section("Signal processing: FFT and FFT convolution")
def signal_processing():
    from zorva.signal import convolve, fft, fft_styled, ifft, rfft
    from zorva.vector import Vector
    env = {"fft": fft, "ifft": ifft, "rfft": rfft, "fft_styled": fft_styled, "convolve": convolve,
           "Vector": Vector, "spectrum": fft([1.0, 2.0, 3.0, 4.0])}
    for expr in [
        "fft([1, 0, 1, 0]).to_mags()",
        "spectrum.to_phases()",
        "ifft(spectrum)",
        "rfft([0, 1, 0, -1, 0, 1, 0, -1])",
        "fft_styled([0, 1, 0, -1])",
        "len(fft(range(10007)))",
        "convolve(Vector([1, 2, 3, 4, 5]), Vector([1, 1, 1, 1]), 'full')",
        "convolve(Vector([1, 2, 3, 4, 5]), Vector([1, 1, 1, 1]), 'valid')",
    ]:
        show_eval(expr, env)


def main():
    print(zorva.__doc__.strip().splitlines()[0])
    for title, fn in SECTIONS:
        print(f"\n{title}\n{'-' * len(title)}")
        fn()


if __name__ == "__main__":
    main()
