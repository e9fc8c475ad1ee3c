// Vector arithmetic for Python: the number operators (+ - * / // % ** in
// both operand orders where they exist, unary - + abs, == and !=), the
// methods add ... pow and add_vec ... div_vec, the scalar-parameter methods
// (add_scalar ... lerp_scalar, clamp, clip) and the vector submodule's
// add_scalar ... clamp and add_vec ... div_vec.
//
// Operators and the methods add_scalar ... div_scalar and add ... pow release
// the interpreter lock while they compute: they first take working copies of
// the storages they read (a buffer or an element function shared by reference
// count, Inline and Range values copied) and keep shared borrows of every
// Vector involved until they return, so a concurrent mutation is refused
// rather than seen. The vector submodule's functions and the other methods
// keep the lock.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "py/gil.hpp"
#include "vector/arith.hpp"
#include "vector/engine.hpp"
#include "vector/vector_py.hpp"

namespace zorva::vec {

using namespace py::names;

namespace {

inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }

[[gnu::cold]] PyError expected_float_or_vector() { return err::TypeError("Expected float or Vector"); }

Result<Ref> wrap(Result<Storage>&& r) {
  if (!r.ok()) return std::move(r).error();
  return new_vector_object(std::move(r).value());
}

// ---- the second operand ---------------------------------------------------

// A classified operand: a number, a borrowed Vector (with a working copy of
// its storage), or neither.
struct Classified {
  Operand operand;
  std::optional<py::SharedBorrow> borrow;
  bool neither = false;
};

// The interpreter's float conversion first (float, int, bool, __float__,
// __index__); when it fails, a Vector that can be borrowed shared. The
// conversion's failure is discarded only when it is an ordinary Exception:
// KeyboardInterrupt, SystemExit and zorva.FatalError raised by an operand's
// own conversion go on to the caller.
Status classify(PyObject* o, Classified& out) {
  if (PyFloat_CheckExact(o)) [[likely]] {
    out.operand.number = PyFloat_AS_DOUBLE(o);
    return ok();
  }
  // A Vector has neither __float__ nor __index__ (and cannot be subclassed),
  // so its float conversion always fails: skip straight to the Vector case
  // rather than have the interpreter build and drop an exception.
  if (!is_vector(o)) {
    double v = PyFloat_AsDouble(o);
    if (!(v == -1.0 && PyErr_Occurred())) {
      out.operand.number = v;
      return ok();
    }
    if (!py::discard_ordinary_error()) return PyError::pending();
  } else {
    Result<py::SharedBorrow> b = py::SharedBorrow::take(as_vector(o)->borrow);
    if (b.ok()) {
      out.borrow.emplace(std::move(b).value());
      out.operand.kind = Operand::Vector;
      out.operand.vector = as_vector(o)->value;
      return ok();
    }
  }
  out.neither = true;
  return ok();
}

// ---- binary operators ---------------------------------------------------------

enum class Bin : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };

struct BinRule {
  Arith forward;
  bool reflected;        // number op Vector exists
  MapOp reflected_step;  // its element s op x
  const char* zero;      // the refusal of a zero number divisor, or nullptr
};

constexpr BinRule rule_of(Bin k) {
  switch (k) {
    case Bin::Add: return {{MapOp::AddScalar, PairOp::Add}, true, MapOp::AddScalar, nullptr};
    case Bin::Sub: return {{MapOp::SubScalar, PairOp::Sub}, true, MapOp::Rsub, nullptr};
    case Bin::Mul: return {{MapOp::MulScalar, PairOp::Mul}, true, MapOp::MulScalar, nullptr};
    case Bin::Div: return {{MapOp::DivScalar, PairOp::Div}, true, MapOp::Rdiv, "division by zero"};
    case Bin::FloorDiv: return {{MapOp::Floordiv, PairOp::Floordiv}, false, MapOp::Floordiv, "division by zero"};
    case Bin::Mod: return {{MapOp::Fmod, PairOp::Fmod}, false, MapOp::Fmod, "modulo by zero"};
    case Bin::Pow: return {{MapOp::PowScalar, PairOp::Pow}, false, MapOp::PowScalar, nullptr};
  }
  return {};
}

// self op other, self borrowed by the caller.
Result<Ref> forward(Bin k, VectorObject* self, PyObject* other) {
  const BinRule sp = rule_of(k);
  Classified c;
  ZTRY(classify(other, c));
  if (c.neither) return expected_float_or_vector();
  if (sp.zero && c.operand.kind == Operand::Number && c.operand.number == 0.0)
    return PyError{ExceptionKind::ZeroDivisionError, sp.zero};
  Storage mine = self->value;
  const Operand::Kind kind = c.operand.kind;
  const double s = c.operand.number;
  return wrap(unlocked(mine, c.operand.vector, [&](const Storage& x, const Storage& y) -> Result<Storage> {
    if (kind == Operand::Number) return vector_map(x, MapStep{sp.forward.with_number, s});
    return zip_vectors(sp.forward.with_vector, x, y);
  }));
}

// other op self (a number or Vector on the left), self borrowed by the caller.
// No zero test: a number over a vector with zero elements gives infinities.
Result<Ref> reflected(Bin k, VectorObject* self, PyObject* other) {
  const BinRule sp = rule_of(k);
  Classified c;
  ZTRY(classify(other, c));
  if (c.neither) return expected_float_or_vector();
  Storage mine = self->value;
  const Operand::Kind kind = c.operand.kind;
  const double s = c.operand.number;
  return wrap(unlocked(mine, c.operand.vector, [&](const Storage& x, const Storage& y) -> Result<Storage> {
    if (kind == Operand::Number) return vector_map(x, MapStep{sp.reflected_step, s});
    return zip_vectors(sp.forward.with_vector, y, x);  // the left operand first
  }));
}

// One slot serves both operand orders: the forward half when the left
// operand is a Vector that can be borrowed, else the reflected half (for
// + - * / only) when the right one is.
template <Bin K>
PyObject* binary(PyObject* left, PyObject* right) {
  return py::frame([&]() -> Result<Ref> {
    if (is_vector(left)) {
      Result<py::SharedBorrow> b = py::SharedBorrow::take(as_vector(left)->borrow);
      if (b.ok()) return forward(K, as_vector(left), right);
    }
    if constexpr (!rule_of(K).reflected) {
      return not_implemented();
    } else {
      if (!is_vector(right)) return not_implemented();
      Result<py::SharedBorrow> b = py::SharedBorrow::take(as_vector(right)->borrow);
      if (!b.ok()) return not_implemented();
      return reflected(K, as_vector(right), left);
    }
  });
}

// v ** e and pow(v, e, m): the modulus is accepted and ignored.
PyObject* power(PyObject* left, PyObject* right, PyObject*) { return binary<Bin::Pow>(left, right); }

// ---- unary operators ------------------------------------------------------------

template <MapOp Op>
PyObject* unary(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
    Storage mine = as_vector(self)->value, none;
    return wrap(unlocked(
        mine, none, [](const Storage& x, const Storage&) -> Result<Storage> { return vector_map(x, MapStep{Op}); }));
  });
}

// +v: a new Vector over the same storage (copy-on-write keeps them apart).
PyObject* positive(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(py::SharedBorrow::take(as_vector(self)->borrow));
    return new_vector_object(as_vector(self)->value);
  });
}

// ---- equality ---------------------------------------------------------------------

// == and != compare element by element and give a list of bools; the
// orderings are not defined for vectors.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return py::frame([&]() -> Result<Ref> {
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    if (!is_vector(self)) return not_implemented();
    Result<py::SharedBorrow> borrow = py::SharedBorrow::take(as_vector(self)->borrow);
    if (!borrow.ok()) return not_implemented();
    Classified c;
    ZTRY(classify(other, c));
    if (c.neither) return expected_float_or_vector();
    const Storage& mine = as_vector(self)->value;
    const bool equal = op == Py_EQ;
    if (c.operand.kind == Operand::Vector && mine.len() != c.operand.vector.len())
      return err::ValueError("length mismatch");
    OwnedBuffer scratch;
    std::span<const double> values = materialize(mine, scratch);
    if (c.operand.kind == Operand::Number) return py::new_bool_list(vector_eq_number(values, c.operand.number, equal));
    return py::new_bool_list(vector_eq(c.operand.vector, values, equal));
  });
}

// ---- methods add ... pow ---------------------------------------------------------

template <Bin K>
Result<Ref> m_arith(VectorSelf self, PyObject* other) {
  return forward(K, self.obj, other);
}

// ---- add_vec ... div_vec -----------------------------------------------------------

template <PairOp Op>
Result<Ref> m_vec(VectorSelf self, const VectorArg& other) {
  return wrap(zip_vectors(Op, self->value, other.value()));
}

template <PairOp Op>
Result<Ref> f_vec(const VectorArg& v1, const VectorArg& v2) {
  return wrap(zip_vectors(Op, v1.value(), v2.value()));
}

// ---- scalar-parameter operations ------------------------------------------------------

// The map of one scalar over `source`, with the lock released or kept.
template <MapOp Op, bool kRefuseZero, bool kRelease>
Result<Ref> scalar_map(const Storage& source, double s) {
  if (kRefuseZero && s == 0.0) return err::ZeroDivisionError("division by zero");
  if constexpr (kRelease) {
    Storage mine = source, none;
    return wrap(unlocked(mine, none, [s](const Storage& x, const Storage&) -> Result<Storage> {
      return vector_map(x, MapStep{Op, s});
    }));
  } else {
    return wrap(vector_map(source, MapStep{Op, s}));
  }
}

// Methods: receiver borrowed first, then the scalar converted.
template <MapOp Op, bool kRefuseZero, bool kRelease>
Result<Ref> m_scalar(VectorSelf self, double s) {
  return scalar_map<Op, kRefuseZero, kRelease>(self->value, s);
}

// Module functions: `v` checked and borrowed first, then the scalar.
template <MapOp Op, bool kRefuseZero>
Result<Ref> f_scalar(const VectorArg& v, double s) {
  return scalar_map<Op, kRefuseZero, false>(v.value(), s);
}

Result<Ref> m_clamp(VectorSelf self, double lo, double hi) { return wrap(vector_clamp(self->value, lo, hi)); }

Result<Ref> f_clamp(const VectorArg& v, double lo, double hi) { return wrap(vector_clamp(v.value(), lo, hi)); }

Result<Ref> m_lerp(VectorSelf self, double other, double t) {
  return wrap(vector_map(self->value, MapStep{MapOp::Lerp, t, other}));
}

// ---- signatures -----------------------------------------------------------------------

constexpr Param p_other[] = {{"other"}};
constexpr Param p_exp[] = {{"exp"}};
constexpr Param p_s[] = {{"s"}};
constexpr Param p_y[] = {{"y"}};
constexpr Param p_x[] = {{"x"}};
constexpr Param p_lo_hi[] = {{"lo"}, {"hi"}};
constexpr Param p_other_t[] = {{"other"}, {"t"}};
constexpr Param p_v_s[] = {{"v"}, {"s"}};
constexpr Param p_v_e[] = {{"v"}, {"e"}};
constexpr Param p_v_lo_hi[] = {{"v"}, {"lo"}, {"hi"}};
constexpr Param p_v1_v2[] = {{"v1"}, {"v2"}};

constexpr Signature sig_add{"Vector", "add", p_other};
constexpr Signature sig_sub{"Vector", "sub", p_other};
constexpr Signature sig_mul{"Vector", "mul", p_other};
constexpr Signature sig_div{"Vector", "div", p_other};
constexpr Signature sig_pow{"Vector", "pow", p_exp};
constexpr Signature sig_add_vec{"Vector", "add_vec", p_other};
constexpr Signature sig_sub_vec{"Vector", "sub_vec", p_other};
constexpr Signature sig_mul_vec{"Vector", "mul_vec", p_other};
constexpr Signature sig_div_vec{"Vector", "div_vec", p_other};
constexpr Signature sig_add_scalar{"Vector", "add_scalar", p_s};
constexpr Signature sig_sub_scalar{"Vector", "sub_scalar", p_s};
constexpr Signature sig_mul_scalar{"Vector", "mul_scalar", p_s};
constexpr Signature sig_div_scalar{"Vector", "div_scalar", p_s};
constexpr Signature sig_pow_scalar{"Vector", "pow_scalar", p_exp};
constexpr Signature sig_clamp{"Vector", "clamp", p_lo_hi};
constexpr Signature sig_clip{"Vector", "clip", p_lo_hi};
constexpr Signature sig_hypot_scalar{"Vector", "hypot_scalar", p_y};
constexpr Signature sig_atan2_scalar{"Vector", "atan2_scalar", p_x};
constexpr Signature sig_lerp_scalar{"Vector", "lerp_scalar", p_other_t};

constexpr Signature fn_add_scalar{nullptr, "add_scalar", p_v_s, py::CallKind::Function};
constexpr Signature fn_sub_scalar{nullptr, "sub_scalar", p_v_s, py::CallKind::Function};
constexpr Signature fn_mul_scalar{nullptr, "mul_scalar", p_v_s, py::CallKind::Function};
constexpr Signature fn_div_scalar{nullptr, "div_scalar", p_v_s, py::CallKind::Function};
constexpr Signature fn_pow_scalar{nullptr, "pow_scalar", p_v_e, py::CallKind::Function};
constexpr Signature fn_clamp{nullptr, "clamp", p_v_lo_hi, py::CallKind::Function};
constexpr Signature fn_add_vec{nullptr, "add_vec", p_v1_v2, py::CallKind::Function};
constexpr Signature fn_sub_vec{nullptr, "sub_vec", p_v1_v2, py::CallKind::Function};
constexpr Signature fn_mul_vec{nullptr, "mul_vec", p_v1_v2, py::CallKind::Function};
constexpr Signature fn_div_vec{nullptr, "div_vec", p_v1_v2, py::CallKind::Function};

constexpr const char* kNumberOrVector =
    " `other` is a number, applied to every\n"
    "element, or a Vector of the same length (ValueError \"length mismatch: {} vs {}\"\n"
    "otherwise); anything else raises TypeError \"Expected float or Vector\".";

// Doc texts built from two parts, kept for the process (a deque never moves
// its elements).
const std::string& doc_with(const char* head, const char* tail) {
  static auto* store = new std::deque<std::string>();
  return store->emplace_back(std::string(head) + tail);
}

}  // namespace

void add_power_member(Rows& rows) {
  rows.methods.insert(rows.methods.end(),
                      {
                          py::method<m_arith<Bin::Pow>, sig_pow>(
                              "Element-wise power pow(x, exp), the same as v ** exp. `exp` is a number or a\n"
                              "Vector of the same length."),
                      });
}

void add_arith_members(Rows& rows) {
  rows.methods.insert(
      rows.methods.end(),
      {
          py::method<m_arith<Bin::Add>, sig_add>(doc_with("Element-wise self + other.", kNumberOrVector).c_str()),
          py::method<m_arith<Bin::Sub>, sig_sub>(doc_with("Element-wise self - other.", kNumberOrVector).c_str()),
          py::method<m_arith<Bin::Mul>, sig_mul>(doc_with("Element-wise self * other.", kNumberOrVector).c_str()),
          py::method<m_arith<Bin::Div>, sig_div>(
              doc_with("Element-wise self / other; a zero number raises ZeroDivisionError.", kNumberOrVector).c_str()),
          py::method<m_vec<PairOp::Add>, sig_add_vec>("Element-wise sum with a Vector of the same length."),
          py::method<m_vec<PairOp::Sub>, sig_sub_vec>("Element-wise difference with a Vector of the same length."),
          py::method<m_vec<PairOp::Mul>, sig_mul_vec>("Element-wise product with a Vector of the same length."),
          py::method<m_vec<PairOp::Div>, sig_div_vec>(
              "Element-wise quotient by a Vector of the same length; zero divisors give\n"
              "infinities or NaN."),
          py::method<m_scalar<MapOp::AddScalar, false, true>, sig_add_scalar>(nullptr),
          py::method<m_scalar<MapOp::SubScalar, false, true>, sig_sub_scalar>(nullptr),
          py::method<m_scalar<MapOp::MulScalar, false, true>, sig_mul_scalar>(nullptr),
          py::method<m_scalar<MapOp::DivScalar, true, true>, sig_div_scalar>(nullptr),
      });
  rows.slots.insert(rows.slots.end(), {
                                          {Py_nb_negative, reinterpret_cast<void*>(unary<MapOp::Neg>)},
                                          {Py_nb_positive, reinterpret_cast<void*>(positive)},
                                          {Py_nb_absolute, reinterpret_cast<void*>(unary<MapOp::Abs>)},
                                          {Py_nb_add, reinterpret_cast<void*>(binary<Bin::Add>)},
                                          {Py_nb_subtract, reinterpret_cast<void*>(binary<Bin::Sub>)},
                                          {Py_nb_multiply, reinterpret_cast<void*>(binary<Bin::Mul>)},
                                          {Py_nb_remainder, reinterpret_cast<void*>(binary<Bin::Mod>)},
                                          {Py_nb_true_divide, reinterpret_cast<void*>(binary<Bin::Div>)},
                                          {Py_nb_floor_divide, reinterpret_cast<void*>(binary<Bin::FloorDiv>)},
                                          {Py_nb_power, reinterpret_cast<void*>(power)},
                                          {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
                                      });
}

void add_scalar_param_members(Rows& rows) {
  rows.methods.insert(
      rows.methods.end(),
      {
          py::method<m_clamp, sig_clip>(nullptr),
          py::method<m_scalar<MapOp::PowScalar, false, false>, sig_pow_scalar>(nullptr),
          py::method<m_clamp, sig_clamp>(nullptr),
          py::method<m_scalar<MapOp::Hypot, false, false>, sig_hypot_scalar>(
              "Element-wise hypot(x, y): the length of the vector (x, y)."),
          py::method<m_scalar<MapOp::Atan2, false, false>, sig_atan2_scalar>(
              "Element-wise atan2(element, x): the angle of the point (x, element)."),
          py::method<m_lerp, sig_lerp_scalar>("Element-wise linear interpolation element + t * (other - element)."),
      });
}

void add_arith_functions(Functions& rows) {
  rows.insert(rows.end(),
              {
                  py::method<f_scalar<MapOp::AddScalar, false>, fn_add_scalar>(nullptr),
                  py::method<f_scalar<MapOp::SubScalar, false>, fn_sub_scalar>(nullptr),
                  py::method<f_scalar<MapOp::MulScalar, false>, fn_mul_scalar>(nullptr),
                  py::method<f_scalar<MapOp::DivScalar, true>, fn_div_scalar>(nullptr),
                  py::method<f_scalar<MapOp::PowScalar, false>, fn_pow_scalar>(nullptr),
                  py::method<f_clamp, fn_clamp>(nullptr),
                  py::method<f_vec<PairOp::Add>, fn_add_vec>("Element-wise v1 + v2 of two Vectors of the same length."),
                  py::method<f_vec<PairOp::Sub>, fn_sub_vec>("Element-wise v1 - v2 of two Vectors of the same length."),
                  py::method<f_vec<PairOp::Mul>, fn_mul_vec>("Element-wise v1 * v2 of two Vectors of the same length."),
                  py::method<f_vec<PairOp::Div>, fn_div_vec>("Element-wise v1 / v2 of two Vectors of the same length."),
              });
}

}  // namespace zorva::vec
