// Shared binding layer of the sorvane native modules: owned references, argument
// parsing with the package's checks and messages, module globals, logging, module,
// function and class setup, and Unicode text folding on code points.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

#if PY_VERSION_HEX < 0x030C0000
// The raised-exception API of 3.12, for older interpreters.
inline PyObject* PyErr_GetRaisedException() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}
inline void PyErr_SetRaisedException(PyObject* exc) {
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
}
#endif

#if PY_VERSION_HEX < 0x030B0000
// The handled-exception API of 3.11, for 3.10.
inline PyObject* PyErr_GetHandledException() {
  PyObject *type, *value, *tb;
  PyErr_GetExcInfo(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}
inline void PyErr_SetHandledException(PyObject* exc) {
  if (exc == nullptr || exc == Py_None) {
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    return;
  }
  PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                   PyException_GetTraceback(exc));
}
#endif

namespace sv {

// ---------------------------------------------------------------------------
// Owned references
// ---------------------------------------------------------------------------

// Owns exactly one reference (or none). Move-only.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* stolen) noexcept : p_(stolen) {}
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Returns a new reference for handing back to the interpreter.
  PyObject* newref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = std::exchange(p_, stolen);
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Interned, immortal-for-our-purposes name: created on first use and kept for the
// life of the process. Failing to intern a short ASCII name is fatal.
PyObject* intern(const char* s) noexcept;

// A name interned on first use and kept for the life of the process: in tables
// (`sv::Name keys[] = {{"a"}, {"b"}};` then `keys[i].get()`), or through SV_NAME("a")
// for one name at its place of use.
struct Name {
  const char* text;
  PyObject* obj = nullptr;
  PyObject* get() noexcept {
    if (obj == nullptr) obj = intern(text);
    return obj;
  }
};
#define SV_NAME(lit)                               \
  ([]() noexcept -> PyObject* {                    \
    static ::sv::Name sv_name_{lit};               \
    return sv_name_.get();                         \
  }())

// Sets the raised exception aside (clearing it) so that other code can run first:
// restore() raises it again and returns nullptr; otherwise it is dropped.
class ErrorGuard {
 public:
  explicit ErrorGuard(bool take) noexcept {
    if (!take) return;
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &exc_, &tb_);
#endif
  }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;
  ~ErrorGuard() { discard(); }
  void discard() noexcept {
    Py_CLEAR(exc_);
    Py_CLEAR(type_);
    Py_CLEAR(tb_);
  }
  PyObject* restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyErr_Restore(type_, exc_, tb_);
#endif
    exc_ = type_ = tb_ = nullptr;
    return nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* exc_ = nullptr;
  PyObject* tb_ = nullptr;
};

// ---------------------------------------------------------------------------
// Argument parsing
// ---------------------------------------------------------------------------

// Declared parameter types. Exact types refuse subclasses; Int and Float accept
// any number and convert it as int() / float() do; Bool takes any object's truth.
enum class T : std::uint8_t { Any, Str, Bytes, List, Dict, Tuple, Int, Float, Bool };

struct Param {
  const char* name;
  T type = T::Any;
  bool optional = false;  // has a default (the function supplies it)
  bool none_ok = false;   // None accepted besides the declared type
};

// Parses a fast-call argument vector against `params` (required ones first); the
// declared bindings below build `params` from their declaration.
// On success every given argument is in `out` (a new reference; converted for
// Int/Float/Bool); absent optional ones are left empty. On failure raises
// TypeError with the package's messages and returns false.
bool parse(const char* func, const Param* params, Py_ssize_t nparams, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, Ref* out);

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
[[gnu::cold]] void arg_type_error(const char* param, const char* expected, PyObject* given);
// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[gnu::cold]] void arg_count_error(const char* func, bool exact, Py_ssize_t nmin,
                                   Py_ssize_t nmax, Py_ssize_t found);
// "Expected %s, got %.200s"
[[gnu::cold]] void return_type_error(const char* expected, PyObject* given);

// Return check for a declared return type: None passes, otherwise exact type.
// Consumes `r`; returns it or nullptr with TypeError set.
inline PyObject* check_return(PyObject* r, PyTypeObject* tp, const char* expected) {
  if (r == nullptr || r == Py_None || Py_IS_TYPE(r, tp)) return r;
  return_type_error(expected, r);
  Py_DECREF(r);
  return nullptr;
}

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

// ---------------------------------------------------------------------------
// Module setup
// ---------------------------------------------------------------------------

// Binds `value` (borrowed) as a module attribute, in the order of the calls.
bool bind(PyObject* module, const char* name, PyObject* value);
// `import name` / `from name import a, b` bound under their names (or aliases).
Ref import(const char* name);
bool bind_import(PyObject* module, const char* name, const char* as = nullptr);
bool bind_from(PyObject* module, const char* from, std::initializer_list<const char*> names);
// `from <dots>from import name as alias, ...`: `level` leading dots resolve `from`
// against the package of `module` (0 for an absolute import); each pair is (name,
// alias), alias nullptr for the name itself. Bound one by one, in order.
bool bind_from_as(PyObject* module, const char* from, int level,
                  std::initializer_list<std::pair<const char*, const char*>> names);
// `from module import name` at run time, bound nowhere: the attribute, else the
// submodule `module.name`; ImportError "cannot import name ..." when neither exists.
Ref import_from(const char* module, const char* name);
// Creates a module-level function (builtin whose __self__ is the module) and binds it.
Ref make_function(PyObject* module, PyMethodDef* def);
bool bind_function(PyObject* module, PyMethodDef* def);
// A function bound to another self object (a closure); __module__ from `module`.
Ref make_closure(PyObject* module, PyMethodDef* def, PyObject* self);

// ---------------------------------------------------------------------------
// Classes: real Python classes (created by calling type()) whose methods are native.
// Modules declare them with sv::Class (below), which builds these pieces.
// ---------------------------------------------------------------------------

// Native method: receives the defining module, the instance and the other arguments.
using MethodImpl = PyObject* (*)(PyObject* module, PyObject* self, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames);

struct MethodDef {
  const char* name;
  MethodImpl impl;
  // "name($self, ...)\n--\n\n" followed by the documentation text (may be empty).
  const char* doc;
};

// A method descriptor object that binds like a Python function, keeps its module
// alive (as a function keeps its globals) and calls `def->impl`. Like a function it
// also takes `self` by keyword, so its signature shows a plain `self`.
Ref make_method(PyObject* module, const MethodDef* def, const char* class_name);
// property(fget) over a native method.
Ref make_property(PyObject* module, const MethodDef* def, const char* class_name);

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

// ---------------------------------------------------------------------------
// Text on code points
// ---------------------------------------------------------------------------

// Reads code point i of a ready str of the given kind/data.
inline Py_UCS4 read(int kind, const void* data, Py_ssize_t i) noexcept {
  return PyUnicode_READ(kind, data, i);
}

// str.strip() with no arguments: returns `s` itself (new reference) when unchanged.
Ref strip(PyObject* s);
// Folding for comparisons: NFD (through `unicodedata.normalize`), drop category Mn,
// full lower-casing (str.lower), and optionally strip() at both ends.
// `unicodedata` is the module object to use (looked up by the caller); text below
// U+0100 is folded natively from the interpreter's tables and does not use it.
Ref fold(PyObject* unicodedata, PyObject* text, bool do_strip);

// ---------------------------------------------------------------------------
// Module definition
// ---------------------------------------------------------------------------

// Call first in every module's exec step.
bool ready() noexcept;

}  // namespace sv

// Declares the PyInit function of a multi-phase module whose exec step is `exec_fn`.
#if PY_VERSION_HEX >= 0x030C0000
#define SV_MODULE_INTERP_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define SV_MODULE_INTERP_SLOT
#endif
#define SV_MODULE(leaf, exec_fn, doc)                                                \
  static PyModuleDef_Slot sv_slots_[] = {                                           \
      {Py_mod_exec, reinterpret_cast<void*>(exec_fn)},                              \
      SV_MODULE_INTERP_SLOT{0, nullptr}};                                           \
  static PyModuleDef sv_def_ = {PyModuleDef_HEAD_INIT, #leaf, doc, 0, nullptr,      \
                                sv_slots_, nullptr, nullptr, nullptr};              \
  PyMODINIT_FUNC PyInit_##leaf(void) { return PyModuleDef_Init(&sv_def_); }

namespace sv {
// Whether `f` is still the native function `impl` (a builtin created from our own
// definition), so a caller can skip the Python call and use the C++ path directly.
inline bool is_native(PyObject* f, PyCFunction impl) noexcept {
  return PyCFunction_Check(f) && PyCFunction_GET_FUNCTION(f) == impl;
}
// Casts a fast-call-with-keywords implementation for a PyMethodDef.
template <typename F>
inline PyCFunction fn(F f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
}  // namespace sv

namespace sv {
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

// ---------------------------------------------------------------------------
// Folding with a module's `unicodedata`
// ---------------------------------------------------------------------------

// fold() of an exact str with the `unicodedata` the module names, looked up at each
// call for text that is not ASCII: the body of every native normalizar_texto.
Ref fold_in(PyObject* module, PyObject* text, bool do_strip);

}  // namespace sv

namespace sv {
// ---------------------------------------------------------------------------
// Declared bindings: one table entry per function, method and class
// ---------------------------------------------------------------------------
//
// A declaration names the callable, its body, its parameters (name, type, default)
// and its documentation. From it the shared layer builds the argument parser, the
// docstring with its text signature ("name(a, b=1)\n--\n\n" + doc), the default
// values handed to the body, and a class namespace in declaration order:
//
//   extern sv::Func kChunk;
//   PyObject* chunk(PyObject* m, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//     sv::Ref a[3];
//     if (!sv::parse(kChunk, args, nargs, kw, a)) return nullptr;  // defaults filled in
//     ...
//   }
//   sv::Func kChunk = {"chunk_pages", chunk,
//                      {{"pages", sv::T::List}, {"max_chars", sv::T::Int, 2000}}, "Doc."};
//   sv::bind_function(module, kChunk);

constexpr Py_ssize_t kMaxParams = 16;

// A parameter's default value: None, a bool, an int, a float, a str or the empty
// tuple (kEmptyTuple). Shown in the text signature as ascii() shows it.
struct EmptyTuple {};
inline constexpr EmptyTuple kEmptyTuple{};

struct Default {
  enum class Kind : std::uint8_t { Required, None, False, True, Int, Float, Str, EmptyTuple };
  Kind kind = Kind::Required;
  long long i = 0;
  double f = 0;
  const char* s = nullptr;
  constexpr Default() = default;
  constexpr Default(std::nullptr_t) : kind(Kind::None) {}
  constexpr Default(bool b) : kind(b ? Kind::True : Kind::False) {}
  constexpr Default(int v) : kind(Kind::Int), i(v) {}
  constexpr Default(double v) : kind(Kind::Float), f(v) {}
  constexpr Default(const char* v) : kind(Kind::Str), s(v) {}
  constexpr Default(EmptyTuple) : kind(Kind::EmptyTuple) {}
};

struct Arg {
  const char* name;
  T type = T::Any;
  Default dflt = {};      // Required: the argument must be given
  bool none_ok = false;   // None accepted besides the declared type
};

// What a declaration compiles to, built on first use and kept for the process.
struct Signature {
  Param params[kMaxParams] = {};
  PyObject* defaults[kMaxParams] = {};
  Py_ssize_t n = -1;        // -1: not built yet
  char* doc = nullptr;      // "name(sig)\n--\n\n" + doc
};

// A module-level function; its body receives the module.
struct Func {
  const char* name;
  PyObject* (*impl)(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  std::initializer_list<Arg> params;
  const char* doc = "";
  Signature sig = {};
  PyMethodDef def = {};
};

// A method (or read-only property) of a class declared with Class.
struct Method {
  enum class Kind : std::uint8_t { Method, Property };
  const char* name;
  MethodImpl impl;
  std::initializer_list<Arg> params;  // besides self
  const char* doc = "";
  Kind kind = Kind::Method;
  Signature sig = {};
  MethodDef def = {};
};

struct Class {
  const char* name;
  const char* doc;                          // nullptr: no __doc__ entry
  std::initializer_list<Method*> members;   // the namespace, in this order
};

// Parses against the declaration as parse() above does, then fills each absent
// optional argument with its declared default (a new reference).
bool parse(Func& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* out);
bool parse(Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* out);

// The builtin for a declared function (its __self__ is the module), and its binding
// under its name.
Ref make_function(PyObject* module, Func& f);
bool bind_function(PyObject* module, Func& f);
// Builds the class from its declaration and binds it under its name.
bool bind_class(PyObject* module, const Class& cls);
// Whether `f` is still the builtin made from the declaration (see is_native above).
inline bool is_native(PyObject* f, const Func& d) noexcept { return is_native(f, fn(d.impl)); }
}  // namespace sv

// ---------------------------------------------------------------------------
// Shared helpers: string-kind dispatch, argument-less calls, iteration, errors
// raised inside handlers, module constants
// ---------------------------------------------------------------------------

#include <type_traits>

namespace sv {

// Calls f(data, length) with the code units of a ready str: `const uint8_t*`,
// `const uint16_t*` or `const uint32_t*` after its kind, so that a rule written once
// over the code-unit type runs on every str without copying it. Callers keep their
// ASCII fast path ahead of it where they have one.
// The same over a str's kind, data and length taken earlier.
template <typename F>
inline decltype(auto) visit(int kind, const void* data, Py_ssize_t n, F&& f) {
  switch (kind) {
    case PyUnicode_1BYTE_KIND: return f(static_cast<const std::uint8_t*>(data), n);
    case PyUnicode_2BYTE_KIND: return f(static_cast<const std::uint16_t*>(data), n);
    default: return f(static_cast<const std::uint32_t*>(data), n);
  }
}
template <typename F>
inline decltype(auto) visit(PyObject* s, F&& f) {
  return visit(PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s), std::forward<F>(f));
}

// The writing side: calls f(data, length) with the code units of a str just made by
// PyUnicode_New (not yet shared), `std::uint8_t*`, `std::uint16_t*` or
// `std::uint32_t*` after its kind, so that a writer is written once over the
// code-unit type.
template <typename F>
inline decltype(auto) visit_out(PyObject* s, F&& f) {
  void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return f(static_cast<std::uint8_t*>(data), n);
    case PyUnicode_2BYTE_KIND: return f(static_cast<std::uint16_t*>(data), n);
    default: return f(static_cast<std::uint32_t*>(data), n);
  }
}

// A call that takes no arguments: true, or false with TypeError set for any given.
inline bool no_args(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 0 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) [[likely]]
    return true;
  return parse(func, nullptr, 0, args, nargs, kwnames, nullptr);
}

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

// An error raised while handling `handled` (as in an except block): `handled` becomes
// the __context__ of the error now set. Returns nullptr for the caller to pass on.
inline PyObject* raise_in_handler(Ref handled) {
  PyObject* cur = PyErr_GetRaisedException();
  if (cur != nullptr && handled) PyException_SetContext(cur, handled.release());
  PyErr_SetRaisedException(cur);
  return nullptr;
}

// Binds a str constant made from UTF-8 `value` as a module attribute.
bool bind_str(PyObject* module, const char* name, const char* value);
// Binds a tuple of interned str constants made from UTF-8 `items`.
bool bind_str_tuple(PyObject* module, const char* name, std::initializer_list<const char*> items);

// {w for w in text.split() if len(w) > min_length}, for whatever object a replaced
// rule returned as text.
Ref long_word_set(PyObject* text, Py_ssize_t min_length);

}  // namespace sv
