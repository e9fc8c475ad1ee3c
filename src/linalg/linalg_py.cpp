// Array's linear-algebra methods (one block of the class, in its documented
// order), the positive-definiteness predicate, and the functions of the
// `linalg` submodule.
//
// Every entry holds a shared borrow of each Array it reads for the whole
// call (the receiver first, then `a`, then `b`). The decompositions and
// solvers (det, inv, solve, cholesky, eigh, rank, svd, pseudo_inv, qr)
// compute with the interpreter lock released: the borrows keep their inputs
// from changing meanwhile, and their results become Python objects (and
// their errors Python exceptions) only after the lock is back. The light
// operations keep the lock. A method and the function of the same name share
// one function over the converted values.
#include "linalg/linalg_py.hpp"

#include <utility>

#include "array/array_py.hpp"
#include "linalg/linalg.hpp"
#include "py/gil.hpp"
#include "vector/vector_py.hpp"

namespace zorva::linalg {

using arr::Array;
using arr::ArrayArg;
using arr::ArraySelf;
using namespace py::names;

namespace {

// ---- reading arrays, building results ------------------------------------------------------

// The engine's read-only view of an array: the storage, shape, strides and
// offset it holds (no copy).
View view_of(const Array& a) { return View{a.storage.values(), a.shape, a.strides, a.offset}; }

// Runs f() with the interpreter lock released and hands back what it
// returned; an exception thrown inside takes the lock back on its way out.
template <class F>
auto unlocked(F&& f) {
  // The guard has to be a named local, not a temporary, because its lifetime to the end of this
  // scope is what covers the call to f.
  py::ReleaseGil released;
  // The return value is built before the guard's destructor runs, so f's result is produced
  // without the lock and can only be a Result; an engine error carried in it does not become a
  // Python exception here.
  return f();
}

// Hands the engine's row-major values over to a new Array of shape rows x cols; making the Python
// object needs the lock, so every caller reaches this only after unlocked has returned.
Result<Ref> array_object(Matrix&& m) {
  return arr::new_array_object(arr::array_from_parts(std::move(m.values), arr::Dims{m.rows, m.cols}));
}
// Wraps a one-dimensional result (singular values, eigenvalues) as a Vector rather than an Array.
Result<Ref> vector_object(vec::OwnedBuffer&& values) {
  return vec::new_vector_object(vec::storage_from_buffer(std::move(values)));
}

// PyTuple_Pack takes its own references to the items, so the Refs passed in may release theirs
// when this returns; a null from a failed pack is what new_ref receives.
Result<Ref> pair(Ref first, Ref second) { return py::new_ref(PyTuple_Pack(2, first.get(), second.get())); }
Result<Ref> triple(Ref first, Ref second, Ref third) {
  return py::new_ref(PyTuple_Pack(3, first.get(), second.get(), third.get()));
}

// ---- the operations on converted values ----------------------------------------------------

// Lock released.
Result<Ref> inv_of(const Array& a) {
  // The view is taken with the lock held and only points into the borrowed array's storage, so it
  // stays readable inside the unlocked lambda.
  const View v = view_of(a);
  // The lambda captures the view by reference, and only the engine call itself runs unlocked.
  Result<Matrix> r = unlocked([&] { return inv(v); });
  // An engine error leaves through ZTRY here, before any Array is made, with the lock back.
  return array_object(ZTRY(std::move(r)));
}

Result<Ref> det_of(const Array& a) {
  const View v = view_of(a);
  Result<double> r = unlocked([&] { return det(v); });
  // det yields a plain double, which becomes a Python float.
  return py::new_float(ZTRY(std::move(r)));
}

Result<Ref> solve_of(const Array& a, const Array& b) {
  // This layer checks no shapes; solve receives both views as they are and decides whether a and b
  // agree.
  const View va = view_of(a), vb = view_of(b);
  Result<Matrix> r = unlocked([&] { return solve(va, vb); });
  return array_object(ZTRY(std::move(r)));
}

Result<Ref> rank_of(const Array& a) {
  const View v = view_of(a);
  Result<uint64_t> r = unlocked([&] { return rank(v); });
  // rank's uint64_t count becomes a Python int.
  return py::new_int(ZTRY(std::move(r)));
}

Result<Ref> qr_of(const Array& a) {
  const View v = view_of(a);
  Result<QrResult> r = unlocked([&] { return qr(v); });
  QrResult f = ZTRY(std::move(r));
  // If making R fails after Q succeeded, ZTRY returns before the tuple is built, so no partial
  // result reaches Python.
  Ref q = ZTRY(array_object(std::move(f.q)));
  Ref rr = ZTRY(array_object(std::move(f.r)));
  return pair(std::move(q), std::move(rr));
}

Result<Ref> svd_of(const Array& a) {
  const View v = view_of(a);
  Result<SvdResult> r = unlocked([&] { return svd(v); });
  SvdResult f = ZTRY(std::move(r));
  Ref u = ZTRY(array_object(std::move(f.u)));
  // S is a Vector, not an Array: the tuple is (U, S, V^T) with one array, one vector and one
  // array.
  Ref s = ZTRY(vector_object(std::move(f.s)));
  Ref vt = ZTRY(array_object(std::move(f.vt)));
  return triple(std::move(u), std::move(s), std::move(vt));
}

Result<Ref> eigh_of(const Array& a) {
  const View v = view_of(a);
  Result<EighResult> r = unlocked([&] { return eigh(v); });
  EighResult f = ZTRY(std::move(r));
  // Eigenvalues come first in the pair, as a Vector, then the eigenvectors as the columns of an
  // Array.
  Ref values = ZTRY(vector_object(std::move(f.values)));
  Ref vectors = ZTRY(array_object(std::move(f.vectors)));
  return pair(std::move(values), std::move(vectors));
}

Result<Ref> cholesky_of(const Array& a) {
  const View v = view_of(a);
  Result<Matrix> r = unlocked([&] { return cholesky(v); });
  return array_object(ZTRY(std::move(r)));
}

Result<Ref> pseudo_inv_of(const Array& a) {
  const View v = view_of(a);
  Result<Matrix> r = unlocked([&] { return pseudo_inv(v); });
  return array_object(ZTRY(std::move(r)));
}

// Lock kept.
Result<Ref> transpose_of(const Array& a) { return arr::new_array_object(arr::array_transpose(a)); }
// trace reads only the n diagonal elements; a shape that is not square, say [2, 3], is a
// ValueError passed on by ZTRY.
Result<Ref> trace_of(const Array& a) { return py::new_float(ZTRY(trace(view_of(a)))); }
// norm_frobenius has no error path, so no ZTRY: for [[3, 4]] it gives sqrt(9 + 16) = 5, and an
// empty array gives -0.0.
Result<Ref> norm_frobenius_of(const Array& a) { return py::new_float(norm_frobenius(view_of(a))); }
// The result is cols x cols: a 5 x 3 array gives 3 x 3, and an array with no rows gives a zeroed
// cols x cols matrix.
Result<Ref> gram_of(const Array& a) { return array_object(ZTRY(gram(view_of(a)))); }
// Fewer than two rows is a ValueError; with r rows the centred Gram product is scaled by 1/(r -
// 1), so 3 rows multiply by 0.5.
Result<Ref> covariance_of(const Array& a) { return array_object(ZTRY(covariance(view_of(a)))); }
// The predicate answers with a bool and has no error path, so a malformed matrix gives False
// rather than an exception.
Result<Ref> positive_definite_of(const Array& a) { return py::new_bool(is_positive_definite(view_of(a))); }

// ---- handlers ----------------------------------------------------------------------------------

template <Result<Ref> (*F)(const Array&)>
Result<Ref> m_unary(ArraySelf self) {
  // One instantiation per operation: the template argument fixes which of the functions above runs
  // on the receiver's Array.
  return F(self->value);
}
// The receiver plays the part of a, and the argument is the right-hand side b.
Result<Ref> m_solve(ArraySelf self, const ArrayArg& b) { return solve_of(self->value, b.value()); }

// The function form of m_unary, which takes the Array from the first argument instead of the
// receiver so that a method and its function share F.
template <Result<Ref> (*F)(const Array&)>
Result<Ref> f_unary(const ArrayArg& a) {
  return F(a.value());
}
Result<Ref> f_solve(const ArrayArg& a, const ArrayArg& b) { return solve_of(a.value(), b.value()); }

// ---- Array's methods -----------------------------------------------------------------------------

constexpr Param p_b[] = {{"b"}};

// Each Signature names the class, the Python name and the parameters; only solve takes one.
constexpr Signature sig_inv{"Array", "inv", {}};
constexpr Signature sig_solve{"Array", "solve", p_b};
constexpr Signature sig_transpose{"Array", "transpose", {}};
// t and transpose differ only in name: both call transpose_of.
constexpr Signature sig_t{"Array", "t", {}};
constexpr Signature sig_det{"Array", "det", {}};
constexpr Signature sig_rank{"Array", "rank", {}};
constexpr Signature sig_trace{"Array", "trace", {}};
constexpr Signature sig_norm_frobenius{"Array", "norm_frobenius", {}};
constexpr Signature sig_qr{"Array", "qr", {}};
constexpr Signature sig_svd{"Array", "svd", {}};
constexpr Signature sig_eigh{"Array", "eigh", {}};
constexpr Signature sig_cholesky{"Array", "cholesky", {}};
constexpr Signature sig_pseudo_inv{"Array", "pseudo_inv", {}};
constexpr Signature sig_gram_matrix{"Array", "gram_matrix", {}};
constexpr Signature sig_covariance{"Array", "covariance", {}};
// Declared with the others but registered on its own through positive_definite_row.
constexpr Signature sig_is_positive_definite{"Array", "is_positive_definite", {}};

// add_array_members copies these rows in this order, so their position here is their position
// among Array's members.
const py::Method linalg_block[] = {
    py::method<m_unary<inv_of>, sig_inv>("Compute the inverse of a square matrix.\n\n"
                                         "Uses LU decomposition with partial pivoting. A singular matrix is not an\n"
                                         "error: its inverse holds infinite or NaN entries.\n\n"
                                         "Example:\n"
                                         "    >>> import zorva.array as za\n"
                                         "    >>> za.Array([[1, 2], [3, 4]]).inv()\n"
                                         "    Array([\n"
                                         "           [-2.0000,  1.0000],\n"
                                         "           [ 1.5000, -0.5000]])"),
    py::method<m_solve, sig_solve>("Solve the linear system Ax = B for x.\n\n"
                                   "b is an Array of one column per right-hand side. A singular matrix is not\n"
                                   "an error: x then holds infinite or NaN entries.\n\n"
                                   "Example:\n"
                                   "    >>> import zorva.array as za\n"
                                   "    >>> a = za.Array([[1, 2], [3, 4]])\n"
                                   "    >>> a.solve(za.Array([[5], [6]]))\n"
                                   "    Array([\n"
                                   "           [-4.0000],\n"
                                   "           [ 4.5000]])"),
    py::method<m_unary<transpose_of>, sig_transpose>("Return the transpose of the matrix."),
    py::method<m_unary<transpose_of>, sig_t>("Shortcut for transpose."),
    py::method<m_unary<det_of>, sig_det>("Compute the determinant of a square matrix."),
    py::method<m_unary<rank_of>, sig_rank>("Estimate the rank of the matrix using SVD."),
    py::method<m_unary<trace_of>, sig_trace>("Compute the trace (sum of diagonal elements) of a square matrix."),
    py::method<m_unary<norm_frobenius_of>, sig_norm_frobenius>(nullptr),
    py::method<m_unary<qr_of>, sig_qr>("QR decomposition: returns the factors (Q, R) with A = Q * R, Q of\n"
                                       "orthonormal columns and R upper triangular."),
    py::method<m_unary<svd_of>, sig_svd>("Singular value decomposition A = U * diag(S) * V^T.\n\n"
                                         "Returns the tuple (U, S, V_T), with S a Vector of the singular values\n"
                                         "in descending order."),
    py::method<m_unary<eigh_of>, sig_eigh>("Eigenvalues and eigenvectors of a symmetric matrix.\n\n"
                                           "Returns (vals, vecs): the eigenvalues in ascending order as a Vector\n"
                                           "and the eigenvectors as the columns of an Array. Only the lower\n"
                                           "triangle is read."),
    py::method<m_unary<cholesky_of>, sig_cholesky>(
        "Cholesky decomposition of a positive-definite symmetric matrix.\n\n"
        "Returns the lower triangular L with A = LL^T. Only the lower triangle\n"
        "is read."),
    py::method<m_unary<pseudo_inv_of>, sig_pseudo_inv>(
        "Compute the Moore-Penrose pseudo-inverse of the matrix using SVD."),
    py::method<m_unary<gram_of>, sig_gram_matrix>(nullptr),
    py::method<m_unary<covariance_of>, sig_covariance>(nullptr),
};

// A predicate of the array itself, answered by the Cholesky factorisation.
const py::Method positive_definite_row[] = {
    py::method<m_unary<positive_definite_of>, sig_is_positive_definite>(
        "Whether the matrix is symmetric positive definite, as the Cholesky\n"
        "factorisation of its lower triangle decides: False for anything else (not\n"
        "square, not two-dimensional, a pivot that is not positive or NaN), never an\n"
        "exception."),
};

// ---- the submodule's functions -------------------------------------------------------------------

constexpr Param p_a[] = {{"a"}};
// solve's function form takes both matrices as parameters, a and b, where the method form takes
// only b.
constexpr Param p_a_b[] = {{"a"}, {"b"}};

// A null class name and CallKind::Function mark these as module-level functions rather than Array
// methods.
constexpr Signature fsig_inv{nullptr, "inv", p_a, CallKind::Function};
constexpr Signature fsig_det{nullptr, "det", p_a, CallKind::Function};
constexpr Signature fsig_solve{nullptr, "solve", p_a_b, CallKind::Function};
constexpr Signature fsig_rank{nullptr, "rank", p_a, CallKind::Function};
constexpr Signature fsig_transpose{nullptr, "transpose", p_a, CallKind::Function};
constexpr Signature fsig_qr{nullptr, "qr", p_a, CallKind::Function};
constexpr Signature fsig_svd{nullptr, "svd", p_a, CallKind::Function};
constexpr Signature fsig_eigh{nullptr, "eigh", p_a, CallKind::Function};
constexpr Signature fsig_cholesky{nullptr, "cholesky", p_a, CallKind::Function};
constexpr Signature fsig_pseudo_inv{nullptr, "pseudo_inv", p_a, CallKind::Function};

// The order matches the list in linalg_py.hpp; transpose is the only light operation exposed here
// as a function.
const Method kFunctions[] = {
    py::method<f_unary<inv_of>, fsig_inv>(nullptr),
    py::method<f_unary<det_of>, fsig_det>(nullptr),
    py::method<f_solve, fsig_solve>(nullptr),
    py::method<f_unary<rank_of>, fsig_rank>(nullptr),
    py::method<f_unary<transpose_of>, fsig_transpose>(nullptr),
    py::method<f_unary<qr_of>, fsig_qr>(nullptr),
    py::method<f_unary<svd_of>, fsig_svd>(nullptr),
    py::method<f_unary<eigh_of>, fsig_eigh>(nullptr),
    py::method<f_unary<cholesky_of>, fsig_cholesky>(nullptr),
    py::method<f_unary<pseudo_inv_of>, fsig_pseudo_inv>(nullptr),
};

}  // namespace

void add_array_members(std::vector<py::Method>& rows) {
  // Appends at the end, so the order in which the caller invokes the add_ functions decides where
  // these members fall.
  rows.insert(rows.end(), std::begin(linalg_block), std::end(linalg_block));
}
void add_positive_definite_member(std::vector<py::Method>& rows) {
  // Kept apart from add_array_members so the caller can place is_positive_definite at a different
  // point in the class.
  rows.insert(rows.end(), std::begin(positive_definite_row), std::end(positive_definite_row));
}

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const Method> linalg_module_functions() { return kFunctions; }

}  // namespace zorva::linalg
