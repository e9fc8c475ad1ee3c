// The distance, similarity, projection and cross-product functions of the
// geometry submodule. Each reads its operands (first, then second) as
// Vectors or sequences, keeps the interpreter lock, and holds no borrow
// while it computes: a Vector operand's storage is shared, not borrowed.
#include "geometry/distance.hpp"
#include "geometry/geometry_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva::geometry {

using namespace py::names;
using vec::Storage;

// For a Vector, the shared borrow is held only while the storage is placed into the Operand. The
// borrow is dropped on return, so the computation holds none. A failure to take the borrow is
// returned by ZTRY. Any other object goes through vector_from_any.
Result<Operand> Operand::from_python(PyObject* o, const char*) {
  if (vec::is_vector(o)) {
    vec::VectorObject* obj = vec::as_vector(o);
    auto borrow = ZTRY(py::SharedBorrow::take(obj->borrow));
    return Operand{obj->value};
  }
  return Operand{ZTRY(vec::vector_from_any(o))};
}

// Errors are mapped in three ways. A pending Python error becomes argument_error(name). A
// TypeError is rebuilt with the prefix "argument 'name': ", so for example name "points" and
// message "x" give "argument 'points': x". Any other error is returned as it is.
Result<FloatList> FloatList::from_python(PyObject* o, const char* name) {
  Result<Storage> s = vec::vector_from_any(o);
  if (s.ok()) return FloatList{std::move(s).value()};
  PyError& e = s.error();
  if (e.kind == ExceptionKind::Pending) return py::argument_error(name);
  if (e.kind == ExceptionKind::TypeError) return err::TypeError("argument '{}': {}", name, e.message);
  return std::move(e);
}

namespace {

using PairReduction = Result<double> (*)(const Storage&, const Storage&);

// One wrapper serves euclidean, manhattan, cosine and angle. F is fixed at compile time, and its
// double becomes a Python float unless it returns an error.
template <PairReduction F>
Result<Ref> f_reduce_pair(const Operand& v1_any, const Operand& v2_any) {
  return py::new_float(ZTRY(F(v1_any.values, v2_any.values)));
}

// The operands are read after p: a bad p is reported before a bad operand.
Result<Ref> f_minkowski(PyObject* v1_any, PyObject* v2_any, double p) {
  // v1_any is read before v2_any, so when both are bad the first operand's error is the one
  // reported.
  Operand a = ZTRY(Operand::from_python(v1_any, "v1_any"));
  Operand b = ZTRY(Operand::from_python(v2_any, "v2_any"));
  return py::new_float(ZTRY(minkowski_distance(a.values, b.values, p)));
}

Result<Ref> f_projection(const Operand& v_any, const Operand& target_any) {
  return vec::new_vector_object(ZTRY(projection(v_any.values, target_any.values)));
}

Result<Ref> f_cross(const Operand& v1_any, const Operand& v2_any) {
  return vec::new_vector_object(ZTRY(cross_product(v1_any.values, v2_any.values)));
}

// p_pair is shared by five signatures: euclidean, manhattan, cosine, angle and cross. Minkowski
// adds p, and projection uses its own names.
constexpr Param p_pair[] = {{"v1_any"}, {"v2_any"}};
constexpr Param p_minkowski[] = {{"v1_any"}, {"v2_any"}, {"p"}};
constexpr Param p_projection[] = {{"v_any"}, {"target_any"}};
// A null class name and CallKind::Function mark these as module-level functions, unlike the Array
// and Quaternion signatures, which name their class.
constexpr Signature sig_euclidean{nullptr, "euclidean_distance", p_pair, CallKind::Function};
constexpr Signature sig_manhattan{nullptr, "manhattan_distance", p_pair, CallKind::Function};
constexpr Signature sig_minkowski{nullptr, "minkowski_distance", p_minkowski, CallKind::Function};
constexpr Signature sig_cosine{nullptr, "cosine_similarity", p_pair, CallKind::Function};
constexpr Signature sig_angle{nullptr, "angle_between", p_pair, CallKind::Function};
constexpr Signature sig_projection{nullptr, "projection", p_projection, CallKind::Function};
constexpr Signature sig_cross{nullptr, "cross_product", p_pair, CallKind::Function};

}  // namespace

// Each row binds a wrapper to its signature and docstring. The module entry adds these rows to the
// geometry submodule.
const py::Method euclidean_distance_row = py::method<f_reduce_pair<euclidean_distance>, sig_euclidean>(
    "The Euclidean (L2) distance sqrt(sum((a - b)**2)) between two vectors of\n"
    "equal length, given as Vectors or sequences of numbers.\n\n"
    ">>> euclidean_distance([0, 0], [3, 4])\n5.0");
const py::Method manhattan_distance_row = py::method<f_reduce_pair<manhattan_distance>, sig_manhattan>(
    "The Manhattan (L1) distance sum(|a - b|) between two vectors of equal length.\n\n"
    ">>> manhattan_distance([0, 0], [3, 4])\n7.0");
// Unlike the other rows, this wrapper receives raw objects and reads the operands itself.
const py::Method minkowski_distance_row = py::method<f_minkowski, sig_minkowski>(
    "The Minkowski (Lp) distance sum(|a - b|**p)**(1/p) between two vectors of\n"
    "equal length; p is used as given.\n\n"
    ">>> minkowski_distance([0, 0], [3, 4], p=2)\n5.0");
const py::Method cosine_similarity_row = py::method<f_reduce_pair<cosine_similarity>, sig_cosine>(
    "The cosine of the angle between two vectors, dot(a, b) / (|a| * |b|);\n"
    "0.0 when either vector is all zeros.\n\n"
    ">>> cosine_similarity([1, 0], [1, 0])\n1.0");
const py::Method angle_between_row = py::method<f_reduce_pair<angle_between>, sig_angle>(
    "The angle between two vectors in radians, in [0, pi]: the arc cosine of\n"
    "their cosine similarity, clamped to [-1, 1] against rounding.\n\n"
    ">>> angle_between([1, 0], [0, 1])\n1.5707963267948966");
const py::Method projection_row = py::method<f_projection, sig_projection>(
    "The projection of `v_any` onto `target_any`, target * (v . target) / (target . target),\n"
    "as a new Vector; an all-zero target is returned unchanged.\n\n"
    ">>> projection([2, 3], [1, 0]).to_list()\n[2.0, 0.0]");
const py::Method cross_product_row = py::method<f_cross, sig_cross>(
    "The cross product of two three-element vectors as a new Vector.\n\n"
    ">>> cross_product([1, 0, 0], [0, 1, 0]).to_list()\n[0.0, 0.0, 1.0]");

}  // namespace zorva::geometry
