// Online CNPJ lookup: BrasilAPI with fallback to ReceitaWS, answers mapped to the
// company registry record.
#include "contract/countries/br/cnpj/cnpj.hpp"
#include "contract/countries/br/cnpj/outcome.hpp"

namespace cnpj {

using sv::Ref;

namespace {


enum class Dflt : std::uint8_t { Empty, Zero };

// One record key read from the service's JSON object.
struct Field {
  sv::Name record;
  sv::Name source;
  Dflt dflt = Dflt::Empty;
};

// Record keys between "cnpj" and "endereco" (service keys per column).
Field kBrasilHead[] = {
    {{"razao_social"}, {"razao_social"}},
    {{"nome_fantasia"}, {"nome_fantasia"}},
    {{"situacao"}, {"descricao_situacao_cadastral"}},
    {{"data_situacao"}, {"data_situacao_cadastral"}},
    {{"data_abertura"}, {"data_inicio_atividade"}},
    {{"natureza_juridica"}, {"natureza_juridica"}},
    {{"porte"}, {"porte"}},
    {{"capital_social"}, {"capital_social"}, Dflt::Zero},
};
Field kReceitaHead[] = {
    {{"razao_social"}, {"nome"}},
    {{"nome_fantasia"}, {"fantasia"}},
    {{"situacao"}, {"situacao"}},
    {{"data_situacao"}, {"data_situacao"}},
    {{"data_abertura"}, {"abertura"}},
    {{"natureza_juridica"}, {"natureza_juridica"}},
    {{"porte"}, {"porte"}},
};
// The address, the same keys for both services.
Field kEndereco[] = {
    {{"logradouro"}, {"logradouro"}}, {{"numero"}, {"numero"}}, {{"complemento"}, {"complemento"}},
    {{"bairro"}, {"bairro"}},         {{"cidade"}, {"municipio"}}, {{"uf"}, {"uf"}},
    {{"cep"}, {"cep"}},
};
// Partners: BrasilAPI maps all six keys, ReceitaWS two (the others are always "").
Field kBrasilSocio[] = {
    {{"nome"}, {"nome_socio"}},
    {{"qualificacao"}, {"qualificacao_socio"}},
    {{"data_entrada"}, {"data_entrada_sociedade"}},
    {{"cpf_representante"}, {"cpf_representante_legal"}},
    {{"nome_representante"}, {"nome_representante_legal"}},
    {{"qualificacao_representante"}, {"qualificacao_representante_legal"}},
};
Field kReceitaSocio[] = {
    {{"nome"}, {"nome"}},
    {{"qualificacao"}, {"qual"}},
};
sv::Name kReceitaSocioFixed[] = {
    {"data_entrada"}, {"cpf_representante"}, {"nome_representante"}, {"qualificacao_representante"}};

sv::Name kFonte{"fonte"}, kCnpjKey{"cnpj"}, kCapital{"capital_social"}, kEnderecoKey{"endereco"},
    kEmail{"email"}, kSocios{"socios"}, kQsa{"qsa"}, kStatus{"status"};

PyObject* empty_str() { return SV_NAME(""); }

// Copies `fields` from `src` into `dst` (src.get(key, default) each).
bool copy_fields(PyObject* dst, PyObject* src, Field* fields, size_t n) {
  Ref zero(PyLong_FromLong(0));
  if (!zero) return false;
  for (size_t i = 0; i < n; ++i) {
    Field& f = fields[i];
    Ref v = get(src, f.source.get(), f.dflt == Dflt::Zero ? zero.get() : empty_str());
    if (!v || PyDict_SetItem(dst, f.record.get(), v.get()) < 0) return false;
  }
  return true;
}

// [mapping(s) for s in data.get("qsa", [])]
template <typename Map>
Ref partners(PyObject* data, Map&& map) {
  Ref none_list(PyList_New(0));
  if (!none_list) return {};
  Ref qsa = get(data, kQsa.get(), none_list.get());
  if (!qsa) return {};
  Ref it(PyObject_GetIter(qsa.get()));
  if (!it) return {};
  Ref out(PyList_New(0));
  if (!out) return {};
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref s(raw);
    Ref socio(PyDict_New());
    if (!socio || !map(socio.get(), s.get()) || PyList_Append(out.get(), socio.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return out;
}

// "XX.XXX.XXX/XXXX-XX" through the module's formatar_cnpj.
Ref masked(PyObject* module, PyObject* cnpj_limpo) {
  return call_global(module, SV_NAME("formatar_cnpj"), {cnpj_limpo});
}

// The record's 13 keys in order; `head` fills "razao_social" .. "porte" (and
// "capital_social" when `capital` is null).
Ref build_record(PyObject* module, const char* fonte, PyObject* cnpj_limpo, PyObject* data,
                 Field* head, size_t nhead, PyObject* capital, PyObject* socios) {
  Ref rec(PyDict_New());
  if (!rec) return {};
  Ref fonte_s(PyUnicode_FromString(fonte));
  if (!fonte_s || PyDict_SetItem(rec.get(), kFonte.get(), fonte_s.get()) < 0) return {};
  Ref mask = masked(module, cnpj_limpo);
  if (!mask || PyDict_SetItem(rec.get(), kCnpjKey.get(), mask.get()) < 0) return {};
  if (!copy_fields(rec.get(), data, head, nhead)) return {};
  if (capital != nullptr && PyDict_SetItem(rec.get(), kCapital.get(), capital) < 0) return {};
  Ref end(PyDict_New());
  if (!end || !copy_fields(end.get(), data, kEndereco, std::size(kEndereco))) return {};
  if (PyDict_SetItem(rec.get(), kEnderecoKey.get(), end.get()) < 0) return {};
  Ref email = get(data, kEmail.get(), empty_str());
  if (!email || PyDict_SetItem(rec.get(), kEmail.get(), email.get()) < 0) return {};
  if (PyDict_SetItem(rec.get(), kSocios.get(), socios) < 0) return {};
  return rec;
}

// The service's URL constant with "{cnpj}" filled: NAME.format(cnpj=cnpj_limpo).
Ref service_url(PyObject* module, PyObject* constant, PyObject* cnpj_limpo) {
  Ref tmpl = sv::global(module, constant);
  if (!tmpl) return {};
  Ref format(PyObject_GetAttr(tmpl.get(), SV_NAME("format")));
  if (!format) return {};
  return sv::call(format.get(), {}, {{"cnpj", cnpj_limpo}});
}

// requests.get(url, [headers=...,] timeout=REQUEST_TIMEOUT, stream=True) within the
// source's rate limit (send_limited); then the
// status check and the body read as JSON by the shared bounded reader (a total
// deadline of REQUEST_TIMEOUT from before the request, a capped body). Returns the
// parsed body, or empty with no error for a status other than 200 (its cause noted
// in `out`), or empty with an error.
Ref fetch_json(PyObject* module, PyObject* url, PyObject* headers, const char* source,
               Outcome* out) {
  Ref requests = sv::global(module, SV_NAME("requests"));
  if (!requests) return {};
  Ref get_fn(PyObject_GetAttr(requests.get(), SV_NAME("get")));
  if (!get_fn) return {};
  Ref timeout = sv::global(module, SV_NAME("REQUEST_TIMEOUT"));
  if (!timeout) return {};
  Ref helper = http_helper();
  if (!helper) return {};
  Ref kwargs(PyDict_New());
  if (!kwargs || (headers != nullptr && PyDict_SetItemString(kwargs.get(), "headers", headers) < 0) ||
      PyDict_SetItemString(kwargs.get(), "timeout", timeout.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "stream", Py_True) < 0)
    return {};
  Ref deadline;
  Ref response = send_limited(helper.get(), source, get_fn.get(), url, kwargs.get(), timeout.get(), &deadline);
  if (!response) return {};
  return json_if_ok(helper.get(), response.get(), deadline.get(), source, out);
}

// ReceitaWS sends the capital as plain decimal text ("190000.00"): digits, one dot
// and two digits, all ASCII.
bool plain_decimal(PyObject* s) {
  if (!PyUnicode_IS_ASCII(s)) return false;
  const Py_UCS1* d = PyUnicode_1BYTE_DATA(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n < 4 || d[n - 3] != '.') return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i != n - 3 && static_cast<unsigned>(d[i] - '0') > 9u) return false;
  }
  return true;
}

// ReceitaWS capital: "" gives 0; plain decimal text converts as it is; any other
// text loses its "." (thousands) and turns "," into "." before float(). A text
// that does not convert raises ValueError. Non-text values are kept.
Ref convert_capital(PyObject* capital) {
  if (!PyUnicode_Check(capital)) return Ref::borrow(capital);
  if (PyUnicode_GET_LENGTH(capital) == 0) return Ref(PyLong_FromLong(0));
  if (plain_decimal(capital)) return Ref(PyFloat_FromString(capital));
  Ref no_dots(PyUnicode_Replace(capital, SV_NAME("."), empty_str(), -1));
  if (!no_dots) return {};
  Ref dotted(PyUnicode_Replace(no_dots.get(), SV_NAME(","), SV_NAME("."), -1));
  if (!dotted) return {};
  return Ref(PyFloat_FromString(dotted.get()));
}

// The guarded part of _consultar_brasil_api.
Ref brasil_api(PyObject* module, PyObject* url, PyObject* cnpj_limpo, Outcome* out) {
  Ref data = fetch_json(module, url, nullptr, "BrasilAPI", out);
  if (!data) return {};
  Ref socios = partners(data.get(), [](PyObject* dst, PyObject* s) {
    return copy_fields(dst, s, kBrasilSocio, std::size(kBrasilSocio));
  });
  if (!socios) return {};
  return build_record(module, "BrasilAPI", cnpj_limpo, data.get(), kBrasilHead,
                      std::size(kBrasilHead), nullptr, socios.get());
}

// The guarded part of _consultar_receita_ws.
Ref receita_ws(PyObject* module, PyObject* url, PyObject* cnpj_limpo, Outcome* out) {
  Ref headers(PyDict_New());
  if (!headers) return {};
  Ref json_type(PyUnicode_FromString("application/json"));
  if (!json_type || PyDict_SetItemString(headers.get(), "Accept", json_type.get()) < 0) return {};
  Ref data = fetch_json(module, url, headers.get(), "ReceitaWS", out);
  if (!data) return {};
  Ref status = get(data.get(), kStatus.get(), nullptr);
  if (!status) return {};
  Ref error_word(PyUnicode_FromString("ERROR"));
  if (!error_word) return {};
  int is_error = PyObject_RichCompareBool(status.get(), error_word.get(), Py_EQ);
  if (is_error < 0) return {};
  if (is_error) {  // how ReceitaWS says it has no such company
    if (out != nullptr) out->answered();
    return {};
  }
  Ref zero_text(PyUnicode_FromString("0"));
  if (!zero_text) return {};
  Ref raw = get(data.get(), kCapital.get(), zero_text.get());
  if (!raw) return {};
  Ref capital = convert_capital(raw.get());
  if (!capital) return {};
  Ref socios = partners(data.get(), [](PyObject* dst, PyObject* s) {
    if (!copy_fields(dst, s, kReceitaSocio, std::size(kReceitaSocio))) return false;
    for (sv::Name& k : kReceitaSocioFixed)
      if (PyDict_SetItem(dst, k.get(), empty_str()) < 0) return false;
    return true;
  });
  if (!socios) return {};
  return build_record(module, "ReceitaWS", cnpj_limpo, data.get(), kReceitaHead,
                      std::size(kReceitaHead), capital.get(), socios.get());
}

using Guarded = Ref (*)(PyObject* module, PyObject* url, PyObject* cnpj_limpo, Outcome* out);

// One service lookup of a str `cnpj`: clean, fill the URL, run the guarded part, map
// failures (their cause noted in `out` first).
PyObject* consult(PyObject* module, PyObject* cnpj, const char* source, PyObject* url_const,
                  Guarded body, PyObject* warn_fmt, PyObject* error_fmt, Outcome* out) {
  Ref cnpj_limpo = call_global(module, SV_NAME("limpar_cnpj"), {cnpj});
  if (!cnpj_limpo) return nullptr;
  Ref url = service_url(module, url_const, cnpj_limpo.get());
  if (!url) return nullptr;
  Ref rec = body(module, url.get(), cnpj_limpo.get(), out);
  if (rec) return rec.release();
  if (!PyErr_Occurred()) Py_RETURN_NONE;
  if (!note_failure(source, out)) return nullptr;
  return service_failure(module, warn_fmt, error_fmt, cnpj_limpo.get());
}

PyObject* brasil(PyObject* module, PyObject* cnpj, Outcome* out) {
  return consult(module, cnpj, "BrasilAPI", SV_NAME("BRASIL_API_URL"), brasil_api,
                 SV_NAME("BrasilAPI request failed for %s: %s"),
                 SV_NAME("Unexpected error in _consultar_brasil_api for %s"), out);
}

PyObject* receita(PyObject* module, PyObject* cnpj, Outcome* out) {
  return consult(module, cnpj, "ReceitaWS", SV_NAME("RECEITA_WS_URL"), receita_ws,
                 SV_NAME("ReceitaWS request failed for %s: %s"),
                 SV_NAME("Unexpected error in _consultar_receita_ws for %s"), out);
}

PyObject* consultar_brasil_api(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  Ref a[1];
  if (!sv::parse(consultar_brasil_api_def, args, nargs, kw, a)) return nullptr;
  return sv::check_return(brasil(module, a[0].get(), nullptr), &PyDict_Type, "dict");
}

PyObject* consultar_receita_ws(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  Ref a[1];
  if (!sv::parse(consultar_receita_ws_def, args, nargs, kw, a)) return nullptr;
  return sv::check_return(receita(module, a[0].get(), nullptr), &PyDict_Type, "dict");
}

PyObject* consultar_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref a[1];
  if (!sv::parse(consultar_cnpj_def, args, nargs, kw, a)) return nullptr;
  return sv::check_return(lookup(module, a[0].get(), nullptr), &PyDict_Type, "dict");
}

PyObject* consultar_cnpj_estrito(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  Ref a[1];
  if (!sv::parse(consultar_cnpj_estrito_def, args, nargs, kw, a)) return nullptr;
  Outcome out;
  Ref r(lookup_global(module, a[0].get(), &out));
  if (!r) return nullptr;
  if (r.get() == Py_None && out.unavailable()) return out.raise("cadastro da Receita Federal indisponível");
  return sv::check_return(r.release(), &PyDict_Type, "dict");
}

// One service of the fallback, through its module global: the native service itself
// (its cause noted in `out`) or whatever the name is bound to now.
PyObject* service(PyObject* module, PyObject* name, sv::Func* def,
                  PyObject* (*native)(PyObject*, PyObject*, Outcome*), PyObject* cnpj,
                  Outcome* out) {
  Ref fn = sv::global(module, name);
  if (!fn) return nullptr;
  if (sv::is_native(fn.get(), *def)) return native(module, cnpj, out);
  PyObject* r = PyObject_CallOneArg(fn.get(), cnpj);
  if (r == Py_None && out != nullptr) out->answered();  // a stand-in's None counts as an answer
  return r;
}

}  // namespace

PyObject* lookup(PyObject* module, PyObject* cnpj, Outcome* out) {
  Ref valido = call_global(module, SV_NAME("validar_cnpj"), {cnpj});
  if (!valido) return nullptr;
  int t = PyObject_IsTrue(valido.get());
  if (t < 0) return nullptr;
  if (!t) {  // an invalid number is not looked up: nobody could have it
    if (out != nullptr) out->answered();
    Py_RETURN_NONE;
  }
  Ref resultado(service(module, SV_NAME("_consultar_brasil_api"), &consultar_brasil_api_def,
                        brasil, cnpj, out));
  if (!resultado) return nullptr;
  if (resultado.get() == Py_None) {
    resultado = Ref(service(module, SV_NAME("_consultar_receita_ws"), &consultar_receita_ws_def,
                            receita, cnpj, out));
    if (!resultado) return nullptr;
  }
  return resultado.release();
}


PyObject* lookup_global(PyObject* module, PyObject* cnpj, Outcome* out) {
  Ref fn = sv::global(module, SV_NAME("consultar_cnpj"));
  if (!fn) return nullptr;
  if (!sv::is_native(fn.get(), consultar_cnpj_def)) {
    PyObject* r = PyObject_CallOneArg(fn.get(), cnpj);
    if (r != nullptr && out != nullptr && PyObject_Not(r) == 1) out->answered();  // a stand-in's "none"
    return r;
  }
  if (!PyUnicode_CheckExact(cnpj)) {
    sv::arg_type_error("cnpj", "str", cnpj);
    return nullptr;
  }
  return sv::check_return(lookup(module, cnpj, out), &PyDict_Type, "dict");
}

sv::Func consultar_brasil_api_def = {
    "_consultar_brasil_api", consultar_brasil_api,
    {{"cnpj", sv::T::Str}},
    "Consulta CNPJ na BrasilAPI.\n\n"
    "    Args:\n"
    "        cnpj: CNPJ com ou sem formatação (limpo aqui, não validado).\n\n"
    "    Returns:\n"
    "        Registro normalizado da empresa (fonte \"BrasilAPI\") ou None.\n"
    "    "};

sv::Func consultar_receita_ws_def = {
    "_consultar_receita_ws", consultar_receita_ws,
    {{"cnpj", sv::T::Str}},
    "Consulta CNPJ na ReceitaWS (fallback).\n\n"
    "    Args:\n"
    "        cnpj: CNPJ com ou sem formatação (limpo aqui, não validado).\n\n"
    "    Returns:\n"
    "        Registro normalizado da empresa (fonte \"ReceitaWS\") ou None.\n"
    "    "};

sv::Func consultar_cnpj_def = {"consultar_cnpj", consultar_cnpj, {{"cnpj", sv::T::Str}},
    "Consulta CNPJ online usando BrasilAPI com fallback para ReceitaWS.\n\n"
    "    Args:\n"
    "        cnpj: CNPJ com ou sem formatação.\n\n"
    "    Returns:\n"
    "        Dict com os dados da empresa (fonte, cnpj, razao_social, nome_fantasia,\n"
    "        situacao, data_situacao, data_abertura, natureza_juridica, porte,\n"
    "        capital_social, endereco, email, socios) ou None se o CNPJ for inválido\n"
    "        ou nenhum serviço responder.\n\n"
    "    Exemplo:\n"
    "        >>> dados = consultar_cnpj(\"11.222.333/0001-81\")\n"
    "        >>> dados[\"fonte\"] if dados else None\n"
    "        'BrasilAPI'\n"
    "    "};

sv::Func consultar_cnpj_estrito_def = {
    "_consultar_cnpj_estrito", consultar_cnpj_estrito,
    {{"cnpj", sv::T::Str}},
    "Como consultar_cnpj, mas distingue \"não encontrado\" de \"não foi possível consultar\".\n\n"
    "    Returns:\n"
    "        O registro da empresa, ou None quando algum serviço respondeu que não a tem\n"
    "        (ou o CNPJ é inválido).\n\n"
    "    Raises:\n"
    "        RegistryUnavailableError: nenhum serviço pôde ser consultado (tempo esgotado,\n"
    "        conexão recusada, DNS, HTTP 5xx ou 429, resposta ilegível); a mensagem diz por quê.\n"
    "    "};

}  // namespace cnpj
