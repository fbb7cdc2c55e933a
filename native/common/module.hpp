// Module, function and class setup: multi-phase module definition, bindings and imports
// at exec time, the native method descriptor, and the declared bindings (one table entry
// per function, method and class, with signatures, docstrings and defaults).
#pragma once

#include "common/args.hpp"
#include "common/calls.hpp"

namespace sv {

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

namespace sv {

// Binds a str constant made from UTF-8 `value` as a module attribute.
bool bind_str(PyObject* module, const char* name, const char* value);
// Binds a tuple of interned str constants made from UTF-8 `items`.
bool bind_str_tuple(PyObject* module, const char* name, std::initializer_list<const char*> items);

}  // namespace sv
