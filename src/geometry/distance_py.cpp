// The distance, similarity, projection and cross-product functions of the
// geometry submodule. Each reads its operands (first, then second) as
// Vectors or sequences, keeps the interpreter lock, and holds no borrow
// while it computes: a Vector operand's storage is shared, not borrowed.
#include "geometry/distance.hpp"
#include "geometry/geometry_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva::geometry {

using py::Args;
using py::CallKind;
using py::Param;
using py::Ref;
using py::Signature;
using vec::Storage;

Result<Storage> geometry_operand(PyObject* o) {
  if (vec::is_vector(o)) {
    auto* obj = reinterpret_cast<vec::VectorObject*>(o);
    auto borrow = ZTRY(py::SharedBorrow::take(obj->borrow));
    return Storage(obj->value);
  }
  return vec::vector_from_any(o);
}

Result<Storage> float_list_argument(PyObject* o, const char* name) {
  Result<Storage> s = vec::vector_from_any(o);
  if (s.ok()) return s;
  PyError& e = s.error();
  if (e.kind == ExceptionKind::Pending) return py::argument_error(name);
  if (e.kind == ExceptionKind::TypeError) return err::TypeError("argument '{}': {}", name, e.message);
  return std::move(e);
}

namespace {

Result<Ref> float_result(double v) {
  PyObject* f = PyFloat_FromDouble(v);
  if (!f) return PyError::pending();
  return Ref::steal(f);
}

using PairReduction = Result<double> (*)(const Storage&, const Storage&);

// The typed halves: they take the arguments as bound.
template <PairReduction F>
Result<Ref> reduce_pair(PyObject* v1, PyObject* v2) {
  Storage a = ZTRY(geometry_operand(v1));
  Storage b = ZTRY(geometry_operand(v2));
  return float_result(ZTRY(F(a, b)));
}

Result<Ref> minkowski(PyObject* v1, PyObject* v2, double p) {
  Storage a = ZTRY(geometry_operand(v1));
  Storage b = ZTRY(geometry_operand(v2));
  return float_result(ZTRY(minkowski_distance(a, b, p)));
}

Result<Ref> project(PyObject* v, PyObject* target) {
  Storage a = ZTRY(geometry_operand(v));
  Storage b = ZTRY(geometry_operand(target));
  return vec::new_vector_object(ZTRY(projection(a, b)));
}

Result<Ref> cross(PyObject* v1, PyObject* v2) {
  Storage a = ZTRY(geometry_operand(v1));
  Storage b = ZTRY(geometry_operand(v2));
  return vec::new_vector_object(ZTRY(cross_product(a, b)));
}

// The adapters from bound arguments.
template <PairReduction F>
Result<Ref> a_reduce_pair(const Args& a) {
  return reduce_pair<F>(a[0], a[1]);
}
Result<Ref> a_minkowski(const Args& a) {
  // p first: a bad p is reported before a bad operand.
  const double p = ZTRY(py::to_f64(a[2], "p"));
  return minkowski(a[0], a[1], p);
}
Result<Ref> a_project(const Args& a) { return project(a[0], a[1]); }
Result<Ref> a_cross(const Args& a) { return cross(a[0], a[1]); }

constexpr Param p_pair[] = {{"v1_any"}, {"v2_any"}};
constexpr Param p_minkowski[] = {{"v1_any"}, {"v2_any"}, {"p"}};
constexpr Param p_projection[] = {{"v_any"}, {"target_any"}};
constexpr Signature sig_euclidean{nullptr, "euclidean_distance", p_pair, CallKind::Function};
constexpr Signature sig_manhattan{nullptr, "manhattan_distance", p_pair, CallKind::Function};
constexpr Signature sig_minkowski{nullptr, "minkowski_distance", p_minkowski, CallKind::Function};
constexpr Signature sig_cosine{nullptr, "cosine_similarity", p_pair, CallKind::Function};
constexpr Signature sig_angle{nullptr, "angle_between", p_pair, CallKind::Function};
constexpr Signature sig_projection{nullptr, "projection", p_projection, CallKind::Function};
constexpr Signature sig_cross{nullptr, "cross_product", p_pair, CallKind::Function};

const py::Method kEuclidean = py::method<a_reduce_pair<euclidean_distance>, sig_euclidean>(
    "The Euclidean (L2) distance sqrt(sum((a - b)**2)) between two vectors of\n"
    "equal length, given as Vectors or sequences of numbers.\n\n"
    ">>> euclidean_distance([0, 0], [3, 4])\n5.0");
const py::Method kManhattan = py::method<a_reduce_pair<manhattan_distance>, sig_manhattan>(
    "The Manhattan (L1) distance sum(|a - b|) between two vectors of equal length.\n\n"
    ">>> manhattan_distance([0, 0], [3, 4])\n7.0");
const py::Method kMinkowski = py::method<a_minkowski, sig_minkowski>(
    "The Minkowski (Lp) distance sum(|a - b|**p)**(1/p) between two vectors of\n"
    "equal length; p is used as given.\n\n"
    ">>> minkowski_distance([0, 0], [3, 4], p=2)\n5.0");
const py::Method kCosine = py::method<a_reduce_pair<cosine_similarity>, sig_cosine>(
    "The cosine of the angle between two vectors, dot(a, b) / (|a| * |b|);\n"
    "0.0 when either vector is all zeros.\n\n"
    ">>> cosine_similarity([1, 0], [1, 0])\n1.0");
const py::Method kAngle = py::method<a_reduce_pair<angle_between>, sig_angle>(
    "The angle between two vectors in radians, in [0, pi]: the arc cosine of\n"
    "their cosine similarity, clamped to [-1, 1] against rounding.\n\n"
    ">>> angle_between([1, 0], [0, 1])\n1.5707963267948966");
const py::Method kProjection = py::method<a_project, sig_projection>(
    "The projection of `v_any` onto `target_any`, target * (v . target) / (target . target),\n"
    "as a new Vector; an all-zero target is returned unchanged.\n\n"
    ">>> projection([2, 3], [1, 0]).to_list()\n[2.0, 0.0]");
const py::Method kCross = py::method<a_cross, sig_cross>(
    "The cross product of two three-element vectors as a new Vector.\n\n"
    ">>> cross_product([1, 0, 0], [0, 1, 0]).to_list()\n[0.0, 0.0, 1.0]");

}  // namespace

const py::Method& euclidean_distance_row() { return kEuclidean; }
const py::Method& manhattan_distance_row() { return kManhattan; }
const py::Method& minkowski_distance_row() { return kMinkowski; }
const py::Method& cosine_similarity_row() { return kCosine; }
const py::Method& angle_between_row() { return kAngle; }
const py::Method& projection_row() { return kProjection; }
const py::Method& cross_product_row() { return kCross; }

}  // namespace zorva::geometry
