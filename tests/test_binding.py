"""The binder over the whole Python surface: every method and function binds
its arguments by the names its text signature shows, and refuses unknown
keywords, extra positional arguments and missing ones with the binder's
messages; and the arguments that are sequences, read item by item within
the limit of one conversion."""

import inspect
import json
import os
import re
import tempfile
from dataclasses import dataclass

import numpy as np
import pytest

import zorva
import zorva.calculus as zc
import zorva.geometry as zg
import zorva.scalar as zs
import zorva.signal as zsig
import zorva.special as zsp
import zorva.stats as zst
import zorva.vector as zv
from zorva import Array, Tensor, Vector
from zorva.array import SGD, Adam
from support import available_memory, run_python

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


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


# ---- sequence arguments --------------------------------------------------------------------
# Every argument that is a sequence of items is read item by item: a bad item
# fails as soon as it is read, a reported length beyond what the conversion
# may hold is refused before anything is read, a sequence that never ends
# stops at that limit, and Ctrl-C ends a long read.

LOGP = Array([[-0.1, -2.3, -4.5]])  # one row of log-probabilities


def refused(n, gb=r"\d+"):
    """The reader's refusal of a sequence that reports n items."""
    return rf"MemoryError: MEMORY PROTECTION: Refusing to convert a sequence of {n} elements \(~{gb} GB\)\."


def beyond(limit=r"\d+"):
    """The reader's refusal of a sequence that goes on past its limit."""
    return rf"MemoryError: MEMORY PROTECTION: Refusing to convert a sequence of more than {limit} elements\."


TOO_MANY_DIMS = "ValueError: Too many dimensions: a shape has at most 1048576"


def not_an_int(name):
    return f"argument '{name}': 'float' object cannot be interpreted as an integer"


@dataclass(frozen=True)
class Reader:
    call: object  # call(sequence) reads the sequence argument
    item: object  # item() gives a valid item
    count: int  # the number of valid items that make an argument the call accepts
    bad: tuple  # (item, exception, message) for a bad first item
    name: str  # the parameter named by an error of the iteration itself
    huge: tuple  # outcomes of vector.arange(0, 3e8) and of range(10**12), as patterns
    endless: str  # outcome of a sequence that never ends
    heavy: bool  # whether reading an endless sequence to the limit holds gigabytes
    bound: int = 0  # the receiver's length that the sequence must match (0: none)
    long_item: object = None  # long_item() gives a valid item holding a long copied text


def shape_reader(call, name):
    return Reader(call, lambda: 1, 2, (1.5, TypeError, not_an_int(name)), name,
                  ("TypeError: " + re.escape(not_an_int(name)), TOO_MANY_DIMS), TOO_MANY_DIMS, False)


def label_reader(call):
    return Reader(call, lambda: 0, 1, (0.5, TypeError, not_an_int("labels")), "labels",
                  (refused(300_000_000, 2), refused(10 ** 12, 8000)), beyond(250_000_000), True)


def optimizer_reader(call):
    return Reader(call, lambda: Tensor([1.0, 2.0]), 2,
                  (1.5, TypeError, "argument 'params': 'float' object cannot be converted to 'Tensor'"), "params",
                  (refused(300_000_000), refused(10 ** 12)), beyond(), False)


# Masks must match the length of their receiver, so a longer one stops right
# after that length; the receivers are long enough for a read to reach the
# reader's look at pending signals.
MASKED = 1 << 20
V2 = Vector([1.0, 2.0])
CONDITION = (V2, "lt", 1.5)


def long_text():
    return "x" * 10 ** 8  # twenty copies pass the budget of one conversion


def mask_reader(call, name, mismatch, arange=refused(300_000_000, 2)):
    bad = "'int' object cannot be converted to 'PyBool'"
    return Reader(call, lambda: True, MASKED, (1, TypeError, f"argument '{name}': {bad}" if name else bad), name,
                  (arange, refused(10 ** 12, 8000)), re.escape(f"ValueError: {mismatch}"), False, bound=MASKED)


def vector_list_reader(call, name):
    return Reader(call, lambda: V2, 2, (1.0, TypeError, f"argument '{name}': 'float' object cannot be converted to "
                                                        "'Vector'"), name,
                  (refused(300_000_000), refused(10 ** 12)), beyond(), True)


def condition_reader(call):
    return Reader(call, lambda: CONDITION, 2,
                  ([V2, "lt", 1.5], TypeError, "argument 'conditions': 'list' object cannot be converted to 'PyTuple'"),
                  "conditions", (refused(300_000_000), refused(10 ** 12)), beyond(), True,
                  long_item=lambda: (V2, long_text(), 1.5))


def vector_where(mask):
    v = Vector.arange(0, MASKED)
    return v.where_(mask, v)


def masked_complex_vector(mask):
    cv = zv.ComplexVector(np.ones(MASKED), np.zeros(MASKED))
    cv.mask_inplace(mask)
    return cv.to_mags()


def csv_with_header(header):
    """The text save_csv writes for a one-value array under `header`."""
    fd, path = tempfile.mkstemp(suffix=".csv")
    os.close(fd)
    try:
        Array([1.0]).save_csv(path, header)
        with open(path) as f:
            return f.read()
    finally:
        os.remove(path)


READERS = {
    "SGD": optimizer_reader(lambda s: SGD(s, 0.1)),
    "Adam": optimizer_reader(lambda s: Adam(s)),
    "Array.reshape": shape_reader(lambda s: Array([1.0]).reshape(s), "new_shape"),
    "Tensor.reshape": shape_reader(lambda s: Tensor([1.0]).reshape(s), "new_shape"),
    "Array.zeros_nd": shape_reader(Array.zeros_nd, "shape"),
    "Array.ones_nd": shape_reader(Array.ones_nd, "shape"),
    "Array.from_list shape": shape_reader(lambda s: Array.from_list([1.0], s), "shape"),
    "Array.from_list data": Reader(
        lambda s: Array.from_list(s, [1]), lambda: 1.0, 1,
        ("x", TypeError, "argument 'data': must be real number, not str"), "data",
        (refused(300_000_000, 2), refused(10 ** 12, 8000)), beyond(250_000_000), True),
    "Array.cross_entropy_loss": label_reader(lambda s: LOGP.cross_entropy_loss(s)),
    "Array.softmax_ce_grad": label_reader(lambda s: LOGP.softmax_ce_grad(s)),
    "nn.cross_entropy_loss": label_reader(lambda s: zorva.nn.cross_entropy_loss(LOGP, s)),
    "stats.anova_oneway": Reader(
        zst.anova_oneway, lambda: Vector([1.0, 2.0]), 2,
        (1.0, TypeError, "'float' object cannot be converted to 'Vector'"), "groups",
        (refused(300_000_000), refused(10 ** 12)), beyond(), True),
    "Vector.where_": mask_reader(vector_where, "mask", "mask and other must have the same length as self"),
    # A Vector given to filter_by_mask is a mask vector, not a list of bools.
    "Vector.filter_by_mask": mask_reader(lambda s: Vector.arange(0, MASKED).filter_by_mask(s), None,
                                         "mask length must match vector length",
                                         "ValueError: mask length must match vector length"),
    "Array.where_scalar": mask_reader(lambda s: Array.zeros_nd([MASKED]).where_scalar(s, 1.0), "mask",
                                      "Mask len mismatch"),
    "ComplexVector.mask_inplace": mask_reader(masked_complex_vector, "mask", "Mask length mismatch"),
    "Vector.filter_by_masks": vector_list_reader(lambda s: V2.filter_by_masks(s), "masks"),
    "Vector.multi_filter_where vectors": vector_list_reader(lambda s: Vector.multi_filter_where(s, [CONDITION]),
                                                            "vectors"),
    "Vector.filter_where": condition_reader(lambda s: V2.filter_where(s)),
    "Vector.multi_filter_where conditions": condition_reader(lambda s: Vector.multi_filter_where([V2], s)),
    "Array.save_csv header": Reader(
        csv_with_header, lambda: "a", 2, (1.5, TypeError, "argument 'header': 'float' object cannot be converted to "
                                                          "'str'"), "header",
        (refused(300_000_000), refused(10 ** 12)), beyond(62_500_000), True, long_item=long_text),
}
READER_NAMES = list(READERS)
# Readers that share one conversion with another (the losses their labels,
# multi_filter_where the lists of filter_by_masks and filter_where): one of
# them reads to the limit for all.
SHARED = ("Array.softmax_ce_grad", "nn.cross_entropy_loss", "Vector.multi_filter_where vectors",
          "Vector.multi_filter_where conditions")
TO_THE_LIMIT = [n for n in READER_NAMES if n not in SHARED]
BOUNDED = [n for n in READER_NAMES if READERS[n].bound]
WITH_TEXT = [n for n in TO_THE_LIMIT if READERS[n].long_item]

# Runs the named scenarios on one reader in a fresh interpreter and prints
# {scenario: "ExceptionType: message"}.
READER_SCENARIOS = """
    import itertools, json, operator, signal, sys
    sys.path.insert(0, {tests!r})
    import zorva
    from test_binding import READERS

    reader = READERS[{name!r}]

    class Endless:
        # A sequence whose iterator is `items`: no Python code runs per item.
        def __init__(self, items):
            self.items = items

        def __getitem__(self, i):
            raise AssertionError("read through __iter__")

        def __iter__(self):
            return self.items

    class Trips:
        # A sequence without end that raises SIGINT when item n is read.
        def __init__(self, item, n):
            self.item, self.n = item, n

        def __getitem__(self, i):
            if i == self.n:
                signal.raise_signal(signal.SIGINT)
            return self.item

    def alarm_amid(item):
        # 1,000 items, then a timer armed from native code, then items without
        # end: the alarm comes while only native code runs.
        arm = itertools.takewhile(operator.not_, map(signal.setitimer, [signal.ITIMER_REAL], [1e-4]))
        return itertools.chain(itertools.repeat(item, 1000), arm, itertools.repeat(item))

    # A child started with SIGINT ignored (a job run with & from a script)
    # installs no Ctrl-C handler of its own: both signals raise here.
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sources = {{
        "arange": lambda: zorva.vector.arange(0, 3e8),
        "range": lambda: range(10 ** 12),
        "endless": lambda: Endless(itertools.repeat(reader.item())),
        "long texts": lambda: Endless(itertools.repeat(reader.long_item())),
        "interrupt in Python": lambda: Trips(reader.item(), 1000),
        "interrupt in native code": lambda: Endless(alarm_amid(reader.item())),
    }}

    def outcome(scenario):
        try:
            reader.call(sources[scenario]())
            return "returned"
        except BaseException as e:
            return f"{{type(e).__name__}}: {{e}}"

    print(json.dumps({{s: outcome(s) for s in {scenarios!r}}}))
"""


def reader_outcomes(name, *scenarios):
    done = run_python(READER_SCENARIOS.format(tests=TESTS_DIR, name=name, scenarios=list(scenarios)))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", READER_NAMES)
def test_a_huge_virtual_sequence_is_refused_at_once(name):
    out = reader_outcomes(name, "arange", "range")
    for scenario, pattern in zip(("arange", "range"), READERS[name].huge):
        assert re.fullmatch(pattern, out[scenario]), (scenario, out[scenario])


@pytest.mark.parametrize("name", TO_THE_LIMIT)
def test_a_sequence_without_end_stops_at_the_limit(name):
    if READERS[name].heavy and available_memory() < (8 << 30):
        pytest.skip("reads to the limit: 2 GB, 3 GB while growing")
    out = reader_outcomes(name, "endless")
    assert re.fullmatch(READERS[name].endless, out["endless"]), out["endless"]


@pytest.mark.parametrize("name", WITH_TEXT)
def test_copied_texts_stop_at_the_memory_budget(name):
    # The same long str again and again: each copy holds its text outside the
    # string, and the copies pass the budget long before the item count.
    if available_memory() < (4 << 30):
        pytest.skip("reads to the limit: 2 GB of text")
    out = reader_outcomes(name, "long texts")
    assert out["long texts"] == "MemoryError: MEMORY PROTECTION: Refusing to convert a sequence of more than 2 GB."


@pytest.mark.parametrize("name", READER_NAMES)
def test_ctrl_c_interrupts_a_long_read(name):
    # Python code in the read notices the signal itself; a read in native
    # code only through the reader's own look at pending signals.
    scenarios = ["interrupt in Python", "interrupt in native code"]
    out = reader_outcomes(name, *scenarios)
    assert out == {s: "KeyboardInterrupt: " for s in scenarios}


class Counted:
    """A sequence of `length` items (a million by default), `first` and then
    `rest`, that counts the items read; `fail_at` raises TypeError("no item")
    at that index."""

    def __init__(self, first, rest, fail_at=None, length=1_000_000):
        self.first, self.rest, self.fail_at, self.length, self.read = first, rest, fail_at, length, 0

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= self.length:
            raise IndexError(i)
        if i == self.fail_at:
            raise TypeError("no item")
        self.read += 1
        return self.first if i == 0 else self.rest


@pytest.mark.parametrize("name", READER_NAMES)
def test_a_bad_first_item_fails_at_once(name):
    reader = READERS[name]
    item, error, message = reader.bad
    source = Counted(item, reader.item())
    with pytest.raises(error) as e:
        reader.call(source)
    assert str(e.value) == message
    assert source.read == 1


@pytest.mark.parametrize("name", READER_NAMES)
def test_an_error_of_the_iteration_names_the_parameter(name):
    reader = READERS[name]
    source = Counted(reader.item(), reader.item(), fail_at=1)
    with pytest.raises(TypeError) as e:
        reader.call(source)
    # filter_by_mask refuses a list of bools without the parameter name.
    assert str(e.value) == (f"argument '{reader.name}': no item" if reader.name else "no item")


@pytest.mark.parametrize("name", BOUNDED)
def test_a_mask_longer_than_its_receiver_stops_after_its_length(name):
    # The item after the receiver's length is the last one read: the next
    # would fail with "no item".
    reader = READERS[name]
    source = Counted(reader.item(), reader.item(), fail_at=reader.bound + 1, length=reader.bound + 1000)
    with pytest.raises(ValueError) as e:
        reader.call(source)
    assert re.fullmatch(reader.endless, f"ValueError: {e.value}")
    assert source.read == reader.bound + 1


class NoLength:
    """The items of a list through __getitem__ alone: no length to reserve by."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


def digest(result):
    if isinstance(result, (SGD, Adam)):
        return type(result).__name__
    if isinstance(result, (Array, Tensor)):
        return result.shape, repr(result)
    if isinstance(result, Vector):
        return result.to_list()
    if isinstance(result, list):
        return [digest(r) for r in result]
    return result


@pytest.mark.parametrize("name", READER_NAMES)
def test_every_kind_of_sequence_gives_the_same_result(name):
    reader = READERS[name]
    items = [reader.item() for _ in range(reader.count)]
    results = [digest(reader.call(source)) for source in (items, tuple(items), NoLength(items))]
    assert results[0] == results[1] == results[2]
