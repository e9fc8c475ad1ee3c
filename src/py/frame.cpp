/*
 * Implements the error side of the call frame. It turns a PyError kind and message into the
 * matching Python exception. It raises fatal errors as a lazily created BaseException subclass
 * after writing their report. It registers an atexit hook that marks the interpreter as exiting.
 * It also defines the per-thread lock depth and the exit flags that the frame header declares.
 */
#include "py/frame.hpp"

#include <mutex>

namespace zorva::py {

// Each thread starts at zero; FrameDepth raises it on entry to a guarded frame and lowers it on
// the way out, also when unwinding.
thread_local int gil_depth = 0;
// Set by the atexit hook: the process-wide flag for every thread, the thread-local one only on the
// thread that ran the hook.
std::atomic<bool> interpreter_exiting{false};
thread_local bool exiting_thread = false;

namespace {
PyObject* exception_type(ExceptionKind k) noexcept {
  switch (k) {
    case ExceptionKind::TypeError: return PyExc_TypeError;
    case ExceptionKind::ValueError: return PyExc_ValueError;
    case ExceptionKind::IndexError: return PyExc_IndexError;
    case ExceptionKind::KeyError: return PyExc_KeyError;
    case ExceptionKind::ZeroDivisionError: return PyExc_ZeroDivisionError;
    case ExceptionKind::OverflowError: return PyExc_OverflowError;
    case ExceptionKind::MemoryError: return PyExc_MemoryError;
    case ExceptionKind::RuntimeError: return PyExc_RuntimeError;
    case ExceptionKind::NotImplementedError: return PyExc_NotImplementedError;
    case ExceptionKind::AttributeError: return PyExc_AttributeError;
    case ExceptionKind::OSError: return PyExc_OSError;
    case ExceptionKind::ImportError: return PyExc_ImportError;
    case ExceptionKind::SystemError: return PyExc_SystemError;
    case ExceptionKind::StopIteration: return PyExc_StopIteration;
    case ExceptionKind::FileNotFoundError: return PyExc_FileNotFoundError;
    case ExceptionKind::PermissionError: return PyExc_PermissionError;
    case ExceptionKind::FileExistsError: return PyExc_FileExistsError;
    case ExceptionKind::IsADirectoryError: return PyExc_IsADirectoryError;
    case ExceptionKind::NotADirectoryError: return PyExc_NotADirectoryError;
    case ExceptionKind::Pending: break;
  }
  // Pending, and any value outside the listed cases, lands here as SystemError.
  return PyExc_SystemError;
}
}  // namespace

void raise(const PyError& e) noexcept {
  if (e.kind == ExceptionKind::Pending) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return;
  }
  if (e.kind == ExceptionKind::StopIteration && e.message.empty()) return;  // plain exhaustion
  PyObject* type = exception_type(e.kind);
  if (e.message.empty()) {
    PyErr_SetNone(type);
    return;
  }
  // Invalid UTF-8 bytes become replacement characters instead of failing; if decoding still fails,
  // its own error is left set in place of e.
  PyObject* text = PyUnicode_DecodeUTF8(e.message.data(), static_cast<Py_ssize_t>(e.message.size()), "replace");
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

PyObject* fatal_error_class() noexcept {
  static PyObject* cls = nullptr;
  // A failed creation leaves cls null and its exception set, so the next fatal error tries again.
  if (!cls) {
    PyObject* doc = nullptr;
    cls = PyErr_NewExceptionWithDoc(
        "zorva.FatalError",
        "A violated internal limit or invariant of zorva (for example a refusal to materialise a huge "
        "virtual vector). The interpreter keeps running; the operands are unchanged.",
        PyExc_BaseException, doc);
  }
  return cls;
}

void raise_fatal(const FatalError& e) noexcept {
  // The report is written before anything that can fail, so it is kept even when the class or the
  // message cannot be made.
  write_fatal_report(e);
  PyObject* cls = fatal_error_class();
  if (!cls) return;  // creating the class failed: that error stays set
  PyObject* text = PyUnicode_DecodeUTF8(e.message().data(), static_cast<Py_ssize_t>(e.message().size()), "replace");
  if (!text) return;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}

namespace {
PyObject* mark_interpreter_exit(PyObject*, PyObject*) {
  exiting_thread = true;
  interpreter_exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}
PyMethodDef mark_exit_def = {"_mark_interpreter_exit", mark_interpreter_exit, METH_NOARGS, nullptr};
}  // namespace

Status watch_interpreter_exit() {
  static bool watching = false;
  // After one successful registration, later calls do nothing; a failed attempt leaves watching
  // false and can be repeated.
  if (watching) return ok();
  Ref hook = Ref::steal(PyCFunction_New(&mark_exit_def, nullptr));
  if (!hook) return PyError::pending();
  // The module as the import returns it, not as found in sys.modules
  // afterwards (a program may have replaced that mapping).
  Ref atexit = Ref::steal(PyImport_ImportModuleLevel("atexit", nullptr, nullptr, nullptr, 0));
  if (!atexit) return PyError::pending();
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return PyError::pending();
  watching = true;
  return ok();
}

bool discard_ordinary_error() noexcept {
  // With no exception pending this matches nothing and returns false.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

void raise_unknown() noexcept { PyErr_SetString(PyExc_SystemError, "zorva: unexpected native exception"); }

}  // namespace zorva::py
