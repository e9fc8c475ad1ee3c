// Filters: selections of a vector's elements by a per-index test (comparison
// conditions on other vectors, one or several masks, a threshold), returned
// as a new materialised storage in ascending index order. Plain C++: no
// Python here; callers may run these with the interpreter lock released.
//
// From PARALLEL_THRESHOLD indices on the index range is cut into one part per
// pool thread, the parts are filtered on the pool and their results joined in
// part order, so every result equals the sequential one whatever the thread
// count.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::vec {

// The comparison of a condition element v with its threshold t, IEEE-754:
// with a NaN on either side only Ne holds.
enum class FilterOp : uint8_t { Lt = 0, Gt = 1, Le = 2, Ge = 3, Eq = 4, Ne = 5 };

// The operator texts, matched exactly and case-sensitively: "lt" "<", "gt"
// ">", "le" "<=", "ge" ">=", "eq" "==", "ne" "!=". The two parsers accept the
// same texts and differ only in the message of their ValueError.
Result<FilterOp> parse_filter_op(std::string_view text);
Result<FilterOp> parse_multi_filter_op(std::string_view text);

bool filter_compare(FilterOp op, double v, double t) noexcept;

// The values of a storage as one run: Inline and Heap data in place, a
// Range or Projected storage computed into `scratch` on the pool (the fatal
// refusals of materialize above MATERIALIZE_LIMIT).
std::span<const double> filter_values(const Storage& s, OwnedBuffer& scratch);

// A condition ready to run: its vector's values as one shared buffer.
struct FilterCondition {
  BufferRef values;
  FilterOp op = FilterOp::Lt;
  double threshold = 0.0;
};

// The values of `s` as a shared buffer: a Heap buffer is shared, Inline
// values copied, Range and Projected storages computed (the fatal refusals
// of materialize above MATERIALIZE_LIMIT).
BufferRef shared_values(const Storage& s);

// Whether the conditions hold at index i: with `any` at least one comparison
// holds (false without conditions), else all hold (true without conditions).
// Every condition is evaluated. An index beyond a condition's values is a
// fatal error.
bool conditions_hold_at(std::span<const FilterCondition> conditions, bool any, uint64_t i);

// data[i] for every i below data.size() at which the conditions hold.
Storage vector_filter_where(std::span<const FilterCondition> conditions, bool any, std::span<const double> data);

// One selection by the conditions over several data vectors of the common
// length of the conditions; result k holds data[k] at the selected indices.
// Every data vector must hold at least as many values as the conditions
// (fatal otherwise).
std::vector<Storage> vector_multi_filter_where(std::span<const FilterCondition> conditions, bool any, uint64_t n,
                                               std::span<const BufferRef> data);

// data[i] for every i below the shorter length with mask[i] != 0.0 (NaN
// keeps, 0.0 and -0.0 drop). The mask storage is materialised.
Storage vector_filter_by_mask(const Storage& mask, std::span<const double> data);
Storage filter_by_mask_values(std::span<const double> mask, std::span<const double> data);
// data[i] for every i below the shorter length whose flag is set; sequential.
Storage filter_by_bools(std::span<const uint8_t> mask, std::span<const double> data);

// data[i] for every i at which no mask has a zero element (NaN is non-zero).
// Mask elements are read from the storages in place (never materialised),
// the masks in list order, a later mask not consulted at an index that an
// earlier one rejected. Every mask must hold at least data.size() elements
// (fatal otherwise). No masks: every value.
Storage vector_filter_by_masks(std::span<const Storage> masks, std::span<const double> data);

// The elements of `s` above (`above`) or below the threshold, in one
// sequential pass over its values (a virtual storage materialised, with the
// refusals of materialize). NaN elements and a NaN threshold keep nothing.
Storage vector_filter_threshold(const Storage& s, double threshold, bool above);

// self[i] where mask[i], else other[i], for i below the smallest of the three
// lengths; `other` materialised (refusals of materialize); sequential.
Storage vector_where(const Storage& other, std::span<const uint8_t> mask, std::span<const double> self);

}  // namespace zorva::vec
