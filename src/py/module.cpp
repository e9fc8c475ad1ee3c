/*
 * Builds and fills extension modules. Each name added goes through module_add, which appends it to
 * the module's __all__ list (creating the list on first use) before setting the attribute, so
 * functions, classes and submodules land in __all__ in the order they are added. Functions are
 * made from Method rows and bound to the module, and the module's name becomes their __module__.
 * register_in_sys_modules runs a Python statement in __main__'s globals with the submodule bound
 * in a fresh locals dict, and prints the error and ends the process on any failure.
 */
#include "py/module.hpp"

#include "core/fatal.hpp"
#include "py/args.hpp"

namespace zorva::py {

Result<Ref> new_module(const char* name) { return new_ref(PyModule_New(name)); }

Status module_add(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ (AttributeError) is repaired; any other lookup error stays pending
    // and is returned.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::pending();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The new list is stored on the module before anything is appended, so later calls find and
    // extend this same list.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PyError::pending();
  } else if (!PyList_Check(all.get())) {
    return cannot_convert(all.get(), "list");
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return PyError::pending();
  // A failed append clears the error and ends the process; the attribute is then never set.
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    fatal("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, text.get(), value) < 0) return PyError::pending();
  return ok();
}

Status module_set_doc(PyObject* module, const char* doc) {
  Ref text = Ref::steal(PyUnicode_FromString(doc));
  if (!text || PyObject_SetAttrString(module, "__doc__", text.get()) < 0) return PyError::pending();
  return ok();
}

Status module_add_submodule(PyObject* parent, PyObject* sub) {
  const char* name = PyModule_GetName(sub);
  if (!name) return PyError::pending();
  return module_add(parent, name, sub);
}

Result<Ref> new_module_function(const Method& row, PyObject* module) {
  PyMethodDef* def = make_method_defs(&row, 1);
  // The third argument of PyCFunction_NewEx becomes the function's __module__, here the module's
  // name.
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return PyError::pending();
  return new_ref(PyCFunction_NewEx(def, module, modname.get()));
}

Status module_add_function(PyObject* module, PyObject* function) {
  Ref name = Ref::steal(PyObject_GetAttrString(function, "__name__"));
  if (!name) return PyError::pending();
  // The UTF-8 buffer belongs to `name`, which stays alive until module_add has returned.
  const char* n = PyUnicode_AsUTF8(name.get());
  if (!n) return PyError::pending();
  return module_add(module, n, function);
}

Status module_add_functions(PyObject* module, std::span<const Method> rows) {
  for (const Method& row : rows) {
    // The first failing row stops the loop, and functions added before it stay in the module.
    Ref f = ZTRY(new_module_function(row, module));
    ZTRY(module_add_function(module, f.get()));
  }
  return ok();
}

Status module_add_class(PyObject* module, TypeHandle& type) {
  PyTypeObject* t = ZTRY(type.get());
  return module_add(module, short_type_name(t), reinterpret_cast<PyObject*>(t));
}

void print_python_error() {
  // PyErr_Print would obey a SystemExit and end the process; display only.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  // Normalizing makes `value` an exception instance, and attaching `tb` lets PyErr_Display show
  // the traceback; all three fetched references are owned and dropped afterwards.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyErr_Display(type, value, tb);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

namespace {
PyObject* main_globals() {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) return nullptr;
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  // When __main__'s globals lack __builtins__ it is put in, so the statement run with them sees
  // the builtins.
  if (!PyDict_GetItemString(globals, "__builtins__")) {
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
  }
  return globals;
}
}  // namespace

void register_in_sys_modules(const char* statement, const char* local, PyObject* submodule) {
  Ref locals = Ref::steal(PyDict_New());
  if (!locals || PyDict_SetItemString(locals.get(), local, submodule) < 0) {
    print_python_error();
    fatal(statement);
  }
  PyObject* globals = main_globals();
  Ref result;
  // The fresh locals dict holds the bound name, so it is not added to __main__'s globals.
  if (globals) result = Ref::steal(PyRun_StringFlags(statement, Py_file_input, globals, locals.get(), nullptr));
  if (result) return;
  print_python_error();
  Ref flushed;
  // stderr is flushed so the printed error is written out before fatal runs; a failed flush is
  // cleared.
  if (globals)
    flushed = Ref::steal(PyRun_StringFlags("import sys; sys.stderr.flush()", Py_file_input, globals, globals, nullptr));
  if (!flushed) PyErr_Clear();
  fatal(statement);
}

}  // namespace zorva::py
