// convolve: the FFT convolution of two Vectors. Keeps the interpreter lock.
#include <optional>
#include <string>

#include "signal/convolution.hpp"
#include "signal/signal_py.hpp"
#include "vector/vector_py.hpp"

namespace zorva::signal {

using namespace py::names;

namespace {

// Both operands stay borrowed for the call. An empty operand gives an empty
// Vector whatever the mode; a mode is checked before any transform.
Result<Ref> f_convolve(const vec::VectorArg& signal, const vec::VectorArg& kernel, const std::string& mode) {
  vec::OwnedBuffer signal_scratch, kernel_scratch;
  std::span<const double> x = vec::materialize(signal.value(), signal_scratch);
  std::span<const double> h = vec::materialize(kernel.value(), kernel_scratch);
  if (x.empty() || h.empty()) return vec::new_vector_object(vec::empty_storage());
  std::optional<ConvolveMode> m = parse_convolve_mode(mode);
  if (!m) return err::ValueError("Invalid mode");
  return vec::new_vector_object(fft_convolve(x, h, *m));
}

constexpr Param p_convolve[] = {{"signal"}, {"kernel"}, {"mode"}};
constexpr Signature sig_convolve{nullptr, "convolve", p_convolve, CallKind::Function};

}  // namespace

const py::Method convolve_row = py::method<f_convolve, sig_convolve>(
    "One-dimensional convolution by the FFT method, in O(N log N): both inputs are\n"
    "transformed at one power-of-two size, multiplied bin by bin and transformed back.\n\n"
    "signal, kernel: Vectors of lengths N and M.\n"
    "mode: 'full' returns the full linear convolution (length N + M - 1); 'same' an\n"
    "output of the signal's length N, centred; 'valid' only the elements that do not\n"
    "rely on zero extension (length N - M + 1, empty when M > N).\n"
    "An empty signal or kernel gives an empty Vector. ValueError for another mode.\n\n"
    ">>> from zorva.signal import convolve\n"
    ">>> from zorva.vector import Vector\n"
    ">>> [round(v, 9) for v in convolve(Vector([1, 2, 3]), Vector([0, 1, 0]), 'same').to_list()]\n"
    "[1.0, 2.0, 3.0]");

}  // namespace zorva::signal
