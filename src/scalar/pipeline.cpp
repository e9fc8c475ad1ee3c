// The fused evaluation of a LazyPipeline: blocks of 64 source elements go
// through the steps one step at a time, rejected elements compacted out in
// order, and the kept values are consumed at once by the terminal. Terminals
// over 10,000 source elements or more split the source into one chunk per
// pool thread and combine the chunk results in chunk order.
#include "scalar/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/pool.hpp"
#include "vector/ops.hpp"

namespace zorva::pipe {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this index every i + j (j < 64) is exactly an f64, so the index can be
// formed by an f64 addition (the same value as converting i + j).
constexpr uint64_t kExactIndex = (uint64_t{1} << 53) - kBlock;

struct Iota {
  double v[kBlock];
  constexpr Iota() : v() {
    for (size_t j = 0; j < kBlock; ++j) v[j] = static_cast<double>(j);
  }
};
constexpr Iota kIota{};

void load_source(const Source& s, uint64_t i0, size_t m, double* buf) noexcept {
  if (s.kind == Source::kBuffer) {
    std::memcpy(buf, s.buffer->data() + i0, m * sizeof(double));
    return;
  }
  const double start = s.start, step = s.step;
  if (i0 < kExactIndex) {
    const double base = static_cast<double>(i0);
    for (size_t j = 0; j < m; ++j) {
      double p = (base + kIota.v[j]) * step;
      buf[j] = start + p;
    }
  } else {
    for (size_t j = 0; j < m; ++j) buf[j] = vec::range_at(start, step, i0 + j);
  }
}

// Keeps, in order, the values for which keep(x) holds; returns their count.
template <class Keep>
size_t compact(double* buf, size_t k, Keep keep) noexcept {
  size_t w = 0;
  for (size_t j = 0; j < k; ++j) {
    const double x = buf[j];
    buf[w] = x;
    w += keep(x) ? 1 : 0;
  }
  return w;
}

// Source indices [i0, i0 + m), m <= kBlock, through every step; the kept
// values end up in buf[0 .. returned count).
size_t eval_block(const Step* steps, size_t nsteps, const Source& src, uint64_t i0, size_t m, double* buf) noexcept {
  load_source(src, i0, m, buf);
  size_t k = m;
  for (size_t s = 0; s < nsteps && k != 0; ++s) {
    const double v = steps[s].value;
    switch (steps[s].kind) {
      // The map steps are rows of the element-operation table, through its
      // dispatched loops, so a pipeline gives the bits of the Vector maps.
      case StepKind::Sin: vec::apply_array({vec::MapOp::Sin}, buf, buf, k); break;
      case StepKind::Cos: vec::apply_array({vec::MapOp::Cos}, buf, buf, k); break;
      case StepKind::Sqrt: vec::apply_array({vec::MapOp::Sqrt}, buf, buf, k); break;
      case StepKind::Abs: vec::apply_array({vec::MapOp::Abs}, buf, buf, k); break;
      case StepKind::Exp: vec::apply_array({vec::MapOp::Exp}, buf, buf, k); break;
      case StepKind::Add: vec::apply_array({vec::MapOp::AddScalar, v}, buf, buf, k); break;
      case StepKind::Mul: vec::apply_array({vec::MapOp::MulScalar, v}, buf, buf, k); break;
      case StepKind::Sub: vec::apply_array({vec::MapOp::SubScalar, v}, buf, buf, k); break;
      case StepKind::Div: vec::apply_array({vec::MapOp::DivScalar, v}, buf, buf, k); break;
      // Ordered comparisons: a NaN element or operand is kept.
      case StepKind::FilterGt: k = compact(buf, k, [v](double x) { return !(x <= v); }); break;
      case StepKind::FilterLt: k = compact(buf, k, [v](double x) { return !(x >= v); }); break;
      case StepKind::FilterFinite: k = compact(buf, k, [](double x) { return std::isfinite(x); }); break;
    }
  }
  return k;
}

// Calls consume(values, count) for the kept values of each block of
// [first, end), in index order.
template <class Consume>
void run_range(const Pipeline& p, uint64_t first, uint64_t end, Consume&& consume) {
  alignas(64) double buf[kBlock];
  const Step* steps = p.steps.data();
  const size_t nsteps = p.steps.size();
  for (uint64_t i = first; i < end;) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(kBlock, end - i));
    const size_t k = eval_block(steps, nsteps, p.source, i, m, buf);
    if (k != 0) consume(static_cast<const double*>(buf), k);
    i += m;
  }
}

// Chunk k of the chunk plan: [k*c, min((k+1)*c, n)), c = ceil(n / T), empty
// past the end; formed without overflow for any n.
void chunk_bounds(uint64_t n, uint64_t chunks, uint64_t k, uint64_t& b, uint64_t& e) noexcept {
  const uint64_t c = n / chunks + (n % chunks != 0);
  const unsigned __int128 lo = static_cast<unsigned __int128>(k) * c;
  const unsigned __int128 hi = lo + c;
  b = lo >= n ? n : static_cast<uint64_t>(lo);
  e = hi >= n ? n : static_cast<uint64_t>(hi);
}

// The terminal driver: op(first, end) over [0, n) below the threshold, else
// over each chunk on the pool, the chunk results merged left to right.
template <class T, class Op, class Merge>
T run(const Pipeline& p, T identity, Op op, Merge merge) {
  const uint64_t n = source_length(p.source);
  if (n < PIPELINE_PARALLEL_THRESHOLD) return op(0, n);
  const size_t chunks = std::max<size_t>(1, pool::threads());
  std::vector<T> partial(chunks, identity);
  pool::for_parts(chunks, 1, [&](size_t, size_t kb, size_t ke) {
    for (size_t k = kb; k < ke; ++k) {
      uint64_t b, e;
      chunk_bounds(n, chunks, k, b, e);
      if (b < e) partial[k] = op(b, e);
    }
  });
  T acc = std::move(partial[0]);
  for (size_t k = 1; k < chunks; ++k) acc = merge(std::move(acc), std::move(partial[k]));
  return acc;
}

double max_range(const Pipeline& p, uint64_t first, uint64_t end) {
  double r = -kInf;
  run_range(p, first, end, [&](const double* v, size_t k) {
    for (size_t j = 0; j < k; ++j)
      if (v[j] > r) r = v[j];
  });
  return r;
}

double min_range(const Pipeline& p, uint64_t first, uint64_t end) {
  double r = kInf;
  run_range(p, first, end, [&](const double* v, size_t k) {
    for (size_t j = 0; j < k; ++j)
      if (v[j] < r) r = v[j];
  });
  return r;
}

// The kept values of [first, end), room reserved for the whole range.
struct Collected {
  vec::OwnedBuffer values;
  size_t len = 0;
};

Collected collect_range(const Pipeline& p, uint64_t first, uint64_t end) {
  Collected c;
  c.values = vec::OwnedBuffer::allocate(static_cast<size_t>(end - first));
  double* out = c.values.data();
  run_range(p, first, end, [&](const double* v, size_t k) {
    std::memcpy(out + c.len, v, k * sizeof(double));
    c.len += k;
  });
  return c;
}

// A buffer of exactly c.len values (the reserved one when it is full).
vec::OwnedBuffer exact(Collected&& c) {
  if (c.len == c.values.size()) return std::move(c.values);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(c.len);
  if (c.len) std::memcpy(out.data(), c.values.data(), c.len * sizeof(double));
  return out;
}

}  // namespace

uint64_t range_length(double start, double stop, double step) noexcept {
  const double q = std::ceil((stop - start) / step);
  if (!(q > 0)) return 0;  // also NaN
  if (q >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(q);
}

uint64_t source_length(const Source& s) noexcept {
  if (s.kind == Source::kBuffer) return s.buffer ? s.buffer->size() : 0;
  return range_length(s.start, s.stop, s.step);
}

Source buffer_source(const double* values, size_t n) {
  vec::OwnedBuffer b = vec::OwnedBuffer::allocate(n);
  if (n) std::memcpy(b.data(), values, n * sizeof(double));
  return Source::of_buffer(vec::SharedBuffer::adopt(std::move(b)));
}

double sum_range(const Pipeline& p, uint64_t first, uint64_t end) {
  double s = 0.0;
  run_range(p, first, end, [&](const double* v, size_t k) {
    for (size_t j = 0; j < k; ++j) s += v[j];
  });
  return s;
}

Welford welford_range(const Pipeline& p, uint64_t first, uint64_t end) {
  Welford w;
  run_range(p, first, end, [&](const double* v, size_t k) {
    for (size_t j = 0; j < k; ++j) {
      const double x = v[j];
      w.count += 1;
      const double d = x - w.mean;
      w.mean += d / static_cast<double>(w.count);
      w.m2 += d * (x - w.mean);
    }
  });
  return w;
}

Welford welford_merge(const Welford& a, const Welford& b) noexcept {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  const uint64_t n = a.count + b.count;
  const double na = static_cast<double>(a.count), nb = static_cast<double>(b.count), nn = static_cast<double>(n);
  const double d = b.mean - a.mean;
  Welford r;
  r.mean = a.mean + d * (nb / nn);
  r.m2 = (a.m2 + b.m2) + (d * d) * ((na * nb) / nn);
  r.count = n;
  return r;
}

double sum(const Pipeline& p) {
  return run<double>(
      p, 0.0, [&](uint64_t b, uint64_t e) { return sum_range(p, b, e); }, [](double a, double b) { return a + b; });
}

double max(const Pipeline& p) {
  if (source_length(p.source) == 0) return kNaN;
  return run<double>(
      p, -kInf, [&](uint64_t b, uint64_t e) { return max_range(p, b, e); },
      [](double a, double b) { return std::fmax(a, b); });
}

double min(const Pipeline& p) {
  if (source_length(p.source) == 0) return kNaN;
  return run<double>(
      p, kInf, [&](uint64_t b, uint64_t e) { return min_range(p, b, e); },
      [](double a, double b) { return std::fmin(a, b); });
}

Welford welford(const Pipeline& p) {
  return run<Welford>(
      p, Welford{}, [&](uint64_t b, uint64_t e) { return welford_range(p, b, e); },
      [](const Welford& a, const Welford& b) { return welford_merge(a, b); });
}

double mean(const Pipeline& p) {
  const Welford w = welford(p);
  return w.count == 0 ? kNaN : w.mean;
}

double variance(const Pipeline& p) {
  const Welford w = welford(p);
  return w.count == 0 ? kNaN : w.m2 / static_cast<double>(w.count);
}

vec::OwnedBuffer collect(const Pipeline& p) {
  const uint64_t n = source_length(p.source);
  // A virtual range is never turned into a buffer above the limit: the room
  // for the result would be reserved from a count nothing has checked.
  if (p.source.kind == Source::kRange && n > vec::MATERIALIZE_LIMIT)
    vec::refuse_materialize(vec::Storage(vec::Range{p.source.start, p.source.step, n}));
  if (n < PIPELINE_PARALLEL_THRESHOLD) return exact(collect_range(p, 0, n));
  const size_t chunks = std::max<size_t>(1, pool::threads());
  std::vector<Collected> parts(chunks);
  pool::for_parts(chunks, 1, [&](size_t, size_t kb, size_t ke) {
    for (size_t k = kb; k < ke; ++k) {
      uint64_t b, e;
      chunk_bounds(n, chunks, k, b, e);
      if (b < e) parts[k] = collect_range(p, b, e);
    }
  });
  if (chunks == 1) return exact(std::move(parts[0]));
  size_t total = 0;
  for (const Collected& c : parts) total += c.len;
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(total);
  size_t at = 0;
  for (Collected& c : parts) {
    if (c.len) std::memcpy(out.data() + at, c.values.data(), c.len * sizeof(double));
    at += c.len;
    c.values = vec::OwnedBuffer();
  }
  return out;
}

}  // namespace zorva::pipe
