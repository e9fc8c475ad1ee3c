"""The module frame: the module tree, its registration in sys.modules, the
__all__ lists, once-per-process initialisation, the refusal of
sub-interpreters and the fatal path of a failed registration."""

import json
import os
import re
import sys
import types

import pytest

import zorva
from support import PROJECT_ROOT, is_subsequence, run_python


SUBMODULES = [
    "constants", "scalar", "stats", "vector", "array", "linalg",
    "nn", "geometry", "special", "signal", "calculus",
]
# The complete top-level __all__, in order; names of later subsystems may not
# be there yet, but what is there keeps this order.
TOP_ALL = SUBMODULES + [
    "loop_range", "sum", "mean", "min", "max",
    "Scalar", "Vector", "Array", "Tensor", "LazyArray",
]
SCALAR_ALL = [
    "Scalar", "Complex", "LazyPipeline", "loop_range", "from_list", "zeros", "linspace",
    "pi", "e", "tau", "sqrt2", "ln2", "ln10", "inf", "nan",
]
ARRAY_ALL = [
    "Array", "Tensor", "SGD", "Adam", "linalg", "nn", "LazyArray", "MmapArray",
    "ChunkIterator", "MmapChunkIterator", "arange", "range", "zeros", "ones", "randn", "rand_uniform",
]
VECTOR_STATEMENT = "import sys; sys.modules['zorva.vector'] = vector_mod"


def all_modules():
    """Every module object of the tree, keyed by a readable path."""
    mods = {"zorva": zorva, "zorva._zorva": zorva._zorva}
    for name in SUBMODULES:
        mods[f"zorva.{name}"] = getattr(zorva, name)
    mods["zorva.nn.initializers"] = zorva.nn.initializers
    mods["zorva.array.linalg"] = zorva.array.linalg
    mods["zorva.array.nn"] = zorva.array.nn
    mods["zorva.array.nn.initializers"] = zorva.array.nn.initializers
    return mods


# --- the module tree ---------------------------------------------------------


@pytest.mark.parametrize("name", SUBMODULES + ["nn.initializers"])
def test_sys_modules_entry_is_the_package_attribute(name):
    key = f"zorva.{name}"
    assert key in sys.modules
    via_package, via_extension = zorva, zorva._zorva
    for part in name.split("."):
        via_package = getattr(via_package, part)
        via_extension = getattr(via_extension, part)
    assert sys.modules[key] is via_package
    assert sys.modules[key] is via_extension
    assert isinstance(sys.modules[key], types.ModuleType)


def test_extension_and_package_entries():
    assert sys.modules["zorva._zorva"] is zorva._zorva
    assert sys.modules["zorva"] is zorva


def test_nn_initializers_key_names_the_top_level_nn_initializers():
    # array.nn registers the key first; the top-level nn overwrites it.
    assert zorva.array.nn is not zorva.nn
    assert zorva.array.nn.initializers is not zorva.nn.initializers
    assert sys.modules["zorva.nn.initializers"] is zorva.nn.initializers


def test_array_carries_its_own_linalg_and_nn():
    assert zorva.array.linalg is not zorva.linalg
    assert zorva.array.nn is not zorva.nn
    assert zorva.array.linalg.__name__ == "linalg"
    assert zorva.array.nn.__name__ == "nn"
    assert zorva.array.linalg.__doc__ == zorva.linalg.__doc__
    # Neither is registered under a dotted name of its own.
    registered = [m for k, m in sys.modules.items() if k.startswith("zorva")]
    assert not any(m is zorva.array.linalg or m is zorva.array.nn for m in registered)


@pytest.mark.parametrize("path,short", [
    *[(n, n) for n in SUBMODULES],
    ("nn.initializers", "initializers"),
    ("array.linalg", "linalg"),
    ("array.nn", "nn"),
    ("array.nn.initializers", "initializers"),
])
def test_submodule_name_is_short(path, short):
    mod = zorva
    for part in path.split("."):
        mod = getattr(mod, part)
    assert mod.__name__ == short


def test_registration_order_and_double_initializers():
    # Records every sys.modules store made while the package is imported.
    r = run_python("""
        import json, sys
        stores = []
        class Recording(dict):
            def __setitem__(self, key, value):
                stores.append(key)
                super().__setitem__(key, value)
        sys.modules = Recording(sys.modules)
        import zorva
        print(json.dumps([k for k in stores if k.startswith("zorva.") and k != "zorva._zorva"]))
    """)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [
        "zorva.constants", "zorva.scalar", "zorva.stats", "zorva.vector",
        "zorva.nn.initializers", "zorva.array", "zorva.linalg",
        "zorva.nn.initializers", "zorva.nn",
        "zorva.geometry", "zorva.special", "zorva.signal", "zorva.calculus",
    ]


def test_registration_leaves_main_globals_clean():
    # `import sys` in a registration statement binds its local dict only.
    r = run_python("""
        import zorva
        print("sys" in globals())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


# --- __all__ -----------------------------------------------------------------


def test_top_level_all():
    native = zorva._zorva.__all__
    assert type(native) is list
    assert native[:len(SUBMODULES)] == SUBMODULES
    assert "Scalar" in native
    assert is_subsequence(native, TOP_ALL)
    assert len(set(native)) == len(native)
    assert zorva.__all__ == native


def test_scalar_all():
    names = zorva.scalar.__all__
    assert type(names) is list
    assert names == SCALAR_ALL
    assert "__doc__" not in names


def test_array_all_is_ordered():
    names = zorva.array.__all__
    assert {"linalg", "nn"} <= set(names)
    assert is_subsequence(names, ARRAY_ALL)


@pytest.mark.parametrize("path", list(all_modules()))
def test_every_all_name_is_an_attribute(path):
    mod = all_modules()[path]
    names = getattr(mod, "__all__", [])
    assert type(names) is list
    for name in names:
        assert hasattr(mod, name), f"{path}.__all__ lists missing {name!r}"


# --- classes -----------------------------------------------------------------


def test_scalar_class_identity_and_module():
    assert zorva.Scalar is zorva.scalar.Scalar
    assert zorva._zorva.Scalar is zorva.Scalar
    assert zorva.Scalar.__module__ == "zorva.scalar"
    assert zorva.scalar.Complex.__module__ == "zorva.scalar"
    assert zorva.Scalar.__name__ == "Scalar"
    assert zorva.scalar.Complex.__name__ == "Complex"


def test_fatal_error_class():
    cls = zorva.FatalError
    assert cls is zorva._zorva.FatalError
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert cls.__module__ == "zorva"
    assert cls.__name__ == "FatalError"
    for path, mod in all_modules().items():
        assert "FatalError" not in getattr(mod, "__all__", []), path


# --- doc strings -------------------------------------------------------------


def test_constants_doc():
    assert zorva.constants.__doc__ == (
        "Mathematical and physical constants.\n\nProvides high-precision constants including "
        "PI, E, PHI, TAU, and machine epsilons, bypassing Python's `math` module overhead."
    )


def test_top_level_doc_is_one_line():
    doc = zorva._zorva.__doc__
    assert isinstance(doc, str) and doc
    assert "\n" not in doc.strip()
    assert "zorva" in doc
    assert "multi-threaded" in doc
    assert not hasattr(zorva._zorva, "__version__")


def test_scalar_doc():
    doc = zorva.scalar.__doc__
    assert "LazyPipeline" in doc
    assert "NaN" in doc and "ValueError" in doc
    assert re.search(r"import zorva\.scalar as zs", doc)
    assert re.search(r"\.sin\(\)\.cos\(\)\.exp\(\)", doc)


@pytest.mark.parametrize("path,first,blank_after", [
    ("stats", "zorva.stats — high-performance parallelized statistical analysis.", False),
    ("linalg", "zorva.linalg — Linear Algebra routines.", True),
    ("array.linalg", "zorva.linalg — Linear Algebra routines.", True),
    ("nn", "zorva.nn — Neural Network building blocks.", False),
    ("array.nn", "zorva.nn — Neural Network building blocks.", False),
    ("nn.initializers", "zorva.nn.initializers — Weight initialization strategies.", False),
    ("signal", "zorva.signal — Signal processing operations.", False),
    ("special", "zorva.special — Special mathematical functions.", True),
    ("calculus", "zorva.calculus — Advanced automatic differentiation and numerical integration.", False),
])
def test_submodule_doc_first_line(path, first, blank_after):
    mod = zorva
    for part in path.split("."):
        mod = getattr(mod, part)
    lines = mod.__doc__.split("\n")
    assert lines[0] == first
    if blank_after:
        assert lines[1] == ""


def test_geometry_doc():
    assert zorva.geometry.__doc__ == (
        "zorva.geometry — Spatial mathematics and geometric algorithms.\n\n"
        "Provides high-performance distance metrics, spatial transformations (Quaternions), "
        "and topological algorithms (Convex Hull, Point-in-Polygon)."
    )


@pytest.mark.parametrize("name", ["vector", "array"])
def test_other_docs_present(name):
    doc = getattr(zorva, name).__doc__
    assert isinstance(doc, str) and doc.strip()
    assert "__doc__" not in getattr(getattr(zorva, name), "__all__", [])


# --- once per process --------------------------------------------------------


def test_reimport_returns_the_cached_module():
    r = run_python("""
        import importlib, json, sys
        import zorva
        first = zorva._zorva
        names = list(first.__all__)
        marker = object()
        sys.modules["zorva.vector"] = marker   # a body that ran again would overwrite it
        del sys.modules["zorva._zorva"]
        again = importlib.import_module("zorva._zorva")
        del sys.modules["zorva._zorva"]
        import zorva._zorva as third
        print(json.dumps({
            "same": again is first and third is first,
            "body_not_rerun": sys.modules["zorva.vector"] is marker,
            "all_unchanged": first.__all__ == names,
            "submodule_same": again.vector is zorva.vector,
        }))
    """)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {
        "same": True, "body_not_rerun": True, "all_unchanged": True, "submodule_same": True,
    }


SUBINTERP_SCRIPT = r'''
import sys
import zorva
probe = """
import os
try:
    import zorva._zorva
except ImportError as e:
    msg = "ImportError|" + str(e)
except BaseException as e:
    msg = "%s|%s" % (type(e).__name__, e)
else:
    msg = "imported|"
os.write(1, (msg + "\\n").encode())
"""
try:
    import _testcapi
    run = _testcapi.run_in_subinterp
except (ImportError, AttributeError):
    try:
        import _xxsubinterpreters as subs
    except ImportError:
        print("NO-SUBINTERPRETERS")
        sys.exit(0)
    def run(code):
        interp = subs.create()
        try:
            subs.run_string(interp, code)
        finally:
            subs.destroy(interp)
sys.stdout.flush()
run(probe)
run(probe)  # a second attempt is refused as well
print("main|" + str(zorva.Scalar(2.5)) + "|" + str(sys.modules["zorva._zorva"] is zorva._zorva))
'''


def test_sub_interpreter_import_is_refused():
    r = run_python(SUBINTERP_SCRIPT)
    assert r.returncode == 0, r.stderr
    if r.stdout.strip() == "NO-SUBINTERPRETERS":
        pytest.skip("this interpreter cannot run sub-interpreters")
    lines = r.stdout.strip().split("\n")
    assert len(lines) == 3, r.stdout
    for line in lines[:2]:
        kind, _, message = line.partition("|")
        assert kind == "ImportError", line
        assert re.search(r"(?i)sub-?interpreters?", message), message
        assert re.search(r"(?i)(not\s+support|unsupported)", message), message
    # The first interpreter's module is untouched.
    assert lines[2] == "main|2.5|True"


# --- the fatal path of a failed registration ---------------------------------

FATAL_SCRIPT = r'''
import json, sys, threading
stores = []
class Guarded(dict):
    armed = True
    def __setitem__(self, key, value):
        stores.append((key, value))
        if Guarded.armed and key == "zorva.vector":
            raise RuntimeError("registration refused for zorva.vector")
        super().__setitem__(key, value)
sys.modules = Guarded(sys.modules)
out = {"tid": threading.get_native_id(), "cls": None}
try:
    import zorva
except BaseException as exc:
    cls = type(exc)
    out.update(cls=cls.__name__, module=cls.__module__,
               bases=[b.__name__ for b in cls.__bases__], text=str(exc))
out["stores"] = [k for k, _ in stores if k.startswith("zorva.") and k != "zorva._zorva"]
out["left"] = sorted(k for k in sys.modules if k.startswith("zorva"))
out["last_value"] = hasattr(sys, "last_value")
failed = dict(stores)
# A later import in the same interpreter runs the whole body again.
Guarded.armed = False
import zorva
out["retry"] = {
    "new_constants": zorva.constants is not failed["zorva.constants"],
    "registered": all(sys.modules["zorva." + n] is getattr(zorva, n)
                      for n in ["constants", "scalar", "vector", "calculus"]),
    "same_scalar_type": zorva.Scalar is failed["zorva.scalar"].Scalar,
    "same_fatal_class": out["cls"] is not None and zorva.FatalError is cls,
}
print(json.dumps(out))
'''


def split_fatal_stderr(stderr):
    """(traceback lines, report lines) around the end of the Python traceback."""
    lines = stderr.split("\n")
    ends = [i for i, l in enumerate(lines) if l.startswith("RuntimeError: registration refused")]
    assert len(ends) == 1, stderr
    return lines[: ends[0] + 1], lines[ends[0] + 1:]


def test_failed_registration_is_fatal():
    r = run_python(FATAL_SCRIPT)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    # The failure came from the vector registration statement, after the
    # three submodules before it were registered.
    assert out["stores"] == ["zorva.constants", "zorva.scalar", "zorva.stats", "zorva.vector"]
    assert out["cls"] == "FatalError"
    assert out["module"] == "zorva"
    assert out["bases"] == ["BaseException"]
    assert out["text"] == VECTOR_STATEMENT
    # Registrations made before the failure stay.
    assert out["left"] == ["zorva.constants", "zorva.scalar", "zorva.stats"]
    # The error is printed, not recorded as the last exception.
    assert out["last_value"] is False
    assert out["retry"] == {
        "new_constants": True, "registered": True, "same_scalar_type": True, "same_fatal_class": True,
    }

    traceback, report = split_fatal_stderr(r.stderr)
    assert "Traceback (most recent call last):" in traceback
    assert any('File "<string>", line 1' in l for l in traceback)
    # Line 1: the thread's name and id and a source location; line 2: the message.
    assert "'main'" in report[0]
    assert re.search(rf"\b{out['tid']}\b", report[0]), report[0]
    location = re.search(r" at ([\w./-]+\.(cpp|hpp)):\d+:\d+:$", report[0])
    assert location and os.path.isfile(os.path.join(PROJECT_ROOT, location.group(1))), report[0]
    assert report[1] == VECTOR_STATEMENT
    # The first fatal error of the process names the backtrace switch.
    assert any("ZORVA_BACKTRACE" in l for l in report[2:])
    # The retry raised nothing more.
    assert r.stderr.count(VECTOR_STATEMENT) == 1


def test_failed_registration_backtrace():
    plain = run_python(FATAL_SCRIPT)
    traced = run_python(FATAL_SCRIPT, ZORVA_BACKTRACE="1")
    assert traced.returncode == 0, traced.stderr
    assert json.loads(traced.stdout)["text"] == VECTOR_STATEMENT
    _, plain_report = split_fatal_stderr(plain.stderr)
    _, report = split_fatal_stderr(traced.stderr)
    assert report[1] == VECTOR_STATEMENT
    frames = [l for l in report[2:] if l.strip()]
    assert len(frames) > len([l for l in plain_report[2:] if l.strip()]) + 2
    # The backtrace reaches into the extension.
    assert any("_zorva" in l for l in frames)
    assert not any("_zorva" in l for l in plain_report[2:])


def test_system_exit_in_registration_is_printed_not_obeyed():
    r = run_python("""
        import sys
        class Guarded(dict):
            def __setitem__(self, key, value):
                if key == "zorva.vector":
                    raise SystemExit(7)
                super().__setitem__(key, value)
        sys.modules = Guarded(sys.modules)
        try:
            import zorva
        except BaseException as exc:
            print(type(exc).__name__ + "|" + str(exc))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "FatalError|" + VECTOR_STATEMENT
    assert "SystemExit: 7" in r.stderr
