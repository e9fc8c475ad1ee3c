#include "vector/filter.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/pool.hpp"
#include "vector/engine.hpp"

namespace zorva::vec {

namespace {

// Indices are tested in blocks: each condition or mask is applied to a whole
// block of flags in a tight loop (which the compiler vectorises), then the
// kept values are written out without branches.
constexpr size_t kBlock = 512;

[[noreturn, gnu::cold]] void out_of_bounds(uint64_t len, uint64_t i) {
  fatal(fmt::format("index out of bounds: the len is {} but the index is {}", len, i));
}

std::optional<FilterOp> op_of(std::string_view t) noexcept {
  if (t.size() == 1) {
    if (t[0] == '<') return FilterOp::Lt;
    if (t[0] == '>') return FilterOp::Gt;
    return std::nullopt;
  }
  if (t.size() != 2) return std::nullopt;
  if (t == "lt") return FilterOp::Lt;
  if (t == "gt") return FilterOp::Gt;
  if (t == "le" || t == "<=") return FilterOp::Le;
  if (t == "ge" || t == ">=") return FilterOp::Ge;
  if (t == "eq" || t == "==") return FilterOp::Eq;
  if (t == "ne" || t == "!=") return FilterOp::Ne;
  return std::nullopt;
}

// ---- the part driver ----------------------------------------------------------

// The split of n indices: one part below PARALLEL_THRESHOLD (or when the
// caller asks for a sequential pass), else one part per pool thread.
struct Split {
  size_t n, len, parts;
  Split(size_t count, bool sequential = false) : n(count) {
    len = (sequential || n < PARALLEL_THRESHOLD) ? std::max<size_t>(n, 1) : pool::part_length(n);
    parts = n == 0 ? 0 : (n + len - 1) / len;
  }
  template <class Body>
  void run(Body&& body) const {
    if (parts == 1) {
      body(size_t{0}, size_t{0}, n);
      return;
    }
    pool::for_parts(n, len, body);
  }
};

// Runs part(lo, hi, out) -> count over the split, where the part writes the
// kept values of indices [lo, hi) to out[0, count) and may use out[0, hi - lo)
// as room; the parts' values are joined in part order into the result.
template <class Part>
Storage collect_values(const Split& split, Part part) {
  const size_t n = split.n;
  if (n == 0) return empty_storage();
  OwnedBuffer room = OwnedBuffer::allocate(n);
  std::vector<size_t> counts(split.parts);
  split.run([&](size_t k, size_t b, size_t e) { counts[k] = part(b, e, room.data() + b); });
  size_t total = 0;
  std::vector<size_t> offsets(split.parts);
  for (size_t k = 0; k < split.parts; ++k) {
    offsets[k] = total;
    total += counts[k];
  }
  if (total == n) return storage_from_buffer(std::move(room));  // every value kept, already in place
  if (split.parts == 1) return storage_from_values({room.data(), total});
  if (total <= INLINE_CAPACITY) {
    Inline s;
    s.len = static_cast<uint32_t>(total);
    for (size_t k = 0; k < split.parts; ++k)
      if (counts[k]) std::memcpy(s.values + offsets[k], room.data() + k * split.len, counts[k] * sizeof(double));
    return Storage(s);
  }
  OwnedBuffer out = OwnedBuffer::allocate(total);
  split.run([&](size_t k, size_t b, size_t) {
    if (counts[k]) std::memcpy(out.data() + offsets[k], room.data() + b, counts[k] * sizeof(double));
  });
  return storage_from_buffer(std::move(out));
}

// Writes data[lo + j] for every set flag j < len to out, in order; returns
// the count. out needs room for len values.
inline size_t emit_values(const uint8_t* flags, const double* data, size_t len, double* out) noexcept {
  size_t c = 0;
  for (size_t j = 0; j < len; ++j) {
    out[c] = data[j];
    c += flags[j];
  }
  return c;
}

// ---- conditions ---------------------------------------------------------------------

template <class Test>
inline void combine(uint8_t* flags, size_t len, bool any, Test test) noexcept {
  if (any) {
    for (size_t j = 0; j < len; ++j) flags[j] |= static_cast<uint8_t>(test(j));
  } else {
    for (size_t j = 0; j < len; ++j) flags[j] &= static_cast<uint8_t>(test(j));
  }
}

// flags[j] = whether the conditions hold at lo + j, for j < len.
void hold_block(std::span<const FilterCondition> conditions, bool any, size_t lo, size_t len, uint8_t* flags) {
  std::memset(flags, any ? 0 : 1, len);
  for (const FilterCondition& c : conditions) {
    const double* v = c.values->data() + lo;
    const double t = c.threshold;
    switch (c.op) {
      case FilterOp::Lt: combine(flags, len, any, [&](size_t j) { return v[j] < t; }); break;
      case FilterOp::Gt: combine(flags, len, any, [&](size_t j) { return v[j] > t; }); break;
      case FilterOp::Le: combine(flags, len, any, [&](size_t j) { return v[j] <= t; }); break;
      case FilterOp::Ge: combine(flags, len, any, [&](size_t j) { return v[j] >= t; }); break;
      case FilterOp::Eq: combine(flags, len, any, [&](size_t j) { return v[j] == t; }); break;
      case FilterOp::Ne: combine(flags, len, any, [&](size_t j) { return v[j] != t; }); break;
    }
  }
}

// Every condition must cover the n indices that will be tested.
void check_conditions(std::span<const FilterCondition> conditions, uint64_t n) {
  for (const FilterCondition& c : conditions)
    if (c.values->size() < n) out_of_bounds(c.values->size(), c.values->size());
}

// ---- masks ---------------------------------------------------------------------------

// Clears flags[j] where element lo + j of the mask is zero.
void mask_block(const Storage& mask, size_t lo, size_t len, uint8_t* flags) {
  switch (mask.kind()) {
    case Storage::kInline:
    case Storage::kHeap: {
      const double* m = mask.contiguous().data() + lo;
      for (size_t j = 0; j < len; ++j) flags[j] &= static_cast<uint8_t>(m[j] != 0.0);
      return;
    }
    case Storage::kRange: {
      const Range& r = mask.as_range();
      for (size_t j = 0; j < len; ++j) flags[j] &= static_cast<uint8_t>(range_at(r.start, r.step, lo + j) != 0.0);
      return;
    }
    default: {
      // An element function is called only where no earlier mask rejected
      // the index; a block that is still whole is evaluated in one call.
      const ElementFn& fn = *mask.as_projected().fn;
      size_t set = 0;
      for (size_t j = 0; j < len; ++j) set += flags[j];
      if (set == 0) return;
      if (set == len) {
        double m[kBlock];
        fn.eval_range(lo, len, m);
        for (size_t j = 0; j < len; ++j) flags[j] = static_cast<uint8_t>(m[j] != 0.0);
        return;
      }
      for (size_t j = 0; j < len; ++j)
        if (flags[j] && fn.eval(lo + j) == 0.0) flags[j] = 0;
      return;
    }
  }
}

}  // namespace

std::span<const double> filter_values(const Storage& s, OwnedBuffer& scratch) {
  if (!s.is_virtual()) return s.contiguous();
  const uint64_t n = s.len();
  if (n > MATERIALIZE_LIMIT) refuse_materialize(s);
  scratch = OwnedBuffer::allocate(n);
  double* out = scratch.data();
  if (s.kind() == Storage::kRange) {
    fill_range(s.as_range().start, s.as_range().step, out, n);
  } else {
    const ElementFn& fn = *s.as_projected().fn;
    Split(n).run([&](size_t, size_t b, size_t e) { fn.eval_range(b, e - b, out + b); });
  }
  return scratch.span();
}

// ---- operator texts -----------------------------------------------------------------

Result<FilterOp> parse_filter_op(std::string_view text) {
  if (auto op = op_of(text)) return *op;
  return err::ValueError("Unknown operator '{}'. Use: lt, gt, le, ge, eq, ne (or <, >, <=, >=, ==, !=)", text);
}

Result<FilterOp> parse_multi_filter_op(std::string_view text) {
  if (auto op = op_of(text)) return *op;
  return err::ValueError("Unknown operator '{}'. Use: lt, gt, le, ge, eq, ne", text);
}

bool filter_compare(FilterOp op, double v, double t) noexcept {
  switch (op) {
    case FilterOp::Lt: return v < t;
    case FilterOp::Gt: return v > t;
    case FilterOp::Le: return v <= t;
    case FilterOp::Ge: return v >= t;
    case FilterOp::Eq: return v == t;
    case FilterOp::Ne: return v != t;
  }
  return false;
}

// ---- condition filters ----------------------------------------------------------------

BufferRef shared_values(const Storage& s) {
  if (s.kind() == Storage::kHeap) return s.as_heap().buffer;
  OwnedBuffer scratch;
  std::span<const double> v = filter_values(s, scratch);
  if (s.kind() == Storage::kInline) {
    scratch = OwnedBuffer::allocate(v.size());
    if (!v.empty()) std::memcpy(scratch.data(), v.data(), v.size() * sizeof(double));
  }
  return SharedBuffer::adopt(std::move(scratch));
}

bool conditions_hold_at(std::span<const FilterCondition> conditions, bool any, uint64_t i) {
  bool result = !any;
  for (const FilterCondition& c : conditions) {
    if (i >= c.values->size()) out_of_bounds(c.values->size(), i);
    const bool test = filter_compare(c.op, c.values->data()[i], c.threshold);
    result = any ? (result || test) : (result && test);
  }
  return result;
}

Storage vector_filter_where(std::span<const FilterCondition> conditions, bool any, std::span<const double> data) {
  const size_t n = data.size();
  check_conditions(conditions, n);
  return collect_values(Split(n), [&](size_t b, size_t e, double* out) {
    uint8_t flags[kBlock];
    size_t count = 0;
    for (size_t lo = b; lo < e; lo += kBlock) {
      const size_t len = std::min(kBlock, e - lo);
      hold_block(conditions, any, lo, len, flags);
      count += emit_values(flags, data.data() + lo, len, out + count);
    }
    return count;
  });
}

std::vector<Storage> vector_multi_filter_where(std::span<const FilterCondition> conditions, bool any, uint64_t n,
                                               std::span<const BufferRef> data) {
  check_conditions(conditions, n);
  for (const BufferRef& d : data)
    if (d->size() < n) out_of_bounds(d->size(), d->size());
  // Index pass: each part writes its indices from its own first slot on.
  const Split split(n);
  std::unique_ptr<uint64_t[]> room(new uint64_t[std::max<uint64_t>(n, 1)]);
  std::vector<size_t> counts(split.parts);
  split.run([&](size_t k, size_t b, size_t e) {
    uint8_t flags[kBlock];
    uint64_t* out = room.get() + b;
    size_t c = 0;
    for (size_t lo = b; lo < e; lo += kBlock) {
      const size_t len = std::min(kBlock, e - lo);
      hold_block(conditions, any, lo, len, flags);
      for (size_t j = 0; j < len; ++j) {
        out[c] = lo + j;
        c += flags[j];
      }
    }
    counts[k] = c;
  });
  std::vector<size_t> offsets(split.parts);
  size_t m = 0;
  for (size_t k = 0; k < split.parts; ++k) {
    offsets[k] = m;
    m += counts[k];
  }
  // Gather pass, the same parts: each value lands in its own slot.
  std::vector<Storage> results;
  results.reserve(data.size());
  for (const BufferRef& d : data) {
    if (m == 0) {
      results.push_back(empty_storage());
      continue;
    }
    OwnedBuffer out = OwnedBuffer::allocate(m);
    const double* src = d->data();
    split.run([&](size_t k, size_t b, size_t) {
      const uint64_t* idx = room.get() + b;
      double* o = out.data() + offsets[k];
      for (size_t j = 0; j < counts[k]; ++j) o[j] = src[idx[j]];
    });
    results.push_back(storage_from_buffer(std::move(out)));
  }
  return results;
}

// ---- mask filters ----------------------------------------------------------------------

Storage filter_by_mask_values(std::span<const double> mask, std::span<const double> data) {
  const size_t n = std::min(mask.size(), data.size());
  return collect_values(Split(n), [&](size_t b, size_t e, double* out) {
    const double* m = mask.data();
    const double* d = data.data();
    size_t c = 0;
    for (size_t i = b; i < e; ++i) {
      out[c] = d[i];
      c += static_cast<size_t>(m[i] != 0.0);
    }
    return c;
  });
}

Storage vector_filter_by_mask(const Storage& mask, std::span<const double> data) {
  OwnedBuffer scratch;
  return filter_by_mask_values(filter_values(mask, scratch), data);
}

Storage filter_by_bools(std::span<const uint8_t> mask, std::span<const double> data) {
  const size_t n = std::min(mask.size(), data.size());
  return collect_values(Split(n, true), [&](size_t b, size_t e, double* out) {
    size_t c = 0;
    for (size_t i = b; i < e; ++i) {
      out[c] = data[i];
      c += mask[i] != 0;
    }
    return c;
  });
}

Storage vector_filter_by_masks(std::span<const Storage> masks, std::span<const double> data) {
  const size_t n = data.size();
  for (const Storage& m : masks)
    if (m.len() < n) out_of_bounds(m.len(), m.len());
  return collect_values(Split(n), [&](size_t b, size_t e, double* out) {
    uint8_t flags[kBlock];
    size_t count = 0;
    for (size_t lo = b; lo < e; lo += kBlock) {
      const size_t len = std::min(kBlock, e - lo);
      std::memset(flags, 1, len);
      for (const Storage& m : masks) mask_block(m, lo, len, flags);
      count += emit_values(flags, data.data() + lo, len, out + count);
    }
    return count;
  });
}

// ---- threshold filters and selection ------------------------------------------------------

namespace {
// One sequential pass that keeps the values passing `test`: a counting pass
// (comparisons only) sizes the result, so the kept values are written once,
// straight into their final place.
template <class Test>
Storage keep_sequential(std::span<const double> v, Test test) {
  const double* d = v.data();
  const size_t n = v.size();
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += static_cast<size_t>(test(d[i]));
  if (total <= INLINE_CAPACITY) {
    Inline s;
    for (size_t i = 0; i < n; ++i)
      if (test(d[i])) s.values[s.len++] = d[i];
    return Storage(s);
  }
  OwnedBuffer out = OwnedBuffer::allocate(total);
  double* o = out.data();
  size_t c = 0;
  for (size_t i = 0; i < n && c < total; ++i) {
    o[c] = d[i];
    c += static_cast<size_t>(test(d[i]));
  }
  return storage_from_buffer(std::move(out));
}
}  // namespace

Storage vector_filter_threshold(const Storage& s, double threshold, bool above) {
  OwnedBuffer scratch;
  std::span<const double> v = materialize(s, scratch);
  if (above) return keep_sequential(v, [threshold](double x) { return x > threshold; });
  return keep_sequential(v, [threshold](double x) { return x < threshold; });
}

Storage vector_where(const Storage& other, std::span<const uint8_t> mask, std::span<const double> self) {
  OwnedBuffer scratch;
  std::span<const double> o = materialize(other, scratch);
  const size_t n = std::min({self.size(), mask.size(), o.size()});
  OwnedBuffer out = OwnedBuffer::allocate(n);
  for (size_t i = 0; i < n; ++i) out.data()[i] = mask[i] ? self[i] : o[i];
  return storage_from_buffer(std::move(out));
}

}  // namespace zorva::vec
