// Module sorvane.contract.countries.br.cnpj: exec step (names bound in module order)
// and the small helpers the lookup and search files share.
#include "contract/countries/br/cnpj/cnpj.hpp"
#include "contract/countries/br/cnpj/outcome.hpp"

namespace cnpj {

using sv::Ref;

PyObject* service_failure(PyObject* module, PyObject* warn_fmt, PyObject* error_fmt,
                          PyObject* subject) {
  // Takes the exception out of the error indicator, so this must run while one is raised; the
  // indicator stays clear while the logging calls below run.
  Ref exc(PyErr_GetRaisedException());
  Ref requests = sv::global(module, SV_NAME("requests"));
  // If `requests` or its `RequestException` cannot be resolved, the original exception goes to
  // sv::raise_in_handler instead of being logged.
  if (!requests) return sv::raise_in_handler(std::move(exc));
  Ref base(PyObject_GetAttr(requests.get(), SV_NAME("RequestException")));
  if (!base) return sv::raise_in_handler(std::move(exc));
  // These two are checked before the generic Exception test because both are Exception subclasses;
  // swapping the tests would log network errors at ERROR level.
  if (PyErr_GivenExceptionMatches(exc.get(), base.get()) ||
      PyErr_GivenExceptionMatches(exc.get(), PyExc_ValueError)) {
    if (!sv::log(module, "warning", warn_fmt, {subject, exc.get()}))
      return sv::raise_in_handler(std::move(exc));
    Py_RETURN_NONE;
  }
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
    // The exception object is passed as an extra argument so the ERROR entry carries its
    // traceback, while the WARNING entry shows it only as a `%s` argument.
    if (!sv::log(module, "error", error_fmt, {subject}, exc.get()))
      return sv::raise_in_handler(std::move(exc));
    Py_RETURN_NONE;
  }
  // A BaseException that is not an Exception (KeyboardInterrupt, SystemExit) is raised again
  // unchanged; release() hands the reference over, since the call steals it.
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

// A false result leaves the Python error set for the caller to propagate.
bool set_key(PyObject* record, PyObject* key, PyObject* value) {
  return PyObject_SetItem(record, key, value) == 0;
}

namespace {

// These nine names, in this order, become `__all__`; underscore helpers, calcular_digito_cnpj and
// the consultar_cnpj_online alias are bound but left out.
const char* const kAll[] = {"limpar_cnpj",          "validar_cnpj", "formatar_cnpj",
                            "consultar_cnpj",       "buscar_cnpj_por_nome",
                            "buscar_empresa",       "buscar_empresa_completo",
                            "comparar_enderecos",   "comparar_partes_endereco"};


// Each failing step returns -1 with a Python error set; steps run in order because later ones read
// globals bound by earlier ones (`re`, `logging`).
int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  if (!sv::watch_globals(m)) return -1;  // the number rules cache checks of their globals
  if (!sv::bind_import(m, "logging")) return -1;
  if (!sv::bind_import(m, "re")) return -1;
  if (!sv::bind_import(m, "unicodedata")) return -1;
  if (!sv::bind_from(m, "typing", {"Dict", "List", "Optional", "Any", "Tuple"})) return -1;
  if (!sv::bind_import(m, "requests")) return -1;
  {
    Ref re = sv::global(m, "re");
    if (!re) return -1;
    // Runs only after `re` is bound, so the cleaner can later check that the module's `re` is
    // still this object.
    set_re_module(re.get());
  }

  Ref logging = sv::global(m, "logging");
  if (!logging) return -1;
  // The logger is named after the module's own `__name__`.
  Ref name(PyModule_GetNameObject(m));
  if (!name) return -1;
  Ref logger = sv::call_method(logging.get(), SV_NAME("getLogger"), {name.get()});
  if (!logger || !sv::bind(m, "logger", logger.get())) return -1;

  Ref all(PyList_New(0));
  if (!all) return -1;
  for (const char* n : kAll) {
    if (PyList_Append(all.get(), sv::intern(n)) < 0) return -1;
  }
  if (!sv::bind(m, "__all__", all.get())) return -1;

  if (!sv::bind_str(m, "BRASIL_API_URL", "https://brasilapi.com.br/api/cnpj/v1/{cnpj}")) return -1;
  if (!sv::bind_str(m, "RECEITA_WS_URL", "https://receitaws.com.br/v1/cnpj/{cnpj}")) return -1;
  if (PyModule_AddIntConstant(m, "REQUEST_TIMEOUT", 10) < 0) return -1;
  if (!sv::bind_str(m, "CASADOSDADOS_API", "https://api.casadosdados.com.br/v2/public/cnpj/search"))
    return -1;

  if (!sv::bind_function(m, limpar_cnpj_def)) return -1;
  if (!sv::bind_function(m, calcular_digito_cnpj_def)) return -1;
  if (!sv::bind_function(m, validar_cnpj_def)) return -1;
  if (!sv::bind_function(m, formatar_cnpj_def)) return -1;
  if (!sv::bind_function(m, consultar_brasil_api_def)) return -1;
  if (!sv::bind_function(m, consultar_receita_ws_def)) return -1;
  {
    // One function object under two names; rebinding either name later does not change the other.
    Ref consultar = sv::make_function(m, consultar_cnpj_def);
    if (!consultar || !sv::bind(m, "consultar_cnpj", consultar.get()) ||
        !sv::bind(m, "consultar_cnpj_online", consultar.get()))
      return -1;
  }
  if (!sv::bind_function(m, buscar_cnpj_por_nome_def)) return -1;
  if (!sv::bind_function(m, buscar_empresa_def)) return -1;
  if (!sv::bind_function(m, buscar_empresa_completo_def)) return -1;

  if (!sv::bind_function(m, normalizar_endereco_def)) return -1;
  Ref threshold(PyFloat_FromDouble(kDefaultAddressThreshold));
  if (!threshold || !sv::bind(m, "DEFAULT_ADDRESS_SIMILARITY_THRESHOLD", threshold.get()))
    return -1;
  if (!sv::bind_function(m, comparar_enderecos_def)) return -1;
  if (!sv::bind_function(m, comparar_partes_endereco_def)) return -1;
  // For the country adapter: the lookups that tell "not found" from "could not ask".
  if (!sv::bind_function(m, consultar_cnpj_estrito_def)) return -1;
  if (!sv::bind_function(m, buscar_cnpj_por_nome_estrito_def)) return -1;
  return 0;
}

}  // namespace
}  // namespace cnpj

SV_MODULE(cnpj, cnpj::exec_module,
          "Registro de CNPJ: limpeza, validação e formatação, consulta online (BrasilAPI e "
          "ReceitaWS), busca de empresas e comparação de endereços.")
