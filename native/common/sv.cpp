// Shared binding layer: argument parsing and messages, globals, logging, module,
// function and class setup, the native method descriptor, and text folding.
#include "common/sv.hpp"

#include <structmember.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace sv {

// Each call returns a new reference that callers keep instead of releasing, which keeps the name
// alive for the process; failure aborts rather than returning null, so callers do not check for
// null.
PyObject* intern(const char* s) noexcept {
  PyObject* o = PyUnicode_InternFromString(s);
  if (o == nullptr) Py_FatalError("sorvane: cannot intern a name");
  return o;
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

void arg_type_error(const char* param, const char* expected, PyObject* given) {
  // Each %.200s caps its string at 200 bytes, keeping the message bounded for long names.
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param, expected, Py_TYPE(given)->tp_name);
}

// The count shown is the bound that was broken. Example: nmin 1, nmax 3: found 0 gives "takes at
// least 1 positional argument (0 given)", found 4 gives "takes at most 3 positional arguments (4
// given)"; with `exact` both read "exactly".
void arg_count_error(const char* func, bool exact, Py_ssize_t nmin, Py_ssize_t nmax,
                     Py_ssize_t found) {
  Py_ssize_t expected;
  const char* more_or_less;
  if (found < nmin) {
    expected = nmin;
    more_or_less = "at least";
  } else {
    expected = nmax;
    more_or_less = "at most";
  }
  if (exact) more_or_less = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
               more_or_less, expected, expected == 1 ? "" : "s", found);
}

void return_type_error(const char* expected, PyObject* given) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(given)->tp_name);
}

// ---------------------------------------------------------------------------
// Argument parsing
// ---------------------------------------------------------------------------

namespace {

// T::Any, and any value outside the listed enumerators, is reported as "object".
const char* type_name(T t) {
  switch (t) {
    case T::Str: return "str";
    case T::Bytes: return "bytes";
    case T::List: return "list";
    case T::Dict: return "dict";
    case T::Tuple: return "tuple";
    case T::Int: return "int";
    case T::Float: return "float";
    case T::Bool: return "bool";
    case T::Any: break;
  }
  return "object";
}

bool is_number(PyObject* o) {
  // What int() and float() accept as numbers: __index__, __int__ or __float__.
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb != nullptr && (nb->nb_index || nb->nb_int || nb->nb_float);
}

// Checks and converts one given argument; returns the value to keep (new ref).
PyObject* convert(const Param& p, PyObject* v) {
  // None passes unchanged only when the parameter allows it; otherwise it meets the type check
  // like any value.
  if (v == Py_None && p.none_ok) return Py_NewRef(v);
  // Str, Bytes, List, Dict and Tuple must match exactly, so subclasses are refused; Int and Float
  // also convert anything with a numeric slot, e.g. True for an Int becomes 1, 2.7 becomes 2, and
  // 3 for a Float becomes 3.0.
  switch (p.type) {
    case T::Any: return Py_NewRef(v);
    case T::Str: if (PyUnicode_CheckExact(v)) return Py_NewRef(v); break;
    case T::Bytes: if (PyBytes_CheckExact(v)) return Py_NewRef(v); break;
    case T::List: if (PyList_CheckExact(v)) return Py_NewRef(v); break;
    case T::Dict: if (PyDict_CheckExact(v)) return Py_NewRef(v); break;
    case T::Tuple: if (PyTuple_CheckExact(v)) return Py_NewRef(v); break;
    case T::Int:
      if (PyLong_CheckExact(v)) return Py_NewRef(v);
      if (is_number(v)) return PyNumber_Long(v);
      break;
    case T::Float:
      if (PyFloat_CheckExact(v)) return Py_NewRef(v);
      if (is_number(v)) return PyNumber_Float(v);
      break;
    case T::Bool: {
      // Any object is accepted as a Bool through its truth value; an error raised by that test is
      // passed on.
      int t = PyObject_IsTrue(v);
      if (t < 0) return nullptr;
      return Py_NewRef(t ? Py_True : Py_False);
    }
  }
  // Reached through a break when the exact check and any conversion both fail.
  arg_type_error(p.name, type_name(p.type), v);
  return nullptr;
}

[[gnu::cold]] bool parse_keywords(const char* func, const Param* params, Py_ssize_t nparams,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                  PyObject** slots) {
  // In the vectorcall layout keyword values follow the positional ones, so keyword k's value is
  // args[nargs + k].
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t j = 0;
    // Each keyword is matched by ASCII name against every parameter, positional ones included.
    for (; j < nparams; ++j) {
      if (PyUnicode_CompareWithASCIIString(key, params[j].name) == 0) break;
    }
    if (j == nparams) {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", func, key);
      return false;
    }
    // The slot was already set by a positional argument or an earlier keyword. Example: params (a,
    // b) and f(1, a=2) fail here for 'a'.
    if (slots[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for argument '%S'", func, key);
      return false;
    }
    slots[j] = args[nargs + k];
  }
  return true;
}

}  // namespace

namespace {

// `defaults` (one per parameter, null where there is none; or null altogether) fill the
// slots of the arguments not given, in the same pass that converts the given ones.
[[gnu::always_inline]] inline bool parse_args(const char* func, const Param* params,
                                              Py_ssize_t nparams, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames, Ref* out,
                                              PyObject* const* defaults = nullptr) {
  Py_ssize_t nreq = 0;
  while (nreq < nparams && !params[nreq].optional) ++nreq;
  // Checked before copying, so at most nparams slots are filled from args. Example: two
  // parameters, one required, and three given report "takes at most 2 positional arguments (3
  // given)".
  if (nargs > nparams) {
    arg_count_error(func, nreq == nparams, nreq, nparams, nargs);
    return false;
  }
  // Slots hold borrowed pointers into args; 16 matches kMaxParams.
  PyObject* slots[16] = {};
  if (nparams > 16) {
    PyErr_SetString(PyExc_SystemError, "sorvane: too many parameters");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0 &&
      !parse_keywords(func, params, nparams, args, nargs, kwnames, slots)) {
    return false;
  }
  for (Py_ssize_t i = 0; i < nreq; ++i) {
    // The index of the first gap is reported as the count given. Example: two required parameters
    // and only b=1 give "takes exactly 2 positional arguments (0 given)".
    if (slots[i] == nullptr) {
      arg_count_error(func, nreq == nparams, nreq, nparams, i);
      return false;
    }
  }
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    if (slots[i] == nullptr) {
      // An absent argument takes a new reference to its default, or stays empty when it has none.
      if (defaults != nullptr && defaults[i] != nullptr) out[i] = Ref::borrow(defaults[i]);
      continue;
    }
    PyObject* v = convert(params[i], slots[i]);
    if (v == nullptr) {
      // Outputs already filled are released, so a failed parse leaves none of them set.
      for (Py_ssize_t j = 0; j < i; ++j) out[j].reset();
      return false;
    }
    out[i].reset(v);
  }
  return true;
}

}  // namespace

bool parse(const char* func, const Param* params, Py_ssize_t nparams, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, Ref* out) {
  // No defaults here: absent optional arguments leave their Ref empty.
  return parse_args(func, params, nparams, args, nargs, kwnames, out);
}

// ---------------------------------------------------------------------------
// Globals, calls, logging
// ---------------------------------------------------------------------------

Ref global(PyObject* module, PyObject* name) {
  // Looked up as a name in a function body is: the module's dict first, then the builtins; values
  // are held as owned references, since later calls could change the dicts.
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
  // Reached with no error set when neither dict holds the name.
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return {};
}

Ref call_global(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args) {
  Ref f = global(module, name);
  if (!f) return {};
  return call(f.get(), args);
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
  // stack[0] is the receiver and counts toward n, so at most 7 further arguments fit.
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

// The returned tuple is the caller's to own; failure aborts instead of returning null.
PyObject* kwnames(std::initializer_list<const char*> names) noexcept {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (t == nullptr) Py_FatalError("sorvane: cannot build keyword names");
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t, i++, Py_NewRef(intern(n)));
  return t;
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kw) {
  // stack[0] stays free for PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee use that slot
  // without copying; the other 16 hold positional then keyword values.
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
  // Only the positional count goes in nargsf, with keyword values after them. Example: call(f,
  // {a}, {{"k", v}}) passes [a, v] with count 1 and kwnames ("k",).
  return Ref(PyObject_Vectorcall(callable, stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                 kwnames.get()));
}

bool log(PyObject* module, const char* level, PyObject* fmt, std::initializer_list<PyObject*> args,
         PyObject* exc) {
  // The logger is the module's `logger` global, found like any name, and `level` names its method,
  // such as "warning".
  Ref logger = global(module, SV_NAME("logger"));
  if (!logger) return false;
  Ref meth(PyObject_GetAttrString(logger.get(), level));
  if (!meth) return false;
  PyObject* stack[10];
  size_t n = 1;
  stack[0] = nullptr;
  stack[n++] = fmt;
  for (PyObject* a : args) {
    // Stops at 9 so stack[9] stays free for the exc_info value: the format plus at most 7
    // arguments.
    if (n == 9) {
      PyErr_SetString(PyExc_SystemError, "sorvane: too many log arguments");
      return false;
    }
    stack[n++] = a;
  }
  // The positional count covers the format and its arguments, not the keyword value.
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
  if (exc != nullptr) {
    // The handled exception is swapped in only for the call; the previous one is put back and its
    // reference released whatever the call did.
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
  // Here exc_info receives the exception object itself instead of True, which logging also
  // accepts.
  if (exc != nullptr) stack[n - 1] = exc;
  PyObject* r = PyObject_Vectorcall(meth.get(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    kwnames.get());
#endif
  // The logger's return value is dropped; false means its error is set.
  if (r == nullptr) return false;
  Py_DECREF(r);
  return true;
}

Ref getattr_opt(PyObject* obj, PyObject* name) {
  // Only AttributeError is cleared: an empty Ref with no error means a missing attribute, and any
  // other error stays set.
  PyObject* v = PyObject_GetAttr(obj, name);
  if (v == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return Ref(v);
}

Ref get(PyObject* obj, PyObject* key, PyObject* dflt) {
  // An exact dict is read directly, with None standing in for a null default; anything else goes
  // through its own get(), given the default only when there is one.
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, key);
    if (v != nullptr) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
    return Ref::borrow(dflt != nullptr ? dflt : Py_None);
  }
  if (dflt == nullptr) return call_method(obj, SV_NAME("get"), {key});
  return call_method(obj, SV_NAME("get"), {key, dflt});
}

bool unpack(PyObject* seq, Ref* out, Py_ssize_t n) {
  // Tuples and lists are read in place; on a size mismatch `out` is left untouched. Example: three
  // items for n = 2 give "too many values to unpack (expected 2)".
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
  Ref it(PyObject_GetIter(seq));
  if (!it) return false;
  // Any other iterable is drawn item by item; an error raised by the iterator is passed on as is.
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
  // One further draw detects extra values without consuming the rest of the iterator.
  Ref extra(PyIter_Next(it.get()));
  if (extra || PyErr_Occurred()) {
    if (extra) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    // Every output is released on failure, so none survives a failed unpack.
    for (Py_ssize_t j = 0; j < n; ++j) out[j].reset();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Module setup
// ---------------------------------------------------------------------------

bool bind(PyObject* module, const char* name, PyObject* value) {
  // The module takes its own reference; `value` stays the caller's.
  return PyModule_AddObjectRef(module, name, value) == 0;
}

Ref import(const char* name) { return Ref(PyImport_ImportModule(name)); }

bool bind_import(PyObject* module, const char* name, const char* as) {
  // The whole dotted name is imported first, so a missing submodule fails even when only the top
  // package is bound.
  Ref m = import(name);
  if (!m) return false;
  if (as == nullptr) {
    // `import a.b` binds the top-level package `a`.
    const char* dot = std::strchr(name, '.');
    if (dot != nullptr) {
      // "a.b" gives the top name "a", bound to the package already loaded above.
      Ref top(PyUnicode_FromStringAndSize(name, dot - name));
      if (!top) return false;
      Ref pkg(PyImport_Import(top.get()));
      if (!pkg) return false;
      return PyModule_AddObjectRef(module, PyUnicode_AsUTF8(top.get()), pkg.get()) == 0;
    }
    as = name;
  }
  return bind(module, as, m.get());
}

bool bind_from(PyObject* module, const char* from, std::initializer_list<const char*> names) {
  Ref fromlist(PyList_New(0));
  if (!fromlist) return false;
  for (const char* n : names) {
    // A non-empty fromlist makes the import return the named module rather than its top package.
    if (PyList_Append(fromlist.get(), intern(n)) < 0) return false;
  }
  Ref m(PyImport_ImportModuleLevel(from, nullptr, nullptr, fromlist.get(), 0));
  if (!m) return false;
  for (const char* n : names) {
    // A missing name becomes ImportError, as `from ... import` raises; other errors stay.
    PyObject* v = PyObject_GetAttrString(m.get(), n);
    if (v == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, from);
      }
      return false;
    }
    Ref held(v);
    if (!bind(module, n, v)) return false;
  }
  return true;
}

bool bind_from_as(PyObject* module, const char* from, int level,
                  std::initializer_list<std::pair<const char*, const char*>> names) {
  Ref fromlist(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!fromlist) return false;
  Py_ssize_t i = 0;
  for (auto& [n, as] : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(intern(n)));
  // The module's globals carry __package__ / __spec__, which resolve a relative import.
  PyObject* globals = level > 0 ? PyModule_GetDict(module) : nullptr;
  Ref m(PyImport_ImportModuleLevel(from, globals, nullptr, fromlist.get(), level));
  if (!m) return false;
  for (auto& [n, as] : names) {
    // An empty Ref with no error marks a missing name; with an error, the lookup itself failed.
    Ref v = getattr_opt(m.get(), intern(n));
    if (!v) {
      if (PyErr_Occurred()) return false;
      // The resolved __name__ is shown because `from` may be relative to the package.
      Ref mname(PyObject_GetAttr(m.get(), SV_NAME("__name__")));
      if (!mname) return false;
      PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S'", n, mname.get());
      return false;
    }
    if (!bind(module, as != nullptr ? as : n, v.get())) return false;
  }
  return true;
}

Ref import_from(const char* module, const char* name) {
  Ref fromlist(PyTuple_Pack(1, intern(name)));
  if (!fromlist) return {};
  Ref m(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
  if (!m) return {};
  Ref v = getattr_opt(m.get(), intern(name));
  // An attribute found, or a real error, means no submodule lookup follows.
  if (v || PyErr_Occurred()) return v;
  Ref full(PyUnicode_FromFormat("%s.%s", module, name));
  if (!full) return {};
  // An already imported submodule such as "p.q" is taken from sys.modules.
  PyObject* sub = PyImport_GetModule(full.get());
  if (sub != nullptr) return Ref(sub);
  if (PyErr_Occurred()) return {};
  Ref file = getattr_opt(m.get(), SV_NAME("__file__"));
  // A failed __file__ read is cleared so the ImportError below is the one raised.
  if (!file && PyErr_Occurred()) PyErr_Clear();
  if (file && PyUnicode_Check(file.get()))
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%U)", name, module,
                 file.get());
  else
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (unknown location)", name,
                 module);
  return {};
}

Ref make_function(PyObject* module, PyMethodDef* def) {
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return {};
  // With the module as self the body receives it; `def` must outlive the builtin.
  return Ref(PyCFunction_NewEx(def, module, modname.get()));
}

bool bind_function(PyObject* module, PyMethodDef* def) {
  Ref f = make_function(module, def);
  return f && bind(module, def->ml_name, f.get());
}

Ref make_closure(PyObject* module, PyMethodDef* def, PyObject* self) {
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return {};
  // Any object may be self here; the module gives only the __module__ name.
  return Ref(PyCFunction_NewEx(def, self, modname.get()));
}

// ---------------------------------------------------------------------------
// Native method descriptor
// ---------------------------------------------------------------------------

namespace {

// Layout matched by __vectorcalloffset__; `def` is borrowed and must outlive the object, and the
// three PyObject fields are owned.
struct MethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const MethodDef* def;
  PyObject* module;
  PyObject* qualname;
  PyObject* modname;
};

PyTypeObject* method_type = nullptr;

// No positional argument: `self` may come by keyword, as for a Python function.
[[gnu::cold]] PyObject* method_call_self_kw(MethodObject* m, PyObject* const* args,
                                            PyObject* kwnames) {
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t k = 0;
  while (k < nkw && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "self") != 0) ++k;
  // No "self" keyword and no positional argument: the call names no instance.
  if (k == nkw) {
    PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'", m->qualname);
    return nullptr;
  }
  std::vector<PyObject*> rest;
  Ref names(PyTuple_New(nkw - 1));
  if (!names) return nullptr;
  for (Py_ssize_t j = 0, o = 0; j < nkw; ++j) {
    if (j == k) continue;
    rest.push_back(args[j]);
    PyTuple_SET_ITEM(names.get(), o++, Py_NewRef(PyTuple_GET_ITEM(kwnames, j)));
  }
  // Example: f(self=o, x=1) reaches impl(module, o, [1], 0, ("x",)); with only self, kwnames is
  // null.
  return m->def->impl(m->module, args[k], rest.data(), 0, nkw > 1 ? names.get() : nullptr);
}

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) return method_call_self_kw(m, args, kwnames);
  // The instance is args[0]; the rest shift by one while kwnames still match the trailing values.
  return m->def->impl(m->module, args[0], args + 1, nargs - 1, kwnames);
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // On the class the descriptor returns itself; on an instance it returns a bound method that
  // passes the instance first.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  // The heap type and the module are the references visited for cycle detection.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->module);
  return 0;
}

int method_clear(PyObject* self) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  // Clearing the module is enough to break a module, class, descriptor cycle.
  Py_CLEAR(m->module);
  return 0;
}

void method_dealloc(PyObject* self) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(m->module);
  Py_CLEAR(m->qualname);
  Py_CLEAR(m->modname);
  // The type is released after tp_free, which still reads it.
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* method_repr(PyObject* self) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", m->qualname, self);
}

const char* doc_body(const char* doc) {
  const char* sep = std::strstr(doc, "\n--\n\n");
  // Skips the 5 separator characters; "f($self)\n--\n\nDoc." gives "Doc.".
  return sep ? sep + 5 : doc;
}

PyObject* method_get_doc(PyObject* self, void*) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  const char* body = doc_body(m->def->doc);
  if (*body == '\0') Py_RETURN_NONE;
  return PyUnicode_FromString(body);
}

PyObject* method_get_text_signature(PyObject* self, void*) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  const char* doc = m->def->doc;
  const char* sep = std::strstr(doc, "\n--\n\n");
  const char* open = std::strchr(doc, '(');
  // No separator, or no '(' before it, means no signature.
  if (sep == nullptr || open == nullptr || open > sep) Py_RETURN_NONE;
  // "($self": self is an ordinary parameter here (it may be passed by keyword).
  if (open[1] == '$') {
    // Example: "f($self, a)\n--\n\n" becomes "(self, a)".
    Ref tail(PyUnicode_FromStringAndSize(open + 2, sep - open - 2));
    return tail ? PyUnicode_FromFormat("(%U", tail.get()) : nullptr;
  }
  return PyUnicode_FromStringAndSize(open, sep - open);
}

PyObject* method_get_name(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<MethodObject*>(self)->def->name);
}
PyObject* method_get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<MethodObject*>(self)->qualname);
}
PyObject* method_get_module(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<MethodObject*>(self)->modname);
}

PyGetSetDef method_getset[] = {
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", method_get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", method_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_get_qualname, nullptr, nullptr, nullptr},
    {"__module__", method_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// tp_call goes through PyVectorcall_Call, so calls with a kwargs dict reach the same vectorcall
// path.
PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_getset, method_getset},
    {Py_tp_members, method_members},
    {0, nullptr}};

// Instances exist only through make_method; the method-descriptor flag lets an attribute call pass
// the instance first without building a bound method.
PyType_Spec method_spec = {
    "sorvane.native_method", sizeof(MethodObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots};

}  // namespace

bool ready() noexcept {
  if (method_type == nullptr) {
    // One descriptor type per extension binary (each links its own copy of this
    // layer), made by its first exec step and kept for the process. It holds no
    // module state (each descriptor keeps its own module), and the modules refuse
    // sub-interpreters, so a re-imported module of the same binary shares it.
    method_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&method_spec));
    // The error stays set, and the next exec step tries again.
    if (method_type == nullptr) return false;
  }
  return true;
}

Ref make_method(PyObject* module, const MethodDef* def, const char* class_name) {
  // Example: "Doc" and "text" give "Doc.text".
  Ref qualname(PyUnicode_FromFormat("%s.%s", class_name, def->name));
  if (!qualname) return {};
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return {};
  auto* m = PyObject_GC_New(MethodObject, method_type);
  if (m == nullptr) return {};
  m->vectorcall = method_vectorcall;
  m->def = def;
  m->module = Py_NewRef(module);
  m->qualname = qualname.release();
  m->modname = modname.release();
  // Tracked only after all fields are set, so the collector sees no unfilled pointer.
  PyObject_GC_Track(m);
  return Ref(reinterpret_cast<PyObject*>(m));
}

Ref make_property(PyObject* module, const MethodDef* def, const char* class_name) {
  Ref fget = make_method(module, def, class_name);
  if (!fget) return {};
  // A getter-only property: reading calls the method with the instance as its only argument, and
  // assignment raises.
  return Ref(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.get()));
}

// ---------------------------------------------------------------------------
// Class attribute cache
// ---------------------------------------------------------------------------

namespace {

inline bool version_tag(PyTypeObject* tp, unsigned int& tag) {
  // A tag counts only while the type flags it valid and it is nonzero; the interpreter changes or
  // invalidates it when the type or one of its bases is modified.
  if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag == 0) return false;
  tag = tp->tp_version_tag;
  return true;
}

}  // namespace

// One remembered value per ClassAttr: a hit needs the same class object and unchanged version tags
// on both the class and its metaclass. The name is not compared on a hit, so each ClassAttr serves
// a single name.
Ref ClassAttr::get(PyObject* cls, PyObject* name) {
  unsigned int tag, meta_tag;
  if (cls == cls_ && PyType_Check(cls) &&
      version_tag(reinterpret_cast<PyTypeObject*>(cls), tag) && tag == tag_ &&
      version_tag(Py_TYPE(cls), meta_tag) && meta_tag == meta_tag_) {
    return Ref::borrow(value_);
  }
  // A miss does a full attribute lookup, whose result is returned whether or not it is remembered.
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
    // The old value is released only after the new one is stored, so any code its release runs
    // sees a consistent entry.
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
  // The type is compared by identity and guarded by its tag; only enter and exit hold references.
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  PyObject* enter = nullptr;
  PyObject* exit = nullptr;
} with_types;

// Binds a special method found on the type, as the interpreter does: a method
// descriptor (or function) is called with the object first (`unbound`), another
// descriptor is bound through __get__, anything else is called as it is.
Ref bind_special(PyObject* d, PyObject* obj, bool& unbound) {
  // Example: a Python function has the method-descriptor flag and is returned as is, to be called
  // with the object first; a staticmethod goes through __get__; a callable without __get__ is
  // returned for a plain call.
  unbound = PyType_HasFeature(Py_TYPE(d), Py_TPFLAGS_METHOD_DESCRIPTOR);
  descrgetfunc get = Py_TYPE(d)->tp_descr_get;
  if (unbound || get == nullptr) return Ref::borrow(d);
  // Keeps `d` alive while __get__ runs.
  Ref held = Ref::borrow(d);
  return Ref(get(d, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

}  // namespace

bool With::enter(PyObject* mgr) {
  PyTypeObject* tp = Py_TYPE(mgr);
  unsigned int tag;
  Ref enter_d, exit_d;
  // A hit needs the same type and an unchanged version tag.
  if (tp == with_types.type && version_tag(tp, tag) && tag == with_types.tag) {
    enter_d = Ref::borrow(with_types.enter);
    exit_d = Ref::borrow(with_types.exit);
  } else {
    // Looked up on the type only, __exit__ before __enter__ runs.
    enter_d = Ref::borrow(_PyType_Lookup(tp, SV_NAME("__enter__")));
    // _PyType_Lookup gives a borrowed pointer or null, which Ref::borrow turns into an empty Ref.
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
    // Cached only when the type has a valid tag to check against later.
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
  Ref enter = bind_special(enter_d.get(), mgr, enter_unbound);
  if (!enter) return false;
  // __exit__ is bound before __enter__ runs, so a failure to bind it leaves the manager unentered.
  exit_ = bind_special(exit_d.get(), mgr, unbound_);
  if (!exit_) return false;
  mgr_ = Ref::borrow(mgr);
  PyObject* self_arg[2] = {nullptr, mgr};
  // Unbound: the manager is the one positional argument; bound: no arguments. The value __enter__
  // returns is dropped.
  Ref r(enter_unbound ? PyObject_Vectorcall(enter.get(), self_arg + 1, 1, nullptr)
                      : PyObject_Vectorcall(enter.get(), self_arg + 1, 0, nullptr));
  if (!r) {
    // After a failed __enter__ nothing is held, and exit() must not follow.
    exit_.reset();
    mgr_.reset();
    return false;
  }
  return true;
}

PyObject* With::exit(PyObject* result, PyObject* after) {
  // `result` is the body's value, owned from here; null means the body raised and its error is
  // set.
  Ref res(result);
  Ref exit_fn = std::move(exit_);
  // Moved out, so the With holds nothing after exit on every path.
  Ref mgr = std::move(mgr_);
  PyObject* stack[5] = {nullptr, mgr.get(), Py_None, Py_None, Py_None};
  // Example: unbound passes [mgr, None, None, None] as 4 arguments, bound passes the last three.
  PyObject** argv = unbound_ ? stack + 1 : stack + 2;
  size_t argc = unbound_ ? 4 : 3;
  if (res) {
    Ref r(PyObject_Vectorcall(exit_fn.get(), argv, argc | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // An error from __exit__ replaces the body's result, which is released.
    if (!r) return nullptr;
    return res.release();
  }
#if PY_VERSION_HEX >= 0x030C0000
  Ref exc(PyErr_GetRaisedException());
#else
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb != nullptr) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  Ref exc(v);
#endif
  // __exit__ receives (type, value, traceback), with None for a missing traceback.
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
  PyErr_SetExcInfo(Py_NewRef(stack[2]), Py_NewRef(exc.get()), Py_NewRef(stack[4]));
#endif
  Ref r(PyObject_Vectorcall(exit_fn.get(), argv, argc | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  // -1 when __exit__ raised or the truth test of its result failed; that error is what the caller
  // gets.
  int swallow = r ? PyObject_IsTrue(r.get()) : -1;
#if PY_VERSION_HEX >= 0x030B0000
  PyErr_SetHandledException(prev);
  Py_XDECREF(prev);
#else
  PyErr_SetExcInfo(pt, pv, ptb);
#endif
  if (swallow < 0) return nullptr;
  // A true result suppresses the body's error, and a new reference to `after` is returned in its
  // place.
  if (swallow) return Py_NewRef(after);
#if PY_VERSION_HEX >= 0x030C0000
  // A false result raises the body's error again; the reference passes to the interpreter.
  PyErr_SetRaisedException(exc.release());
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get()))), Py_NewRef(exc.get()),
                tb_obj.release());
#endif
  return nullptr;
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

Ref strip(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  std::size_t a = 0, b = static_cast<std::size_t>(n);
  // core::trim narrows [a, b) over whichever code unit width the string uses.
  visit(s, [&](auto* d, Py_ssize_t) { core::trim(d, a, b); });
  // The same object is returned when nothing was trimmed.
  if (a == 0 && b == static_cast<std::size_t>(n)) return Ref::borrow(s);
  return Ref(PyUnicode_Substring(s, static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b)));
}

namespace {

// ASCII text: lower-case (and strip) in one pass.
Ref fold_ascii(PyObject* text, bool do_strip) {
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(text);
  std::size_t a = 0, b = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  if (do_strip) core::trim(src, a, b);
  // A max char of 127 makes an ASCII string of exactly the kept length.
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(b - a), 127);
  if (out == nullptr) return {};
  core::fold_ascii(src + a, b - a, PyUnicode_1BYTE_DATA(out));
  return Ref(out);
}

// Text below U+0100 (one byte per code point): each code point folds on its own.
Ref fold_latin1(PyObject* text, bool do_strip) {
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(text);
  std::size_t a = 0, b = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  // Whitespace is judged after folding, so the trim matches what folding then stripping would
  // remove.
  if (do_strip) {
    while (a < b && core::is_space(core::latin1_fold(src[a]))) ++a;
    while (b > a && core::is_space(core::latin1_fold(src[b - 1]))) --b;
  }
  Py_UCS1 maxc = 0;
  // OR stands in for the maximum: 0x61 and 0xE9 give 0xEB, still within 128..255 and the same
  // one-byte kind as the true maximum, while values all below 128 keep the OR below 128 and give
  // ASCII.
  for (std::size_t i = a; i < b; ++i) maxc |= core::latin1_fold(src[i]);
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(b - a), maxc);
  if (out == nullptr) return {};
  core::fold_latin1(src + a, b - a, PyUnicode_1BYTE_DATA(out));
  return Ref(out);
}

// Text of the Basic Multilingual Plane whose code points all fold locally: one pass
// through the table. Returns an empty Ref with no error set when a code point needs
// the general path.
Ref fold_bmp(const Py_UCS2* src, Py_ssize_t n, bool do_strip) {
  // 0xFFFD forces a two-byte buffer of n units, the most the result can need.
  PyObject* out = PyUnicode_New(n, 0xFFFD);
  if (out == nullptr) return {};
  Ref held(out);
  Py_UCS2* dst = PyUnicode_2BYTE_DATA(out);
  std::uint16_t maxc = 0;
  std::ptrdiff_t m = core::fold_bmp(src, static_cast<std::size_t>(n), dst, maxc);
  // A negative count means the table cannot fold some code point; `held` frees the buffer and no
  // error is set.
  if (m < 0) return {};
  // The folded count m may be shorter than n; trimming then narrows [a, b) inside it.
  std::size_t a = 0, b = static_cast<std::size_t>(m);
  if (do_strip) core::trim(dst, a, b);
  // Narrow to the smallest kind that holds the result, as str does.
  if (maxc < 0x100 || a != 0 || b != static_cast<std::size_t>(n))
    return Ref(PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, dst + a, static_cast<Py_ssize_t>(b - a)));
  // Returned as is only when untrimmed, full length and in need of two bytes.
  return held;
}

template <typename CharT>
Ref drop_mn(PyObject* s, const CharT* src, Py_ssize_t n) {
  // The first pass counts kept code points; when all are kept the input itself is returned.
  Py_ssize_t keep = 0;
  for (Py_ssize_t i = 0; i < n; ++i) keep += !core::is_mn(src[i]);
  if (keep == n) return Ref::borrow(s);
  // The largest kept value lets PyUnicode_New pick the narrowest kind before the write pass.
  Py_UCS4 maxc = 0;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!core::is_mn(src[i]) && src[i] > maxc) maxc = src[i];
  PyObject* out = PyUnicode_New(keep, maxc);
  if (out == nullptr) return {};
  int okind = PyUnicode_KIND(out);
  void* odata = PyUnicode_DATA(out);
  Py_ssize_t j = 0;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!core::is_mn(src[i])) PyUnicode_WRITE(okind, odata, j++, src[i]);
  return Ref(out);
}

}  // namespace

Ref fold(PyObject* unicodedata, PyObject* text, bool do_strip) {
  // Fast paths by storage kind; only four-byte texts, or two-byte texts the table rejects, go
  // through NFD.
  if (PyUnicode_IS_ASCII(text)) return fold_ascii(text, do_strip);
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return fold_latin1(text, do_strip);
  if (PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND) {
    Ref r = fold_bmp(PyUnicode_2BYTE_DATA(text), PyUnicode_GET_LENGTH(text), do_strip);
    // An empty Ref with no error means falling through to the general path.
    if (r || PyErr_Occurred()) return r;
  }
  // `unicodedata` is used only from here on, so callers may pass null for ASCII text.
  Ref nfd = call_method(unicodedata, SV_NAME("normalize"), {SV_NAME("NFD"), text});
  if (!nfd) return {};
  if (!PyUnicode_Check(nfd.get())) {
    PyErr_SetString(PyExc_TypeError, "unicodedata.normalize() did not return a str");
    return {};
  }
  if (!PyUnicode_CheckExact(nfd.get())) {
    // A str subclass keeps its text but not its methods: its own lower() may return
    // anything, and the result is read as text below.
    nfd = Ref(PyUnicode_FromObject(nfd.get()));
    if (!nfd) return {};
  }
  // NFD output can be ASCII, which then takes the one-pass path.
  if (PyUnicode_IS_ASCII(nfd.get())) return fold_ascii(nfd.get(), do_strip);
  Py_ssize_t n = PyUnicode_GET_LENGTH(nfd.get());
  // Code points for which core::is_mn holds are removed; `bare` may be nfd itself.
  Ref bare = visit(nfd.get(), [&](auto* d, Py_ssize_t) { return drop_mn(nfd.get(), d, n); });
  if (!bare) return {};
  if (PyUnicode_IS_ASCII(bare.get())) return fold_ascii(bare.get(), do_strip);
  // Otherwise str.lower(), then strip() when asked.
  Ref lower = call_method(bare.get(), SV_NAME("lower"), {});
  if (!lower || !do_strip) return lower;
  return strip(lower.get());
}

}  // namespace sv

// ---------------------------------------------------------------------------
// Cached checks of module globals
// ---------------------------------------------------------------------------

namespace sv {
namespace {
// Bumped by every change to any watched dict and by every new watch; starting at 1 keeps it apart
// from the 0 that globals_gen() returns when no watcher is active.
std::uint64_t globals_counter = 1;
int globals_watcher = -1;  // -1: not added yet; -2: no slot left

#if PY_VERSION_HEX >= 0x030C0000
int on_globals_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  // Every event counts, whichever dict or key changed; returning 0 reports no error.
  ++globals_counter;
  return 0;
}
#endif
}  // namespace

bool watch_globals(PyObject* module) {
#if PY_VERSION_HEX >= 0x030C0000
  if (globals_watcher == -1) {
    // One watcher per binary, added on first use.
    globals_watcher = PyDict_AddWatcher(on_globals_change);
    if (globals_watcher < 0) {
      // Every watcher slot of the interpreter is taken: run without caches.
      PyErr_Clear();
      globals_watcher = -2;
    }
  }
  if (globals_watcher < 0) return true;
  // A new watch makes generations read before it stale.
  ++globals_counter;
  // False with the error set if the dict cannot be watched.
  return PyDict_Watch(globals_watcher, PyModule_GetDict(module)) == 0;
#else
  (void)module;
  // No dict watchers before 3.12, so caches stay off and globals_gen() always returns 0.
  globals_watcher = -2;
  return true;
#endif
}

std::uint64_t globals_gen() noexcept { return globals_watcher >= 0 ? globals_counter : 0; }
}  // namespace sv

// ---------------------------------------------------------------------------
// Declared bindings
// ---------------------------------------------------------------------------

namespace sv {
namespace {

Ref default_object(const Default& d) {
  switch (d.kind) {
    // Singletons come back as new references and the rest are made fresh; Required gives an empty
    // Ref with no error, and build() never asks for it.
    case Default::Kind::None: return Ref::borrow(Py_None);
    case Default::Kind::False: return Ref::borrow(Py_False);
    case Default::Kind::True: return Ref::borrow(Py_True);
    case Default::Kind::Int: return Ref(PyLong_FromLongLong(d.i));
    case Default::Kind::Float: return Ref(PyFloat_FromDouble(d.f));
    case Default::Kind::Str: return Ref(PyUnicode_FromString(d.s));
    case Default::Kind::EmptyTuple: return Ref(PyTuple_New(0));
    case Default::Kind::Required: break;
  }
  return {};
}

// Builds the parser table, the default objects and the docstring of a declaration.
[[gnu::cold]] bool build(Signature& sig, const char* name, std::initializer_list<Arg> params,
                         const char* doc, bool method) {
  if (sig.n >= 0) return true;
  if (static_cast<Py_ssize_t>(params.size()) > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "sorvane: too many parameters");
    return false;
  }
  // Built in a local copy and assigned only at the end, so a failure leaves sig.n at -1 and a
  // later call tries again.
  Signature made;
  // Example: "chunk_pages" with pages and max_chars=2000 gives "chunk_pages(pages,
  // max_chars=2000)\n--\n\nDoc."; a method starts "name($self".
  std::string text = std::string(name) + (method ? "($self" : "(");
  Py_ssize_t i = 0;
  for (const Arg& a : params) {
    if (i > 0 || method) text += ", ";
    text += a.name;
    // Any declared default, None included, makes the parameter optional.
    made.params[i] = Param{a.name, a.type, a.dflt.kind != Default::Kind::Required, a.none_ok};
    if (made.params[i].optional) {
      Ref v = default_object(a.dflt);
      // ascii() spells the default, so a str "é" shows as '\xe9' and ints as plain digits.
      Ref shown = v ? Ref(PyObject_ASCII(v.get())) : Ref();
      const char* utf8 = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
      if (utf8 == nullptr) {
        // Defaults made so far are released; `v` releases its own.
        for (Py_ssize_t j = 0; j < i; ++j) Py_XDECREF(made.defaults[j]);
        return false;
      }
      text += '=';
      text += utf8;
      made.defaults[i] = v.release();
    }
    ++i;
  }
  text += ")\n--\n\n";
  text += doc != nullptr ? doc : "";
  // Kept for the process, as the builtins that point at it.
  made.doc = static_cast<char*>(std::malloc(text.size() + 1));
  if (made.doc == nullptr) {
    for (Py_ssize_t j = 0; j < i; ++j) Py_XDECREF(made.defaults[j]);
    PyErr_NoMemory();
    return false;
  }
  std::memcpy(made.doc, text.c_str(), text.size() + 1);
  made.n = i;
  // n is copied with the rest, and n >= 0 marks the signature built.
  sig = made;
  return true;
}

bool build(Func& f) {
  if (f.sig.n >= 0) return true;
  if (!build(f.sig, f.name, f.params, f.doc, false)) return false;
  // METH_FASTCALL | METH_KEYWORDS matches the impl's (module, args, nargs, kwnames) shape; ml_doc
  // points at the kept text.
  f.def = PyMethodDef{f.name, fn(f.impl), METH_FASTCALL | METH_KEYWORDS, f.sig.doc};
  return true;
}

bool build(Method& m) {
  if (m.sig.n >= 0) return true;
  if (!build(m.sig, m.name, m.params, m.doc, true)) return false;
  m.def = MethodDef{m.name, m.impl, m.sig.doc};
  return true;
}

[[gnu::always_inline]] inline bool parse_declared(const char* name, const Signature& sig,
                                                  PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames, Ref* out) {
  return parse_args(name, sig.params, sig.n, args, nargs, kwnames, out, sig.defaults);
}

}  // namespace

bool parse(Func& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* out) {
  // Built on the first parse; absent optional arguments then receive new references to the kept
  // defaults.
  if (f.sig.n < 0 && !build(f)) [[unlikely]]
    return false;
  return parse_declared(f.name, f.sig, args, nargs, kwnames, out);
}

bool parse(Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* out) {
  if (m.sig.n < 0 && !build(m)) [[unlikely]]
    return false;
  return parse_declared(m.name, m.sig, args, nargs, kwnames, out);
}

Ref make_function(PyObject* module, Func& f) {
  // Building fills f.def, which the builtin keeps a pointer to, so `f` must outlive it.
  if (!build(f)) return {};
  return make_function(module, &f.def);
}

bool bind_function(PyObject* module, Func& f) {
  Ref fn_obj = make_function(module, f);
  return fn_obj && bind(module, f.name, fn_obj.get());
}

bool bind_class(PyObject* module, const Class& cls) {
  // The dict's insertion order shapes the class: __module__, __qualname__, the optional __doc__,
  // then the members in declaration order.
  Ref ns(PyDict_New());
  if (!ns) return false;
  Ref modname(PyModule_GetNameObject(module));
  Ref qualname(PyUnicode_FromString(cls.name));
  if (!modname || !qualname) return false;
  if (PyDict_SetItem(ns.get(), SV_NAME("__module__"), modname.get()) < 0) return false;
  if (PyDict_SetItem(ns.get(), SV_NAME("__qualname__"), qualname.get()) < 0) return false;
  if (cls.doc != nullptr) {
    Ref d(PyUnicode_FromString(cls.doc));
    if (!d || PyDict_SetItem(ns.get(), SV_NAME("__doc__"), d.get()) < 0) return false;
  }
  for (Method* m : cls.members) {
    if (!build(*m)) return false;
    // make_method needs ready() to have run; properties get only a getter.
    Ref member = m->kind == Method::Kind::Property ? make_property(module, &m->def, cls.name)
                                                   : make_method(module, &m->def, cls.name);
    if (!member || PyDict_SetItemString(ns.get(), m->name, member.get()) < 0) return false;
  }
  Ref bases(PyTuple_New(0));
  if (!bases) return false;
  // Calling type(name, (), ns) makes an ordinary class whose only base is object.
  Ref made =
      call(reinterpret_cast<PyObject*>(&PyType_Type), {qualname.get(), bases.get(), ns.get()});
  return made && bind(module, cls.name, made.get());
}

}  // namespace sv

// ---------------------------------------------------------------------------
// Folding with a module's `unicodedata`
// ---------------------------------------------------------------------------

namespace sv {

Ref fold_in(PyObject* module, PyObject* text, bool do_strip) {
  // ASCII text never reads `unicodedata`, so no such global is needed for it; otherwise the global
  // comes from the module dict, then the builtins.
  if (PyUnicode_IS_ASCII(text)) return fold(nullptr, text, do_strip);
  Ref ud = global(module, SV_NAME("unicodedata"));
  if (!ud) return {};
  return fold(ud.get(), text, do_strip);
}

}  // namespace sv

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

namespace sv {

bool bind_str(PyObject* module, const char* name, const char* value) {
  Ref v(PyUnicode_FromString(value));
  return v && bind(module, name, v.get());
}

bool bind_str_tuple(PyObject* module, const char* name, std::initializer_list<const char*> items) {
  Ref t(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return false;
  Py_ssize_t i = 0;
  for (const char* s : items) {
    PyObject* v = PyUnicode_InternFromString(s);
    if (v == nullptr) return false;
    PyTuple_SET_ITEM(t.get(), i++, v);
  }
  return bind(module, name, t.get());
}

Ref long_word_set(PyObject* text, Py_ssize_t min_length) {
  // str.split() with no argument splits on runs of whitespace.
  Ref parts = call_method(text, SV_NAME("split"), {});
  if (!parts) return {};
  Ref set(PySet_New(nullptr));
  if (!set) return {};
  bool ok = for_each(parts.get(), [&](PyObject* w) {
    Py_ssize_t n = PyObject_Length(w);
    if (n < 0) return false;
    // Words of at most min_length characters are skipped: min_length 3 keeps "long" and "word"
    // from "a long word"; a failed length or add returns false.
    return n <= min_length || PySet_Add(set.get(), w) == 0;
  });
  // Any failure returns an empty Ref with the error set.
  return ok ? std::move(set) : Ref();
}

}  // namespace sv
