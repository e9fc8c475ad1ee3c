"""Doc texts of the public surface, and the README's Python examples.

Every public module, class, function, method, static method and attribute of
the package carries a doc text that says more than its signature, except the
few listed below, which keep a bare signature on purpose. The >>> examples in
those texts run under doctest and print what they show, and the README's
```python blocks run as they stand.
"""

import doctest
import os
import re
import sys
import traceback
import types

import pytest

import zorva
from support import PROJECT_ROOT


def _names(prefix, names):
    return {f"{prefix}.{name}" for name in names.split()}


# Callables whose doc text is their signature alone, by design.
BARE_SIGNATURE = set()

# The top-level reductions are shortcuts over any sequence of numbers; the
# names say what they compute.
BARE_SIGNATURE |= _names("zorva", "sum mean min max")

# Attribute getters whose names say what they hold.
BARE_SIGNATURE |= (_names("Vector", "size shape ndim") | _names("Array", "dtype ndim shape size")
                   | _names("Tensor", "dtype ndim shape requires_grad") | _names("MmapArray", "shape")
                   | _names("Complex", "re im"))

# Iterators that only come out of iter() or chunks(); never built by hand.
BARE_SIGNATURE |= {"VectorIter", "MmapChunkIterator"}

# Element-wise arithmetic with scalar operands: the name and the parameters
# are the whole story (add_scalar(s) adds s to every element).
_SCALAR_OPERAND = "add_scalar sub_scalar mul_scalar div_scalar pow_scalar clamp"
BARE_SIGNATURE |= _names("Vector", _SCALAR_OPERAND + " clip") | _names("zorva.vector", _SCALAR_OPERAND)

# The functional forms in zorva.vector of Vector's element-wise maps and
# predicates: the methods of the same names describe them.
BARE_SIGNATURE |= _names("zorva.vector", (
    "sqrt cbrt sin cos tan asin acos atan sinh cosh tanh exp exp2 expm1 log log2 log10 log1p "
    "abs ceil floor round trunc fract signum recip isnan isfinite isinf is_integer is_prime"))

# Constructors named as NumPy names them, each beside a described sibling
# (Array.ones, Array.zeros_nd, Array.arange, zorva.array.zeros and randn).
BARE_SIGNATURE |= (_names("Array", "zeros randn rand_uniform range linspace ones_nd")
                   | _names("zorva.array", "arange range rand_uniform") | _names("Tensor", "zeros ones randn"))

# Method spellings of the operators +, -, *, / and **.
BARE_SIGNATURE |= _names("Array", (
    "add sub mul div pow add_array sub_array mul_array_elementwise div_array_elementwise"))

# Activations known by their names.
BARE_SIGNATURE |= (_names("Array", "leaky_relu leaky_relu_deriv elu selu swish mish softplus hardswish log_softmax")
                   | _names("Tensor", "relu sigmoid"))

# Matrix operations whose names say what they compute (matmul_trans(v) is
# the transposed matrix times the Vector v).
BARE_SIGNATURE |= _names("Array", "memory_bytes norm_frobenius gram_matrix covariance matmul_trans")

# The density, distribution and quantile functions are described once, on
# Normal; the other continuous distributions have the same three.
BARE_SIGNATURE |= _names("StudentT", "pdf cdf ppf") | _names("Exponential", "pdf cdf ppf")

# The optimizer classes describe their update; step and zero_grad apply it.
BARE_SIGNATURE |= _names("SGD", "step zero_grad") | _names("Adam", "step zero_grad")

# zorva.linalg's functions are the Array methods of the same names, which
# describe them; the module doc lists what the main ones compute.
for _mod in ("zorva.linalg", "zorva.array.linalg"):
    BARE_SIGNATURE |= _names(_mod, "inv det solve rank transpose qr svd eigh cholesky pseudo_inv")

# zorva.nn's functions are the Array methods of the same names with the array
# as first argument; its module doc names them, and the initializers' module
# doc names the schemes.
for _mod in ("zorva.nn", "zorva.array.nn"):
    BARE_SIGNATURE |= _names(_mod, ("relu sigmoid leaky_relu gelu softmax mse_loss cross_entropy_loss "
                                    "batch_norm layer_norm dropout"))
    BARE_SIGNATURE |= _names(_mod + ".initializers", "glorot_uniform glorot_normal he_uniform he_normal")


def _description(doc):
    """What a doc text says beyond its signature: the interpreter already
    strips a text signature block ("name(...)\\n--\\n\\n") from __doc__; a
    bare "name(...)" line left alone counts as a signature too."""
    if not doc:
        return ""
    text = doc.strip()
    if re.fullmatch(r"[A-Za-z_]\w*\(.*\)", text):
        return ""
    return text


def _public(names):
    return sorted(n for n in names if not n.startswith("_"))


def walk_surface():
    """{name: (doc, home)} for every module, class and callable member the
    package exposes. Modules are named by their dotted path from zorva; classes
    by their own name (each is reached from several modules); members as
    Class.member or module.function. `home` is the module whose names an example
    in the doc text may use: a module itself, the module a function was reached
    in, and for a class and its members the module named by the class's
    __module__."""
    found = {}
    modules, classes = set(), set()

    def visit_class(cls, via):
        if id(cls) in classes:
            return
        classes.add(id(cls))
        home = sys.modules.get(cls.__module__, via)
        found[cls.__name__] = (cls.__doc__, home)
        for name in _public(vars(cls)):
            raw = vars(cls)[name]
            if isinstance(raw, (staticmethod, classmethod)):
                doc = getattr(cls, name).__doc__
            elif callable(raw) or isinstance(raw, (property, types.GetSetDescriptorType,
                                                   types.MemberDescriptorType)):
                doc = raw.__doc__
            else:
                continue  # a constant held by the class
            found[f"{cls.__name__}.{name}"] = (doc, home)

    def visit_module(path, module):
        if id(module) in modules:
            return
        modules.add(id(module))
        found[path] = (module.__doc__, module)
        for name in _public(dir(module)):
            obj = getattr(module, name)
            if isinstance(obj, types.ModuleType):
                visit_module(f"{path}.{name}", obj)
            elif isinstance(obj, type):
                visit_class(obj, module)
            elif callable(obj):
                found[f"{path}.{name}"] = (obj.__doc__, module)

    visit_module("zorva", zorva)
    return found


def public_surface():
    """{name: doc} for every name of walk_surface()."""
    return {name: doc for name, (doc, _) in walk_surface().items()}


SURFACE = public_surface()


def test_the_walk_reaches_every_kind_of_member():
    # The walk must see modules nested two deep, both copies of the linalg and
    # nn functions, static methods, getters and every class.
    for name in ("zorva.nn.initializers", "zorva.array.nn.initializers", "zorva.array.linalg.inv",
                 "zorva.linalg.inv", "Array.eye", "Array.shape", "Tensor.backward", "MmapArray.mmap",
                 "ComplexVector.to_mags", "Quaternion", "Dual.sin", "LazyPipeline", "ChunkIterator",
                 "Normal.pdf", "Scalar.sqrt", "zorva.special.gamma", "FatalError"):
        assert name in SURFACE, name
    assert len(SURFACE) > 600


def test_every_public_callable_says_more_than_its_signature():
    missing = sorted(name for name, doc in SURFACE.items()
                     if not _description(doc) and name not in BARE_SIGNATURE)
    assert not missing, "no doc text beyond the signature:\n  " + "\n  ".join(missing)


def test_the_bare_signature_list_is_exact():
    # Each entry names something that exists and still has no description,
    # so the list cannot go stale or hide a name that was never there.
    unknown = sorted(set(BARE_SIGNATURE) - set(SURFACE))
    assert not unknown, f"not part of the package: {unknown}"
    described = sorted(name for name in BARE_SIGNATURE if _description(SURFACE[name]))
    assert not described, f"described after all, drop from the list: {described}"


@pytest.mark.parametrize("doc, expected", [
    (None, ""),
    ("", ""),
    ("sin(v)", ""),
    ("Element-wise sine.", "Element-wise sine."),
    ("\nEvery row, read into a new Array.\n", "Every row, read into a new Array."),
])
def test_description_of_a_doc_text(doc, expected):
    assert _description(doc) == expected


# ---- examples in the doc texts ---------------------------------------------------

def doc_examples():
    """{name: (doc, home)} for each doc text that holds >>> examples. A text
    reached under several names with the same home (a function bound to a
    module under two names, a static method and the module function that share
    their text) runs once, under the first name."""
    found, seen = {}, set()
    for name, (doc, home) in walk_surface().items():
        if not doc or ">>>" not in doc or (doc, id(home)) in seen:
            continue
        seen.add((doc, id(home)))
        found[name] = (doc, home)
    return found


DOC_EXAMPLES = doc_examples()


def example_globals(home):
    """What an example sees, as in a session that ran `from zorva import *`
    and then the body of the module that holds the text."""
    names = {}
    exec("from zorva import *", names)
    names.update(vars(home))
    return names


def test_most_doc_texts_show_examples():
    # A walk that reached nothing would pass every example test below.
    assert len(DOC_EXAMPLES) >= 100
    assert {"Array.save", "Array.load", "zorva.stats.correlation_matrix", "Vector.full",
            "zorva.array"} <= set(DOC_EXAMPLES)


@pytest.mark.parametrize("name", sorted(DOC_EXAMPLES))
def test_doc_examples_run_as_written(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the file examples write here
    doc, home = DOC_EXAMPLES[name]
    test = doctest.DocTestParser().get_doctest(doc, example_globals(home), name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    assert runner.tries == len(test.examples) > 0
    if runner.failures:
        pytest.fail("".join(report), pytrace=False)


# ---- README ---------------------------------------------------------------------

def readme_blocks():
    """Each ```python block of the README with the number of its first line."""
    with open(os.path.join(PROJECT_ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M):
        line = text.count("\n", 0, match.start()) + 2
        blocks.append(pytest.param(match.group(1), line, id=f"README.md:{line}"))
    return blocks


def test_the_readme_has_examples():
    assert len(readme_blocks()) >= 6


@pytest.mark.parametrize("code, line", readme_blocks())
def test_readme_example_runs(code, line, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the file examples write here
    # Padded so that a traceback gives the README's own line numbers.
    program = compile("\n" * (line - 1) + code, "README.md", "exec")
    try:
        exec(program, {"__name__": "__readme__"})
        failure = None
    except Exception:
        failure = traceback.format_exc()
    if failure:
        pytest.fail(f"README example failed:\n{code}\n{failure}", pytrace=False)
