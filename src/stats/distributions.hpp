// The distributions Normal, StudentT, Exponential and Poisson: validated
// parameters, densities, distribution functions, quantiles and samplers.
// Plain C++: failures are PyError values.
#pragma once
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "vector/storage.hpp"

namespace zorva::stats {

struct Normal {
  double mu, sigma;
};
struct StudentT {
  double location, scale, freedom;
};
struct Exponential {
  double rate;
};
struct Poisson {
  double lambda;
};

// Constructors: ValueError "Invalid <name> params: <reason>" for a NaN
// location or a scale, rate or count parameter that is not > 0 (+inf passes).
Result<Normal> make_normal(double mu, double sigma);
Result<StudentT> make_student_t(double location, double scale, double freedom);
Result<Exponential> make_exponential(double rate);
Result<Poisson> make_poisson(double lambda);

double pdf(const Normal& d, double x) noexcept;
double cdf(const Normal& d, double x) noexcept;
// ValueError "x must be in [0, 1]" for x outside [0, 1] or NaN.
Result<double> ppf(const Normal& d, double x);
inline double mean(const Normal& d) noexcept { return d.mu; }

// With infinite degrees of freedom the distribution is the normal one with
// the same location and scale.
double pdf(const StudentT& d, double x) noexcept;
double cdf(const StudentT& d, double x) noexcept;
Result<double> ppf(const StudentT& d, double x);

double pdf(const Exponential& d, double x) noexcept;
double cdf(const Exponential& d, double x) noexcept;
double ppf(const Exponential& d, double x) noexcept;

double pmf(const Poisson& d, uint64_t k) noexcept;
// P(X <= floor(k)); 0 for k < 0; NaN for a NaN k or an infinite lambda.
double cdf(const Poisson& d, double k) noexcept;

// n samples as a vector storage (Inline up to 32, else Heap), drawn from the
// per-thread generators: on the worker pool from PARALLEL_THRESHOLD, each
// part from the generator of the thread that runs it.
vec::Storage sample(const Normal& d, uint64_t n);
vec::Storage sample(const StudentT& d, uint64_t n);
vec::Storage sample(const Exponential& d, uint64_t n);
// ValueError when lambda is infinite (no count can be drawn).
Result<vec::Storage> sample(const Poisson& d, uint64_t n);

// ---- the variates behind the samplers (any generator) ----------------------

// A gamma variate with the given shape (> 0, finite) and scale 1
// (Marsaglia and Tsang's method; shapes below 1 boosted by U^(1/shape)).
double gamma_variate(rng::ChaCha12& g, double shape);

// Poisson counts for one finite lambda > 0: below 30 the number of uniforms
// whose running product stays above e^-lambda; from 30 on Hormann's
// transformed rejection method with squeeze.
class PoissonSampler {
 public:
  explicit PoissonSampler(double lambda) noexcept;
  double operator()(rng::ChaCha12& g) const;

 private:
  double lambda_;
  double limit_;                        // e^-lambda (small lambda)
  double a_, b_, log_inv_alpha_, v_r_;  // the rejection method's constants
};

}  // namespace zorva::stats
