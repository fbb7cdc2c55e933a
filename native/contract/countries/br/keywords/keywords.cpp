// Module sorvane.contract.countries.br.keywords: keyword lists, folding and screening.
#include "contract/countries/br/keywords/keywords.hpp"

namespace {

using sv::Ref;

// Validation keywords, copied into KEYWORDS_VALIDACAO by exec_module; validar_documento_contrato
// counts how many of them appear in the folded text and reports each one found in this order.
const char* const kValidacao[] = {
    "contrato", "acordo", "termo", "instrumento", "aditivo", "distrato", "contratante",
    "contratada", "contratado", "prestador", "prestadora", "tomador", "tomadora",
    "cláusula", "clausula", "objeto", "vigência", "vigencia", "valor", "pagamento",
    "obrigações", "obrigacoes", "rescisão", "rescisao", "foro", "cnpj", "inscrita",
    "inscrito", "neste ato representada", "neste ato representado", "doravante denominada",
    "doravante denominado", "assinatura", "assinado", "firmado", "testemunha",
    "certificado digital", "icp-brasil"};

// Exclusion phrases, copied into KEYWORDS_EXCLUSAO; list order matters because the first phrase
// present in this order is the one reported.
const char* const kExclusao[] = {
    "edital de licitação", "pregão eletrônico", "tomada de preços", "concorrência pública",
    "carta convite", "nota fiscal", "recibo", "boleto", "fatura"};

// Declared ahead because fold_with compares against this function and the two sv::Func records are
// only defined after the functions that use them.
PyObject* normalizar_texto(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
extern sv::Func kNormalizar, kValidar;

// Folds one text: the module's own function when it is still bound, else whatever
// `normalizar_texto` now names.
Ref fold_with(PyObject* module, PyObject* folder, PyObject* text) {
  // While the module's normalizar_texto still names this native function, the text is folded
  // directly with no Python call; a rebound name is called like any callable.
  if (sv::is_native(folder, sv::fn(normalizar_texto))) {
    // The direct path skips sv::parse, so the str check that parse would make on "texto" is done
    // here.
    if (!PyUnicode_CheckExact(text)) {
      sv::arg_type_error("texto", "str", text);
      return {};
    }
    return sv::fold_in(module, text, false);
  }
  // A rebound folder may return any object; search sends anything that is not a str through the
  // `in` operator.
  return Ref(PyObject_CallOneArg(folder, text));
}

PyObject* normalizar_texto(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(kNormalizar, args, nargs, kwnames, a)) return nullptr;
  return sv::fold_in(module, a[0].get(), false).release();
}

using sv::for_each;

// 1 found, 0 absent, -1 error.
int contains(PyObject* haystack, PyObject* needle) {
  // Non-str operands go through the `in` operator, so a rebound folder returning lists or other
  // containers still works.
  if (!PyUnicode_Check(needle) || !PyUnicode_Check(haystack))
    return PySequence_Contains(haystack, needle);
  Py_ssize_t pos = PyUnicode_Find(haystack, needle, 0, PY_SSIZE_T_MAX, 1);
  // PyUnicode_Find returns -2 on error and -1 when the needle is absent.
  if (pos == -2) return -1;
  return pos >= 0;
}

// Folds the keywords of `seq` in order into `folded` (with the stored forms in
// `stored`). On a failure stops there with the error set and returns false, keeping
// what was folded before it.
bool fold_all(PyObject* module, PyObject* folder, PyObject* seq, std::vector<Ref>& stored,
              std::vector<Ref>& folded) {
  // stored and folded grow together, so index i in both always names the same keyword; the
  // original form is kept for reporting and the folded form for searching.
  return for_each(seq, [&](PyObject* kw) -> int {
    Ref kw_norm = fold_with(module, folder, kw);
    if (!kw_norm) return -1;
    stored.push_back(Ref::borrow(kw));
    folded.push_back(std::move(kw_norm));
    return 1;
  });
}

// found[i] = folded[i] in text, through one scan when every keyword is a str.
// `text` and the keywords come back from the folding function, which a caller may
// rebind: anything but str goes through the `in` operator, never the scanner.
bool search(PyObject* text, const std::vector<Ref>& folded, std::vector<char>& found) {
  // found always ends up the same length as folded, even on the fallback path.
  found.assign(folded.size(), 0);
  if (folded.empty()) return true;  // nothing to look for (the text is never read)
  std::vector<keywords::Needle> needles;
  needles.reserve(folded.size());
  for (const Ref& f : folded) {
    PyObject* o = f.get();
    // One non-str keyword, or a non-str text, sends every keyword through contains; needles built
    // so far are dropped.
    if (!PyUnicode_Check(o) || !PyUnicode_Check(text)) {
      for (size_t i = 0; i < folded.size(); ++i) {
        int r = contains(text, folded[i].get());
        if (r < 0) return false;
        found[i] = static_cast<char>(r);
      }
      return true;
    }
    // Needles point into the folded strings' buffers, so folded must stay alive until find_all
    // returns.
    needles.push_back({PyUnicode_KIND(o), PyUnicode_DATA(o), PyUnicode_GET_LENGTH(o)});
  }
  keywords::find_all(PyUnicode_KIND(text), PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text),
                     needles, found);
  return true;
}

PyObject* validar_documento_contrato(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(kValidar, args, nargs, kwnames, a)) return nullptr;
  PyObject* texto = a[0].get();
  // An empty text gives (False, 0, []) at once, without folding it or reading either keyword list.
  if (PyUnicode_GET_LENGTH(texto) == 0) {
    Ref empty(PyList_New(0));
    if (!empty) return nullptr;
    return Py_BuildValue("(OiO)", Py_False, 0, empty.get());
  }
  Ref folder = sv::global(module, SV_NAME("normalizar_texto"));
  if (!folder) return nullptr;
  Ref texto_norm = fold_with(module, folder.get(), texto);
  if (!texto_norm) return nullptr;

  // Exclusions: the first listed keyword present decides. A keyword that cannot be
  // folded is an error only when no keyword listed before it is present.
  Ref exclusao = sv::global(module, SV_NAME("KEYWORDS_EXCLUSAO"));
  if (!exclusao) return nullptr;
  std::vector<Ref> stored, folded;
  std::vector<char> found;
  // A folding failure is held rather than raised: if the 3rd exclusion keyword cannot be folded
  // but the 1st is present, the result is an exclusion and the error is dropped.
  bool folded_all = fold_all(module, folder.get(), exclusao.get(), stored, folded);
  sv::ErrorGuard pending(!folded_all);
  if (!search(texto_norm.get(), folded, found)) return nullptr;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) continue;
    // An exclusion was found, so any held folding error is discarded.
    pending.discard();
    Ref prefix(PyUnicode_FromString("EXCLUSÃO: "));
    if (!prefix) return nullptr;
    // The message uses the unfolded keyword, e.g. "EXCLUSÃO: nota fiscal"; PyNumber_Add also
    // accepts a non-str list item.
    Ref msg(PyNumber_Add(prefix.get(), stored[i].get()));
    if (!msg) return nullptr;
    Ref lst(PyList_New(1));
    if (!lst) return nullptr;
    // PyList_SET_ITEM steals the reference, hence release().
    PyList_SET_ITEM(lst.get(), 0, msg.release());
    return Py_BuildValue("(OiO)", Py_False, 0, lst.get());
  }
  // No listed exclusion was present before the failing keyword, so the held error is raised now.
  if (!folded_all) return pending.restore();

  Ref validacao = sv::global(module, SV_NAME("KEYWORDS_VALIDACAO"));
  if (!validacao) return nullptr;
  // The vectors are reused; search reassigns found itself.
  stored.clear();
  folded.clear();
  // Unlike exclusions, a validation keyword that cannot be folded is an immediate error.
  if (!fold_all(module, folder.get(), validacao.get(), stored, folded)) return nullptr;
  if (!search(texto_norm.get(), folded, found)) return nullptr;
  Ref encontradas(PyList_New(0));
  if (!encontradas) return nullptr;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i] && PyList_Append(encontradas.get(), stored[i].get()) < 0) return nullptr;
  }
  Ref quantidade(PyLong_FromSsize_t(PyList_GET_SIZE(encontradas.get())));
  if (!quantidade) return nullptr;
  Ref minimo = sv::global(module, SV_NAME("MIN_KEYWORDS"));
  if (!minimo) return nullptr;
  // The count is compared with MIN_KEYWORDS: with the default 3, finding "contrato", "foro" and
  // "cnpj" gives (True, 3, [...]).
  int eh = PyObject_RichCompareBool(quantidade.get(), minimo.get(), Py_GE);
  if (eh < 0) return nullptr;
  return PyTuple_Pack(3, eh ? Py_True : Py_False, quantidade.get(), encontradas.get());
}

sv::Func kNormalizar = {"normalizar_texto", normalizar_texto, {{"texto", sv::T::Str}},
    "Normaliza texto para comparação: remove acentos e converte para minúsculas.\n\n"
    "    Args:\n"
    "        texto: Texto a normalizar.\n\n"
    "    Returns:\n"
    "        Texto sem acentos (NFD sem marcas Mn) e em minúsculas.\n"
    "    "};

sv::Func kValidar = {
    "validar_documento_contrato", validar_documento_contrato,
    {{"texto", sv::T::Str}},
    "Verifica se o texto é de um contrato, pela contagem de palavras-chave.\n\n"
    "    Args:\n"
    "        texto: Texto extraído do documento.\n\n"
    "    Returns:\n"
    "        Tuple[bool, int, list]: (eh_contrato, quantidade, keywords_encontradas).\n"
    "        Um documento com palavra de exclusão (nota fiscal, boleto...) nunca é contrato.\n"
    "    "};

// Builds a fresh list of str from C strings; on failure the partly filled list is released, and
// its unset slots are NULL.
Ref str_list(const char* const* items, size_t n) {
  Ref lst(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!lst) return {};
  for (size_t i = 0; i < n; ++i) {
    PyObject* s = PyUnicode_FromString(items[i]);
    if (s == nullptr) return {};
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), s);
  }
  return lst;
}

int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  if (!sv::bind_import(m, "unicodedata")) return -1;
  if (!sv::bind_from(m, "typing", {"Tuple"})) return -1;
  Ref validacao = str_list(kValidacao, std::size(kValidacao));
  if (!validacao || !sv::bind(m, "KEYWORDS_VALIDACAO", validacao.get())) return -1;
  Ref exclusao = str_list(kExclusao, std::size(kExclusao));
  if (!exclusao || !sv::bind(m, "KEYWORDS_EXCLUSAO", exclusao.get())) return -1;
  if (PyModule_AddIntConstant(m, "MIN_KEYWORDS", 3) < 0) return -1;
  if (!sv::bind_function(m, kNormalizar)) return -1;
  if (!sv::bind_function(m, kValidar)) return -1;
  return 0;
}

}  // namespace

namespace keywords {

namespace {

// Scans the text once for every needle, instantiated for each storage width of the text.
template <typename H>
void find_all_in(const H* hay, Py_ssize_t n, const std::vector<Needle>& needles,
                 std::vector<char>& found) {
  // Needles bucketed by their first code point (ASCII directly, others in a list).
  std::vector<int> ascii[128];
  // Non-ASCII first code points are checked linearly, which is enough for a short list.
  std::vector<std::pair<Py_UCS4, int>> other;
  size_t remaining = 0;
  for (size_t k = 0; k < needles.size(); ++k) {
    const Needle& nd = needles[k];
    // An empty needle counts as found and is left out of the scan.
    if (nd.len == 0) {
      found[k] = 1;  // the empty text occurs everywhere
      continue;
    }
    // A needle longer than the whole text can never match and is not counted in remaining.
    if (nd.len > n) continue;
    Py_UCS4 first = PyUnicode_READ(nd.kind, nd.data, 0);
    if (first < 128) {
      ascii[first].push_back(static_cast<int>(k));
    } else {
      other.emplace_back(first, static_cast<int>(k));
    }
    ++remaining;
  }
  // The first code point already matched through its bucket, so comparison starts at j = 1.
  auto try_match = [&](int k, Py_ssize_t i) {
    const Needle& nd = needles[k];
    // Each needle is recorded once; nd.len > n - i stops a match that would read past the end of
    // the text.
    if (found[k] || nd.len > n - i) return;
    for (Py_ssize_t j = 1; j < nd.len; ++j) {
      if (static_cast<Py_UCS4>(hay[i + j]) != PyUnicode_READ(nd.kind, nd.data, j)) return;
    }
    found[k] = 1;
    --remaining;
  };
  // The scan ends early once every needle that could match has been found.
  for (Py_ssize_t i = 0; i < n && remaining != 0; ++i) {
    Py_UCS4 c = hay[i];
    if (c < 128) {
      for (int k : ascii[c]) try_match(k, i);
    } else if (!other.empty()) {
      for (auto& [first, k] : other)
        if (first == c) try_match(k, i);
    }
  }
}

}  // namespace

void find_all(int kind, const void* text, Py_ssize_t n, const std::vector<Needle>& needles,
              std::vector<char>& found) {
  // sv::visit turns the kind into a typed pointer so find_all_in reads code points without
  // per-character kind checks.
  sv::visit(kind, text, n, [&](auto* d, Py_ssize_t len) { find_all_in(d, len, needles, found); });
}

}  // namespace keywords

SV_MODULE(keywords, exec_module,
          "Triagem por palavras-chave: decide se um texto é um contrato.")
