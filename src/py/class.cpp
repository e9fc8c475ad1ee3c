/*
 * Builds the interpreter-side pieces of a class from its ClassDef: doc strings, method tables,
 * getset tables and the type object itself. TypeHandle::get runs the builder and then the members
 * hook on first use, fills in the slots the definition leaves out, and caches the created type.
 * Every table and string handed to the interpreter is allocated here and never freed, so pointers
 * into them stay valid for the process.
 */
#include "py/class.hpp"

#include <cstring>
#include <deque>

#include <fmt/format.h>

namespace zorva::py {

PyError already_mutably_borrowed() { return err::RuntimeError("Already mutably borrowed"); }
PyError already_borrowed() { return err::RuntimeError("Already borrowed"); }

namespace {
// Doc strings and method tables live as long as the types and functions that
// point into them: the whole process.
std::deque<std::string>& doc_store() {
  static auto* s = new std::deque<std::string>();
  return *s;
}
}  // namespace

const char* make_doc(const Signature& sig, const char* description) {
  std::string doc = text_signature(sig) + "\n--\n\n";
  if (description) doc += description;
  // A deque never moves existing elements when it appends at the end, so every c_str() handed out
  // earlier stays valid.
  return doc_store().emplace_back(std::move(doc)).c_str();
}

PyMethodDef* make_method_defs(const Method* rows, size_t n) {
  // The n+1 value-initialised entries leave the last one all null, the end marker the interpreter
  // scans for.
  auto* defs = new PyMethodDef[n + 1]{};
  for (size_t i = 0; i < n; ++i) {
    defs[i].ml_name = rows[i].sig->name;
    defs[i].ml_meth = rows[i].function;
    defs[i].ml_flags = rows[i].flags;
    defs[i].ml_doc = make_doc(*rows[i].sig, rows[i].description);
  }
  return defs;
}

const char* short_type_name(PyTypeObject* type) noexcept {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", short_type_name(type));
  return nullptr;
}

Result<PyTypeObject*> TypeHandle::get() {
  if (type_) [[likely]]
    return type_;
  ClassDef def = build_();
  if (members_) members_(def);
  std::vector<PyType_Slot> slots = def.slots;
  bool has_new = false;
  for (const PyType_Slot& s : slots) has_new |= s.slot == Py_tp_new;
  // With no tp_new supplied, calling the class raises TypeError naming it instead of making an
  // instance.
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
  if (def.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (!def.methods.empty()) slots.push_back({Py_tp_methods, make_method_defs(def.methods.data(), def.methods.size())});
  if (!def.getset.empty()) {
    auto* gs = new PyGetSetDef[def.getset.size() + 1]{};
    for (size_t i = 0; i < def.getset.size(); ++i) gs[i] = def.getset[i];
    slots.push_back({Py_tp_getset, gs});
  }
  slots.push_back({0, nullptr});
  auto* kept_slots = new PyType_Slot[slots.size()];
  std::copy(slots.begin(), slots.end(), kept_slots);
  auto* spec = new PyType_Spec{
      def.qualified_name, static_cast<int>(def.basicsize), 0,
      static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | (def.subclassable ? Py_TPFLAGS_BASETYPE : 0u)), kept_slots};
  PyObject* t = PyType_FromSpec(spec);
  // type_ stays null on failure, so the next call builds again; the tables allocated on this
  // attempt are not reclaimed.
  if (!t) return PyError::pending();
  type_ = reinterpret_cast<PyTypeObject*>(t);
  return type_;
}

}  // namespace zorva::py
