// Question batching: context signatures, grouping and the batch response model.
#include <algorithm>

#include "extraction/extraction.hpp"

namespace extraction {

using sv::Ref;

// ---------------------------------------------------------------------------
// context_signature
// ---------------------------------------------------------------------------

namespace {

// Builds a hashable key for a question: a pair of its sorted keywords as a tuple (empty tuple when
// missing or falsy) and its page range as (start, end, from_position), or None when missing or
// falsy. For example, keywords ["b", "a"] with no page_range give (("a", "b"), None).
Ref signature(PyObject* q) {
  Ref keywords;
  Ref kw = sv::getattr_opt(q, SV_NAME("keywords"));
  // An empty result with no error set means the attribute is absent, which counts as no keywords;
  // an empty result with an error set is a real failure and propagates.
  if (!kw && PyErr_Occurred()) return {};
  int truth = kw ? PyObject_IsTrue(kw.get()) : 0;
  if (truth < 0) return {};
  // Sorting makes keyword order irrelevant, so ["b", "a"] and ["a", "b"] get the same signature;
  // keywords that cannot be compared with each other raise here.
  if (truth) {
    Ref items(PySequence_List(kw.get()));
    if (!items || PyList_Sort(items.get()) < 0) return {};
    // Converted to a tuple so the signature can serve as a dict key in group_questions.
    keywords = Ref(PyList_AsTuple(items.get()));
  } else {
    // None, [] and a missing attribute all map to the same empty tuple, so such questions group
    // together.
    keywords = Ref(PyTuple_New(0));
  }
  if (!keywords) return {};

  Ref range;
  Ref pr = sv::getattr_opt(q, SV_NAME("page_range"));
  if (!pr && PyErr_Occurred()) return {};
  truth = pr ? PyObject_IsTrue(pr.get()) : 0;
  if (truth < 0) return {};
  // Only the three named attributes enter the key, so ranges that differ in any other attribute
  // still share a signature.
  if (truth) {
    Ref start(PyObject_GetAttr(pr.get(), SV_NAME("start")));
    if (!start) return {};
    Ref end(PyObject_GetAttr(pr.get(), SV_NAME("end")));
    if (!end) return {};
    Ref from(PyObject_GetAttr(pr.get(), SV_NAME("from_position")));
    if (!from) return {};
    range = Ref(PyTuple_Pack(3, start.get(), end.get(), from.get()));
    if (!range) return {};
  }
  return Ref(PyTuple_Pack(2, keywords.get(), range ? range.get() : Py_None));
}

}  // namespace

PyObject* context_signature(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Ref a[1];
  // sv::parse fills a in the order of the parameters declared in context_signature_def.
  if (!sv::parse(context_signature_def, args, nargs, kwnames, a)) return nullptr;
  return signature(a[0].get()).release();
}

sv::Func context_signature_def = {
    "context_signature", context_signature,
    {{"question", sv::T::Any}},
    "\n"
    "    Identidade do contexto de uma pergunta: keywords + page_range.\n"
    "\n"
    "    Só perguntas com a mesma assinatura podem ir na mesma chamada — elas veem\n"
    "    exatamente o mesmo texto. Agrupar perguntas com filtros diferentes obrigaria\n"
    "    a enviar a união das páginas, o que aumenta o custo em vez de reduzir.\n"
    "    "};

// ---------------------------------------------------------------------------
// group_questions
// ---------------------------------------------------------------------------

namespace {

// [[q] for q in questions]
PyObject* singles(PyObject* questions) {
  // Each inner list gets its own new reference to the question, and PyList_SET_ITEM hands
  // ownership of each batch to out.
  Py_ssize_t n = PyList_GET_SIZE(questions);
  Ref out(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* batch = PyList_New(1);
    if (batch == nullptr) return nullptr;
    PyList_SET_ITEM(batch, 0, Py_NewRef(PyList_GET_ITEM(questions, i)));
    PyList_SET_ITEM(out.get(), i, batch);
  }
  return out.release();
}

}  // namespace

PyObject* group_questions(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(group_questions_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* questions = a[0].get();
  // per_call is clamped to at least 1, so with 1 every question becomes its own batch and no
  // signature is computed.
  std::int64_t per_call = clamp_int(a[1].get(), 1, PY_SSIZE_T_MAX);
  if (per_call <= 1) return singles(questions);

  // Groups in order of first appearance of their signatures (dicts keep order).
  Ref groups(PyDict_New());
  if (!groups) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(questions); ++i) {
    Ref q = Ref::borrow(PyList_GET_ITEM(questions, i));
    // The function is looked up in the module globals for every question, so a Python-level
    // replacement of context_signature is honoured. While it is still the native one, signature()
    // is called directly, skipping a Python call.
    Ref f = sv::global(module, SV_NAME("context_signature"));
    if (!f) return nullptr;
    Ref sig = sv::is_native(f.get(), sv::fn(context_signature)) ? signature(q.get())
                                                                 : sv::call(f.get(), {q.get()});
    if (!sig) return nullptr;
    // The result is a borrowed reference; nullptr with no error set means this signature has not
    // been seen yet.
    PyObject* group = PyDict_GetItemWithError(groups.get(), sig.get());
    if (group == nullptr) {
      if (PyErr_Occurred()) return nullptr;
      Ref fresh(PyList_New(0));
      if (!fresh || PyDict_SetItem(groups.get(), sig.get(), fresh.get()) < 0) return nullptr;
      // fresh drops its reference at the end of the block, but the dict still holds the list, so
      // group stays valid.
      group = fresh.get();  // held by the dict
    }
    if (PyList_Append(group, q.get()) < 0) return nullptr;
  }

  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *group;
  // PyDict_Next walks the dict in insertion order. Each group is then cut into slices of per_call:
  // 5 questions with per_call 2 give [0,2), [2,4) and [4,5).
  while (PyDict_Next(groups.get(), &pos, &key, &group)) {
    Py_ssize_t n = PyList_GET_SIZE(group);
    for (Py_ssize_t start = 0; start < n;) {
      // Comparing the remainder n - start avoids computing start + per_call, which could overflow
      // when per_call is near PY_SSIZE_T_MAX.
      Py_ssize_t end = n - start > per_call ? start + static_cast<Py_ssize_t>(per_call) : n;
      Ref batch(PyList_GetSlice(group, start, end));
      if (!batch || PyList_Append(out.get(), batch.get()) < 0) return nullptr;
      start = end;
    }
  }
  return out.release();
}

sv::Func group_questions_def = {
    "group_questions", group_questions,
    {{"questions", sv::T::List}, {"per_call", sv::T::Int}},
    "\n"
    "    Agrupa perguntas que compartilham contexto, em lotes de ``per_call``.\n"
    "\n"
    "    ``per_call <= 1`` devolve um lote por pergunta (comportamento original).\n"
    "    "};

// ---------------------------------------------------------------------------
// build_batch_schema
// ---------------------------------------------------------------------------

namespace {

// str(v), with exact strings taken as they are.
inline Ref text_of(PyObject* v) {
  // Only an exact str is borrowed; a str subclass or any other object goes through str().
  return PyUnicode_CheckExact(v) ? Ref::borrow(v) : Ref(PyObject_Str(v));
}

// create_model("RespostasEmLote", **fields), evaluated in a frame whose globals are
// this module's, as a statement of the module would be: pydantic names the model's
// module after its caller's globals.
PyObject* call_create_model(PyObject* module, PyObject* create_model, PyObject* fields) {
  // Compiled on first use and reused by later calls.
  static PyObject* code = nullptr;  // kept for the life of the process
  if (code == nullptr) {
    code = Py_CompileString("create_model('RespostasEmLote', **fields)", "<sorvane.extraction>",
                            Py_eval_input);
    if (code == nullptr) return nullptr;
  }
  Ref locals(PyDict_New());
  if (!locals || PyDict_SetItem(locals.get(), SV_NAME("create_model"), create_model) < 0 ||
      PyDict_SetItem(locals.get(), SV_NAME("fields"), fields) < 0)
    return nullptr;
  // The module dict as globals gives the created model the module's __name__. Returns the new
  // model class, or nullptr with the exception set.
  return PyEval_EvalCode(code, PyModule_GetDict(module), locals.get());
}

}  // namespace

PyObject* build_batch_schema(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(build_batch_schema_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* questions = a[0].get();
  // The imports happen on every call, and an import error propagates as nullptr.
  Ref field = sv::import_from("pydantic", "Field");
  if (!field) return nullptr;
  Ref create_model = sv::import_from("pydantic", "create_model");
  if (!create_model) return nullptr;

  Ref fields(PyDict_New());
  if (!fields) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(questions); ++i) {
    Ref q = Ref::borrow(PyList_GET_ITEM(questions, i));
    Ref type = sv::getattr_opt(q.get(), SV_NAME("response_model"));
    if (!type && PyErr_Occurred()) return nullptr;
    // A missing or None response_model falls back to the str type.
    if (!type || type.get() == Py_None) type = Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    Ref config(PyObject_GetAttr(q.get(), SV_NAME("config")));
    if (!config) return nullptr;
    Ref name(PyObject_GetAttr(config.get(), SV_NAME("name")));
    if (!name) return nullptr;
    Ref name_text = text_of(name.get());
    if (!name_text) return nullptr;
    // For example, a config name of "Prazo" gives the description "Resposta de: Prazo".
    Ref description(PyUnicode_Concat(SV_NAME("Resposta de: "), name_text.get()));
    if (!description) return nullptr;
    Ref decl = sv::call(field.get(), {}, {{"description", description.get()}});
    if (!decl) return nullptr;
    Ref entry(PyTuple_Pack(2, type.get(), decl.get()));
    if (!entry) return nullptr;
    Ref id(PyObject_GetAttr(config.get(), SV_NAME("id")));
    // Fields are keyed by config.id, so a later question with the same id replaces the earlier
    // entry.
    if (!id || PyDict_SetItem(fields.get(), id.get(), entry.get()) < 0) return nullptr;
  }
  return call_create_model(module, create_model.get(), fields.get());
}

// Declares the parameters that sv::parse reads into a, with their types and the Python docstring.
sv::Func build_batch_schema_def = {
    "build_batch_schema", build_batch_schema,
    {{"questions", sv::T::List}},
    "\n"
    "    Schema com um campo por pergunta, nomeado pelo ``id``.\n"
    "\n"
    "    Cada campo herda o ``response_model`` da pergunta quando existe, para o\n"
    "    lote não perder a tipagem que a pergunta individual teria.\n"
    "    "};

}  // namespace extraction
