// The transforms of the signal submodule: fft, fft_styled, rfft and ifft.
// They keep the interpreter lock; only the magnitude and phase maps spread
// over the worker pool.
#include <utility>
#include <vector>

#include "signal/complex_vector_py.hpp"
#include "signal/fft.hpp"
#include "signal/signal_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva::signal {

using namespace py::names;

namespace {

// The real values of a signal argument: a Vector's own data (a shared
// buffer is shared, a virtual vector computed), or any sequence of numbers.
// The sequence conversion's errors carry no argument prefix.
class SignalValues {
 public:
  static Result<SignalValues> from_python(PyObject* o, const char*) {
    SignalValues r;
    if (vec::is_vector(o)) {
      vec::VectorObject* v = vec::as_vector(o);
      {
        auto borrow = ZTRY(py::SharedBorrow::take(v->borrow));
        r.held_ = v->value;
      }
      // Refused with the fatal error above the materialisation limit.
      (void)vec::materialize(r.held_, r.scratch_);
    } else {
      r.held_ = ZTRY(vec::vector_from_any(o));
    }
    return r;
  }
  // Read where they live, so a moved SignalValues stays valid.
  std::span<const double> values() const noexcept { return held_.is_virtual() ? scratch_.span() : held_.contiguous(); }

 private:
  vec::Storage held_;
  vec::OwnedBuffer scratch_;
};

// The N-bin spectrum of a signal of N values.
Result<core::BlockVector<double>> input_spectrum(std::span<const double> x) {
  if (x.empty()) return err::ValueError("Empty signal");
  return forward_fft(x, x.size());
}

Result<Ref> f_fft(const SignalValues& data_any) {
  core::BlockVector<double> z = ZTRY(input_spectrum(data_any.values()));
  return new_complex_vector(ComplexVector{std::move(z)});
}

// Only bins 0 .. N/2 are computed: the same bits as the first bins of fft.
Result<Ref> f_rfft(const SignalValues& data_any) {
  const std::span<const double> x = data_any.values();
  if (x.empty()) return err::ValueError("Empty signal");
  const vec::OwnedBuffer z = forward_fft_half(x, x.size());
  const size_t kept = x.size() / 2 + 1;
  return vec::new_vector_object(complex_magnitudes(z.span().first(2 * kept)));
}

Result<Ref> f_fft_styled(const SignalValues& data_any) {
  core::BlockVector<double> z = ZTRY(input_spectrum(data_any.values()));
  Ref mags = ZTRY(vec::new_vector_object(complex_magnitudes(z)));
  Ref phases = ZTRY(vec::new_vector_object(complex_phases(z)));
  return py::new_ref(PyTuple_Pack(2, mags.get(), phases.get()));
}

// The ComplexVector is only read: its bins are copied and transformed back.
Result<Ref> f_ifft(const ComplexVectorArg& cv) {
  core::BlockVector<double> z = cv.value().values;
  return vec::new_vector_object(vec::storage_from_buffer(inverse_fft_real(z)));
}

constexpr Param p_data_any[] = {{"data_any"}};
constexpr Param p_cv[] = {{"cv"}};
constexpr Signature sig_fft{nullptr, "fft", p_data_any, CallKind::Function};
constexpr Signature sig_fft_styled{nullptr, "fft_styled", p_data_any, CallKind::Function};
constexpr Signature sig_rfft{nullptr, "rfft", p_data_any, CallKind::Function};
constexpr Signature sig_ifft{nullptr, "ifft", p_cv, CallKind::Function};

}  // namespace

const py::Method fft_row = py::method<f_fft, sig_fft>(
    "The one-dimensional FFT of real data: a ComplexVector holding the frequency-domain\n"
    "representation, bin k = sum_j x[j] * exp(-2j*pi*j*k/N) for the N input values\n"
    "(unnormalised). Takes a Vector or any sequence of numbers, of any length,\n"
    "primes included. Plans come from a cached global planner: a length is planned\n"
    "on its first use, and again only after its plan was dropped: for room (the cache\n"
    "keeps the most recently used within 40 MiB), or once unused for 5 s (60 s for\n"
    "the most recently used within 20 MiB). Planning again is quicker: the planner\n"
    "keeps what it learnt of each length.\n"
    "ValueError for an empty signal.\n\n"
    ">>> from zorva.signal import fft\n"
    ">>> spectrum = fft([1, 0, 1, 0])\n"
    ">>> spectrum.to_mags().to_list()\n"
    "[2.0, 0.0, 2.0, 0.0]");

const py::Method fft_styled_row = py::method<f_fft_styled, sig_fft_styled>(
    "The FFT of real data as the tuple (magnitudes, phases): two real-valued Vectors\n"
    "over all N bins, hypot(re, im) and atan2(im, re) in radians.\n"
    "ValueError for an empty signal.\n\n"
    ">>> from zorva.signal import fft_styled\n"
    ">>> mags, phases = fft_styled([0, 1, 0, -1])\n"
    ">>> mags.to_list()\n"
    "[0.0, 2.0, 0.0, 2.0]");

const py::Method rfft_row = py::method<f_rfft, sig_rfft>(
    "The real-input FFT for power spectra: a Vector of the magnitudes of the first\n"
    "N // 2 + 1 bins (the non-negative frequencies) of the N input values.\n"
    "ValueError for an empty signal.\n\n"
    ">>> from zorva.signal import rfft\n"
    ">>> rfft([1, 0, 1, 0]).to_list()\n"
    "[2.0, 0.0, 2.0]");

const py::Method ifft_row = py::method<f_ifft, sig_ifft>(
    "The inverse FFT of a ComplexVector of N bins: a real-valued Vector of the real\n"
    "parts of the inverse transform divided by N, so ifft(fft(x)) gives x back up\n"
    "to rounding. The ComplexVector is not changed.\n\n"
    ">>> from zorva.signal import fft, ifft\n"
    ">>> [round(v, 12) for v in ifft(fft([1.0, 2.0, 3.0])).to_list()]\n"
    "[1.0, 2.0, 3.0]");

}  // namespace zorva::signal
