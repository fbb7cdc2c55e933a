// Module sorvane.contract.countries.br.ie: the CNPJá lookup of a company's state
// registrations, the registration records, and the module's exec step.
#include "contract/countries/br/ie/ie.hpp"

namespace ie {

using sv::Ref;

namespace {


// `o <op> v` for an int `v`, by truth value: 1, 0, or -1 with an error.
int compare_int(PyObject* o, long v, int op) {
  Ref n(PyLong_FromLong(v));
  if (!n) return -1;
  Ref r(PyObject_RichCompare(o, n.get(), op));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// A new registration record with every value None: a copy of a template built once,
// so the six keys land in order without the dict growing on the way.
Ref blank_record() {
  static PyObject* const tmpl = [] {
    PyObject* d = PyDict_New();
    for (const char* k : {"uf", "numero", "tipo", "ativa", "situacao", "data_situacao"})
      if (d == nullptr || PyDict_SetItem(d, sv::intern(k), Py_None) < 0)
        Py_FatalError("sorvane: cannot build the registration record template");
    return d;
  }();
  return Ref(PyDict_Copy(tmpl));
}

// The value of a member, or nothing (empty Ref, no error) when it is false.
// `value` is a new reference or empty with an error set.
Ref truthy_or_none(Ref value, bool& failed) {
  failed = !value;
  if (failed) return {};
  int t = PyObject_IsTrue(value.get());
  if (t < 0) {
    failed = true;
    return {};
  }
  return t ? std::move(value) : Ref();
}

}  // namespace

Ref registration_record(PyObject* reg) {
  bool failed;
  // reg.get("status") or {}, reg.get("type") or {}: an absent object reads as {}.
  Ref status = truthy_or_none(sv::get(reg, SV_NAME("status")), failed);
  if (failed) return {};
  Ref type_ = truthy_or_none(sv::get(reg, SV_NAME("type")), failed);
  if (failed) return {};
  PyObject* empty = SV_NAME("");

  Ref uf = sv::get(reg, SV_NAME("state"), empty);
  if (!uf) return {};
  Ref numero = sv::get(reg, SV_NAME("number"), empty);
  if (!numero) return {};
  Ref tipo;
  if (type_) {
    tipo = truthy_or_none(sv::get(type_.get(), SV_NAME("text")), failed);
    if (failed) return {};
  }
  if (!tipo) tipo = Ref::borrow(SV_NAME("IE"));
  Ref enabled = sv::get(reg, SV_NAME("enabled"), Py_False);
  if (!enabled) return {};
  int ativa = PyObject_IsTrue(enabled.get());
  if (ativa < 0) return {};
  Ref situacao = status ? sv::get(status.get(), SV_NAME("text"), empty) : Ref::borrow(empty);
  if (!situacao) return {};
  Ref data = sv::get(reg, SV_NAME("statusDate"), empty);
  if (!data) return {};

  Ref rec = blank_record();
  if (!rec) return {};
  if (PyDict_SetItem(rec.get(), SV_NAME("uf"), uf.get()) < 0 ||
      PyDict_SetItem(rec.get(), SV_NAME("numero"), numero.get()) < 0 ||
      PyDict_SetItem(rec.get(), SV_NAME("tipo"), tipo.get()) < 0 ||
      PyDict_SetItem(rec.get(), SV_NAME("ativa"), ativa ? Py_True : Py_False) < 0 ||
      PyDict_SetItem(rec.get(), SV_NAME("situacao"), situacao.get()) < 0 ||
      PyDict_SetItem(rec.get(), SV_NAME("data_situacao"), data.get()) < 0)
    return {};
  return rec;
}

Ref masked_text(PyObject* exc, PyObject* secret) {
  Ref text(PyObject_Str(exc));
  if (!text || secret == nullptr || !PyUnicode_Check(secret) ||
      PyUnicode_GET_LENGTH(secret) == 0)
    return text;
  PyObject* mask = SV_NAME("***");
  text = Ref(PyUnicode_Replace(text.get(), secret, mask, -1));
  if (!text) return {};
  Ref r(PyObject_Repr(secret));
  if (!r) return {};
  Ref escaped(PyUnicode_Substring(r.get(), 1, PyUnicode_GET_LENGTH(r.get()) - 1));
  if (!escaped) return {};
  int same = PyUnicode_Compare(escaped.get(), secret);
  if (same == -1 && PyErr_Occurred()) return {};
  if (same != 0) text = Ref(PyUnicode_Replace(text.get(), escaped.get(), mask, -1));
  return text;
}

// The handler of the web client's request exception (the one being raised): a
// WARNING with the key masked, and None; any other exception goes on.
PyObject* request_failed(PyObject* module, PyObject* cnpj_limpo, PyObject* api_key) {
  Ref exc(PyErr_GetRaisedException());
  Ref mod = sv::global(module, SV_NAME("requests"));
  if (!mod) return sv::raise_in_handler(std::move(exc));
  Ref request_exception(PyObject_GetAttr(mod.get(), SV_NAME("RequestException")));
  if (!request_exception) return sv::raise_in_handler(std::move(exc));
  if (!PyErr_GivenExceptionMatches(exc.get(), request_exception.get())) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  Ref text = masked_text(exc.get(), api_key);
  if (!text || !sv::log(module, "warning", SV_NAME("CNPJá request failed for %s: %s"),
                        {cnpj_limpo, text.get()}))
    return sv::raise_in_handler(std::move(exc));
  Py_RETURN_NONE;
}

// Index of the first code point of `s` outside Latin-1, or -1: such a key cannot be
// sent in a header.
Py_ssize_t non_latin1(PyObject* s) {
  return sv::visit(s, [](auto* d, Py_ssize_t n) -> Py_ssize_t {
    if constexpr (sizeof(d[0]) > 1) {
      for (Py_ssize_t i = 0; i < n; ++i)
        if (d[i] > 0xFF) return i;
    }
    return -1;
  });
}

PyObject* normalize_registration(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(normalize_registration_def, args, nargs, kwnames, a)) return nullptr;
  return registration_record(a[0].get()).release();
}

namespace {

// The access key, read from the environment at each call: 1 with the key in `key`, 0
// when it is not set (logged: no lookup), -1 on error (a key that is not a str, or
// that cannot go in an HTTP header).
int access_key(PyObject* module, Ref& key) {
  Ref env_name = sv::global(module, SV_NAME("ENV_API_KEY"));
  if (!env_name) return -1;
  Ref os = sv::global(module, SV_NAME("os"));
  if (!os) return -1;
  Ref environ(PyObject_GetAttr(os.get(), SV_NAME("environ")));
  if (!environ) return -1;
  key = sv::call_method(environ.get(), SV_NAME("get"), {env_name.get()});
  if (!key) return -1;
  int t = PyObject_IsTrue(key.get());
  if (t < 0) return -1;
  if (!t) {
    if (!sv::log(module, "warning", SV_NAME("%s not set; skipping CNPJá IE lookup"),
                 {env_name.get()}))
      return -1;
    return 0;
  }
  if (!PyUnicode_Check(key.get())) {
    PyErr_Format(PyExc_TypeError, "%U must be a str, not %.200s", env_name.get(),
                 Py_TYPE(key.get())->tp_name);
    return -1;
  }
  Py_ssize_t bad = non_latin1(key.get());
  if (bad >= 0) {
    // Never quote the key: only where the offending character is.
    Ref head(PyUnicode_FromString(" inválida: o caractere na posição "));
    Ref tail(PyUnicode_FromString(
        " está fora do Latin-1 e não pode ir num cabeçalho HTTP (a chave não é mostrada)"));
    if (!head || !tail) return -1;
    Ref msg(PyUnicode_FromFormat("%U%U%zd%U", env_name.get(), head.get(), bad + 1, tail.get()));
    if (!msg) return -1;
    PyErr_SetObject(PyExc_ValueError, msg.get());
    return -1;
  }
  return 1;
}

// A request in flight: the shared bounded reader, its deadline and the response.
struct Request {
  Ref helper, deadline, response;
};

// The request: the URL of the cleaned CNPJ, the key, the registrations scope. The
// shared bounded reader gives a total deadline of REQUEST_TIMEOUT from here, and a
// streamed and capped body. Each request waits for its turn in CNPJá's rate limit; a
// 429 whose Retry-After fits the limit's wait is asked again after it. False on an
// error; the response is left empty with no error set when the web client's request
// failed (logged).
bool send_request(PyObject* module, PyObject* cnpj_limpo, PyObject* api_key, Request& r) {
  Ref url_template = sv::global(module, SV_NAME("CNPJA_API_URL"));
  if (!url_template) return false;
  Ref format(PyObject_GetAttr(url_template.get(), SV_NAME("format")));
  if (!format) return false;
  Ref url = sv::call(format.get(), {}, {{"cnpj", cnpj_limpo}});
  if (!url) return false;
  Ref headers(PyDict_New());
  if (!headers || PyDict_SetItem(headers.get(), SV_NAME("Authorization"), api_key) < 0)
    return false;
  Ref scope = sv::global(module, SV_NAME("DEFAULT_REGISTRATIONS_SCOPE"));
  if (!scope) return false;
  Ref params(PyDict_New());
  if (!params || PyDict_SetItem(params.get(), SV_NAME("registrations"), scope.get()) < 0)
    return false;
  Ref timeout = sv::global(module, SV_NAME("REQUEST_TIMEOUT"));
  if (!timeout) return false;

  Ref requests = sv::global(module, SV_NAME("requests"));
  if (!requests) return false;
  Ref get(PyObject_GetAttr(requests.get(), SV_NAME("get")));
  if (!get) return false;
  r.helper = sv::import("sorvane._http");
  if (!r.helper) return false;
  Ref limits = sv::import("sorvane._ratelimit");
  if (!limits) return false;
  Ref source(PyUnicode_FromString("CNPJá"));
  if (!source) return false;
  auto failed = [&] {
    r.response = Ref();
    Ref handled(request_failed(module, cnpj_limpo, api_key));
    return static_cast<bool>(handled);
  };
  for (long attempt = 1;; ++attempt) {
    if (!sv::call_method(limits.get(), SV_NAME("admit"), {source.get()})) return failed();
    r.deadline = sv::call_method(r.helper.get(), SV_NAME("deadline"), {timeout.get()});
    if (!r.deadline) return false;
    r.response = sv::call(get.get(), {url.get()},
                          {{"headers", headers.get()},
                           {"params", params.get()},
                           {"timeout", timeout.get()},
                           {"stream", Py_True}});
    if (!r.response) return failed();
    Ref n(PyLong_FromLong(attempt));
    if (!n) return false;
    Ref again =
        sv::call_method(limits.get(), SV_NAME("again"), {source.get(), r.response.get(), n.get()});
    if (!again) return false;
    if (!PyBool_Check(again.get())) {
      sv::return_type_error("bool", again.get());
      return false;
    }
    if (again.get() == Py_False) return true;
  }
}

// The HTTP status: 1 for 200 (the body is read next); 0 for 404 (no such company) and
// for any other status (logged), with the body discarded; -1 on error.
int status_ok(PyObject* module, const Request& r, PyObject* cnpj_limpo) {
  Ref status(PyObject_GetAttr(r.response.get(), SV_NAME("status_code")));
  if (!status) return -1;
  int t = compare_int(status.get(), 200, Py_NE);
  if (t < 0) return -1;
  if (t && !sv::call_method(r.helper.get(), SV_NAME("discard"), {r.response.get()})) return -1;
  t = compare_int(status.get(), 404, Py_EQ);
  if (t < 0) return -1;
  if (t) return 0;
  t = compare_int(status.get(), 200, Py_NE);
  if (t < 0) return -1;
  if (t) {
    if (!sv::log(module, "warning", SV_NAME("CNPJá returned HTTP %s for %s"),
                 {status.get(), cnpj_limpo}))
      return -1;
    return 0;
  }
  return 1;
}

// The JSON body, read in bounds. Empty with no error set when it could not be read
// or is not JSON (logged).
Ref read_body(PyObject* module, const Request& r, PyObject* cnpj_limpo, PyObject* api_key) {
  Ref data = sv::call_method(r.helper.get(), SV_NAME("read_json"), {r.response.get(), r.deadline.get()});
  if (data) return data;
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) {  // the body could not be read in bounds
    Ref handled(request_failed(module, cnpj_limpo, api_key));
    return {};
  }
  Ref exc(PyErr_GetRaisedException());
  Ref text = masked_text(exc.get(), api_key);
  if (!text || !sv::log(module, "warning", SV_NAME("CNPJá returned non-JSON for %s: %s"),
                        {cnpj_limpo, text.get()}))
    sv::raise_in_handler(std::move(exc));
  return {};
}

// (data or {}).get("registrations") or []
Ref registrations_of(Ref data) {
  int t = PyObject_IsTrue(data.get());
  if (t < 0) return {};
  if (!t) {
    data = Ref(PyDict_New());
    if (!data) return {};
  }
  Ref registrations = sv::get(data.get(), SV_NAME("registrations"));
  if (!registrations) return {};
  t = PyObject_IsTrue(registrations.get());
  if (t < 0) return {};
  if (t) return registrations;
  return Ref(PyList_New(0));
}

// One record per registration, through `_normalize_registration` as the module names
// it at each item.
Ref registration_records(PyObject* module, PyObject* registrations) {
  Ref inscricoes(PyList_New(0));
  if (!inscricoes) return {};
  Ref it(PyObject_GetIter(registrations));
  if (!it) return {};
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref reg(raw);
    Ref normalize = sv::global(module, SV_NAME("_normalize_registration"));
    if (!normalize) return {};
    Ref rec;
    if (sv::is_native(normalize.get(), sv::fn(normalize_registration))) {
      if (!PyDict_CheckExact(reg.get())) {
        sv::arg_type_error("reg", "dict", reg.get());
        return {};
      }
      rec = registration_record(reg.get());
    } else {
      rec = Ref(PyObject_CallOneArg(normalize.get(), reg.get()));
    }
    if (!rec || PyList_Append(inscricoes.get(), rec.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return inscricoes;
}

// None for the caller when a step left no value and no error.
PyObject* none_unless_error() { return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None); }

}  // namespace

PyObject* buscar_ie_por_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse(buscar_ie_por_cnpj_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* cnpj = a[0].get();

  Ref valido = sv::call_global(module, SV_NAME("validar_cnpj"), {cnpj});
  if (!valido) return nullptr;
  int t = PyObject_IsTrue(valido.get());
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;
  Ref api_key;
  t = access_key(module, api_key);
  if (t <= 0) return t < 0 ? nullptr : Py_NewRef(Py_None);

  Ref cnpj_limpo = sv::call_global(module, SV_NAME("limpar_cnpj"), {cnpj});
  if (!cnpj_limpo) return nullptr;
  Request r;
  if (!send_request(module, cnpj_limpo.get(), api_key.get(), r)) return nullptr;
  if (!r.response) Py_RETURN_NONE;
  t = status_ok(module, r, cnpj_limpo.get());
  if (t <= 0) return t < 0 ? nullptr : Py_NewRef(Py_None);
  Ref data = read_body(module, r, cnpj_limpo.get(), api_key.get());
  if (!data) return none_unless_error();
  Ref registrations = registrations_of(std::move(data));
  if (!registrations) return nullptr;

  Ref cnpj_formatado = sv::call_global(module, SV_NAME("formatar_cnpj"), {cnpj_limpo.get()});
  if (!cnpj_formatado) return nullptr;
  Ref inscricoes = registration_records(module, registrations.get());
  if (!inscricoes) return nullptr;
  Ref result(PyDict_New());
  if (!result) return nullptr;
  if (PyDict_SetItem(result.get(), SV_NAME("cnpj"), cnpj_formatado.get()) < 0 ||
      PyDict_SetItem(result.get(), SV_NAME("fonte"), SV_NAME("CNPJá")) < 0 ||
      PyDict_SetItem(result.get(), SV_NAME("inscricoes_estaduais"), inscricoes.get()) < 0)
    return nullptr;
  return result.release();
}

sv::Func buscar_ie_por_cnpj_def = {"buscar_ie_por_cnpj", buscar_ie_por_cnpj, {{"cnpj", sv::T::Str}},
    "\n"
    "    Buscar Inscrições Estaduais de um CNPJ via API CNPJá.\n"
    "\n"
    "    Requer env var ``CNPJA_API_KEY`` configurada.\n"
    "\n"
    "    Args:\n"
    "        cnpj: CNPJ com ou sem formatação.\n"
    "\n"
    "    Returns:\n"
    "        Dict com ``cnpj`` formatado, ``fonte`` e lista\n"
    "        ``inscricoes_estaduais``; ``None`` se CNPJ inválido,\n"
    "        credencial ausente, request falhou ou empresa não encontrada.\n"
    "\n"
    "    Exemplo:\n"
    "        >>> os.environ[\"CNPJA_API_KEY\"] = \"...\"\n"
    "        >>> dados = buscar_ie_por_cnpj(\"12.345.678/0001-99\")\n"
    "        >>> if dados:\n"
    "        ...     for ie in dados[\"inscricoes_estaduais\"]:\n"
    "        ...         print(ie[\"uf\"], ie[\"numero\"], ie[\"ativa\"])\n"
    "    "};

sv::Func normalize_registration_def = {
    "_normalize_registration", normalize_registration,
    {{"reg", sv::T::Dict}},
    "Converte um registro de IE da resposta CNPJá para o formato do módulo.\n\n"
    "    Returns:\n"
    "        Dict com ``uf``, ``numero``, ``tipo`` (\"IE\" quando ausente), ``ativa``\n"
    "        (bool), ``situacao`` e ``data_situacao``.\n"
    "    "};

namespace {


int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  if (!sv::bind_import(m, "logging")) return -1;
  if (!sv::bind_import(m, "os")) return -1;
  if (!sv::bind_from(m, "typing", {"Any", "Dict", "Optional"})) return -1;
  if (!sv::bind_import(m, "requests")) return -1;
  if (!sv::bind_from(m, "sorvane.contract.countries.br.cnpj",
                     {"formatar_cnpj", "limpar_cnpj", "validar_cnpj"}))
    return -1;

  Ref logging = sv::global(m, SV_NAME("logging"));
  if (!logging) return -1;
  Ref name(PyModule_GetNameObject(m));
  if (!name) return -1;
  Ref logger = sv::call_method(logging.get(), SV_NAME("getLogger"), {name.get()});
  if (!logger || !sv::bind(m, "logger", logger.get())) return -1;

  if (!sv::bind_str(m, "CNPJA_API_URL", "https://api.cnpja.com/office/{cnpj}")) return -1;
  if (PyModule_AddIntConstant(m, "REQUEST_TIMEOUT", 10) < 0) return -1;
  // The key's variable is named where every key variable is, for the key masking.
  Ref env_api_key = sv::import_from("sorvane._secrets", "ENV_CNPJA_API_KEY");
  if (!env_api_key || !sv::bind(m, "ENV_API_KEY", env_api_key.get())) return -1;
  if (!sv::bind_str(m, "DEFAULT_REGISTRATIONS_SCOPE", "BR")) return -1;

  if (!sv::bind_function(m, buscar_ie_por_cnpj_def)) return -1;
  if (!sv::bind_function(m, normalize_registration_def)) return -1;
  return 0;
}

}  // namespace
}  // namespace ie

SV_MODULE(ie, ie::exec_module,
          "Inscrições Estaduais (IE) de uma empresa, pelo CNPJ, via API CNPJá.")
