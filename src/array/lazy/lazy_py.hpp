// The Python classes of the out-of-core arrays: LazyArray and its chunk
// iterator, MmapArray and its chunk iterator.
#pragma once
#include "py/class.hpp"

namespace zorva::arr {

extern py::TypeHandle lazy_array_type;
extern py::TypeHandle chunk_iterator_type;
extern py::TypeHandle mmap_array_type;
extern py::TypeHandle mmap_chunk_iterator_type;

}  // namespace zorva::arr
