// LazyPipeline's engine: a numeric source, a list of element-wise steps, and
// the terminals that run the whole chain in one fused pass. Plain C++: no
// Python here.
//
// Element i of a pipeline is source element i passed through the steps in
// list order; a filter step that rejects it drops it (later steps are not
// applied). The kept elements, in source order, are what every terminal
// consumes. Evaluation works on blocks of 64 source elements, one step at a
// time over the block (the maths library's array forms give the same bits as
// its scalar forms), with rejected elements compacted out in order; so a
// block gives exactly the values and the order of element-by-element work.
#pragma once
#include <cstdint>
#include <vector>

#include "vector/storage.hpp"

namespace zorva::pipe {

// Terminals over at least this many source elements run on the worker pool,
// one chunk of ceil(n / T) source elements per pool thread.
inline constexpr uint64_t PIPELINE_PARALLEL_THRESHOLD = 10'000;
inline constexpr size_t kBlock = 64;

enum class StepKind : uint64_t {
  Sin = 0,
  Cos = 1,
  Sqrt = 2,
  Abs = 3,
  Exp = 4,
  Add = 5,
  Mul = 6,
  Sub = 7,
  Div = 8,
  FilterGt = 9,
  FilterLt = 10,
  FilterFinite = 11,
};

inline bool is_filter(StepKind k) noexcept { return k >= StepKind::FilterGt; }

struct Step {
  StepKind kind;
  double value = 0.0;  // the operand of Add .. FilterLt; unread by the others
};

// Where element i comes from: start + step * i (Range), or buffer[i].
struct Source {
  enum Kind : uint8_t { kRange = 0, kBuffer = 1 };
  Kind kind = kRange;
  double start = 0.0, stop = 0.0, step = 1.0;  // Range only
  vec::BufferRef buffer;                       // Buffer only, never written

  static Source range(double start, double stop, double step) {
    Source s;
    s.kind = kRange;
    s.start = start;
    s.stop = stop;
    s.step = step;
    return s;
  }
  static Source of_buffer(vec::BufferRef b) {
    Source s;
    s.kind = kBuffer;
    s.buffer = std::move(b);
    return s;
  }
};

struct Pipeline {
  Source source;
  std::vector<Step> steps;

  // The same source, a copy of the steps plus `s`.
  Pipeline with(Step s) const {
    Pipeline p{source, {}};
    p.steps.reserve(steps.size() + 1);
    p.steps.insert(p.steps.end(), steps.begin(), steps.end());
    p.steps.push_back(s);
    return p;
  }
};

// ceil((stop - start) / step) as a count: 0 when not positive or NaN, the
// largest count when beyond it. A range's length is never stored.
uint64_t range_length(double start, double stop, double step) noexcept;
// The number of source elements (filters are not considered).
uint64_t source_length(const Source& s) noexcept;

// A Buffer source holding `values` (copied).
Source buffer_source(const double* values, size_t n);

// ---- terminals ---------------------------------------------------------------
// Each runs sequentially below PIPELINE_PARALLEL_THRESHOLD source elements
// and by the chunk plan from it on, partial results combined in chunk order.

struct Welford {
  double mean = 0.0, m2 = 0.0;
  uint64_t count = 0;
};

double sum(const Pipeline& p);
// max and min: NaN for an empty source; -inf / +inf when nothing is kept.
double max(const Pipeline& p);
double min(const Pipeline& p);
Welford welford(const Pipeline& p);
double mean(const Pipeline& p);      // NaN when nothing is kept
double variance(const Pipeline& p);  // population variance; NaN when nothing is kept

// The kept values in order, in a buffer of exactly that many values. A Range
// source above MATERIALIZE_LIMIT elements is refused (fatal error) before
// anything is reserved; allocation failures throw std::bad_alloc.
vec::OwnedBuffer collect(const Pipeline& p);

// Range operations over the source indices [first, end), sequential.
double sum_range(const Pipeline& p, uint64_t first, uint64_t end);
Welford welford_range(const Pipeline& p, uint64_t first, uint64_t end);
Welford welford_merge(const Welford& a, const Welford& b) noexcept;

}  // namespace zorva::pipe
