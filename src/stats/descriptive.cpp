#include "stats/descriptive.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/hash.hpp"
#include "core/parsort.hpp"
#include "core/pool.hpp"
#include "vector/reduce.hpp"
#include "vector/sort.hpp"

namespace zorva::stats {

using vec::OwnedBuffer;
using vec::Storage;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The shortest part worth handing to another worker.
constexpr size_t kMinPart = 4096;
// Moments are formed per block of this many values (two passes over a block
// that stays in the first-level cache), then blocks are merged.
constexpr size_t kBlock = 512;

size_t part_len(size_t n) { return pool::part_length(n, kMinPart); }

// Sum of n values in four interleaved running sums (so the additions do not
// wait on one another), combined as (s0 + s1) + (s2 + s3).
double plain_sum(const double* x, size_t n) noexcept {
  double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i];
    s1 += x[i + 1];
    s2 += x[i + 2];
    s3 += x[i + 3];
  }
  for (; i < n; ++i) s0 += x[i];
  return (s0 + s1) + (s2 + s3);
}

// The moments of one block of 1 <= k <= kBlock values: deviations from the
// block's rounded mean, then the exact shift of the power sums to the true
// mean of the block. A block of one finite value repeated is exact (its
// rounded mean may differ from the value, and the deviations would be noise).
MomentState block_moments(const double* x, size_t k) noexcept {
  MomentState st;
  st.count = static_cast<double>(k);
  const double x0 = x[0];
  if (k == 1) {
    st.mean = x0;
    return st;
  }
  const double kd = static_cast<double>(k);
  const double mh = plain_sum(x, k) / kd;
  double a1[4] = {0, 0, 0, 0}, a2[4] = {0, 0, 0, 0}, a3[4] = {0, 0, 0, 0}, a4[4] = {0, 0, 0, 0};
  size_t differ = 0;
  size_t i = 0;
  for (; i + 4 <= k; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double v = x[i + l];
      differ += v != x0;
      const double d = v - mh;
      const double d2 = d * d;
      a1[l] += d;
      a2[l] += d2;
      a3[l] += d2 * d;
      a4[l] += d2 * d2;
    }
  }
  for (; i < k; ++i) {
    const double v = x[i];
    differ += v != x0;
    const double d = v - mh;
    const double d2 = d * d;
    a1[0] += d;
    a2[0] += d2;
    a3[0] += d2 * d;
    a4[0] += d2 * d2;
  }
  if (differ == 0 && std::isfinite(x0)) {
    st.mean = x0;
    return st;
  }
  const double s1 = (a1[0] + a1[1]) + (a1[2] + a1[3]);
  const double s2 = (a2[0] + a2[1]) + (a2[2] + a2[3]);
  const double s3 = (a3[0] + a3[1]) + (a3[2] + a3[3]);
  const double s4 = (a4[0] + a4[1]) + (a4[2] + a4[3]);
  const double e = s1 / kd;
  const double e2 = e * e;
  st.mean = mh + e;
  st.m2 = std::max(s2 - s1 * e, 0.0);
  st.m3 = s3 - 3.0 * e * s2 + 2.0 * kd * e2 * e;
  st.m4 = std::max(s4 - 4.0 * e * s3 + 6.0 * e2 * s2 - 3.0 * kd * e2 * e2, 0.0);
  // NaN stays NaN through max (its first argument).
  if (s2 != s2) st.m2 = s2;
  if (s4 != s4) st.m4 = s4;
  return st;
}

}  // namespace

// ---- moments ----------------------------------------------------------------------

MomentState moment_merge(const MomentState& a, const MomentState& b) noexcept {
  if (a.count == 0.0) return b;
  if (b.count == 0.0) return a;
  const double na = a.count, nb = b.count;
  const double n = na + nb;
  const double d = b.mean - a.mean;
  const double d2 = d * d;
  const double nn = n * n;
  const double nab = na * nb;
  MomentState r;
  r.count = n;
  r.mean = a.mean + nb * d / n;
  r.m2 = (a.m2 + b.m2) + nab * d2 / n;
  r.m3 = 3.0 * d * (na * b.m2 - nb * a.m2) / n + (a.m3 + b.m3) + (na - nb) * nab * d2 * d / nn;
  r.m4 = 4.0 * d * (na * b.m3 - nb * a.m3) / n + (a.m4 + b.m4) + (na * na - nab + nb * nb) * nab * d2 * d2 / (nn * n) +
         6.0 * d2 * (nb * nb * a.m2 + na * na * b.m2) / nn;
  return r;
}

MomentState moments_sequential(std::span<const double> values) noexcept {
  MomentState st;
  const double* x = values.data();
  const size_t n = values.size();
  for (size_t b = 0; b < n; b += kBlock) st = moment_merge(st, block_moments(x + b, std::min(kBlock, n - b)));
  return st;
}

MomentState par_moments(std::span<const double> values) {
  const size_t n = values.size();
  return pool::reduce<MomentState>(
      n, part_len(n), MomentState{}, [&](size_t b, size_t e) { return moments_sequential(values.subspan(b, e - b)); },
      moment_merge);
}

double par_plain_sum(std::span<const double> values) {
  const size_t n = values.size();
  return pool::reduce<double>(
      n, part_len(n), -0.0, [&](size_t b, size_t e) { return plain_sum(values.data() + b, e - b); },
      [](double l, double r) { return l + r; });
}

double mean_of(std::span<const double> values) {
  if (values.empty()) return kNaN;
  return par_plain_sum(values) / static_cast<double>(values.size());
}

Result<Summary> describe_values(std::span<const double> values) {
  if (values.empty()) return err::ValueError("Cannot describe empty dataset");
  const MomentState s = par_moments(values);
  const double n = s.count;
  Summary r{};
  r.count = n;
  r.mean = s.mean;
  r.variance = n > 1.0 ? s.m2 / (n - 1.0) : 0.0;
  r.std = std::sqrt(r.variance);
  if (r.variance > 0.0) {
    r.skewness = std::sqrt(n) * s.m3 / (s.m2 * std::sqrt(s.m2));
    r.kurtosis = n * s.m4 / (s.m2 * s.m2) - 3.0;
  }
  return r;
}

// ---- order statistics -------------------------------------------------------------

double median_of(const Storage& s) { return vec::vector_median(s); }

namespace {

// Counting in a small open-addressing table while the distinct values are
// few (one pass, the table in cache). False, with nothing answered, once
// they outnumber half the table.
struct CountSlot {
  uint64_t key, count, first;  // count 0: a free slot
};
constexpr size_t kCountSlots = size_t{1} << 15;

bool mode_by_table(std::span<const double> values, double& out) {
  const size_t n = values.size();
  const size_t slots = std::min(kCountSlots, std::bit_ceil(std::max<size_t>(16, 2 * n)));
  const size_t mask = slots - 1, cap = slots / 2;
  std::vector<CountSlot> table(slots, CountSlot{0, 0, 0});
  size_t distinct = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = std::bit_cast<uint64_t>(values[i]);
    size_t h = mix64(key) & mask;
    while (table[h].count != 0 && table[h].key != key) h = (h + 1) & mask;
    CountSlot& slot = table[h];
    if (slot.count == 0) {
      if (++distinct > cap) return false;
      slot = CountSlot{key, 1, i};
    } else {
      ++slot.count;
    }
  }
  const CountSlot* best = nullptr;
  for (const CountSlot& slot : table) {
    if (slot.count == 0) continue;
    if (!best || slot.count > best->count || (slot.count == best->count && slot.first < best->first)) best = &slot;
  }
  out = std::bit_cast<double>(best->key);
  return true;
}

// Many distinct values: equal bit patterns are brought together by sorting
// the patterns on the pool, and the runs give the counts (a hash table of
// every distinct value would miss the caches once per value).
double mode_by_sorting(std::span<const double> values) {
  const size_t n = values.size();
  OwnedBuffer scratch = OwnedBuffer::allocate(n);
  auto* keys = reinterpret_cast<uint64_t*>(scratch.data());
  std::memcpy(keys, values.data(), n * sizeof(double));
  parsort::sort_keys(keys, n);
  size_t best = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && keys[j] == keys[i]) ++j;
    best = std::max(best, j - i);
    i = j;
  }
  // Every value seen `best` times is a candidate; the first of them met in
  // the input wins. When every count is 1, that is the first value.
  if (best == 1) return values[0];
  size_t c = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && keys[j] == keys[i]) ++j;
    if (j - i == best) keys[c++] = keys[i];
    i = j;
  }
  if (c == 1) return std::bit_cast<double>(keys[0]);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = std::bit_cast<uint64_t>(values[i]);
    if (std::binary_search(keys, keys + c, k)) return values[i];
  }
  return std::bit_cast<double>(keys[0]);  // not reached: candidates come from the input
}

}  // namespace

double mode_of(std::span<const double> values) {
  if (values.empty()) return kNaN;
  double out;
  if (mode_by_table(values, out)) return out;
  return mode_by_sorting(values);
}

double sorted_quantile(std::span<const double> sorted, double q) noexcept {
  const size_t n = sorted.size();
  const double p = static_cast<double>(n - 1) * q;
  const double fl = std::floor(p);
  const size_t i = static_cast<size_t>(fl);
  if (i + 1 < n) return sorted[i] + (p - std::trunc(p)) * (sorted[i + 1] - sorted[i]);
  return sorted[i];
}

double iqr_of(const Storage& s) {
  if (s.len() == 0) return kNaN;
  // The two quartiles are selected, not sorted for: each is the element (or
  // the interpolation between the two elements) that the ascending sort
  // would put at its rank, found by a linear-cost selection. The two
  // selections run side by side on the pool.
  double q[2] = {0.0, 0.0};
  pool::for_parts(2, 1,
                  [&](size_t k, size_t, size_t) { q[k] = vec::vector_percentile(s, k == 0 ? 75.0 : 25.0).value(); });
  return q[0] - q[1];
}

double mad_of(const Storage& s) {
  const uint64_t n = s.len();
  if (n == 0) return kNaN;
  const double m = vec::vector_median(s);
  OwnedBuffer scratch;
  const std::span<const double> x = vec::materialize(s, scratch);
  OwnedBuffer dev = scratch.data() ? std::move(scratch) : OwnedBuffer::allocate(n);
  double* out = dev.data();
  const double* in = x.data();
  pool::for_range(n, 1 << 16, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = std::fabs(in[i] - m);
  });
  return vec::vector_median(vec::storage_from_buffer(std::move(dev)));
}

// ---- joint variation ----------------------------------------------------------------

namespace {

Status check_pair(size_t nx, size_t ny) {
  if (nx < 2 || nx != ny) return err::ValueError("Size mismatch or n < 2");
  return ok();
}

// Σ (x - mx)(y - my), Σ (x - mx)², Σ (y - my)² over [b, e), four interleaved
// sums each.
struct Cross {
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
};
Cross cross_sums(const double* x, const double* y, size_t n, double mx, double my, bool squares) noexcept {
  double xy[4] = {0, 0, 0, 0}, xx[4] = {0, 0, 0, 0}, yy[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double dx = x[i + l] - mx, dy = y[i + l] - my;
      xy[l] += dx * dy;
      if (squares) {
        xx[l] += dx * dx;
        yy[l] += dy * dy;
      }
    }
  }
  for (; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    xy[0] += dx * dy;
    if (squares) {
      xx[0] += dx * dx;
      yy[0] += dy * dy;
    }
  }
  return {(xy[0] + xy[1]) + (xy[2] + xy[3]), (xx[0] + xx[1]) + (xx[2] + xx[3]), (yy[0] + yy[1]) + (yy[2] + yy[3])};
}

Cross par_cross(std::span<const double> x, std::span<const double> y, double mx, double my, bool squares) {
  const size_t n = x.size();
  return pool::reduce<Cross>(
      n, part_len(n), Cross{},
      [&](size_t b, size_t e) { return cross_sums(x.data() + b, y.data() + b, e - b, mx, my, squares); },
      [](const Cross& l, const Cross& r) {
        return Cross{l.sxy + r.sxy, l.sxx + r.sxx, l.syy + r.syy};
      });
}

}  // namespace

Result<double> covariance_of(std::span<const double> x, std::span<const double> y) {
  ZTRY(check_pair(x.size(), y.size()));
  const double n = static_cast<double>(x.size());
  const double mx = par_plain_sum(x) / n, my = par_plain_sum(y) / n;
  return par_cross(x, y, mx, my, false).sxy / (n - 1.0);
}

Result<double> pearson_of(std::span<const double> x, std::span<const double> y) {
  ZTRY(check_pair(x.size(), y.size()));
  const double n = static_cast<double>(x.size());
  const double mx = par_plain_sum(x) / n, my = par_plain_sum(y) / n;
  const Cross c = par_cross(x, y, mx, my, true);
  const double p = c.sxx * c.syy;
  if (p == 0.0) return 0.0;
  return c.sxy / std::sqrt(p);
}

OwnedBuffer spearman_ranks(const Storage& s) {
  const std::vector<uint64_t> idx = vec::vector_argsort(s);
  const size_t n = idx.size();
  OwnedBuffer scratch;
  const std::span<const double> v = vec::materialize(s, scratch);
  OwnedBuffer ranks = OwnedBuffer::zeroed(n);
  double* r = ranks.data();
  for (size_t i = 0; i < n;) {
    size_t j = i;
    const double first = v[idx[i]];
    while (j + 1 < n && v[idx[j + 1]] == first) ++j;
    const double rank = static_cast<double>(i + j) * 0.5;
    for (size_t t = i; t <= j; ++t) r[idx[t]] = rank;
    i = j + 1;
  }
  return ranks;
}

Result<double> spearman_of(const Storage& x, const Storage& y) {
  ZTRY(check_pair(x.len(), y.len()));
  const OwnedBuffer rx = spearman_ranks(x);
  const OwnedBuffer ry = spearman_ranks(y);
  return pearson_of(rx.span(), ry.span());
}

// ---- correlation matrix -----------------------------------------------------------------

namespace {

constexpr size_t kTile = 4;

// acc[p][q] = sum over k of a[p][k] * b[q][k], each from -0.0 in k order.
void tile_sums(const double* const* a, const double* const* b, size_t c, double (&acc)[kTile][kTile]) noexcept {
  double s[kTile][kTile];
  for (size_t p = 0; p < kTile; ++p)
    for (size_t q = 0; q < kTile; ++q) s[p][q] = -0.0;
  const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  const double *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  for (size_t k = 0; k < c; ++k) {
    const double x[kTile] = {a0[k], a1[k], a2[k], a3[k]};
    const double y[kTile] = {b0[k], b1[k], b2[k], b3[k]};
    for (size_t p = 0; p < kTile; ++p)
      for (size_t q = 0; q < kTile; ++q) s[p][q] += x[p] * y[q];
  }
  for (size_t p = 0; p < kTile; ++p)
    for (size_t q = 0; q < kTile; ++q) acc[p][q] = s[p][q];
}

}  // namespace

Result<OwnedBuffer> correlation_matrix(std::span<const double> data, size_t rows, size_t cols) {
  if (cols < 2) return err::ValueError("Need at least 2 observations per variable");
  const size_t r = rows, c = cols;
  if (r != 0 && c > std::numeric_limits<size_t>::max() / r) throw std::bad_alloc();
  if (r != 0 && r > std::numeric_limits<size_t>::max() / r) throw std::bad_alloc();
  // Each row centred once (its deviations from its mean), with its sum of
  // squared deviations; the cells are then dot products of centred rows.
  OwnedBuffer centred = OwnedBuffer::allocate(r * c);
  std::vector<double> ss(r);
  pool::for_range(r, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const double* row = data.data() + i * c;
      double* out = centred.data() + i * c;
      double s = -0.0;
      for (size_t k = 0; k < c; ++k) s += row[k];
      const double mean = s / static_cast<double>(c);
      double q = -0.0;
      for (size_t k = 0; k < c; ++k) {
        const double d = row[k] - mean;
        out[k] = d;
        q += d * d;
      }
      ss[i] = q;
    }
  });
  OwnedBuffer out = OwnedBuffer::zeroed(r * r);
  double* m = out.data();
  const double* z = centred.data();
  // The cells are computed by tiles of 4 x 4 row pairs: each pass over the
  // columns reads eight rows and forms sixteen sums, so every row is read a
  // quarter as often as by separate dot products (the rows of a large
  // input do not fit the caches). Each sum runs left to right from -0.0.
  // Tile rows past the last row repeat it; their cells are not stored.
  const size_t blocks = (r + kTile - 1) / kTile;
  pool::for_range(blocks, 1, [&](size_t b0, size_t b1) {
    for (size_t bi = b0; bi < b1; ++bi) {
      const size_t i0 = bi * kTile;
      const double* a[kTile];
      for (size_t t = 0; t < kTile; ++t) a[t] = z + std::min(i0 + t, r - 1) * c;
      for (size_t j0 = i0; j0 < r; j0 += kTile) {
        const double* b[kTile];
        for (size_t t = 0; t < kTile; ++t) b[t] = z + std::min(j0 + t, r - 1) * c;
        double acc[kTile][kTile];
        tile_sums(a, b, c, acc);
        for (size_t ti = 0; ti < kTile && i0 + ti < r; ++ti) {
          const size_t i = i0 + ti;
          for (size_t tj = 0; tj < kTile && j0 + tj < r; ++tj) {
            const size_t j = j0 + tj;
            if (j <= i) continue;
            const double p = ss[i] * ss[j];
            m[i * r + j] = p == 0.0 ? 0.0 : acc[ti][tj] / std::sqrt(p);
          }
        }
      }
    }
  });
  for (size_t i = 0; i < r; ++i) m[i * r + i] = 1.0;
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < i; ++j) m[i * r + j] = m[j * r + i];
  return out;
}

}  // namespace zorva::stats
