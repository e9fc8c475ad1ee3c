// Vector engine operations: element-wise maps and zips, constructors,
// head/chunks and the text form. Each takes storages and returns a new one.
#pragma once
#include <string>
#include <vector>

#include "vector/ops.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

// The element-wise dispatch rule: Inline computed at once; Heap or Range of
// at most MATERIALIZE_LIMIT computed into a new buffer (on the pool from
// PARALLEL_THRESHOLD); longer sources and every Projected source give a
// Projected result over a map function.
Storage vector_map(const Storage& source, const MapStep& step);

// op(a[i], b[i]) over two storages of equal length: computed up to
// MATERIALIZE_LIMIT (a Projected operand evaluated element by element),
// a Projected pair function above.
Storage vector_zip(PairOp op, const Storage& a, const Storage& b);

// Fills out[i] = start + step * i for i in [0, n) (on the pool from
// PARALLEL_THRESHOLD).
void fill_range(double start, double step, double* out, size_t n);

Storage vector_zeros(uint64_t n);
Storage vector_ones(uint64_t n);
Storage vector_full(uint64_t n, double value);
// With no stop, `start` is the end and the sequence starts at 0.
Storage vector_arange(double start, bool has_stop, double stop, double step);
Storage vector_linspace(double start, double stop, uint64_t n);
Storage vector_head(const Storage& s, uint64_t n);
std::vector<Storage> vector_chunks(std::span<const double> values, uint64_t chunk_size);

// "Vector([1.0000, 2.0000])" and the elided, range and projected forms.
std::string vector_repr(const Storage& s);

}  // namespace zorva::vec
