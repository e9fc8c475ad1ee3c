// The Python class LazyPipeline, the scalar submodule's functions that start
// a pipeline (loop_range, from_list, zeros, linspace) and Vector.lazy.
#include <cmath>
#include <cstring>
#include <string>

#include "core/fatal.hpp"
#include "core/text.hpp"
#include "py/module.hpp"
#include "scalar/pipeline.hpp"
#include "scalar/scalar_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva::scalar {

using pipe::Pipeline;
using pipe::Source;
using pipe::StepKind;
using namespace py::names;

namespace {

using PipelineObject = py::Object<Pipeline>;

// Moves the pipeline into a new LazyPipeline object; every builder returns such a new object, and
// no method here changes an existing one, so a pipeline can serve as the base of several chains.
Result<Ref> new_pipeline(Pipeline p) {
  return py::new_object(pipeline_type, std::move(p));
}

// A pipeline with no steps yet, as started by loop_range, linspace, zeros, from_list and
// Vector.lazy.
Result<Ref> new_pipeline(Source s) { return new_pipeline(Pipeline{std::move(s), {}}); }

inline Result<py::SharedBorrow> borrow(PipelineObject* self) { return py::SharedBorrow::take(self->borrow); }

// ---- builders -------------------------------------------------------------------

template <StepKind K>
Result<Ref> add_step(PipelineObject* self) {
  // The shared borrow is held while with() copies the step list and appends one, so
  // loop_range(3).sin() leaves the original with its empty list; map steps carry 0.0 as an unread
  // operand.
  auto guard = ZTRY(borrow(self));
  return new_pipeline(self->value.with({K, 0.0}));
}

template <StepKind K>
Result<Ref> add_step_with(py::Shared<PipelineObject> self, double v) {
  // Checked once here; during execution division follows IEEE rules.
  if (K == StepKind::Div && v == 0.0) return err::ZeroDivisionError("LazyPipeline.div: divisor cannot be zero");
  return new_pipeline(self->value.with({K, v}));
}

constexpr Param p_val[] = {{"val"}};
constexpr Signature sig_sin{"LazyPipeline", "sin", {}};
constexpr Signature sig_cos{"LazyPipeline", "cos", {}};
constexpr Signature sig_sqrt{"LazyPipeline", "sqrt", {}};
constexpr Signature sig_abs{"LazyPipeline", "abs", {}};
constexpr Signature sig_exp{"LazyPipeline", "exp", {}};
constexpr Signature sig_add{"LazyPipeline", "add", p_val};
constexpr Signature sig_mul{"LazyPipeline", "mul", p_val};
constexpr Signature sig_sub{"LazyPipeline", "sub", p_val};
constexpr Signature sig_div{"LazyPipeline", "div", p_val};
constexpr Signature sig_filter_gt{"LazyPipeline", "filter_gt", p_val};
constexpr Signature sig_filter_lt{"LazyPipeline", "filter_lt", p_val};
constexpr Signature sig_filter_finite{"LazyPipeline", "filter_finite", {}};

// as_: a type hint for readers of the chain; the text is checked to be a
// str and otherwise ignored.
constexpr Param p_target[] = {{"_target"}};
constexpr Signature sig_as{"LazyPipeline", "as_", p_target};
// The type text is dropped once the binding has checked it is a str; the result is a new object
// with copies of the source and steps, not self.
Result<Ref> m_as(py::Shared<PipelineObject> self, const std::string&) {
  return new_pipeline(Pipeline{self->value.source, self->value.steps});
}

// ---- terminals ------------------------------------------------------------------

template <double (*F)(const Pipeline&)>
Result<Ref> reduce(PipelineObject* self) {
  // The shared borrow lasts for the whole evaluation, which for 10,000 source elements or more
  // runs across the worker pool; the double result is returned as a Python float.
  auto guard = ZTRY(borrow(self));
  return py::new_float(F(self->value));
}

// Square root of the population variance; the NaN variance of an empty result stays NaN.
double std_dev(const Pipeline& p) { return std::sqrt(pipe::variance(p)); }

constexpr Signature sig_sum{"LazyPipeline", "sum", {}};
constexpr Signature sig_mean{"LazyPipeline", "mean", {}};
constexpr Signature sig_var{"LazyPipeline", "var", {}};
constexpr Signature sig_std{"LazyPipeline", "std", {}};
constexpr Signature sig_max{"LazyPipeline", "max", {}};
constexpr Signature sig_min{"LazyPipeline", "min", {}};

constexpr Signature sig_to_tuple{"LazyPipeline", "to_tuple", {}};
Result<Ref> m_to_tuple(PipelineObject* self) {
  auto guard = ZTRY(borrow(self));
  // collect returns exactly the kept values, so loop_range(5).filter_gt(2) yields (3.0, 4.0); a
  // Range source beyond the materialisation limit is refused through fatal before anything is
  // reserved.
  vec::OwnedBuffer values = pipe::collect(self->value);
  return py::new_tuple(values.size(), [&](size_t i) { return PyFloat_FromDouble(values.data()[i]); });
}

constexpr Signature sig_to_vector{"LazyPipeline", "to_vector", {}};
Result<Ref> m_to_vector(PipelineObject* self) {
  auto guard = ZTRY(borrow(self));
  // The Vector is built over the buffer that collect returns, after the same materialisation check
  // as to_tuple.
  return vec::new_vector_object(vec::storage_from_buffer(pipe::collect(self->value)));
}

// ---- slots ----------------------------------------------------------------------

Py_ssize_t length(PyObject* self) {
  // len() is the source length, not the number of kept elements: loop_range(10).filter_gt(5) has
  // length 10. A count that does not fit Py_ssize_t, as for loop_range(0, inf), whose length
  // saturates at the largest uint64, raises OverflowError.
  return py::frame_ssize([&]() -> Result<Py_ssize_t> {
    auto guard = ZTRY(borrow(reinterpret_cast<PipelineObject*>(self)));
    const uint64_t n = pipe::source_length(reinterpret_cast<PipelineObject*>(self)->value.source);
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return err::OverflowError("");
    return static_cast<Py_ssize_t>(n);
  });
}

// A Range source shows start, stop and step in shortest form, a Buffer source only its length; of
// the steps only their number is shown, not their kinds.
PyObject* repr(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto guard = ZTRY(borrow(reinterpret_cast<PipelineObject*>(self)));
    const Pipeline& p = reinterpret_cast<PipelineObject*>(self)->value;
    std::string s = "LazyPipeline(source=";
    if (p.source.kind == Source::kRange) {
      s += "Range(";
      text::append_shortest(s, p.source.start);
      s += ", ";
      text::append_shortest(s, p.source.stop);
      s += ", step=";
      text::append_shortest(s, p.source.step);
      s += ")";
    } else {
      s += fmt::format("Buffer(len={})", pipe::source_length(p.source));
    }
    s += fmt::format(", steps={})", p.steps.size());
    return py::new_str(s);
  });
}

py::ClassDef build_pipeline() {
  py::ClassDef def = py::object_class<Pipeline>(
      "zorva.scalar.LazyPipeline", "LazyPipeline",
      "A deferred recipe of scalar operations over a range or a buffer of numbers.\n\n"
      "Builder methods (sin, add, filter_gt, ...) return a new pipeline with one more\n"
      "step and compute nothing. A terminal operation such as to_tuple, sum or\n"
      "to_vector runs the whole chain in a single fused pass, in parallel for\n"
      "10,000 source elements or more.\n\n"
      ">>> from zorva.scalar import loop_range\n"
      ">>> loop_range(1, 4).mul(2).sum()\n"
      "12.0");
  // len and repr are the only slots, so elements are reached only through the terminal methods.
  def.slots = {
      {Py_mp_length, reinterpret_cast<void*>(length)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
  };
  def.methods = {
      py::method<add_step<StepKind::Sin>, sig_sin>("Adds a sine step (radians)."),
      py::method<add_step<StepKind::Cos>, sig_cos>("Adds a cosine step (radians)."),
      py::method<add_step<StepKind::Sqrt>, sig_sqrt>("Adds a square-root step (NaN for negative values)."),
      py::method<add_step<StepKind::Abs>, sig_abs>("Adds an absolute-value step."),
      py::method<add_step<StepKind::Exp>, sig_exp>("Adds an exponential step."),
      py::method<add_step_with<StepKind::Add>, sig_add>("Adds a step x + val."),
      py::method<add_step_with<StepKind::Mul>, sig_mul>("Adds a step x * val."),
      py::method<add_step_with<StepKind::Sub>, sig_sub>("Adds a step x - val."),
      py::method<add_step_with<StepKind::Div>, sig_div>("Adds a step x / val; ZeroDivisionError when val is zero."),
      py::method<add_step_with<StepKind::FilterGt>, sig_filter_gt>(
          "Keeps only the elements greater than val (NaN elements are kept).\n\n"
          ">>> loop_range(10).filter_gt(5).to_tuple()\n(6.0, 7.0, 8.0, 9.0)"),
      py::method<add_step_with<StepKind::FilterLt>, sig_filter_lt>(
          "Keeps only the elements less than val (NaN elements are kept)."),
      py::method<add_step<StepKind::FilterFinite>, sig_filter_finite>("Drops infinite and NaN elements."),
      py::method<m_as, sig_as>("The same pipeline; the str names the intended element type for the reader."),
      py::method<reduce<pipe::sum>, sig_sum>("The sum of the kept elements (0.0 when there are none)."),
      py::method<reduce<pipe::mean>, sig_mean>("The mean of the kept elements (NaN when there are none)."),
      py::method<reduce<pipe::variance>, sig_var>(
          "The population variance of the kept elements (NaN when there are none)."),
      py::method<reduce<std_dev>, sig_std>(
          "The population standard deviation of the kept elements (NaN when there are none)."),
      py::method<reduce<pipe::max>, sig_max>(
          "The largest kept element, NaN elements skipped; NaN for an empty source, -inf\n"
          "when every element is dropped."),
      py::method<reduce<pipe::min>, sig_min>(
          "The smallest kept element, NaN elements skipped; NaN for an empty source, inf\n"
          "when every element is dropped."),
      py::method<m_to_tuple, sig_to_tuple>("The kept elements as a tuple of floats.\n\n"
                                           ">>> loop_range(3).add(1).to_tuple()\n(1.0, 2.0, 3.0)"),
      py::method<m_to_vector, sig_to_vector>("The kept elements as a Vector."),
  };
  return def;
}

// ---- module functions -------------------------------------------------------------

constexpr Param p_loop_range[] = {
    {"start"}, {"stop", ParamKind::Optional, "None"}, {"step", ParamKind::Optional, "1.0"}};
constexpr Signature sig_loop_range{nullptr, "loop_range", p_loop_range, CallKind::Function};
Result<Ref> fn_loop_range(double start, std::optional<double> stop_arg, py::Given<double> step_arg) {
  // With stop omitted, the single number is the end and 0 the start, so loop_range(5) covers 0, 1,
  // 2, 3, 4.
  const bool has_stop = stop_arg.has_value();
  const double stop = stop_arg.value_or(0.0);
  const double step = step_arg.value_or(1.0);
  if (step == 0.0) return err::ValueError("loop_range: step cannot be zero");
  // Worked sign check: loop_range(5, 0) with step 1 gives ceil(-5 / 1) = -5 and raises, while
  // loop_range(5, 0, -1) gives ceil(-5 / -1) = 5; equal ends give 0, which passes as an empty
  // range.
  const double lo = has_stop ? start : 0.0;
  const double hi = has_stop ? stop : start;
  // -0.0 and NaN pass: both give an empty range.
  if (std::ceil((hi - lo) / step) < 0)
    return err::ValueError("loop_range: step has the wrong sign for the given start/stop");
  return new_pipeline(Source::range(lo, hi, step));
}

constexpr Param p_linspace[] = {{"start"}, {"stop"}, {"n"}};
constexpr Signature sig_linspace{nullptr, "linspace", p_linspace, CallKind::Function};
// n arrives as an unsigned count; zero is refused, and a single point is a one-element buffer
// holding start, with stop unused.
Result<Ref> fn_linspace(double start, double stop, uint64_t n) {
  if (n == 0) return err::ValueError("linspace: n must be >= 1");
  if (n == 1) return new_pipeline(pipe::buffer_source(&start, 1));
  // The n points span n - 1 gaps: linspace(0, 1, 5) has step 0.25.
  const double step = (stop - start) / static_cast<double>(n - 1);
  if (start == stop || step == 0.0) {
    // Equal ends (or a span too small for a non-zero step): a range with a
    // zero or NaN step (inf - inf) would be empty, while n points all equal
    // to start are meant.
    if (n > vec::MATERIALIZE_LIMIT)
      fatal(
          fmt::format("MEMORY PROTECTION: Refusing to allocate linspace for {} elements (~{} GB). Use range() "
                      "for virtual sequences.",
                      n, n / vec::ELEMENTS_PER_GB));
    // Reached only at or below MATERIALIZE_LIMIT; every one of the n doubles is set to start, so
    // linspace(2, 2, 3) gives (2.0, 2.0, 2.0).
    vec::OwnedBuffer b = vec::OwnedBuffer::allocate(static_cast<size_t>(n));
    std::fill(b.data(), b.data() + b.size(), start);
    return new_pipeline(Source::of_buffer(vec::SharedBuffer::adopt(std::move(b))));
  }
  // Half a step past the end makes the range's length rule give n.
  const double half = step * 0.5;
  // Worked number: linspace(0, 1, 5) becomes Range(0, 1.125, 0.25), and range_length takes
  // ceil(1.125 / 0.25) = ceil(4.5) = 5, whose last point is 0 + 4 * 0.25 = 1.
  return new_pipeline(Source::range(start, stop + half, step));
}

constexpr Param p_n[] = {{"n"}};
constexpr Signature sig_zeros{nullptr, "zeros", p_n, CallKind::Function};
// At 2^60 elements the byte count, 8 per double, reaches 2^63; smaller counts get a zero-filled
// buffer of n doubles.
Result<Ref> fn_zeros(uint64_t n) {
  // 2^60 values and more cannot be addressed in bytes at all.
  if (n >= (uint64_t{1} << 60)) fatal("capacity overflow");
  vec::OwnedBuffer b = vec::OwnedBuffer::zeroed(static_cast<size_t>(n));
  return new_pipeline(Source::of_buffer(vec::SharedBuffer::adopt(std::move(b))));
}

constexpr Param p_data[] = {{"data"}};
constexpr Signature sig_from_list{nullptr, "from_list", p_data, CallKind::Function};
// Errors from vector_from_any are rewritten for this argument: a pending error becomes the
// binding's error for 'data', a TypeError gets its message prefixed with "argument 'data': ", and
// any other kind passes through unchanged.
Result<Ref> fn_from_list(PyObject* data) {
  Result<vec::Storage> read = vec::vector_from_any(data);
  if (!read.ok()) {
    PyError& e = read.error();
    if (e.kind == ExceptionKind::Pending) return py::argument_error("data");
    if (e.kind == ExceptionKind::TypeError) return err::TypeError("argument 'data': {}", e.message);
    return std::move(e);
  }
  const vec::Storage& s = read.value();
  // A heap result hands its buffer to the source without another copy; any other contiguous
  // storage is copied into a new buffer.
  if (s.kind() == vec::Storage::kHeap) return new_pipeline(Source::of_buffer(s.as_heap().buffer));
  const std::span<const double> values = s.contiguous();
  return new_pipeline(pipe::buffer_source(values.data(), values.size()));
}

constexpr const char* kLoopRange =
    "A pipeline over start, start + step, ... below stop (above it for a negative\n"
    "step); with one number, 0 up to that number. Nothing is computed until a\n"
    "terminal such as sum is called.\n\n"
    ">>> loop_range(1, 4).sum()\n6.0\n>>> loop_range(5, 0, -1).to_tuple()\n(5.0, 4.0, 3.0, 2.0, 1.0)";
constexpr const char* kFromList =
    "A pipeline over a copy of a sequence of numbers.\n\n>>> from_list([1, 2, 3]).sum()\n6.0";
constexpr const char* kZeros = "A pipeline over n zeros.";
constexpr const char* kLinspace =
    "A pipeline over n evenly spaced values from start to stop, both included.\n\n"
    ">>> linspace(0, 1, 5).to_tuple()\n(0.0, 0.25, 0.5, 0.75, 1.0)";

// Kept as one object so that loop_range_row() and the module's function list hand out the same
// method row.
const py::Method kLoopRangeRow = py::method<fn_loop_range, sig_loop_range>(kLoopRange);

// ---- Vector.lazy ------------------------------------------------------------------

// A Heap vector hands over its own buffer (copy-on-write keeps it stable);
// other forms are copied into a new buffer, virtual ones only up to the
// materialisation limit.
constexpr Signature sig_lazy{"Vector", "lazy", {}};
// The shared borrow on the Vector lasts while its storage is read or copied.
Result<Ref> m_lazy(vec::VectorObject* self) {
  auto guard = ZTRY(py::SharedBorrow::take(self->borrow));
  const vec::Storage& s = self->value;
  switch (s.kind()) {
    case vec::Storage::kHeap: return new_pipeline(Source::of_buffer(s.as_heap().buffer));
    case vec::Storage::kInline: {
      const std::span<const double> values = s.contiguous();
      return new_pipeline(pipe::buffer_source(values.data(), values.size()));
    }
    // Any other storage kind, a range or a projected vector by the message below, is materialised
    // into an owned buffer; above MATERIALIZE_LIMIT it is refused through fatal before any
    // allocation.
    default: {
      const uint64_t n = s.len();
      if (n > vec::MATERIALIZE_LIMIT)
        fatal(fmt::format("MEMORY PROTECTION: Refusing to create lazy pipeline for {} of {} elements (~{} GB).",
                          s.kind() == vec::Storage::kRange ? "range" : "projected vector", n,
                          n / vec::ELEMENTS_PER_GB));
      return new_pipeline(Source::of_buffer(vec::SharedBuffer::adopt(vec::materialize_owned(s))));
    }
  }
}

}  // namespace

// The LazyPipeline type object built by build_pipeline; new_pipeline creates every instance of it.
py::TypeHandle pipeline_type{build_pipeline};

const py::Method& loop_range_row() { return kLoopRangeRow; }

// Adds lazy to the Vector class's method rows, so the Vector type gains a method defined in this
// file.
void add_vector_members(vec::Rows& rows) {
  rows.methods.push_back(py::method<scalar::m_lazy, scalar::sig_lazy>(
      "A LazyPipeline over the elements; a heap vector shares its buffer\n"
      "without a copy.\n\n>>> Vector([1, 2, 3]).lazy().mul(2).sum()\n12.0"));
}

Status add_pipeline_functions(PyObject* m) {
  static const py::Method rows[] = {
      py::method<fn_from_list, sig_from_list>(kFromList),
      py::method<fn_zeros, sig_zeros>(kZeros),
      py::method<fn_linspace, sig_linspace>(kLinspace),
  };
  // loop_range is listed first, then from_list, zeros and linspace; the order array holds copies
  // of the rows for one module_add_functions call.
  const py::Method order[] = {loop_range_row(), rows[0], rows[1], rows[2]};
  return py::module_add_functions(m, order);
}

}  // namespace zorva::scalar
