// Argument types of the Array wrappers beyond Array itself (ArrayArg lives
// beside the class): lists of names.
#pragma once
#include <Python.h>

#include <string>
#include <vector>

#include "array/array_py.hpp"
#include "py/args.hpp"
#include "py/sequence.hpp"

namespace zorva::arr {

// Column names (save_csv, to_dataframe): a sequence of str (a str itself is
// refused, as elsewhere where a list is wanted), each converted as it is
// read. The names are copies, so their text counts against the budget of
// one conversion along with the strings themselves.
struct Names {
  std::vector<std::string> items;

  static Result<Names> from_python(PyObject* o, const char* name) {
    ZTRY(py::check_sequence(o, name));
    const py::SequenceRead how{name, sizeof(std::string)};
    Names out;
    out.items.reserve(py::reserve_hint(ZTRY(py::sequence_length(o, how))));
    py::SequenceBudget budget(how);
    ZTRY(py::for_each_item(o, how, [&](PyObject* item) -> Status {
      out.items.push_back(ZTRY(py::to_str(item, name)));
      return budget.add(py::text_bytes(out.items.back()));
    }));
    return out;
  }
};

}  // namespace zorva::arr
