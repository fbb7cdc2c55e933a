// Company search: by name on Casa dos Dados, and by CNPJ, name or AI web search in
// one call, the path recorded in the found record.
#include "contract/countries/br/cnpj/cnpj.hpp"
#include "contract/countries/br/cnpj/outcome.hpp"

namespace cnpj {

using sv::Ref;

namespace {

// All of these filters are sent as False in the search body.
const char* const kExtras[] = {"somente_mei",          "excluir_mei",
                               "com_email",            "incluir_atividade_secundaria",
                               "com_contato_telefonico", "somente_fixo",
                               "somente_celular",      "somente_matriz",
                               "somente_filial"};

// The same value is passed as requests' timeout and as the deadline of the whole read.
constexpr long kSearchTimeout = 15;  // seconds, the search's own bound

// A given, non-empty text argument (None and "" count as absent).
inline bool present(const Ref& a) {
  // An empty Ref means the argument was not passed.
  return a && a.get() != Py_None && PyUnicode_GET_LENGTH(a.get()) != 0;
}

Ref one_item_list(PyObject* v) {
  Ref lst(PyList_New(1));
  if (!lst) return {};
  // PyList_SET_ITEM steals a reference, hence Py_NewRef.
  PyList_SET_ITEM(lst.get(), 0, Py_NewRef(v));
  return lst;
}

// The search request body, keys in the service's order.
Ref search_body(PyObject* nome, PyObject* uf) {
  // The resulting body is {"query": {"termo": [nome], "situacao_cadastral": "ATIVA", "uf": [uf]},
  // "range_query": {}, "extras": {...}, "page": 1}. The dicts keep insertion order, which fixes
  // the key order.
  Ref query(PyDict_New());
  Ref termo = one_item_list(nome);
  Ref ativa(PyUnicode_FromString("ATIVA"));
  if (!query || !termo || !ativa) return {};
  if (PyDict_SetItemString(query.get(), "termo", termo.get()) < 0 ||
      PyDict_SetItemString(query.get(), "situacao_cadastral", ativa.get()) < 0)
    return {};
  // "uf" is left out when it is absent, None or "".
  if (uf != nullptr && uf != Py_None && PyUnicode_GET_LENGTH(uf) != 0) {
    Ref ufs = one_item_list(uf);
    if (!ufs || PyDict_SetItemString(query.get(), "uf", ufs.get()) < 0) return {};
  }
  Ref range(PyDict_New());
  Ref extras(PyDict_New());
  if (!range || !extras) return {};
  for (const char* e : kExtras)
    if (PyDict_SetItemString(extras.get(), e, Py_False) < 0) return {};
  Ref page(PyLong_FromLong(1));
  Ref body(PyDict_New());
  if (!page || !body) return {};
  if (PyDict_SetItemString(body.get(), "query", query.get()) < 0 ||
      PyDict_SetItemString(body.get(), "range_query", range.get()) < 0 ||
      PyDict_SetItemString(body.get(), "extras", extras.get()) < 0 ||
      PyDict_SetItemString(body.get(), "page", page.get()) < 0)
    return {};
  return body;
}

// The guarded part of buscar_cnpj_por_nome: empty with no error means None (why is
// noted in `out`).
Ref search_by_name(PyObject* module, PyObject* nome, PyObject* uf, Outcome* out) {
  // There are three exits: a record; empty with no error, meaning None; and empty with an error
  // that name_search records.
  Ref body = search_body(nome, uf);
  if (!body) return {};
  Ref headers(PyDict_New());
  Ref json_type(PyUnicode_FromString("application/json"));
  if (!headers || !json_type ||
      PyDict_SetItemString(headers.get(), "Content-Type", json_type.get()) < 0 ||
      PyDict_SetItemString(headers.get(), "Accept", json_type.get()) < 0)
    return {};
  // `requests` is read through the module global, so a rebound or patched module is used.
  Ref requests = sv::global(module, SV_NAME("requests"));
  if (!requests) return {};
  Ref post(PyObject_GetAttr(requests.get(), SV_NAME("post")));
  if (!post) return {};
  Ref url = sv::global(module, SV_NAME("CASADOSDADOS_API"));
  if (!url) return {};
  Ref timeout(PyLong_FromLong(kSearchTimeout));
  if (!timeout) return {};
  Ref helper = http_helper();
  if (!helper) return {};
  Ref kwargs(PyDict_New());
  // stream=True leaves the body unread at send time; json_if_ok then reads it through the helper
  // or discards it.
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "json", body.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "headers", headers.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "timeout", timeout.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "stream", Py_True) < 0)
    return {};
  Ref deadline;
  Ref response = send_limited(helper.get(), "Casa dos Dados", post.get(), url.get(), kwargs.get(),
                              timeout.get(), &deadline);
  if (!response) return {};
  // Empty means an error, or a non-200 status already noted in `out`. The caller tells them apart
  // by whether an error is pending.
  Ref data = json_if_ok(helper.get(), response.get(), deadline.get(), "Casa dos Dados", out);
  if (!data) return {};
  // From here on the service answered: only the lookup of its hit may still fail.
  auto none_found = [out]() -> Ref {
    if (out != nullptr) out->answered();
    return {};
  };

  // A count read with 0 as its default, and not above 0, is an answer that nothing was found.
  Ref zero(PyLong_FromLong(0));
  if (!zero) return {};
  Ref empty_obj(PyDict_New());
  if (!empty_obj) return {};
  Ref inner = get(data.get(), SV_NAME("data"), empty_obj.get());
  if (!inner) return {};
  Ref count = get(inner.get(), SV_NAME("count"), zero.get());
  if (!count) return {};
  int more = PyObject_RichCompareBool(count.get(), zero.get(), Py_GT);
  if (more < 0) return {};
  if (!more) return none_found();

  // data["data"] is read again with a fresh empty dict as default, and then its "cnpj" list, with
  // [] as default.
  empty_obj.reset(PyDict_New());
  if (!empty_obj) return {};
  inner = get(data.get(), SV_NAME("data"), empty_obj.get());
  if (!inner) return {};
  Ref no_hits(PyList_New(0));
  if (!no_hits) return {};
  Ref empresas = get(inner.get(), SV_NAME("cnpj"), no_hits.get());
  if (!empresas) return {};
  int any = PyObject_IsTrue(empresas.get());
  if (any < 0) return {};
  if (!any) return none_found();
  Ref first(PyLong_FromLong(0));
  if (!first) return {};
  // Only the first hit is used.
  Ref emp(PyObject_GetItem(empresas.get(), first.get()));
  if (!emp) return {};
  Ref cnpj = get(emp.get(), SV_NAME("cnpj"), SV_NAME(""));
  if (!cnpj) return {};
  int has = PyObject_IsTrue(cnpj.get());
  if (has < 0) return {};
  if (!has) return none_found();

  // The same `out` is passed on, so a failed lookup of the found CNPJ is recorded in the search's
  // outcome.
  Ref dados(lookup_global(module, cnpj.get(), out));
  if (!dados) return {};
  int found = PyObject_IsTrue(dados.get());
  // A falsy record gives empty with no error (None); the lookup has already noted its outcome. -1
  // propagates its error.
  if (found <= 0) return {};
  if (!set_key(dados.get(), SV_NAME("busca_por_nome"), Py_True) ||
      !set_key(dados.get(), SV_NAME("termo_busca"), nome))
    return {};
  return dados;
}

}  // namespace

PyObject* name_search(PyObject* module, PyObject* nome, PyObject* uf, Outcome* out) {
  // A name under 3 characters counts as answered with None, so the strict entry point does not
  // raise and no request is sent.
  if (PyUnicode_GET_LENGTH(nome) < 3) {
    if (out != nullptr) out->answered();
    Py_RETURN_NONE;
  }
  Ref r = search_by_name(module, nome, uf, out);
  if (r) return sv::check_return(r.release(), &PyDict_Type, "dict");
  // With no error pending, nothing was found.
  if (!PyErr_Occurred()) Py_RETURN_NONE;
  // The pending exception is recorded in `out` before service_failure is called with it still
  // pending.
  if (!note_failure("Casa dos Dados", out)) return nullptr;
  return service_failure(module, SV_NAME("Casa dos Dados search failed for %r: %s"),
                         SV_NAME("Unexpected error in buscar_cnpj_por_nome for %r"), nome);
}

namespace {

PyObject* buscar_cnpj_por_nome(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  Ref a[2];
  if (!sv::parse(buscar_cnpj_por_nome_def, args, nargs, kw, a)) return nullptr;
  return name_search(module, a[0].get(), a[1].get(), nullptr);
}

PyObject* buscar_cnpj_por_nome_estrito(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kw) {
  Ref a[2];
  if (!sv::parse(buscar_cnpj_por_nome_estrito_def, args, nargs, kw, a)) return nullptr;
  Outcome out;
  Ref r;
  // The binding is read now, so a replaced buscar_cnpj_por_nome is called instead of the native
  // search.
  Ref fn = sv::global(module, SV_NAME("buscar_cnpj_por_nome"));
  if (!fn) return nullptr;
  if (sv::is_native(fn.get(), buscar_cnpj_por_nome_def)) {
    r = Ref(name_search(module, a[0].get(), a[1].get(), &out));
  } else {  // a stand-in: its falsy answer counts as "none found"
    r = sv::call(fn.get(), {a[0].get(), a[1].get()});
    // A truthy answer leaves `out` unchanged; it is not None, so no raise follows.
    if (r && PyObject_Not(r.get()) == 1) out.answered();
  }
  if (!r) return nullptr;
  // It raises only when nothing came back and no source answered.
  if (r.get() == Py_None && out.unavailable())
    return out.raise("busca de empresas por nome indisponível");
  return r.release();
}

// Truth of a search result; -1 on error.
inline int truthy(const Ref& r) { return r ? PyObject_IsTrue(r.get()) : -1; }

// Shared CNPJ path: a record (truthy), empty with no error when nothing was found.
Ref by_cnpj(PyObject* module, PyObject* cnpj) {
  // Each step goes through the module globals, so rebound functions are used. An invalid CNPJ
  // gives empty with no error, which lets the name path run.
  Ref limpo = call_global(module, SV_NAME("limpar_cnpj"), {cnpj});
  if (!limpo) return {};
  Ref valido = call_global(module, SV_NAME("validar_cnpj"), {limpo.get()});
  int t = truthy(valido);
  if (t <= 0) return {};
  Ref resultado = call_global(module, SV_NAME("consultar_cnpj"), {limpo.get()});
  t = truthy(resultado);
  if (t <= 0) return {};
  return resultado;
}

// Shared name path.
Ref by_name(PyObject* module, PyObject* nome, PyObject* uf) {
  Ref resultado = call_global(module, SV_NAME("buscar_cnpj_por_nome"), {nome, uf});
  int t = truthy(resultado);
  if (t <= 0) return {};
  return resultado;
}

PyObject* buscar_empresa(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref a[3];
  if (!sv::parse(buscar_empresa_def, args, nargs, kw, a)) return nullptr;
  // A falsy result or an invalid CNPJ falls through to the name search. A pending error stops the
  // call.
  if (present(a[0])) {
    Ref r = by_cnpj(module, a[0].get());
    if (r) return sv::check_return(r.release(), &PyDict_Type, "dict");
    if (PyErr_Occurred()) return nullptr;
  }
  if (present(a[1])) {
    Ref r = by_name(module, a[1].get(), a[2].get());
    if (r) return sv::check_return(r.release(), &PyDict_Type, "dict");
    if (PyErr_Occurred()) return nullptr;
  }
  Py_RETURN_NONE;
}

// from sorvane.contract.countries.br.ai_search import buscar_cnpj_via_ai
Ref import_ai_search(PyObject* module) {
  // __import__ is read as a global, which includes builtins. Level 0 makes the import absolute,
  // and the fromlist makes it return the submodule itself.
  Ref imp = sv::global(module, SV_NAME("__import__"));
  if (!imp) return {};
  Ref name(PyUnicode_FromString("sorvane.contract.countries.br.ai_search"));
  Ref fromlist(PyTuple_Pack(1, SV_NAME("buscar_cnpj_via_ai")));
  Ref level(PyLong_FromLong(0));
  if (!name || !fromlist || !level) return {};
  Ref mod = sv::call(imp.get(), {name.get(), PyModule_GetDict(module), Py_None, fromlist.get(),
                                 level.get()});
  if (!mod) return {};
  Ref fn(PyObject_GetAttr(mod.get(), SV_NAME("buscar_cnpj_via_ai")));
  // A missing name becomes an ImportError, as `from ... import` gives, so the caller's ImportError
  // case covers it.
  if (!fn && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError,
                    "cannot import name 'buscar_cnpj_via_ai' from "
                    "'sorvane.contract.countries.br.ai_search'");
  }
  return fn;
}

// The AI path: a record, or empty (with or without an error).
Ref by_ai(PyObject* module, PyObject* nome, PyObject* key) {
  Ref via_ai = import_ai_search(module);
  if (!via_ai) return {};
  // The AI function's answer is passed to consultar_cnpj as the CNPJ to look up.
  Ref encontrado = sv::call(via_ai.get(), {nome, key});
  int t = truthy(encontrado);
  if (t <= 0) return {};
  Ref resultado = call_global(module, SV_NAME("consultar_cnpj"), {encontrado.get()});
  t = truthy(resultado);
  if (t <= 0) return {};
  // The record is tagged with how it was found.
  if (!set_key(resultado.get(), SV_NAME("_metodo_busca"), SV_NAME("ai_web_search")) ||
      !set_key(resultado.get(), SV_NAME("_cnpj_buscado_por_ai"), Py_True))
    return {};
  return resultado;
}

PyObject* buscar_empresa_completo(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  Ref a[5];
  if (!sv::parse(buscar_empresa_completo_def, args, nargs, kw, a)) return nullptr;
  if (present(a[0])) {
    Ref r = by_cnpj(module, a[0].get());
    if (r) {
      if (!set_key(r.get(), SV_NAME("_metodo_busca"), SV_NAME("cnpj_direto"))) return nullptr;
      return sv::check_return(r.release(), &PyDict_Type, "dict");
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (!present(a[1])) Py_RETURN_NONE;
  PyObject* nome = a[1].get();
  {
    Ref r = by_name(module, nome, a[2].get());
    if (r) {
      if (!set_key(r.get(), SV_NAME("_metodo_busca"), SV_NAME("api_nome"))) return nullptr;
      return sv::check_return(r.release(), &PyDict_Type, "dict");
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // Only the True object enables the AI path, and the key must be given and non-empty.
  if (a[3].get() == Py_True && present(a[4])) {
    Ref r = by_ai(module, nome, a[4].get());
    if (r) return sv::check_return(r.release(), &PyDict_Type, "dict");
    if (PyErr_Occurred()) {
      // The AI component is optional: its absence ends the search quietly.
      if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
      PyErr_Clear();
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

sv::Func buscar_cnpj_por_nome_def = {
    "buscar_cnpj_por_nome", buscar_cnpj_por_nome,
    {{"nome_empresa", sv::T::Str}, {"uf", sv::T::Str, nullptr, true}},
    "Busca CNPJ pelo nome da empresa usando Casa dos Dados API.\n\n"
    "    Considera apenas empresas com situação cadastral ATIVA e confia no primeiro\n"
    "    resultado, que é consultado por CNPJ (BrasilAPI com fallback para ReceitaWS).\n\n"
    "    Args:\n"
    "        nome_empresa: Nome (razão social ou fantasia), com pelo menos 3 caracteres.\n"
    "        uf: Sigla do estado para restringir a busca (opcional).\n\n"
    "    Returns:\n"
    "        Dict com os dados da empresa, mais \"busca_por_nome\" e \"termo_busca\",\n"
    "        ou None se nada for encontrado.\n\n"
    "    Exemplo:\n"
    "        >>> dados = buscar_cnpj_por_nome(\"Petrobras\", uf=\"RJ\")\n"
    "    "};

sv::Func buscar_cnpj_por_nome_estrito_def = {
    "_buscar_cnpj_por_nome_estrito", buscar_cnpj_por_nome_estrito,
    {{"nome_empresa", sv::T::Str}, {"uf", sv::T::Str, nullptr, true}},
    "Como buscar_cnpj_por_nome, mas distingue \"não encontrado\" de \"não foi possível buscar\".\n\n"
    "    Raises:\n"
    "        RegistryUnavailableError: a busca ou a consulta do CNPJ encontrado não pôde ser\n"
    "        feita (tempo esgotado, conexão recusada, DNS, HTTP 5xx ou 429, resposta\n"
    "        ilegível); a mensagem diz por quê.\n"
    "    "};

sv::Func buscar_empresa_def = {
    "buscar_empresa", buscar_empresa,
    {{"cnpj", sv::T::Str, nullptr, true},
     {"nome", sv::T::Str, nullptr, true},
     {"uf", sv::T::Str, nullptr, true}},
    "Busca empresa por CNPJ ou nome.\n"
    "Primeiro tenta por CNPJ, se não tiver, busca por nome.\n\n"
    "    Args:\n"
    "        cnpj: CNPJ da empresa (opcional; inválido ou desconhecido cai na busca por nome).\n"
    "        nome: Nome da empresa (opcional).\n"
    "        uf: Sigla do estado para a busca por nome (opcional).\n\n"
    "    Returns:\n"
    "        Dict com os dados da empresa ou None.\n\n"
    "    Exemplo:\n"
    "        >>> dados = buscar_empresa(cnpj=\"11.222.333/0001-81\", nome=\"Empresa\")\n"
    "    "};

sv::Func buscar_empresa_completo_def = {
    "buscar_empresa_completo", buscar_empresa_completo,
    {{"cnpj", sv::T::Str, nullptr, true},
     {"nome", sv::T::Str, nullptr, true},
     {"uf", sv::T::Str, nullptr, true},
     {"usar_ai_search", sv::T::Bool, false},
     {"openai_api_key", sv::T::Str, nullptr, true}},
    "Busca empresa por CNPJ, nome ou busca web com IA, registrando o método usado.\n\n"
    "    Ordem: CNPJ direto; nome na Casa dos Dados; por fim, se usar_ai_search e uma\n"
    "    chave OpenAI forem dados, o CNPJ é procurado na web por IA e consultado.\n\n"
    "    Args:\n"
    "        cnpj: CNPJ da empresa (opcional).\n"
    "        nome: Nome da empresa (opcional).\n"
    "        uf: Sigla do estado para a busca por nome (opcional).\n"
    "        usar_ai_search: Se deve tentar a busca web com IA como último recurso.\n"
    "        openai_api_key: Chave da OpenAI para a busca com IA.\n\n"
    "    Returns:\n"
    "        Dict com os dados da empresa e \"_metodo_busca\" (\"cnpj_direto\", \"api_nome\"\n"
    "        ou \"ai_web_search\", este com \"_cnpj_buscado_por_ai\" True), ou None.\n"
    "    "};

}  // namespace cnpj
