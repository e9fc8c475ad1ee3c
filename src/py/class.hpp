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
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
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
  PyObject_HEAD T value;
  BorrowFlag borrow;
};

// ---- methods ---------------------------------------------------------------
// A handler's C++ parameters are its converted arguments:
//
//   Result<Ref> m_clamp(ScalarObject* self, double low, double high);
//
// and its row names the parameters: method<m_clamp, sig_clamp>("doc"). The
// binder converts the arguments left to right with Arg<T> (args.hpp), using
// the names of the row's parameter list in its messages, then calls the
// handler. The receiver comes first for a method: `Obj*` as it is, or a type
// with a static `from_self(PyObject*)` (Shared<Obj> takes a shared borrow
// before any argument is converted). Functions with *args or **kwargs take
// the bound pack instead (`const Args&`, after the receiver for a method).

// The receiver, borrowed for the whole call with a Borrow (SharedBorrow or
// ExclusiveBorrow) taken on it.
template <class Obj, class Borrow>
struct Borrowed {
  Obj* obj;
  Borrow borrow;
  static Result<Borrowed> from_self(PyObject* o) {
    Obj* p = reinterpret_cast<Obj*>(o);
    Result<Borrow> b = Borrow::take(p->borrow);
    if (!b.ok()) return std::move(b).error();
    return Borrowed{p, std::move(b).value()};
  }
  Obj* operator->() const noexcept { return obj; }
};

// The receiver, borrowed shared for the whole call.
template <class Obj>
using Shared = Borrowed<Obj, SharedBorrow>;

// The receiver, borrowed exclusively for the whole call (methods that change
// it in place).
template <class Obj>
using Exclusive = Borrowed<Obj, ExclusiveBorrow>;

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
  static constexpr size_t arity = sizeof...(A);
};

// Whether every parameter is a named one that can be given by position
// (no *args, **kwargs or keyword-only parameter).
constexpr bool all_named(const Signature& s) {
  for (const Param& p : s.params)
    if (p.kind != ParamKind::Required && p.kind != ParamKind::Optional) return false;
  return true;
}

namespace detail {

template <class T>
using Stored = std::remove_cvref_t<T>;

// The receiver as the handler's first parameter wants it.
template <class T>
Result<T> receiver(PyObject* self) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(self);
  else
    return T::from_self(self);
}

// Whether the handler takes the bound pack (the form for *args/**kwargs).
template <auto H, bool HasSelf>
constexpr bool takes_pack() {
  using A = typename FnArgs<decltype(H)>::type;
  constexpr size_t n = FnArgs<decltype(H)>::arity;
  if constexpr (n != (HasSelf ? 2u : 1u)) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<n - 1, A>, const Args&>;
  }
}

// Converts argument I and goes on with it held where it was made, so a
// converted value is never copied or moved before the handler gets it; the
// first failure returns. `done` are the receiver (when there is one) and the
// values converted so far.
template <auto H, const Signature& S, size_t Offset, size_t I, class... Done>
[[gnu::always_inline]] inline Result<Ref> convert_from(PyObject* const* slots, Done&&... done) {
  using A = typename FnArgs<decltype(H)>::type;
  if constexpr (I + Offset == FnArgs<decltype(H)>::arity) {
    return H(std::forward<Done>(done)...);
  } else {
    using T = Stored<std::tuple_element_t<I + Offset, A>>;
    Result<T> r = Arg<T>::convert(slots[I], S.params[I].name);
    if (!r.ok()) [[unlikely]]
      return std::move(r).error();
    return convert_from<H, S, Offset, I + 1>(slots, std::forward<Done>(done)..., std::move(r).value());
  }
}

// `Lead` is the number of handler parameters before the arguments: the
// receiver of a method, the type of a constructor.
template <auto H, const Signature& S, size_t Lead = (S.kind == CallKind::Method ? 1 : 0)>
constexpr bool check_typed() {
  using A = typename FnArgs<decltype(H)>::type;
  constexpr size_t arity = FnArgs<decltype(H)>::arity;
  static_assert(S.params.size() <= kMaxParams, "a parameter list longer than the binder's maximum");
  static_assert(all_named(S),
                "a handler with *args, **kwargs or keyword-only parameters takes the bound pack (const Args&)");
  static_assert(arity == S.params.size() + Lead, "the handler's parameters do not match the row's parameter list");
  return []<size_t... I>(std::index_sequence<I...>) {
    // A parameter with a default needs a type that can be absent.
    return ((S.params[I].kind == ParamKind::Required ||
             Arg<Stored<std::tuple_element_t<I + Lead, A>>>::accepts_absent) &&
            ...);
  }
  (std::make_index_sequence<S.params.size()>());
}

}  // namespace detail

// Vectorcall entry of a handler taking the bound pack.
template <auto H, const Signature& S>
PyObject* pack_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame([&]() -> Result<Ref> {
    Args a;
    if constexpr (all_named(S)) {
      if (kwnames == nullptr && PyVectorcall_NARGS(nargs) == static_cast<Py_ssize_t>(S.params.size())) [[likely]] {
        for (size_t i = 0; i < S.params.size(); ++i) a.slot[i] = args[i];
      } else {
        ZTRY(bind(S, args, nargs, kwnames, a));
      }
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

// Vectorcall entry of a typed handler. The receiver is taken first, then the
// arguments are converted: an argument given entirely by position is read in
// place; keywords or left-out defaults go through the binder.
template <auto H, const Signature& S>
PyObject* typed_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame([&]() -> Result<Ref> {
    constexpr size_t n = S.params.size();
    using A = typename FnArgs<decltype(H)>::type;
    PyObject* const* slots = args;
    Args a;
    if (kwnames != nullptr || PyVectorcall_NARGS(nargs) != static_cast<Py_ssize_t>(n)) [[unlikely]] {
      ZTRY(bind(S, args, nargs, kwnames, a));
      slots = a.slot.data();
    }
    if constexpr (S.kind == CallKind::Method) {
      using Self = detail::Stored<std::tuple_element_t<0, A>>;
      Self me = ZTRY(detail::receiver<Self>(self));
      return detail::convert_from<H, S, 1, 0>(slots, std::move(me));
    } else {
      return detail::convert_from<H, S, 0, 0>(slots);
    }
  });
}

template <auto H, const Signature& S>
PyObject* noarg_trampoline(PyObject* self, PyObject*) {
  return frame([&]() -> Result<Ref> {
    if constexpr (S.kind == CallKind::Method) {
      using Self = detail::Stored<std::tuple_element_t<0, typename FnArgs<decltype(H)>::type>>;
      Self me = ZTRY(detail::receiver<Self>(self));
      return H(std::move(me));
    } else {
      return H();
    }
  });
}

template <class F>
constexpr PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A table row: the handler, its parameter list and the doc text after the
// signature. The entry point is chosen here, once: no parameters, typed
// arguments, or the bound pack.
template <auto H, const Signature& S>
constexpr Method method(const char* description) {
  constexpr int flag_static = S.kind == CallKind::Static ? METH_STATIC : 0;
  if constexpr (detail::takes_pack<H, S.kind == CallKind::Method>()) {
    static_assert(S.params.size() <= kMaxParams, "a parameter list longer than the binder's maximum");
    return Method{&S, description, as_cfunction(&pack_trampoline<H, S>), METH_FASTCALL | METH_KEYWORDS | flag_static};
  } else {
    static_assert(detail::check_typed<H, S>(),
                  "a parameter with a default needs a type that can be absent (std::optional, Given, PyObject*)");
    if constexpr (S.params.empty())
      return Method{&S, description, as_cfunction(&noarg_trampoline<H, S>), METH_NOARGS | flag_static};
    else
      return Method{&S, description, as_cfunction(&typed_trampoline<H, S>),
                    METH_FASTCALL | METH_KEYWORDS | flag_static};
  }
}
// The same for a method without parameters (kept for older rows).
template <auto H, const Signature& S>
constexpr Method method0(const char* description) {
  return method<H, S>(description);
}

// ---- constructors ------------------------------------------------------------
// A constructor's handler takes the type being made, then its converted
// arguments, as a method's handler takes its receiver:
//
//   Result<Ref> make(PyTypeObject* type, double re, double im);
//
// and constructor<make, sig_new>() is the class's tp_new slot. Arguments are
// bound from the call's tuple and dict by the row's parameter list and
// converted left to right before the handler runs; a constructor with
// *args, **kwargs or keyword-only parameters takes the bound pack
// (PyTypeObject*, const Args&) and converts for itself.
template <auto H, const Signature& S>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return frame([&]() -> Result<Ref> {
    Args a;
    ZTRY(bind_tuple(S, args, kwargs, a));
    if constexpr (detail::takes_pack<H, true>())
      return H(type, a);
    else
      return detail::convert_from<H, S, 1, 0>(a.slot.data(), std::move(type));
  });
}

template <auto H, const Signature& S>
constexpr PyType_Slot constructor() {
  static_assert(S.kind == CallKind::Constructor, "a constructor's row is a constructor's signature");
  static_assert(std::is_same_v<std::tuple_element_t<0, typename FnArgs<decltype(H)>::type>, PyTypeObject*>,
                "a constructor's handler takes the type first");
  if constexpr (detail::takes_pack<H, true>())
    static_assert(S.params.size() <= kMaxParams, "a parameter list longer than the binder's maximum");
  else
    static_assert(detail::check_typed<H, S, 1>(),
                  "a parameter with a default needs a type that can be absent (std::optional, Given, PyObject*)");
  return PyType_Slot{Py_tp_new, reinterpret_cast<void*>(&constructor_entry<H, S>)};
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
  std::vector<PyType_Slot> slots;  // without the terminator
  std::vector<Method> methods;
  std::vector<PyGetSetDef> getset;  // without the terminator
  destructor dealloc = nullptr;
};

// Creates a type object once and keeps it for the process.
//
// A class whose members come partly from the layers above its own (Array's
// linear-algebra methods, Vector's conversion to an Array) takes them all
// from `Members`: the module entry sets it before the type is first made, and
// it adds every group, the class's own included, in the documented order.
class TypeHandle {
 public:
  using Builder = ClassDef (*)();
  using Members = void (*)(ClassDef& def);
  explicit constexpr TypeHandle(Builder b) : build_(b) {}
  void set_members(Members m) noexcept { members_ = m; }
  Result<PyTypeObject*> get();
  // The type, assumed created (after get() succeeded once).
  PyTypeObject* ptr() const noexcept { return type_; }
  bool check(PyObject* o) const noexcept { return type_ && PyObject_TypeCheck(o, type_); }

 private:
  Builder build_;
  Members members_ = nullptr;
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

// The class whose instances are Object<T>: its names, doc text and object
// layout, the instances destroyed by object_dealloc<T> unless `dealloc` is
// given (a free list's release). The caller adds the slots, methods and
// attributes.
template <class T>
ClassDef object_class(const char* qualified_name, const char* name, const char* doc,
                      destructor dealloc = object_dealloc<T>) {
  ClassDef def;
  def.qualified_name = qualified_name;
  def.name = name;
  def.doc = doc;
  def.basicsize = sizeof(Object<T>);
  def.dealloc = dealloc;
  return def;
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
// The same for the class of a TypeHandle (created on first use).
template <class T>
[[gnu::always_inline]] inline Result<Ref> new_object(TypeHandle& type, T&& v) {
  PyTypeObject* t = ZTRY(type.get());
  return new_object(t, std::forward<T>(v));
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
  [[gnu::always_inline]] Result<Ref> make(TypeHandle& type, const T& v) {
    PyTypeObject* t = ZTRY(type.get());
    return make(t, v);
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

// The names every binding file's tables are written in, brought into the
// file's own namespace at once with `using namespace py::names;`.
namespace names {
using py::Args;
using py::CallKind;
using py::Method;
using py::Param;
using py::ParamKind;
using py::Ref;
using py::Signature;
}  // namespace names

}  // namespace zorva::py
