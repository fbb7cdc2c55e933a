// Argument parsing and its messages, and the declared bindings built on it: signatures,
// docstrings with text signatures, defaults, and the functions and classes they make.
#include "common/sv.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sv {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

void arg_type_error(const char* param, const char* expected, PyObject* given) {
  // Each `%.200s` cuts its text to at most 200 bytes. The function only sets the TypeError, so the
  // caller must still return its own failure value.
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               param, expected, Py_TYPE(given)->tp_name);
}

// The count shown is the bound that `found` breaks. Below `nmin` it reports `nmin` as "at least",
// otherwise `nmax` as "at most", and `exact` turns either into "exactly". For example, nmin=1,
// nmax=3, found=4 gives "f() takes at most 3 positional arguments (4 given)".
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
  // `%.1s` of "" or "s" makes the noun plural for every count except 1.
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

// Gives the name used only in the type error message; T::Any falls through to "object".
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
  // None is tested before the declared type. Without this, a `none_ok` Bool parameter would turn
  // None into False and an Int parameter would reject it.
  if (v == Py_None && p.none_ok) return Py_NewRef(v);
  switch (p.type) {
    case T::Any: return Py_NewRef(v);
    case T::Str: if (PyUnicode_CheckExact(v)) return Py_NewRef(v); break;
    case T::Bytes: if (PyBytes_CheckExact(v)) return Py_NewRef(v); break;
    case T::List: if (PyList_CheckExact(v)) return Py_NewRef(v); break;
    case T::Dict: if (PyDict_CheckExact(v)) return Py_NewRef(v); break;
    case T::Tuple: if (PyTuple_CheckExact(v)) return Py_NewRef(v); break;
    // A non-int is converted as int() would do it, so a float 2.7 becomes 2. PyNumber_Long can
    // still fail with its own error, such as ValueError for a NaN, and that nullptr is passed on.
    case T::Int:
      if (PyLong_CheckExact(v)) return Py_NewRef(v);
      if (is_number(v)) return PyNumber_Long(v);
      break;
    case T::Float:
      if (PyFloat_CheckExact(v)) return Py_NewRef(v);
      // An int 3 becomes 3.0. Overflow from a huge int comes back as nullptr with PyNumber_Float's
      // error set.
      if (is_number(v)) return PyNumber_Float(v);
      break;
    // Bool accepts every object by its truth value. The only failure is an error raised by the
    // object's own truth test.
    case T::Bool: {
      int t = PyObject_IsTrue(v);
      if (t < 0) return nullptr;
      return Py_NewRef(t ? Py_True : Py_False);
    }
  }
  // Only the `break` cases get here, that is, an exact type check that failed for a non-None
  // value.
  arg_type_error(p.name, type_name(p.type), v);
  return nullptr;
}

// Keyword values come after the `nargs` positional values in `args`, in the order of `kwnames`.
// Each key is matched by a linear scan of the parameter names. Slots hold borrowed pointers. A key
// whose slot is already filled, by position or by an earlier keyword, is refused.
[[gnu::cold]] bool parse_keywords(const char* func, const Param* params, Py_ssize_t nparams,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                  PyObject** slots) {
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t j = 0;
    for (; j < nparams; ++j) {
      if (PyUnicode_CompareWithASCIIString(key, params[j].name) == 0) break;
    }
    if (j == nparams) {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", func, key);
      return false;
    }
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
  // Counts the leading parameters that have no default; it relies on the required parameters
  // coming first.
  Py_ssize_t nreq = 0;
  while (nreq < nparams && !params[nreq].optional) ++nreq;
  // This check comes before the copy into `slots`, and `nparams` is limited to 16 just below, so
  // the positional copy never writes past the array. For example, 2 required of 3 parameters with
  // 4 given reports "at most 3 ... (4 given)".
  if (nargs > nparams) {
    arg_count_error(func, nreq == nparams, nreq, nparams, nargs);
    return false;
  }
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
  // The count reported is the index of the first missing required parameter. For example, `f(a,
  // b)` called as `f(b=1)` reports "takes exactly 2 positional arguments (0 given)".
  for (Py_ssize_t i = 0; i < nreq; ++i) {
    if (slots[i] == nullptr) {
      arg_count_error(func, nreq == nparams, nreq, nparams, i);
      return false;
    }
  }
  // Absent parameters get a borrowed default when one exists. Otherwise `out[i]` is left as the
  // caller gave it, which the header promises is empty.
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    if (slots[i] == nullptr) {
      if (defaults != nullptr && defaults[i] != nullptr) out[i] = Ref::borrow(defaults[i]);
      continue;
    }
    PyObject* v = convert(params[i], slots[i]);
    if (v == nullptr) {
      // On a conversion failure, every earlier output is released, including borrowed defaults, so
      // a false return leaves nothing in `out`.
      for (Py_ssize_t j = 0; j < i; ++j) out[j].reset();
      return false;
    }
    out[i].reset(v);
  }
  return true;
}

}  // namespace

// No defaults are passed here, so absent optional parameters stay empty and the caller supplies
// the values.
bool parse(const char* func, const Param* params, Py_ssize_t nparams, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, Ref* out) {
  return parse_args(func, params, nparams, args, nargs, kwnames, out);
}


}  // namespace sv

// ---------------------------------------------------------------------------
// Declared bindings
// ---------------------------------------------------------------------------

namespace sv {
namespace {

// Kind::Required gives an empty Ref without an error set. The Int, Float, Str and EmptyTuple cases
// return an empty Ref, with the error set, when allocation fails.
Ref default_object(const Default& d) {
  switch (d.kind) {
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
  // A non-negative `n` marks a signature that is already built, so each declaration is built only
  // once.
  if (sig.n >= 0) return true;
  // Signature's `params` and `defaults` arrays have `kMaxParams` entries, so a longer declaration
  // is refused before anything is written.
  if (static_cast<Py_ssize_t>(params.size()) > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "sorvane: too many parameters");
    return false;
  }
  Signature made;
  // Builds CPython's text signature form, `name(args)\n--\n\n` followed by the docstring. For
  // example, `f` with `a` and `b=1` gives "f(a, b=1)\n--\n\ndoc", and a method starts with
  // "$self".
  std::string text = std::string(name) + (method ? "($self" : "(");
  Py_ssize_t i = 0;
  for (const Arg& a : params) {
    if (i > 0 || method) text += ", ";
    text += a.name;
    made.params[i] = Param{a.name, a.type, a.dflt.kind != Default::Kind::Required, a.none_ok};
    if (made.params[i].optional) {
      Ref v = default_object(a.dflt);
      // The default is shown by its ascii() form, so the Str "x" appears as 'x' and EmptyTuple as
      // ().
      Ref shown = v ? Ref(PyObject_ASCII(v.get())) : Ref();
      const char* utf8 = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
      // This covers both a failed default and a failed repr. The defaults already taken for
      // earlier parameters are released, while `v` and `shown` release themselves.
      if (utf8 == nullptr) {
        for (Py_ssize_t j = 0; j < i; ++j) Py_XDECREF(made.defaults[j]);
        return false;
      }
      text += '=';
      text += utf8;
      // From here on `made.defaults[i]` owns the reference.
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
  // `n` is set last and `sig` is written only on success, so a failed build leaves the declaration
  // unbuilt and the next call tries again.
  made.n = i;
  sig = made;
  return true;
}

bool build(Func& f) {
  if (f.sig.n >= 0) return true;
  if (!build(f.sig, f.name, f.params, f.doc, false)) return false;
  // The builtin is a fast-call function that takes keywords, and its docstring points at the text
  // kept in `sig.doc`.
  f.def = PyMethodDef{f.name, fn(f.impl), METH_FASTCALL | METH_KEYWORDS, f.sig.doc};
  return true;
}

bool build(Method& m) {
  if (m.sig.n >= 0) return true;
  if (!build(m.sig, m.name, m.params, m.doc, true)) return false;
  m.def = MethodDef{m.name, m.impl, m.sig.doc};
  return true;
}

// Unlike the public parse, this passes the built defaults, so absent optional arguments come out
// as borrowed default objects.
[[gnu::always_inline]] inline bool parse_declared(const char* name, const Signature& sig,
                                                  PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames, Ref* out) {
  return parse_args(name, sig.params, sig.n, args, nargs, kwnames, out, sig.defaults);
}

}  // namespace

// The declaration is built lazily on its first call, and a build error is returned as a parse
// failure.
bool parse(Func& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* out) {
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
  if (!build(f)) return {};
  return make_function(module, &f.def);
}

bool bind_function(PyObject* module, Func& f) {
  Ref fn_obj = make_function(module, f);
  return fn_obj && bind(module, f.name, fn_obj.get());
}

// Does what a `class` statement with no bases does. The namespace is filled with `__module__`,
// `__qualname__`, the optional `__doc__` and each member, and then `type(name, (), ns)` is called.
// Any failure returns false with the error set, and the Refs release what was made.
bool bind_class(PyObject* module, const Class& cls) {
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
    // A member of kind Property becomes a property object; every other kind becomes a method.
    Ref member = m->kind == Method::Kind::Property ? make_property(module, &m->def, cls.name)
                                                   : make_method(module, &m->def, cls.name);
    if (!member || PyDict_SetItemString(ns.get(), m->name, member.get()) < 0) return false;
  }
  Ref bases(PyTuple_New(0));
  if (!bases) return false;
  Ref made =
      call(reinterpret_cast<PyObject*>(&PyType_Type), {qualname.get(), bases.get(), ns.get()});
  return made && bind(module, cls.name, made.get());
}

}  // namespace sv
