// The Vector constructors from numbers: constant vectors, arithmetic
// sequences and random vectors, as functions of the vector submodule and
// static methods of Vector.
#include <cmath>
#include <optional>

#include "vector/engine.hpp"
#include "vector/random.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;

namespace {

// Parameter lists shared between each module function and its static counterpart, so both forms
// take the same names; p_n serves zeros, ones, rand and randn, including the static method random.
constexpr Param p_n[] = {{"n"}};
constexpr Param p_full[] = {{"n"}, {"val"}};
// stop and step may be left out; make_arange reads a missing stop as the one-number form and
// replaces a missing step with 1.0 through value_or.
constexpr Param p_arange[] = {{"start"}, {"stop", ParamKind::Optional, "None"}, {"step", ParamKind::Optional, "1.0"}};
constexpr Param p_linspace[] = {{"start"}, {"stop"}, {"num"}};
constexpr Param p_seeded[] = {{"n"}, {"seed"}};

// Each constructor here builds the storage first and returns new_vector_object's result for it
// unchanged, so a failure there reaches Python through the Result.
Result<Ref> make_full(uint64_t n, double v) { return new_vector_object(vector_full(n, v)); }

// The module's arange and range refuse a zero step; the static methods give
// the empty vector for it. A count up to 2^64 - 1 gives a virtual range
// (one longer than a signed 64-bit length reports its count through `size`,
// len() raising OverflowError); a larger one (an infinite span, a tiny step
// over a wide one) is refused rather than clipped to a wrong length.
template <bool kRefuseZeroStep>
Result<Ref> make_arange(double start, std::optional<double> stop_arg, py::Given<double> step_arg, const char* name) {
  // has_stop is taken before value_or turns a missing stop into 0.0, which could not be told apart
  // from an explicit stop of 0 afterwards.
  const bool has_stop = stop_arg.has_value();
  double stop = stop_arg.value_or(0.0);
  double step = step_arg.value_or(1.0);
  // The zero step is handled before the division below, where (end - first) / 0 would give an
  // infinite or NaN count.
  if (step == 0.0) {
    if (kRefuseZeroStep) return err::ValueError("step cannot be zero");
    return new_vector_object(empty_storage());
  }
  // With one number the span is 0 to that number: arange(5) gives first 0, end 5, count ceil(5 /
  // 1) = 5; arange(1, 2, 0.25) gives ceil(1 / 0.25) = 4 elements, as the docstring shows.
  const double first = has_stop ? start : 0.0;
  const double end = has_stop ? stop : start;
  const double count = std::ceil((end - first) / step);
  // 18446744073709551616.0 is 2^64, exactly representable as a double, so any count that no 64-bit
  // unsigned length can hold is refused; an infinite span gives an infinite count and lands here.
  // The caller's name goes into the message, e.g. "range: too many elements".
  if (count >= 18446744073709551616.0) return err::OverflowError("{}: too many elements", name);
  // vector_arange receives the caller's start, stop and has_stop, not first and end; the count
  // above only decides whether the call is allowed.
  return new_vector_object(vector_arange(start, has_stop, stop, step));
}

// The parameters of arange and range.
#define ZORVA_ARANGE_PARAMS double start, std::optional<double> stop, py::Given<double> step
// The module forms pass true, so a zero step raises ValueError; the static forms pass false and
// give the empty vector. The last argument only selects the name used in the overflow message.
Result<Ref> fn_arange(ZORVA_ARANGE_PARAMS) { return make_arange<true>(start, stop, step, "arange"); }
Result<Ref> fn_range(ZORVA_ARANGE_PARAMS) { return make_arange<true>(start, stop, step, "range"); }
Result<Ref> st_arange(ZORVA_ARANGE_PARAMS) { return make_arange<false>(start, stop, step, "arange"); }
Result<Ref> st_range(ZORVA_ARANGE_PARAMS) { return make_arange<false>(start, stop, step, "range"); }
#undef ZORVA_ARANGE_PARAMS

// By the formula in kLinspace, linspace(0, 1, 5) spaces by (1 - 0) / 4 = 0.25, giving 0, 0.25,
// 0.5, 0.75 and 1.
Result<Ref> make_linspace(double start, double stop, uint64_t num) {
  return new_vector_object(vector_linspace(start, stop, num));
}

// Constructors of the shape f(n) and f(n, seed).
template <Storage (*F)(uint64_t)>
Result<Ref> from_count(uint64_t n) {
  // F is a compile-time function pointer, so each instantiation is a separate plain function that
  // py::method can take as a template argument; one template serves zeros, ones, rand and randn.
  return new_vector_object(F(n));
}

// The seeded form of from_count, instantiated for vector_rand_seeded and vector_randn_seeded.
template <Storage (*F)(uint64_t, uint64_t)>
Result<Ref> from_count_seed(uint64_t n, uint64_t seed) {
  return new_vector_object(F(n, seed));
}

// Module functions.
constexpr Signature sig_zeros{nullptr, "zeros", p_n, CallKind::Function};
// Module signatures have no class name and CallKind::Function; the static ones below name "Vector"
// and use CallKind::Static.
constexpr Signature sig_ones{nullptr, "ones", p_n, CallKind::Function};
constexpr Signature sig_full{nullptr, "full", p_full, CallKind::Function};
constexpr Signature sig_arange{nullptr, "arange", p_arange, CallKind::Function};
constexpr Signature sig_range{nullptr, "range", p_arange, CallKind::Function};
constexpr Signature sig_linspace{nullptr, "linspace", p_linspace, CallKind::Function};
constexpr Signature sig_rand{nullptr, "rand", p_n, CallKind::Function};
constexpr Signature sig_randn{nullptr, "randn", p_n, CallKind::Function};
constexpr Signature sig_rand_seeded{nullptr, "rand_seeded", p_seeded, CallKind::Function};
constexpr Signature sig_randn_seeded{nullptr, "randn_seeded", p_seeded, CallKind::Function};

// Static methods.
constexpr Signature st_sig_zeros{"Vector", "zeros", p_n, CallKind::Static};
constexpr Signature st_sig_ones{"Vector", "ones", p_n, CallKind::Static};
constexpr Signature st_sig_full{"Vector", "full", p_full, CallKind::Static};
// The static counterpart of the module's rand is registered under the name random, with the same
// docstring kRand.
constexpr Signature st_sig_random{"Vector", "random", p_n, CallKind::Static};
constexpr Signature st_sig_randn{"Vector", "randn", p_n, CallKind::Static};
constexpr Signature st_sig_rand_seeded{"Vector", "rand_seeded", p_seeded, CallKind::Static};
constexpr Signature st_sig_arange{"Vector", "arange", p_arange, CallKind::Static};
constexpr Signature st_sig_range{"Vector", "range", p_arange, CallKind::Static};
constexpr Signature st_sig_linspace{"Vector", "linspace", p_linspace, CallKind::Static};

// The static methods' examples call them through Vector, the module
// functions' by their bare names, so that each runs where it is read.
constexpr const char* kZeros = "A vector of n zeros.\n\n>>> zeros(3)\nVector([0.0000, 0.0000, 0.0000])";
// Module and static docstrings differ only in how the example calls the constructor.
constexpr const char* kZerosStatic = "A vector of n zeros.\n\n>>> Vector.zeros(3)\nVector([0.0000, 0.0000, 0.0000])";
// kOnes has no example, so a single text serves both the module function and the static method.
constexpr const char* kOnes = "A vector of n ones.";
constexpr const char* kFull = "A vector of n copies of val.\n\n>>> full(2, 7)\nVector([7.0000, 7.0000])";
constexpr const char* kFullStatic = "A vector of n copies of val.\n\n>>> Vector.full(2, 7)\nVector([7.0000, 7.0000])";
constexpr const char* kArangeModule =
    "The arithmetic sequence start, start + step, ... below stop (above it for a\n"
    "negative step); with one number, 0 up to that number. Sequences of more than\n"
    "8,192 elements are virtual: their elements are computed when read.\n"
    "ValueError for a zero step.\n\n>>> arange(1, 2, 0.25)\nVector([1.0000, 1.2500, 1.5000, 1.7500])";
// range and arange differ only in the name given in the overflow message.
constexpr const char* kRangeModule = "The same as arange.";
constexpr const char* kArangeStatic =
    "The arithmetic sequence start, start + step, ... below stop (above it for a\n"
    "negative step); with one number, 0 up to that number. Sequences of more than\n"
    "8,192 elements are virtual: their elements are computed when read. A zero\n"
    "step gives the empty vector.\n\n>>> Vector.arange(5)\nVector([0.0000, 1.0000, 2.0000, 3.0000, 4.0000])";
constexpr const char* kRangeStatic = "The same as Vector.arange.";
constexpr const char* kLinspace =
    "num evenly spaced values from start to stop, both included; element i is\n"
    "start + i * (stop - start) / (num - 1).\n\n>>> linspace(0, 1, 5)\n"
    "Vector([0.0000, 0.2500, 0.5000, 0.7500, 1.0000])";
constexpr const char* kLinspaceStatic =
    "num evenly spaced values from start to stop, both included; element i is\n"
    "start + i * (stop - start) / (num - 1).\n\n>>> Vector.linspace(0, 1, 5)\n"
    "Vector([0.0000, 0.2500, 0.5000, 0.7500, 1.0000])";
constexpr const char* kRand = "n uniform random values in [0, 1), not reproducible.";
constexpr const char* kRandn = "n standard normal random values, not reproducible.";
// kRandSeeded and kRandnSeeded describe the same guarantees for the uniform and the normal
// generators.
constexpr const char* kRandSeeded =
    "n uniform random values in [0, 1) from `seed`: the same values on every call,\n"
    "and a shorter vector from one seed is the start of a longer one.";
constexpr const char* kRandnSeeded =
    "n standard normal random values from `seed`: the same values on every call,\n"
    "and a shorter vector from one seed is the start of a longer one.";

}  // namespace

// Appends six rows to the end of the module's function table, keeping any rows already there; the
// random constructors are added separately by add_random_functions.
void add_constructor_functions(Functions& rows) {
  rows.insert(rows.end(), {
                              py::method<from_count<vector_zeros>, sig_zeros>(kZeros),
                              py::method<from_count<vector_ones>, sig_ones>(kOnes),
                              py::method<make_full, sig_full>(kFull),
                              py::method<fn_arange, sig_arange>(kArangeModule),
                              py::method<fn_range, sig_range>(kRangeModule),
                              py::method<make_linspace, sig_linspace>(kLinspace),
                          });
}

void add_random_functions(Functions& rows) {
  rows.insert(rows.end(), {
                              py::method<from_count<vector_rand>, sig_rand>(kRand),
                              py::method<from_count<vector_randn>, sig_randn>(kRandn),
                              py::method<from_count_seed<vector_rand_seeded>, sig_rand_seeded>(kRandSeeded),
                              py::method<from_count_seed<vector_randn_seeded>, sig_randn_seeded>(kRandnSeeded),
                          });
}

// Appends nine static methods to Vector's method rows; randn_seeded has no row here, so it exists
// only as a module function.
void add_constructor_members(Rows& rows) {
  rows.methods.insert(rows.methods.end(),
                      {
                          py::method<from_count<vector_zeros>, st_sig_zeros>(kZerosStatic),
                          py::method<from_count<vector_ones>, st_sig_ones>(kOnes),
                          py::method<make_full, st_sig_full>(kFullStatic),
                          py::method<from_count<vector_rand>, st_sig_random>(kRand),
                          py::method<from_count<vector_randn>, st_sig_randn>(kRandn),
                          py::method<from_count_seed<vector_rand_seeded>, st_sig_rand_seeded>(kRandSeeded),
                          py::method<st_arange, st_sig_arange>(kArangeStatic),
                          py::method<st_range, st_sig_range>(kRangeStatic),
                          py::method<make_linspace, st_sig_linspace>(kLinspaceStatic),
                      });
}

}  // namespace zorva::vec
