// The distribution classes: immutable parameter records with densities,
// distribution functions, quantiles and samplers. Every method keeps the
// interpreter lock, sampling on the pool included.
#include "stats/distributions_py.hpp"

#include <utility>
#include <vector>

#include "stats/distributions.hpp"
#include "vector/vector_py.hpp"

namespace zorva::stats {

using namespace py::names;

namespace {

// Shorthand for the Python object that wraps a D; every method below reads the distribution from
// its value field and never changes it.
template <class D>
using Obj = py::Object<D>;

// ---- the methods, on converted arguments ---------------------------------------------
// The distributions never change, so the methods take no borrow.

template <class D>
double pdf_of(const D& d, double x) {
  // A name for the overload of pdf chosen for D. The overload set can't be a template argument,
  // but pdf_of<D> is one function with the exact shape double(const D&, double) that m_of_x takes.
  return pdf(d, x);
}
template <class D>
double cdf_of(const D& d, double x) {
  // Same role as pdf_of, for the distribution function of Normal, StudentT and Exponential.
  return cdf(d, x);
}
template <class D>
Result<double> ppf_of(const D& d, double x) {
  // Only Normal and StudentT use this: their quantiles return Result<double> because x outside [0,
  // 1] or NaN is an error.
  return ppf(d, x);
}
// Exponential's ppf returns a plain double and reports no error, so it gets its own wrapper of the
// shape m_of_x takes.
double exponential_ppf(const Exponential& d, double x) { return ppf(d, x); }
template <class D>
Result<vec::Storage> sample_of(const D& d, uint64_t n) {
  // Three samplers return a plain vec::Storage and Poisson's returns Result<vec::Storage>; this
  // return type converts the plain one, so m_sample has one type to unwrap.
  return sample(d, n);
}

// The method body for functions that cannot fail. F is a compile-time pointer, so each pair of D
// and F is a separate function with the result boxed as a Python float.
template <class D, double (*F)(const D&, double)>
Result<Ref> m_of_x(Obj<D>* self, double x) {
  return py::new_float(F(self->value, x));
}

template <class D, Result<double> (*F)(const D&, double)>
Result<Ref> m_checked_x(Obj<D>* self, double x) {
  // ZTRY takes the value out of F's Result. For Normal, ppf(1.5) gives the ValueError "x must be
  // in [0, 1]" instead of a float.
  return py::new_float(ZTRY(F(self->value, x)));
}

// k arrives as uint64_t, so the binder converts the argument to an unsigned count before pmf sees
// it.
Result<Ref> m_pmf(Obj<Poisson>* self, uint64_t k) { return py::new_float(pmf(self->value, k)); }

// The Poisson distribution function takes any real k.
Result<Ref> m_poisson_cdf(Obj<Poisson>* self, double k) { return py::new_float(cdf(self->value, k)); }

// Only Normal has a mean method; the other classes list no such row.
Result<Ref> m_mean(Obj<Normal>* self) { return py::new_float(mean(self->value)); }

template <class D>
Result<Ref> m_sample(Obj<D>* self, uint64_t n) {
  // A Poisson with infinite lambda yields a ValueError here, and no Vector object is made.
  // Otherwise the storage becomes a new Vector.
  return vec::new_vector_object(ZTRY(sample_of(self->value, n)));
}

// A distribution from its parameters: every one is converted before any is
// checked (the binder converts them all before the handler runs).
template <auto Make, class... P>
Result<Ref> construct(PyTypeObject* type, P... v) {
  // Make is a function such as make_normal, called with the converted parameters in declaration
  // order. Normal(0.0, -1.0) returns the ValueError "Invalid ... params" and allocates no object.
  return py::new_object(type, ZTRY(Make(v...)));
}

// The class of distribution D from its names, doc text, constructor and
// method rows.
template <class D>
py::ClassDef distribution_class(const char* qualified_name, const char* name, const char* doc, PyType_Slot ctor,
                                std::vector<py::Method> methods) {
  // object_class supplies the basic class definition for objects holding a D; the next lines fill
  // in the parts that differ per distribution.
  py::ClassDef def = py::object_class<D>(qualified_name, name, doc);
  // The assignment leaves the constructor as the only entry in def.slots, replacing any slots
  // object_class set.
  def.slots = {ctor};
  def.methods = std::move(methods);
  return def;
}

// ---- signatures and docs -------------------------------------------------------------

constexpr Param p_x[] = {{"x"}};
// The parameter lists are shared: p_x by every pdf, cdf and ppf signature, p_k by both Poisson
// methods and p_n by every sample signature.
constexpr Param p_k[] = {{"k"}};
constexpr Param p_n[] = {{"n"}};

// One doc text shared by all four sample methods.
constexpr const char* kSampleDoc =
    "Sample `n` values from the distribution into a high-performance Vector.\n\n"
    "Large samples (n >= 8192) are drawn in parallel on the worker pool.";

// ---- Normal ----------------------------------------------------------------------------

constexpr Param p_normal[] = {{"mu"}, {"sigma"}};
// The names mu and sigma must stay in the order make_normal takes them, because construct passes
// the converted values positionally.
constexpr Signature sig_normal{"Normal", "__new__", p_normal, py::CallKind::Constructor};
constexpr Signature sig_normal_pdf{"Normal", "pdf", p_x};
constexpr Signature sig_normal_cdf{"Normal", "cdf", p_x};
constexpr Signature sig_normal_ppf{"Normal", "ppf", p_x};
// mean takes no arguments, so its parameter list is empty.
constexpr Signature sig_normal_mean{"Normal", "mean", {}};
constexpr Signature sig_normal_sample{"Normal", "sample", p_n};

py::ClassDef build_normal() {
  // Each row pairs a method body with its signature and doc text. The same signature object also
  // feeds make_doc, so the class doc and the binder agree on the parameter names.
  return distribution_class<Normal>(
      "zorva.stats.Normal", "Normal",
      py::make_doc(sig_normal,
                   "Normal (Gaussian) distribution: N(μ, σ).\n\n"
                   "Density: f(x) = exp(-(x - μ)² / (2σ²)) / (σ √(2π)).\n\n"
                   "Example:\n"
                   "    >>> from zorva.stats import Normal\n"
                   "    >>> n = Normal(0.0, 1.0)\n"
                   "    >>> n.cdf(0.0)\n"
                   "    0.5\n"
                   "    >>> n.ppf(0.975)\n"
                   "    1.95996398454005..."),
      py::constructor<construct<make_normal, double, double>, sig_normal>(),
      {
        py::method<m_of_x<Normal, pdf_of<Normal>>, sig_normal_pdf>("Probability density function at `x`."),
        py::method<m_of_x<Normal, cdf_of<Normal>>, sig_normal_cdf>(
            "Cumulative distribution function at `x` (P(X <= x))."),
        py::method<m_checked_x<Normal, ppf_of<Normal>>, sig_normal_ppf>("Percent point function (inverse CDF) at `x`."),
        py::method<m_mean, sig_normal_mean>("Theoretical mean of the distribution."),
        py::method<m_sample<Normal>, sig_normal_sample>(kSampleDoc),
      });
}

// ---- StudentT ----------------------------------------------------------------------------

constexpr Param p_student_t[] = {{"location"}, {"scale"}, {"freedom"}};
// The order location, scale, freedom matches make_student_t, which receives the values
// positionally.
constexpr Signature sig_student_t{"StudentT", "__new__", p_student_t, py::CallKind::Constructor};
constexpr Signature sig_student_t_pdf{"StudentT", "pdf", p_x};
constexpr Signature sig_student_t_cdf{"StudentT", "cdf", p_x};
constexpr Signature sig_student_t_ppf{"StudentT", "ppf", p_x};
constexpr Signature sig_student_t_sample{"StudentT", "sample", p_n};

py::ClassDef build_student_t() {
  // The pdf, cdf and ppf rows pass nullptr as their doc text; only sample has one.
  return distribution_class<StudentT>(
      "zorva.stats.StudentT", "StudentT",
      py::make_doc(sig_student_t,
                   "Student's T-distribution: t(ν).\n\n"
                   "The distribution of a mean estimated from a small sample whose standard\n"
                   "deviation is unknown; it approaches the normal distribution as ν grows.\n\n"
                   "Example:\n"
                   "    >>> from zorva.stats import StudentT\n"
                   "    >>> t = StudentT(0.0, 1.0, 10.0)\n"
                   "    >>> round(t.cdf(1.0), 5)\n"
                   "    0.82955"),
      py::constructor<construct<make_student_t, double, double, double>, sig_student_t>(),
      {
        py::method<m_of_x<StudentT, pdf_of<StudentT>>, sig_student_t_pdf>(nullptr),
        py::method<m_of_x<StudentT, cdf_of<StudentT>>, sig_student_t_cdf>(nullptr),
        py::method<m_checked_x<StudentT, ppf_of<StudentT>>, sig_student_t_ppf>(nullptr),
        py::method<m_sample<StudentT>, sig_student_t_sample>(kSampleDoc),
      });
}

// ---- Exponential ----------------------------------------------------------------------------

constexpr Param p_exponential[] = {{"rate"}};
constexpr Signature sig_exponential{"Exponential", "__new__", p_exponential, py::CallKind::Constructor};
constexpr Signature sig_exponential_pdf{"Exponential", "pdf", p_x};
constexpr Signature sig_exponential_cdf{"Exponential", "cdf", p_x};
// Routed through exponential_ppf and m_of_x, so this ppf never raises; as the example shows,
// ppf(1.0) gives inf.
constexpr Signature sig_exponential_ppf{"Exponential", "ppf", p_x};
constexpr Signature sig_exponential_sample{"Exponential", "sample", p_n};

py::ClassDef build_exponential() {
  // Every row but sample passes nullptr as its doc text.
  return distribution_class<Exponential>(
      "zorva.stats.Exponential", "Exponential",
      py::make_doc(sig_exponential,
                   "Exponential distribution: Exp(λ).\n\n"
                   "The waiting time between events that happen independently at a constant\n"
                   "average rate λ.\n\n"
                   "Example:\n"
                   "    >>> from zorva.stats import Exponential\n"
                   "    >>> e = Exponential(2.0)\n"
                   "    >>> e.cdf(0.0)\n"
                   "    0.0\n"
                   "    >>> e.ppf(1.0)\n"
                   "    inf"),
      py::constructor<construct<make_exponential, double>, sig_exponential>(),
      {
        py::method<m_of_x<Exponential, pdf_of<Exponential>>, sig_exponential_pdf>(nullptr),
        py::method<m_of_x<Exponential, cdf_of<Exponential>>, sig_exponential_cdf>(nullptr),
        py::method<m_of_x<Exponential, exponential_ppf>, sig_exponential_ppf>(nullptr),
        py::method<m_sample<Exponential>, sig_exponential_sample>(kSampleDoc),
      });
}

// ---- Poisson ------------------------------------------------------------------------------------

// `lambda` is a Python keyword, so in practice the argument is positional.
constexpr Param p_poisson[] = {{"lambda"}};
constexpr Signature sig_poisson{"Poisson", "__new__", p_poisson, py::CallKind::Constructor};
constexpr Signature sig_poisson_pmf{"Poisson", "pmf", p_k};
// cdf takes k as a double, unlike pmf. Any real k is accepted, so cdf(-1.0) is 0.0 and cdf(2.5)
// counts up to 2.
constexpr Signature sig_poisson_cdf{"Poisson", "cdf", p_k};
constexpr Signature sig_poisson_sample{"Poisson", "sample", p_n};

py::ClassDef build_poisson() {
  // The class has rows for pmf, cdf and sample only, with no ppf or mean.
  return distribution_class<Poisson>(
      "zorva.stats.Poisson", "Poisson",
      py::make_doc(sig_poisson,
                   "Poisson distribution: Pois(λ).\n\n"
                   "The number of events in a fixed interval when events happen independently\n"
                   "at a constant average rate λ.\n\n"
                   "Example:\n"
                   "    >>> from zorva.stats import Poisson\n"
                   "    >>> p = Poisson(5.0)\n"
                   "    >>> round(p.pmf(5), 5)\n"
                   "    0.17547\n"
                   "    >>> p.cdf(-1.0)\n"
                   "    0.0"),
      py::constructor<construct<make_poisson, double>, sig_poisson>(),
      {
        py::method<m_pmf, sig_poisson_pmf>("Probability mass function at `k`."),
        py::method<m_poisson_cdf, sig_poisson_cdf>("Cumulative distribution function at `k`."),
        py::method<m_sample<Poisson>, sig_poisson_sample>(kSampleDoc),
      });
}

}  // namespace

// Each handle holds the builder of its class. The builders sit in the anonymous namespace, so
// these handles are how other files reach the four classes.
py::TypeHandle normal_type{build_normal};
py::TypeHandle student_t_type{build_student_t};
py::TypeHandle exponential_type{build_exponential};
py::TypeHandle poisson_type{build_poisson};

}  // namespace zorva::stats
