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


@section("Geometry: distances, hulls, polygons and quaternions")
def geometry():
    import math
    import zorva.geometry as geo
    from zorva.vector import Vector
    env = {"geo": geo, "zorva": zorva, "Vector": Vector, "math": math, "q": geo.Quaternion(math.sqrt(0.5), 0, 0, math.sqrt(0.5))}
    for expr in [
        "geo.euclidean_distance(Vector([0, 0]), [3, 4])",
        "geo.minkowski_distance([0, 0], [3, 4], p=1)",
        "geo.angle_between([1, 0], [1, 1])",
        "geo.projection([2, 3], [1, 0])",
        "geo.cross_product([1, 0, 0], [0, 1, 0])",
        "geo.convex_hull([0, 1, 2, 1, 0], [0, 2, 0, 1, 0])",
        "geo.convex_hull(zorva.Array([[0, 0], [1, 2], [2, 0], [1, 1]]))",
        "geo.is_point_in_polygon(0.5, 1.5, [0, 2, 2, 1, 1, 0], [0, 0, 1, 1, 2, 2])",
        "q * q",
        "q.rotate_vector(Vector([1, 0, 0]))",
        "geo.convex_hull([0, 1, math.nan], [0, 1, 2])",
    ]:
        show_eval(expr, env)


@section("Special functions: gamma, ln_gamma, erf over numbers, sequences, vectors and arrays")
def special_functions():
    from zorva import special
    from zorva.vector import Vector
    env = {"special": special, "Vector": Vector, "zorva": zorva}
    for expr in [
        "special.gamma(5.0), special.gamma(0.5), special.gamma(-0.5)",
        "special.gamma(0.0), special.gamma(-2.0), special.ln_gamma(-2.0)",
        "special.ln_gamma(1000.0)",
        "special.erf([0.0, 0.5, 1.0, -3.0])",
        "special.erf(Vector.arange(0, 250_000_001))",
        "special.gamma(zorva.Array([[1.0, 2.5], [5.0, 0.5]]))",
        "special.gamma('5')",
    ]:
        show_eval(expr, env)


@section("Calculus: dual numbers, integration, Newton's method")
def calculus():
    import math
    import zorva.calculus as calc
    from zorva.calculus import Dual
    from zorva.vector import Vector
    env = {"calc": calc, "Dual": Dual, "Vector": Vector, "math": math, "x": Dual(3.0, 1.0)}
    for expr in [
        "x**2 + 5*x",
        "(x.sin() * x.exp()).log()",
        "calc.integrate_trapezoidal(Vector([0, 1, 2]), Vector([1, 1, 1]))",
        "calc.integrate_simpson(math.sin, 0.0, math.pi, 100)",
        "calc.integrate_simpson_array(Vector([1, 4, 9]), 1.0)",
        "calc.find_root_newton(lambda x: x**2 - 2, 1.5, 1e-7, 10)",
        "calc.find_root_newton(lambda x: x.cos() - x, 1.0, 1e-12, 50)",
        "calc.integrate_simpson(math.sin, 0.0, 1.0, 0)",
    ]:
        show_eval(expr, env)


@section("Distributions: Normal, StudentT, Exponential, Poisson")
def distributions():
    from zorva.stats import Exponential, Normal, Poisson, StudentT
    env = {"Normal": Normal, "StudentT": StudentT, "Exponential": Exponential, "Poisson": Poisson}
    for expr in [
        "Normal(0, 1).pdf(0), Normal(0, 1).cdf(1.96), Normal(0, 1).ppf(0.975)",
        "StudentT(0, 1, 10).cdf(1.0), StudentT(0, 1, 10).ppf(0.975)",
        "Exponential(2).pdf(0.5), Exponential(2).ppf(1)",
        "Poisson(5).pmf(5), Poisson(5).cdf(2.7)",
        "Normal(3, 2).sample(100_000).mean()",
        "Poisson(4).sample(8)",
        "Normal(0, 0)",
        "Poisson(float('inf')).sample(3)",
    ]:
        show_eval(expr, env)


@section("Statistics: moments, order statistics, correlation, tests")
def statistics():
    import zorva.stats as zst
    from zorva.vector import Vector
    env = {"zst": zst, "Vector": Vector}
    for expr in [
        "zst.describe([1.2, 2.3, 1.8, 4.5, 3.1])",
        "zst.median([3, 1, 2]), zst.mode([1, 2, 2, 3, 3, 3])",
        "zst.iqr(Vector.arange(1, 11)), zst.mad(Vector([1, 2, 3, 4, 100]))",
        "zst.correlation(Vector([1, 2, 3]), Vector([2, 4, 7]))",
        "zst.spearman_correlation(Vector([1, 2, 3, 4, 5]), Vector([5, 6, 7, 8, 7]))",
        "zst.t_test(Vector([1, 2, 3]), Vector([4, 5, 6]))",
        "zst.anova_oneway([Vector([1, 2, 3]), Vector([4, 5, 6]), Vector([1, 2, 1])])",
        "zst.linear_regression(Vector([1, 2, 3, 4, 5]), Vector([2, 4, 5, 4, 5]))",
    ]:
        show_eval(expr, env)


@section("Arrays: construction, views, shapes, text and NumPy exchange")
def arrays():
    import numpy as np
    from zorva import Array, Vector
    a = Array([[1, 2, 3], [4, 5, 6]])
    env = {"Array": Array, "Vector": Vector, "np": np, "a": a, "big": Array.from_numpy(np.arange(1e6).reshape(1000, 1000))}
    for expr in [
        "a",
        "a.shape, a.ndim, a.size, a.dtype",
        "a[1, 2]",
        "a[:, ::-1]",
        "a[1]",
        "a.reshape([3, 2]).to_list()",
        "a.flatten()",
        "a[:, 1].squeeze()",
        "Array.arange(0, 1, 0.25)",
        "Array.zeros(2, 3, 4)",
        "Array.eye(3)",
        "Array(list(range(20)))",
        "big[::-100, 5:8]",
        "np.asarray(a[::-1])",
        "Array.from_numpy(np.asfortranarray(np.arange(6.0).reshape(2, 3))).to_list()",
        "Vector(a[:, 0]).to_list()",
        "Vector([1, 2, 3]).into_array()",
        "Array([[1, 2], [3]])",
        "a[0, 5]",
        "Array.from_numpy(np.arange(10.0)[::2])",
    ]:
        show_eval(expr, env)


@section("Arrays: reductions, matrix products, distances and correlations")
def array_reductions():
    import numpy as np
    import zorva.geometry as geo
    import zorva.stats as zst
    from zorva import Array, Vector
    a = Array([[1, 2], [3, 4]])
    env = {"Array": Array, "Vector": Vector, "np": np, "a": a, "geo": geo, "zst": zst}
    for expr in [
        "a.sum(), a.mean(), a.variance(), a.min(), a.argmax(), a.prod()",
        "a.sum(axis=0), a.sum(axis=1)",
        "a.mean_axis0(), a.mean_axis1(), a.var_axis0(), a.std_axis0()",
        "Array([float('inf'), 1.0]).sum_all()",
        "a @ Array([[5, 6], [7, 8]])",
        "(Array.ones(5, 2, 3) @ Array.ones(3, 4)).shape",
        "a @ Vector([1, 1])",
        "a.matmul_trans(Vector([1, 1]))",
        "a @ Array([[1, 2, 3]])",
        "Array([[0, 0], [3, 4]]).distance(Vector([0, 0]))",
        "geo.cdist(Array([[0, 0], [1, 1]]), Array([[1, 0], [0, 1]]))",
        "zst.correlation_matrix(Array([[1, 2, 3], [1, 2, 2]]))",
    ]:
        show_eval(expr, env)


@section("Arrays: broadcasting arithmetic, powers, maps, comparisons, in-place operators")
def array_maths():
    import numpy as np
    from zorva import Array, Vector
    a = Array([[1, 2, 3], [4, 5, 6]])
    env = {"Array": Array, "Vector": Vector, "np": np, "a": a}
    for expr in [
        "a + Array([10, 20, 30])",
        "Array([[1], [2]]) * Array([[10, 20, 30]])",
        "a - Vector([1, 1, 1])",
        "2.0 - a",
        "1.0 / a[:, ::-1]",
        "a ** 2",
        "a ** Array([0.5, 1, 2])",
        "(Array([1.0]) + Array.zeros_nd([0])).shape",
        "a.sqrt()",
        "Array([-0.0, 0.0, 2.5, -2.5]).signum()",
        "Array([0.5, -0.5, 2.5]).round()",
        "a.clamp(2, 5)",
        "Array([0.1]).fma(0.1, -0.010000000000000002).to_flat_list()",
        "a.normalize(3.5, 2.0)",
        "a.gt(2.5)",
        "Array([1.0, float('nan'), 3.0]).isnan()",
        "a.where_scalar(a.gt(2.5), 0.0)",
        "Array([0, 1, 2, 3, 97, 2.5, -7]).is_prime()",
        "Array([[1, 2], [2, 1]]).is_symmetric()",
        "a / 0",
        "a + Array([1, 2])",
        "a + Vector([1, 2])",
        "a.clamp(float('nan'), 1)",
    ]:
        show_eval(expr, env)
    b = Array.ones_nd([2, 3])
    view = b[0:1]
    view += Vector([1, 2, 3])
    show("view of b after view += Vector([1, 2, 3])", view)
    show("b (its own values kept)", b)


@section("Out-of-core arrays: LazyArray, chunked reading, MmapArray; pandas, PyTorch, JAX, DLPack")
def out_of_core():
    import os
    import tempfile
    import numpy as np
    from zorva import Array, LazyArray
    from zorva.array import MmapArray
    folder = tempfile.mkdtemp(prefix="zorva_demo_")
    data = Array.from_numpy(np.arange(12.0).reshape(6, 2))
    data.save(os.path.join(folder, "data.zorva"))
    data.save_csv(os.path.join(folder, "data.csv"))
    data.save_bin(os.path.join(folder, "data.bin"))
    env = {"Array": Array, "LazyArray": LazyArray, "MmapArray": MmapArray, "np": np, "data": data,
           "at": lambda name: os.path.join(folder, name)}
    for expr in [
        "data.lazy().sin().add(1).execute().shape",
        "LazyArray.open('data.zorva').mul(2)",
        "LazyArray.open(at('data.zorva')).peek()",
        "LazyArray.open(at('data.zorva')).mul(2).add(1).sum()",
        "LazyArray.open(at('data.csv')).load_rows(4, 100).to_list()",
        "[c.shape for c in LazyArray.open(at('data.csv')).chunks(4)]",
        "LazyArray.open_bin(at('data.bin'), 6, 2).abs().pow(0.5).load_rows(0, 1).to_list()",
        "LazyArray.open(at('data.bin')).sum()",
        "LazyArray.open('data.txt')",
        "MmapArray.mmap(at('data.bin'), 6, 2).get_row(5)",
        "[c.shape for c in MmapArray.mmap(at('data.bin'), 6, 2).chunks(4)]",
        "MmapArray.mmap(at('data.bin'), 7, 2)",
        "np.from_dlpack(data[:2]).tolist()",
        "data.sklearn_shape(), Array([[1.0, float('nan')]]).sklearn_shape()",
        "Array([[1.0, float('nan')]]).validate_sklearn()",
        "data[::-3].to_flat_py()",
    ]:
        show_eval(expr, env)
    for module, expr in [("torch", "Array.from_torch(data.to_torch() * 2).to_list()[:2]"),
                         ("pandas", "data.to_dataframe(['x', 'y']).head(2).to_dict('list')"),
                         ("jax", "Array.from_jax(np.asarray(data.to_jax(), dtype=np.float64)).shape")]:
        try:
            __import__(module)
        except ImportError:
            show(expr, f"({module} is not installed)")
            continue
        show_eval(expr, env)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)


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


@section("Neural-network kernels: activations, row normalisation, losses, pooling, initializers")
def neural_networks():
    import numpy as np
    from zorva import Array, Vector, nn
    from zorva.nn import initializers
    logits = Array([[1.0, 2.0, 3.0], [0.5, 0.5, -1.0]])
    env = {"Array": Array, "Vector": Vector, "nn": nn, "initializers": initializers, "np": np,
           "x": Array([-2.0, -0.5, 0.0, 0.5, 2.0]), "logits": logits,
           "grid": Array.from_numpy(np.arange(1.0, 17.0).reshape(4, 4))}
    for expr in [
        "x.relu()",
        "x.leaky_relu(0.1)",
        "x.gelu()",
        "x.sigmoid()",
        "Array([1000.0]).softplus()",
        "logits.softmax()",
        "logits.log_softmax().cross_entropy_loss([2, 0])",
        "logits.softmax_ce_grad([2, 0])",
        "logits.layer_norm(1e-5)",
        "logits.batch_norm(Vector([0, 0, 0]), Vector([2, 2, 2]), Vector([1, 1, 1]), Vector([0, 1, 0]))",
        "Array.from_numpy(np.ones((2, 8))).dropout(0.5)",
        "Array([1.0, 2.0]).mse_loss(Array([1.0, 4.0]))",
        "Array([0.9, 0.1]).binary_cross_entropy(Array([1.0, 0.0]))",
        "grid.max_pool2d(2)",
        "grid.avg_pool2d(2)",
        "Array([[1.0, 2.0]]).pad(1, 1, 1, 1, 0.0)",
        "nn.relu(x)",
        "initializers.glorot_uniform(3, 4).shape",
        "round(float(initializers.he_normal(256, 32).to_numpy().std()), 2)",
        "logits.cross_entropy_loss([0, 3])",
        "Array([[[1.0]]]).softmax()",
        "grid.max_pool2d(3)",
        "Array([1.0]).dropout(1.0)",
    ]:
        show_eval(expr, env)


@section("Linear algebra: solve, inverse, determinant, decompositions")
def linear_algebra():
    import zorva.linalg as la
    from zorva import Array
    a = Array([[4.0, 2.0], [2.0, 3.0]])
    env = {"Array": Array, "la": la, "a": a, "b": Array([[2.0], [1.0]]),
           "rect": Array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])}
    for expr in [
        "a.solve(b)",
        "a.inv()",
        "a.det(), la.det(a.t())",
        "a.cholesky()",
        "a.eigh()",
        "rect.svd()[1]",
        "rect.rank(), Array([[1.0, 2.0], [2.0, 4.0]]).rank()",
        "rect.pseudo_inv()",
        "[q.shape for q in la.qr(rect)]",
        "a.trace(), a.norm_frobenius()",
        "rect.gram_matrix()",
        "rect.covariance()",
        "a.is_positive_definite(), Array([[1.0, 2.0], [2.0, 1.0]]).is_positive_definite()",
        "Array([[1.0, 2.0], [2.0, 1.0]]).cholesky()",
        "Array([[1.0, 2.0, 3.0]]).det()",
        "la.inv([[1.0, 2.0], [3.0, 4.0]])",
    ]:
        show_eval(expr, env)


@section("Array files: the native format, CSV, raw f64 and safetensors")
def array_files():
    import os
    import tempfile
    import numpy as np
    from zorva import Array
    with tempfile.TemporaryDirectory() as folder:
        def at(name):
            return os.path.join(folder, name)
        a = Array([[1.0, 2.5, -0.0], [float("nan"), float("inf"), 1e21]])
        a.save(at("data.zorva"))
        a.save_bin(at("data.bin"))
        a.save_csv(at("data.csv"), header=["a", "b", "c"])
        a.save_safetensors(at("data.safetensors"), "weights")
        with open(at("bad.st"), "wb") as f:
            f.write(b"\xff" * 8 + b"{}")  # a header length far beyond the file
        with open(at("ragged.csv"), "w") as f:
            f.write("1,2,3\n4,5\n")
        with open(at("data.csv")) as f:
            text = f.read()
        env = {"Array": Array, "np": np, "a": a, "at": at, "os": os, "text": text}
        for expr in [
            "a.estimated_bytes(), os.path.getsize(at('data.zorva')), a.memory_bytes()",
            "Array.load(at('data.zorva'))",
            "np.fromfile(at('data.bin'), dtype='<f8').reshape(2, 3)",
            "text",
            "Array.load_csv_with_header(at('data.csv'))",
            "Array.load_csv(at('data.csv')).shape",
            "Array.load_safetensors(at('data.safetensors'), 'weights').to_list()",
            "a[:, ::2].save_bin(at('view.bin')) or os.path.getsize(at('view.bin'))",
            "Array.load_safetensors(at('data.safetensors'), 'bias')",
            "Array.load_safetensors(at('bad.st'), 'x')",
            "Array.load_csv(at('ragged.csv'))",
            "a.save_csv(at('x.csv'), header=['a,b', 'c', 'd'])",
            "Array.load(at('missing.zorva'))",
            "sorted(os.listdir(os.path.dirname(at('x'))))",
        ]:
            show_eval(expr, env)


@section("Tensors: recorded graphs, backward passes and optimizers")
def tensors():
    from zorva import Array, Tensor
    from zorva.array import SGD, Adam

    # The bias is broadcast over the batch; its gradient comes back in its own shape.
    x = Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    w = Tensor([[0.5, -1.0], [2.0, 0.25]], requires_grad=True)
    b = Tensor([0.1, -0.2], requires_grad=True)
    loss = ((x @ w.t() + b).tanh() / 2.0).mean()
    loss.backward()
    env = {"Array": Array, "Tensor": Tensor, "SGD": SGD, "Adam": Adam, "x": x, "w": w, "b": b, "loss": loss}
    for expr in [
        "loss",
        "b.grad",
        "w.grad",
        "[t.shape for t in loss.build_topo()][:4]",
        "(v := Tensor([1.0, 2.0], requires_grad=True), (v / v).sum().backward(), v.grad)[2]",
        "Tensor([1.0, 2.0]) + 'a'",
        "Tensor([1.0, 2.0]) + Tensor([1.0, 2.0, 3.0])",
    ]:
        show_eval(expr, env)
    # Fit y = 3a - 2 with Adam.
    a = Tensor([[0.0], [1.0], [2.0], [3.0]])
    y = Tensor([[-2.0], [1.0], [4.0], [7.0]])
    k, c = Tensor([[0.0]], requires_grad=True), Tensor([0.0], requires_grad=True)
    opt = Adam([k, c], lr=0.1)
    for _ in range(500):
        opt.zero_grad()
        r = a @ k + c - y
        (r * r).mean().backward()
        opt.step()
    show("Adam fit of y = 3a - 2 (500 steps)", f"k={k.data[0, 0]:.4f}, c={c.data[0]:.4f}")


@section("Hostile inputs and extreme parameters: clear errors, exact tails")
def hostile_inputs():
    from zorva import Array, Tensor
    from zorva.stats import Poisson, StudentT
    from zorva.special import gamma
    from zorva.calculus import Dual
    x = Tensor([[1.0] * 3] * 2, requires_grad=True)
    z = x * 2.0
    z.grad = Array([[1.0] * 3] * 1000)
    env = {"Array": Array, "Tensor": Tensor, "Poisson": Poisson, "StudentT": StudentT, "gamma": gamma,
           "Dual": Dual, "x": x, "z": z}
    for expr in [
        "z.backward()",
        "x.grad",
        "Array.zeros(2, 3, 0).to_list()",
        "Array.zeros_nd([2**63, 0]).to_list()",
        "Tensor.zeros.__text_signature__",
        "Poisson(1e12).cdf(10**12), Poisson(1e16).pmf(10**16)",
        "StudentT(0, 1, 1).ppf(1e-160), StudentT(0, 1, 1).cdf(-1e-8)",
        "gamma(-171.5), gamma(-172.5)",
        "Dual(1.0, 1.0) + 10**400",
    ]:
        show_eval(expr, env)


@section("Memory given back")
def memory_given_back():
    import re
    import time
    from zorva import Array, Vector

    def resident():
        with open("/proc/self/status") as f:
            kib = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        return f"{kib / 1024:.0f} MiB resident"
    show("before", resident())
    live = [Array.zeros(n) + 1.0 for n in (2_000_000, 5_000_000, 12_000_000)]
    for n in range(20_000, 4_000_000, 40_000):
        (Vector.arange(0, n) * 1.5).sum()
    show("152 MB of arrays live", resident())
    live.clear()
    show("freed (some kept for reuse)", resident())
    time.sleep(5.5)
    show("idle 5.5 s, no call", resident())

    # Transforms of ever new lengths: the plans kept stay within their
    # budget, however many lengths go by.
    from zorva import signal
    x = Vector.arange(0, 200_000).sin()
    # 301,392 = 2^4 * 3^2 * 7 * 13 * 23 runs as two passes of shorter
    # transforms, planned in a few ms where the whole length takes 150.
    y = Vector.arange(0, 301_392).cos()
    start = time.perf_counter()
    signal.rfft(y)
    first = time.perf_counter() - start
    show("before 60 FFT lengths", resident())
    for i in range(60):
        signal.rfft(x[: 150_000 + 37 * i])
    show("after 60 FFT lengths", resident())
    # Plans unused for the idle period go back too, with the buffers, but
    # for the latest 16 MiB of them, which stay for a minute.
    time.sleep(6)
    show("idle 6 s: plans given back", resident())
    # The planner's records outlive the plans: a length seen before is
    # planned again in a fraction of its first time.
    start = time.perf_counter()
    signal.rfft(y)
    again = time.perf_counter() - start
    show("rfft 301,392: first / after idle", f"{first * 1e3:.0f} ms / {again * 1e3:.1f} ms")


def main():
    print(zorva.__doc__.strip().splitlines()[0])
    for title, fn in SECTIONS:
        print(f"\n{title}\n{'-' * len(title)}")
        fn()


if __name__ == "__main__":
    main()
