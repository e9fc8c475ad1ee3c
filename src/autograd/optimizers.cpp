// SGD and Adam: the element loops run on the worker pool, one parameter at a
// time, under that parameter's data write lock.
#include "autograd/optimizers.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/pool.hpp"

namespace zorva::opt {

namespace {

// Parts of at least this many elements: shorter loops run as one part.
constexpr size_t kMinPart = 4096;

// Builds the ValueError that both step functions return from their checking loop, before any
// parameter, velocity or moment array has been written.
[[gnu::cold]] PyError size_mismatch(size_t i, uint64_t p, const char* what, uint64_t other) {
  return err::ValueError("Parameter {} has {} elements but {} has {}", i, p, what, other);
}

// The gradients, in parameter order (absent: skipped), read before any update.
std::vector<std::optional<arr::Array>> gradients(const std::vector<ad::Tensor>& params) {
  std::vector<std::optional<arr::Array>> out;
  out.reserve(params.size());
  for (const ad::Tensor& p : params) {
    std::optional<arr::Array> g = ad::tensor_grad(p);
    // Made row-major so that the update loops can read g[k] by flat index, in step with the
    // row-major span that writable() gives for the parameter.
    if (g) g = arr::to_contiguous(*g);
    out.push_back(std::move(g));
  }
  return out;
}

uint64_t data_size(const ad::Tensor& p) {
  // The read lock is held only while the count is taken. The update loop takes the write lock
  // again separately, later.
  std::shared_lock guard(p.data->lock);
  return p.data->value.size();
}

// The parameter's elements, writable and row-major, under the write lock
// the caller holds.
std::span<double> writable(arr::Array& a) {
  // A strided view is first replaced by a row-major copy, so that flat position k means the same
  // element in the parameter, its gradient and the optimizer state. make_unique comes before the
  // storage is handed out for writing.
  if (!arr::is_contiguous(a)) a = arr::array_copy(a);
  arr::make_unique(a);
  return a.storage.mutable_values().subspan(static_cast<size_t>(a.offset), static_cast<size_t>(a.size()));
}

}  // namespace

double power_of(double base, uint64_t t) noexcept {
  // t is cut to its low 32 bits and read as signed. Values of 2^31 and above therefore count as
  // negative exponents and end in the reciprocal. t = 0 gives 1.0.
  const auto e = static_cast<int32_t>(static_cast<uint32_t>(t));
  uint32_t bits = static_cast<uint32_t>(e < 0 ? -static_cast<int64_t>(e) : e);
  double result = (bits & 1u) ? base : 1.0;
  double running = base;
  bits >>= 1;
  // Worked example for t = 5 (bits 101): result starts at base; running becomes base^2 (bit
  // clear), then base^4 (bit set), so result = base^5.
  while (bits) {
    running *= running;
    if (bits & 1u) result *= running;
    bits >>= 1;
  }
  return e < 0 ? 1.0 / result : result;
}

Sgd make_sgd(std::vector<ad::Tensor> params, double lr, double momentum) {
  Sgd s;
  // One empty velocity slot per parameter. sgd_step fills a slot only on that parameter's first
  // update with momentum.
  s.velocities.resize(params.size());
  s.params = std::move(params);
  s.lr = lr;
  s.momentum = momentum;
  return s;
}

// m and v start as zeros of each parameter's shape at construction. If any array_zeros fails, the
// error is returned and no Adam is made.
Result<Adam> make_adam(std::vector<ad::Tensor> params, double lr, double beta1, double beta2, double eps) {
  Adam a;
  for (const ad::Tensor& p : params) {
    const arr::Dims shape = ad::tensor_data(p).shape;
    a.m.push_back(ZTRY(arr::array_zeros(shape)));
    a.v.push_back(ZTRY(arr::array_zeros(shape)));
  }
  a.params = std::move(params);
  a.lr = lr;
  a.beta1 = beta1;
  a.beta2 = beta2;
  a.eps = eps;
  return a;
}

Status sgd_step(Sgd& s) {
  const auto grads = gradients(s.params);
  // A momentum of zero or less takes the plain step and leaves the velocities untouched.
  const bool with_momentum = s.momentum > 0.0;
  for (size_t i = 0; i < s.params.size(); ++i) {
    if (!grads[i]) continue;
    const uint64_t n = data_size(s.params[i]);
    if (grads[i]->size() != n) return size_mismatch(i, n, "its gradient", grads[i]->size());
    if (with_momentum && s.velocities[i] && s.velocities[i]->size() != n)
      return size_mismatch(i, n, "its velocity", s.velocities[i]->size());
  }
  const double lr = s.lr, mu = s.momentum;
  for (size_t i = 0; i < s.params.size(); ++i) {
    if (!grads[i]) continue;
    const double* g = arr::as_slice(*grads[i]).data();
    if (with_momentum && !s.velocities[i]) s.velocities[i] = ZTRY(arr::array_zeros(grads[i]->shape));
    std::unique_lock guard(s.params[i].data->lock);
    // Raising the write count makes forward_value in tensor.cpp refuse cached Exp and Tanh results
    // recorded from this parameter's earlier data.
    ++s.params[i].data->writes;
    std::span<double> p = writable(s.params[i].data->value);
    if (with_momentum) {
      std::span<double> vel = writable(*s.velocities[i]);
      // for_range splits the elements into parts of at least kMinPart. Each k belongs to one part
      // only. Example with mu 0.9, lr 0.1, g 2 and a fresh zero velocity: vel becomes 0.2 and p
      // goes from 1 to 0.8.
      pool::for_range(p.size(), kMinPart, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) {
          vel[k] = mu * vel[k] + g[k] * lr;
          p[k] = p[k] - vel[k];
        }
      });
    } else {
      pool::for_range(p.size(), kMinPart, [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k) p[k] = p[k] - g[k] * lr;
      });
    }
  }
  return ok();
}

Status adam_step(Adam& a) {
  const auto grads = gradients(a.params);
  for (size_t i = 0; i < a.params.size(); ++i) {
    if (!grads[i]) continue;
    const uint64_t n = data_size(a.params[i]);
    if (grads[i]->size() != n) return size_mismatch(i, n, "its gradient", grads[i]->size());
    // Only m's count is compared, since make_adam builds m and v together from the same shape.
    if (a.m[i].size() != n) return size_mismatch(i, n, "the optimizer's state", a.m[i].size());
  }
  // t only advances once every check has passed, so a refused step leaves the bias correction
  // where it was.
  a.t += 1;
  const double b1t = power_of(a.beta1, a.t);
  const double b2t = power_of(a.beta2, a.t);
  // Worked example at t = 1 with the default betas: sqrt(0.001)/0.1 ≈ 0.316, so step_size ≈
  // 0.316·lr. With m = 0.1g and sqrt(v) ≈ 0.0316|g|, each element moves by about lr·sign(g).
  const double step_size = (std::sqrt(1.0 - b2t) * a.lr) / (1.0 - b1t);
  const double beta1 = a.beta1, beta2 = a.beta2, eps = a.eps;
  for (size_t i = 0; i < a.params.size(); ++i) {
    if (!grads[i]) continue;
    const double* g = arr::as_slice(*grads[i]).data();
    std::unique_lock guard(a.params[i].data->lock);
    ++a.params[i].data->writes;
    std::span<double> p = writable(a.params[i].data->value);
    std::span<double> m = writable(a.m[i]);
    std::span<double> v = writable(a.v[i]);
    pool::for_range(p.size(), kMinPart, [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k) {
        m[k] = beta1 * m[k] + g[k] * (1.0 - beta1);
        v[k] = beta2 * v[k] + g[k] * (g[k] * (1.0 - beta2));
        p[k] = p[k] - (step_size * m[k]) / (std::sqrt(v[k]) + eps);
      }
    });
  }
  return ok();
}

void zero_grad(const std::vector<ad::Tensor>& params) {
  for (const ad::Tensor& p : params) ad::tensor_zero_grad(p);
}

}  // namespace zorva::opt
