// Module sorvane.contract.checker: loading, ContractChecker setup, constructor, properties, _log, shortcut.
#include "contract/checker/checker.hpp"

namespace checker {

using sv::T;

// ---------------------------------------------------------------------------
// Constructor
// ---------------------------------------------------------------------------

// Defaults of the constructor, also named in the class documentation.
#define CHECKER_DEFAULT_AZURE_API_VERSION "2024-02-15-preview"
#define CHECKER_DEFAULT_MODEL "gpt-4o"

// Constructor of ContractChecker. It parses the eleven arguments into a[] in init_def order,
// rejects an empty country, then sets adapter, verbose, model, usar_ai_search and _auth on self,
// checks the credentials, and finally sets _client and _sorvane_available. Any failure returns
// nullptr with the error set, and attributes already assigned stay on self.
PyObject* init(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  Ref a[11];
  if (!sv::parse(init_def, args, nargs, kwnames, a)) return nullptr;
  PyObject* country = a[0].get();
  // Only an empty country is rejected here. Any other value goes on to get_adapter, and whatever
  // error that call raises comes back from the constructor.
  if (PyUnicode_GET_LENGTH(country) == 0) {
    PyErr_SetString(PyExc_ValueError, "country is required (e.g., country='BR')");
    return nullptr;
  }
  // get_adapter is read from the module's globals at each construction, so a rebinding of that
  // global is seen by later instances.
  Ref get_adapter = sv::global(module, SV_NAME("get_adapter"));
  if (!get_adapter) return nullptr;
  Ref adapter = sv::call(get_adapter.get(), {country});
  if (!adapter || !set_attr(self, SV_NAME("adapter"), adapter.get())) return nullptr;

  // The indices follow init_def, not the order of assignment: a[9] is verbose, a[8] is model and
  // a[10] is usar_ai_search. Reordering init_def's parameters shifts every index used here.
  if (!set_attr(self, SV_NAME("verbose"), a[9].get())) return nullptr;
  if (!set_attr(self, SV_NAME("model"), a[8].get())) return nullptr;
  if (!set_attr(self, SV_NAME("usar_ai_search"), a[10].get())) return nullptr;

  Ref auth_cls = sv::global(module, SV_NAME("SorvaneAuth"));
  if (!auth_cls) return nullptr;
  // a[1] through a[7] are passed to SorvaneAuth by keyword, under the same names they have in
  // init_def.
  Ref auth = sv::call(auth_cls.get(), {},
                      {{"api_token", a[1].get()},
                       {"openai_api_key", a[2].get()},
                       {"provider", a[3].get()},
                       {"azure_api_key", a[4].get()},
                       {"azure_endpoint", a[5].get()},
                       {"azure_deployment", a[6].get()},
                       {"azure_api_version", a[7].get()}});
  if (!auth || !set_attr(self, SV_NAME("_auth"), auth.get())) return nullptr;

  // attr_true gives 1, 0 or -1. The check runs after _auth is already set, so a constructor that
  // fails for missing credentials still leaves _auth on self. is_azure is read only to choose
  // which message to raise.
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
  // This line is reached only when has_api_key is true. Both attributes start as None.
  if (!set_attr(self, SV_NAME("_client"), Py_None)) return nullptr;
  if (!set_attr(self, SV_NAME("_sorvane_available"), Py_None)) return nullptr;
  Py_RETURN_NONE;
}

// The order of this list fixes the a[] indices used by init. azure_api_version and model take
// their defaults from the same macros that kClassDoc splices into its text, so the documented
// defaults and the real ones cannot drift apart.
sv::Method init_def = {"__init__", init,
                       {{"country", sv::T::Str},
                        {"api_token", sv::T::Str, nullptr, true},
                        {"openai_api_key", sv::T::Str, nullptr, true},
                        {"provider", sv::T::Str, nullptr, true},
                        {"azure_api_key", sv::T::Str, nullptr, true},
                        {"azure_endpoint", sv::T::Str, nullptr, true},
                        {"azure_deployment", sv::T::Str, nullptr, true},
                        {"azure_api_version", sv::T::Str, CHECKER_DEFAULT_AZURE_API_VERSION},
                        {"model", sv::T::Str, CHECKER_DEFAULT_MODEL},
                        {"verbose", sv::T::Bool, true},
                        {"usar_ai_search", sv::T::Bool, true}}};

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

PyObject* auth(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Takes no arguments and returns the _auth attribute, with no check of its type.
  if (!sv::no_args(auth_def.name, args, nargs, kwnames)) return nullptr;
  return PyObject_GetAttr(self, SV_NAME("_auth"));
}

PyObject* token(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!sv::no_args(token_def.name, args, nargs, kwnames)) return nullptr;
  Ref a = attr(self, SV_NAME("_auth"));
  if (!a) return nullptr;
  // get_token is called on _auth at each read. Its result is released to check_return, with str
  // named as the required type.
  return sv::check_return(sv::call_method(a.get(), SV_NAME("get_token"), {}).release(),
                          &PyUnicode_Type, "str");
}

PyObject* provider(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  if (!sv::no_args(provider_def.name, args, nargs, kwnames)) return nullptr;
  Ref a = attr(self, SV_NAME("_auth"));
  if (!a) return nullptr;
  // Unlike token, this reads the provider attribute of _auth rather than calling a method on it.
  // The result is still checked for str.
  return sv::check_return(PyObject_GetAttr(a.get(), SV_NAME("provider")), &PyUnicode_Type, "str");
}

sv::Method auth_def = {"auth", auth, {}, "Retorna o gerenciador de autenticação.",
                       sv::Method::Kind::Property};
sv::Method token_def = {"token", token, {}, "Retorna o token de autenticação atual.",
                        sv::Method::Kind::Property};
sv::Method provider_def = {"provider", provider, {},
                           "Retorna o provider configurado (openai ou azure).",
                           sv::Method::Kind::Property};

// ---------------------------------------------------------------------------
// Conditional log
// ---------------------------------------------------------------------------

PyObject* log_(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  Ref a[2];
  if (!sv::parse(log__def, args, nargs, kwnames, a)) return nullptr;
  // verbose is read from self at each call, so assigning checker.verbose after construction turns
  // logging on or off.
  int verbose = attr_true(self, SV_NAME("verbose"));
  if (verbose < 0) return nullptr;
  if (verbose) {
    // The line is the emoji, a space, then the message, because a[0] is msg and a[1] is emoji. For
    // example, _log("Iniciando") prints the default emoji followed by " Iniciando".
    Ref line = concat({a[1].get(), SV_NAME(" "), a[0].get()});
    if (!line || !print(module, line.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

sv::Method log__def = {"_log", log_, {{"msg", sv::T::Str}, {"emoji", sv::T::Str, "📋"}},
                       "Log condicional."};

// ---------------------------------------------------------------------------
// Shortcut
// ---------------------------------------------------------------------------

namespace {

// This declaration lets verificar_contrato pass kVerificarContratoDef to parse before the
// definition appears below.
extern sv::Func kVerificarContratoDef;

PyObject* verificar_contrato(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Ref a[4];
  if (!sv::parse(kVerificarContratoDef, args, nargs, kwnames, a))
    return nullptr;
  // ContractChecker is looked up in the module's globals at each call, so whatever class is bound
  // there gets constructed.
  Ref cls = sv::global(module, SV_NAME("ContractChecker"));
  if (!cls) return nullptr;
  // Only country, openai_api_key and verbose are passed to the constructor; every other
  // constructor argument keeps its default.
  Ref checker = sv::call(cls.get(), {},
                         {{"country", a[1].get()},
                          {"openai_api_key", a[2].get()},
                          {"verbose", a[3].get()}});
  if (!checker) return nullptr;
  // documento (a[0]) is passed to verificar positionally, and the result is checked for dict.
  return sv::check_return(
      sv::call_method(checker.get(), SV_NAME("verificar"), {a[0].get()}).release(), &PyDict_Type,
      "dict");
}

sv::Func kVerificarContratoDef = {
    "verificar_contrato", verificar_contrato,
    {{"documento", sv::T::Any},
     {"country", sv::T::Str},
     {"openai_api_key", sv::T::Str, nullptr, true},
     {"verbose", sv::T::Bool, true}},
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
    "        azure_api_version: Versão da API Azure (padrão \"" CHECKER_DEFAULT_AZURE_API_VERSION
    "\")\n"
    "        model: Modelo usado na extração (padrão \"" CHECKER_DEFAULT_MODEL "\")\n"
    "        verbose: Se deve exibir logs e o relatório\n"
    "        usar_ai_search: Mantido por compatibilidade; não altera a verificação\n"
    "    ";

// Every entry is declared by CHECKER_METHOD in checker.hpp. This list alone decides which methods
// and properties the class gets, under the name kClass.
const sv::Class kCheckerClass = {
    kClass, kClassDoc,
    {&init_def, &auth_def, &token_def, &provider_def, &log__def, &init_sorvane_def,
     &setup_questions_def, &normalizar_texto_def, &comparar_nomes_def,
     &verificar_poder_assinatura_def, &validar_empresas_def, &validar_assinaturas_def,
     &verificar_def, &imprimir_relatorio_def}};

// Runs when the module is executed. Each step returns -1 on failure and skips the steps after it.
// The imports are bound as module globals because init, verificar_contrato and fold_in look up
// names such as get_adapter, SorvaneAuth, ContractChecker and unicodedata there at call time.
int exec_module(PyObject* m) {
  if (!sv::ready()) return -1;
  // fold_in looks up unicodedata in the module for any text that is not ASCII, so normalizar_texto
  // needs this binding.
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
                     {"formatar_cnpj", "limpar_cnpj", "comparar_enderecos",
                      "comparar_partes_endereco"}))
    return -1;
  if (!sv::bind_from(m, "sorvane.contract.countries.br.razao_social", {"nucleo"})) return -1;
  if (!sv::bind_from(m, "sorvane.contract.registry", {"get_adapter"})) return -1;
  if (!sv::bind_from(m, "sorvane.contract.base", {"CountryAdapter"})) return -1;
  // The class is bound first, then the two module functions verificar_contrato and
  // resultado_pendente.
  if (!sv::bind_class(m, kCheckerClass)) return -1;
  if (!sv::bind_function(m, kVerificarContratoDef)) return -1;
  if (!sv::bind_function(m, resultado_pendente_def)) return -1;
  return 0;
}

}  // namespace
}  // namespace checker

// Defines the checker module, with exec_module as its execution step and this text as its
// docstring.
SV_MODULE(checker, checker::exec_module,
          "\nContractChecker - Verificador de Legitimidade de Contratos.\n\n"
          "Usa Sorvane para extrair dados e valida contra Receita Federal.\n")
