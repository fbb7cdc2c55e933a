// ContractChecker engine start-up: the once-only _init_sorvane and the questions of _setup_questions.
#include "contract/checker/checker.hpp"

#include <iterator>

namespace checker {

namespace {

// The guarded part of the start-up: engine import, keywords, construction and the
// questions. False with the exception set when any of it fails.
bool start_engine(PyObject* self) {
  // Any failure here returns false with the exception still set, and init_sorvane decides whether
  // to catch it.
  Ref engine_cls = sv::import_from("sorvane", "Sorvane");
  if (!engine_cls) return false;
  Ref auth = attr(self, SV_NAME("_auth"));
  if (!auth) return false;
  // The keywords come from the auth object and must be a mapping, because model and verbose are
  // written into it by item assignment, overriding any keys of those names the auth object
  // supplied.
  Ref kwargs = sv::call_method(auth.get(), SV_NAME("get_sorvane_kwargs"), {});
  if (!kwargs || !check_mapping(kwargs.get())) return false;
  Ref model = attr(self, SV_NAME("model"));
  if (!model || PyObject_SetItem(kwargs.get(), SV_NAME("model"), model.get()) < 0) return false;
  Ref verbose = attr(self, SV_NAME("verbose"));
  if (!verbose || PyObject_SetItem(kwargs.get(), SV_NAME("verbose"), verbose.get()) < 0)
    return false;
  // _client must be set before _setup_questions runs, since setup_questions reads self._client to
  // register each question.
  Ref client = call_with_mapping(engine_cls.get(), kwargs.get());
  if (!client || !set_attr(self, SV_NAME("_client"), client.get())) return false;
  if (!sv::call_method(self, SV_NAME("_setup_questions"), {})) return false;
  // The flag becomes True only after every step succeeded, so a failure midway leaves it None for
  // init_sorvane to handle.
  return set_attr(self, SV_NAME("_sorvane_available"), Py_True);
}

}  // namespace

// Returns the cached _sorvane_available when it is not None. Otherwise it checks the auth object,
// starts the engine, and records True or False, so later calls skip the whole start-up.
PyObject* init_sorvane(PyObject*, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  if (!sv::no_args(init_sorvane_def.name, args, nargs, kwnames)) return nullptr;
  // _sorvane_available works as a three-state cache: None means not tried yet, and any other value
  // is returned as it stands, without logging again.
  Ref state = attr(self, SV_NAME("_sorvane_available"));
  if (!state) return nullptr;
  if (state.get() != Py_None) return state.release();

  Ref auth = attr(self, SV_NAME("_auth"));
  if (!auth) return nullptr;
  int available = attr_true(auth.get(), SV_NAME("is_sorvane_available"));
  if (available < 0) return nullptr;
  // An unavailable engine is logged once and remembered as False, so later calls return False
  // straight from the cache above.
  if (!available) {
    if (!log(self, SV_NAME("Sorvane não disponível. Instale com: pip install sorvane"),
             SV_NAME("⚠️")))
      return nullptr;
    if (!set_attr(self, SV_NAME("_sorvane_available"), Py_False)) return nullptr;
    Py_RETURN_FALSE;
  }

  if (start_engine(self)) Py_RETURN_TRUE;
  // Only Exception subclasses are caught. Others, such as KeyboardInterrupt, propagate with
  // _sorvane_available still None, so a later call attempts the start-up again.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  // except Exception as exc: report it and remember the failure.
  Ref exc(PyErr_GetRaisedException());
  // The caught exception becomes the handled exception while reporting, as inside a Python except
  // block, so an error raised by the logging gets it as context. The previous handled exception, a
  // new reference, is restored and released afterwards.
  PyObject* outer = PyErr_GetHandledException();
  PyErr_SetHandledException(exc.get());
  bool ok = false;
  {
    Ref exc_text(PyObject_Str(exc.get()));
    Ref msg = exc_text ? concat({SV_NAME("Erro ao inicializar Sorvane: "), exc_text.get()}) : Ref();
    ok = msg && log(self, msg.get(), SV_NAME("❌")) &&
         set_attr(self, SV_NAME("_sorvane_available"), Py_False);
  }
  PyErr_SetHandledException(outer);
  Py_XDECREF(outer);
  // If logging or setting the flag fails, that new error propagates instead of returning False.
  if (!ok) return nullptr;
  Py_RETURN_FALSE;
}

sv::Method init_sorvane_def = {"_init_sorvane", init_sorvane, {},
    "Inicializa Sorvane se disponível."};

// ---------------------------------------------------------------------------
// Questions
// ---------------------------------------------------------------------------

namespace {

// id is used for both the config id and its tag. keywords points to a static array of nkeywords
// entries, and response_model is looked up by name among the module globals when the questions are
// set up.
struct QuestionDef {
  const char* id;  // also the tag
  const char* name;
  const char* system_prompt;
  const char* user_prompt;
  const char* const* keywords;
  Py_ssize_t nkeywords;
  const char* response_model;  // module global
};

const char* const kEmpresasKw[] = {"cnpj",     "contratante",  "contratada", "inscrita",
                                   "razão social", "ltda", "s/a"};
const char* const kAssinaturasKw[] = {"assinatura",    "assinado",   "certificado",
                                      "representante", "testemunha", "cpf"};
const char* const kDadosKw[] = {"contrato", "objeto", "vigência", "valor", "cláusula", "foro"};

// The questions are registered on the client in this order. Each user prompt keeps its {texto}
// placeholder unfilled here.
const QuestionDef kQuestions[] = {
    {"empresas", "Empresas do Contrato",
     "Você é um especialista em análise de contratos brasileiros.\n"
     "Extraia TODAS as empresas mencionadas com CNPJ, razão social e papel no contrato.\n"
     "\n"
     "REGRAS:\n"
     "1. CNPJ deve ter 14 dígitos (com ou sem formatação)\n"
     "2. Identifique claramente: contratante (quem paga) vs contratada (quem presta serviço)\n"
     "3. Extraia TODAS as empresas, incluindo intervenientes e fiadoras",
     "Analise o contrato e extraia todas as empresas:\n"
     "\n"
     "{texto}\n"
     "\n"
     "Para cada empresa extraia: CNPJ, razão social, nome fantasia, endereço e papel no contrato.",
     kEmpresasKw, static_cast<Py_ssize_t>(std::size(kEmpresasKw)), "ExtracaoEmpresas"},
    {"assinaturas", "Assinaturas do Contrato",
     "Você é um especialista em análise de contratos.\n"
     "Extraia TODAS as pessoas físicas que assinaram ou são representantes.\n"
     "\n"
     "ONDE PROCURAR:\n"
     "1. Bloco de assinaturas no final\n"
     "2. Cláusula de representação legal\n"
     "3. Qualificação das partes\n"
     "4. Cláusula de NOTIFICAÇÕES\n"
     "5. Assinaturas digitais\n"
     "6. Testemunhas",
     "Extraia todas as pessoas físicas mencionadas como representantes:\n"
     "\n"
     "{texto}\n"
     "\n"
     "Para cada pessoa extraia: nome completo, cargo, CPF (se houver), empresa que representa.",
     kAssinaturasKw, static_cast<Py_ssize_t>(std::size(kAssinaturasKw)), "ExtracaoAssinaturas"},
    {"dados_contrato", "Dados do Contrato",
     "Você é um especialista em análise de contratos.\n"
     "Extraia os dados gerais do contrato.",
     "Extraia os dados gerais do contrato:\n"
     "\n"
     "{texto}\n"
     "\n"
     "Extraia: tipo de contrato, objeto, data, vigência, valor, foro.",
     kDadosKw, static_cast<Py_ssize_t>(std::size(kDadosKw)), "ExtracaoDadosContrato"},
};

// PyList_SET_ITEM steals each new string. If a conversion fails midway, the list is released with
// its remaining slots still NULL, which list deallocation tolerates.
Ref str_list(const char* const* items, Py_ssize_t n) {
  Ref lst(PyList_New(n));
  if (!lst) return {};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* s = PyUnicode_FromString(items[i]);
    if (s == nullptr) return {};
    PyList_SET_ITEM(lst.get(), i, s);
  }
  return lst;
}

}  // namespace

PyObject* setup_questions(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  if (!sv::no_args(setup_questions_def.name, args, nargs, kwnames)) return nullptr;
  Ref question_cls = sv::import_from("sorvane", "Question");
  if (!question_cls) return nullptr;
  Ref config_cls = sv::import_from("sorvane", "QuestionConfig");
  if (!config_cls) return nullptr;
  // A failure in any iteration returns at once, and the questions already passed to add_question
  // stay registered on the client.
  for (const QuestionDef& q : kQuestions) {
    Ref id(PyUnicode_FromString(q.id));
    Ref name(PyUnicode_FromString(q.name));
    if (!id || !name) return nullptr;
    // The same str object serves as both the id and the tag.
    Ref config = sv::call(config_cls.get(), {}, {{"id", id.get()}, {"name", name.get()}, {"tag", id.get()}});
    if (!config) return nullptr;
    Ref keywords = str_list(q.keywords, q.nkeywords);
    if (!keywords) return nullptr;
    Ref system_prompt(PyUnicode_FromString(q.system_prompt));
    Ref user_prompt(PyUnicode_FromString(q.user_prompt));
    if (!system_prompt || !user_prompt) return nullptr;
    // A response model that is missing from the module globals aborts the setup at this question.
    Ref model = sv::global(module, q.response_model);
    if (!model) return nullptr;
    Ref question = sv::call(question_cls.get(), {},
                            {{"config", config.get()},
                             {"system_prompt", system_prompt.get()},
                             {"user_prompt", user_prompt.get()},
                             {"keywords", keywords.get()},
                             {"response_model", model.get()}});
    if (!question) return nullptr;
    // _client is read again on each iteration rather than once before the loop.
    Ref client = attr(self, SV_NAME("_client"));
    if (!client) return nullptr;
    if (!sv::call_method(client.get(), SV_NAME("add_question"), {question.get()})) return nullptr;
  }
  Py_RETURN_NONE;
}

sv::Method setup_questions_def = {"_setup_questions", setup_questions, {},
    "Configura as perguntas de extração."};

}  // namespace checker
