// Array's reductions (whole array and per axis) and matrix products (the
// methods and the @ operator).
//
// Each handler is an adapter that converts the bound arguments and a
// function over the converted C++ values.
#include <Python.h>

#include <limits>
#include <optional>

#include "array/arg_py.hpp"
#include "array/array_py.hpp"
#include "array/matmul.hpp"
#include "array/reduce.hpp"
#include "py/frame.hpp"
#include "py/gil.hpp"
#include "vector/vector_py.hpp"

namespace zorva::arr {

namespace {

using namespace py::names;

// Each handler keeps the returned borrow in a local until it returns, so self->value is read under
// a shared borrow; a failed take comes back as the error and the reduction never runs.
Result<py::SharedBorrow> read(ArrayObject* self) { return py::SharedBorrow::take(self->borrow); }

// An error from an axis reduction passes through unchanged; only a storage that was produced
// becomes a new Vector object.
Result<Ref> vector_object(Result<vec::Storage> s) {
  if (!s.ok()) return std::move(s).error();
  return vec::new_vector_object(std::move(s).value());
}

// ---- whole-array reductions -----------------------------------------------------------

template <double (*F)(const Array&)>
Result<Ref> m_float(ArrayObject* self) {
  // The borrow is held in a named local so it outlives the call to F, which reads self->value
  // under it.
  auto borrow = ZTRY(read(self));
  return py::new_float(F(self->value));
}

// The same as m_float for reductions that give a row-major position, returned as a Python int
// instead of a float.
template <uint64_t (*F)(const Array&)>
Result<Ref> m_index(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  return py::new_int(F(self->value));
}

// The square root of the sample variance, so an array below two elements gives NaN here too.
double std_dev_of(const Array& a) { return std::sqrt(array_variance(a)); }

// These signatures have no parameters: each of these methods takes only self.
constexpr Signature sig_sum_all{"Array", "sum_all", {}};
constexpr Signature sig_mean{"Array", "mean", {}};
constexpr Signature sig_variance{"Array", "variance", {}};
constexpr Signature sig_std_dev{"Array", "std_dev", {}};
constexpr Signature sig_min{"Array", "min", {}};
constexpr Signature sig_max{"Array", "max", {}};
constexpr Signature sig_argmin{"Array", "argmin", {}};
constexpr Signature sig_argmax{"Array", "argmax", {}};
constexpr Signature sig_prod{"Array", "prod", {}};

// ---- axis reductions ----------------------------------------------------------------

constexpr Param p_axis[] = {{"axis", ParamKind::Optional, "None"}};
// The only signature here with a parameter: axis defaults to None, which asks for the compensated
// sum of every element.
constexpr Signature sig_sum{"Array", "sum", p_axis};
constexpr Signature sig_mean_axis0{"Array", "mean_axis0", {}};
constexpr Signature sig_mean_axis1{"Array", "mean_axis1", {}};
constexpr Signature sig_var_axis0{"Array", "var_axis0", {}};
constexpr Signature sig_std_axis0{"Array", "std_axis0", {}};

// Axis 0 gives one sum per column, axis 1 one per row: a 2x3 array gives a Vector of 3 values or
// of 2. An axis above 1 is rejected before read_matrix, so a three-dimensional array with axis 2
// reports the axis and not its dimensions.
Result<Ref> sum(const Array& a, std::optional<uint64_t> axis) {
  if (!axis) return py::new_float(array_sum(a));
  if (*axis > 1) return err::ValueError("axis must be 0 or 1");
  const MatrixReading m = ZTRY(read_matrix(a));
  return vec::new_vector_object(*axis == 0 ? column_sums(m) : row_sums(m));
}
Result<Ref> m_sum(ArraySelf self, std::optional<uint64_t> axis) { return sum(self->value, axis); }

// The matrix reading fails first for more than two dimensions; a ValueError from F itself, such as
// too few rows, reaches the caller through vector_object.
template <Result<vec::Storage> (*F)(const MatrixReading&)>
Result<Ref> m_axis(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  const MatrixReading m = ZTRY(read_matrix(self->value));
  return vector_object(F(m));
}

// The dimension count goes along because row_means raises for zero columns only in two dimensions;
// below two the reading has one column, so each row mean is that row's element.
Result<Ref> m_mean_axis1(ArrayObject* self) {
  auto borrow = ZTRY(read(self));
  const MatrixReading m = ZTRY(read_matrix(self->value));
  return vector_object(row_means(m, self->value.ndim()));
}

// ---- matrix products ------------------------------------------------------------------

constexpr Param p_rhs[] = {{"rhs"}};
constexpr Param p_v[] = {{"v"}};
constexpr Signature sig_matmul{"Array", "matmul", p_rhs};
constexpr Signature sig_matmul_trans{"Array", "matmul_trans", p_v};

// Array @ Array with the interpreter lock released, over clones.
Result<Ref> matmul_arrays(const Array& a, PyObject* rhs) {
  // The right array is borrowed for the whole product. Both operands are cloned while the lock is
  // held, and only array_matmul runs unlocked, over those clones; ZTRY unwraps the result after
  // the block has closed, so any error and the new object are made once unlocked is out of scope.
  auto borrow = ZTRY(py::SharedBorrow::take(as_array(rhs)->borrow));
  // out is declared outside the block so the result survives the end of the unlocked scope.
  Result<Array> out = Array{};
  {
    const Array ca = array_clone(a), cb = array_clone(as_array(rhs)->value);
    py::ReleaseGil unlocked;
    out = array_matmul(ca, cb);
  }
  return new_array_object(ZTRY(std::move(out)));
}

// Array @ Vector: the array as a matrix (one column below two dimensions)
// times the vector's values, with the interpreter lock released.
Result<Ref> matmul_vector(const Array& a, PyObject* rhs) {
  // matmul_operand has already checked is_vector, which is what makes this cast hold.
  auto* v = reinterpret_cast<vec::VectorObject*>(rhs);
  auto borrow = ZTRY(py::SharedBorrow::take(v->borrow));
  // The length check comes before the dimension check: a 2x3x4 array with a vector of 5 values
  // reports a dimension mismatch, while one with 3 values reports the dimension count.
  const uint64_t inner = a.ndim() >= 2 ? a.shape[1] : 1;
  if (v->value.len() != inner) return err::ValueError("matmul dim mismatch");
  if (a.ndim() > 2) return err::ValueError("Expected an Array of at most 2 dimensions, got {}", a.ndim());
  vec::OwnedBuffer out;
  {
    // The copies are taken while the lock is held; after it is released, only they are read.
    const Array ca = array_clone(a);
    const vec::Storage values = v->value;
    py::ReleaseGil unlocked;
    const Array c = to_contiguous(ca);
    const std::span<const double> x = as_slice(c);
    vec::OwnedBuffer scratch;
    // q points either into values or into scratch, and both stay alive until par_matvec has
    // returned.
    const std::span<const double> q = vec::materialize(values, scratch);
    out = par_matvec(matrix_rows(c), matrix_cols(c), x.data(), q.data());
  }
  return vec::new_vector_object(vec::storage_from_buffer(std::move(out)));
}

// An Array on the right is tried before a Vector; any other operand is a TypeError.
Result<Ref> matmul_operand(const Array& a, PyObject* rhs) {
  if (is_array(rhs)) return matmul_arrays(a, rhs);
  if (vec::is_vector(rhs)) return matmul_vector(a, rhs);
  return err::TypeError("Expected Array or Vector");
}

Result<Ref> m_matmul(ArraySelf self, PyObject* other) { return matmul_operand(self->value, other); }

// The @ operator: NotImplemented unless the left operand is an Array that
// can be read, so that Python tries the right operand.
PyObject* nb_matmul(PyObject* left, PyObject* right) {
  // The relaxed read only decides whether to answer NotImplemented, leaving Python free to try the
  // right operand; the borrow the product actually runs under is taken inside the frame and can
  // still fail there.
  if (!is_array(left) || as_array(left)->borrow.state.load(std::memory_order_relaxed) < 0) Py_RETURN_NOTIMPLEMENTED;
  return py::frame([&]() -> Result<Ref> {
    auto borrow = ZTRY(read(as_array(left)));
    return matmul_operand(as_array(left)->value, right);
  });
}

// The vector's length must equal the row count, and the result has one value per column: a 3x2
// array with 3 values gives a Vector of 2. The length is compared before read_matrix, so a
// mismatch is reported before too many dimensions. This product runs with the lock held.
Result<Ref> matmul_trans(const Array& a, const vec::Storage& v) {
  const uint64_t t = matrix_rows(a);
  if (v.len() != t) return err::ValueError("Dim mismatch for Transpose Matmul");
  const MatrixReading m = ZTRY(read_matrix(a));
  vec::OwnedBuffer scratch;
  const std::span<const double> q = vec::materialize(v, scratch);
  return vec::new_vector_object(
      vec::storage_from_buffer(par_matvec_transposed(m.rows, m.cols, m.values().data(), q.data())));
}
Result<Ref> m_matmul_trans(ArraySelf self, const vec::VectorArg& v) { return matmul_trans(self->value, v.value()); }

// Each entry binds a handler to its signature and docstring; m_float and m_index are instantiated
// once for each whole-array reduction.
const py::Method reduce_block[] = {
    py::method0<m_float<array_sum>, sig_sum_all>("The compensated (Kahan) sum of every element."),
    py::method0<m_float<array_mean>, sig_mean>("The mean of every element (NaN for an empty array)."),
    py::method0<m_float<array_variance>, sig_variance>(
        "The sample variance of every element (NaN below two elements)."),
    py::method0<m_float<std_dev_of>, sig_std_dev>("The sample standard deviation of every element."),
    py::method0<m_float<array_min>, sig_min>("The smallest element, NaN skipped (inf for an empty array)."),
    py::method0<m_float<array_max>, sig_max>("The largest element, NaN skipped (-inf for an empty array)."),
    py::method0<m_index<array_argmin>, sig_argmin>(
        "The row-major position of the first smallest element (NaN passed over)."),
    py::method0<m_index<array_argmax>, sig_argmax>(
        "The row-major position of the last largest element (NaN passed over)."),
    py::method0<m_float<array_prod>, sig_prod>("The product of every element (1.0 for an empty array)."),
    py::method<m_sum, sig_sum>("The sum of every element (axis None), or a Vector of the column sums\n"
                               "(axis 0) or row sums (axis 1); a one-dimensional array is one column."),
    py::method0<m_axis<array_column_means>, sig_mean_axis0>("A Vector of the column means."),
    py::method0<m_mean_axis1, sig_mean_axis1>("A Vector of the row means."),
    py::method0<m_axis<column_variances>, sig_var_axis0>("A Vector of the column sample variances."),
    py::method0<m_axis<column_stds>, sig_std_axis0>(
        "A Vector of the column sample standard deviations, each plus 1e-8."),
    py::method<m_matmul, sig_matmul>("Matrix multiplication (dot product).\n\n"
                                     "Two-dimensional arrays give their matrix product; arrays of more dimensions\n"
                                     "multiply their last two dimensions batch by batch, the leading dimensions\n"
                                     "broadcast; a Vector on the right gives the matrix-vector product as a\n"
                                     "Vector. The computation runs with the interpreter lock released.\n\n"
                                     ">>> (Array([[1, 2], [3, 4]]) @ Array([[5, 6], [7, 8]])).to_list()\n"
                                     "[[19.0, 22.0], [43.0, 50.0]]"),
    py::method<m_matmul_trans, sig_matmul_trans>(nullptr),
};

}  // namespace

// The block goes after whatever rows already holds, in the table's order.
void add_reduction_members(std::vector<py::Method>& rows) {
  rows.insert(rows.end(), std::begin(reduce_block), std::end(reduce_block));
}

// Gives the type's number protocol its @ slot, while nb_matmul itself stays local to this file.
binaryfunc array_matmul_slot() { return nb_matmul; }

}  // namespace zorva::arr
