// Python-level behaviour from native code: module globals looked up at each call,
// calls, logging through the module's logger, attribute and item access, unpacking,
// comparison, class attribute caches, `with` blocks, iteration, and caches of checks
// on module globals kept until the module dict changes.
#pragma once

#include <type_traits>

#include "common/ref.hpp"

namespace sv {

// ---------------------------------------------------------------------------
// Module globals, calls, logging
// ---------------------------------------------------------------------------

// Looks a name up as a Python function body would: module globals, then builtins;
// NameError when absent. Returns a new reference or nullptr.
Ref global(PyObject* module, PyObject* name);
inline Ref global(PyObject* module, const char* name) { return global(module, intern(name)); }

// `f(*args)` for the module global `name` (a sibling or imported function), looked
// up at the call as a Python function body would.
Ref call_global(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args);

// obj.name(*args) with positional arguments only.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args);
// Tuple of interned keyword names for PyObject_Vectorcall, made on first use and
// kept for the process (for hot calls with fixed keywords):
//   PyObject* stack[] = {nullptr, a, b};
//   PyObject_Vectorcall(f, stack + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, SV_KWNAMES("x", "y"));
PyObject* kwnames(std::initializer_list<const char*> names) noexcept;
#define SV_KWNAMES(...)                                          \
  ([]() noexcept -> PyObject* {                                  \
    static PyObject* sv_kwnames_ = ::sv::kwnames({__VA_ARGS__}); \
    return sv_kwnames_;                                          \
  }())
// callable(*args, **kw) where kw are (name, value) pairs.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kw = {});

// Logs through the module's global `logger`: logger.<level>(fmt, *args).
// With `exc` given, the record carries that exception's traceback (exc_info).
bool log(PyObject* module, const char* level, PyObject* fmt, std::initializer_list<PyObject*> args,
         PyObject* exc = nullptr);

// Attribute of an object that may be absent: new reference, or empty with no error
// set when the attribute does not exist; nullptr with an error on other failures
// (distinguish with PyErr_Occurred()).
Ref getattr_opt(PyObject* obj, PyObject* name);

// `obj.get(key)` (dflt nullptr) or `obj.get(key, dflt)`: a lookup for an exact dict,
// else a call of the object's own `get` (AttributeError when it has none).
Ref get(PyObject* obj, PyObject* key, PyObject* dflt = nullptr);
// `obj.name`: new reference, or empty with the error set.
inline Ref attr(PyObject* obj, PyObject* name) { return Ref(PyObject_GetAttr(obj, name)); }

// `a, b, ... = seq` for exactly `n` values: new references in `out`. Otherwise
// ValueError "too many values to unpack (expected %zd)" or "need more than %zd
// value%.1s to unpack"; TypeError when `seq` is not iterable.
bool unpack(PyObject* seq, Ref* out, Py_ssize_t n);

// a == b as a truth value (1, 0, or -1 with an error), with a shortcut for two
// objects of one type that keeps object's own comparison, where it is identity.
inline int eq(PyObject* a, PyObject* b) {
  if (a == b) return 1;
  if (Py_TYPE(a) == Py_TYPE(b) && Py_TYPE(a)->tp_richcompare == PyBaseObject_Type.tp_richcompare)
    return 0;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

// `cls.name` for a class read at each call (e.g. an enum member through the module's
// global), remembered while it is the same class with the same type versions (which
// the interpreter renews whenever the class, a base or its metaclass changes), as
// the interpreter's own attribute caches do. One entry per call site and name;
// trivially destructible (the remembered value is kept for the process).
class ClassAttr {
 public:
  Ref get(PyObject* cls, PyObject* name);

 private:
  PyObject* cls_ = nullptr;
  PyObject* value_ = nullptr;
  unsigned int tag_ = 0;
  unsigned int meta_tag_ = 0;
};

// ---------------------------------------------------------------------------
// Context managers
// ---------------------------------------------------------------------------

// One `with mgr:` block, run as the statement runs it: __enter__ and __exit__ are
// looked up on the type (both before __enter__ is called), __exit__(None, None, None)
// follows a body that returned, __exit__(type, exc, tb) one that raised (with `exc`
// as the exception being handled); a true result there swallows the error.
//   sv::With w;
//   if (!w.enter(mgr)) return nullptr;
//   return w.exit(body(), Py_None);
class With {
 public:
  bool enter(PyObject* mgr);
  // `result`: the body's new reference, or nullptr with its error set (consumed).
  // Returns the result, or a new reference to `after` (the value of the code after
  // the block) when __exit__ swallowed the error; nullptr with an error otherwise.
  PyObject* exit(PyObject* result, PyObject* after);

 private:
  Ref mgr_;
  Ref exit_;
  bool unbound_ = false;  // exit_ is a method descriptor to call with mgr_ first
};

// Calls `each(item)` for every item of an iterable. `each` returns a bool (false: an
// error is set, stop) or an int (> 0 go on, 0 stop, < 0 an error is set). Returns
// false on an error. Lists are walked by index, re-reading the size, as their
// iterator does.
template <typename F>
bool for_each(PyObject* seq, F&& each) {
  using R = std::invoke_result_t<F&, PyObject*>;
  static_assert(std::is_same_v<R, bool> || std::is_same_v<R, int>, "each returns bool or int");
  auto step = [&](PyObject* item) -> int {
    if constexpr (std::is_same_v<R, bool>)
      return each(item) ? 1 : -1;
    else
      return each(item);
  };
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
      int r = step(item.get());
      if (r <= 0) return r == 0;
    }
    return true;
  }
  Ref it(PyObject_GetIter(seq));
  if (!it) return false;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item(raw);
    int r = step(item.get());
    if (r <= 0) return r == 0;
  }
  return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Cached checks of module globals
// ---------------------------------------------------------------------------

// Makes changes to the module's dict observable through globals_gen() (a dict
// watcher). Call in the exec step, before binding names. Returns false only on a
// real error; when the interpreter has no watcher slot left nothing is watched and
// caches stay off.
bool watch_globals(PyObject* module);
// A counter that changes whenever any watched module dict changes (a name set or
// deleted, the dict cleared or freed); 0 when nothing can be watched.
std::uint64_t globals_gen() noexcept;

// Caches the result of a check on a module's globals (for example "these names
// are still bound to our own builtins") until the module dict changes:
//   static sv::GlobalsCheck cache;
//   int ok = cache.get(module, [](PyObject* m) { ...; return 0 or 1 (-1 error); });
struct GlobalsCheck {
  PyObject* dict = nullptr;  // not owned: compared only, and freeing it bumps the counter
  std::uint64_t gen = 0;
  int value = 0;
  template <typename F>
  int get(PyObject* module, F&& check) {
    PyObject* d = PyModule_GetDict(module);
    std::uint64_t g = globals_gen();
    if (g != 0 && g == gen && d == dict) return value;
    int v = check(module);
    if (v >= 0 && g != 0 && g == globals_gen()) {
      dict = d;
      gen = g;
      value = v;
    }
    return v;
  }
};

}  // namespace sv
