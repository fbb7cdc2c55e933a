// Module sorvane.contract.countries.br.keywords: keyword lists, folding and screening.
#include "contract/countries/br/keywords/keywords.hpp"

namespace {

using sv::Ref;

const char* const kValidacao[] = {
    "contrato", "acordo", "termo", "instrumento", "aditivo", "distrato", "contratante",
    "contratada", "contratado", "prestador", "prestadora", "tomador", "tomadora",
    "cláusula", "clausula", "objeto", "vigência", "vigencia", "valor", "pagamento",
    "obrigações", "obrigacoes", "rescisão", "rescisao", "foro", "cnpj", "inscrita",
    "inscrito", "neste ato representada", "neste ato representado", "doravante denominada",
    "doravante denominado", "assinatura", "assinado", "firmado", "testemunha",
    "certificado digital", "icp-brasil"};

const char* const kExclusao[] = {
    "edital de licitação", "pregão eletrônico", "tomada de preços", "concorrência pública",
    "carta convite", "nota fiscal", "recibo", "boleto", "fatura"};

constexpr sv::Param kTexto[] = {{"texto", sv::T::Str}};

PyObject* normalizar_texto(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// Folds one text: the module's own function when it is still bound, else whatever
// `normalizar_texto` now names.
Ref fold_with(PyObject* module, PyObject* folder, PyObject* text) {
  if (sv::is_native(folder, sv::fn(normalizar_texto))) {
    if (!PyUnicode_CheckExact(text)) {
      sv::arg_type_error("texto", "str", text);
      return {};
    }
    if (PyUnicode_GET_LENGTH(text) == 0) return Ref::borrow(text);
    Ref ud = sv::global(module, SV_NAME("unicodedata"));
    if (!ud) return {};
    return sv::fold(ud.get(), text, false);
  }
  return Ref(PyObject_CallOneArg(folder, text));
}

PyObject* normalizar_texto(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse("normalizar_texto", kTexto, args, nargs, kwnames, a)) return nullptr;
  PyObject* texto = a[0].get();
  if (PyUnicode_GET_LENGTH(texto) == 0) return PyUnicode_New(0, 0);
  if (PyUnicode_IS_ASCII(texto)) return sv::fold(nullptr, texto, false).release();
  Ref ud = sv::global(module, SV_NAME("unicodedata"));
  if (!ud) return nullptr;
  return sv::fold(ud.get(), texto, false).release();
}

// Calls `each(item)` for every item of an iterable, stopping on false.
template <typename F>
bool for_each(PyObject* seq, F&& each) {
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
      int r = each(item.get());
      if (r <= 0) return r == 0;
    }
    return true;
  }
  Ref it(PyObject_GetIter(seq));
  if (!it) return false;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item(raw);
    int r = each(item.get());
    if (r <= 0) return r == 0;
  }
  return !PyErr_Occurred();
}

// 1 found, 0 absent, -1 error.
int contains(PyObject* haystack, PyObject* needle) {
  if (!PyUnicode_Check(needle)) return PySequence_Contains(haystack, needle);
  Py_ssize_t pos = PyUnicode_Find(haystack, needle, 0, PY_SSIZE_T_MAX, 1);
  if (pos == -2) return -1;
  return pos >= 0;
}

PyObject* validar_documento_contrato(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse("validar_documento_contrato", kTexto, args, nargs, kwnames, a)) return nullptr;
  PyObject* texto = a[0].get();
  if (PyUnicode_GET_LENGTH(texto) == 0) {
    Ref empty(PyList_New(0));
    if (!empty) return nullptr;
    return Py_BuildValue("(OiO)", Py_False, 0, empty.get());
  }
  Ref folder = sv::global(module, SV_NAME("normalizar_texto"));
  if (!folder) return nullptr;
  Ref texto_norm = fold_with(module, folder.get(), texto);
  if (!texto_norm) return nullptr;

  Ref exclusao = sv::global(module, SV_NAME("KEYWORDS_EXCLUSAO"));
  if (!exclusao) return nullptr;
  Ref excluded;
  bool ok = for_each(exclusao.get(), [&](PyObject* kw) -> int {
    Ref kw_norm = fold_with(module, folder.get(), kw);
    if (!kw_norm) return -1;
    int found = contains(texto_norm.get(), kw_norm.get());
    if (found < 0) return -1;
    if (found) {
      excluded = Ref::borrow(kw);
      return 0;
    }
    return 1;
  });
  if (!ok) return nullptr;
  if (excluded) {
    Ref prefix(PyUnicode_FromString("EXCLUSÃO: "));
    if (!prefix) return nullptr;
    Ref msg(PyNumber_Add(prefix.get(), excluded.get()));
    if (!msg) return nullptr;
    Ref lst(PyList_New(1));
    if (!lst) return nullptr;
    PyList_SET_ITEM(lst.get(), 0, msg.release());
    return Py_BuildValue("(OiO)", Py_False, 0, lst.get());
  }

  Ref validacao = sv::global(module, SV_NAME("KEYWORDS_VALIDACAO"));
  if (!validacao) return nullptr;
  Ref encontradas(PyList_New(0));
  if (!encontradas) return nullptr;
  ok = for_each(validacao.get(), [&](PyObject* kw) -> int {
    Ref kw_norm = fold_with(module, folder.get(), kw);
    if (!kw_norm) return -1;
    int found = contains(texto_norm.get(), kw_norm.get());
    if (found < 0) return -1;
    if (found && PyList_Append(encontradas.get(), kw) < 0) return -1;
    return 1;
  });
  if (!ok) return nullptr;
  Ref quantidade(PyLong_FromSsize_t(PyList_GET_SIZE(encontradas.get())));
  if (!quantidade) return nullptr;
  Ref minimo = sv::global(module, SV_NAME("MIN_KEYWORDS"));
  if (!minimo) return nullptr;
  int eh = PyObject_RichCompareBool(quantidade.get(), minimo.get(), Py_GE);
  if (eh < 0) return nullptr;
  return PyTuple_Pack(3, eh ? Py_True : Py_False, quantidade.get(), encontradas.get());
}

PyMethodDef kNormalizar = {
    "normalizar_texto", sv::fn(normalizar_texto), METH_FASTCALL | METH_KEYWORDS,
    "normalizar_texto(texto)\n--\n\n"
    "Normaliza texto para comparação: remove acentos e converte para minúsculas.\n\n"
    "    Args:\n"
    "        texto: Texto a normalizar.\n\n"
    "    Returns:\n"
    "        Texto sem acentos (NFD sem marcas Mn) e em minúsculas.\n"
    "    "};

PyMethodDef kValidar = {
    "validar_documento_contrato", sv::fn(validar_documento_contrato),
    METH_FASTCALL | METH_KEYWORDS,
    "validar_documento_contrato(texto)\n--\n\n"
    "Verifica se o texto é de um contrato, pela contagem de palavras-chave.\n\n"
    "    Args:\n"
    "        texto: Texto extraído do documento.\n\n"
    "    Returns:\n"
    "        Tuple[bool, int, list]: (eh_contrato, quantidade, keywords_encontradas).\n"
    "        Um documento com palavra de exclusão (nota fiscal, boleto...) nunca é contrato.\n"
    "    "};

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
  if (!sv::bind_function(m, &kNormalizar)) return -1;
  if (!sv::bind_function(m, &kValidar)) return -1;
  return 0;
}

}  // namespace

SV_MODULE(keywords, exec_module,
          "Triagem por palavras-chave: decide se um texto é um contrato.")
