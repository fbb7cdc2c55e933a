// Module sorvane.contract.checker: loading, ContractChecker setup, constructor, properties, _log, shortcut.
#include "contract/checker/checker.hpp"

namespace checker {

using sv::Param;
using sv::T;

// ---------------------------------------------------------------------------
// Constructor
// ---------------------------------------------------------------------------

constexpr Param kInit[] = {
    {"country", T::Str},
    {"api_token", T::Str, true, true},
    {"openai_api_key", T::Str, true, true},
    {"provider", T::Str, true, true},
    {"azure_api_key", T::Str, true, true},
    {"azure_endpoint", T::Str, true, true},
    {"azure_deployment", T::Str, true, true},
    {"azure_api_version", T::Str, true},
    {"model", T::Str, true},
    {"verbose", T::Bool, true},
    {"usar_ai_search", T::Bool, true},
};

namespace {

PyObject* or_default(const Ref& given, PyObject* dflt) { return given ? given.get() : dflt; }

}  // namespace

PyObject* init(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  Ref a[std::size(kInit)];
  if (!sv::parse("__init__", kInit, args, nargs, kwnames, a)) return nullptr;
  PyObject* country = a[0].get();
  if (PyUnicode_GET_LENGTH(country) == 0) {
    PyErr_SetString(PyExc_ValueError, "country is required (e.g., country='BR')");
    return nullptr;
  }
  Ref get_adapter = sv::global(module, SV_NAME("get_adapter"));
  if (!get_adapter) return nullptr;
  Ref adapter = sv::call(get_adapter.get(), {country});
  if (!adapter || !set_attr(self, SV_NAME("adapter"), adapter.get())) return nullptr;

  if (!set_attr(self, SV_NAME("verbose"), or_default(a[9], Py_True))) return nullptr;
  if (!set_attr(self, SV_NAME("model"), or_default(a[8], SV_NAME("gpt-4o")))) return nullptr;
  if (!set_attr(self, SV_NAME("usar_ai_search"), or_default(a[10], Py_True))) return nullptr;

  Ref auth_cls = sv::global(module, SV_NAME("SorvaneAuth"));
  if (!auth_cls) return nullptr;
  Ref auth = sv::call(auth_cls.get(), {},
                      {{"api_token", or_default(a[1], Py_None)},
                       {"openai_api_key", or_default(a[2], Py_None)},
                       {"provider", or_default(a[3], Py_None)},
                       {"azure_api_key", or_default(a[4], Py_None)},
                       {"azure_endpoint", or_default(a[5], Py_None)},
                       {"azure_deployment", or_default(a[6], Py_None)},
                       {"azure_api_version", or_default(a[7], SV_NAME("2024-02-15-preview"))}});
  if (!auth || !set_attr(self, SV_NAME("_auth"), auth.get())) return nullptr;

  int has_key = attr_true(auth.get(), SV_NAME("has_api_key"));
  if (has_key < 0) return nullptr;
  if (!has_key) {
    int azure = attr_true(auth.get(), SV_NAME("is_azure"));
    if (azure < 0) return nullptr;
    PyErr_SetString(PyExc_ValueError,
                    azure ? "Credenciais Azure não configuradas. Defina AZURE_API_KEY, "
                            "AZURE_API_ENDPOINT e AZURE_DEPLOYMENT_NAME."
                          : "OpenAI API key não configurada. Defina OPENAI_API_KEY ou passe "
                            "openai_api_key.");
    return nullptr;
  }
  if (!set_attr(self, SV_NAME("_client"), Py_None)) return nullptr;
  if (!set_attr(self, SV_NAME("_sorvane_available"), Py_None)) return nullptr;
  Py_RETURN_NONE;
}

const sv::MethodDef init_def = {
    "__init__", init,
    "__init__($self, country, api_token=None, openai_api_key=None, provider=None, "
    "azure_api_key=None, azure_endpoint=None, azure_deployment=None, "
    "azure_api_version='2024-02-15-preview', model='gpt-4o', verbose=True, "
    "usar_ai_search=True)\n--\n\n"};

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

PyObject* auth(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!sv::no_args("auth", args, nargs, kwnames)) return nullptr;
  return PyObject_GetAttr(self, SV_NAME("_auth"));
}

PyObject* token(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!sv::no_args("token", args, nargs, kwnames)) return nullptr;
  Ref a = attr(self, SV_NAME("_auth"));
  if (!a) return nullptr;
  return sv::check_return(sv::call_method(a.get(), SV_NAME("get_token"), {}).release(),
                          &PyUnicode_Type, "str");
}

PyObject* provider(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  if (!sv::no_args("provider", args, nargs, kwnames)) return nullptr;
  Ref a = attr(self, SV_NAME("_auth"));
  if (!a) return nullptr;
  return sv::check_return(PyObject_GetAttr(a.get(), SV_NAME("provider")), &PyUnicode_Type, "str");
}

const sv::MethodDef auth_def = {"auth", auth,
                                "auth($self)\n--\n\nRetorna o gerenciador de autenticação."};
const sv::MethodDef token_def = {"token", token,
                                 "token($self)\n--\n\nRetorna o token de autenticação atual."};
const sv::MethodDef provider_def = {
    "provider", provider, "provider($self)\n--\n\nRetorna o provider configurado (openai ou azure)."};

// ---------------------------------------------------------------------------
// Conditional log
// ---------------------------------------------------------------------------

constexpr Param kLog[] = {{"msg", T::Str}, {"emoji", T::Str, true}};

PyObject* log_(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse("_log", kLog, args, nargs, kwnames, a)) return nullptr;
  int verbose = attr_true(self, SV_NAME("verbose"));
  if (verbose < 0) return nullptr;
  if (verbose) {
    Ref line = concat({a[1] ? a[1].get() : SV_NAME("📋"), SV_NAME(" "), a[0].get()});
    if (!line || !print(module, line.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

const sv::MethodDef log__def = {"_log", log_, "_log($self, msg, emoji='\\U0001f4cb')\n--\n\nLog condicional."};

// ---------------------------------------------------------------------------
// Shortcut
// ---------------------------------------------------------------------------

namespace {

constexpr Param kVerificarContrato[] = {
    {"documento", T::Any},
    {"country", T::Str},
    {"openai_api_key", T::Str, true, true},
    {"verbose", T::Bool, true},
};

PyObject* verificar_contrato(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref a[4];
  if (!sv::parse("verificar_contrato", kVerificarContrato, args, nargs, kwnames, a))
    return nullptr;
  Ref cls = sv::global(module, SV_NAME("ContractChecker"));
  if (!cls) return nullptr;
  Ref checker = sv::call(cls.get(), {},
                         {{"country", a[1].get()},
                          {"openai_api_key", a[2] ? a[2].get() : Py_None},
                          {"verbose", a[3] ? a[3].get() : Py_True}});
  if (!checker) return nullptr;
  return sv::check_return(
      sv::call_method(checker.get(), SV_NAME("verificar"), {a[0].get()}).release(), &PyDict_Type,
      "dict");
}

PyMethodDef kVerificarContratoDef = {
    "verificar_contrato", sv::fn(verificar_contrato), METH_FASTCALL | METH_KEYWORDS,
    "verificar_contrato(documento, country, openai_api_key=None, verbose=True)\n--\n\n"
    "Função de conveniência para verificar um contrato.\n"
    "\n"
    "    Args:\n"
    "        documento: Caminho do PDF\n"
    "        country: Código do país (ex: \"BR\")\n"
    "        openai_api_key: Chave da API OpenAI (opcional se OPENAI_API_KEY definida)\n"
    "        verbose: Se deve exibir logs\n"
    "\n"
    "    Returns:\n"
    "        Resultado da verificação\n"
    "\n"
    "    Exemplo:\n"
    "        >>> from sorvane.contract import verificar_contrato\n"
    "        >>> resultado = verificar_contrato(\"contrato.pdf\", country=\"BR\")\n"
    "        >>> print(resultado[\"resultado_final\"])\n"
    "    "};

// ---------------------------------------------------------------------------
// Class and module
// ---------------------------------------------------------------------------

const char kClassDoc[] =
    "\n"
    "    Verificador de legitimidade de contratos comerciais brasileiros.\n"
    "\n"
    "    Usa o Sorvane para extrair do PDF as empresas, os signatários e os dados\n"
    "    gerais do contrato, valida cada empresa na Receita Federal (CNPJ, situação\n"
    "    cadastral, razão social e endereço) e cada signatário no quadro de sócios e\n"
    "    administradores (QSA), e dá o veredito APROVADO, REPROVADO ou PENDENTE.\n"
    "    Suporta OpenAI e Azure OpenAI como provider de linguagem.\n"
    "\n"
    "    Exemplo com OpenAI:\n"
    "        >>> checker = ContractChecker(country=\"BR\", openai_api_key=\"<sua chave>\")\n"
    "        >>> resultado = checker.verificar(\"contrato.pdf\")\n"
    "\n"
    "    Exemplo com Azure OpenAI:\n"
    "        >>> checker = ContractChecker(\n"
    "        ...     country=\"BR\",\n"
    "        ...     provider=\"azure\",\n"
    "        ...     azure_api_key=\"<sua chave>\",\n"
    "        ...     azure_endpoint=\"<endpoint do recurso Azure>\",\n"
    "        ...     azure_deployment=\"<nome do deployment>\",\n"
    "        ... )\n"
    "\n"
    "    Args:\n"
    "        country: Código do país do contrato (obrigatório, ex: \"BR\")\n"
    "        api_token: Token de autenticação do Sorvane (opcional)\n"
    "        openai_api_key: Chave da API OpenAI (ou OPENAI_API_KEY)\n"
    "        provider: \"openai\" ou \"azure\" (escolhido automaticamente se omitido)\n"
    "        azure_api_key: Chave do Azure OpenAI (ou AZURE_API_KEY)\n"
    "        azure_endpoint: Endpoint do Azure OpenAI (ou AZURE_API_ENDPOINT)\n"
    "        azure_deployment: Nome do deployment Azure (ou AZURE_DEPLOYMENT_NAME)\n"
    "        azure_api_version: Versão da API Azure (padrão \"2024-02-15-preview\")\n"
    "        model: Modelo usado na extração (padrão \"gpt-4o\")\n"
    "        verbose: Se deve exibir logs e o relatório\n"
    "        usar_ai_search: Mantido por compatibilidade; não altera a verificação\n"
    "    ";

bool make_checker_class(PyObject* m) {
  Ref init_m = sv::make_method(m, &init_def, kClass);
  Ref auth_p = sv::make_property(m, &auth_def, kClass);
  Ref token_p = sv::make_property(m, &token_def, kClass);
  Ref provider_p = sv::make_property(m, &provider_def, kClass);
  Ref log_m = sv::make_method(m, &log__def, kClass);
  Ref init_sorvane_m = sv::make_method(m, &init_sorvane_def, kClass);
  Ref setup_m = sv::make_method(m, &setup_questions_def, kClass);
  Ref normalizar_m = sv::make_method(m, &normalizar_texto_def, kClass);
  Ref comparar_m = sv::make_method(m, &comparar_nomes_def, kClass);
  Ref poder_m = sv::make_method(m, &verificar_poder_assinatura_def, kClass);
  Ref empresas_m = sv::make_method(m, &validar_empresas_def, kClass);
  Ref assinaturas_m = sv::make_method(m, &validar_assinaturas_def, kClass);
  Ref verificar_m = sv::make_method(m, &verificar_def, kClass);
  Ref relatorio_m = sv::make_method(m, &imprimir_relatorio_def, kClass);
  if (!init_m || !auth_p || !token_p || !provider_p || !log_m || !init_sorvane_m || !setup_m ||
      !normalizar_m || !comparar_m || !poder_m || !empresas_m || !assinaturas_m || !verificar_m ||
      !relatorio_m)
    return false;
  Ref cls = sv::make_class(m, kClass, nullptr, kClassDoc,
                           {{"__init__", init_m.get()},
                            {"auth", auth_p.get()},
                            {"token", token_p.get()},
                            {"provider", provider_p.get()},
                            {"_log", log_m.get()},
                            {"_init_sorvane", init_sorvane_m.get()},
                            {"_setup_questions", setup_m.get()},
                            {"_normalizar_texto", normalizar_m.get()},
                            {"_comparar_nomes", comparar_m.get()},
                            {"_verificar_poder_assinatura", poder_m.get()},
                            {"_validar_empresas", empresas_m.get()},
                            {"_validar_assinaturas", assinaturas_m.get()},
                            {"verificar", verificar_m.get()},
                            {"_imprimir_relatorio", relatorio_m.get()}});
  return cls && sv::bind(m, kClass, cls.get());
}

int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  if (!sv::bind_import(m, "unicodedata")) return -1;
  if (!sv::bind_from(m, "pathlib", {"Path"})) return -1;
  if (!sv::bind_from(m, "typing", {"List", "Optional", "Dict", "Any"})) return -1;
  if (!sv::bind_from(m, "sorvane.contract.auth", {"SorvaneAuth", "AuthenticatedClient"})) return -1;
  if (!sv::bind_from(m, "sorvane.contract.models",
                     {"EmpresaExtraida", "ExtracaoEmpresas", "AssinaturaExtraida",
                      "ExtracaoAssinaturas", "ExtracaoDadosContrato", "CampoVerificado",
                      "EmpresaVerificada", "AssinaturaVerificada", "ClassificacaoLegitimidade"}))
    return -1;
  if (!sv::bind_from(m, "sorvane.contract.countries.br.cnpj",
                     {"formatar_cnpj", "limpar_cnpj", "comparar_enderecos"}))
    return -1;
  if (!sv::bind_from(m, "sorvane.contract.registry", {"get_adapter"})) return -1;
  if (!sv::bind_from(m, "sorvane.contract.base", {"CountryAdapter"})) return -1;
  if (!make_checker_class(m)) return -1;
  if (!sv::bind_function(m, &kVerificarContratoDef)) return -1;
  return 0;
}

}  // namespace
}  // namespace checker

SV_MODULE(checker, checker::exec_module,
          "\nContractChecker - Verificador de Legitimidade de Contratos.\n\n"
          "Usa Sorvane para extrair dados e valida contra Receita Federal.\n")
