// The documented order of Vector's members and of the vector submodule's
// functions, and the registries that the implementing files fill.
#include <cstring>

#include "vector/vector.hpp"

namespace zorva::vec {

// A function-local static is constructed on its first call. A Contribute object in another file
// that runs during static initialization therefore finds the registry ready, whatever order the
// files are initialized in.
Rows& vector_members() {
  static Rows r;
  return r;
}

// The same first-call construction applies to the vector submodule's functions.
Rows& vector_functions() {
  static Rows r;
  return r;
}

// Contributions are appended in the order given, after whatever earlier contributions added.
// Nothing is deduplicated, so the final member order comes from ordered() and not from the order
// in which files register.
Contribute::Contribute(Rows& to, std::initializer_list<py::Method> methods, std::initializer_list<PyType_Slot> slots) {
  to.methods.insert(to.methods.end(), methods.begin(), methods.end());
  to.slots.insert(to.slots.end(), slots.begin(), slots.end());
}

namespace {
// ordered() skips names that have no registered method. Registered methods whose names are missing
// here come after all the listed ones.
constexpr const char* kMemberOrder[] = {
    "zeros", "ones", "full", "random", "randn", "rand_seeded", "arange", "range", "linspace", "sum_range",
    "to_list", "tolist", "lazy", "pow", "into_array", "to_numpy", "__array__", "add", "sub", "mul", "div",
    "add_vec", "sub_vec", "mul_vec", "div_vec", "add_scalar", "sub_scalar", "mul_scalar", "div_scalar", "sum",
    "prod", "mean", "min", "max", "argmin", "argmax", "standardize", "softmax", "variance", "pop_variance",
    "std_dev", "pop_std_dev", "median", "percentile", "norm", "norm_l1", "norm_inf", "norm_lp", "dot", "any",
    "all", "isnan", "isfinite", "isinf", "is_integer", "is_prime", "filter_by_mask", "filter_by_masks",
    "filter_where", "multi_filter_where", "gt_mask", "lt_mask", "eq_mask", "filter_gt", "filter_lt", "where_",
    "sort", "sort_desc", "argsort", "reverse", "unique", "cumsum", "cumprod", "diff", "head", "tail", "chunks",
    "append", "extend",
    // the element-wise maths maps, from here on
    "sqrt", "cbrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp", "exp2", "expm1",
    "log", "log2", "log10", "log1p", "abs", "ceil", "floor", "round", "trunc", "fract", "signum", "recip",
    "sigmoid", "clip", "pow_scalar", "clamp", "hypot_scalar", "atan2_scalar", "lerp_scalar",
};

constexpr const char* kFunctionOrder[] = {
    "zeros", "ones", "full", "arange", "range", "linspace", "sum_range", "rand", "randn", "rand_seeded",
    "randn_seeded", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp", "exp2", "expm1",
    "log", "log2", "log10", "log1p", "sqrt", "cbrt", "abs", "ceil", "floor", "round", "trunc", "fract", "signum",
    "recip", "dot", "vsum", "prod", "mean", "variance", "pop_variance", "std_dev", "pop_std_dev", "median",
    "percentile", "vmin", "vmax", "argmin", "argmax", "norm", "norm_l1", "norm_inf", "norm_lp", "add_scalar",
    "sub_scalar", "mul_scalar", "div_scalar", "pow_scalar", "clamp", "add_vec", "sub_vec", "mul_vec", "div_vec",
    "isnan", "isfinite", "isinf", "is_integer", "is_prime",
};
}  // namespace

// The arrays have static storage, so the returned spans stay valid for the whole program.
std::span<const char* const> member_order() { return kMemberOrder; }
std::span<const char* const> function_order() { return kFunctionOrder; }

// For each name in turn, every untaken method with that name is emitted in registration order,
// then all the rest follow in registration order. Each method appears exactly once. Example:
// methods [sum, foo, zeros] with names [zeros, sum] give [zeros, sum, foo]. The work is names
// times methods, and every sig must carry a non-null name for strcmp.
std::vector<py::Method> ordered(const Rows& r, std::span<const char* const> names) {
  std::vector<py::Method> out;
  // A method is marked once emitted, so a name listed twice does not output it twice.
  std::vector<bool> taken(r.methods.size(), false);
  for (const char* name : names)
    for (size_t i = 0; i < r.methods.size(); ++i)
      if (!taken[i] && std::strcmp(r.methods[i].sig->name, name) == 0) {
        out.push_back(r.methods[i]);
        taken[i] = true;
      }
  for (size_t i = 0; i < r.methods.size(); ++i)
    if (!taken[i]) out.push_back(r.methods[i]);
  return out;
}

}  // namespace zorva::vec
