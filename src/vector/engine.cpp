/*
 * Builds the engine's result storages: element-wise maps and zips, filled vectors, arange and
 * linspace, head, chunks and the text form. Most operations pick the result's form by length: up
 * to INLINE_CAPACITY values held inline, up to MATERIALIZE_LIMIT a computed heap buffer, and
 * beyond that a Projected storage over an element function, a virtual Range, or a fatal refusal.
 * Long loops go through for_chunks, which runs on the calling thread below PARALLEL_THRESHOLD and
 * otherwise splits the indices over the pool, each part writing only its own slots.
 */
#include "vector/engine.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "vector/elementfn.hpp"

namespace zorva::vec {

namespace {
// Parts shorter than this cost more to schedule than to compute.
constexpr size_t kMinPart = 2048;

// Memory-bound operations (one addition or comparison per element) cost
// less than waking the pool until far longer inputs; their parts are longer,
// so short inputs run on the calling thread. Every element is written to its
// own slot either way, so the results are the same.
constexpr size_t kMinCheapPart = 16384;

// Calls body(lo, hi) over parts that together cover [0, n); below PARALLEL_THRESHOLD that is a
// single call (0, n), even for n == 0. min_part is passed to pool::for_range as the shortest part
// length.
template <class Body>
void for_chunks(size_t n, Body body, size_t min_part = kMinPart) {
  if (n < PARALLEL_THRESHOLD) {
    body(size_t{0}, n);
    return;
  }
  pool::for_range(n, min_part, [&](size_t b, size_t e) { body(b, e); });
}

// The GB figure uses integer division, so a count below ELEMENTS_PER_GB reports 0 GB.
[[noreturn, gnu::cold]] void refuse_allocate(const char* what, uint64_t n, const char* tail = "") {
  fatal(fmt::format("MEMORY PROTECTION: Refusing to allocate {} for {} elements (~{} GB).{}", what, n,
                    n / ELEMENTS_PER_GB, tail));
}
}  // namespace

// Each slot comes from its own index through range_at rather than by adding step repeatedly, so
// every part can start at any index on its own.
void fill_range(double start, double step, double* out, size_t n) {
  for_chunks(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = range_at(start, step, i);
  });
}

namespace {
// n <= INLINE_CAPACITY values computed by fill(values) straight into a
// storage that holds them itself (one named result: built in the caller's
// place).
template <class Fill>
Storage inline_storage(uint64_t n, Fill fill) {
  Storage s;  // an inline storage of zeros
  Inline& in = s.as_inline();
  // Callers keep n within INLINE_CAPACITY; a larger n would be truncated by this cast.
  in.len = static_cast<uint32_t>(n);
  fill(in.values);
  return s;
}
}  // namespace

Storage vector_map(const Storage& src, const MapStep& step) {
  switch (src.kind()) {
    case Storage::kInline: {
      const Inline& in = src.as_inline();
      return inline_storage(in.len, [&](double* o) {
        for (uint32_t i = 0; i < in.len; ++i) o[i] = apply(step, in.values[i]);
      });
    }
    case Storage::kHeap: {
      const SharedBuffer& b = *src.as_heap().buffer;
      const size_t n = b.size();
      // Above the limit no buffer is allocated: the map function keeps src and computes elements
      // when asked.
      if (n > MATERIALIZE_LIMIT) return Storage(Projected{n, make_map_fn(src, step)});
      OwnedBuffer out = OwnedBuffer::allocate(n);
      const double* in = b.data();
      double* o = out.data();
      for_chunks(
          n, [&](size_t lo, size_t hi) { apply_array(step, in + lo, o + lo, hi - lo); },
          cheap(step) ? kMinCheapPart : kMinPart);
      return storage_from_buffer(std::move(out));
    }
    case Storage::kRange: {
      const Range& r = src.as_range();
      if (r.len > MATERIALIZE_LIMIT) return Storage(Projected{r.len, make_map_fn(src, step)});
      OwnedBuffer out = OwnedBuffer::allocate(r.len);
      double* o = out.data();
      for_chunks(
          r.len,
          [&](size_t lo, size_t hi) {
            // Each part first writes its own range values, then applies the step to them in place,
            // so no second buffer is needed.
            for (size_t i = lo; i < hi; ++i) o[i] = range_at(r.start, r.step, i);
            apply_array(step, o + lo, o + lo, hi - lo);
          },
          cheap(step) ? kMinCheapPart : kMinPart);
      return storage_from_buffer(std::move(out));
    }
    // Projected sources land here; make_map_fn flattens a map over a map into one list of steps.
    default: return Storage(Projected{src.len(), make_map_fn(src, step)});
  }
}

Storage vector_zip(PairOp op, const Storage& a, const Storage& b) {
  // The length comes from a alone; callers must pass operands of equal length.
  const uint64_t n = a.len();
  if (n > MATERIALIZE_LIMIT) return Storage(Projected{n, make_pair_fn(op, a, b)});
  OwnedBuffer sa, sb;
  // A virtual operand may be evaluated into the scratch buffer, so sa and sb stay alive until the
  // result is built.
  std::span<const double> x = materialize(a, sa);
  std::span<const double> y = materialize(b, sb);
  // Small results are copied inline even though both operands were materialized first.
  if (n <= INLINE_CAPACITY)
    return inline_storage(n, [&](double* o) { apply_pair_array(op, x.data(), y.data(), o, n); });
  OwnedBuffer out = OwnedBuffer::allocate(n);
  double* o = out.data();
  for_chunks(
      n, [&](size_t lo, size_t hi) { apply_pair_array(op, x.data() + lo, y.data() + lo, o + lo, hi - lo); },
      cheap(op) ? kMinCheapPart : kMinPart);
  return storage_from_buffer(std::move(out));
}

namespace {
Storage filled(uint64_t n, double value, const char* what) {
  if (n <= INLINE_CAPACITY) {
    Inline s;
    s.len = static_cast<uint32_t>(n);
    for (uint64_t i = 0; i < n; ++i) s.values[i] = value;
    return Storage(s);
  }
  // Reached only above INLINE_CAPACITY, so small counts are never refused.
  if (n > MATERIALIZE_LIMIT) refuse_allocate(what, n);
  // A +0.0 fill can use a zeroed allocation; -0.0 compares equal to 0.0, so signbit sends it to
  // the explicit fill to keep its sign.
  if (value == 0.0 && !std::signbit(value)) return Storage(Heap{SharedBuffer::adopt(OwnedBuffer::zeroed(n))});
  OwnedBuffer b = OwnedBuffer::allocate(n);
  double* o = b.data();
  for_chunks(n, [&](size_t lo, size_t hi) { std::fill(o + lo, o + hi, value); });
  return Storage(Heap{SharedBuffer::adopt(std::move(b))});
}
}  // namespace

Storage vector_zeros(uint64_t n) { return filled(n, 0.0, "zeros"); }
Storage vector_ones(uint64_t n) { return filled(n, 1.0, "ones"); }
Storage vector_full(uint64_t n, double value) { return filled(n, value, "filled vector"); }

Storage vector_arange(double start, bool has_stop, double stop, double step) {
  double first = has_stop ? start : 0.0;
  double end = has_stop ? stop : start;
  if (step == 0.0) return empty_storage();
  // For example start 0, stop 10 and step 3 give ceil(3.33) = 4 values: 0, 3, 6, 9. A step
  // pointing away from the end gives a count of zero or less.
  double c = std::ceil((end - first) / step);
  if (!(c > 0)) return empty_storage();  // also NaN
  // Counts of 2^64 or more, including an infinite one, are clamped, because casting such a double
  // to uint64_t is undefined.
  uint64_t count = c >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(c);
  // Long sequences stay a virtual Range and allocate nothing.
  if (count > RANGE_VIRTUAL_THRESHOLD) return Storage(Range{first, step, count});
  OwnedBuffer b = materialize_range_values(first, step, 0, count);
  return storage_from_buffer(std::move(b));
}

Storage vector_linspace(double start, double stop, uint64_t n) {
  if (n == 0) return empty_storage();
  // Handled apart because the step divides by n - 1.
  if (n == 1) {
    Inline s;
    s.len = 1;
    s.values[0] = start;
    return Storage(s);
  }
  if (n > MATERIALIZE_LIMIT) refuse_allocate("linspace", n, " Use range() for virtual sequences.");
  // For example 0 to 1 with n = 5 gives step 0.25: 0, 0.25, 0.5, 0.75, 1; the last value is
  // computed, not copied from stop.
  double step = (stop - start) / static_cast<double>(n - 1);
  OwnedBuffer b = OwnedBuffer::allocate(n);
  fill_range(start, step, b.data(), n);
  return storage_from_buffer(std::move(b));
}

Storage vector_head(const Storage& s, uint64_t n) {
  // A virtual source computes only the elements asked for.
  const uint64_t len = s.len();
  const uint64_t k = n < len ? n : len;
  if (s.kind() == Storage::kRange) {
    const Range& r = s.as_range();
    if (k > MATERIALIZE_LIMIT) refuse_materialize(s);
    return storage_from_buffer(materialize_range_values(r.start, r.step, 0, k));
  }
  if (s.kind() == Storage::kProjected) {
    if (k > MATERIALIZE_LIMIT) refuse_materialize(s);
    return storage_from_buffer(materialize_projected_values(*s.as_projected().fn, 0, k));
  }
  // Inline and Heap storages are contiguous, so their first k values are copied.
  return storage_from_values(s.contiguous().first(k));
}

std::vector<Storage> vector_chunks(std::span<const double> values, uint64_t chunk_size) {
  std::vector<Storage> out;
  // The last chunk takes what remains: 10 values in chunks of 4 give 4, 4 and 2.
  for (size_t i = 0; i < values.size(); i += chunk_size) {
    size_t take = std::min<uint64_t>(chunk_size, values.size() - i);
    out.push_back(storage_from_values(values.subspan(i, take)));
  }
  return out;
}

std::string vector_repr(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return "Vector([])";
  std::string out = "Vector(";
  if (s.kind() == Storage::kRange) {
    const Range& r = s.as_range();
    // The last element is computed, not read: start 0, step 0.5 and len 5 print as 0.0000..2.0000.
    double last_index = static_cast<double>(n) - 1.0;
    double p = last_index * r.step;
    double last = r.start + p;
    out += "range(";
    text::append_fixed(out, r.start, 4);
    out += "..";
    text::append_fixed(out, last, 4);
    out += ", step=";
    text::append_fixed(out, r.step, 4);
    out += fmt::format("), len={})", n);
    return out;
  }
  out += s.kind() == Storage::kProjected ? "[Projected: " : "[";
  // Up to ten elements are shown in full; longer vectors show the first two, an ellipsis and the
  // last, each read through at().
  if (n <= 10) {
    for (uint64_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      text::append_fixed(out, s.at(i), 4);
    }
    out += "])";
    return out;
  }
  text::append_fixed(out, s.at(0), 4);
  out += ", ";
  text::append_fixed(out, s.at(1), 4);
  out += ", ..., ";
  text::append_fixed(out, s.at(n - 1), 4);
  out += fmt::format("], len={})", n);
  return out;
}

}  // namespace zorva::vec
