// The `linalg` submodule (built twice: top level and inside `array`).
#include "lib/submodules.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
constexpr const char* kDoc =
    "zorva.linalg — Linear Algebra routines.\n"
    "\n"
    "High-performance matrix decompositions and solvers built on a dense linear-algebra library.\n"
    "\n"
    "Functions:\n"
    "- `inv(a)`: Matrix Inversion (LU Decomposition)\n"
    "- `det(a)`: Determinant (LU Decomposition)\n"
    "- `solve(a, b)`: Solve linear system Ax = B\n"
    "- `qr(a)`: QR Decomposition (Householder)\n"
    "- `svd(a)`: Singular Value Decomposition\n"
    "- `eigh(a)`: Eigen decomposition of a symmetric matrix\n"
    "- `cholesky(a)`: Cholesky factorisation of a symmetric positive-definite matrix\n"
    "- `pseudo_inv(a)`: Moore-Penrose pseudo-inverse (SVD)\n";
}  // namespace

Status init_linalg_module(PyObject* m) { return py::module_set_doc(m, kDoc); }

}  // namespace zorva
