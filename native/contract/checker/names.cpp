// ContractChecker name rules: _normalizar_texto and _comparar_nomes over the core's
// fold and word-set rule.
#include "contract/checker/checker.hpp"
#include "core/words.hpp"

namespace checker {

// ---------------------------------------------------------------------------
// _normalizar_texto
// ---------------------------------------------------------------------------

PyObject* normalizar_texto(PyObject* module, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(normalizar_texto_def, args, nargs, kwnames, a)) return nullptr;
  // The folded result is handed to the caller with its reference, or null when folding raised.
  return sv::fold_in(module, a[0].get(), true).release();
}

sv::Method normalizar_texto_def = {"_normalizar_texto", normalizar_texto, {{"texto", sv::T::Str}},
    "Normaliza texto para comparação: remove acentos, converte para minúsculas e\n"
    "tira os espaços das pontas."};

// ---------------------------------------------------------------------------
// _comparar_nomes
// ---------------------------------------------------------------------------

namespace {

// Two names that neither contain the other must share at least this many words passing
// core::kMinWordLength.
constexpr Py_ssize_t kMinCommonWords = 2;

// The rule on two folded str: 1 match, 0 no match, -1 error.
int folded_match(PyObject* n1, PyObject* n2) {
  Py_ssize_t l1 = PyUnicode_GET_LENGTH(n1), l2 = PyUnicode_GET_LENGTH(n2);
  // Checked before the search because an empty string is found inside every string, which would
  // otherwise make an empty name match anything.
  if (l1 == 0 || l2 == 0) return 0;
  // Forward search for n1 inside n2. PyUnicode_Find returns -1 when not found and -2 on error.
  Py_ssize_t pos = PyUnicode_Find(n2, n1, 0, l2, 1);
  if (pos == -2) return -1;
  if (pos >= 0) return 1;
  pos = PyUnicode_Find(n1, n2, 0, l1, 1);
  if (pos == -2) return -1;
  if (pos >= 0) return 1;
  // Dispatches on the storage width of each str, so the core word rule reads the raw code units of
  // both names.
  return sv::visit(n1, [&](auto* a, Py_ssize_t na) {
    return sv::visit(n2, [&](auto* b, Py_ssize_t nb) {
      return core::common_words_at_least(a, static_cast<std::size_t>(na), b, static_cast<std::size_t>(nb),
                                         core::kMinWordLength, kMinCommonWords);
    });
  });
}

// The same rule through the generic object protocols, for a folding that does not
// return str.
int generic_match(PyObject* n1, PyObject* n2) {
  int t = PyObject_IsTrue(n1);
  // Truth stands in for the empty-length test: a false name returns 0, and an error returns -1.
  if (t <= 0) return t;
  t = PyObject_IsTrue(n2);
  if (t <= 0) return t;
  int c = PySequence_Contains(n2, n1);
  // Returns 1 on containment and -1 on error; only 0 goes on to the word rule.
  if (c != 0) return c;
  c = PySequence_Contains(n1, n2);
  if (c != 0) return c;
  Ref w1 = sv::long_word_set(n1, core::kMinWordLength);
  if (!w1) return -1;
  Ref w2 = sv::long_word_set(n2, core::kMinWordLength);
  if (!w2) return -1;
  // & of the two word collections; its length is the number of shared long words.
  Ref both(PyNumber_And(w1.get(), w2.get()));
  if (!both) return -1;
  Py_ssize_t n = PyObject_Length(both.get());
  if (n < 0) return -1;
  return n >= kMinCommonWords;
}

}  // namespace

PyObject* comparar_nomes(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(comparar_nomes_def, args, nargs, kwnames, a)) return nullptr;
  // Goes through self, so an override of _normalizar_texto on the instance's class is the one
  // applied.
  Ref n1 = sv::call_method(self, SV_NAME("_normalizar_texto"), {a[0].get()});
  if (!n1) return nullptr;
  Ref n2 = sv::call_method(self, SV_NAME("_normalizar_texto"), {a[1].get()});
  if (!n2) return nullptr;
  // folded_match uses str-only API, so it runs only when both folded values are exact str.
  int r = (PyUnicode_CheckExact(n1.get()) && PyUnicode_CheckExact(n2.get()))
              ? folded_match(n1.get(), n2.get())
              : generic_match(n1.get(), n2.get());
  if (r < 0) return nullptr;
  return Py_NewRef(r ? Py_True : Py_False);
}

sv::Method comparar_nomes_def = {
    "_comparar_nomes", comparar_nomes,
    {{"nome1", sv::T::Str}, {"nome2", sv::T::Str}},
    "Compara dois nomes (pessoas ou empresas) depois de normalizados.\n"
    "\n"
    "    Conferem quando um contém o outro ou quando têm ao menos 2 palavras em comum\n"
    "    com mais de 2 letras. Nomes vazios nunca conferem.\n"
    "    "};

}  // namespace checker
