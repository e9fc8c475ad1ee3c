// The Vector constructors from numbers: constant vectors, arithmetic
// sequences and random vectors, as rows for the vector submodule's function
// table and for the static methods of Vector.
#pragma once
#include "py/class.hpp"

namespace zorva::vec::rows {

// Functions of the vector submodule.
extern const py::Method zeros, ones, full, arange, range, linspace, rand, randn, rand_seeded, randn_seeded;

// Static methods of Vector (`random` is the module's `rand`; the module's
// randn_seeded has no static counterpart).
extern const py::Method static_zeros, static_ones, static_full, static_random, static_randn, static_rand_seeded,
    static_arange, static_range, static_linspace;

}  // namespace zorva::vec::rows
