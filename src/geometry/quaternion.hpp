// Quaternions q = w + xi + yj + zk for composing and applying 3-D rotations.
// Plain C++.
#pragma once
#include <span>
#include <string>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::geometry {

struct Quaternion {
  double w, x, y, z;
};

// The Hamilton product a * b (not commutative: i * j = k, j * i = -k).
Quaternion hamilton(const Quaternion& a, const Quaternion& b) noexcept;
double norm(const Quaternion& q) noexcept;
// Each component divided by the norm; a quaternion whose squared norm is
// exactly zero comes back unchanged.
Quaternion normalize(const Quaternion& q) noexcept;
// q * (0, v) * conj(q), the vector part: a unit q rotates v, one of norm n
// also scales it by n^2. ValueError "Can only rotate 3D vectors" unless v has
// three elements.
Result<vec::Storage> quaternion_rotate(const Quaternion& q, std::span<const double> v);
// "Quaternion(w=1, x=0, y=0, z=0)"
std::string quaternion_repr(const Quaternion& q);

}  // namespace zorva::geometry
