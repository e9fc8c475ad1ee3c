// The Tensor class: construction, attributes, the gradient methods, the
// recording operations and the text form.
#include "autograd/autograd_py.hpp"

#include <string>

#include "array/array_py.hpp"

namespace zorva::ad {

using namespace py::names;

// Returns a copy of the stored handle, taken while a shared borrow on the object is held; if the
// borrow cannot be taken, its error is returned instead.
Result<Tensor> handle_of(PyObject* o) {
  auto* obj = reinterpret_cast<TensorObject*>(o);
  // Bound to a name so the borrow lasts until the handle has been copied out.
  auto borrow = ZTRY(py::SharedBorrow::take(obj->borrow));
  return obj->value;
}

// The type object is obtained through tensor_type.get(), whose failure is passed on.
Result<Ref> new_tensor_object(Tensor t) {
  PyTypeObject* type = ZTRY(tensor_type.get());
  return py::new_object(type, std::move(t));
}

namespace {

[[gnu::cold]] PyError not_an_operand() { return err::TypeError("Expected Tensor or scalar"); }
[[gnu::cold]] PyError cannot_delete() { return err::AttributeError("can't delete attribute"); }

// The other operand of + - * /: a Tensor's handle, or a number as a
// one-element leaf that does not require gradients.
Result<Tensor> tensor_operand(PyObject* o) {
  if (is_tensor(o)) {
    Result<Tensor> h = handle_of(o);
    if (h.ok()) return h;
  }
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid value, so only the
  // pending-error check tells the two apart; ints and other objects with __float__ are accepted.
  const double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) {
    // An error that py::discard_ordinary_error does not clear stays pending and is returned; a
    // cleared one becomes the TypeError.
    if (!py::discard_ordinary_error()) return PyError::pending();
    return not_an_operand();
  }
  return tensor_scalar(x);
}

// An error passes through unchanged; only a value is turned into a new Tensor object.
Result<Ref> wrap(Result<Tensor> r) {
  if (!r.ok()) return std::move(r).error();
  return new_tensor_object(std::move(r).value());
}

Result<Ref> wrap_array(Array a) { return arr::new_array_object(std::move(a)); }

// The "dtype" entry of a keyword dict applied to `a`; a value that is not a
// str is ignored by the constructor and refused by the static constructors.
Result<Array> apply_dtype(Array a, PyObject* kwargs, bool strict) {
  // A null kwargs means no keywords were given; a missing "dtype" key leaves the array unchanged.
  PyObject* dtype = kwargs ? PyDict_GetItemString(kwargs, "dtype") : nullptr;
  if (!dtype) return a;
  if (!PyUnicode_Check(dtype)) {
    if (strict) return py::cannot_convert(dtype, "PyString");
    return a;
  }
  Py_ssize_t len;
  const char* s = PyUnicode_AsUTF8AndSize(dtype, &len);
  if (!s) return PyError::pending();
  // The explicit length keeps the whole UTF-8 text, including any embedded NUL, for parse_dtype.
  return arr::parse_dtype(std::move(a), std::string_view(s, static_cast<size_t>(len)));
}

// ---- construction --------------------------------------------------------------------------

constexpr Param p_new[] = {{"data"}, {"requires_grad", ParamKind::Optional, "False"}, {"kwargs", ParamKind::VarKwargs}};
// "data" is required, "requires_grad" defaults to False, and any other keywords are collected,
// among them "dtype".
constexpr Signature sig_new{"Tensor", "__new__", p_new, CallKind::Constructor};

// A missing argument arrives as null and counts as False; otherwise the value is converted under
// the name "requires_grad" for error messages.
Result<bool> flag_arg(PyObject* o) {
  if (!o) return false;
  return py::to_bool(o, "requires_grad");
}

// The flag is checked before the data is converted, so a bad flag fails without building an array.
Result<Ref> tensor_new_slot(PyTypeObject* type, const Args& a) {
  const bool flag = ZTRY(flag_arg(a[1]));
  PyObject* kw = a.kwargs.get();
  Array data;
  if (arr::is_array(a[0])) {
    auto* src = arr::as_array(a[0]);
    auto borrow = ZTRY(py::SharedBorrow::take(src->borrow));
    // The Tensor receives array_clone of the source, never the Array object itself, taken while a
    // shared borrow is held.
    data = arr::array_clone(src->value);
  } else {
    // The label is applied below, where a non-str "dtype" is ignored.
    data = ZTRY(arr::array_from_py(a[0], nullptr));
  }
  // Non-strict: a non-str "dtype" given to the constructor is ignored here.
  data = ZTRY(apply_dtype(std::move(data), kw, false));
  return py::new_object(type, tensor_new(std::move(data), flag));
}

constexpr Param p_from_array[] = {{"arr"}, {"requires_grad"}};
// Every positional argument is a length, so the flag can only be a keyword.
constexpr Param p_filled[] = {{"shape", ParamKind::VarArgs},
                              {"requires_grad", ParamKind::KeywordOnly, "False"},
                              {"kwargs", ParamKind::VarKwargs}};
constexpr Signature sig_from_array{"Tensor", "from_array", p_from_array, CallKind::Static};
constexpr Signature sig_zeros{"Tensor", "zeros", p_filled, CallKind::Static};
constexpr Signature sig_ones{"Tensor", "ones", p_filled, CallKind::Static};
constexpr Signature sig_randn{"Tensor", "randn", p_filled, CallKind::Static};

// Anything that is not an Array is refused with a conversion error naming "arr".
Result<Ref> s_from_array(PyObject* arr_obj, bool flag) {
  if (!arr::is_array(arr_obj)) return py::argument_cannot_convert(arr_obj, "arr", "Array");
  auto* src = arr::as_array(arr_obj);
  auto borrow = ZTRY(py::SharedBorrow::take(src->borrow));
  return new_tensor_object(tensor_new(arr::array_clone(src->value), flag));
}

// zeros / ones / randn: the lengths, the keyword-only flag, then "dtype".
template <Result<Array> (*Make)(Dims)>
Result<Ref> filled(const Args& a) {
  // The order is: lengths, flag, building the array, then the strict "dtype", so Tensor.zeros(2,
  // 3, dtype=5) fails only after the zeros are made.
  Dims shape = ZTRY(arr::varargs_dims(a, "shape"));
  const bool flag = ZTRY(flag_arg(a[1]));
  PyObject* kw = a.kwargs.get();
  Array data = ZTRY(Make(std::move(shape)));
  data = ZTRY(apply_dtype(std::move(data), kw, true));
  return new_tensor_object(tensor_new(std::move(data), flag));
}

// ---- attributes --------------------------------------------------------------------------

template <class F>
PyObject* getter(PyObject* self, F make) {
  // Any error from handle_of or `make` becomes the getter's failure through py::frame.
  return py::frame([&]() -> Result<Ref> {
    const Tensor t = ZTRY(handle_of(self));
    return make(t);
  });
}

PyObject* get_data(PyObject* self, void*) {
  return getter(self, [](const Tensor& t) { return wrap_array(tensor_data(t)); });
}
PyObject* get_grad(PyObject* self, void*) {
  return getter(self, [](const Tensor& t) -> Result<Ref> {
    std::optional<Array> g = tensor_grad(t);
    // No gradient reads as Python None.
    if (!g) return Ref::borrow(Py_None);
    return wrap_array(std::move(*g));
  });
}
PyObject* get_shape(PyObject* self, void*) {
  return getter(self, [](const Tensor& t) -> Result<Ref> {
    return py::new_int_list(tensor_data(t).shape);
  });
}
PyObject* get_dtype(PyObject* self, void*) {
  return getter(self, [](const Tensor& t) { return py::new_str(tensor_data(t).dtype); });
}
PyObject* get_ndim(PyObject* self, void*) {
  return getter(self, [](const Tensor& t) { return py::new_ref(PyLong_FromSize_t(tensor_data(t).ndim())); });
}
PyObject* get_requires_grad(PyObject* self, void*) {
  return getter(self, [](const Tensor& t) { return py::new_bool(t.requires_grad); });
}

// A null value means `del t.grad`, which is refused; None clears the gradient; an Array is cloned
// under a shared borrow before self's handle is read.
int set_grad(PyObject* self, PyObject* value, void*) {
  return py::frame_int([&]() -> Result<int> {
    if (!value) return cannot_delete();
    std::optional<Array> g;
    if (value != Py_None) {
      if (!arr::is_array(value)) return py::argument_cannot_convert(value, "grad", "Array");
      auto* src = arr::as_array(value);
      auto borrow = ZTRY(py::SharedBorrow::take(src->borrow));
      g = arr::array_clone(src->value);
    }
    const Tensor t = ZTRY(handle_of(self));
    tensor_set_grad(t, std::move(g));
    return 0;
  });
}

// Writes obj->value in place, so it needs an exclusive borrow, whereas set_grad goes through a
// copied handle; the flag is converted first, so a bad value fails before any borrow is taken.
int set_requires_grad(PyObject* self, PyObject* value, void*) {
  return py::frame_int([&]() -> Result<int> {
    if (!value) return cannot_delete();
    const bool flag = ZTRY(py::to_bool(value, "requires_grad"));
    auto* obj = reinterpret_cast<TensorObject*>(self);
    auto borrow = ZTRY(py::ExclusiveBorrow::take(obj->borrow));
    obj->value.requires_grad = flag;
    return 0;
  });
}

// ---- methods -----------------------------------------------------------------------------

using Self = py::Shared<TensorObject>;
using SelfMut = py::Exclusive<TensorObject>;

constexpr Param p_flag[] = {{"requires_grad"}};
constexpr Param p_new_data[] = {{"new_data"}};
constexpr Param p_new_shape[] = {{"new_shape"}};

constexpr Signature sig_zero_grad{"Tensor", "zero_grad", {}};
constexpr Signature sig_requires_grad_{"Tensor", "requires_grad_", p_flag};
constexpr Signature sig_update_data{"Tensor", "update_data", p_new_data};
constexpr Signature sig_build_topo{"Tensor", "build_topo", {}};
constexpr Signature sig_backward{"Tensor", "backward", {}};
constexpr Signature sig_sigmoid{"Tensor", "sigmoid", {}};
constexpr Signature sig_relu{"Tensor", "relu", {}};
constexpr Signature sig_exp{"Tensor", "exp", {}};
constexpr Signature sig_log{"Tensor", "log", {}};
constexpr Signature sig_tanh{"Tensor", "tanh", {}};
constexpr Signature sig_abs{"Tensor", "abs", {}};
constexpr Signature sig_sum{"Tensor", "sum", {}};
constexpr Signature sig_mean{"Tensor", "mean", {}};
constexpr Signature sig_reshape{"Tensor", "reshape", p_new_shape};
constexpr Signature sig_transpose{"Tensor", "transpose", {}};
constexpr Signature sig_t{"Tensor", "t", {}};

Result<Ref> m_zero_grad(Self self) {
  tensor_zero_grad(self->value);
  return Ref::borrow(Py_None);
}

// Changes the flag on self's stored handle, then returns a new Python object made from that
// handle, so the result is not the same object as self.
Result<Ref> m_requires_grad_(SelfMut self, bool flag) {
  self->value.requires_grad = flag;
  return new_tensor_object(self->value);
}

// The new data is cloned while a shared borrow on its Array is held, and tensor_update_data
// receives the clone.
Result<Ref> m_update_data(SelfMut self, PyObject* new_data) {
  if (!arr::is_array(new_data)) return py::argument_cannot_convert(new_data, "new_data", "Array");
  auto* src = arr::as_array(new_data);
  auto borrow = ZTRY(py::SharedBorrow::take(src->borrow));
  tensor_update_data(self->value, arr::array_clone(src->value));
  return Ref::borrow(Py_None);
}

// Each tensor in the order is moved into its own new Python object.
Result<Ref> m_build_topo(Self self) {
  std::vector<Tensor> order = tensor_build_topo(self->value);
  return py::new_list(order.size(), [&](size_t i) { return new_tensor_object(std::move(order[i])); });
}

// A failure from tensor_backward, such as a mismatched seed or gradient, is passed on and None is
// not returned.
Result<Ref> m_backward(Self self) {
  ZTRY(tensor_backward(self->value));
  return Ref::borrow(Py_None);
}

// One method body per Unary operation, chosen at compile time.
template <Unary Op>
Result<Ref> m_unary(Self self) {
  return new_tensor_object(tensor_unary(Op, self->value));
}

// The argument is converted to Dims first; an error from tensor_reshape is passed on by wrap.
Result<Ref> m_reshape(Self self, PyObject* new_shape) {
  Dims shape = ZTRY(arr::to_dims(new_shape, "new_shape"));
  return wrap(tensor_reshape(self->value, std::move(shape)));
}

// ---- slots -------------------------------------------------------------------------------

template <Binary Op>
PyObject* nb_binary(PyObject* a, PyObject* b) {
  // Python calls the same slot whichever side the Tensor is on, so `a` or `b` may be the foreign
  // operand.
  return py::frame([&]() -> Result<Ref> {
    // Matrix product takes no scalars: unless both operands are Tensors it answers NotImplemented,
    // letting Python try the other operand.
    if (Op == Binary::MatMul) {
      if (!is_tensor(a) || !is_tensor(b)) return Ref::borrow(Py_NotImplemented);
      const Tensor x = ZTRY(handle_of(a));
      const Tensor y = ZTRY(handle_of(b));
      return wrap(tensor_binary(Op, x, y));
    }
    if (is_tensor(a)) {
      const Tensor x = ZTRY(handle_of(a));
      const Tensor y = ZTRY(tensor_operand(b));
      return wrap(tensor_binary(Op, x, y));
    }
    // Neither operand is a Tensor, so Python is told to look elsewhere.
    if (!is_tensor(b)) return Ref::borrow(Py_NotImplemented);
    const Tensor x = ZTRY(tensor_operand(a));
    const Tensor y = ZTRY(handle_of(b));
    // + and * keep the tensor as the first operand.
    if (Op == Binary::Add || Op == Binary::Mul) return wrap(tensor_binary(Op, y, x));
    return wrap(tensor_binary(Op, x, y));
  });
}

PyObject* nb_negative(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    const Tensor t = ZTRY(handle_of(self));
    return new_tensor_object(tensor_unary(Unary::Neg, t));
  });
}

// Indexing goes through a new Array object over the tensor's data, so the result comes from Array
// indexing rather than from a tensor operation.
PyObject* subscript(PyObject* self, PyObject* key) {
  return py::frame([&]() -> Result<Ref> {
    const Tensor t = ZTRY(handle_of(self));
    Ref copy = ZTRY(arr::new_array_object(tensor_data(t)));
    return py::new_ref(PyObject_GetItem(copy.get(), key));
  });
}

// Tensors with no grad_fn show the name of TensorOp::None; the flag prints as lowercase "true" or
// "false".
PyObject* repr(PyObject* self) {
  return py::frame([&]() -> Result<Ref> {
    const Tensor t = ZTRY(handle_of(self));
    std::string text = "Tensor(data=";
    text += arr::array_repr(tensor_data(t));
    text += "\n, grad_fn=";
    text += t.grad_fn ? op_name(t.grad_fn->op) : op_name(TensorOp::None);
    text += ", requires_grad=";
    text += t.requires_grad ? "true" : "false";
    text += ")";
    return py::new_str(text);
  });
}

// Methods given nullptr have no docstring; "t" and "transpose" run the same function.
const Method kMethods[] = {
    py::method<s_from_array, sig_from_array>("Wraps an existing Array (a copy sharing its buffer) as a leaf tensor."),
    py::method0<m_zero_grad, sig_zero_grad>("Empties the gradient: `grad` reads None afterwards."),
    py::method<m_requires_grad_, sig_requires_grad_>(
        "Sets requires_grad in place and returns a second object for the same tensor."),
    py::method<m_update_data, sig_update_data>(
        "Replaces the underlying data with a copy of an Array; used by optimizers."),
    py::method0<m_build_topo, sig_build_topo>(
        "Topological sort of the graph behind this tensor: the tensors in execution\n"
        "order, parents first, this tensor last."),
    py::method0<m_backward, sig_backward>(
        "Back-propagates from this tensor to the leaves, adding the gradients into\n"
        "every tensor that requires them. An operand that was broadcast receives its\n"
        "gradient summed back to its own shape; a second call adds the same amounts\n"
        "again. A gradient assigned to this tensor serves as the seed and must\n"
        "broadcast to its shape. ValueError, with no gradient changed, for a seed or\n"
        "a gradient that does not fit its tensor, or for a tensor of the graph whose\n"
        "data took another shape after the graph was recorded."),
    py::method0<m_unary<Unary::Sigmoid>, sig_sigmoid>(nullptr),
    py::method0<m_unary<Unary::Relu>, sig_relu>(nullptr),
    py::method0<m_unary<Unary::Exp>, sig_exp>("Element-wise exponential with autograd support."),
    py::method0<m_unary<Unary::Log>, sig_log>("Element-wise natural logarithm with autograd support."),
    py::method0<m_unary<Unary::Tanh>, sig_tanh>("Element-wise tanh with autograd support."),
    py::method0<m_unary<Unary::Abs>, sig_abs>("Element-wise absolute value with autograd support."),
    py::method0<m_unary<Unary::Sum>, sig_sum>("Sum of all elements as a one-element tensor, with autograd support."),
    py::method0<m_unary<Unary::Mean>, sig_mean>("Mean of all elements as a one-element tensor, with autograd support."),
    py::method<m_reshape, sig_reshape>("The same elements under a new shape; gradients flow back through it."),
    py::method0<m_unary<Unary::Transpose>, sig_transpose>(
        "Exchanges the last two dimensions; gradients flow back through it."),
    py::method0<m_unary<Unary::Transpose>, sig_t>("Alias of transpose."),
    py::method<filled<arr::array_zeros>, sig_zeros>(nullptr),
    py::method<filled<arr::array_ones>, sig_ones>(nullptr),
    py::method<filled<arr::array_randn>, sig_randn>(nullptr),
};

// Builds the class definition that tensor_type turns into the Python type when first asked for it.
py::ClassDef build_tensor() {
  py::ClassDef def = py::object_class<Tensor>(
      "zorva.array.Tensor", "Tensor",
      py::make_doc(sig_new,
                   "A Tensor wraps an Array and adds automatic differentiation by recording a\n"
                   "dynamic computation graph of the operations that produced it.\n\n"
                   ">>> from zorva import Tensor\n"
                   ">>> x = Tensor([1.0, 2.0], requires_grad=True)\n"
                   ">>> ((x * 2.0) + 5.0).sum().backward()\n"
                   ">>> x.grad\n"
                   "Array([2.0000, 2.0000])"));
  // Each arithmetic slot also serves the reflected form, such as 2.0 + t, which is why nb_binary
  // checks both operands.
  def.slots = {
      py::constructor<tensor_new_slot, sig_new>(),
      {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
      {Py_nb_negative, reinterpret_cast<void*>(nb_negative)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_nb_add, reinterpret_cast<void*>(nb_binary<Binary::Add>)},
      {Py_nb_subtract, reinterpret_cast<void*>(nb_binary<Binary::Sub>)},
      {Py_nb_multiply, reinterpret_cast<void*>(nb_binary<Binary::Mul>)},
      {Py_nb_matrix_multiply, reinterpret_cast<void*>(nb_binary<Binary::MatMul>)},
      {Py_nb_true_divide, reinterpret_cast<void*>(nb_binary<Binary::Div>)},
  };
  def.methods.assign(std::begin(kMethods), std::end(kMethods));
  // Entries with a null setter are read-only, so assigning to them raises AttributeError; only
  // "grad" and "requires_grad" can be set.
  def.getset = {
      {"data", get_data, nullptr, "The underlying data as a new Array.", nullptr},
      {"grad", get_grad, set_grad, "The gradient as an Array, None when not computed.", nullptr},
      {"shape", get_shape, nullptr, nullptr, nullptr},
      {"dtype", get_dtype, nullptr, nullptr, nullptr},
      {"ndim", get_ndim, nullptr, nullptr, nullptr},
      {"requires_grad", get_requires_grad, set_requires_grad, nullptr, nullptr},
  };
  return def;
}

}  // namespace

// new_tensor_object reaches the type through this handle.
py::TypeHandle tensor_type{build_tensor};

}  // namespace zorva::ad
