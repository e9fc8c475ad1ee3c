// The tensor engine without Python: gradients summed back to broadcast
// shapes (and refused where they cannot be), the ordering walk, repeated
// passes, and graphs far deeper than the C stack could walk or release by
// recursion.
#include <string>
#include <vector>

#include "arrays.hpp"
#include "autograd/optimizers.hpp"
#include "autograd/tensor.hpp"
#include "harness.hpp"

using namespace zorva;
using namespace zorva::arr;
using namespace zorva::ad;

namespace {
// Values run from 1 to n in row-major order, so no entry is zero.
Array iota(uint64_t n, Dims shape) {
  std::vector<double> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<double>(i + 1);
  return array_from_values(v, std::move(shape));
}
}  // namespace

TEST(sum_to_shape_reduces_leading_and_unit_dimensions) {
  const Array g = iota(24, {2, 3, 4});
  auto summed = [&](const Array& a, Dims shape) { return elements(ZTRY_OR_FAIL(sum_to_shape(a, std::move(shape)))); };
  // g holds 1 to 24. Summing to {4} adds the six entries that share a last index: 1 + 5 + ... + 21
  // = 66. {3, 1} gives 1 to 4 plus 13 to 16 = 68, and {} gives 24 x 25 / 2 = 300.
  CHECK((summed(g, {4}) == std::vector<double>{66, 72, 78, 84}));
  CHECK((summed(g, {3, 1}) == std::vector<double>{68, 100, 132}));
  CHECK((summed(g, {2, 1, 4}) == std::vector<double>{15, 18, 21, 24, 51, 54, 57, 60}));
  CHECK((summed(g, {}) == std::vector<double>{300}));
  // Leading 1s beyond the gradient's rank are accepted, and the gradient's own shape sums nothing.
  CHECK((summed(g, {1, 1, 1, 4}) == std::vector<double>{66, 72, 78, 84}));
  CHECK((ZTRY_OR_FAIL(sum_to_shape(g, {2, 3, 4})).shape == Dims{2, 3, 4}));
  // A transposed view is read in its logical order.
  const Array t = array_transpose(iota(6, {2, 3}));
  // The transpose is [[1, 4], [2, 5], [3, 6]], whose column sums are 6 and 15.
  CHECK((summed(t, {1, 2}) == std::vector<double>{6, 15}));
  // An empty gradient sums to zeros.
  CHECK((summed(iota(0, {0, 3}), {1, 3}) == std::vector<double>{0, 0, 0}));
}

TEST(sum_to_shape_refuses_shapes_that_do_not_broadcast_to_the_gradient) {
  const Array g = iota(6, {2, 3});
  // Refused are a dimension neither equal to the gradient's nor 1, such as {2} against the last 3,
  // and a leading dimension other than 1, such as {2, 2, 3}.
  for (const Dims& shape : {Dims{3, 3}, Dims{1000, 3}, Dims{2}, Dims{2, 1, 3}, Dims{2, 2, 3}, Dims{6}, Dims{0, 3}}) {
    Result<Array> r = sum_to_shape(g, shape);
    CHECK(!r.ok());
    CHECK(std::move(r).error().message ==
          "Cannot fit a gradient of shape [2, 3] to a tensor of shape " + format_dims(shape));
  }
}

TEST(a_refused_pass_writes_no_gradient) {
  // An operand whose data changed shape after the graph was recorded.
  Tensor x = tensor_new(iota(6, {2, 3}), true);
  Tensor y = tensor_new(iota(6, {2, 3}), true);
  Tensor s = tensor_unary(Unary::Sum, ZTRY_OR_FAIL(tensor_binary(Binary::Add, x, y)));
  // The graph recorded x as 2 x 3 but it now holds 2 x 2, so backward fails before storing any
  // gradient.
  tensor_update_data(x, iota(4, {2, 2}));
  Status st = tensor_backward(s);
  CHECK(!st.ok());
  CHECK(std::move(st).error().message ==
        "Cannot back-propagate through a tensor whose shape changed from [2, 3] to [2, 2] after the graph was "
        "recorded");
  CHECK(!tensor_grad(x) && !tensor_grad(y) && !tensor_grad(s));
  // A stored gradient that cannot take its contribution: nothing else is
  // written either, the root's seed included.
  tensor_update_data(x, iota(6, {2, 3}));
  // y's stored gradient of shape [4] cannot take a [2, 3] contribution. The failure leaves x and s
  // without gradients and y's [4] as it was.
  tensor_set_grad(y, iota(4, {4}));
  st = tensor_backward(s);
  CHECK(!st.ok());
  CHECK(std::move(st).error().message == "Cannot broadcast shapes [4] and [2, 3]");
  CHECK(!tensor_grad(x) && !tensor_grad(s));
  CHECK((tensor_grad(y)->shape == Dims{4}));
  tensor_zero_grad(y);
  // Once y's gradient is reset the pass succeeds, and the derivative of the sum is 1 at every
  // place of x.
  CHECK(tensor_backward(s).ok());
  CHECK((elements(*tensor_grad(x)) == std::vector<double>(6, 1.0)));
}

TEST(build_topo_visits_shared_tensors_once) {
  Tensor x = tensor_new(iota(2, {2}), true);
  Tensor e = tensor_unary(Unary::Exp, x);
  Tensor p = ZTRY_OR_FAIL(tensor_binary(Binary::Mul, e, x));
  Tensor s = ZTRY_OR_FAIL(tensor_binary(Binary::Add, e, p));
  const std::vector<Tensor> order = tensor_build_topo(s);
  // x feeds e and p, and e feeds p and s, yet each of the four tensors appears once, leaf first
  // and root last.
  CHECK(order.size() == 4);
  CHECK(order.front().identity() == x.identity());
  CHECK(order.back().identity() == s.identity());
}

TEST(second_pass_adds_the_same_contributions) {
  Tensor x = tensor_new(iota(3, {3}), true);
  Tensor b = tensor_new(iota(3, {3}), true);
  Tensor m = ZTRY_OR_FAIL(tensor_binary(Binary::Mul, x, x));
  Tensor z = tensor_unary(Unary::Sum, ZTRY_OR_FAIL(tensor_binary(Binary::Add, m, b)));
  CHECK(tensor_backward(z).ok());
  // z = sum(x x + b), so x's gradient is 2x = 2, 4, 6. A second pass adds the same again, giving
  // 4, 8, 12, and b gets 1 per pass.
  CHECK((elements(*tensor_grad(x)) == std::vector<double>{2, 4, 6}));
  CHECK(tensor_backward(z).ok());
  CHECK((elements(*tensor_grad(x)) == std::vector<double>{4, 8, 12}));
  CHECK((elements(*tensor_grad(b)) == std::vector<double>{2, 2, 2}));
}

TEST(deep_chains_walk_and_release_iteratively) {
  Tensor x = tensor_new(iota(1, {1}), true);
  Tensor one = tensor_scalar(1.0);
  Tensor y = x;
  for (int i = 0; i < 300'000; ++i) y = ZTRY_OR_FAIL(tensor_binary(Binary::Add, y, one));
  // 300,000 Add nodes, plus x and the shared constant, make 300,002 tensors. Each step adds 1, so
  // the derivative with respect to x is 1.
  CHECK(tensor_build_topo(y).size() == 300'002);
  CHECK(tensor_backward(y).ok());
  CHECK((elements(*tensor_grad(x)) == std::vector<double>{1}));
  y = Tensor{};  // the whole chain goes here
  // Once the chain is dropped, x's data has no holder left but x itself.
  CHECK(x.data.use_count() == 1);
}

TEST(adam_power_by_squaring) {
  // A power of 0 is 1. Powers of 0.5 are exact in doubles, so 0.5^10 must match the plain product
  // to the bit.
  CHECK(opt::power_of(0.9, 0) == 1.0);
  CHECK(opt::power_of(0.9, 1) == 0.9);
  CHECK(opt::power_of(0.5, 10) == 0.5 * 0.5 * 0.5 * 0.5 * 0.5 * 0.5 * 0.5 * 0.5 * 0.5 * 0.5);
}
