// Interned names, module globals, calls, logging, attribute access and unpacking, the
// class attribute cache, `with` blocks, and the watch on module globals behind the
// cached checks.
#include "common/sv.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sv {

// Failure is fatal instead of returning nullptr, so callers such as kwnames() and call() use the
// result without a check. The new reference is not released here.
PyObject* intern(const char* s) noexcept {
  PyObject* o = PyUnicode_InternFromString(s);
  if (o == nullptr) Py_FatalError("sorvane: cannot intern a name");
  return o;
}

// ---------------------------------------------------------------------------
// Globals, calls, logging
// ---------------------------------------------------------------------------

Ref global(PyObject* module, PyObject* name) {
  // Both dict lookups are borrowed. A nullptr without an error set means the name is absent, and
  // any other nullptr is passed on as a failure.
  PyObject* d = PyModule_GetDict(module);
  PyObject* v = PyDict_GetItemWithError(d, name);
  if (v != nullptr) return Ref::borrow(v);
  if (PyErr_Occurred()) return {};
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins != nullptr) {
    v = PyDict_GetItemWithError(builtins, name);
    if (v != nullptr) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return {};
}

Ref call_global(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args) {
  Ref f = global(module, name);
  if (!f) return {};
  return call(f.get(), args);
}

// `obj` sits at index 0 as the method's receiver and the arguments follow it, with room for at
// most 7 arguments.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
  PyObject* stack[8];
  size_t n = 0;
  stack[n++] = obj;
  for (PyObject* a : args) {
    if (n == 8) {
      PyErr_SetString(PyExc_SystemError, "sorvane: too many arguments");
      return {};
    }
    stack[n++] = a;
  }
  return Ref(PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyObject* kwnames(std::initializer_list<const char*> names) noexcept {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (t == nullptr) Py_FatalError("sorvane: cannot build keyword names");
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference, hence Py_NewRef on the interned name.
  for (const char* n : names) PyTuple_SET_ITEM(t, i++, Py_NewRef(intern(n)));
  return t;
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kw) {
  // `stack[0]` is a spare slot ahead of the arguments, which is what
  // PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use. Keyword values follow the positional ones.
  // For example, `call(f, {a}, {{"x", b}})` makes {null, a, b} with nargs 1 and kwnames ("x",).
  PyObject* stack[17];
  size_t n = 1;
  stack[0] = nullptr;
  if (args.size() + kw.size() > 16) {
    PyErr_SetString(PyExc_SystemError, "sorvane: too many arguments");
    return {};
  }
  for (PyObject* a : args) stack[n++] = a;
  Ref kwnames;
  if (kw.size() != 0) {
    kwnames = Ref(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    if (!kwnames) return {};
    Py_ssize_t i = 0;
    for (auto& [k, v] : kw) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(intern(k)));
      stack[n++] = v;
    }
  }
  return Ref(PyObject_Vectorcall(callable, stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                 kwnames.get()));
}

// The logger is read from the module globals on every call, and `level` names its method, such as
// "error". The stack holds a spare slot, `fmt`, at most 7 arguments, and one more slot for the
// exc_info value. `npos` counts `fmt` with the arguments.
bool log(PyObject* module, const char* level, PyObject* fmt, std::initializer_list<PyObject*> args,
         PyObject* exc) {
  Ref logger = global(module, SV_NAME("logger"));
  if (!logger) return false;
  Ref meth(PyObject_GetAttrString(logger.get(), level));
  if (!meth) return false;
  PyObject* stack[10];
  size_t n = 1;
  stack[0] = nullptr;
  stack[n++] = fmt;
  for (PyObject* a : args) {
    if (n == 9) {
      PyErr_SetString(PyExc_SystemError, "sorvane: too many log arguments");
      return false;
    }
    stack[n++] = a;
  }
  size_t npos = n - 1;
  Ref kwnames;
  if (exc != nullptr) {
    kwnames = Ref(PyTuple_Pack(1, SV_NAME("exc_info")));
    if (!kwnames) return false;
    stack[n++] = Py_True;
  }
#if PY_VERSION_HEX >= 0x030B0000
  // The record takes its traceback from the exception being handled, as in an
  // `except` block calling logger.error(..., exc_info=True).
  PyObject* prev = nullptr;
  // exc_info=True makes logging read the exception being handled, so `exc` is put in that place
  // for the call. Afterwards the previous value is restored and the reference that
  // PyErr_GetHandledException returned is dropped.
  if (exc != nullptr) {
    prev = PyErr_GetHandledException();
    PyErr_SetHandledException(exc);
  }
  PyObject* r = PyObject_Vectorcall(meth.get(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    kwnames.get());
  if (exc != nullptr) {
    PyErr_SetHandledException(prev);
    Py_XDECREF(prev);
  }
#else
  // Before 3.11 the exception object itself is passed as exc_info, which the logging module also
  // accepts.
  if (exc != nullptr) stack[n - 1] = exc;
  PyObject* r = PyObject_Vectorcall(meth.get(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    kwnames.get());
#endif
  if (r == nullptr) return false;
  Py_DECREF(r);
  return true;
}

Ref getattr_opt(PyObject* obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj, name);
  // Only AttributeError is cleared; any other error stays set, and the Ref comes back empty.
  if (v == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return Ref(v);
}

Ref get(PyObject* obj, PyObject* key, PyObject* dflt) {
  // An exact dict is read directly, giving a borrowed value, with None as the default when `dflt`
  // is nullptr, as dict.get does.
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, key);
    if (v != nullptr) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
    return Ref::borrow(dflt != nullptr ? dflt : Py_None);
  }
  // `dflt` is passed only when given, so the object's own `get` default applies otherwise.
  if (dflt == nullptr) return call_method(obj, SV_NAME("get"), {key});
  return call_method(obj, SV_NAME("get"), {key, dflt});
}

bool unpack(PyObject* seq, Ref* out, Py_ssize_t n) {
  // For an exact tuple or list, the size is checked before any item is taken. For example, with
  // n=2, three items give "too many values to unpack (expected 2)" and one item gives "need more
  // than 1 value to unpack".
  if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
    if (size != n) {
      if (size > n)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
      else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size,
                     size == 1 ? "" : "s");
      return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    return true;
  }
  // Any other iterable is read one item at a time. On each failure path the outputs stored so far
  // are released, so false always leaves `out` empty.
  Ref it(PyObject_GetIter(seq));
  if (!it) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyIter_Next(it.get());
    if (v == nullptr) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i,
                     i == 1 ? "" : "s");
      for (Py_ssize_t j = 0; j < i; ++j) out[j].reset();
      return false;
    }
    out[i].reset(v);
  }
  // One more item is pulled to prove the iterator is exhausted. An extra item, or an error raised
  // by that pull, fails the unpack.
  Ref extra(PyIter_Next(it.get()));
  if (extra || PyErr_Occurred()) {
    if (extra) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    for (Py_ssize_t j = 0; j < n; ++j) out[j].reset();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Class attribute cache
// ---------------------------------------------------------------------------

namespace {

inline bool version_tag(PyTypeObject* tp, unsigned int& tag) {
  // A type without a valid non-zero tag gives no key, so nothing is cached for it or read from the
  // cache.
  if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag == 0) return false;
  tag = tp->tp_version_tag;
  return true;
}

}  // namespace

// A hit needs the same class object and the same version tags on both the class and its metaclass.
// A change to either renews its tag and forces a normal lookup.
Ref ClassAttr::get(PyObject* cls, PyObject* name) {
  unsigned int tag, meta_tag;
  if (cls == cls_ && PyType_Check(cls) &&
      version_tag(reinterpret_cast<PyTypeObject*>(cls), tag) && tag == tag_ &&
      version_tag(Py_TYPE(cls), meta_tag) && meta_tag == meta_tag_) {
    return Ref::borrow(value_);
  }
  Ref v(PyObject_GetAttr(cls, name));
  if (!v) return v;
  // Remember plain class data only: found as is in the class's MRO, no descriptor
  // to call, nothing of that name on a metaclass that keeps type's own lookup.
  // (These lookups also give the class and its metaclass their version tags.)
  if (PyType_Check(cls) && Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro &&
      _PyType_Lookup(Py_TYPE(cls), name) == nullptr &&
      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name) == v.get() &&
      Py_TYPE(v.get())->tp_descr_get == nullptr &&
      version_tag(reinterpret_cast<PyTypeObject*>(cls), tag) &&
      version_tag(Py_TYPE(cls), meta_tag)) {
    // `cls_` is compared only and never owned. The old value is released after the new one is
    // stored.
    PyObject* old = value_;
    cls_ = cls;
    tag_ = tag;
    meta_tag_ = meta_tag;
    value_ = Py_NewRef(v.get());
    Py_XDECREF(old);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Context managers
// ---------------------------------------------------------------------------

namespace {

// The last context manager type seen and its __enter__ / __exit__ as found on it,
// valid while the type keeps its version tag (kept for the process).
struct {
  // The type is compared only; `enter` and `exit` hold references for the process.
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  PyObject* enter = nullptr;
  PyObject* exit = nullptr;
} with_types;

// Binds a special method found on the type, as the interpreter does: a method
// descriptor (or function) is called with the object first (`unbound`), another
// descriptor is bound through __get__, anything else is called as it is.
Ref bind_special(PyObject* d, PyObject* obj, bool& unbound) {
  // `held` keeps an extra reference to the descriptor while its `__get__` runs.
  unbound = PyType_HasFeature(Py_TYPE(d), Py_TPFLAGS_METHOD_DESCRIPTOR);
  descrgetfunc get = Py_TYPE(d)->tp_descr_get;
  if (unbound || get == nullptr) return Ref::borrow(d);
  Ref held = Ref::borrow(d);
  return Ref(get(d, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

}  // namespace

bool With::enter(PyObject* mgr) {
  PyTypeObject* tp = Py_TYPE(mgr);
  unsigned int tag;
  Ref enter_d, exit_d;
  // A cache hit needs the same type with an unchanged version tag. Otherwise both methods are
  // looked up again, and the cache is replaced only when the type has a valid tag.
  if (tp == with_types.type && version_tag(tp, tag) && tag == with_types.tag) {
    enter_d = Ref::borrow(with_types.enter);
    exit_d = Ref::borrow(with_types.exit);
  } else {
    // Looked up on the type only, __exit__ before __enter__ runs.
    enter_d = Ref::borrow(_PyType_Lookup(tp, SV_NAME("__enter__")));
    if (!enter_d) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                   tp->tp_name);
      return false;
    }
    exit_d = Ref::borrow(_PyType_Lookup(tp, SV_NAME("__exit__")));
    if (!exit_d) {
      PyErr_Format(PyExc_TypeError,
                   "'%.200s' object does not support the context manager protocol "
                   "(missed __exit__ method)",
                   tp->tp_name);
      return false;
    }
    if (version_tag(tp, tag)) {
      PyObject* old_enter = with_types.enter;
      PyObject* old_exit = with_types.exit;
      with_types.type = tp;
      with_types.tag = tag;
      with_types.enter = Py_NewRef(enter_d.get());
      with_types.exit = Py_NewRef(exit_d.get());
      Py_XDECREF(old_enter);
      Py_XDECREF(old_exit);
    }
  }
  bool enter_unbound;
  // `__exit__` is bound before `__enter__` is called, so a manager whose `__exit__` binding fails
  // never has `__enter__` run.
  Ref enter = bind_special(enter_d.get(), mgr, enter_unbound);
  if (!enter) return false;
  exit_ = bind_special(exit_d.get(), mgr, unbound_);
  if (!exit_) return false;
  mgr_ = Ref::borrow(mgr);
  PyObject* self_arg[2] = {nullptr, mgr};
  // A method descriptor gets `mgr` as its only argument, and a bound callable gets none. The
  // result of `__enter__` is only checked, then dropped.
  Ref r(enter_unbound ? PyObject_Vectorcall(enter.get(), self_arg + 1, 1, nullptr)
                      : PyObject_Vectorcall(enter.get(), self_arg + 1, 0, nullptr));
  // After a failed `__enter__`, the With holds nothing, and `exit()` must not be called.
  if (!r) {
    exit_.reset();
    mgr_.reset();
    return false;
  }
  return true;
}

PyObject* With::exit(PyObject* result, PyObject* after) {
  Ref res(result);
  // The manager and `__exit__` are moved out, so the With is empty whatever this call returns.
  Ref exit_fn = std::move(exit_);
  Ref mgr = std::move(mgr_);
  PyObject* stack[5] = {nullptr, mgr.get(), Py_None, Py_None, Py_None};
  // The stack is {null, mgr, type, exc, tb}. A method descriptor starts at `mgr` with 4 arguments.
  // A bound callable starts at the type slot with 3 arguments, and `stack[1]` then serves as the
  // spare slot for the offset flag.
  PyObject** argv = unbound_ ? stack + 1 : stack + 2;
  size_t argc = unbound_ ? 4 : 3;
  // After a body that returned, `__exit__(None, None, None)` runs. Its result is ignored, but an
  // error from it replaces the body's result.
  if (res) {
    Ref r(PyObject_Vectorcall(exit_fn.get(), argv, argc | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return nullptr;
    return res.release();
  }
#if PY_VERSION_HEX >= 0x030C0000
  Ref exc(PyErr_GetRaisedException());
#else
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Before 3.12 the error is fetched as type, value and traceback. It is normalized and the
  // traceback is attached, so one exception object carries all three.
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb != nullptr) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  Ref exc(v);
#endif
  Ref tb_obj(PyException_GetTraceback(exc.get()));
  stack[2] = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  stack[3] = exc.get();
  stack[4] = tb_obj ? tb_obj.get() : Py_None;
  // While __exit__ runs, the body's error is the exception being handled: an error
  // raised there gets it as __context__.
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* prev = PyErr_GetHandledException();
  PyErr_SetHandledException(exc.get());
#else
  PyObject *pt, *pv, *ptb;
  PyErr_GetExcInfo(&pt, &pv, &ptb);
  // PyErr_SetExcInfo steals its three references, hence Py_NewRef. The references PyErr_GetExcInfo
  // returned are handed back to it below.
  PyErr_SetExcInfo(Py_NewRef(stack[2]), Py_NewRef(exc.get()), Py_NewRef(stack[4]));
#endif
  Ref r(PyObject_Vectorcall(exit_fn.get(), argv, argc | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  // This is -1 when `__exit__` raised or the truth test of its result raised.
  int swallow = r ? PyObject_IsTrue(r.get()) : -1;
#if PY_VERSION_HEX >= 0x030B0000
  PyErr_SetHandledException(prev);
  Py_XDECREF(prev);
#else
  PyErr_SetExcInfo(pt, pv, ptb);
#endif
  // An error from `__exit__` replaces the body's error, and `exc` is dropped.
  if (swallow < 0) return nullptr;
  if (swallow) return Py_NewRef(after);
#if PY_VERSION_HEX >= 0x030C0000
  // The result was false, so the body's own exception is raised again.
  PyErr_SetRaisedException(exc.release());
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get()))), Py_NewRef(exc.get()),
                tb_obj.release());
#endif
  return nullptr;
}

}  // namespace sv

// ---------------------------------------------------------------------------
// Cached checks of module globals
// ---------------------------------------------------------------------------

namespace sv {
namespace {
// The counter starts at 1, because 0 from globals_gen() means nothing is watched and no cache is
// used.
std::uint64_t globals_counter = 1;
int globals_watcher = -1;  // -1: not added yet; -2: no slot left

#if PY_VERSION_HEX >= 0x030C0000
// Every event on any watched dict bumps one shared counter without looking at which dict changed.
// Returning 0 means the watcher raises nothing.
int on_globals_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++globals_counter;
  return 0;
}
#endif
}  // namespace

bool watch_globals(PyObject* module) {
#if PY_VERSION_HEX >= 0x030C0000
  // The watcher is added once per process. The value -2 is permanent, so later calls do not try
  // again.
  if (globals_watcher == -1) {
    globals_watcher = PyDict_AddWatcher(on_globals_change);
    if (globals_watcher < 0) {
      // Every watcher slot of the interpreter is taken: run without caches.
      PyErr_Clear();
      globals_watcher = -2;
    }
  }
  if (globals_watcher < 0) return true;
  // The bump also makes stale any cache filled before this module's dict was watched.
  ++globals_counter;
  return PyDict_Watch(globals_watcher, PyModule_GetDict(module)) == 0;
#else
  (void)module;
  // Before 3.12 there are no dict watchers, so globals_gen() returns 0 and caches stay off.
  globals_watcher = -2;
  return true;
#endif
}

std::uint64_t globals_gen() noexcept { return globals_watcher >= 0 ? globals_counter : 0; }
}  // namespace sv
