/*
 * Quaternion arithmetic for 3-D rotations: the Hamilton product, the norm, a normalised copy,
 * rotation of a three-element vector by multiplying by q on one side and its conjugate on the
 * other, and the repr text built with text::record.
 */
#include "geometry/quaternion.hpp"

#include <cmath>

#include "core/text.hpp"

namespace zorva::geometry {

Quaternion hamilton(const Quaternion& a, const Quaternion& b) noexcept {
  // The parentheses fix a left-to-right order for the additions. Example: i * j, with a = (0, 1,
  // 0, 0) and b = (0, 0, 1, 0), gives z = a.x * b.y = 1, which is k.
  return {
      ((a.w * b.w - a.x * b.x) - a.y * b.y) - a.z * b.z,
      ((a.w * b.x + a.x * b.w) + a.y * b.z) - a.z * b.y,
      ((a.w * b.y - a.x * b.z) + a.y * b.w) + a.z * b.x,
      ((a.w * b.z + a.x * b.y) - a.y * b.x) + a.z * b.w,
  };
}

namespace {
double squared_norm(const Quaternion& q) noexcept { return ((q.w * q.w + q.x * q.x) + q.y * q.y) + q.z * q.z; }
}  // namespace

double norm(const Quaternion& q) noexcept { return std::sqrt(squared_norm(q)); }

Quaternion normalize(const Quaternion& q) noexcept {
  const double s = squared_norm(q);
  // This check avoids 0/0. A quaternion with a zero norm comes back as it is.
  if (s == 0.0) return q;
  const double n = std::sqrt(s);
  return {q.w / n, q.x / n, q.y / n, q.z / n};
}

Result<vec::Storage> quaternion_rotate(const Quaternion& q, std::span<const double> v) {
  if (v.size() != 3) return err::ValueError("Can only rotate 3D vectors");
  const Quaternion p = hamilton(q, Quaternion{0.0, v[0], v[1], v[2]});
  // The conjugate negates the vector part. The w of r is discarded.
  const Quaternion r = hamilton(p, Quaternion{q.w, -q.x, -q.y, -q.z});
  const double out[3] = {r.x, r.y, r.z};
  return vec::storage_from_values(out);
}

std::string quaternion_repr(const Quaternion& q) {
  return text::record("Quaternion", {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}});
}

}  // namespace zorva::geometry
