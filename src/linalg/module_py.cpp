// The `linalg` submodule (built twice: top level and inside `array`).
#include "linalg/module_py.hpp"
#include "linalg/linalg_py.hpp"
#include "py/module.hpp"

namespace zorva {

namespace {
// The submodule's docstring, which module_set_doc installs on each module this initialiser runs
// on.
constexpr const char* kDoc =
    "zorva.linalg — Linear Algebra routines.\n"
    "\n"
    "High-performance matrix decompositions and solvers for Array matrices, built on the dense linear-algebra library "
    "LAPACK (through OpenBLAS).\n"
    "\n"
    "Functions:\n"
    "- `inv(a)`: Matrix Inversion (LU Decomposition)\n"
    "- `det(a)`: Determinant (LU Decomposition)\n"
    "- `solve(a, b)`: Solve linear system Ax = B\n"
    "- `qr(a)`: QR Decomposition (Q with orthonormal columns, R = Q^T A)\n"
    "- `svd(a)`: Singular Value Decomposition (U, S, V^T)\n"
    "- `eigh(a)`: Eigenvalues and eigenvectors of a symmetric matrix\n"
    "- `cholesky(a)`: Cholesky Decomposition (lower triangular L, A = LL^T)\n"
    "- `pseudo_inv(a)`: Moore-Penrose pseudo-inverse (via SVD)\n";
}  // namespace

Status init_linalg_module(PyObject* m) {
  // The doc is set first; if that fails, ZTRY returns its error and no functions are added to the
  // module.
  ZTRY(py::module_set_doc(m, kDoc));
  // Runs once for each module object the submodule is built into.
  return py::module_add_functions(m, linalg::linalg_module_functions());
}

}  // namespace zorva
