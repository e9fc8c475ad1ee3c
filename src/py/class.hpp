// Classes: object layout, borrow counters, method tables and type creation.
//
// A class's Python surface is data: a table of Method rows (name, parameter
// list, handler, flags) plus the slots it fills. The text signature in each
// doc string is generated from the same parameter list the binder uses.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "py/args.hpp"
#include "py/frame.hpp"
#include "py/ref.hpp"

namespace zorva::py {

// ---- borrow state --------------------------------------------------------
// 0 free, n > 0 shared borrows, -1 one exclusive borrow.
struct BorrowFlag {
  std::atomic<int64_t> state{0};
};

[[gnu::cold]] PyError already_mutably_borrowed();
[[gnu::cold]] PyError already_borrowed();

class SharedBorrow {
 public:
  static Result<SharedBorrow> take(BorrowFlag& f) noexcept {
    int64_t s = f.state.load(std::memory_order_relaxed);
    do {
      if (s < 0) return already_mutably_borrowed();
    } while (!f.state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return SharedBorrow(&f);
  }
  SharedBorrow(SharedBorrow&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (f_) f_->state.fetch_sub(1, std::memory_order_release);
  }

 private:
  explicit SharedBorrow(BorrowFlag* f) : f_(f) {}
  BorrowFlag* f_;
};

class ExclusiveBorrow {
 public:
  static Result<ExclusiveBorrow> take(BorrowFlag& f) noexcept {
    int64_t expected = 0;
    if (!f.state.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
      return already_borrowed();
    return ExclusiveBorrow(&f);
  }
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (f_) f_->state.store(0, std::memory_order_release);
  }

 private:
  explicit ExclusiveBorrow(BorrowFlag* f) : f_(f) {}
  BorrowFlag* f_;
};

// ---- object layout ---------------------------------------------------------
// The interpreter's header, the native value, then the borrow counter.
template <class T>
struct Object {
  PyObject_HEAD
  T value;
  BorrowFlag borrow;
};

// ---- methods ---------------------------------------------------------------
template <class Obj>
using MethodHandler = Result<Ref> (*)(Obj* self, const Args& a);
template <class Obj>
using NoArgHandler = Result<Ref> (*)(Obj* self);
using StaticHandler = Result<Ref> (*)(const Args& a);

// One row of a class's or module's table.
struct Method {
  const Signature* sig;
  const char* description;  // the doc text after the signature lines
  PyCFunction function;
  int flags;
};

template <class F>
struct FnArgs;
template <class R, class... A>
struct FnArgs<R (*)(A...)> {
  using type = std::tuple<A...>;
};

constexpr bool all_named(const Signature& s) {
  for (const Param& p : s.params)
    if (p.kind == ParamKind::VarArgs || p.kind == ParamKind::VarKwargs) return false;
  return true;
}

template <auto H, const Signature& S>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame([&]() -> Result<Ref> {
    Args a;
    if (kwnames == nullptr && PyVectorcall_NARGS(nargs) == static_cast<Py_ssize_t>(S.params.size()) &&
        S.params.size() <= kMaxParams && all_named(S)) [[likely]] {
      for (size_t i = 0; i < S.params.size(); ++i) a.slot[i] = args[i];
    } else {
      ZTRY(bind(S, args, nargs, kwnames, a));
    }
    if constexpr (std::is_invocable_v<decltype(H), const Args&>) {
      return H(a);
    } else {
      using Obj = std::remove_pointer_t<std::tuple_element_t<0, typename FnArgs<decltype(H)>::type>>;
      return H(reinterpret_cast<Obj*>(self), a);
    }
  });
}

template <auto H>
PyObject* noarg_trampoline(PyObject* self, PyObject*) {
  return frame([&]() -> Result<Ref> {
    using Obj = std::remove_pointer_t<std::tuple_element_t<0, typename FnArgs<decltype(H)>::type>>;
    return H(reinterpret_cast<Obj*>(self));
  });
}

// A method with parameters (bound by position or keyword).
template <auto H, const Signature& S>
constexpr Method method(const char* description) {
  return Method{&S, description, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<H, S>)),
                METH_FASTCALL | METH_KEYWORDS | (S.kind == CallKind::Static ? METH_STATIC : 0)};
}
// A method without parameters.
template <auto H, const Signature& S>
constexpr Method method0(const char* description) {
  return Method{&S, description, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noarg_trampoline<H>)),
                METH_NOARGS};
}

// Builds PyMethodDef entries (kept for the process) from method rows.
PyMethodDef* make_method_defs(const Method* rows, size_t n);
// "name(sig)\n--\n\ndescription"
const char* make_doc(const Signature& sig, const char* description);

// ---- classes -----------------------------------------------------------------
struct ClassDef {
  const char* qualified_name = nullptr;  // "zorva.scalar.Scalar": module text and class name
  const char* name = nullptr;            // "Scalar"
  const char* doc = nullptr;             // full class doc, or nullptr for none
  size_t basicsize = 0;
  bool subclassable = false;
  std::vector<PyType_Slot> slots;      // without the terminator
  std::vector<Method> methods;
  std::vector<PyGetSetDef> getset;     // without the terminator
  destructor dealloc = nullptr;
};

// Creates a type object once and keeps it for the process.
class TypeHandle {
 public:
  using Builder = ClassDef (*)();
  explicit constexpr TypeHandle(Builder b) : build_(b) {}
  Result<PyTypeObject*> get();
  // The type, assumed created (after get() succeeded once).
  PyTypeObject* ptr() const noexcept { return type_; }
  bool check(PyObject* o) const noexcept { return type_ && PyObject_TypeCheck(o, type_); }

 private:
  Builder build_;
  PyTypeObject* type_ = nullptr;
};

// "Scalar" for "zorva.scalar.Scalar".
const char* short_type_name(PyTypeObject* type) noexcept;
// tp_new for classes without a constructor.
PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept;

template <class T>
void object_dealloc(PyObject* o) noexcept {
  PyTypeObject* tp = Py_TYPE(o);
  reinterpret_cast<Object<T>*>(o)->value.~T();
  tp->tp_free(o);
  Py_DECREF(tp);
}

// A new instance holding `v`, borrow counter free.
template <class T>
Result<Ref> new_object(PyTypeObject* type, T&& v) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return PyError::pending();
  auto* obj = reinterpret_cast<Object<std::decay_t<T>>*>(o);
  new (&obj->value) std::decay_t<T>(std::forward<T>(v));
  new (&obj->borrow) BorrowFlag{};
  return Ref::steal(o);
}

// A small free list for the instances of one class of trivially
// destructible values (the scalar classes): arithmetic on them makes and
// drops one object per operation, and reusing the memory skips the
// allocator. Used with the interpreter lock held only.
template <class T, size_t N = 128>
class FreeList {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  Result<Ref> make(PyTypeObject* type, const T& v) {
    PyObject* o;
    if (count_ > 0 && type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(Object<T>))) {
      o = PyObject_Init(slots_[--count_], type);
    } else {
      o = type->tp_alloc(type, 0);
      if (!o) return PyError::pending();
    }
    auto* obj = reinterpret_cast<Object<T>*>(o);
    new (&obj->value) T(v);
    new (&obj->borrow) BorrowFlag{};
    return Ref::steal(o);
  }
  // tp_dealloc: keeps the memory when there is room, else frees it.
  void release(PyObject* o) noexcept {
    PyTypeObject* tp = Py_TYPE(o);
    if (count_ < N && tp->tp_free == PyObject_Free) {
      slots_[count_++] = o;
    } else {
      tp->tp_free(o);
    }
    Py_DECREF(tp);
  }

 private:
  PyObject* slots_[N];
  size_t count_ = 0;
};

template <class T>
inline T& value_of(PyObject* o) noexcept {
  return reinterpret_cast<Object<T>*>(o)->value;
}

}  // namespace zorva::py
