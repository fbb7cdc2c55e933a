// Module sorvane.contract.countries.br.ie: the CNPJá lookup of a company's state
// registrations, the registration records, and the module's exec step.
#include "contract/countries/br/ie/ie.hpp"

namespace ie {

using sv::Ref;

namespace {

constexpr sv::Param kCnpjParam[] = {{"cnpj", sv::T::Str}};
constexpr sv::Param kRegParam[] = {{"reg", sv::T::Dict}};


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
  if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) return -1;
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
    if (PyUnicode_READ(kind, data, i) > 0xFF) return i;
  return -1;
}

PyObject* normalize_registration(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse("_normalize_registration", kRegParam, args, nargs, kwnames, a)) return nullptr;
  return registration_record(a[0].get()).release();
}

PyObject* buscar_ie_por_cnpj(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref a[1];
  if (!sv::parse("buscar_ie_por_cnpj", kCnpjParam, args, nargs, kwnames, a)) return nullptr;
  PyObject* cnpj = a[0].get();

  Ref valido = sv::call_global(module, SV_NAME("validar_cnpj"), {cnpj});
  if (!valido) return nullptr;
  int t = PyObject_IsTrue(valido.get());
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;

  // The access key, read from the environment at each call.
  Ref env_name = sv::global(module, SV_NAME("ENV_API_KEY"));
  if (!env_name) return nullptr;
  Ref os = sv::global(module, SV_NAME("os"));
  if (!os) return nullptr;
  Ref environ(PyObject_GetAttr(os.get(), SV_NAME("environ")));
  if (!environ) return nullptr;
  Ref api_key = sv::call_method(environ.get(), SV_NAME("get"), {env_name.get()});
  if (!api_key) return nullptr;
  t = PyObject_IsTrue(api_key.get());
  if (t < 0) return nullptr;
  if (!t) {
    if (!sv::log(module, "warning", SV_NAME("%s not set; skipping CNPJá IE lookup"),
                 {env_name.get()}))
      return nullptr;
    Py_RETURN_NONE;
  }

  if (!PyUnicode_Check(api_key.get())) {
    PyErr_Format(PyExc_TypeError, "%U must be a str, not %.200s", env_name.get(),
                 Py_TYPE(api_key.get())->tp_name);
    return nullptr;
  }
  Py_ssize_t bad = non_latin1(api_key.get());
  if (bad >= 0) {
    // Never quote the key: only where the offending character is.
    Ref head(PyUnicode_FromString(" inválida: o caractere na posição "));
    Ref tail(PyUnicode_FromString(
        " está fora do Latin-1 e não pode ir num cabeçalho HTTP (a chave não é mostrada)"));
    if (!head || !tail) return nullptr;
    Ref msg(PyUnicode_FromFormat("%U%U%zd%U", env_name.get(), head.get(), bad + 1, tail.get()));
    if (!msg) return nullptr;
    PyErr_SetObject(PyExc_ValueError, msg.get());
    return nullptr;
  }

  Ref cnpj_limpo = sv::call_global(module, SV_NAME("limpar_cnpj"), {cnpj});
  if (!cnpj_limpo) return nullptr;
  Ref url_template = sv::global(module, SV_NAME("CNPJA_API_URL"));
  if (!url_template) return nullptr;
  Ref format(PyObject_GetAttr(url_template.get(), SV_NAME("format")));
  if (!format) return nullptr;
  Ref url = sv::call(format.get(), {}, {{"cnpj", cnpj_limpo.get()}});
  if (!url) return nullptr;
  Ref headers(PyDict_New());
  if (!headers || PyDict_SetItem(headers.get(), SV_NAME("Authorization"), api_key.get()) < 0)
    return nullptr;
  Ref scope = sv::global(module, SV_NAME("DEFAULT_REGISTRATIONS_SCOPE"));
  if (!scope) return nullptr;
  Ref params(PyDict_New());
  if (!params || PyDict_SetItem(params.get(), SV_NAME("registrations"), scope.get()) < 0)
    return nullptr;
  Ref timeout = sv::global(module, SV_NAME("REQUEST_TIMEOUT"));
  if (!timeout) return nullptr;

  Ref requests = sv::global(module, SV_NAME("requests"));
  if (!requests) return nullptr;
  Ref get(PyObject_GetAttr(requests.get(), SV_NAME("get")));
  if (!get) return nullptr;
  // The shared bounded reader: a total deadline of REQUEST_TIMEOUT from here, a
  // streamed and capped body.
  Ref helper = sv::import("sorvane._http");
  if (!helper) return nullptr;
  Ref deadline = sv::call_method(helper.get(), SV_NAME("deadline"), {timeout.get()});
  if (!deadline) return nullptr;
  Ref response = sv::call(get.get(), {url.get()},
                          {{"headers", headers.get()},
                           {"params", params.get()},
                           {"timeout", timeout.get()},
                           {"stream", Py_True}});
  if (!response) return request_failed(module, cnpj_limpo.get(), api_key.get());

  Ref status(PyObject_GetAttr(response.get(), SV_NAME("status_code")));
  if (!status) return nullptr;
  t = compare_int(status.get(), 200, Py_NE);
  if (t < 0) return nullptr;
  if (t && !sv::call_method(helper.get(), SV_NAME("discard"), {response.get()})) return nullptr;
  t = compare_int(status.get(), 404, Py_EQ);
  if (t < 0) return nullptr;
  if (t) Py_RETURN_NONE;
  t = compare_int(status.get(), 200, Py_NE);
  if (t < 0) return nullptr;
  if (t) {
    if (!sv::log(module, "warning", SV_NAME("CNPJá returned HTTP %s for %s"),
                 {status.get(), cnpj_limpo.get()}))
      return nullptr;
    Py_RETURN_NONE;
  }

  Ref data = sv::call_method(helper.get(), SV_NAME("read_json"), {response.get(), deadline.get()});
  if (!data) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError))  // the body could not be read in bounds
      return request_failed(module, cnpj_limpo.get(), api_key.get());
    Ref exc(PyErr_GetRaisedException());
    Ref text = masked_text(exc.get(), api_key.get());
    if (!text || !sv::log(module, "warning", SV_NAME("CNPJá returned non-JSON for %s: %s"),
                          {cnpj_limpo.get(), text.get()}))
      return sv::raise_in_handler(std::move(exc));
    Py_RETURN_NONE;
  }
  t = PyObject_IsTrue(data.get());
  if (t < 0) return nullptr;
  if (!t) {
    data = Ref(PyDict_New());
    if (!data) return nullptr;
  }
  Ref registrations = sv::get(data.get(), SV_NAME("registrations"));
  if (!registrations) return nullptr;
  t = PyObject_IsTrue(registrations.get());
  if (t < 0) return nullptr;
  if (!t) {
    registrations = Ref(PyList_New(0));
    if (!registrations) return nullptr;
  }

  Ref cnpj_formatado = sv::call_global(module, SV_NAME("formatar_cnpj"), {cnpj_limpo.get()});
  if (!cnpj_formatado) return nullptr;
  Ref inscricoes(PyList_New(0));
  if (!inscricoes) return nullptr;
  Ref it(PyObject_GetIter(registrations.get()));
  if (!it) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref reg(raw);
    Ref normalize = sv::global(module, SV_NAME("_normalize_registration"));
    if (!normalize) return nullptr;
    Ref rec;
    if (sv::is_native(normalize.get(), sv::fn(normalize_registration))) {
      if (!PyDict_CheckExact(reg.get())) {
        sv::arg_type_error("reg", "dict", reg.get());
        return nullptr;
      }
      rec = registration_record(reg.get());
    } else {
      rec = Ref(PyObject_CallOneArg(normalize.get(), reg.get()));
    }
    if (!rec || PyList_Append(inscricoes.get(), rec.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;

  Ref result(PyDict_New());
  if (!result) return nullptr;
  if (PyDict_SetItem(result.get(), SV_NAME("cnpj"), cnpj_formatado.get()) < 0 ||
      PyDict_SetItem(result.get(), SV_NAME("fonte"), SV_NAME("CNPJá")) < 0 ||
      PyDict_SetItem(result.get(), SV_NAME("inscricoes_estaduais"), inscricoes.get()) < 0)
    return nullptr;
  return result.release();
}

PyMethodDef buscar_ie_por_cnpj_def = {
    "buscar_ie_por_cnpj", sv::fn(buscar_ie_por_cnpj), METH_FASTCALL | METH_KEYWORDS,
    "buscar_ie_por_cnpj(cnpj)\n--\n\n"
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

PyMethodDef normalize_registration_def = {
    "_normalize_registration", sv::fn(normalize_registration), METH_FASTCALL | METH_KEYWORDS,
    "_normalize_registration(reg)\n--\n\n"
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
  if (!sv::bind_str(m, "ENV_API_KEY", "CNPJA_API_KEY")) return -1;
  if (!sv::bind_str(m, "DEFAULT_REGISTRATIONS_SCOPE", "BR")) return -1;

  if (!sv::bind_function(m, &buscar_ie_por_cnpj_def)) return -1;
  if (!sv::bind_function(m, &normalize_registration_def)) return -1;
  return 0;
}

}  // namespace
}  // namespace ie

SV_MODULE(ie, ie::exec_module,
          "Inscrições Estaduais (IE) de uma empresa, pelo CNPJ, via API CNPJá.")
