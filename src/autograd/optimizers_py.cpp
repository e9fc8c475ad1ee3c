// The Python classes SGD and Adam over the optimizer engines.
#include <optional>
#include <vector>

#include "autograd/autograd_py.hpp"
#include "py/sequence.hpp"

namespace zorva::ad {

using namespace py::names;

namespace {

using SgdObject = py::Object<opt::Sgd>;
using AdamObject = py::Object<opt::Adam>;

// What an optimizer keeps per parameter: its handle and its state (SGD's
// optional velocity, Adam's two moment arrays). A parameter list is refused
// before it is read when that would pass what one conversion may hold.
constexpr uint64_t kSgdBytesPerParam = sizeof(Tensor) + sizeof(std::optional<arr::Array>);
// These per-parameter sizes go with the list into py::SequenceRead, so a list's length is weighed
// against what the optimizer will store for each entry.
constexpr uint64_t kAdamBytesPerParam = sizeof(Tensor) + 2 * sizeof(arr::Array);

// A sequence of Tensor objects (not a str) as handles, each checked and
// copied under a shared borrow of its object as it is read.
Result<std::vector<Tensor>> tensor_list(PyObject* o, uint64_t bytes_per_param) {
  ZTRY(py::check_sequence(o, "params"));
  const py::SequenceRead how{"params", bytes_per_param};
  std::vector<Tensor> out;
  // The length only sizes the reservation. Handles are pushed as for_each_item yields the items.
  out.reserve(py::reserve_hint(ZTRY(py::sequence_length(o, how))));
  ZTRY(py::for_each_item(o, how, [&](PyObject* item) -> Status {
    // A non-Tensor item stops the read with a conversion error naming "params". No optimizer is
    // built.
    if (!is_tensor(item)) return py::argument_cannot_convert(item, "params", "Tensor");
    out.push_back(ZTRY(handle_of(item)));
    return ok();
  }));
  return out;
}

// A null argument means the caller omitted it. The fallbacks passed here repeat the default
// strings in p_sgd and p_adam, and the two must be changed together.
Result<double> number(PyObject* o, const char* name, double fallback) {
  if (!o) return fallback;
  return py::to_f64(o, name);
}

// lr has no default for SGD, so sgd_new converts lr_arg with to_f64 directly instead of through
// number().
constexpr Param p_sgd[] = {{"params"}, {"lr"}, {"momentum", ParamKind::Optional, "0.0"}};
constexpr Param p_adam[] = {{"params"},
                            {"lr", ParamKind::Optional, "0.001"},
                            {"beta1", ParamKind::Optional, "0.9"},
                            {"beta2", ParamKind::Optional, "0.999"},
                            {"eps", ParamKind::Optional, "1e-8"}};
constexpr Signature sig_sgd{"SGD", "__new__", p_sgd, CallKind::Constructor};
constexpr Signature sig_adam{"Adam", "__new__", p_adam, CallKind::Constructor};
constexpr Signature sig_sgd_step{"SGD", "step", {}};
constexpr Signature sig_sgd_zero{"SGD", "zero_grad", {}};
constexpr Signature sig_adam_step{"Adam", "step", {}};
constexpr Signature sig_adam_zero{"Adam", "zero_grad", {}};

// The parameter list is read before the numbers are converted.
Result<Ref> sgd_new(PyTypeObject* type, PyObject* params_arg, PyObject* lr_arg, PyObject* momentum_arg) {
  std::vector<Tensor> params = ZTRY(tensor_list(params_arg, kSgdBytesPerParam));
  const double lr = ZTRY(py::to_f64(lr_arg, "lr"));
  const double momentum = ZTRY(number(momentum_arg, "momentum", 0.0));
  // make_sgd cannot fail, so only the list and the two number conversions can refuse the call.
  return py::new_object(type, opt::make_sgd(std::move(params), lr, momentum));
}

Result<Ref> adam_new(PyTypeObject* type, PyObject* params_arg, PyObject* lr_arg, PyObject* beta1_arg,
                     PyObject* beta2_arg, PyObject* eps_arg) {
  std::vector<Tensor> params = ZTRY(tensor_list(params_arg, kAdamBytesPerParam));
  const double lr = ZTRY(number(lr_arg, "lr", 0.001));
  const double beta1 = ZTRY(number(beta1_arg, "beta1", 0.9));
  const double beta2 = ZTRY(number(beta2_arg, "beta2", 0.999));
  const double eps = ZTRY(number(eps_arg, "eps", 1e-8));
  // An array_zeros failure inside make_adam is returned before any Python object exists.
  return py::new_object(type, ZTRY(opt::make_adam(std::move(params), lr, beta1, beta2, eps)));
}

// step takes an exclusive borrow because it changes the optimizer's own state (velocities,
// moments, t). The zero_grad methods need only a shared one: they clear gradient cells, each under
// its own lock.
Result<Ref> m_sgd_step(py::Exclusive<SgdObject> self) {
  ZTRY(opt::sgd_step(self->value));
  return Ref::borrow(Py_None);
}
Result<Ref> m_sgd_zero(py::Shared<SgdObject> self) {
  opt::zero_grad(self->value.params);
  return Ref::borrow(Py_None);
}
Result<Ref> m_adam_step(py::Exclusive<AdamObject> self) {
  ZTRY(opt::adam_step(self->value));
  return Ref::borrow(Py_None);
}
Result<Ref> m_adam_zero(py::Shared<AdamObject> self) {
  opt::zero_grad(self->value.params);
  return Ref::borrow(Py_None);
}

// The method tables are copied into each ClassDef by build_sgd and build_adam. The nullptr
// argument is passed to every entry.
const Method kSgdMethods[] = {
    py::method0<m_sgd_step, sig_sgd_step>(nullptr),
    py::method0<m_sgd_zero, sig_sgd_zero>(nullptr),
};
const Method kAdamMethods[] = {
    py::method0<m_adam_step, sig_adam_step>(nullptr),
    py::method0<m_adam_zero, sig_adam_zero>(nullptr),
};

py::ClassDef build_sgd() {
  py::ClassDef def = py::object_class<opt::Sgd>(
      "zorva.array.SGD", "SGD",
      "SGD(params, lr, momentum=0.0)\n--\n\n"
      "Stochastic gradient descent over a list of Tensor parameters, with optional\n"
      "momentum: each step moves every parameter that has a gradient against it.\n\n"
      ">>> w = Tensor([1.0, 2.0], requires_grad=True)\n"
      ">>> b = Tensor([0.0, 0.0], requires_grad=True)\n"
      ">>> loss = (w * w + b).sum()\n"
      ">>> opt = SGD([w, b], lr=0.1, momentum=0.9)\n"
      ">>> loss.backward(); opt.step(); opt.zero_grad()\n"
      ">>> w.data, b.data  # each less 0.1 times its gradient (2 * w and 1)\n"
      "(Array([0.8000, 1.6000]), Array([-0.1000, -0.1000]))");
  // For the docstring's example, the first step starts from a zero velocity, so momentum 0.9 has
  // no effect yet: w moves by 0.1·[2, 4] and b by 0.1.
  def.slots = {py::constructor<sgd_new, sig_sgd>()};
  def.methods.assign(std::begin(kSgdMethods), std::end(kSgdMethods));
  return def;
}

py::ClassDef build_adam() {
  py::ClassDef def = py::object_class<opt::Adam>(
      "zorva.array.Adam", "Adam",
      "Adam(params, lr=0.001, beta1=0.9, beta2=0.999, eps=1e-8)\n--\n\n"
      "The Adam optimizer over a list of Tensor parameters: running first and\n"
      "second moments of the gradients, with bias correction. Each step moves\n"
      "p by lr * sqrt(1 - beta2**t) / (1 - beta1**t) * m / (sqrt(v) + eps):\n"
      "eps is added to the square root of the uncorrected v, and the bias\n"
      "correction enters through the step size, so for gradients near eps the\n"
      "steps differ from optimizers that correct v before adding eps.\n\n"
      ">>> w = Tensor([1.0, 2.0], requires_grad=True)\n"
      ">>> b = Tensor([0.0, 0.0], requires_grad=True)\n"
      ">>> loss = (w * w + b).sum()\n"
      ">>> opt = Adam([w, b], lr=0.01)\n"
      ">>> loss.backward(); opt.step(); opt.zero_grad()\n"
      ">>> w.data, b.data  # a first step moves each element by about lr\n"
      "(Array([0.9900, 1.9900]), Array([-0.0100, -0.0100]))");
  def.slots = {py::constructor<adam_new, sig_adam>()};
  def.methods.assign(std::begin(kAdamMethods), std::end(kAdamMethods));
  return def;
}

}  // namespace

// These are the definitions of the handles declared extern in autograd_py.hpp, each given the
// builder that makes its class.
py::TypeHandle sgd_type{build_sgd};
py::TypeHandle adam_type{build_adam};

}  // namespace zorva::ad
