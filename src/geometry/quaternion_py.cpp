// The Quaternion class: four immutable components, its norm, normalised
// copy, Hamilton product and rotation of a three-element Vector.
#include "geometry/geometry_py.hpp"
#include "geometry/quaternion.hpp"
#include "vector/vector_py.hpp"

namespace zorva::geometry {

using namespace py::names;

using QuaternionObject = py::Object<Quaternion>;

namespace {

// The free list backs every Quaternion instance. make and quaternion_new allocate from it, and the
// deallocation hook in build_quaternion releases them back into it.
py::FreeList<Quaternion> instances;

inline bool is_quaternion(PyObject* o) noexcept { return quaternion_type.check(o); }
inline QuaternionObject* as_quaternion(PyObject* o) noexcept { return reinterpret_cast<QuaternionObject*>(o); }

// Products and normalised copies are always built with quaternion_type, while the constructor
// builds with the type it is called with.
Result<Ref> make(const Quaternion& q) {
  return instances.make(quaternion_type, q);
}

constexpr Param p_new[] = {{"w"}, {"x"}, {"y"}, {"z"}};
constexpr Signature sig_new{"Quaternion", "__new__", p_new, py::CallKind::Constructor};

Result<Ref> quaternion_new(PyTypeObject* type, double w, double x, double y, double z) {
  Quaternion q;
  q.w = w;
  q.x = x;
  q.y = y;
  q.z = z;
  return instances.make(type, q);
}

PyObject* repr(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    const std::string s = quaternion_repr(as_quaternion(self)->value);
    return py::new_str(s);
  });
}

// Only Quaternion * Quaternion; anything else is left to the other operand.
PyObject* multiply(PyObject* a, PyObject* b) {
  return py::frame([&]() -> Result<Ref> {
    // Returning NotImplemented lets Python try the other operand's reflected multiplication.
    if (!is_quaternion(a) || !is_quaternion(b)) return Ref::borrow(Py_NotImplemented);
    // Both shared borrows are held across the product. If either cannot be taken, its error is
    // returned and no product is made.
    auto ba = ZTRY(py::SharedBorrow::take(as_quaternion(a)->borrow));
    auto bb = ZTRY(py::SharedBorrow::take(as_quaternion(b)->borrow));
    // a * b applies b's rotation first, as the class docstring says.
    return make(hamilton(as_quaternion(a)->value, as_quaternion(b)->value));
  });
}

// The methods hold a shared borrow of the receiver for the call.
using QuaternionSelf = py::Shared<QuaternionObject>;

constexpr Signature sig_norm{"Quaternion", "norm", {}};
Result<Ref> m_norm(QuaternionSelf self) { return py::new_float(norm(self->value)); }

constexpr Signature sig_normalize{"Quaternion", "normalize", {}};
Result<Ref> m_normalize(QuaternionSelf self) { return make(normalize(self->value)); }

constexpr Param p_v[] = {{"v"}};
constexpr Signature sig_rotate{"Quaternion", "rotate_vector", p_v};
Result<Ref> m_rotate_vector(QuaternionSelf self, const vec::VectorArg& v) {
  vec::OwnedBuffer scratch;
  // v's values are materialised into scratch, which lives until the call returns. A length other
  // than three gives quaternion_rotate's ValueError.
  return vec::new_vector_object(ZTRY(quaternion_rotate(self->value, vec::materialize(v.value(), scratch))));
}

py::ClassDef build_quaternion() {
  // The class definition gets its name, its docstring built from the constructor signature, and a
  // deallocation hook that hands each instance back to the free list.
  py::ClassDef def = py::object_class<Quaternion>(
      "zorva.Quaternion", "Quaternion",
      py::make_doc(sig_new,
                   "A quaternion q = w + xi + yj + zk, for composing and applying 3-D\n"
                   "rotations without gimbal lock. The components are fixed at construction;\n"
                   "`*` is the Hamilton product (apply the right operand's rotation first).\n\n"
                   ">>> from zorva.geometry import Quaternion\n"
                   ">>> q = Quaternion(1, 0, 0, 0)  # the identity rotation\n"
                   ">>> q.rotate_vector(Vector([1, 2, 3])).to_list()\n"
                   "[1.0, 2.0, 3.0]"),
      [](PyObject* o) noexcept { instances.release(o); });
  // Three slots: the constructor reads w, x, y and z as doubles, repr uses the record form, and
  // the multiply slot handles `*`.
  def.slots = {
      py::constructor<quaternion_new, sig_new>(),
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_nb_multiply, reinterpret_cast<void*>(multiply)},
  };
  def.methods = {
      py::method<m_norm, sig_norm>("The norm sqrt(w**2 + x**2 + y**2 + z**2).\n\n"
                                   ">>> from zorva.geometry import Quaternion\n"
                                   ">>> Quaternion(1, 2, 2, 4).norm()\n5.0"),
      py::method<m_normalize, sig_normalize>(
          "A new quaternion of norm 1 pointing the same way; a zero quaternion is\n"
          "returned unchanged.\n\n"
          ">>> from zorva.geometry import Quaternion\n"
          ">>> Quaternion(1, 2, 2, 4).normalize()\nQuaternion(w=0.2, x=0.4, y=0.4, z=0.8)"),
      py::method<m_rotate_vector, sig_rotate>(
          "The three-element Vector `v` rotated by this quaternion, q * v * conj(q).\n"
          "The quaternion is not normalised first: one of norm n also scales v by n**2.\n\n"
          ">>> from zorva.geometry import Quaternion\n"
          ">>> from math import sqrt\n"
          ">>> q = Quaternion(sqrt(0.5), 0, 0, sqrt(0.5))  # a quarter turn about z\n"
          ">>> q.rotate_vector(Vector([1, 0, 0])).to_list()\n"
          "[0.0, 1.0000000000000002, 0.0]"),
  };
  return def;
}

}  // namespace

// The handle is constructed with build_quaternion as its class builder. module_py.cpp adds the
// class to the geometry submodule through module_add_class.
py::TypeHandle quaternion_type{build_quaternion};

}  // namespace zorva::geometry
