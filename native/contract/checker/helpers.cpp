// Helpers shared by the checker's sources: formatting, lists, attribute truth, mapping
// checks and ** calls, print and _log calls, and the record fields every step reads.
#include "contract/checker/checker.hpp"

#include <vector>

namespace checker {

// Exact str objects are passed through borrowed. Anything else goes through format() with no spec,
// so an int 3 becomes "3". A null result means the formatting raised.
Ref text(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
  return Ref(PyObject_Format(value, nullptr));
}

// Joins up to 16 pieces, each turned to text first. For example, {"Empresas extraídas: ", 2} gives
// "Empresas extraídas: 2". A 17th piece raises SystemError before any join happens.
Ref concat(std::initializer_list<PyObject*> parts) {
  PyObject* items[16];
  Ref held[16];
  Py_ssize_t n = 0;
  for (PyObject* p : parts) {
    if (n == 16) {
      PyErr_SetString(PyExc_SystemError, "sorvane: too many pieces");
      return {};
    }
    // held owns each formatted piece until the tuple below takes its own references. Without it, a
    // freshly formatted piece would be freed while items still points at it.
    held[n] = text(p);
    if (!held[n]) return {};
    items[n] = held[n].get();
    ++n;
  }
  Ref tuple(PyTuple_New(n));
  if (!tuple) return {};
  // PyTuple_SET_ITEM steals a reference, hence the Py_NewRef. held still drops its own reference
  // when the function returns.
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items[i]));
  return Ref(PyUnicode_Join(SV_NAME(""), tuple.get()));
}

// Builds a new list holding new references to the given objects, in order. An empty initializer
// gives [].
Ref list_of(std::initializer_list<PyObject*> items) {
  Ref lst(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!lst) return {};
  Py_ssize_t i = 0;
  for (PyObject* v : items) PyList_SET_ITEM(lst.get(), i++, Py_NewRef(v));
  return lst;
}

// Returns 1 or 0 for the truth of obj.name, and -1 with the exception set when the lookup or the
// truth test fails.
int attr_true(PyObject* obj, PyObject* name) {
  Ref v = attr(obj, name);
  if (!v) return -1;
  return PyObject_IsTrue(v.get());
}

// Mirrors the ** rule: a dict, or any object with a keys attribute, passes. A lookup error other
// than a missing attribute is kept as it was raised. A missing keys raises TypeError naming the
// type.
bool check_mapping(PyObject* value) {
  if (PyDict_Check(value)) return true;
  Ref keys = sv::getattr_opt(value, SV_NAME("keys"));
  if (!keys) {
    if (PyErr_Occurred()) return false;
    PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  return true;
}

Ref call_with_mapping(PyObject* callable, PyObject* mapping) {
  if (!check_mapping(mapping)) return {};
  Ref kw(PyDict_New());
  if (!kw) return {};
  // Copies the mapping into a fresh dict, so the callable gets its own keyword dict. The call
  // below is callable(**mapping) with no positional arguments.
  if (PyDict_Merge(kw.get(), mapping, 1) < 0) return {};
  Ref empty(PyTuple_New(0));
  if (!empty) return {};
  return Ref(PyObject_Call(callable, empty.get(), kw.get()));
}

bool print(PyObject* module, PyObject* line, bool newline) {
  // print is looked up in the module's globals on every call, so a print replaced there is the one
  // used.
  Ref fn = sv::global(module, SV_NAME("print"));
  if (!fn) return false;
  // With newline false, end="" keeps the cursor on the same line.
  Ref r = newline ? sv::call(fn.get(), {line}) : sv::call(fn.get(), {line}, {{"end", SV_NAME("")}});
  return static_cast<bool>(r);
}

bool log(PyObject* self, PyObject* msg, PyObject* emoji) {
  return static_cast<bool>(sv::call_method(self, SV_NAME("_log"), {msg, emoji}));
}

std::u32string codepoints(PyObject* str) {
  std::u32string out;
  // Widens each code unit of whatever storage kind the str uses to char32_t. An empty string gives
  // an empty result.
  sv::visit(str, [&](auto* d, Py_ssize_t n) {
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(d[i]));
  });
  return out;
}

// out is written only on success, so a failed fold leaves the caller's value untouched.
bool folded(PyObject* module, PyObject* text, std::u32string& out) {
  Ref f = sv::fold_in(module, text, true);
  if (!f) return false;
  out = codepoints(f.get());
  return true;
}

// Null arguments become None. The "O" format takes new references, so the caller keeps its own.
Ref evidencia(PyObject* regra, PyObject* empresa, PyObject* qsa, PyObject* partes) {
  return Ref(Py_BuildValue("{s:O,s:O,s:O,s:O}", "regra", regra, "empresa",
                           empresa ? empresa : Py_None, "qsa", qsa ? qsa : Py_None, "partes",
                           partes ? partes : Py_None));
}

Ref empresa_de(PyObject* dados) {
  // None passes through unchanged. Otherwise, cnpj and razao_social each fall back to None when
  // get finds no entry.
  if (dados == Py_None) return Ref::borrow(Py_None);
  Ref cnpj = get(dados, SV_NAME("cnpj"), Py_None);
  if (!cnpj) return {};
  Ref razao = get(dados, SV_NAME("razao_social"), Py_None);
  if (!razao) return {};
  return Ref(Py_BuildValue("{s:O,s:O}", "cnpj", cnpj.get(), "razao_social", razao.get()));
}

Ref optional_attr(PyObject* obj, PyObject* name) {
  Ref v = sv::getattr_opt(obj, name);
  if (v) return v;
  // A missing attribute reads as None. Any other lookup error is passed on as null.
  if (PyErr_Occurred()) return {};
  return Ref::borrow(Py_None);
}

Ref incerto_de(PyObject* extracted) {
  Ref v = optional_attr(extracted, SV_NAME("incerto"));
  if (!v) return {};
  int t = PyObject_IsTrue(v.get());
  if (t < 0) return {};
  // Only a true value is kept: "" or 0 become None, so callers can test for None alone.
  return t ? std::move(v) : Ref::borrow(Py_None);
}

bool manter_pendente(PyObject* record, PyObject* incerto) {
  Ref campos = attr(record, SV_NAME("campos"));
  if (!campos) return false;
  bool ok = for_each(campos.get(), [&](PyObject* campo) {
    Ref status = attr(campo, SV_NAME("status"));
    if (!status) return false;
    // The second comparison runs only when the first returned 0, so an error (-1) from the first
    // is never overwritten.
    int decided = PyObject_RichCompareBool(status.get(), SV_NAME("aprovado"), Py_EQ);
    if (decided == 0) decided = PyObject_RichCompareBool(status.get(), SV_NAME("reprovado"), Py_EQ);
    if (decided < 0) return false;
    // Fields in any other status are left as they are. Only approved or rejected fields are
    // reopened as pendente, with incerto as their message.
    if (!decided) return true;
    return set_attr(campo, SV_NAME("status"), SV_NAME("pendente")) &&
           set_attr(campo, SV_NAME("mensagem"), incerto);
  });
  if (!ok) return false;
  // The record's problem list is replaced, not appended to, leaving incerto as its only problem.
  Ref problemas = list_of({incerto});
  return problemas && set_attr(record, SV_NAME("problemas"), problemas.get());
}

}  // namespace checker
