// Array's neural-network methods (one block of the class, in its documented
// order) and the functions of the nn and nn.initializers submodules.
//
// Every entry keeps the interpreter lock and holds a shared borrow of each
// Array and Vector it reads for the whole call; arguments are converted in
// parameter order before any check. Each handler is an adapter that converts
// the bound arguments and a function over the converted C++ values; a method
// and the nn function of the same name share that function.
#include "nn/nn_py.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "array/array_py.hpp"
#include "array/ops.hpp"
#include "nn/initializers.hpp"
#include "nn/losses.hpp"
#include "nn/pooling.hpp"
#include "nn/rows.hpp"
#include "py/sequence.hpp"
#include "vector/vector_py.hpp"

namespace zorva::nn {

using arr::Array;
using arr::ArrayObject;
using arr::Dims;
using arr::RowMajor;
using py::SharedBorrow;
using namespace py::names;
using vec::MapOp;

namespace {

// ---- reading arrays, building results ----------------------------------------------------

Result<Ref> array_result(vec::OwnedBuffer values, Dims shape) {
  // Builds the Array from the owned values and shape, then wraps it in a new Python Array object;
  // both are moved in, so the caller must not use them afterwards.
  return arr::new_array_object(arr::array_from_parts(std::move(values), std::move(shape)));
}

// The result shape of every row-based operation here: [rows, cols] of the row reading, not the
// input's original shape.
Dims matrix_shape(RowDims d) { return Dims{d.rows, d.cols}; }

Result<Ref> float_result(double x) {
  // PyFloat_FromDouble returns null only when it fails with a Python exception set, so that
  // pending exception becomes the error.
  PyObject* f = PyFloat_FromDouble(x);
  if (!f) return PyError::pending();
  // steal takes over the new reference instead of adding one, so the float is released exactly
  // once.
  return Ref::steal(f);
}

// ---- argument conversions ----------------------------------------------------------------

// A sequence (not a str) of non-negative ints, each converted as it is read:
// a float item is the argument TypeError, a negative one the interpreter's
// OverflowError; a sequence longer than a conversion may hold, MemoryError.
Result<std::vector<uint64_t>> count_list(PyObject* o, const char* name) {
  ZTRY(py::check_sequence(o, name));
  const py::SequenceRead how{name, sizeof(uint64_t)};
  std::vector<uint64_t> out;
  // The reported length only sizes the reservation; items are still appended one by one, so the
  // vector's size follows the items actually read.
  out.reserve(py::reserve_hint(ZTRY(py::sequence_length(o, how))));
  ZTRY(py::for_each_item(o, how, [&](PyObject* item) -> Status {
    // A failed conversion returns its error from the callback. Once for_each_item reports the
    // failure, the outer ZTRY returns it, and out is discarded along with the items read so far.
    out.push_back(ZTRY(py::to_u64(item, name)));
    return ok();
  }));
  return out;
}

// ---- the operations on converted values --------------------------------------------------

// Element-wise: any shape, kept; the element table's row through the array
// map driver, as every other element map.
Result<Ref> activation_of(const Array& a, MapOp op, double alpha) {
  // The result keeps a's shape. alpha travels with every op, and the wrappers for ops without an
  // alpha pass 0.0.
  return arr::new_array_object(arr::array_map(a, vec::MapStep{op, alpha}));
}

// A row kernel kernel(d, in, out) over the rows x cols reading; shape [rows, cols].
template <class Kernel>
Result<Ref> rows_of(const Array& a, Kernel kernel) {
  // The shape is checked first, so a shape that row_dims refuses returns its error before any
  // buffer is allocated.
  const RowDims d = ZTRY(row_dims(a.shape));
  // A contiguous row-major run of a's elements, read by the kernels as rows of cols values each.
  const RowMajor in(a);
  // Exactly rows * cols values, one output slot per input element of the row reading.
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(d.count());
  kernel(d, in.run(), out.span());
  return array_result(std::move(out), matrix_shape(d));
}

// softmax and log_softmax are passed by name, so each must be a single function rather than an
// overload set for Kernel to be deduced.
Result<Ref> softmax_of(const Array& a) { return rows_of(a, softmax); }
Result<Ref> log_softmax_of(const Array& a) { return rows_of(a, log_softmax); }
// eps is captured so that layer_norm fits the three-argument kernel call that rows_of makes; it is
// forwarded unchanged, with no check here.
Result<Ref> layer_norm_of(const Array& a, double eps) {
  return rows_of(a,
                 [eps](RowDims d, std::span<const double> in, std::span<double> out) { layer_norm(d, in, eps, out); });
}

// The four vectors are held under the caller's borrows; their lengths are
// checked before any of them is materialised.
Result<Ref> batch_norm_of(const Array& a, const vec::Storage& mu, const vec::Storage& sigma, const vec::Storage& gamma,
                          const vec::Storage& beta) {
  const RowDims d = ZTRY(row_dims(a.shape));
  // The four lengths go to check_batch_norm_params together with d.cols, before any vector is
  // copied or the output is allocated.
  ZTRY(check_batch_norm_params(d.cols, mu.len(), sigma.len(), gamma.len(), beta.len()));
  // materialize may fill its scratch buffer and return a span into it. Each buffer is therefore
  // declared ahead of its span and lives until batch_norm has run.
  vec::OwnedBuffer s_mu, s_sigma, s_gamma, s_beta;
  const std::span<const double> m = vec::materialize(mu, s_mu);
  const std::span<const double> s = vec::materialize(sigma, s_sigma);
  const std::span<const double> g = vec::materialize(gamma, s_gamma);
  const std::span<const double> b = vec::materialize(beta, s_beta);
  const RowMajor in(a);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(d.count());
  // batch_norm can still fail after the output is allocated; its error is then returned, and out
  // is discarded with the call.
  ZTRY(batch_norm(d, in.run(), m, s, g, b, out.span()));
  return array_result(std::move(out), matrix_shape(d));
}

Result<Ref> dropout_of(const Array& a, double p) {
  // p is checked before the input is read, so an invalid p touches no data and allocates nothing.
  ZTRY(check_dropout_p(p));
  const RowMajor in(a);
  // Dropout is element-wise: the output has one slot per element of the run, and the result below
  // keeps a's full shape rather than a rows x cols reading.
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(in.run().size());
  ZTRY(dropout(p, in.run(), out.span()));
  return array_result(std::move(out), a.shape);
}

// An element-wise loss over two arrays of one shape, as a float.
template <class Loss>
Result<Ref> loss_of(const Array& a, const Array& target, Loss loss) {
  // Equal shapes give runs of equal length, which is the precondition the loss functions state for
  // p and y.
  ZTRY(check_same_shape(a.shape, target.shape));
  const RowMajor p(a);
  const RowMajor y(target);
  // The loss is computed before any float object is made; two empty arrays of one shape give a NaN
  // loss, returned as a Python float.
  return float_result(loss(p.run(), y.run()));
}

// Each loss is a single named function, passed to loss_of as a pointer; huber_loss needs delta and
// so goes through a lambda instead.
Result<Ref> mse_loss_of(const Array& a, const Array& target) { return loss_of(a, target, mse_loss); }
Result<Ref> mae_loss_of(const Array& a, const Array& target) { return loss_of(a, target, mae_loss); }
Result<Ref> huber_loss_of(const Array& a, const Array& target, double delta) {
  // delta is checked neither here nor in huber_loss. For example, delta = 1 and |p - y| = 3 take
  // the linear branch: 1 * (3 - 1 * 0.5) = 2.5.
  return loss_of(a, target,
                 [delta](std::span<const double> p, std::span<const double> y) { return huber_loss(p, y, delta); });
}
Result<Ref> binary_cross_entropy_of(const Array& a, const Array& target) {
  return loss_of(a, target, binary_cross_entropy);
}

Result<Ref> mse_grad_of(const Array& a, const Array& target) {
  // Same shape rule as the losses, but the result is an array, not a float.
  ZTRY(check_same_shape(a.shape, target.shape));
  const RowMajor p(a);
  const RowMajor y(target);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(p.run().size());
  // n is the element count of the whole array, not the row count: p = [1, 3] with y = [0, 0] gives
  // ((1 - 0) * 2) / 2 = 1 and ((3 - 0) * 2) / 2 = 3.
  mse_grad(p.run(), y.run(), out.span());
  return array_result(std::move(out), a.shape);
}

Result<Ref> cross_entropy_loss_of(const Array& a, std::span<const uint64_t> labels) {
  // The row reading is checked before cross_entropy_loss checks the labels, so a bad shape is
  // reported ahead of a bad label.
  const RowDims d = ZTRY(row_dims(a.shape));
  const RowMajor in(a);
  // ZTRY unwraps the loss, so a label error returns before any float is made. Zero rows with no
  // labels pass the check and come back as NaN.
  return float_result(ZTRY(cross_entropy_loss(d, in.run(), labels)));
}

Result<Ref> softmax_ce_grad_of(const Array& a, std::span<const uint64_t> labels) {
  const RowDims d = ZTRY(row_dims(a.shape));
  // The labels are checked here before out is allocated, so a wrong label costs no allocation;
  // softmax_ce_grad repeats the check before it writes.
  ZTRY(check_labels(d, labels));
  const RowMajor in(a);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(d.count());
  ZTRY(softmax_ce_grad(d, in.run(), labels, out.span()));
  return array_result(std::move(out), matrix_shape(d));
}

Result<Ref> pad_of(const Array& a, uint64_t top, uint64_t bottom, uint64_t left, uint64_t right, double val) {
  const RowDims d = ZTRY(row_dims(a.shape));
  // pad_dims yields the padded dims or an error, and both happen before any allocation.
  const RowDims padded = ZTRY(pad_dims(d, top, bottom, left, right));
  const RowMajor in(a);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(padded.count());
  // pad receives only top and left, because padded already fixes the far edges; bottom and right
  // take effect only through pad_dims.
  pad(d, in.run(), top, left, padded, val, out.span());
  return array_result(std::move(out), matrix_shape(padded));
}

using PoolKernel = Status (*)(RowDims, std::span<const double>, uint64_t, std::span<double>);
// max_pool2d and avg_pool2d share this path through a function pointer. pool_dims derives the
// pooled dims from k before allocation, and the kernel's own Status is still checked afterwards.
Result<Ref> pool_of(const Array& a, uint64_t k, PoolKernel kernel) {
  const RowDims d = ZTRY(row_dims(a.shape));
  const RowDims pooled = ZTRY(pool_dims(d, k));
  const RowMajor in(a);
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(pooled.count());
  ZTRY(kernel(d, in.run(), k, out.span()));
  return array_result(std::move(out), matrix_shape(pooled));
}

Result<Ref> initializer_of(Initializer kind, Dims shape) {
  // initializer_count refuses an empty shape or an overflowing product before allocation.
  // initialize relies on this, since initializer_scale reads shape[0].
  const uint64_t n = ZTRY(initializer_count(shape));
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(n);
  // Draws come from the calling thread's generator, so the values depend on that generator's
  // state.
  initialize(kind, shape, out.span());
  // shape is moved only after initialize has read it; moving it earlier would leave initialize an
  // empty shape.
  return array_result(std::move(out), std::move(shape));
}

// ---- Array methods -------------------------------------------------------------------------

using arr::ArrayArg;
using arr::ArraySelf;
using vec::VectorArg;

// Op is a template argument, so each activation gets its own handler for the method table; this
// form passes 0.0 as alpha.
template <MapOp Op>
Result<Ref> m_activation(ArraySelf self) {
  return activation_of(self->value, Op, 0.0);
}
// The form for the three activations that take alpha, read from the method's single alpha
// parameter.
template <MapOp Op>
Result<Ref> m_activation_alpha(ArraySelf self, double alpha) {
  return activation_of(self->value, Op, alpha);
}

Result<Ref> m_softmax(ArraySelf self) { return softmax_of(self->value); }
Result<Ref> m_log_softmax(ArraySelf self) { return log_softmax_of(self->value); }
Result<Ref> m_layer_norm(ArraySelf self, double eps) { return layer_norm_of(self->value, eps); }

// The four vectors are passed on as Storage references, valid while the caller holds their
// borrows.
Result<Ref> m_batch_norm(ArraySelf self, const VectorArg& mu, const VectorArg& sigma, const VectorArg& gamma,
                         const VectorArg& beta) {
  return batch_norm_of(self->value, mu.value(), sigma.value(), gamma.value(), beta.value());
}

Result<Ref> m_dropout(ArraySelf self, double p) { return dropout_of(self->value, p); }

using TargetFn = Result<Ref> (*)(const Array&, const Array&);
// One template makes the handler of every (self, target) entry. With mse_grad_of it returns an
// Array; with the three losses, a float.
template <TargetFn F>
Result<Ref> m_with_target(ArraySelf self, const ArrayArg& target) {
  return F(self->value, target.value());
}
// Separate from m_with_target because the extra delta parameter does not fit TargetFn.
Result<Ref> m_huber_loss(ArraySelf self, const ArrayArg& target, double delta) {
  return huber_loss_of(self->value, target.value(), delta);
}

// `labels` keeps its own conversion (a sequence of counts, str refused).
using LabelsFn = Result<Ref> (*)(const Array&, std::span<const uint64_t>);
// labels arrive as the raw object and are converted here, before F runs any shape check, so a bad
// labels sequence is reported before a bad array shape.
template <LabelsFn F>
Result<Ref> m_with_labels(ArraySelf self, PyObject* labels) {
  // values owns the converted labels; F sees them only through a span that lasts for this call.
  const std::vector<uint64_t> values = ZTRY(count_list(labels, "labels"));
  return F(self->value, values);
}

// The parameters follow p_pad's order: top, bottom, left, right, val.
Result<Ref> m_pad(ArraySelf self, uint64_t top, uint64_t bottom, uint64_t left, uint64_t right, double val) {
  return pad_of(self->value, top, bottom, left, right, val);
}

// kernel_size is the window's side and also its stride, and it is passed on unchanged as k.
template <PoolKernel K>
Result<Ref> m_pool(ArraySelf self, uint64_t kernel_size) {
  return pool_of(self->value, kernel_size, K);
}

// ---- Array methods: the block --------------------------------------------------------------

constexpr Param p_alpha[] = {{"alpha"}};
constexpr Param p_eps[] = {{"eps"}};
constexpr Param p_batch_norm[] = {{"mu"}, {"sigma"}, {"gamma"}, {"beta"}};
constexpr Param p_p[] = {{"p"}};
constexpr Param p_target[] = {{"target"}};
constexpr Param p_huber[] = {{"target"}, {"delta"}};
constexpr Param p_labels[] = {{"labels"}};
// The names are listed in the order the handler takes its parameters, which is the order the
// call's arguments are converted in.
constexpr Param p_pad[] = {{"top"}, {"bottom"}, {"left"}, {"right"}, {"val"}};
constexpr Param p_kernel_size[] = {{"kernel_size"}};

// Methods taking only self have an empty parameter list; their Signature names the class Array.
constexpr Signature sig_relu{"Array", "relu", {}};
constexpr Signature sig_relu_deriv{"Array", "relu_deriv", {}};
constexpr Signature sig_leaky_relu{"Array", "leaky_relu", p_alpha};
constexpr Signature sig_leaky_relu_deriv{"Array", "leaky_relu_deriv", p_alpha};
constexpr Signature sig_elu{"Array", "elu", p_alpha};
constexpr Signature sig_selu{"Array", "selu", {}};
constexpr Signature sig_gelu{"Array", "gelu", {}};
constexpr Signature sig_swish{"Array", "swish", {}};
constexpr Signature sig_mish{"Array", "mish", {}};
constexpr Signature sig_softplus{"Array", "softplus", {}};
constexpr Signature sig_hardswish{"Array", "hardswish", {}};
constexpr Signature sig_sigmoid{"Array", "sigmoid", {}};
constexpr Signature sig_sigmoid_deriv{"Array", "sigmoid_deriv", {}};
constexpr Signature sig_softmax{"Array", "softmax", {}};
constexpr Signature sig_log_softmax{"Array", "log_softmax", {}};
constexpr Signature sig_layer_norm{"Array", "layer_norm", p_eps};
constexpr Signature sig_batch_norm{"Array", "batch_norm", p_batch_norm};
constexpr Signature sig_dropout{"Array", "dropout", p_p};
constexpr Signature sig_mse_loss{"Array", "mse_loss", p_target};
constexpr Signature sig_mae_loss{"Array", "mae_loss", p_target};
constexpr Signature sig_huber_loss{"Array", "huber_loss", p_huber};
constexpr Signature sig_binary_cross_entropy{"Array", "binary_cross_entropy", p_target};
constexpr Signature sig_cross_entropy_loss{"Array", "cross_entropy_loss", p_labels};
constexpr Signature sig_mse_grad{"Array", "mse_grad", p_target};
constexpr Signature sig_softmax_ce_grad{"Array", "softmax_ce_grad", p_labels};
constexpr Signature sig_pad{"Array", "pad", p_pad};
constexpr Signature sig_max_pool2d{"Array", "max_pool2d", p_kernel_size};
constexpr Signature sig_avg_pool2d{"Array", "avg_pool2d", p_kernel_size};

constexpr const char* kReluDoc =
    "Apply the Rectified Linear Unit (ReLU) activation function element-wise.\n\n"
    "f(x) = max(0, x)\n\n"
    ">>> import zorva.array as za\n"
    ">>> za.Array([-1.0, 0.0, 1.0]).relu()\n"
    "Array([0.0000, 0.0000, 1.0000])";
constexpr const char* kSigmoidDoc =
    "Apply the Sigmoid activation function element-wise.\n\n"
    "σ(x) = 1 / (1 + e⁻ˣ)\n\n"
    ">>> import zorva.array as za\n"
    ">>> za.Array([-1.0, 0.0, 1.0]).sigmoid()\n"
    "Array([0.2689, 0.5000, 0.7311])";
constexpr const char* kGeluDoc =
    "Apply the Gaussian Error Linear Unit (GELU) activation function.\n\n"
    "This uses the standard approximation for computational efficiency.";
constexpr const char* kSoftmaxDoc =
    "Rescale each row's elements into [0, 1] so that they sum to 1.\n\n"
    "For example, the softmax of Array([[1.0, 2.0, 3.0]]) is\n"
    "Array([[0.0900, 0.2447, 0.6652]]).";
constexpr const char* kDropoutDoc =
    "Apply dropout during training.\n\n"
    "Each element is zeroed with probability `p` and the others are scaled by\n"
    "`1/(1-p)`, so the expected value of every element is unchanged.";
constexpr const char* kCrossEntropyDoc =
    "Compute the Cross-Entropy loss.\n\n"
    "The array must hold log-probabilities (for example from `log_softmax`), one\n"
    "row per sample; `labels` are the integer class indices, one per row.\n\n"
    ">>> import zorva.array as za\n"
    ">>> za.Array([[-0.1, -2.3, -4.5]]).cross_entropy_loss([0])\n"
    "0.1";
constexpr const char* kMaxPoolDoc =
    "Perform 2D Max Pooling.\n\n"
    "Args:\n"
    "    kernel_size: the size of the square pooling window (also its stride).";

// method0 wraps handlers whose Signature has an empty parameter list, and method wraps the others.
// add_array_members appends the rows in this order.
const py::Method nn_block[] = {
    py::method0<m_activation<MapOp::Relu>, sig_relu>(kReluDoc),
    py::method0<m_activation<MapOp::ReluDeriv>, sig_relu_deriv>("Derivative of ReLU."),
    py::method<m_activation_alpha<MapOp::LeakyRelu>, sig_leaky_relu>(nullptr),
    py::method<m_activation_alpha<MapOp::LeakyReluDeriv>, sig_leaky_relu_deriv>(nullptr),
    py::method<m_activation_alpha<MapOp::Elu>, sig_elu>(nullptr),
    py::method0<m_activation<MapOp::Selu>, sig_selu>(nullptr),
    py::method0<m_activation<MapOp::Gelu>, sig_gelu>(kGeluDoc),
    py::method0<m_activation<MapOp::Swish>, sig_swish>(nullptr),
    py::method0<m_activation<MapOp::Mish>, sig_mish>(nullptr),
    py::method0<m_activation<MapOp::Softplus>, sig_softplus>(nullptr),
    py::method0<m_activation<MapOp::Hardswish>, sig_hardswish>(nullptr),
    py::method0<m_activation<MapOp::Sigmoid>, sig_sigmoid>(kSigmoidDoc),
    py::method0<m_activation<MapOp::SigmoidDeriv>, sig_sigmoid_deriv>("Derivative of the Sigmoid function."),
    py::method0<m_softmax, sig_softmax>(kSoftmaxDoc),
    py::method0<m_log_softmax, sig_log_softmax>(nullptr),
    py::method<m_layer_norm, sig_layer_norm>("Layer normalization (normalize each row independently)"),
    py::method<m_batch_norm, sig_batch_norm>("Batch normalization (inference mode): (x - mu) / sigma * gamma + beta"),
    py::method<m_dropout, sig_dropout>(kDropoutDoc),
    py::method<m_with_target<mse_loss_of>, sig_mse_loss>(
        "Compute the Mean Squared Error (MSE) loss between this array and Target."),
    py::method<m_with_target<mae_loss_of>, sig_mae_loss>("Mean Absolute Error"),
    py::method<m_huber_loss, sig_huber_loss>("Huber loss (smooth L1)"),
    py::method<m_with_target<binary_cross_entropy_of>, sig_binary_cross_entropy>(
        "Binary cross-entropy (predictions must be probabilities)"),
    py::method<m_with_labels<cross_entropy_loss_of>, sig_cross_entropy_loss>(kCrossEntropyDoc),
    py::method<m_with_target<mse_grad_of>, sig_mse_grad>("MSE gradient w.r.t. predictions: 2(pred - target) / n"),
    py::method<m_with_labels<softmax_ce_grad_of>, sig_softmax_ce_grad>(
        "Softmax + cross-entropy combined gradient: softmax(x) - one_hot(labels)"),
    py::method<m_pad, sig_pad>("Pad rows/cols with a constant value: (top, bottom, left, right)"),
    py::method<m_pool<max_pool2d>, sig_max_pool2d>(kMaxPoolDoc),
    py::method<m_pool<avg_pool2d>, sig_avg_pool2d>(
        "Average pooling with kernel_size × kernel_size, stride = kernel_size"),
};

// ---- nn functions: adapters ------------------------------------------------------------------

template <MapOp Op>
Result<Ref> f_activation(const ArrayArg& a) {
  // Module-level functions take the array as an explicit parameter a and call the same *_of
  // function as the method, so both give the same values.
  return activation_of(a.value(), Op, 0.0);
}
// leaky_relu is the only alpha-taking activation exposed as a module function.
Result<Ref> f_leaky_relu(const ArrayArg& a, double alpha) {
  return activation_of(a.value(), MapOp::LeakyRelu, alpha);
}
Result<Ref> f_softmax(const ArrayArg& a) { return softmax_of(a.value()); }
Result<Ref> f_mse_loss(const ArrayArg& a, const ArrayArg& target) { return mse_loss_of(a.value(), target.value()); }
// a is converted before labels, following parameter order; labels then take the same count_list
// conversion as the method.
Result<Ref> f_cross_entropy_loss(const ArrayArg& a, PyObject* labels) {
  const std::vector<uint64_t> values = ZTRY(count_list(labels, "labels"));
  return cross_entropy_loss_of(a.value(), values);
}
Result<Ref> f_batch_norm(const ArrayArg& a, const VectorArg& mu, const VectorArg& sigma, const VectorArg& gamma,
                         const VectorArg& beta) {
  return batch_norm_of(a.value(), mu.value(), sigma.value(), gamma.value(), beta.value());
}
Result<Ref> f_layer_norm(const ArrayArg& a, double eps) { return layer_norm_of(a.value(), eps); }
Result<Ref> f_dropout(const ArrayArg& a, double p) { return dropout_of(a.value(), p); }

template <Initializer K>
Result<Ref> f_initializer(const Args& a) {
  // varargs_dims gathers the separate positional dimensions into Dims. glorot_uniform(64, 32)
  // gives shape [64, 32], 2048 values and the bound sqrt(6 / (64 + 32)) = 0.25. An empty Dims
  // would be refused by initializer_count.
  return initializer_of(K, ZTRY(arr::varargs_dims(a, "shape")));
}

// ---- nn functions: the tables ------------------------------------------------------------------

constexpr Param fp_a[] = {{"a"}};
constexpr Param fp_a_alpha[] = {{"a"}, {"alpha"}};
constexpr Param fp_a_target[] = {{"a"}, {"target"}};
constexpr Param fp_a_labels[] = {{"a"}, {"labels"}};
constexpr Param fp_batch_norm[] = {{"a"}, {"mu"}, {"sigma"}, {"gamma"}, {"beta"}};
constexpr Param fp_a_eps[] = {{"a"}, {"eps"}};
constexpr Param fp_a_p[] = {{"a"}, {"p"}};
// VarArgs makes shape collect every positional argument rather than take one.
constexpr Param fp_shape[] = {{"shape", ParamKind::VarArgs}};

// Unlike the method signatures, these carry no class name and CallKind::Function, and they list a
// as an explicit first parameter.
constexpr Signature fsig_relu{nullptr, "relu", fp_a, CallKind::Function};
constexpr Signature fsig_sigmoid{nullptr, "sigmoid", fp_a, CallKind::Function};
constexpr Signature fsig_leaky_relu{nullptr, "leaky_relu", fp_a_alpha, CallKind::Function};
constexpr Signature fsig_gelu{nullptr, "gelu", fp_a, CallKind::Function};
constexpr Signature fsig_softmax{nullptr, "softmax", fp_a, CallKind::Function};
constexpr Signature fsig_mse_loss{nullptr, "mse_loss", fp_a_target, CallKind::Function};
constexpr Signature fsig_cross_entropy_loss{nullptr, "cross_entropy_loss", fp_a_labels, CallKind::Function};
constexpr Signature fsig_batch_norm{nullptr, "batch_norm", fp_batch_norm, CallKind::Function};
constexpr Signature fsig_layer_norm{nullptr, "layer_norm", fp_a_eps, CallKind::Function};
constexpr Signature fsig_dropout{nullptr, "dropout", fp_a_p, CallKind::Function};

constexpr Signature fsig_glorot_uniform{nullptr, "glorot_uniform", fp_shape, CallKind::Function};
constexpr Signature fsig_glorot_normal{nullptr, "glorot_normal", fp_shape, CallKind::Function};
constexpr Signature fsig_he_uniform{nullptr, "he_uniform", fp_shape, CallKind::Function};
constexpr Signature fsig_he_normal{nullptr, "he_normal", fp_shape, CallKind::Function};

// The module functions that nn_functions returns for init_nn_module to add; their docstrings are
// left null.
const Method kNnFunctions[] = {
    py::method<f_activation<MapOp::Relu>, fsig_relu>(nullptr),
    py::method<f_activation<MapOp::Sigmoid>, fsig_sigmoid>(nullptr),
    py::method<f_leaky_relu, fsig_leaky_relu>(nullptr),
    py::method<f_activation<MapOp::Gelu>, fsig_gelu>(nullptr),
    py::method<f_softmax, fsig_softmax>(nullptr),
    py::method<f_mse_loss, fsig_mse_loss>(nullptr),
    py::method<f_cross_entropy_loss, fsig_cross_entropy_loss>(nullptr),
    py::method<f_batch_norm, fsig_batch_norm>(nullptr),
    py::method<f_layer_norm, fsig_layer_norm>(nullptr),
    py::method<f_dropout, fsig_dropout>(nullptr),
};

// The four initializer functions, one template instance per Initializer value, added to the
// initializers submodule.
const Method kInitializerFunctions[] = {
    py::method<f_initializer<Initializer::GlorotUniform>, fsig_glorot_uniform>(nullptr),
    py::method<f_initializer<Initializer::GlorotNormal>, fsig_glorot_normal>(nullptr),
    py::method<f_initializer<Initializer::HeUniform>, fsig_he_uniform>(nullptr),
    py::method<f_initializer<Initializer::HeNormal>, fsig_he_normal>(nullptr),
};

}  // namespace

// Appends the whole block after whatever rows already holds, keeping nn_block's order.
void add_array_members(std::vector<py::Method>& rows) {
  rows.insert(rows.end(), std::begin(nn_block), std::end(nn_block));
}

// A span over a table with static storage duration, so it stays valid for the whole program.
std::span<const Method> nn_functions() { return kNnFunctions; }
// Same as nn_functions, for the initializers submodule's table.
std::span<const Method> initializer_functions() { return kInitializerFunctions; }

}  // namespace zorva::nn
