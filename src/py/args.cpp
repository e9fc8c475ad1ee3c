/*
 * Builds error names and doc text signatures from a Signature, binds call arguments to parameter
 * slots, and converts bound objects to C++ values. bind and bind_tuple both end in bind_core,
 * though bind_tuple first tries an all-positional shortcut. bind_core fills Args::slot
 * positionally, packs surplus positionals into a tuple, places keywords by name or into a kwargs
 * dict, and only then checks for missing required parameters. Failures come back as TypeErrors
 * worded like the interpreter's own, and the conversions prefix pending TypeErrors with the
 * argument name.
 */
#include "py/args.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zorva::py {

std::string qualified_name(const Signature& sig) {
  return sig.owner ? fmt::format("{}.{}", sig.owner, sig.name) : std::string(sig.name);
}

std::string text_signature(const Signature& sig) {
  // A constructor is shown under its class name, e.g. "Complex(...)", and not under the name of
  // its entry point.
  std::string out = sig.kind == CallKind::Constructor ? std::string(sig.owner) : std::string(sig.name);
  out += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (sig.kind == CallKind::Method) {
    sep();
    out += "$self";
  }
  bool star = false;  // a * or *args already separates the keyword-only ones
  for (const Param& p : sig.params) {
    // The first keyword-only parameter, when no *args came before it, gets a bare * separator. For
    // example, a function with params x, y (Optional, default "1") and z (KeywordOnly, no default
    // text) renders as "f(x, y=1, *, z=None)".
    if (p.kind == ParamKind::KeywordOnly && !star) {
      sep();
      out += '*';
    }
    sep();
    if (p.kind == ParamKind::VarArgs) out += '*';
    if (p.kind == ParamKind::VarKwargs) out += "**";
    star |= p.kind == ParamKind::VarArgs || p.kind == ParamKind::KeywordOnly;
    out += p.name;
    if (p.kind == ParamKind::Optional || p.kind == ParamKind::KeywordOnly) {
      out += '=';
      out += p.default_text ? p.default_text : "None";
    }
  }
  out += ')';
  return out;
}

namespace {

// npos counts only Required and Optional parameters; because they are declared first, they map to
// slots 0..npos-1.
struct Shape {
  size_t npos = 0;  // named parameters
  bool varargs = false, varkw = false;
  size_t varargs_index = 0, varkw_index = 0;
};

Shape shape_of(const Signature& sig) {
  Shape s;
  for (size_t i = 0; i < sig.params.size(); ++i) {
    switch (sig.params[i].kind) {
      case ParamKind::Required:
      case ParamKind::Optional: ++s.npos; break;
      case ParamKind::VarArgs:
        s.varargs = true;
        s.varargs_index = i;
        break;
      case ParamKind::VarKwargs:
        s.varkw = true;
        s.varkw_index = i;
        break;
      case ParamKind::KeywordOnly: break;
    }
  }
  return s;
}

[[gnu::cold]] PyError too_many(const Signature& sig, size_t npos, size_t given) {
  // Matches the interpreter's wording and plurals, e.g. npos 1 with 3 given gives "takes 1
  // positional argument but 3 were given".
  return err::TypeError("{}() takes {} positional argument{} but {} {} given", qualified_name(sig), npos,
                        npos == 1 ? "" : "s", given, given == 1 ? "was" : "were");
}

[[gnu::cold]] PyError missing(const Signature& sig, const Args& out, size_t npos) {
  std::vector<std::string> names;
  for (size_t i = 0; i < npos; ++i)
    if (!out.slot[i] && sig.params[i].kind == ParamKind::Required)
      names.push_back(fmt::format("'{}'", sig.params[i].name));
  std::string list;
  // Called only after at least one missing name was found, so names is never empty. Three names
  // join as "'a', 'b', and 'c'".
  if (names.size() == 1) {
    list = names[0];
  } else if (names.size() == 2) {
    list = names[0] + " and " + names[1];
  } else {
    for (size_t i = 0; i + 1 < names.size(); ++i) list += names[i] + ", ";
    list += "and " + names.back();
  }
  return err::TypeError("{}() missing {} required positional argument{}: {}", qualified_name(sig), names.size(),
                        names.size() == 1 ? "" : "s", list);
}

[[gnu::cold]] PyError multiple(const Signature& sig, const char* name) {
  return err::TypeError("{}() got multiple values for argument '{}'", qualified_name(sig), name);
}

[[gnu::cold]] PyError unexpected(const Signature& sig, PyObject* key) {
  // The conversion can fail and set an exception, which is cleared so the returned TypeError is
  // the only one pending.
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
  if (!k) {
    PyErr_Clear();
    return err::TypeError("{}() keywords must be strings", qualified_name(sig));
  }
  return err::TypeError("{}() got an unexpected keyword argument '{}'", qualified_name(sig), k);
}

// Index of the named parameter (positional or keyword-only) called `key`, or -1.
Py_ssize_t find_param(const Signature& sig, PyObject* key) {
  Py_ssize_t len;
  // A non-str key yields -1, so put_kw treats it as unknown: it becomes the "keywords must be
  // strings" error, or a kwargs entry when the list has **kwargs.
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (!k) {
    PyErr_Clear();
    return -1;
  }
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    if (p.kind == ParamKind::VarArgs || p.kind == ParamKind::VarKwargs) continue;
    if (std::strlen(p.name) == static_cast<size_t>(len) && std::memcmp(p.name, k, len) == 0)
      return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// Each parameter binds to the slot of its index. The positional ones come
// first, so they occupy the first `npos` slots; *args, keyword-only
// parameters and **kwargs are declared after them.
Status bind_core(const Signature& sig, PyObject* const* pos, size_t npos_given, PyObject* kwnames,
                 PyObject* const* kwvalues, size_t nkw, PyObject* kwdict, Args& out) {
  const Shape s = shape_of(sig);
  // Surplus positionals are an error only without *args; with *args they go to the tuple below.
  if (npos_given > s.npos && !s.varargs) return too_many(sig, s.npos, npos_given);
  size_t take = npos_given < s.npos ? npos_given : s.npos;
  for (size_t i = 0; i < take; ++i) out.slot[i] = pos[i];
  if (s.varargs) {
    // The tuple is created even when extra is 0, so out.varargs is set for every list that has
    // *args.
    size_t extra = npos_given - take;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(extra));
    if (!t) return PyError::pending();
    for (size_t i = 0; i < extra; ++i) {
      Py_INCREF(pos[take + i]);
      PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), pos[take + i]);
    }
    out.varargs = Ref::steal(t);
  }
  auto put_kw = [&](PyObject* key, PyObject* value) -> Status {
    Py_ssize_t idx = find_param(sig, key);
    if (idx >= 0) {
      // Catches a keyword naming a slot already filled positionally or by an earlier keyword.
      if (out.slot[idx]) return multiple(sig, sig.params[idx].name);
      out.slot[idx] = value;
      return ok();
    }
    if (!s.varkw) return unexpected(sig, key);
    // The dict is made only for the first unmatched keyword, so out.kwargs stays null when there
    // is none.
    if (!out.kwargs) {
      PyObject* d = PyDict_New();
      if (!d) return PyError::pending();
      out.kwargs = Ref::steal(d);
    }
    if (PyDict_SetItem(out.kwargs.get(), key, value) < 0) return PyError::pending();
    return ok();
  };
  // Vectorcall passes keyword names as a tuple whose values follow the positionals; tuple calls
  // pass a dict instead.
  if (kwnames) {
    for (size_t i = 0; i < nkw; ++i) ZTRY(put_kw(PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i)), kwvalues[i]));
  } else if (kwdict) {
    Py_ssize_t it = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwdict, &it, &k, &v)) ZTRY(put_kw(k, v));
  }
  // Runs after keywords are placed, so a required parameter given by keyword counts as present.
  for (size_t i = 0; i < s.npos; ++i)
    if (!out.slot[i] && sig.params[i].kind == ParamKind::Required) return missing(sig, out, s.npos);
  return ok();
}

}  // namespace

Status bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
  // PyVectorcall_NARGS drops the offset flag bit from nargs; the keyword values start right after
  // the n positionals.
  size_t n = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  return bind_core(sig, args, n, kwnames, args + n, nkw, nullptr, out);
}

Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Args& out) {
  size_t n = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  // The shortcut needs no keywords, exactly one positional per parameter, and a count that fits
  // the slot array.
  if ((!kwargs || !PyDict_GET_SIZE(kwargs)) && n == sig.params.size() && n <= kMaxParams) {
    // The common call: every parameter given by position.
    bool plain = true;
    for (const Param& p : sig.params) plain &= p.kind == ParamKind::Required || p.kind == ParamKind::Optional;
    if (plain) {
      for (size_t i = 0; i < n; ++i) out.slot[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
      return ok();
    }
  }
  // An empty kwargs dict is passed as null so bind_core skips the keyword loop.
  PyObject* const* items = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  return bind_core(sig, items, n, nullptr, nullptr, 0, (kwargs && PyDict_GET_SIZE(kwargs)) ? kwargs : nullptr, out);
}

// ---- conversions -------------------------------------------------------

std::string type_name(PyObject* o) {
  // PyType_GetName returns a new reference, released after the UTF-8 text is copied.
  PyObject* n = PyType_GetName(Py_TYPE(o));
  if (!n) {
    PyErr_Clear();
    return "unknown";
  }
  const char* s = PyUnicode_AsUTF8(n);
  std::string out = s ? s : "unknown";
  if (!s) PyErr_Clear();
  Py_DECREF(n);
  return out;
}

PyError argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PyError::pending();
  PyObject *type, *value, *tb;
  // Normalizing makes value an exception instance whose str() is the message; the original
  // exception is then discarded and replaced by the prefixed TypeError.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
    if (const char* c = PyUnicode_AsUTF8(s)) text = c;
    Py_DECREF(s);
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return err::TypeError("argument '{}': {}", name, text);
}

PyError cannot_convert(PyObject* o, const char* target) {
  return err::TypeError("'{}' object cannot be converted to '{}'", type_name(o), target);
}

PyError argument_cannot_convert(PyObject* o, const char* name, const char* target) {
  return err::TypeError("argument '{}': '{}' object cannot be converted to '{}'", name, type_name(o), target);
}

namespace {
// An int through the integer protocol (__index__ for anything else), read by
// `As` (PyLong_AsLongLong or PyLong_AsUnsignedLongLong, which answer -1 with
// an exception set on failure).
template <class T, auto As>
Result<T> to_integer(PyObject* o, const char* name) {
  Ref index;
  // Anything but an int goes through __index__, so a float fails here with a TypeError that
  // argument_error prefixes with the name.
  if (!PyLong_Check(o)) {
    index = Ref::steal(PyNumber_Index(o));
    if (!index) return argument_error(name);
    o = index.get();
  }
  const auto v = As(o);
  // -1 is a legitimate value (for the unsigned reader, ULLONG_MAX), so only a pending exception
  // marks failure.
  if (v == static_cast<decltype(v)>(-1) && PyErr_Occurred()) return argument_error(name);
  return static_cast<T>(v);
}
}  // namespace

Result<uint64_t> to_u64(PyObject* o, const char* name) {
  return to_integer<uint64_t, PyLong_AsUnsignedLongLong>(o, name);
}
Result<int64_t> to_i64(PyObject* o, const char* name) { return to_integer<int64_t, PyLong_AsLongLong>(o, name); }

Result<std::string> to_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) return argument_cannot_convert(o, name, "str");
  Py_ssize_t len;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) return argument_error(name);
  return std::string(s, static_cast<size_t>(len));
}

}  // namespace zorva::py

namespace zorva::py {

Result<bool> to_exact_bool(PyObject* o, const char* name, const char* target) {
  // Identity with Py_True suffices, since True and False are singletons.
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's bool scalar type is "numpy.bool" (NumPy 2) or "numpy.bool_".
  const char* t = Py_TYPE(o)->tp_name;
  // NumPy bools are recognised by type name alone and read through their truth value.
  if (std::strcmp(t, "numpy.bool") == 0 || std::strcmp(t, "numpy.bool_") == 0) {
    int v = PyObject_IsTrue(o);
    // Without a name the truth-test error passes through unchanged.
    if (v < 0) return name ? argument_error(name) : PyError::pending();
    return v != 0;
  }
  return name ? argument_cannot_convert(o, name, target) : cannot_convert(o, target);
}

}  // namespace zorva::py
