// The element functions behind Projected storages: maps over a buffer, a
// range or another function; pairs of two storages; slice views.
#pragma once
#include "vector/ops.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

// A function applying `step` to the elements of `source` (Heap, Range or
// Projected). Chains of maps are kept flat: a map over a mapped function
// shares its source and extends its list of steps, so evaluating or
// releasing a chain of any length never recurses.
FnRef make_map_fn(const Storage& source, const MapStep& step);

// A function whose element i is op(left[i], right[i]).
FnRef make_pair_fn(PairOp op, Storage left, Storage right);

// A function whose element i is source[offset + i * step] (wrapping 64-bit
// arithmetic). A slice of a slice view is flattened onto the view's source.
FnRef make_slice_fn(Storage source, uint64_t offset, int64_t step);

// Number of map steps in a function built by make_map_fn (0 for others).
size_t map_depth(const ElementFn& fn) noexcept;

}  // namespace zorva::vec
