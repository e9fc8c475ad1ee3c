// Module helpers: creating submodules, adding names (kept in __all__),
// functions and classes, and registering submodules under dotted names.
#pragma once
#include <Python.h>

#include <span>

#include "core/error.hpp"
#include "py/class.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// An empty module whose __name__ is `name`.
Result<Ref> new_module(const char* name);
// Appends `name` to the module's __all__ (creating the list when missing),
// then sets the attribute. TypeError when __all__ is not a list.
Status module_add(PyObject* module, const char* name, PyObject* value);
// Sets __doc__ as a plain attribute (not listed in __all__).
Status module_set_doc(PyObject* module, const char* doc);
// Adds `sub` under its own __name__.
Status module_add_submodule(PyObject* parent, PyObject* sub);
// A builtin function made from a table row, bound to `module`.
Result<Ref> new_module_function(const Method& row, PyObject* module);
// Adds a function under its __name__.
Status module_add_function(PyObject* module, PyObject* function);
// Adds a builtin function for each row, in the order given.
Status module_add_functions(PyObject* module, std::span<const Method> rows);
// Creates the class's type object on first use and adds it under its name.
Status module_add_class(PyObject* module, TypeHandle& type);

// Runs `statement` with the submodule bound to `local`; a failure prints the
// Python error and is fatal, with the statement as message.
void register_in_sys_modules(const char* statement, const char* local, PyObject* submodule);

// Prints the pending Python error with the interpreter's printer, without
// recording it as the last exception.
void print_python_error();

}  // namespace zorva::py
