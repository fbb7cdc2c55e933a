// Module setup: bindings and imports at exec time, module-level functions and closures,
// the native method descriptor type and its readiness, and module constants.
#include "common/sv.hpp"

#include <structmember.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sv {

// ---------------------------------------------------------------------------
// Module setup
// ---------------------------------------------------------------------------

bool bind(PyObject* module, const char* name, PyObject* value) {
  // PyModule_AddObjectRef takes its own reference and leaves the caller's untouched, so callers
  // still release theirs; false means the exception is already set.
  return PyModule_AddObjectRef(module, name, value) == 0;
}

Ref import(const char* name) { return Ref(PyImport_ImportModule(name)); }

bool bind_import(PyObject* module, const char* name, const char* as) {
  // The full dotted name is imported first, so a missing submodule fails here even when only the
  // top package will be bound.
  Ref m = import(name);
  if (!m) return false;
  if (as == nullptr) {
    // `import a.b` binds the top-level package `a`.
    const char* dot = std::strchr(name, '.');
    if (dot != nullptr) {
      // For "a.b" the dot is at offset 1, so the top name is "a".
      Ref top(PyUnicode_FromStringAndSize(name, dot - name));
      if (!top) return false;
      // The top package is already loaded by the import above; this only fetches it so it can be
      // bound under "a", as `import a.b` does.
      Ref pkg(PyImport_Import(top.get()));
      if (!pkg) return false;
      return PyModule_AddObjectRef(module, PyUnicode_AsUTF8(top.get()), pkg.get()) == 0;
    }
    as = name;
  }
  return bind(module, as, m.get());
}

bool bind_from(PyObject* module, const char* from, std::initializer_list<const char*> names) {
  // A non-empty fromlist makes the import return the named module itself (`a.b`, not `a`) and lets
  // a package load any listed names that are submodules.
  Ref fromlist(PyList_New(0));
  if (!fromlist) return false;
  for (const char* n : names) {
    // intern() never returns null and the list takes its own reference, so nothing needs releasing
    // here.
    if (PyList_Append(fromlist.get(), intern(n)) < 0) return false;
  }
  Ref m(PyImport_ImportModuleLevel(from, nullptr, nullptr, fromlist.get(), 0));
  if (!m) return false;
  for (const char* n : names) {
    // An AttributeError becomes the ImportError that `from ... import` raises; any other error is
    // passed on unchanged.
    PyObject* v = PyObject_GetAttrString(m.get(), n);
    if (v == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, from);
      }
      return false;
    }
    // Owns the reference from the lookup, so it is released after bind() adds the module's own, on
    // success or failure.
    Ref held(v);
    if (!bind(module, n, v)) return false;
  }
  return true;
}

bool bind_from_as(PyObject* module, const char* from, int level,
                  std::initializer_list<std::pair<const char*, const char*>> names) {
  // PyTuple_SET_ITEM steals a reference, hence the Py_NewRef on each interned name.
  Ref fromlist(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!fromlist) return false;
  Py_ssize_t i = 0;
  for (auto& [n, as] : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(intern(n)));
  // The module's globals carry __package__ / __spec__, which resolve a relative import.
  PyObject* globals = level > 0 ? PyModule_GetDict(module) : nullptr;
  Ref m(PyImport_ImportModuleLevel(from, globals, nullptr, fromlist.get(), level));
  if (!m) return false;
  for (auto& [n, as] : names) {
    // getattr_opt clears only AttributeError: an empty result with no error means the name is
    // missing, and one with an error means the lookup itself failed.
    Ref v = getattr_opt(m.get(), intern(n));
    if (!v) {
      if (PyErr_Occurred()) return false;
      // The resolved module name is shown instead of `from`, which may be relative: level 1 and
      // "x" inside package "p" report "p.x".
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
  // An attribute found, or a failure other than a missing attribute, ends the search here.
  if (v || PyErr_Occurred()) return v;
  Ref full(PyUnicode_FromFormat("%s.%s", module, name));
  if (!full) return {};
  // Then an already imported submodule, e.g. module "p" and name "q" look up "p.q" in sys.modules;
  // null with no error means it is absent.
  PyObject* sub = PyImport_GetModule(full.get());
  if (sub != nullptr) return Ref(sub);
  if (PyErr_Occurred()) return {};
  // __file__ is read only for the message; an error while reading it is cleared so the ImportError
  // below is the one raised.
  Ref file = getattr_opt(m.get(), SV_NAME("__file__"));
  if (!file && PyErr_Occurred()) PyErr_Clear();
  // Only a str __file__ is shown; anything else yields "unknown location".
  if (file && PyUnicode_Check(file.get()))
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%U)", name, module,
                 file.get());
  else
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (unknown location)", name,
                 module);
  return {};
}

// The module is the builtin's self, so its body receives the module; the builtin keeps a pointer
// to `def`, which must outlive it.
Ref make_function(PyObject* module, PyMethodDef* def) {
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return {};
  return Ref(PyCFunction_NewEx(def, module, modname.get()));
}

bool bind_function(PyObject* module, PyMethodDef* def) {
  Ref f = make_function(module, def);
  return f && bind(module, def->ml_name, f.get());
}

// Another object becomes the builtin's self; the module supplies only the __module__ name.
Ref make_closure(PyObject* module, PyMethodDef* def, PyObject* self) {
  Ref modname(PyModule_GetNameObject(module));
  if (!modname) return {};
  return Ref(PyCFunction_NewEx(def, self, modname.get()));
}

// ---------------------------------------------------------------------------
// Native method descriptor
// ---------------------------------------------------------------------------

namespace {

// The per-instance vectorcall pointer sits at the offset published as __vectorcalloffset__; `def`
// is borrowed and must outlive the object, while module, qualname and modname are owned and
// released in method_dealloc.
struct MethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const MethodDef* def;
  PyObject* module;
  PyObject* qualname;
  PyObject* modname;
};

// Set once by ready(); make_method allocates from it, so ready() must succeed first.
PyTypeObject* method_type = nullptr;

// No positional argument: `self` may come by keyword, as for a Python function.
[[gnu::cold]] PyObject* method_call_self_kw(MethodObject* m, PyObject* const* args,
                                            PyObject* kwnames) {
  // With no positional arguments the values in `args` line up one to one with `kwnames`. Example:
  // f(self=o, x=1) gives kwnames ("self", "x"), k = 0, rest [1], names ("x",), and impl(module, o,
  // [1], 0, ("x",)).
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t k = 0;
  while (k < nkw && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "self") != 0) ++k;
  if (k == nkw) {
    PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'", m->qualname);
    return nullptr;
  }
  std::vector<PyObject*> rest;
  // With only `self` given the tuple is empty, and impl then receives null kwnames instead.
  Ref names(PyTuple_New(nkw - 1));
  if (!names) return nullptr;
  for (Py_ssize_t j = 0, o = 0; j < nkw; ++j) {
    if (j == k) continue;
    rest.push_back(args[j]);
    PyTuple_SET_ITEM(names.get(), o++, Py_NewRef(PyTuple_GET_ITEM(kwnames, j)));
  }
  return m->def->impl(m->module, args[k], rest.data(), 0, nkw > 1 ? names.get() : nullptr);
}

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  // The first positional argument is the instance; the rest shift by one, while kwnames still
  // describe the trailing values.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) return method_call_self_kw(m, args, kwnames);
  return m->def->impl(m->module, args[0], args + 1, nargs - 1, kwnames);
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // On the class (no instance, or None) the descriptor returns itself as a plain function would;
  // on an instance it yields a bound method that puts the instance first, reaching
  // method_vectorcall with nargs of at least 1.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->module);
  return 0;
}

int method_clear(PyObject* self) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  // Dropping the module breaks a cycle such as module, class, descriptor, module; the strs wait
  // for method_dealloc.
  Py_CLEAR(m->module);
  return 0;
}

void method_dealloc(PyObject* self) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked before any field is cleared, so the collector never sees a half-cleared object.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(m->module);
  Py_CLEAR(m->qualname);
  Py_CLEAR(m->modname);
  tp->tp_free(self);
  // The reference to the heap type held by each instance is released only after tp_free, which
  // still reads the type.
  Py_DECREF(tp);
}

PyObject* method_repr(PyObject* self) {
  auto* m = reinterpret_cast<MethodObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", m->qualname, self);
}

const char* doc_body(const char* doc) {
  // Example: "f($self, a)\n--\n\nDoc." gives "Doc."; the 5 skipped characters are the separator,
  // and a doc without it is returned whole.
  const char* sep = std::strstr(doc, "\n--\n\n");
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
  // No separator, no '(' or a '(' only inside the body means no signature.
  if (sep == nullptr || open == nullptr || open > sep) Py_RETURN_NONE;
  // "($self": self is an ordinary parameter here (it may be passed by keyword).
  if (open[1] == '$') {
    // Example: "f($self, a)\n--\n\n" puts open + 2 at "self, a)" and returns "(self, a)".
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

// Tells the type machinery where each instance keeps its vectorcall pointer, which
// Py_TPFLAGS_HAVE_VECTORCALL relies on.
PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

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

// GC support because instances hold their module; the method-descriptor flag lets attribute calls
// pass the instance first without a bound method; instances come only from make_method.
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
    // The error from PyType_FromSpec stays set, and a later call tries again.
    if (method_type == nullptr) return false;
  }
  return true;
}

Ref make_method(PyObject* module, const MethodDef* def, const char* class_name) {
  // Example: class "Doc" and method "text" give "Doc.text".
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
  // Tracked only after every field is set, so the collector never traverses an unfilled pointer.
  PyObject_GC_Track(m);
  return Ref(reinterpret_cast<PyObject*>(m));
}

Ref make_property(PyObject* module, const MethodDef* def, const char* class_name) {
  Ref fget = make_method(module, def, class_name);
  if (!fget) return {};
  // The property has only a getter: reading it on an instance calls the method with the instance
  // as the one positional argument, and assigning raises.
  return Ref(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.get()));
}

bool bind_str(PyObject* module, const char* name, const char* value) {
  Ref v(PyUnicode_FromString(value));
  return v && bind(module, name, v.get());
}

bool bind_str_tuple(PyObject* module, const char* name, std::initializer_list<const char*> items) {
  Ref t(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return false;
  Py_ssize_t i = 0;
  for (const char* s : items) {
    // The new reference is stolen by PyTuple_SET_ITEM; if a later item fails, the partly filled
    // tuple is freed by its Ref.
    PyObject* v = PyUnicode_InternFromString(s);
    if (v == nullptr) return false;
    PyTuple_SET_ITEM(t.get(), i++, v);
  }
  return bind(module, name, t.get());
}

}  // namespace sv
